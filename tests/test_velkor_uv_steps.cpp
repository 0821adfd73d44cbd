// The steps of the UV stage one by one: the sampling of uv paths, the
// surface range and its degenerate sides, the orientation and the closing
// values of the line-mark filter, the placement on a period and hidden
// periodicity, the degenerate gaps and seam points, and the merging of close
// points and joining of loop ends.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/uv/velkor_closing.h"
#include "cadprep/uv/velkor_uv.h"
#include "support/velkor_records.h"

namespace {

const double pi = 3.14159265358979323846;

using polyline = std::vector<std::array<double, 2>>;

struct uv_steps_test : nvtest::velkor_uv_face_test {};

// ---- Sampling of uv paths -----------------------------------------------------------------

TEST_F(uv_steps_test, degenerate_paths_and_stretches)
{
    ASSERT_NE(imported("sphere"), nullptr);
    const double pole0[2] = {0, pi / 2}, pole1[2] = {2 * pi, pi / 2};
    const double eq0[2] = {0, 0}, eq1[2] = {1, 0}, beyond[2] = {0, 2};
    EXPECT_EQ(velkor_face_is_degenerate_path(f, pole0, pole1), 1);
    EXPECT_EQ(velkor_face_is_degenerate_path(f, eq0, eq1), 0);
    EXPECT_EQ(velkor_face_is_degenerate_path(f, eq0, eq0), 0);   // no uv length
    EXPECT_EQ(velkor_face_is_degenerate_path(f, eq0, beyond), 0);  // the surface fails beyond the pole
    double su = 0, sv = 0;
    EXPECT_EQ(velkor_face_segment_stretch(f, eq0, eq1, &su, &sv), 0);
    EXPECT_NEAR(su, 8 * std::sin(1.0 / 8), 1e-12);  // four chords of the unit circle over a u step of 1
    EXPECT_EQ(sv, HUGE_VAL);
    EXPECT_NE(velkor_face_segment_stretch(f, eq0, beyond, &su, nullptr), 0);
}

// ---- Surface range and degenerate sides ---------------------------------------------------------

TEST_F(uv_steps_test, the_surface_range_contains_the_face_box)
{
    struct row {
        const char *name;
        std::array<double, 4> range;
        const char *warning;
    };
    const row rows[] = {
        {"unit_square", {0, 1, 0, 1}, nullptr},
        {"square_with_stray_points", {0, 2, 0, 1}, nullptr},  // wider than the loops: kept
        {"cylinder_patch_period_away", {0, 3 * pi / 4 + 2 * pi, 0, 2}, "on umax : 6.283185e+00 -> 8.639380e+00"},
    };
    velkor_session_set_verbosity(session, 10);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(imported(r.name), nullptr);
        inbox.messages.clear();
        EXPECT_EQ(velkor_face_correct_surface_range(f), 0);
        EXPECT_DOUBLE_EQ(f->srange_umin, r.range[0]);
        EXPECT_DOUBLE_EQ(f->srange_umax, r.range[1]);
        EXPECT_DOUBLE_EQ(f->srange_vmin, r.range[2]);
        EXPECT_DOUBLE_EQ(f->srange_vmax, r.range[3]);
        EXPECT_EQ(sent(" Warning : correcting surface range"), r.warning != nullptr);
        if (r.warning) {
            EXPECT_TRUE(sent(r.warning));
        }
    }
}

TEST_F(uv_steps_test, a_record_along_a_degenerate_side_is_removed_and_its_ends_freed)
{
    ASSERT_NE(imported("sphere"), nullptr);
    velkor_edge *pole = edge(0), *seam = edge(1);
    join(pole->end_uv_id, seam->start_uv_id);
    velkor_face_correct_surface_range(f);
    EXPECT_EQ(velkor_face_correct_degenerate_sides(f), 0);
    EXPECT_NE(pole->flags & VELKOR_EDGE_REMOVED, 0u);
    EXPECT_FALSE(same_class(pole->end_uv_id, seam->start_uv_id));
    EXPECT_EQ(class_of(pole->end_uv_id)->member_count, 1);
    EXPECT_EQ(class_of(pole->start_uv_id)->member_count, 1);
    EXPECT_EQ(seam->flags & VELKOR_EDGE_REMOVED, 0u);
    // Nothing is done on a face without uv size.
    f->uv_size = 0;
    EXPECT_EQ(velkor_face_correct_degenerate_sides(f), -1);
}

