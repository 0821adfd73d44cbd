// The pre-processing driver: its refusals, the hand-back of an unprocessed
// input, the order and gates of its steps with their lines, which failures
// stop it, progress, the debug dumps, the warning status, a mesh input, and
// allocation failures over the run and the output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cadprep/velkor_driver.h"
#include "cadprep/model/velkor_import.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "support/defect_models.h"
#include "support/test_util.h"
#include "support/velkor_records.h"

namespace {

// ---- A table of steps that only record their calls ----------------------------------------

std::vector<std::string> calls;
// Keys are the exact strings given to record, so a step for one face needs its number, as in "uv
// 1". One entry answers every call of that name, including both "report" calls of a default run.
std::map<std::string, int> answer;  // a step's status, 0 when not listed

// The name is logged before the answer is looked up, so a step that fails is itself the last entry
// of calls. driver_stops relies on this when it compares calls.back() with the failing step.
int record(const std::string &name)
{
    calls.push_back(name);
    const auto it = answer.find(name);
    return it == answer.end() ? 0 : it->second;
}

// The position of a name is the template argument used in recording_steps, from 0 for "grid" to 21
// for "nano_faces". Inserting or moving a name shifts the ones after it, and the indices there
// must follow.
constexpr const char *kStepNames[] = {
    "grid",    "import_2d", "bad_points", "uv_xyz", "report",      "surfaces",  "import",    "adjust",
    "xyz",     "sew",       "wire_near",  "wire_project", "micro", "duplicates", "null_edges", "null_faces",
    "false_closed", "verify", "merge_edges", "degenerated", "nano_edges", "nano_faces",
};

// A step is a plain function pointer and cannot carry its own name, so each N makes a separate
// function that knows its index in kStepNames.
template <int N>
int model_step(velkor_model *)
{
    return record(kStepNames[N]);
}

// The face number is part of the name, so the log shows which face was processed and a test can
// fail one face alone.
int uv_step(velkor_face *face)
{
    return record("uv " + std::to_string(face->number));
}

// Edges are not told apart here; the tests look only at how many "smooth" entries there are and
// where they stand.
int smooth_step(velkor_edge *)
{
    return record("smooth");
}

// The two arguments are appended as digits, manifold first: manifold 1 and closed 0 are logged as
// "topology 10".
int topology_step(velkor_model *, int manifold, int closed)
{
    return record("topology " + std::to_string(manifold) + std::to_string(closed));
}

// The braces set every member to null first, so a step added to velkor_steps stays a null pointer
// until it gets a line here.
velkor_steps recording_steps()
{
    velkor_steps s{};
    s.build_proximity_grid = model_step<0>;
    s.process_uv_topology = uv_step;
    s.import_2d_topology = model_step<1>;
    s.remove_bad_internal_points = model_step<2>;
    s.process_uv_xyz_geometry = model_step<3>;
    s.report_uv_topology_to_xyz = model_step<4>;
    s.smooth_edge_support = smooth_step;
    s.analyse_surfaces = model_step<5>;
    s.import_input_topology = model_step<6>;
    s.adjust_import_topology = model_step<7>;
    s.process_xyz_topology = model_step<8>;
    s.process_topology = topology_step;
    s.sew_curves = model_step<9>;
    s.wire_xyz_topology_by_proximity = model_step<10>;
    s.wire_xyz_topology_by_projection = model_step<11>;
    s.degenerate_micro_curves = model_step<12>;
    s.remove_duplicate_faces = model_step<13>;
    s.collapse_null_edges = model_step<14>;
    s.remove_null_faces = model_step<15>;
    s.collapse_false_closed_curves = model_step<16>;
    s.verify_topology = model_step<17>;
    s.merge_cad_edges = model_step<18>;
    s.merge_degenerated_curves = model_step<19>;
    s.collapse_nano_edges = model_step<20>;
    s.collapse_nano_faces = model_step<21>;
    return s;
}

struct driver_test : nvtest::velkor_records_test {
    // Each test has its own copy of the table and may replace single steps before calling run().
    velkor_steps steps = recording_steps();

