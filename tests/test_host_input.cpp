// Host input that a new user gets wrong, through the public interface and
// the default path's passes: every case either meshes right or is refused
// with a message that names the entity (-1, or a failed face with status 1),
// never a wrong or empty mesh with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/face_stage.h"
#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/mesh.h"
#include "support/host_models.h"
#include "support/models.h"
#include "support/process_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::host_square;

// What the passes left: total area, directed mesh edges used once (the
// boundary) and twice in one direction (orientation faults).
struct mesh_summary {
    // Counts the kept records, including those whose corners collapse to fewer than three nodes
    // and so add neither area nor edges.
    int32_t elements = 0;
    double area = 0.0;
    int32_t open_edges = 0;
    // A directed edge used three times still adds one here, because distinct edges are counted and
    // not their extra uses.
    int32_t repeated_edges = 0;
};

// Coordinates are divided by `scale` first.
mesh_summary summarize(const tarnel_process_cad *model, double scale = 1.0)
{
    mesh_summary s;
    // Keyed by model node indices, not face-local ones, so the two uses of an edge shared by
    // neighbouring faces meet in one table.
    std::map<std::pair<int32_t, int32_t>, int> directed;
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        const face_mesh_store &st = face->mesh_store;
        for (int32_t e = 0; e < st.kept_element_count; ++e) {
            // A record is six integers: the corner count first, then node numbers that start at 1
            // and are local to the face. The 1 is taken off before node_indices turns them into
            // model nodes.
            const int32_t *record = st.elements + 6 * e;
            std::vector<int32_t> c;
            for (int k = 0; k < record[0]; ++k) {
                const int32_t node = face->node_indices[record[1 + k] - 1];
                if (c.empty() || (c.back() != node && c.front() != node)) c.push_back(node);  // merged at a pole
            }
            // Bringing the faces to one sense matters for the edge counts: unreversed, two
            // neighbours of opposite orientation would run along their common edge in the same
            // direction, giving a repeated edge and an open one on a good mesh. The area does not
            // depend on it.
            if (face->orientation < 0) std::reverse(c.begin(), c.end());
            ++s.elements;
            if (c.size() < 3) continue;
            for (size_t k = 0; k < c.size(); ++k) ++directed[{c[k], c[(k + 1) % c.size()]}];
            // Dividing here, before any product is formed, keeps the cross products near 1 for a
            // model of any scale, so a square of side 1e30 reports an area of 1 and not 1e60.
            auto at = [&](int32_t n, double *p) {
                for (int k = 0; k < 3; ++k) p[k] = model->node_coordinates[3 * n + k] / scale;
            };
            double p0[3], p1[3], p2[3];
            at(c[0], p0);
            // Splits the polygon into a fan around its first corner: a quadrangle gives the
            // triangles 0-1-2 and 0-2-3.
            for (size_t k = 1; k + 1 < c.size(); ++k) {
                at(c[k], p1);
                at(c[k + 1], p2);
                const double u[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
                const double v[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
                // Half the length of the cross product has no sign, so folded or overlapping
                // elements add to the total instead of cancelling, and show up as too large an
                // area.
                s.area += 0.5 * std::hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]);
            }
        }
    }
    for (const auto &d : directed) {
        if (d.second > 1) ++s.repeated_edges;
        // An inner edge is walked once each way by its two elements; one whose reverse is absent
        // from the table lies on a boundary.
        if (!directed.count({d.first.second, d.first.first})) ++s.open_edges;
    }
    return s;
}

