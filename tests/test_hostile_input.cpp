// Hostile input through norvane_tarnel_compute_mesh, as a host would give it:
// every case is either refused with a message that says why, or gives a
// closed mesh of the model's area.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "support/host_models.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/surface_meshes.h"

namespace {

using nvtest::surface_mesh;

constexpr double kPi = 3.141592653589793;

struct HostileInput : nvtest::compute_fixture {
    // A success is a closed mesh of the given area (within `tolerance` of it).
    void expect_closed_of_area(double area, double tolerance = 1e-6)
    {
        norvane_mesh *mesh = output();
        ASSERT_NE(mesh, nullptr);
        const nvtest::output_stats s = nvtest::stats_of(mesh);
        EXPECT_GT(s.triangles + s.quadrangles, 0);
        EXPECT_TRUE(s.closed()) << s.open_sides << " open sides";
        EXPECT_NEAR(s.area, area, tolerance * area);
    }
};

// ---- Input meshes ------------------------------------------------------------------

struct mesh_case {
    const char *name;
    std::function<void(surface_mesh &)> change;  // applied to the unit cube of six quadrangles
    int status;
    const char *message;  // part of a message sent
};

// The cube with each quadrangle on its own four copies of the corners.
void give_each_side_its_own_corners(surface_mesh &m)
{
    surface_mesh copy;
    for (const auto &q : m.quadrangles) {
        int32_t ids[4];
        for (int k = 0; k < 4; ++k) {
            const auto &p = m.vertices[static_cast<size_t>(q[k] - 1)];
            ids[k] = copy.vertex(p[0], p[1], p[2]);
        }
        copy.quadrangle(ids[0], ids[1], ids[2], ids[3]);
    }
    m = copy;
}

std::vector<mesh_case> mesh_cases()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {"nan_coordinate", [nan](surface_mesh &m) { m.vertices[1][1] = nan; }, -1,
         "Error : the input mesh vertex 2 has the coordinates (1, nan, 0), which are not all finite"},
        {"infinite_coordinate", [inf](surface_mesh &m) { m.vertices[7][2] = -inf; }, -1,
         "Error : the input mesh vertex 8 has the coordinates (1, 1, -inf), which are not all finite"},
        {"huge_coordinate", [](surface_mesh &m) { m.vertices[0][0] = 1e300; }, -1,
         "Error : the input mesh vertex 1 has the coordinates (1e+300, 0, 0), beyond the largest magnitude"},
        {"huge_scale",
         [](surface_mesh &m) {
             for (auto &p : m.vertices)
                 for (double &x : p) x *= 1e200;
         },
         -1, "Error : the input mesh vertex 2 has the coordinates (1e+200, 0, 0), beyond the largest magnitude"},
        {"coincident_copies", give_each_side_its_own_corners, 0,
         "Warning : 16 vertices of the input mesh lie exactly on another vertex and were merged with it"},
    };
}

class MeshInputFaults : public HostileInput, public ::testing::WithParamInterface<mesh_case> {};

TEST_P(MeshInputFaults, AreRefusedWithTheVertexOrMeshClosed)
{
    const mesh_case &c = GetParam();
    surface_mesh cube = nvtest::cube(true);
    c.change(cube);
    EXPECT_EQ(compute_mesh(nvtest::build_mesh(context, cube), 0.1), c.status);
    EXPECT_TRUE(said(c.message)) << "expected a message with \"" << c.message << "\"";
    if (c.status >= 0) expect_closed_of_area(6.0);
}

INSTANTIATE_TEST_SUITE_P(Meshes, MeshInputFaults, ::testing::ValuesIn(mesh_cases()),
                         [](const ::testing::TestParamInfo<mesh_case> &info) { return std::string(info.param.name); });