    // calls and answer live outside the fixture and outlast a test, so they are emptied here;
    // otherwise entries of an earlier test would show up in the next one.
    void SetUp() override
    {
        velkor_records_test::SetUp();
        calls.clear();
        answer.clear();
    }
    void use(const std::string &name, bool supports = true)
    {
        nvtest::model_options options;
        options.support_vertices = supports;
        session->cad = nvtest::find_model(name)->build(context, options);
        ASSERT_NE(session->cad, nullptr);
    }
    // The off bits are cleared after the on bits are set, so a bit given in both ends up cleared.
    // Bits named in neither keep the session's defaults.
    void flags(uint32_t on, uint32_t off = 0)
    {
        session->topology_flags = (session->topology_flags | on) & ~off;
    }
    // Runs the driver over the table of this fixture. Tests that look at real geometry, lines or
    // dumps call velkor_run instead.
    int run() { return velkor_run_steps(session, &steps); }
    // A mesh input whose builder makes the unit square and a discrete CAD
    // model on it.
    static int build_from_mesh(norvane_mesh *, velkor_session *s, norvane_cad **cad, norvane_dcad **dcad)
    {
        *cad = nvtest::make_unit_square(s->context);
        *dcad = *cad ? norvane_dcad_new(*cad) : nullptr;
        // If the square could not be made, dcad is null as well, so this one check covers both
        // failures. The value -5 is the status the allocation failure test expects for a lack of
        // memory.
        return *dcad ? 0 : -5;
    }
    void give_mesh_input()
    {
        velkor_mesh2cad_hooks hooks{};
        hooks.build_cad = build_from_mesh;
        velkor_session_set_mesh2cad_hooks(session, &hooks);
        // The address of an int is enough as a mesh because build_from_mesh never reads its mesh
        // argument. A builder that did read it could not be used with this helper.
        session->mesh = reinterpret_cast<norvane_mesh *>(&mesh_stand_in);
    }
    int mesh_stand_in = 0;
    // The lines sent with code 0, in order.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const auto &m : inbox.messages)
            if (m.code == 0) out.push_back(m.text);
        return out;
    }
    // The pointers refer into inbox.messages, so they are to be used before the inbox receives or
    // drops messages.
    std::vector<const nvtest::received_message *> progress() const
    {
        std::vector<const nvtest::received_message *> out;
        for (const auto &m : inbox.messages)
            if (m.code == velkor_message_data_code(VELKOR_MSG_PROGRESS)) out.push_back(&m);
        return out;
    }
};

// ---- Refusals and the unprocessed input --------------------------------------------------------

TEST_F(driver_test, a_session_without_input_is_refused)
{
    EXPECT_EQ(velkor_run(nullptr), -1);
    // This has to come before use() below, while the session still has no input.
    EXPECT_EQ(velkor_run(session), -1);
    EXPECT_EQ(session->run_status, -1);
    EXPECT_EQ(velkor_get_cad(session), nullptr);
    EXPECT_EQ(velkor_get_dcad(session), nullptr);
    EXPECT_EQ(session->result_status, -1);
    EXPECT_EQ(velkor_get_cad(nullptr), nullptr);
    EXPECT_EQ(velkor_get_dcad(nullptr), nullptr);
    // With a valid input in place, the missing step table is the only reason left for the refusal.
    use("unit_square");
    EXPECT_EQ(velkor_run_steps(session, nullptr), -1);
}