// Runs the meshing passes one by one on the fixture's process, so that a test can read the model,
// the parameters and the flags they leave as well as the status.
struct HostInput : nvtest::process_fixture {
    // The passes as the compute step runs them.
    int run()
    {
        // Each pass runs only after a 0 from the one before, so the result belongs to the first
        // pass that did not succeed. Later passes build on what earlier ones left in the process,
        // so the order must stay.
        int status = prepare(false);
        if (status == 0) status = build_periodicity(model());
        if (status == 0) status = tarnel_check_global_sizes(process());
        if (status == 0) status = process_generate_mesh(process());
        return status;
    }
    // Writes the size parameters itself, so a test that wants other values must set them after
    // this call. std::to_string keeps six decimals: 0.1 becomes "0.100000", but a size under 5e-7
    // would become zero, so very small models need a relative size instead.
    void use(norvane_cad *cad, double size)
    {
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        set("physical_size_mode", "global");
        set("geometric_size_mode", "none");
        set("global_physical_size", std::to_string(size).c_str());
    }
    void TearDown() override
    {
        // The messages are printed only for a failed test, and before the base class tears its
        // state down.
        if (HasFailure())
            for (const auto &m : messages) std::printf("  message %d: %s", m.code, m.text.c_str());
        nvtest::process_fixture::TearDown();
    }
    // Searches everything received since the list was last cleared, so a test that loops over
    // cases has to clear `messages` first or an earlier case could satisfy the search.
    bool said(const std::string &part) const
    {
        for (const auto &m : messages)
            if (m.text.find(part) != std::string::npos) return true;
        return false;
    }
};

// ---- Model faults ----------------------------------------------------------------

TEST_F(HostInput, TheReadmeSquareMeshesWithTheLibrarysOwnUvNumbering)
{
    use(nvtest::make_readme_square(context), 0.1);
    ASSERT_EQ(run(), 0);
    const mesh_summary s = summarize(model());
    // Equilateral triangles of side 0.1 cover about 0.0043 each, so around 230 of them fill the
    // unit square; the bound only rules out a mesh that is far too coarse.
    EXPECT_GT(s.elements, 100);
    EXPECT_NEAR(s.area, 1.0, 1e-9);
    EXPECT_EQ(s.repeated_edges, 0);
    EXPECT_EQ(s.open_edges, 40);  // the boundary: 4 sides of 10 segments
    // Four distinct (u, v) corners, numbered by the library.
    const process_face *face = model()->faces[0];
    // The chain check in the loop would also hold if all the ends had one and the same number, so
    // the distinct start numbers are counted too. The modulo compares the last edge with the
    // first.
    std::map<int32_t, int> corners;
    for (int32_t p = 0; p < face->edge_count; ++p) {
        EXPECT_EQ(face->edges[p]->uv_extremities[1], face->edges[(p + 1) % 4]->uv_extremities[0]);
        ++corners[face->edges[p]->uv_extremities[0]];
    }
    EXPECT_EQ(corners.size(), 4u);
}

// One row of the table: status -1 means the model is refused, 1 that a face failed while the run
// went on, and 0 that it meshed, here with a warning.
struct model_fault {
    const char *name;
    std::vector<host_square> faces;
    int status;               // of the passes
    const char *message;      // part of the message that names the entity
    bool face_failed;         // a face reported failed (8001)
};

// Starts from the default square so that a case differs from a good model only by its change. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
host_square square_with(void (*change)(host_square &))
{
    host_square s;
    change(s);
    return s;
}

// WithParamInterface adds only the parameter; the testing::Test base already comes through
// HostInput, and TestWithParam would bring in a second one.
class ModelFaults : public HostInput, public ::testing::WithParamInterface<model_fault> {};

TEST_P(ModelFaults, AreRefusedOrFailNamingTheEntity)
{
    const model_fault &c = GetParam();
    use(nvtest::make_host_squares(context, c.faces), 0.1);
    EXPECT_EQ(run(), c.status);
    EXPECT_TRUE(said(c.message)) << "expected a message with \"" << c.message << "\"";
    if (c.face_failed) {
        EXPECT_TRUE(model()->flags & PROCESS_CAD_FACE_FAILED);
        bool reported = false;
        // The report must have this code and also carry integers; the code alone does not count.
        for (const auto &m : messages) reported |= m.code == 3008001 && !m.integers.empty();
        EXPECT_TRUE(reported) << "no 8001 report";
    }
}

