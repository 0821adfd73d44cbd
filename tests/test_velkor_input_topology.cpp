// The import of the input topology: the records that the input names as one
// CAD edge and the ends that it names as one CAD point become one curve and
// one point of the pre-processed model, also where a repair split one face's
// copy of a shared edge; the conformation of a face to its input 2D
// topology; and, end to end through the compute step on the default
// options, closed meshes of the models of several faces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/uv/velkor_uv.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "norvane/mesh.h"
#include "suite/alloc_testing.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/xyz_fixture.h"

namespace {

constexpr double pi = 3.14159265358979323846;

// ---- Pre-processor --------------------------------------------------------------------------------

struct input_topology_test : nvtest::xyz_topology_test {
    // The model of `cad` after the steps before the import, the import not run.
    velkor_model *before_import(norvane_cad *cad) { return prepare(cad, preparation{}); }

    int32_t point_class(int32_t point_id) const
    {
        const velkor_point_class *c = velkor_point_class_of(model, point_id);
        return c ? c->id : 0;
    }

    // The live records of face number f whose initial id is that of `record`.
    int32_t live_pieces(int32_t f, const velkor_edge *record) const
    {
        const velkor_face *face = velkor_model_face(model, f - 1);
        int32_t n = 0;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (velkor_edge_live(edge) && edge->initial_id == record->initial_id) ++n;
        }
        return n;
    }

    // Splits the record at fraction s of its polyline's middle segment (or
    // of segment `segment` when given) and puts the new part into its face;
    // the id of the point created at the cut.
    int32_t split(velkor_edge *edge, double s, int32_t segment = -1)
    {
        const int32_t i = segment >= 0 ? segment : edge->first + (edge->last - edge->first - 1) / 2;
        EXPECT_EQ(velkor_face_reserve_edge(edge->face), 0);
        velkor_edge *N = velkor_split_curve(edge, i, 0, s, 0, 0);
        EXPECT_NE(N, nullptr);
        if (!N) return 0;
        EXPECT_EQ(velkor_face_append_edge(edge->face, N), 0);
        EXPECT_GT(edge->end_point_id, model->initial_point_count);
        return edge->end_point_id;
    }

    int32_t lines_starting(const std::string &part) const
    {
        int32_t n = 0;
        for (const auto &m : inbox.messages) n += m.text.rfind(part, 0) == 0;
        return n;
    }
};

// The curves and points of clean models: every copy of a shared CAD edge in
// one curve, every CAD point one point.
struct clean_model_case {
    const char *name;
    std::function<norvane_cad *(norvane_context *)> build;
    int32_t manifold, free, points;
};

TEST_F(input_topology_test, the_copies_of_shared_edges_and_points_of_clean_models_become_one)
{
    const clean_model_case cases[] = {
        {"box", [](norvane_context *c) { return nvtest::make_box(c); }, 12, 0, 8},
        {"two_squares", [](norvane_context *c) { return nvtest::make_two_squares(c); }, 1, 6, 6},
        {"cylinder", [](norvane_context *c) { return nvtest::make_cylinder(c); }, 3, 0, 2},
        {"square_with_hole", [](norvane_context *c) { return nvtest::make_square_with_hole(c); }, 0, 5, 5},
    };
    for (const clean_model_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(before_import(c.build(context)), nullptr);
        EXPECT_EQ(velkor_import_input_topology(model), 0);
        const nvtest::topology_counts n = counts();
        EXPECT_EQ(n.manifold_curves, c.manifold);
        EXPECT_EQ(n.free_curves, c.free);
        EXPECT_EQ(n.nonmanifold_curves, 0);
        EXPECT_EQ(n.point_classes, c.points);
    }
}