TEST_F(uv_steps_test, a_degenerate_run_in_the_middle_of_a_record_splits_it)
{
    // Up a meridian, along the north pole, down another meridian.
    const double h = pi / 2;
    ASSERT_NE(make_face("sphere", {{{1, 0}, {1, 0.8}, {1, h}, {1.5, h}, {2, h}, {2, 0.8}, {2, 0}}}, {0, 2 * pi, -h, h}),
              nullptr);
    EXPECT_EQ(velkor_face_correct_degenerate_sides(f), 0);
    ASSERT_EQ(f->edge_count, 5);
    velkor_edge *before = edge(0), *after = edge(4);
    EXPECT_EQ(after->index, 4);
    EXPECT_NE(before->flags & VELKOR_EDGE_SPLIT_PIECE, 0u);
    EXPECT_NE(after->flags & VELKOR_EDGE_SPLIT_PIECE, 0u);
    EXPECT_EQ(f->flags & VELKOR_FACE_TOUCHED_VMAX, 0x2000u);
    // Neither part keeps the pole: each is trimmed onto it from its own side.
    EXPECT_DOUBLE_EQ(before->points[before->last].uv[0], 1.0);
    EXPECT_NEAR(before->points[before->last].uv[1], h, 1e-12);
    EXPECT_DOUBLE_EQ(after->points[after->first].uv[0], 2.0);
    EXPECT_NEAR(after->points[after->first].uv[1], h, 1e-12);
    EXPECT_NE(class_of(before->end_uv_id)->flags & VELKOR_UV_DEGENERATE_TRIM_END, 0u);
    EXPECT_NE(class_of(after->start_uv_id)->flags & VELKOR_UV_DEGENERATE_TRIM_END, 0u);
}

TEST_F(uv_steps_test, two_runs_of_different_sides_are_trimmed_one_after_the_other)
{
    const double h = pi / 2;
    ASSERT_NE(make_face("sphere", {{{0, -h}, {0.5, -h}, {1, -h}, {1, 0}, {1, h}, {1.5, h}, {2, h}}}, {0, 2 * pi, -h, h}),
              nullptr);
    velkor_session_set_verbosity(session, 10);
    EXPECT_EQ(velkor_face_correct_degenerate_sides(f), 0);
    EXPECT_TRUE(sent(" degen trim vmax : dchg 3 -> 4 \n"));
    EXPECT_TRUE(sent(" dtr0\n"));
    EXPECT_TRUE(sent(" dtr1\n"));
    const velkor_edge *e = edge(0);
    EXPECT_EQ(e->first, 2);
    EXPECT_EQ(e->last, 4);
    EXPECT_DOUBLE_EQ(e->points[e->first].uv[1], -h);
    EXPECT_DOUBLE_EQ(e->points[e->last].uv[1], h);
    EXPECT_EQ(f->edge_count, 4);
}