// A CAD model out of range is refused by the pre-processor, naming the face.
TEST_F(HostileInput, ACadModelBeyondTheLargestCoordinatesIsRefusedNamingTheFace)
{
    struct placement {
        double scale, offset;
        const char *message;
    };
    for (const placement &p : {placement{1e300, 0.0, "Error : the CAD face with id 1 reaches the coordinates (1e+300, "
                                                     "1e+300, 0), beyond the largest magnitude"},
                               placement{1.0, 1e300, "Error : the CAD face with id 1 reaches the coordinates (1e+300, "
                                                     "0, 0), beyond the largest magnitude"}}) {
        new_session();
        messages.clear();
        nvtest::host_square square;
        square.scale = p.scale;
        square.offset = p.offset;
        set("global_physical_size", "0.1r");
        ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_host_squares(context, {square})), 0);
        EXPECT_EQ(norvane_tarnel_compute_mesh(session), -1);
        EXPECT_TRUE(said(p.message)) << p.message;
    }
}

// ---- Sizes ----------------------------------------------------------------------------

struct size_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> params;  // on top of a global size of 0.2
    int status;
    const char *message;
};

std::vector<size_case> size_cases()
{
    return {
        {"tiny_global_size", {{"min_size", "1e-9"}, {"global_physical_size", "1e-6"}}, -1,
         "Error : the sizes ask for about 2.31e+13 elements, more than max_estimated_element_count (2.15e+09)"},
        {"tiny_maximum_size", {{"min_size", "1e-9"}, {"max_size", "1e-6"}}, -1,
         "Error : the sizes ask for about 2.31e+13 elements, more than max_estimated_element_count"},
        {"tiny_chordal_error",
         {{"min_size", "1e-9"}, {"geometric_size_mode", "global"}, {"chordal_error", "1e-12"}}, -1,
         "more than max_estimated_element_count"},
        {"lowered_limit", {{"max_estimated_element_count", "100"}}, -1,
         "elements, more than max_estimated_element_count (100)"},
        {"limit_off", {{"max_estimated_element_count", "0"}}, 0, ""},
        {"denormal_global_size", {{"global_physical_size", "1e-320"}}, 0,
         "Warning : global_physical_size 9.99989e-321 is below the smallest usable size: it counts as 0"},
        {"denormal_minimum_size", {{"min_size", "1e-320"}}, 0,
         "Warning : min_size 9.99989e-321 is below the smallest usable size: it counts as 0"},
        {"maximum_below_minimum", {{"min_size", "0.5"}, {"max_size", "0.1"}}, -1,
         "Error : maximum size 0.1 is below the minimum size 0.5"},
        {"forced_maximum_below_minimum", {{"min_size", "0.5"}, {"max_size", "0.4"}, {"force_max_size", "yes"}}, -1,
         "Error : maximum size 0.4 is below the minimum size 0.5"},
    };
}

class SizeFaults : public HostileInput, public ::testing::WithParamInterface<size_case> {};

// On the box [0, 2] x [0, 1]^2 (area 10).
TEST_P(SizeFaults, AreRefusedBeforeMeshingOrMeshClosed)
{
    const size_case &c = GetParam();
    set("physical_size_mode", "global");
    set("global_physical_size", "0.2");
    for (const auto &p : c.params) set(p.first, p.second);
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_box(context)), 0);
    EXPECT_EQ(norvane_tarnel_compute_mesh(session), c.status);
    EXPECT_TRUE(said(c.message)) << "expected a message with \"" << c.message << "\"";
    if (c.status >= 0) expect_closed_of_area(10.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeFaults, ::testing::ValuesIn(size_cases()),
                         [](const ::testing::TestParamInfo<size_case> &info) { return std::string(info.param.name); });

// ---- Sliver removal -----------------------------------------------------------------

struct sliver_case {
    const char *name;
    const char *ratio;
    const char *model;  // "cube": the mesh of six quadrangles; else a CAD model
    double area;
    double tolerance;   // on the area
};

class SliverRatios : public HostileInput, public ::testing::WithParamInterface<sliver_case> {};