TEST_F(input_topology_test, input_points_of_one_original_id_are_merged_and_reported_at_verbosity_70)
{
    ASSERT_NE(before_import(nvtest::make_box(context)), nullptr);
    const int32_t before = counts().point_classes;
    ASSERT_GT(before, 8);
    session->options.verbosity = 70;
    EXPECT_EQ(velkor_import_input_topology(model), 0);
    EXPECT_EQ(counts().point_classes, 8);
    // One line per merge of two classes that differed.
    EXPECT_EQ(lines_starting("Identifying points "), before - 8);
    EXPECT_EQ(lines_with(" to conform to original topology \n"), before - 8);
    // Below 70: silent.
    ASSERT_NE(before_import(nvtest::make_box(context)), nullptr);
    inbox.messages.clear();
    session->options.verbosity = 69;
    EXPECT_EQ(velkor_import_input_topology(model), 0);
    EXPECT_EQ(counts().point_classes, 8);
    EXPECT_EQ(lines_starting("Identifying points "), 0);
}

TEST_F(input_topology_test, a_point_created_on_one_copy_of_a_shared_edge_splits_the_other_copy)
{
    ASSERT_NE(before_import(nvtest::make_two_squares(context)), nullptr);
    velkor_edge *own = record_of(1, 2), *twin = record_of(2, 2);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(twin, nullptr);
    const int32_t p = split(own, 0.5);
    ASSERT_NE(p, 0);
    session->options.verbosity = 20;
    EXPECT_EQ(velkor_import_input_topology(model), 0);
    EXPECT_EQ(lines_starting("Projecting created point to conform to original topology @2 : "), 1);
    EXPECT_EQ(live_pieces(2, twin), 2);
    // Both halves shared, the outline free, the created point one more.
    const nvtest::topology_counts n = counts();
    EXPECT_EQ(n.manifold_curves, 2);
    EXPECT_EQ(n.free_curves, 6);
    EXPECT_EQ(n.point_classes, 7);
    EXPECT_TRUE(point_class(p) == point_class(twin->start_point_id) || point_class(p) == point_class(twin->end_point_id));
}

TEST_F(input_topology_test, a_created_point_whose_foot_is_at_an_end_of_the_twin_is_merged_with_it_not_split)
{
    ASSERT_NE(before_import(nvtest::make_two_squares(context)), nullptr);
    velkor_edge *own = record_of(1, 2), *twin = record_of(2, 2);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(twin, nullptr);
    // A cut 1e-9 of the last segment before the end: far below 1e-7 of the
    // face's uv size.
    const int32_t p = split(own, 1.0 - 1e-9, own->last - 1);
    ASSERT_NE(p, 0);
    session->options.verbosity = 20;
    EXPECT_EQ(velkor_import_input_topology(model), 0);
    EXPECT_EQ(lines_starting("Projecting created point"), 0);
    EXPECT_EQ(live_pieces(2, twin), 1);
    // Face 1 runs edge 2 upwards, face 2 downwards: the cut near the top is
    // the twin's start.
    EXPECT_EQ(point_class(p), point_class(twin->start_point_id));
}

TEST_F(input_topology_test, a_created_point_on_two_faces_is_left_alone)
{
    ASSERT_NE(before_import(nvtest::make_two_squares(context)), nullptr);
    velkor_edge *own = record_of(1, 2), *twin = record_of(2, 2), *other = record_of(2, 6);
    ASSERT_NE(other, nullptr);
    const int32_t p = split(own, 0.5), q = split(other, 0.5);
    ASSERT_GT(velkor_merge_point_classes(model, p, q), 0);
    session->options.verbosity = 20;
    EXPECT_EQ(velkor_import_input_topology(model), 0);
    EXPECT_EQ(lines_starting("Projecting created point"), 0);
    EXPECT_EQ(lines_with("suspect definition"), 0);
    EXPECT_EQ(live_pieces(2, twin), 1);
}

TEST_F(input_topology_test, a_created_point_on_two_original_edges_is_left_alone_with_a_warning_at_verbosity_20)
{
    for (const int32_t verbosity : {20, 19}) {
        SCOPED_TRACE(verbosity);
        ASSERT_NE(before_import(nvtest::make_two_squares(context)), nullptr);
        inbox.messages.clear();
        velkor_edge *own = record_of(1, 2), *twin = record_of(2, 2), *top = record_of(1, 3);
        ASSERT_NE(top, nullptr);
        const int32_t p = split(own, 0.5), q = split(top, 0.5);
        ASSERT_GT(velkor_merge_point_classes(model, p, q), 0);
        // Every created point id of the class is looked at: two per split.
        const velkor_point_class *k = velkor_point_class_of(model, p);
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(k->member_count, 4);
        session->options.verbosity = verbosity;
        EXPECT_EQ(velkor_import_input_topology(model), 0);
        EXPECT_EQ(lines_with(" Warning : suspect definition for face 1\n"), verbosity >= 20 ? 4 : 0);
        EXPECT_EQ(lines_starting("Projecting created point"), 0);
        EXPECT_EQ(live_pieces(2, twin), 1);
    }
}