TEST_F(uv_steps_test, the_range_is_trimmed_only_on_faces_periodic_in_one_direction)
{
    for (const char *name : {"torus", "unit_square"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(imported(name), nullptr);
        velkor_face_correct_surface_range(f);
        velkor_face_check_orientations(f);
        f->srange_umin -= 1;
        const double before[4] = {f->srange_umin, f->srange_umax, f->srange_vmin, f->srange_vmax};
        EXPECT_EQ(velkor_face_trim_srange(f), 0);
        const double after[4] = {f->srange_umin, f->srange_umax, f->srange_vmin, f->srange_vmax};
        for (int k = 0; k < 4; ++k) EXPECT_EQ(after[k], before[k]);
    }
}

// ---- Orientation and closing values ---------------------------------------------------------

TEST_F(uv_steps_test, orientation_of_the_loops)
{
    ASSERT_NE(imported("square_with_hole"), nullptr);
    velkor_face_check_orientations(f);
    EXPECT_EQ(velkor_face_orientation(f), 1);
    EXPECT_EQ(f->flags & VELKOR_FACE_CLOCKWISE, 0u);
    // Unknown orientations: taken as direct.
    f->flags &= ~VELKOR_FACE_ORIENTATION_KNOWN;
    EXPECT_EQ(velkor_face_orientation(f), 1);

    ASSERT_NE(import_model("clockwise_two_squares"), nullptr);
    f = velkor_model_face(model, 1);
    velkor_face_check_orientations(f);
    EXPECT_EQ(velkor_face_orientation(f), 0);
    EXPECT_NE(f->flags & VELKOR_FACE_CLOCKWISE, 0u);
    // An orientation of 0 on one curve makes them unknown.
    ASSERT_EQ(norvane_cad_edge_set_orientation(edge(0)->cad_edge, 0), 0);
    velkor_face_check_orientations(f);
    EXPECT_EQ(f->flags & VELKOR_FACE_ORIENTATION_KNOWN, 0u);

    // A face without loop edges is supposed reversed.
    ASSERT_NE(imported("unit_square"), nullptr);
    velkor_face_check_orientations(f);
    for (int32_t e = 0; e < 4; ++e) velkor_remove_edge(edge(e));
    velkor_session_set_verbosity(session, 3);
    EXPECT_EQ(velkor_face_orientation(f), 0);
    EXPECT_TRUE(sent("Empty face 1 -> orientation supposed reversed \n"));
}

TEST_F(uv_steps_test, the_leftmost_point_decides_past_a_horizontal_segment)
{
    // One record around the unit square, counter-clockwise, then clockwise:
    // its first segment, horizontal at u = 0, decides nothing.
    const polyline ccw = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, cw = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}};
    ASSERT_NE(make_face("unit_square", {ccw}, {0, 1, 0, 1}), nullptr);
    EXPECT_EQ(velkor_face_orientation_by_leftmost(f), 1);
    ASSERT_NE(make_face("unit_square", {cw}, {0, 1, 0, 1}), nullptr);
    EXPECT_EQ(velkor_face_orientation_by_leftmost(f), 0);
}