// Evaluated while the tests are registered, before any fixture exists, so the rows hold plain
// square descriptions and the CAD model is built later, in the test body.
std::vector<model_fault> model_faults()
{
    std::vector<model_fault> cases;
    cases.push_back({"no_cad_points",
                     {square_with([](host_square &s) {
                         for (auto &p : s.points) p[0] = p[1] = 0;
                     })},
                     -1, "edge with id 1 of face with id 1 has an end without a CAD point id", false});
    // With the fourth edge dropped, the loop ends at point 4 and nothing leads back to its start.
    // This is found only when the face is meshed, hence status 1 and not -1.
    cases.push_back({"open_loop", {square_with([](host_square &s) {
                                       s.edge_count = 3;
                                       s.points[2][1] = 4;
                                   })},
                     1, "The CAD face with id 1 cannot be meshed", true});
    cases.push_back({"one_edge_id_four_times", {square_with([](host_square &s) {
                                                    for (auto &id : s.edge_ids) id = 7;
                                                })},
                     -1, "edge with id 7 is used 4 times by face with id 1", false});
    // Edge 2 starts at point 5 where edge 1 ends at point 2.
    cases.push_back({"points_contradict_uv_ends", {square_with([](host_square &s) { s.points[1][0] = 5; })}, -1,
                     "edges of face with id 1 meet at one (u, v) point with the CAD points 2 and 5", false});
    // The host's own uv ids say the same corner; the points still contradict.
    cases.push_back({"points_contradict_given_uv_ends", {square_with([](host_square &s) {
                                                             // These ids close the ring: edge 4 ends at uv point
                                                             // 1, where edge 1 starts. Giving that end CAD point
                                                             // 9 while edge 1 starts at point 1 makes the
                                                             // contradiction.
                                                             int32_t uv[4][2] = {{1, 2}, {2, 3}, {3, 4}, {4, 1}};
                                                             std::memcpy(s.uv_points, uv, sizeof uv);
                                                             s.points[3][1] = 9;
                                                         })},
                     -1, "with the CAD points 1 and 9", false});
    // Every corner is point 1: one node for four places.
    cases.push_back({"one_point_at_every_corner", {square_with([](host_square &s) {
                                                       for (auto &p : s.points) p[0] = p[1] = 1;
                                                   })},
                     -1, "Error : the CAD point with id 1 ends the curves", false});
    // Two squares side by side whose shared corners are 1e-4 apart.
    host_square left, right;
    right.face_id = 2;
    right.offset = 1.0001;
    const int32_t right_ids[4] = {5, 6, 7, 8};
    // Points 2 and 3 are shared with the left square while the edge ids are not. Edge 1 ends at x
    // = 1 and edge 5 starts at x = 1.0001, both at point 2, which gives the 0.0001 in the warning.
    const int32_t right_points[4][2] = {{2, 5}, {5, 6}, {6, 3}, {3, 2}};
    std::memcpy(right.edge_ids, right_ids, sizeof right_ids);
    std::memcpy(right.points, right_points, sizeof right_points);
    cases.push_back({"point_uses_slightly_apart", {left, right}, 0,
                     "Warning : the CAD point with id 2 ends the curves with ids 1 and 5 at places 0.0001 apart", false});
    // A surface that answers NaN inside face 2: that face fails, face 1 meshes.
    host_square broken = right;
    // Moved away and given points of its own, the copy shares nothing with the left square, so the
    // NaN is the only fault in this case.
    broken.offset = 2.0;
    broken.nan_inside = true;
    const int32_t broken_points[4][2] = {{12, 15}, {15, 16}, {16, 13}, {13, 12}};
    std::memcpy(broken.points, broken_points, sizeof broken_points);
    cases.push_back({"surface_answers_nan", {left, broken}, 1, "The CAD face with id 2 cannot be meshed", true});
    return cases;
}

