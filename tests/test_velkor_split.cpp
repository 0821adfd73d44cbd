// The split of an edge record: refusals at the polyline's ends, both parts'
// points, lengths and required intervals, the classes at the cut (new point
// and uv-point classes identified, the far end's classes passed to the new
// record, split numbers), the proximity cells, overlapping cuts, the
// filtering of a support point next to the cut, the seam choice on the
// cylinder, and allocation failures at every step.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "suite/alloc_testing.h"
#include "support/velkor_records.h"

namespace {

const double pi = 3.14159265358979323846;

struct split_test : nvtest::velkor_records_test {
    velkor_face *face(int32_t i) { return velkor_model_face(model, i); }
    velkor_edge *edge(int32_t f, int32_t e) { return velkor_face_edge(face(f), e); }
    velkor_point_class *point_class(int32_t id) { return velkor_point_class_of(model, id); }
    velkor_uv_point_class *uv_class(const velkor_edge *e, int32_t id) { return velkor_uv_point_class_of(e->face, id); }
    static std::set<int32_t> keys(const int_hash *set) { return {set->keys + 1, set->keys + 1 + set->count}; }
    static std::vector<int32_t> list(const int_array *a) { return {a->data, a->data + a->count}; }
    // The unit square with its classes identified and its proximity grid.
    void load_square()
    {
        ASSERT_NE(load_identified("unit_square"), nullptr);
        ASSERT_EQ(velkor_build_proximity_grid(model), 0);
    }
};

double x_of(const velkor_edge *e, int32_t i) { return e->points[i].xyz[0]; }

// ---- Refusals ---------------------------------------------------------------------------------

TEST_F(split_test, cuts_at_the_very_ends_of_the_polyline_are_refused)
{
    load_square();
    velkor_edge *bottom = edge(0, 0);  // 11 points from (0, 0) to (1, 0)
    const velkor_point *points = bottom->points;
    const int32_t curves = model->curve_class_count;
    struct refusal {
        int32_t i;
        double s;
    };
    for (const refusal &r : {refusal{0, 0.0}, refusal{9, 1.0}, refusal{-1, 0.5}, refusal{10, 0.5}, refusal{11, 0.0}}) {
        SCOPED_TRACE(r.i);
        EXPECT_EQ(velkor_split_curve(bottom, r.i, 0, r.s, 0, 0), nullptr);
        EXPECT_EQ(velkor_split_curve(bottom, r.i, 0, r.s, 1, 1), nullptr);
    }
    EXPECT_EQ(bottom->points, points);
    EXPECT_EQ(bottom->last, 10);
    EXPECT_EQ(model->curve_class_count, curves);  // no identifier handed out
}

// ---- The two parts -------------------------------------------------------------------------------

// The properties every split at x of a piece of the bottom edge that ends
// at `far` has: two straight parts meeting at x, their lengths and required
// intervals, their flags.
void check_parts(const velkor_edge *start, const velkor_edge *end, double x, double far = 1.0)
{
    EXPECT_NEAR(x_of(start, start->first), 0.0, 1e-12);
    EXPECT_NEAR(x_of(start, start->last), x, 1e-9);
    EXPECT_NEAR(x_of(end, end->first), x, 1e-9);
    EXPECT_NEAR(x_of(end, end->last), far, 1e-12);
    for (const velkor_edge *part : {start, end}) {
        for (int32_t i = part->first + 1; i <= part->last; ++i) EXPECT_LT(x_of(part, i - 1), x_of(part, i));
        EXPECT_TRUE(part->flags & VELKOR_EDGE_SPLIT_PIECE);
        EXPECT_TRUE(part->flags & VELKOR_EDGE_BOUNDARY);
        EXPECT_EQ(part->pieces[0].first, part->first);
        EXPECT_EQ(part->pieces[0].last, part->last);
    }
    EXPECT_NEAR(start->xyz_length, x, 1e-9);
    EXPECT_NEAR(end->xyz_length, far - x, 1e-9);
    EXPECT_NEAR(start->required_start, 0.0, 1e-12);
    EXPECT_NEAR(start->required_end, x, 1e-9);
    EXPECT_NEAR(end->required_start, x, 1e-9);
    EXPECT_NEAR(end->required_end, far, 1e-9);
}

TEST_F(split_test, the_new_record_takes_the_end_part_and_the_far_end)
{
    load_square();
    velkor_edge *E = edge(0, 0);
    const int32_t old_end_point = E->end_point_id, old_end_uv = E->end_uv_id, start_point = E->start_point_id;
    const std::set<int32_t> cells = keys(E->cells);
    velkor_edge *N = velkor_split_curve(E, 4, 0, 0.5, 0, 0);
    ASSERT_NE(N, nullptr);
    check_parts(E, N, 0.45);
    EXPECT_FALSE(N->flags & VELKOR_EDGE_NOT_ON_CURVE);
    // A new curve, entered in the entity table, of the same input curve.
    EXPECT_GT(N->curve_id, 0);
    EXPECT_NE(N->curve_id, E->curve_id);
    EXPECT_EQ(velkor_entity_of(model, N->curve_id)->record, N);
    EXPECT_EQ(velkor_curve_class_of(model, N->curve_id)->live_face_count, 1);
    EXPECT_EQ(N->initial_id, E->initial_id);
    // The far end passes to N; the cut is one new point of both parts.
    EXPECT_EQ(N->end_point_id, old_end_point);
    EXPECT_EQ(N->end_uv_id, old_end_uv);
    EXPECT_EQ(E->start_point_id, start_point);
    EXPECT_NE(E->end_point_id, old_end_point);
    EXPECT_EQ(point_class(E->end_point_id), point_class(N->start_point_id));
    EXPECT_EQ(uv_class(E, E->end_uv_id), uv_class(N, N->start_uv_id));
    EXPECT_NE(point_class(E->end_point_id), point_class(old_end_point));
    // The far end's classes list N instead of E.
    const velkor_point_class *far = point_class(old_end_point);
    EXPECT_TRUE(int_hash_find(far->curves, N->curve_id));
    EXPECT_FALSE(int_hash_find(far->curves, E->curve_id));
    EXPECT_TRUE(int_hash_find(point_class(start_point)->curves, E->curve_id));
    const std::vector<int32_t> far_edges = list(uv_class(N, old_end_uv)->edges);
    EXPECT_EQ(std::count(far_edges.begin(), far_edges.end(), N->curve_id), 1);
    EXPECT_EQ(std::count(far_edges.begin(), far_edges.end(), E->curve_id), 0);
    // The cut carries the face's first split number.
    EXPECT_EQ(face(0)->split_counter, 1);
    EXPECT_EQ(uv_class(N, N->start_uv_id)->split_number, 1);
    // N is listed in E's cells.
    EXPECT_EQ(keys(N->cells), cells);
    for (int32_t c : cells) EXPECT_TRUE(int_hash_find(velkor_proximity_grid_cell_ids(model, c), N->curve_id));
    velkor_edge_free(N);
}

TEST_F(split_test, the_new_record_takes_the_start_part_and_the_near_end)
{
    load_square();
    velkor_edge *E = edge(0, 0);
    E->flags |= VELKOR_EDGE_START_REQUIRED | VELKOR_EDGE_START_TAGGED | VELKOR_EDGE_END_REQUIRED;
    const int32_t old_start_point = E->start_point_id, old_start_uv = E->start_uv_id, end_point = E->end_point_id;
    velkor_edge *N = velkor_split_curve(E, 6, 0, 0.25, 0, 1);
    ASSERT_NE(N, nullptr);
    check_parts(N, E, 0.625);
    EXPECT_EQ(N->start_point_id, old_start_point);
    EXPECT_EQ(N->start_uv_id, old_start_uv);
    EXPECT_EQ(E->end_point_id, end_point);
    EXPECT_EQ(point_class(N->end_point_id), point_class(E->start_point_id));
    EXPECT_EQ(uv_class(N, N->end_uv_id), uv_class(E, E->start_uv_id));
    EXPECT_TRUE(int_hash_find(point_class(old_start_point)->curves, N->curve_id));
    EXPECT_FALSE(int_hash_find(point_class(old_start_point)->curves, E->curve_id));
    // The start's marks move to N; the cut's ends carry none.
    EXPECT_EQ(N->flags & (VELKOR_EDGE_START_REQUIRED | VELKOR_EDGE_START_TAGGED | VELKOR_EDGE_END_REQUIRED),
              VELKOR_EDGE_START_REQUIRED | VELKOR_EDGE_START_TAGGED);
    EXPECT_EQ(E->flags & (VELKOR_EDGE_START_REQUIRED | VELKOR_EDGE_END_REQUIRED), VELKOR_EDGE_END_REQUIRED);
    velkor_edge_free(N);
}

TEST_F(split_test, an_overlapping_cut_keeps_the_segment_in_both_parts)
{
    load_square();
    velkor_edge *E = edge(0, 0);
    velkor_edge *N = velkor_split_curve(E, 4, 0, 0.5, 1, 0);
    ASSERT_NE(N, nullptr);
    EXPECT_NEAR(x_of(E, E->last), 0.5, 1e-12);   // E's former point 5
    EXPECT_NEAR(x_of(N, N->first), 0.4, 1e-12);  // E's former point 4
    EXPECT_TRUE(E->flags & VELKOR_EDGE_NOT_ON_CURVE);
    EXPECT_TRUE(N->flags & VELKOR_EDGE_NOT_ON_CURVE);
    // The cut's uv ends stay apart, for the caller to trim, but share a
    // split number.
    const velkor_uv_point_class *a = uv_class(E, E->end_uv_id), *b = uv_class(N, N->start_uv_id);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->split_number, 1);
    EXPECT_EQ(b->split_number, 1);
    EXPECT_EQ(velkor_uv_points_same_split(face(0), E->end_uv_id, N->start_uv_id), 1);
    EXPECT_EQ(point_class(E->end_point_id), point_class(N->start_point_id));
    velkor_edge_free(N);
}