TEST_F(driver_test, without_processing_the_hosts_own_model_comes_back)
{
    // Both settings are tried because the hand-back must leave the host's thread safety as it was.
    // A processed output is different: the mesh input test expects it to read 1.
    for (bool thread_safe : {true, false}) {
        nvtest::model_options options;
        options.thread_safe = thread_safe;
        norvane_cad *cad = nvtest::make_unit_square(context, options);
        norvane_dcad *dcad = nvtest::make_discretized(cad);
        ASSERT_EQ(velkor_session_set_dcad(session, dcad), 0);
        ASSERT_EQ(velkor_set_option(session, "process_topology", "0"), 0);
        ASSERT_EQ(run(), 0);
        // Neither a step nor the import ran: the log is empty and no model was built.
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(session->model, nullptr);
        EXPECT_EQ(velkor_get_cad(session), cad);
        EXPECT_EQ(velkor_get_dcad(session), dcad);
        EXPECT_EQ(session->result_cad, cad);
        EXPECT_EQ(session->result_status, 0);
        int32_t safe = -1;
        norvane_cad_get_thread_safety(cad, &safe);
        EXPECT_EQ(safe, thread_safe ? 1 : 0);
    }
}

// ---- Steps, gates and lines ----------------------------------------------------------------------

struct gate_case {
    const char *name;
    uint32_t on, off;
    std::vector<std::string> calls;  // besides the per-face and per-edge ones
};

