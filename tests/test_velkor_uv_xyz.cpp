// The agreement of the uv and 3D geometry of each face's curves (crossing
// pcurves found, reported, removed by the local support enhancement or by
// the enhanced discretization) through the pre-processor's driver, and the
// operations of the step on hand-made polylines.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <string>
#include <vector>

#include "cadprep/velkor_driver.h"
#include "cadprep/edit/velkor_uv_xyz.h"
#include "support/crossing_models.h"
#include "support/velkor_records.h"
#include "suite/alloc_testing.h"

namespace {

// Proper crossings of two uv segments (touching ends do not count).
double orient(const double a[2], const double b[2], const double c[2])
{
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

bool properly_cross(const double p[2], const double q[2], const double r[2], const double s[2])
{
    const double d1 = orient(p, q, r), d2 = orient(p, q, s), d3 = orient(r, s, p), d4 = orient(r, s, q);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

bool segment_edge(const velkor_edge *edge)
{
    return edge && !(edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_DEGENERATED | VELKOR_EDGE_INTERNAL_POINT));
}

// The pairs of segments of different records of the face that cross.
int32_t crossings(const velkor_face *face)
{
    int32_t n = 0;
    for (int32_t a = 0; a < face->edge_count; ++a) {
        const velkor_edge *e = velkor_face_edge(face, a);
        if (!segment_edge(e)) continue;
        for (int32_t b = a + 1; b < face->edge_count; ++b) {
            const velkor_edge *f = velkor_face_edge(face, b);
            if (!segment_edge(f)) continue;
            for (int32_t i = e->first; i < e->last; ++i)
                for (int32_t j = f->first; j < f->last; ++j)
                    if (properly_cross(e->points[i].uv, e->points[i + 1].uv, f->points[j].uv, f->points[j + 1].uv))
                        ++n;
        }
    }
    return n;
}

struct uv_xyz_test : nvtest::velkor_records_test {
    // velkor_run with the driver's steps up to the UV/XYZ geometry and none
    // after them; without `geometry` that step too is left out.
    velkor_model *run_to_geometry(norvane_cad *cad, bool geometry = true)
    {
        velkor_model_delete(session->model);
        session->model = model = nullptr;
        if (!cad) return nullptr;
        session->cad = cad;
        velkor_steps steps{};
        steps.build_proximity_grid = velkor_default_steps.build_proximity_grid;
        steps.process_uv_topology = velkor_default_steps.process_uv_topology;
        steps.import_2d_topology = velkor_default_steps.import_2d_topology;
        steps.remove_bad_internal_points = velkor_default_steps.remove_bad_internal_points;
        if (geometry) steps.process_uv_xyz_geometry = velkor_default_steps.process_uv_xyz_geometry;
        inbox.messages.clear();
        run_status = velkor_run_steps(session, &steps);
        return model = session->model;
    }
    int32_t with_code(int32_t code) const
    {
        int32_t n = 0;
        for (const nvtest::received_message &m : inbox.messages)
            if (m.code == velkor_message_data_code(code)) ++n;
        return n;
    }
    int32_t lines_starting(const std::string &part) const
    {
        int32_t n = 0;
        for (const nvtest::received_message &m : inbox.messages)
            if (m.text.rfind(part, 0) == 0) ++n;
        return n;
    }
    const nvtest::received_message *first_with_code(int32_t code) const
    {
        for (const nvtest::received_message &m : inbox.messages)
            if (m.code == velkor_message_data_code(code)) return &m;
        return nullptr;
    }
    void verbosity(int32_t level) { session->options.verbosity = level; }
};

TEST_F(uv_xyz_test, the_driver_table_processes_the_uv_xyz_geometry)
{
    EXPECT_EQ(velkor_default_steps.process_uv_xyz_geometry, &velkor_process_uv_xyz_geometry);
}

// The strip whose bottom pcurve is pushed across the top edge at one support
// vertex: the crossing is reported once per pair of CAD edges and per face;
// with a 3D curve the local support enhancement removes it (and the enhanced
// discretization does not run), without one it stays.
TEST_F(uv_xyz_test, a_crossing_of_the_strip_is_reported_and_removed_by_the_local_enhancement_when_it_can)
{
    struct scenario {
        bool curve3d;
        int32_t removed;    // removed_support_intersections
        int32_t remaining;  // proper crossings left
        bool enhanced;      // the enhanced discretization ran on an edge
    };
    for (const scenario &c : {scenario{true, 1, 0, false}, scenario{false, 0, 2, false}}) {
        SCOPED_TRACE(c.curve3d ? "with a 3D curve" : "without a 3D curve");
        verbosity(100);
        norvane_cad *cad = nvtest::make_bumped_strip(context, c.curve3d);
        ASSERT_NE(run_to_geometry(cad, false), nullptr);
        const int32_t before = crossings(velkor_model_face(model, 0));
        EXPECT_EQ(before, 2);
        ASSERT_NE(run_to_geometry(cad), nullptr);
        EXPECT_EQ(run_status, 0);
        const velkor_face *face = velkor_model_face(model, 0);
        EXPECT_EQ(crossings(face), c.remaining);
        EXPECT_EQ(model->stats.removed_support_intersections, c.removed);
        EXPECT_EQ(with_code(VELKOR_MSG_CLOSE_EDGES), 1);
        EXPECT_EQ(with_code(VELKOR_MSG_CLOSE_EDGES_ON_FACE), 1);
        EXPECT_EQ(lines_starting(" Enhanced curve discretization @") > 0, c.enhanced);
        const nvtest::received_message *pair = first_with_code(VELKOR_MSG_CLOSE_EDGES);
        ASSERT_NE(pair, nullptr);
        ASSERT_EQ(pair->integers.size(), 3u);
        EXPECT_EQ(pair->integers[0], 1);  // the face's original id
        EXPECT_EQ(std::min(pair->integers[1], pair->integers[2]), 1);
        EXPECT_EQ(std::max(pair->integers[1], pair->integers[2]), 3);
        ASSERT_EQ(pair->reals.size(), 3u);
        EXPECT_NEAR(pair->reals[1], 0.5, 1e-12);  // a point of the top edge
        // Without a 3D curve the enhanced discretization keeps the points of
        // edges made of support vertices.
        if (!c.curve3d) {
            EXPECT_EQ(velkor_face_edge(face, 0)->last - velkor_face_edge(face, 0)->first + 1, 11);
        }
        if (c.curve3d) {
            EXPECT_GT(lines_starting("Local support enhancement : "), 0);
            EXPECT_NEAR(velkor_face_edge(face, 0)->points[5].uv[1], 0, 1e-9);
        }
        EXPECT_EQ(lines_starting("csit0 @1"), c.removed);
        EXPECT_GE(lines_starting("intersection0 @1 : "), 1);
    }
}

TEST_F(uv_xyz_test, with_the_input_topology_discarded_only_the_face_is_reported)
{
    ASSERT_EQ(velkor_set_option(session, "discard_input_topology", "1"), 0);
    ASSERT_NE(run_to_geometry(nvtest::make_bumped_strip(context, false)), nullptr);
    EXPECT_EQ(with_code(VELKOR_MSG_CLOSE_EDGES), 0);
    EXPECT_EQ(with_code(VELKOR_MSG_CLOSE_EDGES_ON_FACE), 1);
}

// (The sphere and the cone are not among them while the UV stage leaves the
// two records of their seam on one line inside their domain: they are
// reported as very close.)
TEST_F(uv_xyz_test, a_clean_model_is_left_as_it_is)
{
    for (const char *name : {"unit_square", "two_squares", "box", "cylinder", "torus", "square_with_hole", "l_shape"}) {
        SCOPED_TRACE(name);
        norvane_cad *cad = nvtest::find_model(name)->build(context, {});
        ASSERT_NE(run_to_geometry(cad, false), nullptr);
        std::vector<int32_t> points;
        for (int32_t f = 0; f < model->face_count; ++f)
            for (int32_t e = 0; e < velkor_model_face(model, f)->edge_count; ++e) {
                const velkor_edge *edge = velkor_face_edge(velkor_model_face(model, f), e);
                points.push_back(edge->last - edge->first);
            }
        ASSERT_NE(run_to_geometry(cad), nullptr);
        EXPECT_EQ(run_status, 0);
        EXPECT_EQ(with_code(VELKOR_MSG_CLOSE_EDGES_ON_FACE), 0);
        EXPECT_EQ(with_code(VELKOR_MSG_CLOSE_EDGES), 0);
        EXPECT_EQ(model->stats.removed_support_intersections, 0);
        size_t k = 0;
        for (int32_t f = 0; f < model->face_count; ++f)
            for (int32_t e = 0; e < velkor_model_face(model, f)->edge_count; ++e, ++k) {
                const velkor_edge *edge = velkor_face_edge(velkor_model_face(model, f), e);
                EXPECT_EQ(edge->last - edge->first, points[k]);
            }
    }
}

// A channel narrower than the chords of the relaxed discretization of its
// outer arc: the points lie on their curves, so the local enhancement moves
// nothing, and the enhanced discretization refines the arc until its
// polyline clears the inner one.
TEST_F(uv_xyz_test, crossings_that_the_local_enhancement_cannot_remove_go_with_the_enhanced_discretization)
{
    ASSERT_EQ(velkor_set_option(session, "relax_precision", "1"), 0);
    verbosity(10);
    norvane_cad *cad = nvtest::make_channel_sector(context, 2.5e-6, 2001);
    ASSERT_NE(cad, nullptr);
    ASSERT_NE(run_to_geometry(cad, false), nullptr);
    const int32_t before = crossings(velkor_model_face(model, 0));
    const velkor_edge *arc = velkor_face_edge(velkor_model_face(model, 0), 1);
    const int32_t points_before = arc->last - arc->first + 1;
    ASSERT_GT(before, 0) << "the channel is not crossed";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(run_to_geometry(cad), nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run_status, 0);
    const velkor_face *face = velkor_model_face(model, 0);
    arc = velkor_face_edge(face, 1);
    EXPECT_EQ(crossings(face), 0);
    EXPECT_GT(arc->last - arc->first + 1, points_before);
    EXPECT_EQ(model->stats.removed_support_intersections, 0);
    // The arc is reported with the inner arc (and with the segments that
    // close the channel, where they come as close), the face once.
    bool arcs = false;
    for (const nvtest::received_message &m : inbox.messages)
        if (m.code == velkor_message_data_code(VELKOR_MSG_CLOSE_EDGES) && m.integers.size() == 3)
            arcs = arcs || (std::min(m.integers[1], m.integers[2]) == 2 && std::max(m.integers[1], m.integers[2]) == 5);
    EXPECT_TRUE(arcs);
    EXPECT_EQ(with_code(VELKOR_MSG_CLOSE_EDGES_ON_FACE), 1);
    EXPECT_GE(lines_starting(" Enhanced curve discretization @1 : "), 1);
    // The inner arc, made of support vertices, keeps its points.
    const velkor_edge *inner = velkor_face_edge(face, 4);
    EXPECT_EQ(inner->last - inner->first + 1, 2001);
    // Every point of the refined arc lies on it.
    for (int32_t i = arc->first; i <= arc->last; ++i)
        EXPECT_NEAR(std::hypot(arc->points[i].uv[0], arc->points[i].uv[1]), 1, 1e-9) << i;
    std::printf("channel: %d crossings, arc %d -> %d points, %.3f s\n", before, points_before,
                arc->last - arc->first + 1, seconds);
}

TEST_F(uv_xyz_test, a_face_without_edges_is_optimized_out_once_per_original_id)
{
    // (The UV stage discards such a face before this step: the step runs on
    // the imported model.)
    ASSERT_NE(import_cad(nvtest::make_square_with_empty_face(context)), nullptr);
    ASSERT_EQ(velkor_model_face(model, 0)->edge_count, 0);
    inbox.messages.clear();
    EXPECT_EQ(velkor_process_uv_xyz_geometry(model), 0);
    std::vector<int32_t> ids;
    for (const nvtest::received_message &m : inbox.messages)
        if (m.code == velkor_message_data_code(VELKOR_MSG_FACE_OPTIMIZED_OUT)) {
            ASSERT_EQ(m.integers.size(), 1u);
            ids.push_back(m.integers[0]);
            EXPECT_EQ(m.text, "The CAD face with id " + std::to_string(m.integers[0]) + " was optimized out\n");
        }
    EXPECT_EQ(ids, (std::vector<int32_t>{11, 12}));
    EXPECT_TRUE(velkor_model_face(model, 0)->flags & VELKOR_FACE_REMOVED);
    EXPECT_FALSE(velkor_model_face(model, 1)->flags & VELKOR_FACE_REMOVED);
}

// What the step leaves: the messages in order, the faces' flags and every
// point of every record.
std::vector<std::string> step_result(const velkor_model *model, const nvtest::message_inbox &inbox)
{
    std::vector<std::string> out;
    for (const nvtest::received_message &m : inbox.messages) out.push_back(std::to_string(m.code) + " " + m.text);
    out.push_back("removed " + std::to_string(model->stats.removed_support_intersections));
    char line[160];
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        out.push_back("face " + std::to_string(face->flags));
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            out.push_back("edge " + std::to_string(edge->flags) + " " + std::to_string(edge->first) + " " +
                          std::to_string(edge->last));
            for (int32_t i = edge->first; i <= edge->last; ++i) {
                const velkor_point &p = edge->points[i];
                std::snprintf(line, sizeof line, "%a %a %a %a %a %a", p.t, p.uv[0], p.uv[1], p.xyz[0], p.xyz[1],
                              p.xyz[2]);
                out.push_back(line);
            }
        }
    }
    return out;
}