TEST_F(split_test, two_splits_of_one_face_have_different_split_numbers)
{
    load_square();
    velkor_edge *E = edge(0, 0);
    velkor_edge *N1 = velkor_split_curve(E, 2, 0, 0.5, 0, 0);
    ASSERT_NE(N1, nullptr);
    velkor_edge *N2 = velkor_split_curve(edge(0, 2), 5, 0, 0.5, 0, 0);
    ASSERT_NE(N2, nullptr);
    const int32_t first = uv_class(N1, N1->start_uv_id)->split_number;
    const int32_t second = uv_class(N2, N2->start_uv_id)->split_number;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(velkor_uv_points_same_split(face(0), N1->start_uv_id, N2->start_uv_id), 0);
    velkor_edge_free(N1);
    velkor_edge_free(N2);
}

// Whether the record has a point at x.
bool has_point_at(const velkor_edge *e, double x)
{
    for (int32_t i = e->first; i <= e->last; ++i)
        if (std::fabs(x_of(e, i) - x) < 1e-9) return true;
    return false;
}

TEST_F(split_test, a_cut_next_to_a_point_replaces_it_unless_one_segment_would_be_left)
{
    session->options.verbosity = 100;
    load_square();
    velkor_edge *E = edge(0, 0);
    // At 0.497, within a tenth of the segment from the point at 0.5: the
    // end part loses that point.
    velkor_edge *N = velkor_split_curve(E, 4, 0, 0.97, 0, 0);
    ASSERT_NE(N, nullptr);
    EXPECT_TRUE(sent("Filtering support point @1\n"));
    check_parts(E, N, 0.497);
    EXPECT_FALSE(has_point_at(N, 0.5));
    EXPECT_TRUE(has_point_at(N, 0.6));
    EXPECT_TRUE(has_point_at(E, 0.4));
    // At 0.302, next to the point at 0.3: the start part loses it.
    velkor_edge *M = velkor_split_curve(E, 3, 0, 0.02, 0, 0);
    ASSERT_NE(M, nullptr);
    check_parts(E, M, 0.302, 0.497);
    EXPECT_FALSE(has_point_at(E, 0.3));
    EXPECT_TRUE(has_point_at(E, 0.2));
    EXPECT_TRUE(has_point_at(M, 0.4));
    velkor_edge_free(M);
    velkor_edge_free(N);
    // On the last segment the end part keeps its far point.
    load_square();
    E = edge(0, 0);
    inbox.messages.clear();
    velkor_edge *L = velkor_split_curve(E, E->last - 1, 0, 0.97, 0, 0);
    ASSERT_NE(L, nullptr);
    EXPECT_TRUE(sent("Filtering support point @1\n"));
    check_parts(E, L, 0.997);
    velkor_edge_free(L);
}