// with() puts the common head, the four smoothing calls and "surfaces" before each tail. The
// stored list is therefore the complete log of a run, per-face and per-edge calls included.
std::vector<gate_case> gate_cases()
{
    // These calls come first in all three cases, whatever the flags. There is a single "uv 1"
    // because the unit square has one face.
    const std::vector<std::string> head = {"grid", "uv 1", "bad_points", "uv_xyz", "report"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = head;
        // One call for each of the four edges of the unit square; another input model would need
        // another count.
        for (int k = 0; k < 4; ++k) all.push_back("smooth");
        all.push_back("surfaces");
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // With 3D processing on, "xyz" appears and "micro" does not. "sew" is expected only in the
    // third case, where the input topology is discarded and "import" and "adjust" are absent.
    // Clearing the merge and duplicate flags there removes "merge_edges" and "duplicates", while
    // "degenerated" still runs.
    return {
        {"defaults", 0, 0,
         with({"import", "adjust", "micro", "duplicates", "null_edges", "null_faces", "report", "merge_edges",
               "degenerated", "duplicates"})},
        {"everything", VELKOR_TOPO_PROCESS_3D_TOPOLOGY | VELKOR_TOPO_REMOVE_NANO_EDGES | VELKOR_TOPO_MANIFOLD_GEOMETRY,
         VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY,
         with({"import", "adjust", "xyz", "topology 10", "duplicates", "null_edges", "null_faces", "report",
               "false_closed", "merge_edges", "degenerated", "nano_edges", "nano_faces", "null_faces",
               "duplicates"})},
        {"sewing_without_input_topology",
         VELKOR_TOPO_PROCESS_3D_TOPOLOGY | VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY | VELKOR_TOPO_CLOSED_GEOMETRY,
         VELKOR_TOPO_FIX_TOPOLOGY | VELKOR_TOPO_MERGE_EDGES | VELKOR_TOPO_REMOVE_DUPLICATE_CAD_FACES,
         with({"xyz", "sew", "null_edges", "null_faces", "report", "false_closed", "degenerated"})},
    };
}

class driver_gates : public driver_test, public ::testing::WithParamInterface<gate_case> {};

TEST_P(driver_gates, call_the_steps_in_order)
{
    const gate_case &c = GetParam();
    use("unit_square");
    flags(c.on, c.off);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(session->run_status, 0);
    // The whole lists are compared, so a missing, additional or swapped call fails the case.
    EXPECT_EQ(calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(options, driver_gates, ::testing::ValuesIn(gate_cases()),
                         [](const ::testing::TestParamInfo<gate_case> &info) { return std::string(info.param.name); });

TEST_F(driver_test, step_lines_at_driver_verbosity_20)
{
    use("unit_square");
    session->driver_verbosity = 20;
    ASSERT_EQ(velkor_run(session), 0);
    // The texts are compared byte for byte, spelling and newline included. "Analysing topology..."
    // is expected three times: before the UV stage, before the import of the input topology and at
    // the end.
    const std::vector<std::string> expected = {
        "Initialising...\n",
        "Analysing topology...\n",
        "Creating topological proximity information...\n",
        "Processing UV domain topology...\n",
        "Removing bad internal points...\n",
        "Processing UV/XYZ geometry...\n",
        "Reporting UV topology to XYZ...\n",
        "Smoothing cad edge support...\n",
        "Analysing surfaces...\n",
        "Analysing topology...\n",
        "Importing input topology...\n",
        "Ajusting import topology...\n",
        "Processing XYZ topology - step 4...\n",
        "Cleaning faces - step 1...\n",
        "Cleaning faces - step 2...\n",
        "Optimizing CAD edges...\n",
        "Ensuring strong CAD coherency...\n",
        "Removing duplicate faces...\n",
        "Analysing topology...\n",
    };
    // Other lines may be sent with code 0 as well, so only those containing three dots are taken
    // as step lines.
    std::vector<std::string> steps;
    for (const std::string &line : lines())
        if (line.find("...") != std::string::npos) steps.push_back(line);
    EXPECT_EQ(steps, expected);
}

TEST_F(driver_test, at_driver_verbosity_10_only_the_last_analysis_is_announced)
{
    use("unit_square");
    session->driver_verbosity = 10;
    // lines() is compared unfiltered below, so the other verbosity is set to 0 to leave only what
    // the driver verbosity lets through.
    session->options.verbosity = 0;
    ASSERT_EQ(velkor_run(session), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Analysing topology...\n"}));
}

TEST_F(driver_test, a_mesh_input_has_its_2d_topology_imported)
{
    give_mesh_input();
    session->driver_verbosity = 20;
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(sent("Creating CAD from mesh...\n"));
    // Both bits are expected to be cleared by the run itself; the test never touches them.
    EXPECT_EQ(session->topology_flags & (VELKOR_TOPO_PROCESS_2D_TOPOLOGY | VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY), 0u);
    // The import directly follows "grid", in the place where a CAD input has "uv 1".
    EXPECT_EQ(calls[1], "import_2d");
    // The output is a new discrete CAD; the session keeps (and deletes) the
    // one made from the mesh.
    norvane_dcad *made = session->dcad;
    norvane_dcad *result = velkor_get_dcad(session);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result, made);
    int32_t safe = 0;
    norvane_cad_get_thread_safety(session->result_cad, &safe);
    EXPECT_EQ(safe, 1);
}

TEST_F(driver_test, an_unprocessed_mesh_input_hands_its_models_to_the_caller)
{
    give_mesh_input();
    ASSERT_EQ(velkor_set_option(session, "process_topology", "0"), 0);
    ASSERT_EQ(run(), 0);
    norvane_dcad *dcad = velkor_get_dcad(session);
    ASSERT_EQ(dcad, session->dcad);
    // The pointer must be read now, because result_cad is gone once the session is deleted.
    norvane_cad *cad = session->result_cad;
    velkor_session_delete(session);
    // Cleared so that nothing reaches the deleted session through the fixture afterwards.
    session = nullptr;
    // Still the caller's.
    int32_t faces = 0;
    EXPECT_EQ(norvane_cad_get_face_count(cad, &faces), 0);
    EXPECT_EQ(faces, 1);
    // The discrete model was made on the CAD, so it is deleted first.
    norvane_dcad_delete(dcad);
    norvane_cad_delete(cad);
}

// ---- Failures --------------------------------------------------------------------------------------

struct stop_case {
    // The name as record logs it, "uv 1" for the UV step of the first face.
    const char *step;
    int status;
    bool stops;
};

class driver_stops : public driver_test, public ::testing::WithParamInterface<stop_case> {};

TEST_P(driver_stops, or_goes_on)
{
    const stop_case &c = GetParam();
    use("unit_square");
    // Only this step fails; the others keep answering 0, so the result can be put down to it
    // alone.
    answer[c.step] = c.status;
    const int status = run();
    if (c.stops) {
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(session->run_status, -1);
        EXPECT_EQ(calls.back(), c.step);
        EXPECT_EQ(velkor_get_cad(session), nullptr);
    } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(session->run_status, 0);
        // "duplicates" is the last call of a run with default flags, so finding it at the end
        // shows that the run went all the way through.
        EXPECT_EQ(calls.back(), "duplicates");
    }
}

// "uv 1" is listed with both statuses: -1 lets the run go on, while -5 ends it. An ordinary
// failure is tolerated there, a lack of memory is not. For "grid" and "degenerated" a plain -1
// already stops the run.
INSTANTIATE_TEST_SUITE_P(steps, driver_stops,
                         ::testing::Values(stop_case{"grid", -1, true}, stop_case{"report", -7, true},
                                           stop_case{"import", -5, true}, stop_case{"degenerated", -1, true},
                                           stop_case{"uv 1", -1, false}, stop_case{"uv 1", -5, true},
                                           stop_case{"null_edges", -1, false}, stop_case{"null_faces", -5, true}),
                         [](const ::testing::TestParamInfo<stop_case> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so spaces are replaced. The suffix keeps the two "uv 1"
                             // cases distinct, as uv_1_failure and uv_1_memory.
                             std::string name = info.param.step;
                             for (char &ch : name)
                                 if (ch == ' ') ch = '_';
                             return name + (info.param.status == -5 ? "_memory" : "_failure");
                         });

// Kept outside the functions because a step pointer carries no state. It must be set back to 0
// before each run, or the first and fourth call would not be recognised.
int smoothing_calls = 0;
int fail_first_smoothing(velkor_edge *) { return ++smoothing_calls == 1 ? -1 : 0; }
int fail_last_smoothing(velkor_edge *) { return ++smoothing_calls == 4 ? -1 : 0; }

// A failure on the first edge does not end the loop, and the 0 of the fourth edge replaces its -1,
// so the run succeeds. A failure on the fourth edge is not replaced and becomes the run's status.
TEST_F(driver_test, every_edge_is_smoothed_and_the_last_status_counts)
{
    use("unit_square");
    smoothing_calls = 0;
    steps.smooth_edge_support = fail_first_smoothing;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(smoothing_calls, 4);
    // A model the session still holds would be used again, so it is deleted and the second run
    // builds a new one.
    velkor_model_delete(session->model);
    session->model = nullptr;
    smoothing_calls = 0;
    steps.smooth_edge_support = fail_last_smoothing;
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(smoothing_calls, 4);
}

// Does what marks a face as given up: sets the removed flag, counts it in the statistics and
// returns -1, which the driver tolerates from the UV step. Other faces return 0 untouched.
int discard_first_face(velkor_face *face)
{
    if (face->number != 1) return 0;
    face->flags |= VELKOR_FACE_REMOVED;
    face->model->stats.undefined_faces_removed += 1;
    return -1;
}

TEST_F(driver_test, a_face_discarded_as_unrecoverable_gives_status_one)
{
    use("two_squares");
    steps.process_uv_topology = discard_first_face;
    // The return value 1 is a warning: run_status stays 0 and the output can still be fetched.
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(session->run_status, 0);
    norvane_cad *out = velkor_get_cad(session);
    ASSERT_NE(out, nullptr);
    int32_t faces = 0, id = 0;
    norvane_cad_get_face_count(out, &faces);
    ASSERT_EQ(faces, 1);
    norvane_cad_face *face = nullptr;
    norvane_cad_get_face(out, 1, &face);
    norvane_cad_face_get_id(face, &id);
    // The remaining face is now at position 1 of the output but keeps its id 2 from the input.
    EXPECT_EQ(id, 2);
}

TEST_F(driver_test, a_null_edge_is_collapsed_before_the_output)
{
    session->cad = nvtest::make_zero_length_edge_square(context);
    ASSERT_EQ(velkor_run(session), 0);
    EXPECT_NE(session->model->grid.cells, nullptr);  // the proximity grid was built
    // Face records count from 0, so index 2 is the third edge record of the face, the one expected
    // to be collapsed.
    EXPECT_TRUE(session->model->faces && (velkor_face_edge(velkor_model_face(session->model, 0), 2)->flags & VELKOR_EDGE_REMOVED));
    norvane_cad *out = velkor_get_cad(session);
    ASSERT_NE(out, nullptr);
    norvane_cad_face *face = nullptr;
    int32_t edges = 0;
    norvane_cad_get_face(out, 1, &face);
    norvane_cad_face_get_edge_count(face, &edges);
    EXPECT_EQ(edges, 4);
    // Its two ends became one corner of the face.
    int32_t ends[4][2];
    // CAD edges are numbered from 1, while the rows of ends start at 0.
    for (int32_t e = 1; e <= 4; ++e) {
        norvane_cad_edge *edge = nullptr;
        norvane_cad_face_get_edge(face, e, &edge);
        norvane_cad_edge_get_extremities(edge, &ends[e - 1][0], &ends[e - 1][1]);
    }
    // Each edge must end where the next one starts. The modulo closes the loop: for e = 3 the next
    // edge is (3 + 1) % 4 = 0.
    for (int32_t e = 0; e < 4; ++e) EXPECT_EQ(ends[e][1], ends[(e + 1) % 4][0]) << e;
}

TEST_F(driver_test, a_model_the_session_holds_is_not_rebuilt)
{
    use("unit_square");
    int status = 0;
    session->model = velkor_model_new(session, &status);
    ASSERT_NE(session->model, nullptr);
    // Only the address is compared later, which shows that the run went on with this model and did
    // not replace it.
    velkor_model *held = session->model;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(session->model, held);
}

TEST_F(driver_test, a_model_that_cannot_be_imported_gives_the_imports_status)
{
    session->cad = nvtest::make_curve_far_square(context);
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(session->model, nullptr);
    // The import fails before the first step, so nothing is logged.
    EXPECT_TRUE(calls.empty());
}

TEST_F(driver_test, every_allocation_failure_over_run_and_output_gives_minus_five_and_no_leak)
{
    use("box");
    session->progress_max = 0;  // no message: every failure is the run's
    // Taken after the input was built and before any model exists, so each try must come back to
    // exactly this count.
    const int64_t live = norvane_alloc_test_live_blocks();
    int64_t failures = 0;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        velkor_model_delete(session->model);
        session->model = nullptr;
        int status = velkor_run(session);
        norvane_cad *out = status == 0 ? velkor_get_cad(session) : nullptr;
        // The run may succeed and the output still fail; its status is then found in result_status
        // and not in the run's return value.
        if (status == 0 && !out) status = session->result_status;
        if (status != 0) {
            ++failures;
            EXPECT_EQ(status, -5);
        }
        norvane_cad_delete(out);
        // The model has to go before the blocks are counted, or it would be taken for a leak.
        velkor_model_delete(session->model);
        session->model = nullptr;
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        // Tells the helper whether this try came through without a failure.
        return status == 0;
    });
    // The lower bound guards against a loop that ends after a few tries and so checks next to
    // nothing.
    EXPECT_GT(met, 500);
    // Each failure met must have shown up as a failing status; one that was swallowed would make
    // the counts differ.
    EXPECT_EQ(failures, met);
}

