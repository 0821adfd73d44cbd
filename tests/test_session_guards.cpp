// What a host that misuses the interface gets back: refused parameter
// values, reals that read back as they were set, failing computations that
// say why and print nothing on the host's standard output, and the session's
// life cycle (setters after or during a computation, a failing interrupt
// callback).  Everything goes through the public interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

using nvtest::compute_fixture;

// ---- Parameter values -----------------------------------------------------------------

struct value_case {
    const char *name;
    const char *value;
    int status;        // of norvane_tarnel_set_param
    const char *text;  // what norvane_tarnel_get_param then writes (null: not asked)
    // Used for aliases: a row sets eps_nano to "0" and reads tiny_edge_length, which must give
    // "0.000000", so both names are shown to reach one setting.
    const char *read_name = nullptr;  // the name read back (null: `name`)
};

class ParameterValues : public ::testing::TestWithParam<value_case> {};

// Reads the text, sets the value and reads again on a new session. A refusal must leave the first
// text standing, an accepted value must give the row's text, and a row with a null text checks the
// setter's status alone.
TEST_P(ParameterValues, AreRefusedOrReadBackAsGiven)
{
    const value_case c = GetParam();
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    norvane_tarnel_session *session = norvane_tarnel_session_new(context);
    ASSERT_NE(session, nullptr);
    char *buffer = norvane_tarnel_calloc_generic_buffer(session);
    ASSERT_NE(buffer, nullptr);
    const char *read_name = c.read_name ? c.read_name : c.name;
    std::string before;
    if (c.text) {
        ASSERT_EQ(norvane_tarnel_get_param(session, read_name, buffer), 0);
        // Copied, because the second read writes into the same buffer.
        before = buffer;
    }
    EXPECT_EQ(norvane_tarnel_set_param(session, c.name, c.value), c.status);
    if (c.text) {
        ASSERT_EQ(norvane_tarnel_get_param(session, read_name, buffer), 0);
        if (c.status != 0) {
            EXPECT_EQ(buffer, before) << "a refused value changes nothing";
        } else {
            // The exact text also covers the r suffix, which the numeric comparison cannot see:
            // strtod stops at the letter, so "0.25" and "0.25r" would both count as 0.25.
            EXPECT_STREQ(buffer, c.text);
            // The text reads back as the very double that was set.
            EXPECT_EQ(std::strtod(buffer, nullptr), std::strtod(c.value, nullptr));
        }
    }
    norvane_tarnel_free_generic_buffer(buffer);
    norvane_tarnel_session_delete(session);
    norvane_context_delete(context);
}

// Accepted rows show the usual forms, six decimals for an absolute value and an exponent with r
// for a relative one, and the longer ones taken when six digits would lose the value: 0.1 reads
// "0.100000", while 0.33333333333333331 reads "0.3333333333333333".
INSTANTIATE_TEST_SUITE_P(
    Hostile, ParameterValues,
    ::testing::Values(
        // Tiny edge lengths: negative refused, 0 accepted (the removal off).
        value_case{"tiny_edge_length", "-1", -1, "1.000000e-08r"},
        value_case{"tiny_edge_length", "-0.5r", -1, "1.000000e-08r"},
        value_case{"eps_nano", "-1e-3", -1, "1.000000e-08r", "tiny_edge_length"},
        value_case{"eps_nano_xyz_global", "-2", -1, "1.000000e-08r", "tiny_edge_length"},
        value_case{"eps_nano_relative", "-1", -1, "1.000000e-08r", "tiny_edge_length"},
        value_case{"eps_nano_xyz_global_relative", "-1e-9", -1, "1.000000e-08r", "tiny_edge_length"},
        value_case{"tiny_edge_optimisation_length", "-1", -1, "1.000000e-06r"},
        value_case{"tiny_edge_length", "0", 0, "0.000000"},
        value_case{"tiny_edge_length", "0r", 0, "0.000000e+00r"},
        value_case{"eps_nano", "0", 0, "0.000000", "tiny_edge_length"},
        value_case{"eps_nano_relative", "0", 0, "0.000000e+00r", "tiny_edge_length"},
        value_case{"tiny_edge_length", "0.25", 0, "0.250000"},
        // Gradation passes: bounded.
        value_case{"gradation_iterations", "2147483647", -1, nullptr},
        value_case{"gradation_iterations", "101", -1, nullptr},
        value_case{"gradation_iterations", "100", 0, nullptr},
        // Reals that "%lf" cannot carry.
        value_case{"gradation", "1e308", 0, "1e+308"},
        value_case{"overconstrained_surface_element_threshold_angle", "4.9406564584124654e-324", 0,
                   "4.94065645841247e-324"},
        // A sliver ratio below that of the ideal element (1).
        value_case{"bad_surface_element_aspect_ratio", "4.9406564584124654e-324", -1, "1000.000000"},
        value_case{"volume_gradation", "1e-310", 0, "9.99999999999997e-311"},
        value_case{"surface_intersections_processing_max_cost", "0.1", 0, "0.100000"},
        value_case{"quadrilateral_equiangle_skew", "0.33333333333333331", 0, "0.3333333333333333"},
        value_case{"chordal_error", "1e300", 0, "1e+300"},
        value_case{"max_size", "0.123456789r", 0, "0.123456789r"},
        value_case{"min_size", "2e-300r", 0, "2.000000e-300r"}),
    [](const ::testing::TestParamInfo<value_case> &info) {
        // Names such as tiny_edge_length occur in several rows and gtest wants unique test names,
        // so the index is added. The value is left out because its dots and signs are not allowed
        // there.
        std::string name = std::string(info.param.name) + "_" + std::to_string(info.index);
        return name;
    });