TEST_F(split_test, the_cut_goes_to_the_period_of_its_segment)
{
    session->options.verbosity = 70;
    ASSERT_NE(load_identified("cylinder"), nullptr);
    velkor_edge *circle = edge(0, 0);  // u from 0 to 2 pi at v = 0
    // Stored one period up: the curve gives u in [0, 2 pi].
    for (int32_t i = circle->first; i <= circle->last; ++i) circle->points[i].uv[0] += 2 * pi;
    const int32_t i = (circle->first + circle->last) / 2;
    const double a = circle->points[i].uv[0], b = circle->points[i + 1].uv[0];
    velkor_edge *N = velkor_split_curve(circle, i, 0, 0.5, 0, 0);
    ASSERT_NE(N, nullptr);
    EXPECT_TRUE(sent("Set on uperiod while splitting curve : "));
    const double u = N->points[N->first].uv[0];
    EXPECT_GT(u, std::min(a, b));
    EXPECT_LT(u, std::max(a, b));
    EXPECT_EQ(u, circle->points[circle->last].uv[0]);
    velkor_edge_free(N);
}

TEST_F(split_test, a_cut_merged_with_a_point_and_a_required_discretization_shared)
{
    session->options.verbosity = 5;
    load_square();
    velkor_edge *E = edge(0, 0);
    E->flags |= VELKOR_EDGE_REQUIRED_DISCRETIZATION;
    E->required = velkor_required_discretization_new(3);
    ASSERT_NE(E->required, nullptr);
    velkor_required_discretization_hold(E->required);
    const int32_t p = edge(0, 2)->end_point_id;  // the top edge's end, (0, 1)
    velkor_edge *N = velkor_split_curve(E, 4, p, 0.5, 0, 0);
    ASSERT_NE(N, nullptr);
    EXPECT_EQ(point_class(E->end_point_id), point_class(p));
    EXPECT_EQ(point_class(N->start_point_id), point_class(p));
    EXPECT_EQ(N->required, E->required);
    EXPECT_EQ(E->required->use_count, 2);
    EXPECT_TRUE(N->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION);
    EXPECT_TRUE(sent("  Warning : splitting a curve with a required discretization @1\n"));
    EXPECT_EQ(model->stats.required_conflicts, 1);
    velkor_edge_free(N);
    EXPECT_EQ(E->required->use_count, 1);
}