TEST_F(uv_steps_test, closing_values_of_the_line_mark_filter)
{
    // The loop C, closed, spans v in [0, 1]; A and B cross the face from
    // u = 0 to u = 2 with open ends.
    const polyline C = {{1, 0}, {1.2, 0.5}, {1, 1}, {0.8, 0.5}, {1, 0}};
    const polyline A = {{0, 0.3}, {2, 0.3}}, B = {{2, 0.7}, {0, 0.7}};
    const polyline square[4] = {{{0, 0}, {2, 0}}, {{2, 0}, {2, 2}}, {{2, 2}, {0, 2}}, {{0, 2}, {0, 0}}};
    struct row {
        const char *what;
        std::vector<polyline> records;
        bool loop;      // join the records into one loop (else only C, the first, is closed)
        bool oriented;  // orientations known
        int32_t cu, cv;
        const char *trace;
    };
    const row rows[] = {
        {"closed loop", {square[0], square[1], square[2], square[3]}, true, true, 0, 0, nullptr},
        {"closed loop, orientations unknown", {square[0], square[1], square[2], square[3]}, true, false, 0, 0,
         nullptr},
        {"two open ends at umin and two at umax", {C, A, B}, false, false, 1, 0, nullptr},
        {"one open end at umin and one at umax", {C, A}, false, false, 2, 0, "not closing v \n"},
        {"oriented, an open end on a line", {C, A}, false, true, 0, 0, "Not closing u @1 \n"},
    };
    velkor_session_set_verbosity(session, 10);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NE(make_face("l_shape", r.records, {0, 2, 0, 2}), nullptr);
        const int32_t n = static_cast<int32_t>(r.records.size());
        if (r.loop) {
            for (int32_t e = 0; e < n; ++e) join(edge(e)->end_uv_id, edge((e + 1) % n)->start_uv_id);
        } else {
            join(edge(0)->start_uv_id, edge(0)->end_uv_id);
        }
        if (r.oriented) f->flags |= VELKOR_FACE_ORIENTATION_KNOWN;
        else f->flags &= ~VELKOR_FACE_ORIENTATION_KNOWN;
        inbox.messages.clear();
        int32_t cu = -1, cv = -1;
        EXPECT_EQ(velkor_face_filter_cmc(f, 0, &cu, &cv), 0);
        EXPECT_EQ(cu, r.cu);
        EXPECT_EQ(cv, r.cv);
        if (r.trace) {
            EXPECT_TRUE(sent(r.trace));
        }
    }
    // A face without records closes in both directions; with its
    // orientations known, through the empty face's orientation.
    ASSERT_NE(imported("unit_square"), nullptr);
    velkor_face_correct_surface_range(f);
    const int32_t count = f->edge_count;
    f->edge_count = 0;
    for (bool oriented : {false, true}) {
        if (oriented) f->flags |= VELKOR_FACE_ORIENTATION_KNOWN;
        else f->flags &= ~VELKOR_FACE_ORIENTATION_KNOWN;
        inbox.messages.clear();
        int32_t cu = -1, cv = -1;
        velkor_face_filter_cmc(f, 0, &cu, &cv);
        EXPECT_EQ(cu, 2);
        EXPECT_EQ(cv, 2);
        EXPECT_EQ(sent("Empty face 1 -> orientation supposed reversed \n"), oriented);
    }
    f->edge_count = count;
}

TEST_F(uv_steps_test, provisional_marks_follow_the_points_fixed_marks_stay)
{
    ASSERT_NE(make_face("l_shape", {{{0, 0.5}, {1, 0.5}}}, {0, 2, 0, 2}), nullptr);
    velkor_uv_point_class *start = class_of(edge(0)->start_uv_id);
    EXPECT_EQ(start->flags & VELKOR_UV_SIDE_UMIN, 0x2u);
    start->flags |= 0x100u;  // a fixed vmax mark
    edge(0)->points[edge(0)->first].uv[0] = 0.5;
    velkor_face_filter_cmc(f, 0, nullptr, nullptr);
    EXPECT_EQ(start->flags & VELKOR_UV_SIDE_UMIN, 0u);
    EXPECT_EQ(start->flags & VELKOR_UV_SIDE_VMAX, 0x100u);
}

// ---- Placement on a period and hidden periodicity ------------------------------------------

TEST_F(uv_steps_test, points_are_shifted_onto_the_period_one_by_one)
{
    const double P = 2 * pi, nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_NE(make_face("cylinder_patch_period_away", {{{0.5 - 3 * P, 0}, {0.5 + 2 * P, 0.5}, {P, 1}, {nan, 1.5}}},
                        {0, 1, 0, 2}),
              nullptr);
    velkor_edge *e = edge(0);
    const double origin[2] = {0, 0};
    int32_t us[2], vs[2];
    EXPECT_EQ(velkor_edge_shift_onto_period(e, origin, us, vs), 0);
    EXPECT_NEAR(e->points[0].uv[0], 0.5, 1e-12);
    EXPECT_NEAR(e->points[1].uv[0], 0.5, 1e-12);
    EXPECT_EQ(e->points[2].uv[0], P);  // a point at origin + P stays
    EXPECT_TRUE(std::isnan(e->points[3].uv[0]));
    EXPECT_EQ(us[0], 3);
    EXPECT_EQ(us[1], 0);
    EXPECT_EQ(vs[0], 0);
    EXPECT_DOUBLE_EQ(f->srange_umin, 0.0);
    EXPECT_DOUBLE_EQ(f->srange_umax, P);
    EXPECT_DOUBLE_EQ(f->srange_vmax, 2.0);  // v is not periodic
}