// ---- Tiny edge lengths of 0 in a computation -----------------------------------------------

class TinyEdgesOff : public compute_fixture, public ::testing::WithParamInterface<const char *> {};

// Asks for the removal of tiny edges while the length below which an edge is tiny is 0, so nothing
// may be taken from the mesh: it must stay closed and keep its area.
TEST_P(TinyEdgesOff, KeepTheBoxMeshedClosed)
{
    const std::string spec = GetParam();
    // Splits at the first space: "tiny_edge_length 0r" gives the name "tiny_edge_length" and the
    // value "0r". A spec must hold a space, since without one both parts become the whole string.
    const size_t space = spec.find(' ');
    set(spec.substr(0, space).c_str(), spec.substr(space + 1).c_str());
    set("remove_tiny_edges", "yes");
    ASSERT_EQ(compute(nvtest::make_box(context), 0.2), 0);
    const nvtest::output_stats s = nvtest::stats_of(output());
    const double area = nvtest::find_model("box")->info.area;
    EXPECT_TRUE(s.closed());
    // The faces are flat, so the triangles add up to the model's area but for rounding. The bound
    // scales with it: 1e-9 of an area of 10 is 1e-8.
    EXPECT_NEAR(s.area, area, 1e-9 * area);
    // An equilateral triangle of side 0.2 has an area of about 0.0173, and 10 / 0.0173 is about
    // 577, so 400 leaves room for a coarser mesh but not for a collapsed one.
    EXPECT_GT(s.triangles, 400) << "a box of area 10 at size 0.2 has hundreds of triangles";
}

INSTANTIATE_TEST_SUITE_P(Hostile, TinyEdgesOff,
                         ::testing::Values("tiny_edge_length 0", "tiny_edge_length 0r", "eps_nano 0",
                                           "eps_nano_relative 0"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return "case_" + std::to_string(info.index);
                         });

// ---- Failing computations say why ---------------------------------------------------------

struct failure_case {
    const char *label;
    // A plain function pointer, so the lambdas in the table capture nothing and reach the test
    // through f. It returns void because the ASSERT macros need that.
    void (*prepare)(compute_fixture &f);  // parameters and input
    const char *text;  // a message that says why
};

// The plane z = 0 over its (u, v).
int flat_plane(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
               double svv[3], void *)
{
    // Each result pointer is tested before it is written, so a caller may pass null for what it
    // does not want. For (u, v) = (0.3, 0.7) the point is (0.3, 0.7, 0), su is (1, 0, 0), sv is
    // (0, 1, 0) and the second derivatives are zero.
    for (int k = 0; k < 3; ++k) {
        if (xyz) xyz[k] = k < 2 ? uv[k] : 0.0;
        if (su) su[k] = k == 0 ? 1.0 : 0.0;
        if (sv) sv[k] = k == 1 ? 1.0 : 0.0;
        if (suu) suu[k] = 0.0;
        if (suv) suv[k] = 0.0;
        if (svv) svv[k] = 0.0;
    }
    return 0;
}

// One face whose loop of four segments crosses itself: (0,0) (1,1) (1,0)
// (0,1), as a host would build it.
norvane_cad *make_bow_tie(norvane_context *context)
{
    // Corners in (u, v). The first segment, (0,0) to (1,1), and the third, (1,0) to (0,1), cross
    // at (0.5, 0.5) without a common vertex there.
    static const double corner[4][2] = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
    norvane_cad *cad = norvane_cad_new(context);
    norvane_cad_face *face = cad ? norvane_cad_face_new(cad, 1, flat_plane, nullptr) : nullptr;
    if (!face) return nullptr;
    for (int k = 0; k < 4; ++k) {
        norvane_cad_edge *edge = norvane_cad_edge_new_segment(face, k + 1, corner[k], corner[(k + 1) % 4]);
        if (!edge) return nullptr;
        // Consecutive edges share a vertex number, which closes the loop: the edges get 1-2, 2-3,
        // 3-4, and for k = 3 the remainder brings the end back to 1.
        norvane_cad_edge_set_extremities(edge, k + 1, (k + 1) % 4 + 1);
    }
    return cad;
}