// The row names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Hosts, ModelFaults, ::testing::ValuesIn(model_faults()),
                         [](const ::testing::TestParamInfo<model_fault> &info) { return std::string(info.param.name); });

TEST_F(HostInput, ANanSurfaceFailsOnlyItsFace)
{
    host_square good, broken = nvtest::separate_square(2, 2.0, 5);
    broken.nan_inside = true;
    use(nvtest::make_host_squares(context, {good, broken}), 0.1);
    // Status 1 covers the whole run; the flags checked next show which of the two faces it stands
    // for.
    ASSERT_EQ(run(), 1);
    EXPECT_FALSE(model()->faces[0]->flags & PROCESS_FACE_FAILED);
    EXPECT_GT(model()->faces[0]->mesh_store.kept_element_count, 0);
    EXPECT_TRUE(model()->faces[1]->flags & PROCESS_FACE_FAILED);
}

// Models that number their uv ends themselves and those that leave them to
// the library give the same mesh.
TEST_F(HostInput, LibraryUvNumberingMeshesTheModelsAsTheirOwnNumbering)
{
    for (const char *name : {"cylinder", "sphere", "torus", "square_with_hole"}) {
        SCOPED_TRACE(name);
        std::vector<int32_t> counts;
        for (bool given : {true, false}) {
            // The process goes before its session, and the new session is stored in the fixture's
            // member because use() and run() work on that one. A fresh session keeps the first
            // numbering from affecting the second.
            release_process();
            nvtest::model_options options;
            options.uv_extremities = given;
            norvane_tarnel_session_delete(session);
            session = norvane_tarnel_session_new(context);
            ASSERT_NE(session, nullptr);
            use(nvtest::find_model(name)->build(context, options), 0.2);
            ASSERT_EQ(run(), 0);
            const mesh_summary s = summarize(model());
            EXPECT_EQ(s.repeated_edges, 0);
            counts.push_back(s.elements);
        }
        // Compares element counts only, with the model's own numbering first and the library's
        // second.
        EXPECT_EQ(counts[0], counts[1]);
    }
}

// ---- Parameter faults --------------------------------------------------------------

TEST_F(HostInput, NonFiniteRealsAreRefusedAndKeepTheValue)
{
    for (const char *name : {"global_physical_size", "min_size", "max_size", "chordal_error", "gradation"}) {
        ASSERT_EQ(norvane_tarnel_set_param(session, name, "0.5"), 0) << name;
        char *before = norvane_tarnel_calloc_generic_buffer(session);
        // The value is read back as text and later compared with another read, so the test does
        // not depend on how the library prints 0.5.
        ASSERT_EQ(norvane_tarnel_get_param(session, name, before), 0);
        // "1e999" is written as an ordinary number but overflows a double, so it must be refused
        // like the spelled-out infinities.
        for (const char *value : {"nan", "inf", "-inf", "1e999", "NAN", "infinity"}) {
            EXPECT_EQ(norvane_tarnel_set_param(session, name, value), -1) << name << " " << value;
            char *after = norvane_tarnel_calloc_generic_buffer(session);
            ASSERT_EQ(norvane_tarnel_get_param(session, name, after), 0);
            EXPECT_STREQ(after, before) << name << " " << value;
            norvane_tarnel_free_generic_buffer(after);
        }
        norvane_tarnel_free_generic_buffer(before);
    }
    // The pre-processor's reals go through the same reader.
    EXPECT_EQ(norvane_tarnel_set_param(session, "sewing_tolerance", "nan"), -1);
    // Accepting a finite value shows that the refusal above was due to the NaN and not to the
    // parameter's name.
    EXPECT_EQ(norvane_tarnel_set_param(session, "sewing_tolerance", "1e-3"), 0);
}

// Pointers to members let one test body read the absolute and the relative field of whichever
// parameter the row names.
struct size_fault {
    const char *name;
    const char *value;
    double tarnel_process_params::*absolute;
    double tarnel_process_params::*relative;
    double default_relative;
};