TEST_F(uv_steps_test, ends_of_one_class_shifted_by_different_periods_are_dissociated)
{
    const double P = 2 * pi;
    for (bool degenerate_trim : {false, true}) {
        SCOPED_TRACE(degenerate_trim);
        ASSERT_NE(make_face("cylinder_patch_period_away", {{{0.5, 0}, {3.5, 0}, {6.5, 0}, {0.5 + P, 0}}}, {0, P, 0, 2}),
                  nullptr);
        join(edge(0)->start_uv_id, edge(0)->end_uv_id);
        if (degenerate_trim) class_of(edge(0)->start_uv_id)->flags |= VELKOR_UV_DEGENERATE_TRIM_END;
        const double origin[2] = {0, 0};
        EXPECT_EQ(velkor_face_dissociate_on_period(f, origin), 0);
        EXPECT_NE(edge(0)->flags & VELKOR_EDGE_NOT_ON_CURVE, 0u);
        EXPECT_NEAR(edge(0)->points[edge(0)->last].uv[0], 0.5, 1e-12);
        EXPECT_EQ(same_class(edge(0)->start_uv_id, edge(0)->end_uv_id), degenerate_trim);
        EXPECT_DOUBLE_EQ(f->origin_offset_u, -0.5);
    }
}

TEST_F(uv_steps_test, hidden_periodicity_at_an_extremity)
{
    // At the centre of the polar disc, v moves no 3D point: a first segment
    // there jumps across v without length.
    struct row {
        polyline record;
        bool hidden;
    };
    const row rows[] = {
        {{{0, 0}, {0, 0.96}, {0.5, 0.96}, {1, 0.96}}, true},
        {{{0, 0}, {0, 0.95}, {0.5, 0.95}, {1, 0.95}}, false},  // exactly 0.95 of the extent
        {{{0, 0}, {0, 0.96}}, false},                           // two points are never examined
    };
    for (const row &r : rows) {
        ASSERT_NE(make_face("uv_loops_below_umin", {r.record, {{1, 0}, {1, 1}}}, {0, 1, 0, 1}), nullptr);
        ASSERT_EQ(norvane_cad_face_set_surface_periodicity(f->cad_face, 0, 0, 0, 0), 0);
        const int32_t first = edge(0)->first;
        EXPECT_EQ(velkor_face_mark_hidden_periodicity(f), 0);
        EXPECT_EQ((f->flags & VELKOR_FACE_HIDDEN_PERIODIC_V) != 0, r.hidden);
        EXPECT_EQ(f->flags & VELKOR_FACE_HIDDEN_PERIODIC_U, 0u);
        EXPECT_EQ(edge(0)->first, first + (r.hidden ? 1 : 0));
        if (r.hidden) {
            // Its neighbour lies nearer the box's vmax: the fixed vmax mark.
            EXPECT_EQ(class_of(edge(0)->start_uv_id)->flags & VELKOR_UV_SIDE_VMAX, 0x100u);
            EXPECT_DOUBLE_EQ(edge(0)->points[edge(0)->first].xyz[0], 0.0);
        }
    }
    // Without a periodicity declaration the step does nothing.
    ASSERT_NE(make_face("uv_loops_below_umin", {rows[0].record, {{1, 0}, {1, 1}}}, {0, 1, 0, 1}), nullptr);
    EXPECT_EQ(velkor_face_mark_hidden_periodicity(f), 0);
    EXPECT_EQ(f->flags & VELKOR_FACE_HIDDEN_PERIODIC_V, 0u);
}

TEST_F(uv_steps_test, hidden_periodicity_artifacts_at_the_ends_are_dropped_in_the_middle_reported)
{
    velkor_session_set_verbosity(session, 4);
    ASSERT_NE(make_face("uv_loops_below_umin",
                        {{{0, 0}, {0, 0.96}, {1, 0.96}}, {{1, 0}, {0, 0}, {0, 0.96}, {1, 0.96}}, {{1, 0}, {1, 1}}},
                        {0, 1, 0, 1}),
              nullptr);
    EXPECT_EQ(velkor_face_remove_hidden_periodicity_artifacts(f), 0);
    EXPECT_EQ(edge(0)->first, 1);
    EXPECT_EQ(edge(1)->first, 0);
    EXPECT_EQ(edge(1)->last, 3);
    EXPECT_TRUE(sent(" unhandled hhidden periodicity artifact @1\n"));
}