// With several threads the faces are probed first and only those with a
// crossing go through the step: the result, messages included, is that of
// one thread, for faces with crossings (removed, left, or re-discretized)
// and for a model of several faces without any.
TEST_F(uv_xyz_test, the_step_gives_the_same_result_and_messages_on_one_and_on_several_threads)
{
    ASSERT_EQ(velkor_set_option(session, "relax_precision", "1"), 0);
    verbosity(100);
    for (norvane_cad *cad : {nvtest::make_bumped_strip(context, true), nvtest::make_bumped_strip(context, false),
                             nvtest::make_channel_sector(context, 2.5e-6, 201), nvtest::make_box(context),
                             nvtest::make_square_lattice(context, 3)}) {
        ASSERT_NE(cad, nullptr);
        std::vector<std::string> results[2];
        const int32_t threads[2] = {1, 4};
        for (int k = 0; k < 2; ++k) {
            session->thread_count = threads[k];
            ASSERT_NE(run_to_geometry(cad), nullptr);
            EXPECT_EQ(run_status, 0);
            results[k] = step_result(model, inbox);
        }
        session->thread_count = 0;
        EXPECT_EQ(results[0], results[1]);
    }
}

// ---- On hand-made polylines of the unit square ----------------------------------------

struct polyline_test : uv_xyz_test {
    velkor_face *square_with_bottom(const std::vector<std::array<double, 2>> &bottom)
    {
        if (!import_model("unit_square")) return nullptr;
        velkor_face *face = velkor_model_face(model, 0);
        nvtest::set_planar_polyline(velkor_face_edge(face, 0), bottom);
        velkor_face_uv_box(face);
        return face;
    }
};