TEST_F(input_topology_test, every_allocation_failure_gives_minus_five_and_leaves_nothing_behind)
{
    const int64_t failures = each_allocation_failure(
        nvtest::make_two_squares(context), preparation{},
        [this] {
            session->options.verbosity = 100;  // the lines allocate too
            split(record_of(1, 2), 0.5);
        },
        [this] { return velkor_import_input_topology(model); },
        [](int status, bool failed) { EXPECT_TRUE(status == 0 || (failed && status == -5)) << status; });
    EXPECT_GT(failures, 5);
}

// The two working maps of the import, made as it makes them: CAD edge id to
// the initial ids of its sound records, initial id to its live pieces.
struct import_maps {
    multimap *curves = multimap_new_sized(11, 33, 2, 2);
    multimap *pieces = multimap_new_sized(11, 33, 2, 2);
    explicit import_maps(const velkor_model *model)
    {
        for (int32_t f = 0; f < model->face_count; ++f) {
            const velkor_face *face = velkor_model_face(model, f);
            for (int32_t e = 0; e < face->edge_count; ++e) {
                const velkor_edge *edge = velkor_face_edge(face, e);
                if (!velkor_edge_live(edge) || (edge->flags & VELKOR_EDGE_DEGENERATED)) continue;
                int32_t cad_id = 0;
                if (int_map_find(model->curve_original_ids, edge->initial_id, &cad_id) && cad_id) {
                    EXPECT_NE(multimap_insert(curves, &cad_id, &edge->initial_id), 0);
                }
                EXPECT_NE(multimap_insert(pieces, &edge->initial_id, &edge->curve_id), 0);
            }
        }
    }
    ~import_maps()
    {
        multimap_free(curves);
        multimap_free(pieces);
    }
    import_maps(const import_maps &) = delete;
    import_maps &operator=(const import_maps &) = delete;
};

// A tiny piece at the start of face 1's copy of the shared edge of the two
// squares, and one at the same place on face 2's copy (which runs the other
// way); their end classes either follow the geometry or are swapped.
struct crossed_case {
    const char *name;
    bool crossed;             // the classes pair the ends crosswise
    bool refuse_x, refuse_y;  // the piece carries a required discretization
    double length;            // of the pieces, in model units
    bool x_collapsed, y_collapsed;
};

TEST_F(input_topology_test, a_tiny_piece_paired_crosswise_with_its_twin_is_collapsed_unless_refused)
{
    const crossed_case cases[] = {
        {"crossed", true, false, false, 1e-6, true, false},
        {"along the geometry", false, false, false, 1e-6, false, false},
        {"refused by the collapse checks: the twin's piece goes", true, true, false, 1e-6, false, true},
        {"both refused", true, true, true, 1e-6, false, false},
        {"not tiny", true, false, false, 1e-2, false, false},
    };
    for (const crossed_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(before_import(nvtest::make_two_squares(context)), nullptr);
        velkor_edge *x = record_of(1, 2), *twin = record_of(2, 2);
        auto segment_length = [](const velkor_edge *e, int32_t i) {
            const double *a = e->points[i].xyz, *b = e->points[i + 1].xyz;
            return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
        };
        // x keeps its tiny start part; the twin's new part is its tiny end.
        split(x, c.length / segment_length(x, x->first), x->first);
        const int32_t last = twin->last - 1;
        split(twin, 1.0 - c.length / segment_length(twin, last), last);
        velkor_edge *y = velkor_face_edge(twin->face, twin->face->edge_count - 1);
        ASSERT_NEAR(x->xyz_length, c.length, 1e-9);
        ASSERT_NEAR(y->xyz_length, c.length, 1e-9);
        if (c.crossed) {
            ASSERT_GT(velkor_merge_point_classes(model, x->end_point_id, y->end_point_id), 0);
            ASSERT_GT(velkor_merge_point_classes(model, x->start_point_id, y->start_point_id), 0);
        } else {
            ASSERT_GT(velkor_merge_point_classes(model, x->end_point_id, y->start_point_id), 0);
            ASSERT_GT(velkor_merge_point_classes(model, x->start_point_id, y->end_point_id), 0);
        }
        if (c.refuse_x) x->flags |= VELKOR_EDGE_REQUIRED_DISCRETIZATION;
        if (c.refuse_y) y->flags |= VELKOR_EDGE_REQUIRED_DISCRETIZATION;
        const import_maps maps(model);
        EXPECT_EQ(velkor_collapse_crossed_pieces(model, maps.curves, maps.pieces), 0);
        EXPECT_EQ(!velkor_edge_live(x), c.x_collapsed);
        EXPECT_EQ(!velkor_edge_live(y), c.y_collapsed);
        // A collapse makes the piece's two ends one point.
        EXPECT_EQ(point_class(x->start_point_id) == point_class(x->end_point_id), c.x_collapsed || c.y_collapsed);
    }
}