// ---- Allocation failures -----------------------------------------------------------------------------

// What a failed split must leave as it was.
struct record_state {
    std::vector<double> coordinates;
    int32_t first, last, capacity, curve, start_point, end_point, start_uv, end_uv;
    uint32_t flags;
    std::set<int32_t> start_curves, end_curves, cells;
    std::vector<int32_t> start_uv_edges, end_uv_edges;
    bool operator==(const record_state &o) const
    {
        return coordinates == o.coordinates && first == o.first && last == o.last && capacity == o.capacity &&
               curve == o.curve && start_point == o.start_point && end_point == o.end_point &&
               start_uv == o.start_uv && end_uv == o.end_uv && flags == o.flags && start_curves == o.start_curves &&
               end_curves == o.end_curves && cells == o.cells && start_uv_edges == o.start_uv_edges &&
               end_uv_edges == o.end_uv_edges;
    }
};

record_state state_of(const velkor_edge *e)
{
    const velkor_model *m = e->face->model;
    record_state s;
    for (int32_t i = e->first; i <= e->last; ++i) {
        const velkor_point &p = e->points[i];
        s.coordinates.insert(s.coordinates.end(), {p.t, p.uv[0], p.uv[1], p.xyz[0], p.xyz[1], p.xyz[2]});
    }
    s.first = e->first;
    s.last = e->last;
    s.capacity = e->point_capacity;
    s.curve = e->curve_id;
    s.start_point = e->start_point_id;
    s.end_point = e->end_point_id;
    s.start_uv = e->start_uv_id;
    s.end_uv = e->end_uv_id;
    s.flags = e->flags;
    s.start_curves = split_test::keys(velkor_point_class_of(m, e->start_point_id)->curves);
    s.end_curves = split_test::keys(velkor_point_class_of(m, e->end_point_id)->curves);
    s.cells = split_test::keys(e->cells);
    s.start_uv_edges = split_test::list(velkor_uv_point_class_of(e->face, e->start_uv_id)->edges);
    s.end_uv_edges = split_test::list(velkor_uv_point_class_of(e->face, e->end_uv_id)->edges);
    return s;
}

TEST_F(split_test, every_allocation_failure_gives_null_the_record_unchanged_and_no_leak)
{
    session->options.verbosity = 100;
    norvane_cad *cad = nvtest::make_box(context);  // a grid of 48778 cells
    ASSERT_NE(cad, nullptr);
    struct variant {
        int32_t p_edge;  // merge the cut with the end point of this edge (-1: no point)
        int32_t overlap, new_takes_start;
    };
    int64_t failures = 0;
    for (const variant &v : {variant{-1, 0, 0}, variant{2, 0, 1}, variant{-1, 1, 0}}) {
        SCOPED_TRACE(v.new_takes_start * 10 + v.overlap);
        for (int64_t n = 1; n < 100000; ++n) {
            const int64_t live = norvane_alloc_test_live_blocks();
            ASSERT_NE(load(cad), nullptr);
            ASSERT_EQ(velkor_initialise_classes(model), 0);
            ASSERT_EQ(nvtest::identify_input_ends(model), 0);
            ASSERT_EQ(velkor_build_proximity_grid(model), 0);
            velkor_edge *E = edge(0, 0);
            const int32_t p = v.p_edge < 0 ? 0 : edge(0, v.p_edge)->end_point_id;
            const record_state before = state_of(E);
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            velkor_edge *N = velkor_split_curve(E, 4, p, 0.5, v.overlap, v.new_takes_start);
            const bool met = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            if (!N) {
                EXPECT_TRUE(met);
                EXPECT_TRUE(state_of(E) == before) << "allocation " << n;
                ++failures;
            } else {
                EXPECT_EQ(point_class(E->end_point_id) == point_class(N->start_point_id), !v.new_takes_start);
                velkor_edge_free(N);
            }
            velkor_model_delete(model);
            session->model = model = nullptr;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << "allocation " << n;
            if (!met) break;
        }
    }
    EXPECT_GT(failures, 20);
}

}  // namespace