class SizeFaults : public HostInput, public ::testing::WithParamInterface<size_fault> {};

// An absolute size of 0 or below leaves the relative field at its -1 marker;
// the copy into the process takes the default relative size then.
TEST_P(SizeFaults, AZeroOrNegativeSizeFallsBackToTheDefault)
{
    const size_fault &c = GetParam();
    use(nvtest::make_unit_square(context), 0.1);
    set(c.name, c.value);
    ASSERT_EQ(prepare(false), 0);
    // After the copy, the absolute field still holds the unusable value and only the relative one
    // has its default. The size check that follows turns the relative size into a positive
    // absolute one.
    EXPECT_LE(params()->*c.absolute, 0.0);
    EXPECT_DOUBLE_EQ(params()->*c.relative, c.default_relative);
    ASSERT_EQ(tarnel_check_global_sizes(process()), 0);
    EXPECT_GT(params()->*c.absolute, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeFaults,
    ::testing::Values(size_fault{"global_physical_size", "0", &tarnel_process_params::global_physical_size,
                                 &tarnel_process_params::global_physical_size_relative, 0.01},
                      size_fault{"global_physical_size", "-1", &tarnel_process_params::global_physical_size,
                                 &tarnel_process_params::global_physical_size_relative, 0.01},
                      size_fault{"min_size", "0", &tarnel_process_params::min_size,
                                 &tarnel_process_params::min_size_relative, 1e-3},
                      size_fault{"min_size", "-2", &tarnel_process_params::min_size,
                                 &tarnel_process_params::min_size_relative, 1e-3},
                      size_fault{"chordal_error", "0", &tarnel_process_params::chordal_error,
                                 &tarnel_process_params::chordal_error_relative, 1.0},
                      size_fault{"max_size", "-1", &tarnel_process_params::max_size,
                                 &tarnel_process_params::max_size_relative, 0.2}),
    [](const ::testing::TestParamInfo<size_fault> &info) {
        // The value is part of the name because global_physical_size has two rows. A minus sign is
        // not allowed in a test name, so "-1" gives "global_physical_size_m1".
        std::string name = std::string(info.param.name) + "_" + info.param.value;
        for (char &ch : name)
            if (ch == '-') ch = 'm';
        return name;
    });

TEST_F(HostInput, AGlobalSizeAboveTheMaximumIsCappedWithAWarning)
{
    use(nvtest::make_unit_square(context), 0.1);
    set("global_physical_size", "0.5");
    set("max_size", "0.2");
    ASSERT_EQ(prepare(), 0);
    // The size asked for, 0.5, is lowered to the maximum of 0.2 and the model is not refused.
    EXPECT_DOUBLE_EQ(params()->global_physical_size, 0.2);
    EXPECT_TRUE(said("Warning : physical size is more than maximum size : correcting the size accordingly"));
}

TEST_F(HostInput, AZeroGlobalSizeMeshesAtTheDefaultSize)
{
    use(nvtest::make_unit_square(context), 0.1);
    set("global_physical_size", "0");
    ASSERT_EQ(run(), 0);
    // The default is 1 % of the diagonal: some thousands of triangles, not
    // the minimum size's million.
    const mesh_summary s = summarize(model());
    // The diagonal is 1.414, so the default size is 0.0141 and equilateral triangles of that side
    // number about 11,500. At the minimum size of 0.0014 there would be about 1.15 million, well
    // over the upper bound.
    EXPECT_GT(s.elements, 5000);
    EXPECT_LT(s.elements, 100000);
}

TEST_F(HostInput, AHugeThreadCountStartsAtMostOneThreadPerFaceAndMachineThread)
{
    use(nvtest::make_box(context), 0.2);
    set("max_number_of_threads", "100000");
    ASSERT_EQ(run(), 0);
    const unsigned hardware = std::thread::hardware_concurrency();
    const int32_t count = face_stage_thread_count(model());
    EXPECT_LE(count, 6);
    // hardware_concurrency() may return 0 when the machine's thread count is unknown; that is no
    // limit to compare with.
    if (hardware > 0) {
        EXPECT_LE(count, static_cast<int32_t>(hardware));
    }
    // Taken before the process is released, since the model is read through it. The second run, on
    // one thread, must give the same number of elements.
    const int32_t elements = summarize(model()).elements;
    release_process();
    set("max_number_of_threads", "1");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(summarize(model()).elements, elements);
}

// ---- Mesh writer -----------------------------------------------------------------

TEST(HostMeshWriter, NonFiniteCoordinatesWriteNothing)
{
    norvane_context *context = norvane_context_new();
    const nvtest::temp_dir dir;
    const std::string path = dir.file("nan_vertex.mesh");
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // Removes any file left by the previous round, so that a failed fopen below proves this
        // write created nothing.
        std::remove(path.c_str());
        norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
        ASSERT_EQ(norvane_mesh_set_vertex_count(mesh, 2), 0);
        const double good[3] = {0, 0, 0}, wrong[3] = {1, bad, 0};
        norvane_mesh_set_vertex_coordinates(mesh, 1, good);
        norvane_mesh_set_vertex_coordinates(mesh, 2, wrong);
        EXPECT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), -1);
        EXPECT_EQ(std::fopen(path.c_str(), "r"), nullptr);
        norvane_mesh_delete(mesh);
    }
    norvane_context_delete(context);
}