TEST_F(uv_steps_test, a_face_without_curves_is_sized_from_its_surface)
{
    ASSERT_NE(imported("sphere"), nullptr);
    for (int32_t e = 0; e < f->edge_count; ++e) velkor_remove_edge(edge(e));
    // A zero u range on a surface periodic in u stands for one period.
    const double u[2] = {1, 1}, v[2] = {-pi / 2, pi / 2};
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(f->cad_face, u, v), 0);
    EXPECT_EQ(velkor_face_size_without_boundary(f), 0);
    EXPECT_DOUBLE_EQ(f->uv_size, std::hypot(2 * pi, pi));
    // 4 x 4 samples, u from 0 and v from the south pole up to pi / 4.
    EXPECT_NEAR(f->xyz_size, std::sqrt(8 + std::pow(1 + std::sqrt(0.5), 2)), 1e-12);
}

TEST_F(uv_steps_test, flagged_records_have_their_ends_merged)
{
    ASSERT_NE(imported("zero_length_edge_square"), nullptr);
    velkor_edge *closed = edge(2);
    ASSERT_NE(closed->flags & VELKOR_EDGE_CLOSED_UV, 0u);
    EXPECT_EQ(velkor_face_merge_ends_flag21(f), 0);
    EXPECT_TRUE(same_class(closed->start_uv_id, closed->end_uv_id));
    EXPECT_FALSE(same_class(edge(0)->start_uv_id, edge(0)->end_uv_id));

    ASSERT_NE(imported("square_with_points"), nullptr);
    velkor_edge *point = edge(4);
    EXPECT_EQ(velkor_face_merge_ends_flag24(f), 0);
    EXPECT_TRUE(same_class(point->start_uv_id, point->end_uv_id));
    ASSERT_NE(imported("square_with_points"), nullptr);
    point = edge(4);
    EXPECT_EQ(velkor_face_merge_flag24_edge_ends(f), 0);
    EXPECT_TRUE(same_class(point->start_uv_id, point->end_uv_id));
    EXPECT_EQ(velkor_point_class_of(model, point->start_point_id), velkor_point_class_of(model, point->end_point_id));
}

// ---- Degenerate gaps and seam points -------------------------------------------------------------

TEST_F(uv_steps_test, crossings_near_the_ends_of_two_records)
{
    // Two records crossing on their first segments.
    ASSERT_NE(make_face("l_shape", {{{0, 0}, {1, 1}, {2, 2}}, {{0, 1}, {1, 0}, {2, 0}}}, {0, 2, 0, 2}), nullptr);
    int32_t k1 = -1, k2 = -1;
    double t1 = -1, t2 = -1;
    EXPECT_EQ(velkor_edges_find_end_crossing(edge(0), 0, edge(1), 0, 0.5, &k1, &t1, &k2, &t2), 1);
    EXPECT_EQ(k1, 0);
    EXPECT_EQ(k2, 0);
    EXPECT_EQ(t1, 0.0);
    // Searched from the other ends, within a tenth of their squared lengths:
    // too far.
    EXPECT_EQ(velkor_edges_find_end_crossing(edge(0), 1, edge(1), 1, 0.1, nullptr, nullptr, nullptr, nullptr), 0);
    // A cut at the start with parameter 0 keeps the start point; a cut at the
    // end moves the last point 0.0001 of the segment off point k.
    EXPECT_EQ(velkor_edge_cut_at(edge(0), 0, 0, 0.0), 0);
    EXPECT_EQ(edge(0)->first, 0);
    EXPECT_DOUBLE_EQ(edge(0)->points[0].uv[0], 0.0);
    EXPECT_EQ(velkor_edge_cut_at(edge(1), 1, 0, 0.0), 0);
    EXPECT_EQ(edge(1)->last, 1);
    EXPECT_DOUBLE_EQ(edge(1)->points[1].uv[0], 0.0001);
    EXPECT_DOUBLE_EQ(edge(1)->points[1].uv[1], 0.9999);
    EXPECT_EQ(velkor_edge_cut_at(edge(1), 2, 0, 0.0), -1);
}