// ---- The conformation to the input 2D topology ----------------------------------------------

// Two ends of the cylinder's lateral face given one input uv id, the end of
// the bottom circle moved to `fraction` of the period from its start.
struct period_case {
    double fraction;
    bool merged;
};

TEST_F(input_topology_test, uv_points_of_one_input_id_merge_unless_more_than_0_9_of_a_period_apart)
{
    const period_case cases[] = {{1.0, false}, {0.95, false}, {0.9, true}, {0.5, true}, {0.0, true}};
    for (const period_case &c : cases) {
        SCOPED_TRACE(c.fraction);
        ASSERT_NE(import_model("cylinder"), nullptr);
        velkor_face *face = velkor_model_face(model, 0);
        int32_t up = 0, vp = 0;
        double uperiod = 0, vperiod = 0;
        ASSERT_EQ(norvane_cad_face_get_surface_periodicity(face->cad_face, &up, &vp, &uperiod, &vperiod), 0);
        ASSERT_TRUE(up);
        velkor_edge *bottom = nullptr;
        for (int32_t e = 0; e < face->edge_count && !bottom; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            int32_t id = 0;
            if (edge->cad_edge && norvane_cad_edge_get_id(edge->cad_edge, &id) == 0 && id == 1) bottom = edge;
        }
        ASSERT_NE(bottom, nullptr);
        bottom->points[bottom->first].uv[0] = 0.0;
        bottom->points[bottom->last].uv[0] = c.fraction * uperiod;
        ASSERT_NE(face->uv_id_map, nullptr);
        int_hash_clear(face->uv_id_map);
        ASSERT_NE(int_map_set(face->uv_id_map, bottom->start_uv_id, 77), 0);
        ASSERT_NE(int_map_set(face->uv_id_map, bottom->end_uv_id, 77), 0);
        session->options.verbosity = 70;
        inbox.messages.clear();
        EXPECT_EQ(velkor_face_conform_2d_topology(face), 0);
        EXPECT_EQ(velkor_uv_point_class_of(face, bottom->start_uv_id) == velkor_uv_point_class_of(face, bottom->end_uv_id),
                  c.merged);
        EXPECT_EQ(lines_with("to conform to original 2D topology \n"), c.merged ? 1 : 0);
    }
}

TEST_F(input_topology_test, the_conformation_to_the_2d_topology_gives_minus_five_on_every_allocation_failure)
{
    ASSERT_NE(import_model("two_squares"), nullptr);
    const int64_t live = norvane_alloc_test_live_blocks();
    int64_t failures = 0;
    for (int64_t n = 1; n < 10000; ++n) {
        ASSERT_NE(import_model("two_squares"), nullptr);
        const int64_t before = norvane_alloc_test_live_blocks();
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = velkor_face_conform_2d_topology(velkor_model_face(model, 0));
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        EXPECT_TRUE(status == 0 || (failed && status == -5)) << status;
        EXPECT_LE(norvane_alloc_test_live_blocks(), before);
        if (!failed) break;
        ++failures;
    }
    EXPECT_GT(failures, 0);
    (void)live;
}