// ---- Progress ------------------------------------------------------------------------------------------

struct progress_case {
    // The part of the overall progress that this stage may use, given to progress_max. With a
    // share of 5, 60% of the stage is reported as 3 overall, and 80% as 4. A share of 0 sends no
    // message.
    int32_t share;
    std::vector<double> overall;  // after the import, the UV stage and the end
    std::vector<std::string> texts;
};

class driver_progress : public driver_test, public ::testing::WithParamInterface<progress_case> {};

TEST_P(driver_progress, reports_its_share)
{
    const progress_case &c = GetParam();
    use("unit_square");
    session->progress_max = c.share;
    ASSERT_EQ(velkor_run(session), 0);
    const auto sent = progress();
    // This must be an ASSERT: the loop below indexes overall and texts by the number of messages
    // received.
    ASSERT_EQ(sent.size(), c.overall.size());
    for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k]->reals, std::vector<double>{c.overall[k]});
        EXPECT_EQ(sent[k]->text, c.texts[k]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    shares, driver_progress,
    ::testing::Values(
        progress_case{100,
                      {0, 60, 80, 100},
                      {"Progress : 0% (CAD preprocessing progress : 0%)\n",
                       "Progress : 60.00% (CAD preprocessing progress : 60.00%)\n",
                       "Progress : 80.00% (CAD preprocessing progress : 80.00%)\n",
                       "Progress : 100.00% (CAD preprocessing progress : 100.00%)\n"}},
        progress_case{5,
                      {0, 3, 4, 5},
                      {"Progress : 0% (CAD preprocessing progress : 0%)\n",
                       "Progress : 3.00% (CAD preprocessing progress : 60.00%)\n",
                       "Progress : 4.00% (CAD preprocessing progress : 80.00%)\n",
                       "Progress : 5.00% (CAD preprocessing progress : 100.00%)\n"}},
        progress_case{0, {}, {}},
        progress_case{150,
                      {0, 90, 120, 150},
                      {"Progress : 0% (CAD preprocessing progress : 0%)\n",
                       "Progress : 90.00% (CAD preprocessing progress : 0.00%)\n",
                       "Progress : 120.00% (CAD preprocessing progress : 0.00%)\n",
                       "Progress : 150.00% (CAD preprocessing progress : 100.00%)\n"}}),
    [](const ::testing::TestParamInfo<progress_case> &info) { return "P" + std::to_string(info.param.share); });