TEST_F(uv_steps_test, open_ends_along_a_touched_degenerate_side_are_joined_where_their_records_cross)
{
    velkor_session_set_verbosity(session, 3);
    // Along u = 0 of the polar disc: records from (0, 0.2) and (0, 0.6)
    // crossing near those ends, and records apart.
    struct row {
        std::vector<polyline> records;
        bool joined;
    };
    const row rows[] = {{{{{0, 0.2}, {0.5, 0.6}, {1, 0.6}}, {{0, 0.6}, {0.5, 0.2}, {1, 0.2}}}, true},
                        {{{{0, 0.2}, {0.5, 0.2}, {1, 0.2}}, {{0, 0.6}, {0.5, 0.6}, {1, 0.6}}}, false}};
    for (const row &r : rows) {
        ASSERT_NE(make_face("uv_loops_below_umin", r.records, {0, 1, 0, pi / 2}), nullptr);
        f->flags |= 0x40u;  // the umin side is degenerate and touched
        inbox.messages.clear();
        EXPECT_EQ(velkor_face_fill_degenerate_gaps(f), 0);
        EXPECT_TRUE(sent(" dgaf candidate found @1 : "));
        EXPECT_EQ(sent(" dgaf found @1 : "), r.joined);
        EXPECT_EQ(same_class(edge(0)->start_uv_id, edge(1)->start_uv_id), r.joined);
        EXPECT_EQ(velkor_point_class_of(model, edge(0)->start_point_id) ==
                      velkor_point_class_of(model, edge(1)->start_point_id),
                  r.joined);
    }
}

TEST_F(uv_steps_test, seam_points_where_closing_edges_meet_curves_of_cad_edges)
{
    ASSERT_NE(run_uv_stage("cylinder_one_sided_seam"), nullptr);
    // The two closing edges meet the cut circles at both of their ends.
    EXPECT_EQ(model->seam_point_count, 4);
    ASSERT_NE(model->seam_map, nullptr);
    for (int32_t circle : {1, 2}) {
        const int32_t key = key_index_find(model->seam_map->keys, &circle);
        ASSERT_NE(key, 0) << circle;
        EXPECT_EQ(multimap_count(model->seam_map, key), 2);
    }
    for (int32_t n = 0; n < model->seam_point_count; ++n) {
        const double *p = model->seam_points + 3 * n;
        EXPECT_NEAR(std::hypot(p[0], p[1]), 1.0, 1e-12);
        EXPECT_TRUE(p[2] == 0.0 || p[2] == 2.0);
    }
    // Closing edges meeting no curve of a CAD edge record none.
    ASSERT_NE(run_uv_stage("sphere_minus_disk"), nullptr);
    EXPECT_EQ(model->seam_point_count, 0);
    // Nothing is kept when the input topology is discarded.
    session->topology_flags |= VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY;
    ASSERT_NE(run_uv_stage("cylinder_one_sided_seam"), nullptr);
    EXPECT_EQ(model->seam_points, nullptr);
}

// ---- Close points and loop ends --------------------------------------------------------------------