// ---- End to end, default options ------------------------------------------------------------------

using nvtest::open_side;
using nvtest::open_sides_of;

struct compute_case {
    const char *name;
    std::function<norvane_cad *(norvane_context *)> build;
    double area;
    // Whether a point lies on the model's own boundary (null: closed model),
    // and the length of that boundary.
    std::function<bool(const double *)> on_boundary;
    double boundary_length;
    bool check_area = true;
};

bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }

bool on_square(const double *p, double x0, double x1)
{
    const bool inside = p[0] > x0 - 1e-9 && p[0] < x1 + 1e-9 && p[1] > -1e-9 && p[1] < 1 + 1e-9;
    return inside && (near(p[0], x0) || near(p[0], x1) || near(p[1], 0) || near(p[1], 1));
}

std::vector<compute_case> compute_cases()
{
    const double cone_side = std::sqrt(1.0 + 1.5 * 1.5);
    return {
        {"box", [](norvane_context *c) { return nvtest::make_box(c); }, 10.0, nullptr, 0},
        {"cylinder", [](norvane_context *c) { return nvtest::make_cylinder(c); }, 6 * pi, nullptr, 0},
        {"torus", [](norvane_context *c) { return nvtest::make_torus(c); }, 4 * pi * pi, nullptr, 0},
        // Its seam, traced twice, is a curve cycle of one CAD edge that the
        // UV stage removes; both records left on one line of the range made
        // a slit the patch mesher bridged (about 22 % of area too much).
        {"sphere", [](norvane_context *c) { return nvtest::make_sphere(c); }, 4 * pi, nullptr, 0},
        {"cone", [](norvane_context *c) { return nvtest::make_cone(c); }, pi * (1 + cone_side), nullptr, 0},
        {"two_squares", [](norvane_context *c) { return nvtest::make_two_squares(c); }, 2.0,
         [](const double *p) { return on_square(p, 0, 2); }, 6.0},
        {"square_with_hole", [](norvane_context *c) { return nvtest::make_square_with_hole(c); }, 1 - pi / 16,
         [](const double *p) {
             return on_square(p, 0, 1) || std::fabs(std::hypot(p[0] - 0.5, p[1] - 0.5) - 0.25) < 0.03;
         },
         4 + 2 * pi * 0.25},
    };
}

struct input_topology_compute : nvtest::compute_fixture, ::testing::WithParamInterface<compute_case> {};

TEST_P(input_topology_compute, meshes_closed_across_its_faces_on_the_default_options)
{
    const compute_case &c = GetParam();
    ASSERT_EQ(compute(c.build(context), 0.2), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats stats = nvtest::stats_of(mesh);
    std::printf("   %s: %d triangles, area %.5f (model %.5f), %d open sides\n", c.name, stats.triangles, stats.area,
                c.area, stats.open_sides);
    if (c.check_area) {
        EXPECT_NEAR(stats.area, c.area, 0.03 * c.area);
    }
    EXPECT_EQ(stats.repeated_sides, 0);
    EXPECT_EQ(stats.crowded_sides, 0);
    if (!c.on_boundary) {
        EXPECT_EQ(stats.open_sides, 0);
        return;
    }
    // Open only along the model's own boundary, all of it.
    double length = 0;
    int32_t off_boundary = 0;
    for (const open_side &s : open_sides_of(mesh)) {
        const double m[3] = {(s.a[0] + s.b[0]) / 2, (s.a[1] + s.b[1]) / 2, (s.a[2] + s.b[2]) / 2};
        off_boundary += !(c.on_boundary(s.a) && c.on_boundary(s.b) && c.on_boundary(m));
        length += std::hypot(s.a[0] - s.b[0], s.a[1] - s.b[1], s.a[2] - s.b[2]);
    }
    EXPECT_EQ(off_boundary, 0);
    EXPECT_NEAR(length, c.boundary_length, 0.03 * c.boundary_length);
}

INSTANTIATE_TEST_SUITE_P(Models, input_topology_compute, ::testing::ValuesIn(compute_cases()),
                         [](const ::testing::TestParamInfo<compute_case> &info) { return std::string(info.param.name); });

}  // namespace