// Segments 1 and 3 of edge 1 cross; their neighbours touch them at shared
// points and are never tested against them.
TEST_F(polyline_test, neighbouring_segments_of_one_edge_are_not_tested_and_segments_two_apart_are)
{
    velkor_face *face = square_with_bottom({{0, 0}, {0.2, 0}, {0.6, 0}, {0.6, 0.1}, {0.4, -0.05}, {1, 0}});
    ASSERT_NE(face, nullptr);
    verbosity(30);
    inbox.messages.clear();
    EXPECT_EQ(velkor_face_process_uv_xyz_geometry(face), 0);
    // Records 2 and 4 are segments 1 and 3 of edge 1, met from both sides.
    EXPECT_EQ(lines_starting("intersection0 @1 : "), 2);
    EXPECT_TRUE(sent("intersection0 @1 : 2 4 \n"));
    EXPECT_TRUE(sent("intersection0 @1 : 4 2 \n"));
    const nvtest::received_message *pair = first_with_code(VELKOR_MSG_CLOSE_EDGES);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->integers, (std::vector<int32_t>{1, 1, 1}));
    EXPECT_EQ(with_code(VELKOR_MSG_CLOSE_EDGES), 1);
}

TEST_F(polyline_test, the_segment_grid_holds_every_segment_of_the_live_records_with_its_enlarged_box)
{
    velkor_face *face = square_with_bottom({{0, 0}, {0.5, 0.25}, {1, 0}});
    ASSERT_NE(face, nullptr);
    velkor_face_edge(face, 2)->flags |= VELKOR_EDGE_DEGENERATED;
    velkor_face_edge(face, 3)->flags |= VELKOR_EDGE_REMOVED;
    const double m = 0.01;
    velkor_segment_grid *grid = velkor_face_build_segment_grid(face, m);
    ASSERT_NE(grid, nullptr);
    const velkor_edge *e1 = velkor_face_edge(face, 0), *e2 = velkor_face_edge(face, 1);
    EXPECT_EQ(grid->count, (e1->last - e1->first) + (e2->last - e2->first));
    EXPECT_EQ(grid->records[1].edge, e1);
    EXPECT_EQ(grid->records[1].index, 0);
    EXPECT_DOUBLE_EQ(grid->records[1].lo[0], -m);
    EXPECT_DOUBLE_EQ(grid->records[1].hi[1], 0.25 + m);
    EXPECT_EQ(grid->records[2].index, 1);
    EXPECT_EQ(grid->records[grid->count].edge, e2);
    for (int32_t k = 1; k <= grid->count; ++k) EXPECT_EQ(grid->records[k].flags, 0u);
    velkor_segment_grid_free(grid);
    EXPECT_EQ(velkor_face_untangle_close_edges(face, nullptr, m, 1e-9), -1);
}