TEST_F(uv_steps_test, close_points_are_merged_by_their_distance_and_vertex)
{
    struct row {
        const char *name;
        bool discard_topology;
        bool merged;
        const char *result;  // the end of the merge line of the gap's pair
    };
    const row rows[] = {
        {"uv_gap_square_touch", false, true, nullptr},
        {"uv_gap_square_near", false, true, nullptr},
        {"uv_gap_square_wide", false, true, "| -1 \n"},  // on one vertex
        {"uv_gap_square_two_vertices", false, false, nullptr},
        {"uv_gap_square_two_vertices", true, true, nullptr},
    };
    velkor_session_set_verbosity(session, 4);
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + (r.discard_topology ? " input topology discarded" : ""));
        if (r.discard_topology) session->topology_flags |= VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY;
        else session->topology_flags &= ~VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY;
        ASSERT_NE(imported(r.name), nullptr);
        inbox.messages.clear();
        EXPECT_EQ(velkor_merge_close_points(f), 0);
        EXPECT_EQ(same_class(edge(0)->end_uv_id, edge(1)->start_uv_id), r.merged);
        EXPECT_EQ(velkor_point_class_of(model, edge(0)->end_point_id) ==
                      velkor_point_class_of(model, edge(1)->start_point_id),
                  r.merged);
        if (r.result) {
            EXPECT_EQ(lines_ending(r.result), 1);
        }
        // The other corners meet exactly.
        EXPECT_TRUE(same_class(edge(1)->end_uv_id, edge(2)->start_uv_id));
    }
    // The two ends of one record merged with each other make it tiny.
    session->topology_flags |= VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY;
    ASSERT_NE(make_face("l_shape", {{{1, 1}, {1, 1 + 1e-9}}, {{0, 0}, {2, 0}}}, {0, 2, 0, 2}), nullptr);
    EXPECT_EQ(velkor_merge_close_points(f), 0);
    EXPECT_TRUE(same_class(edge(0)->start_uv_id, edge(0)->end_uv_id));
    EXPECT_NE(edge(0)->flags & VELKOR_EDGE_MICRO, 0u);
    EXPECT_EQ(edge(1)->flags & VELKOR_EDGE_MICRO, 0u);
}

TEST_F(uv_steps_test, curves_leaving_two_points_cross_near_them)
{
    ASSERT_NE(imported("uv_gap_square_wide"), nullptr);
    const double S = f->uv_size, r3 = 1e-8 * S, r2 = 1e-5 * S;
    // Edge 1 overshoots the corner: it crosses edge 2 at (1, 0).
    EXPECT_EQ(velkor_uv_point_edges_cross(f, edge(0)->end_uv_id, edge(1)->start_uv_id, r3 * r3, r2 * r2), 1);
    // Edges 2 and 4 leave their points parallel.
    EXPECT_EQ(velkor_uv_point_edges_cross(f, edge(1)->start_uv_id, edge(3)->start_uv_id, r3 * r3, r2 * r2), 0);
}

TEST_F(uv_steps_test, loop_ends_are_joined_to_their_nearest_end_unless_a_third_is_nearer_to_it)
{
    ASSERT_NE(imported("uv_gap_square_wide"), nullptr);
    EXPECT_EQ(velkor_join_close_loop_ends(f), 0);
    EXPECT_TRUE(same_class(edge(0)->end_uv_id, edge(1)->start_uv_id));
    EXPECT_EQ(velkor_uv_point_class_count_marked(f, edge(0)->end_uv_id), 2);
    // A third end nearer to the partner than the gap: refused.
    ASSERT_NE(imported("uv_gap_square_wide"), nullptr);
    const double g = edge(0)->points[edge(0)->last].uv[0] - 1;
    velkor_edge *third = edge(2);
    third->points[third->first].uv[0] = 1;
    third->points[third->first].uv[1] = 0.4 * g;
    velkor_session_set_verbosity(session, 4);
    EXPECT_EQ(velkor_join_close_loop_ends(f), 0);
    EXPECT_FALSE(same_class(edge(0)->end_uv_id, edge(1)->start_uv_id));
    EXPECT_TRUE(sent("reflexrejs @1 \n"));
    // The cut ends of a split are left apart.
    ASSERT_NE(imported("uv_gap_square_wide"), nullptr);
    class_of(edge(0)->end_uv_id)->split_number = 3;
    EXPECT_EQ(velkor_join_close_loop_ends(f), 0);
    EXPECT_FALSE(same_class(edge(0)->end_uv_id, edge(1)->start_uv_id));
}

}  // namespace