// Called by every failure case, so a missing size is not what makes the computation fail.
void size_it(compute_fixture &f)
{
    f.set("physical_size_mode", "global");
    f.set("global_physical_size", "0.2");
}

const failure_case failure_cases[] = {
    {"NoInput", [](compute_fixture &f) { size_it(f); },
     "Error : no input: set a CAD model, a discrete CAD model or a mesh\n"},
    {"MeshWithoutPreprocessor",
     [](compute_fixture &f) {
         size_it(f);
         f.set("use_velkor", "no");
         norvane_mesh *mesh = norvane_mesh_new_in_memory(f.context);
         ASSERT_NE(mesh, nullptr);
         ASSERT_EQ(norvane_tarnel_set_mesh(f.session, mesh), 0);
     },
     "Error : a mesh input needs the CAD preprocessor (use_velkor)\n"},
    {"BowTie",
     [](compute_fixture &f) {
         size_it(f);
         norvane_cad *cad = make_bow_tie(f.context);
         ASSERT_NE(cad, nullptr);
         ASSERT_EQ(norvane_tarnel_set_cad(f.session, cad), 0);
     },
     "Error : no face could be meshed\n"},
    {"BoxWithoutTopologyProcessing",
     [](compute_fixture &f) {
         size_it(f);
         f.set("process_2d_topology", "no");
         norvane_cad *cad = nvtest::make_box(f.context);
         ASSERT_NE(cad, nullptr);
         ASSERT_EQ(norvane_tarnel_set_cad(f.session, cad), 0);
     },
     "Error : no face could be meshed\n"},
};

class FailingComputations : public compute_fixture, public ::testing::WithParamInterface<failure_case> {};

TEST_P(FailingComputations, AnswerMinusOneWithAMessageAndNothingOnStdout)
{
    const failure_case c = GetParam();
    c.prepare(*this);
    // An ASSERT inside prepare leaves that function alone, not the test, so a failed preparation
    // has to be looked for here.
    if (HasFatalFailure()) return;
    // The capture spans just the computation; it ends before the messages below are printed, so
    // these reach the real output.
    testing::internal::CaptureStdout();
    const int status = norvane_tarnel_compute_mesh(session);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(said(c.text)) << c.text;
    if (HasFailure())
        for (const auto &m : messages) std::printf("  message %d: %s", m.code, m.text.c_str());
    norvane_mesh *mesh = nullptr;
    EXPECT_EQ(norvane_tarnel_get_mesh(session, &mesh), -1) << "no empty mesh is handed out";
    // A second computation is refused with its own line.
    messages.clear();
    // A failed computation uses the session up as well. The inbox was emptied first, so the line
    // looked for below can come from this call alone.
    EXPECT_EQ(norvane_tarnel_compute_mesh(session), -1);
    EXPECT_TRUE(said("Error : a session serves one computation\n"));
}

INSTANTIATE_TEST_SUITE_P(Hostile, FailingComputations, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case> &info) {
                             return std::string(info.param.label);
                         });

// ---- The life cycle ------------------------------------------------------------------------