// Whatever the ratio, the removal keeps a closed model closed and on its
// surface: with every element a sliver, a cube comes down to its twelve
// corner triangles, not to nothing.
TEST_P(SliverRatios, KeepAClosedModelClosed)
{
    const sliver_case &c = GetParam();
    set("bad_surface_element_aspect_ratio", c.ratio);
    int status = 0;
    if (std::string(c.model) == "cube")
        status = compute_mesh(nvtest::build_mesh(context, nvtest::cube(true)), 0.1);
    else
        status = compute(nvtest::find_model(c.model)->build(context, {}), 0.1);
    ASSERT_EQ(status, 0);
    expect_closed_of_area(c.area, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, SliverRatios,
    ::testing::Values(sliver_case{"cube_ideal", "1", "cube", 6.0, 1e-6},
                      sliver_case{"cube_near_ideal", "1.01", "cube", 6.0, 1e-6},
                      sliver_case{"cube_one_and_a_half", "1.5", "cube", 6.0, 1e-6},
                      sliver_case{"box_near_ideal", "1.01", "box", 10.0, 1e-6},
                      sliver_case{"sphere_ideal", "1", "sphere", 4.0 * kPi, 0.05},
                      sliver_case{"sphere_one_and_a_half", "1.5", "sphere", 4.0 * kPi, 0.05}),
    [](const ::testing::TestParamInfo<sliver_case> &info) { return std::string(info.param.name); });

TEST_F(HostileInput, ASliverRatioBelowTheIdealElementsIsRefused)
{
    for (const char *name : {"bad_surface_element_aspect_ratio", "eps_sliver"}) {
        for (const char *ratio : {"0.99", "0.5", "-2"}) {
            messages.clear();
            EXPECT_EQ(norvane_tarnel_set_param(session, name, ratio), -1) << name << " " << ratio;
            EXPECT_TRUE(said("is below 1, the aspect ratio of the ideal element")) << name << " " << ratio;
        }
        EXPECT_EQ(norvane_tarnel_set_param(session, name, "0"), 0);  // off
        EXPECT_EQ(norvane_tarnel_set_param(session, name, "1"), 0);
    }
}

// ---- Surfaces that fail ------------------------------------------------------------

struct surface_defect_case {
    const char *name;
    bool fails;          // status -1 (else NaN coordinates)
    double box[4];       // where, in the face's (u, v) over [0, 1]^2
};

class SurfaceDefects : public HostileInput, public ::testing::WithParamInterface<surface_defect_case> {};

// Wherever its surface fails, the face is reported and left out; the other
// face is meshed whole.
TEST_P(SurfaceDefects, FailOnlyTheirFace)
{
    const surface_defect_case &c = GetParam();
    nvtest::host_square good, broken = nvtest::separate_square(2, 2.0, 5);
    (c.fails ? broken.fails_inside : broken.nan_inside) = true;
    for (int k = 0; k < 4; ++k) broken.defect_box[k] = c.box[k];
    EXPECT_EQ(compute(nvtest::make_host_squares(context, {good, broken}), 0.1), 1);
    EXPECT_TRUE(said("The CAD face with id 2 cannot be meshed"));
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats s = nvtest::stats_of(mesh);
    EXPECT_NEAR(s.area, 1.0, 1e-9);
    EXPECT_EQ(s.open_sides, 40);  // the boundary of face 1 at the size asked
}

INSTANTIATE_TEST_SUITE_P(
    Surfaces, SurfaceDefects,
    ::testing::Values(surface_defect_case{"nan_at_the_centre", false, {0.4, 0.6, 0.4, 0.6}},
                      surface_defect_case{"nan_off_the_centre", false, {0.05, 0.2, 0.05, 0.2}},
                      surface_defect_case{"nan_everywhere", false, {-1, 2, -1, 2}},
                      surface_defect_case{"failure_at_the_centre", true, {0.4, 0.6, 0.4, 0.6}},
                      surface_defect_case{"failure_off_the_centre", true, {0.05, 0.2, 0.05, 0.2}},
                      surface_defect_case{"failure_everywhere", true, {-1, 2, -1, 2}}),
    [](const ::testing::TestParamInfo<surface_defect_case> &info) { return std::string(info.param.name); });

// ---- Topology given wrong -------------------------------------------------------------

struct topology_case {
    const char *name;
    // Changes the handles of the box: face id, handle number on the face (from 1), handle.
    std::function<void(int32_t, int32_t, norvane_cad_edge *)> change;
    int status;
    const char *message;
};

std::vector<topology_case> topology_cases()
{
    return {
        {"one_face_without_point_ids",
         [](int32_t face, int32_t, norvane_cad_edge *e) {
             if (face == 1) norvane_cad_edge_set_extremities(e, 0, 0);
         },
         0, "Warning : 8 edge ends without a CAD point id take it from the other uses of their edge"},
        {"one_edge_without_point_ids",
         [](int32_t face, int32_t k, norvane_cad_edge *e) {
             if (face == 1 && k == 1) norvane_cad_edge_set_extremities(e, 0, 0);
         },
         0, "Warning : 2 edge ends without a CAD point id take it from the other uses of their edge"},
        {"four_sides_of_one_edge_id",
         [](int32_t face, int32_t, norvane_cad_edge *e) {
             if (face == 1) norvane_cad_edge_set_id(e, 77);
         },
         0, "Warning : 4 edge uses of ids used more than twice by one face take the id of the edge of another face"},
        {"no_point_ids_at_all",
         [](int32_t, int32_t, norvane_cad_edge *e) { norvane_cad_edge_set_extremities(e, 0, 0); }, -1, "has no CAD point id, and no use of that edge names one"},
    };
}

class TopologyFaults : public HostileInput, public ::testing::WithParamInterface<topology_case> {};

// On the closed box: either the faces stay joined, or the model is refused
// naming the face and the edge.
TEST_P(TopologyFaults, KeepTheModelClosedOrAreRefused)
{
    const topology_case &c = GetParam();
    norvane_cad *cad = nvtest::make_box(context);
    ASSERT_NE(cad, nullptr);
    int32_t last_face = 0, k = 0;
    nvtest::for_each_handle(cad, [&](norvane_cad_face *face, norvane_cad_edge *edge) {
        int32_t id = 0;
        norvane_cad_face_get_id(face, &id);
        k = id == last_face ? k + 1 : 1;
        last_face = id;
        c.change(id, k, edge);
    });
    EXPECT_EQ(compute(cad, 0.1), c.status);
    EXPECT_TRUE(said(c.message)) << "expected a message with \"" << c.message << "\"";
    if (c.status < 0) return;
    expect_closed_of_area(10.0);
    int32_t listed = -1;
    EXPECT_EQ(norvane_tarnel_get_intersecting_face_count(session, &listed), 0);
    EXPECT_EQ(listed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Topologies, TopologyFaults, ::testing::ValuesIn(topology_cases()),
    [](const ::testing::TestParamInfo<topology_case> &info) { return std::string(info.param.name); });

// A model of one face has no neighbour to take ids from: the pre-processor
// meshes it whole all the same.
TEST_F(HostileInput, OneFaceWithoutPointIdsOrWithOneEdgeIdMeshesWhole)
{
    for (int fault = 0; fault < 2; ++fault) {
        SCOPED_TRACE(fault);
        new_session();
        nvtest::host_square square;
        for (int k = 0; k < 4; ++k) {
            if (fault == 0) square.points[k][0] = square.points[k][1] = 0;
            else square.edge_ids[k] = 7;
        }
        ASSERT_EQ(compute(nvtest::make_host_squares(context, {square}), 0.1), 0);
        const nvtest::output_stats s = nvtest::stats_of(output());
        EXPECT_NEAR(s.area, 1.0, 1e-9);
        EXPECT_EQ(s.open_sides, 40);  // its boundary at the size asked
        EXPECT_EQ(s.repeated_sides + s.crowded_sides, 0);
    }
}

// ---- Stops ---------------------------------------------------------------------------

// An interrupt that asks for a stop at its `stop_at`-th call only (0:
// never), counting its calls; each call notes the stage the computation was
// in, from the last progress message it had sent.
struct counting_interrupt {
    const nvtest::message_inbox *inbox = nullptr;
    int32_t stop_at = 0;
    int32_t calls = 0;
    int32_t calls_after_stop = 0;
    std::vector<std::string> stages;  // per call

    static std::string stage_of(const nvtest::message_inbox &inbox)
    {
        for (auto m = inbox.messages.rbegin(); m != inbox.messages.rend(); ++m) {
            if (m->text.find("Progress") == std::string::npos) continue;
            if (m->text.find("CAD preprocessing") != std::string::npos) return "pre-processing";
            if (m->text.find("post processing") != std::string::npos) return "post-processing";
            return m->text == "Progress : 6.00%\n" ? "line stage" : "face stage";
        }
        return "start";
    }
    static int ask(int32_t *stop, void *user_data)
    {
        auto *self = static_cast<counting_interrupt *>(user_data);
        ++self->calls;
        if (self->stop_at != 0 && self->calls > self->stop_at) ++self->calls_after_stop;
        self->stages.push_back(stage_of(*self->inbox));
        *stop = self->calls == self->stop_at ? 1 : 0;
        return 0;
    }
};

// A stop asked once, at any question of any long stage (the line stage with
// its thin strips, the face stage, the post-processing with its
// intersection repair), ends the computation with -1 without one more
// question.
TEST_F(HostileInput, AStopAskedOnceInAnyStageEndsTheComputation)
{
    auto run = [&](counting_interrupt *interrupt) {
        new_session();
        messages.clear();
        interrupt->inbox = &inbox;
        set("optimize_thin_strips", "yes");
        norvane_tarnel_set_interrupt_callback(session, counting_interrupt::ask, interrupt);
        return compute(nvtest::make_box(context), 0.2);
    };
    counting_interrupt free_run;
    ASSERT_EQ(run(&free_run), 0);
    // The first, middle and last question of every stage.
    std::map<std::string, std::vector<int32_t>> asked;
    for (int32_t k = 0; k < free_run.calls; ++k) asked[free_run.stages[static_cast<size_t>(k)]].push_back(k + 1);
    for (const char *stage : {"line stage", "face stage", "post-processing"})
        EXPECT_TRUE(asked.count(stage)) << stage << " never asks the interrupt";
    for (const auto &stage : asked) {
        const std::vector<int32_t> &calls = stage.second;
        for (int32_t at : {calls.front(), calls[calls.size() / 2], calls.back()}) {
            SCOPED_TRACE(stage.first + " at question " + std::to_string(at));
            counting_interrupt stopped;
            stopped.stop_at = at;
            EXPECT_EQ(run(&stopped), -1);
            EXPECT_EQ(stopped.calls_after_stop, 0);
            EXPECT_TRUE(said("Interruption initiated by the host"));
            EXPECT_EQ(output(), nullptr);
        }
    }
}

// A stop asked while one large face is meshed ends the computation with -1
// and not one more question: the patch mesher asks along its field points
// and improvement sweeps, so a face of many thousand points asks several
// times.  On several threads (one large face per thread) the faces still
// meshing and those still queued end at the stop too.
TEST_F(HostileInput, AStopAskedDuringOneLargeFaceEndsTheComputation)
{
    struct large_case {
        const char *name;
        norvane_cad *(*build)(norvane_context *);
        int threads;
    };
    const large_case cases[] = {
        {"one square", [](norvane_context *c) { return nvtest::make_unit_square(c); }, 1},
        {"four squares on four threads", [](norvane_context *c) { return nvtest::make_square_row(c, 4); }, 4},
    };
    for (const large_case &k : cases) {
        SCOPED_TRACE(k.name);
        auto run = [&](counting_interrupt *interrupt) {
            new_session();
            messages.clear();
            interrupt->inbox = &inbox;
            norvane_tarnel_set_interrupt_callback(session, counting_interrupt::ask, interrupt);
            return compute(k.build(context), 0.012, k.threads);
        };
        counting_interrupt free_run;
        ASSERT_EQ(run(&free_run), 0);
        std::vector<int32_t> face_questions;
        for (int32_t q = 0; q < free_run.calls; ++q)
            if (free_run.stages[static_cast<size_t>(q)] == "face stage") face_questions.push_back(q + 1);
        // About 8,000 field points per square: the questions between faces
        // alone would be at most two per face.
        ASSERT_GE(face_questions.size(), 8u);
        for (int32_t at : {face_questions[face_questions.size() / 2], face_questions.back()}) {
            SCOPED_TRACE("stop at question " + std::to_string(at));
            counting_interrupt stopped;
            stopped.stop_at = at;
            EXPECT_EQ(run(&stopped), -1);
            EXPECT_EQ(stopped.calls, at);
            EXPECT_EQ(stopped.calls_after_stop, 0);
            int32_t said_count = 0;
            for (const auto &m : messages) said_count += m.text == "Interruption initiated by the host\n";
            EXPECT_EQ(said_count, 1);
            EXPECT_EQ(output(), nullptr);
        }
    }
}

}  // namespace