TEST_F(polyline_test, the_local_enhancement_never_fails_and_moves_nothing_without_a_3d_curve)
{
    velkor_face *face = square_with_bottom({{0, 0}, {0.5, 0.25}, {1, 0}});
    ASSERT_NE(face, nullptr);
    velkor_edge *edge = velkor_face_edge(face, 0);
    int32_t changed = 7;
    EXPECT_EQ(velkor_edge_enhance_local_support(edge, 1, 1e-18, &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_DOUBLE_EQ(edge->points[1].uv[1], 0.25);
}

// ---- Allocation failures ------------------------------------------------------------------

TEST_F(uv_xyz_test, every_allocation_failure_of_the_step_gives_minus_5_or_costs_a_message_and_leaks_nothing)
{
    ASSERT_EQ(velkor_set_option(session, "relax_precision", "1"), 0);
    for (norvane_cad *cad : {nvtest::make_bumped_strip(context, true), nvtest::make_bumped_strip(context, false),
                             nvtest::make_channel_sector(context, 2.5e-6, 201)}) {
        ASSERT_NE(cad, nullptr);
        int64_t met = 0, no_memory = 0;
        for (int64_t n = 1; n < 100000; ++n) {
            const int64_t live = norvane_alloc_test_live_blocks();
            ASSERT_NE(run_to_geometry(cad, false), nullptr);
            inbox.messages.clear();
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            const int status = velkor_process_uv_xyz_geometry(model);
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            // A failure in a message or in the U-turn correction only
            // costs that message or correction.
            if (!failed) EXPECT_EQ(status, 0);
            else if (status != 0) {
                EXPECT_EQ(status, -5) << "allocation " << n;
                ++no_memory;
            }
            for (int32_t f = 0; f < model->face_count; ++f)
                for (int32_t e = 0; e < velkor_model_face(model, f)->edge_count; ++e) {
                    const velkor_edge *edge = velkor_face_edge(velkor_model_face(model, f), e);
                    EXPECT_TRUE(edge->first <= edge->last && edge->last < edge->point_capacity) << "allocation " << n;
                }
            velkor_model_delete(model);
            session->model = model = nullptr;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << "allocation " << n;
            if (!failed) break;
            ++met;
        }
        EXPECT_GT(met, 0);
        EXPECT_GT(no_memory, 0);
    }
}

}  // namespace