// ---- Scale ---------------------------------------------------------------------------

// Tiny and huge models keep a finite diagonal and sizes.  Those whose sizes
// fit the single-precision size records mesh at the size asked; beyond that
// the size check refuses the model.
TEST_F(HostInput, CoordinatesNearTheLimitsOfDoublesKeepAFiniteDiagonal)
{
    // The middle two scales fit single precision, whose normal range is roughly 1.2e-38 to 3.4e38;
    // the outer two do not and must be refused.
    for (double scale : {1e-300, 1e-30, 1e30, 1e200}) {
        SCOPED_TRACE(scale);
        release_process();
        messages.clear();
        norvane_tarnel_session_delete(session);
        session = norvane_tarnel_session_new(context);
        host_square s;
        s.scale = scale;
        use(nvtest::make_host_squares(context, {s}), 0.1);
        set("global_physical_size", "0.1r");
        const int status = run();
        // Checked before the status, so it holds for refused models too. Squaring lengths of 1e200
        // would overflow and squaring 1e-300 would give 0, so a plain root of a sum of squares
        // would fail here.
        EXPECT_NEAR(model()->diagonal / scale, std::sqrt(2.0), 1e-12);
        EXPECT_NEAR(params()->global_physical_size / scale, 0.1 * std::sqrt(2.0), 1e-12);
        if (scale > 1e38) {
            EXPECT_EQ(status, -1);
            // The default maximum is 0.2 of the diagonal: 0.2 x 1.41421e200 = 2.82843e199.
            EXPECT_TRUE(said("Error : maximum size 2.82843e+199 is beyond the largest size the mesher keeps"));
            continue;
        }
        if (scale < 1e-38) {
            EXPECT_EQ(status, -1);
            // The default minimum is 0.001 of the diagonal: 0.001 x 1.41421e-300 = 1.41421e-303.
            EXPECT_TRUE(said("Error : minimum size 1.41421e-303 is below the smallest size the mesher keeps"));
            continue;
        }
        ASSERT_EQ(status, 0);
        const mesh_summary m = summarize(model(), scale);
        EXPECT_GT(m.elements, 100);
        EXPECT_NEAR(m.area, 1.0, 1e-9);
        // The size is 0.1 x 1.414 = 0.1414 of a side, and 1 / 0.1414 = 7.07 rounds to 7 segments,
        // so four sides give 28.
        EXPECT_EQ(m.open_edges, 28);  // the boundary at the size asked: 7 segments a side
    }
}

}  // namespace