// ---- Debug dumps ----------------------------------------------------------------------------------------

TEST_F(driver_test, dumps_go_to_the_debug_directory)
{
    nvtest::temp_dir dir;
    use("unit_square");
    ASSERT_EQ(velkor_set_option(session, "debug", "1"), 0);
    ASSERT_EQ(velkor_set_option(session, "debug_directory", dir.path.c_str()), 0);
    ASSERT_EQ(velkor_run(session), 0);
    // The debug option alone raises the verbosity to 100; the test does not set it.
    EXPECT_EQ(session->options.verbosity, 100);
    EXPECT_TRUE(sent("Writing input CAD to " + dir.path + "/a\n"));
    for (const char *name : {"a", "b", "bb", "bbb", "c", "cc", "e", "f"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(std::string(name) + ".mesh"))) << name;
    // "d" and "g" are absent under the default flags. The next test turns on 3D processing and the
    // removal of nano edges and expects both.
    for (const char *name : {"d", "g", "per"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(name) + ".mesh"))) << name;
    EXPECT_TRUE(sent("DCAD dump : \n"));
}

TEST_F(driver_test, dumps_under_the_current_directory_go_to_its_directory_t)
{
    nvtest::temp_dir dir;
    // The directory is made by the test before the run, so the dumps find it in place.
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("t")));
    // The current directory belongs to the whole process, so it is remembered here and put back
    // after the run.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    use("unit_square");
    flags(VELKOR_TOPO_PROCESS_3D_TOPOLOGY | VELKOR_TOPO_REMOVE_NANO_EDGES);
    ASSERT_EQ(velkor_set_option(session, "debug", "1"), 0);
    // The status is kept and checked only after the directory is restored. An ASSERT here would
    // leave the test at once on failure, and later tests would run inside the temporary directory.
    const int status = velkor_run(session);
    std::filesystem::current_path(before);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(sent("Writing input CAD to ./t/a\n"));
    EXPECT_TRUE(sent("Writing optimised2 CAD to ./t/g\n"));
    for (const char *name : {"a", "b", "bb", "bbb", "c", "cc", "d", "e", "f", "g"})
        EXPECT_TRUE(std::filesystem::exists(dir.file("t/" + std::string(name) + ".mesh"))) << name;
}

}  // namespace