namespace life {

// A message callback that tries to change the running computation each time
// it is called: the answers it got are kept.
struct meddler {
    // Null unless a case installs the callback; the test takes it as the sign that answers are to
    // be expected.
    compute_fixture *f = nullptr;
    std::vector<int> answers;
    // Records the status of four setters and of a nested computation, tries to delete the session,
    // and then passes the message to the fixture's inbox, so that said() still works. The session
    // must survive the deletion, as the test goes on using it.
    static int on_message(norvane_message *message, void *user_data)
    {
        auto *m = static_cast<meddler *>(user_data);
        norvane_tarnel_session *s = m->f->session;
        m->answers.push_back(norvane_tarnel_set_param(s, "global_physical_size", "0.05"));
        m->answers.push_back(norvane_tarnel_set_sizemap_iso_cad_face(s, nullptr, nullptr));
        m->answers.push_back(norvane_tarnel_set_interrupt_callback(s, nullptr, nullptr));
        m->answers.push_back(norvane_tarnel_session_set_banner(s, 1));
        m->answers.push_back(norvane_tarnel_compute_mesh(s));
        norvane_tarnel_session_delete(s);  // ignored: the session computes
        return nvtest::message_inbox::collect(message, &m->f->inbox);
    }
};

int fail_without_flag(int32_t *, void *) { return -1; }
// Writes the flag and answers a positive status, so it is the flag that must stop the computation.
int flag_and_warn(int32_t *stop, void *) { return *stop = 1, 1; }

struct life_case {
    const char *label;
    // Before the computation (null: none).
    void (*before)(compute_fixture &f, meddler &m);
    bool compute;         // compute the box at size 0.2
    // Looked at just when compute is true. A negative one also means that output() must give no
    // mesh.
    int compute_status;   // its status
    const char *message;  // a message the computation sent (null: none asked)
    // After it: the status of a late setter (null: none).
    int (*after)(compute_fixture &f);
};

norvane_mesh *empty_mesh(compute_fixture &f) { return norvane_mesh_new_in_memory(f.context); }

// The late setters must be refused because the computation has run, except in SetMeshBesideACad,
// where nothing is computed and the CAD model already given is what bars the mesh.
const life_case life_cases[] = {
    {"SetParamAfterCompute", nullptr, true, 0, nullptr,
     [](compute_fixture &f) { return norvane_tarnel_set_param(f.session, "max_size", "0.3"); }},
    {"SetMeshAfterCompute", nullptr, true, 0, nullptr,
     [](compute_fixture &f) { return norvane_tarnel_set_mesh(f.session, empty_mesh(f)); }},
    {"SetSizemapAfterCompute", nullptr, true, 0, nullptr,
     [](compute_fixture &f) { return norvane_tarnel_set_sizemap_iso_cad_face(f.session, nullptr, nullptr); }},
    {"SetMeshBesideACad", [](compute_fixture &f, meddler &) { ASSERT_EQ(norvane_tarnel_set_cad(f.session, nvtest::make_box(f.context)), 0); },
     false, 0, nullptr, [](compute_fixture &f) { return norvane_tarnel_set_mesh(f.session, empty_mesh(f)); }},
    {"SettersInsideACallbackDuringCompute",
     [](compute_fixture &f, meddler &m) {
         // Filled in before the callback is installed, because on_message dereferences it.
         m.f = &f;
         ASSERT_EQ(norvane_tarnel_set_message_callback(f.session, meddler::on_message, &m), 0);
     },
     true, 0, nullptr, nullptr},
    {"FailingInterruptCallback",
     [](compute_fixture &f, meddler &) {
         ASSERT_EQ(norvane_tarnel_set_interrupt_callback(f.session, fail_without_flag, nullptr), 0);
     },
     true, -1, "Interruption initiated by the host\n", nullptr},
    {"InterruptFlagWithAWarningStatus",
     [](compute_fixture &f, meddler &) {
         ASSERT_EQ(norvane_tarnel_set_interrupt_callback(f.session, flag_and_warn, nullptr), 0);
     },
     true, -1, "Interruption initiated by the host\n", nullptr},
};

}  // namespace life

class LifeCycle : public compute_fixture, public ::testing::WithParamInterface<life::life_case> {};

TEST_P(LifeCycle, SettersAreClosedOnceTheComputationStartedAndAFailingInterruptStopsIt)
{
    const life::life_case c = GetParam();
    // Given to the session as the callback's user data, so it must outlive the computation; the
    // callback is taken off again before m goes out of scope.
    life::meddler m;
    if (c.before) c.before(*this, m);
    if (HasFatalFailure()) return;
    if (c.compute) {
        const int status = compute(nvtest::make_box(context), 0.2);
        EXPECT_EQ(status, c.compute_status);
        if (c.message) {
            EXPECT_TRUE(said(c.message)) << c.message;
        }
        norvane_mesh *mesh = output();
        if (c.compute_status < 0) {
            EXPECT_EQ(mesh, nullptr);
        } else {
            ASSERT_NE(mesh, nullptr);
            const nvtest::output_stats s = nvtest::stats_of(mesh);
            EXPECT_TRUE(s.closed());
            const double area = nvtest::find_model("box")->info.area;
            EXPECT_NEAR(s.area, area, 1e-9 * area);
        }
    }
    if (c.after) {
        EXPECT_EQ(c.after(*this), -1);
    }
    // Every setter called from the callback during the computation was
    // refused, and the size stayed the one the computation started with.
    for (int answer : m.answers) EXPECT_EQ(answer, -1);
    if (m.f) {
        // Without this check the loop over the answers would pass unnoticed when the callback was
        // not called.
        EXPECT_FALSE(m.answers.empty());
        char *buffer = norvane_tarnel_calloc_generic_buffer(session);
        ASSERT_EQ(norvane_tarnel_get_param(session, "global_physical_size", buffer), 0);
        // 0.2 is the size given to compute(); had the callback's "0.05" been taken, this would
        // read "0.050000".
        EXPECT_STREQ(buffer, "0.200000");
        norvane_tarnel_free_generic_buffer(buffer);
        // After the computation the host may set its callbacks again.
        EXPECT_EQ(norvane_tarnel_set_message_callback(session, nullptr, nullptr), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, LifeCycle, ::testing::ValuesIn(life::life_cases),
                         [](const ::testing::TestParamInfo<life::life_case> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace
