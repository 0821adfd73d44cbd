// Period jumps, bounds and iso lines of uv polylines, the seam corner of a
// face, the period origins (from the histogram and from linked faces filled
// by hand), and the loop direction and agreement tests of uv-point classes,
// the clockwise face flipping their answers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_model.h"
#include "cadprep/uv/velkor_periods.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "support/velkor_records.h"

namespace {

const double pi = 3.14159265358979323846;
const double bin = 2 * pi / 500;  // one bin of a period of 2 pi

struct periods_test : nvtest::velkor_records_test {
    velkor_face *face(int32_t i) { return velkor_model_face(model, i); }
    velkor_edge *edge(int32_t f, int32_t e) { return velkor_face_edge(face(f), e); }
};

// ---- Jumps, bounds, iso lines ----------------------------------------------------------------

TEST_F(periods_test, a_polyline_shifted_by_a_period_jumps_where_it_was_cut)
{
    ASSERT_NE(load_identified("torus"), nullptr);
    velkor_edge *equator = nullptr;  // the first record whose v stays at 0
    for (int32_t e = 0; e < face(0)->edge_count && !equator; ++e)
        if (std::fabs(edge(0, e)->points[edge(0, e)->first].uv[1]) < 1e-12 &&
            std::fabs(edge(0, e)->points[edge(0, e)->last].uv[1]) < 1e-12)
            equator = edge(0, e);
    ASSERT_NE(equator, nullptr);
    int32_t index = -1, u_jump = 7, v_jump = 7;
    EXPECT_EQ(velkor_edge_find_period_jump(equator, &index, &u_jump, &v_jump), 0);
    EXPECT_EQ(u_jump, 0);
    EXPECT_EQ(v_jump, 0);
    // Points after the middle are taken one period down in u, then the last
    // two also one period up in v.
    const int32_t mid = (equator->first + equator->last) / 2;
    const double u_step = equator->points[mid + 1].uv[0] - equator->points[mid].uv[0];
    for (int32_t i = mid + 1; i <= equator->last; ++i) equator->points[i].uv[0] -= 2 * pi;
    EXPECT_EQ(velkor_edge_find_period_jump(equator, &index, &u_jump, &v_jump), 1);
    EXPECT_EQ(index, mid);
    EXPECT_EQ(u_jump, u_step > 0 ? 1 : -1);
    EXPECT_EQ(v_jump, 0);
    for (int32_t i = mid + 1; i <= equator->last; ++i) equator->points[i].uv[0] += 2 * pi;
    equator->points[equator->last].uv[1] += 2 * pi;
    EXPECT_EQ(velkor_edge_find_period_jump(equator, &index, &u_jump, &v_jump), 1);
    EXPECT_EQ(index, equator->last - 1);
    EXPECT_EQ(u_jump, 0);
    EXPECT_EQ(v_jump, -1);
    // A surface that is not periodic has no jumps.
    ASSERT_NE(load_identified("unit_square"), nullptr);
    edge(0, 0)->points[edge(0, 0)->last].uv[0] += 10.0;
    EXPECT_EQ(velkor_edge_find_period_jump(edge(0, 0), &index, &u_jump, &v_jump), 0);
}

TEST_F(periods_test, bounds_iso_lines_and_distances_of_the_cylinder_records)
{
    ASSERT_NE(load_identified("cylinder"), nullptr);
    // Face 1: the bottom circle (v = 0, u from 0 to 2 pi), the seam at
    // u = 2 pi, the top circle (v = 2), the seam at u = 0.
    const velkor_edge *bottom = edge(0, 0), *seam_high = edge(0, 1), *seam_low = edge(0, 3);
    const double u_range[2] = {0, 2 * pi}, v_range[2] = {0, 2};
    int32_t low = -1, high = -1;
    EXPECT_EQ(velkor_edge_near_u_bounds(seam_low, u_range, 0.01, &low, &high), 1);
    EXPECT_EQ(low, 2);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(velkor_edge_near_u_bounds(seam_high, u_range, 0.01, &low, &high), 1);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 2);
    EXPECT_EQ(velkor_edge_near_u_bounds(bottom, u_range, 0.01, &low, &high), 1);
    EXPECT_EQ(low, 1);  // only its smallest u is at the low bound
    EXPECT_EQ(high, 1);
    EXPECT_EQ(velkor_edge_near_v_bounds(bottom, v_range, 0.01, &low, &high), 1);
    EXPECT_EQ(low, 2);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(velkor_edge_near_v_bounds(seam_low, v_range, 0.01, &low, &high), 1);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 1);
    const double inner[2] = {1, 5};
    EXPECT_EQ(velkor_edge_near_u_bounds(seam_low, inner, 0.01, &low, &high), 0);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);

    double position = -1.0;
    EXPECT_EQ(velkor_edge_iso_u(seam_high, 0.05, &position), 1);
    EXPECT_NEAR(position, 2 * pi, 1e-12);
    EXPECT_EQ(velkor_edge_iso_u(bottom, 0.05, &position), 0);
    EXPECT_EQ(position, 0.0);
    EXPECT_EQ(velkor_edge_iso_v(bottom, 0.05, &position), 1);
    EXPECT_NEAR(position, 0.0, 1e-12);
    EXPECT_EQ(velkor_edge_iso_v(seam_low, 0.05, &position), 0);

    EXPECT_NEAR(velkor_edge_max_u_distance(bottom, pi), pi, 1e-12);
    EXPECT_NEAR(velkor_edge_max_u_distance(seam_low, 1.0), 1.0, 1e-12);
    EXPECT_NEAR(velkor_edge_max_v_distance(seam_low, 0.5), 1.5, 1e-12);
}

// ---- Seam corner --------------------------------------------------------------------------

TEST_F(periods_test, seam_corner_of_a_face_using_a_curve_twice)
{
    ASSERT_NE(load("cylinder"), nullptr);
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    double xyz[3] = {-1, -1, -1};
    int32_t found = -1;
    // Before the seam's two records are one curve, the face has no seam.
    EXPECT_EQ(velkor_face_seam_corner(face(0), xyz, &found), 0);
    EXPECT_EQ(found, 0);

    ASSERT_EQ(nvtest::identify_input_ends(model), 0);
    ASSERT_EQ(nvtest::identify_input_curves(model), 0);
    EXPECT_EQ(velkor_face_seam_corner(face(0), xyz, &found), 0);
    ASSERT_EQ(found, 1);
    // One of the seam's two ends.
    const bool at_bottom = std::hypot(xyz[0] - 1, std::hypot(xyz[1], xyz[2])) < 1e-12;
    const bool at_top = std::hypot(xyz[0] - 1, std::hypot(xyz[1], xyz[2] - 2)) < 1e-12;
    EXPECT_TRUE(at_bottom || at_top);
    // With the top circle gone, the bottom end has the longer live edges.
    for (int32_t f = 0; f < model->face_count; ++f)
        for (int32_t e = 0; e < face(f)->edge_count; ++e) {
            int32_t id = 0;
            norvane_cad_edge_get_id(edge(f, e)->cad_edge, &id);
            if (id == 2) velkor_remove_edge(edge(f, e));
        }
    EXPECT_EQ(velkor_face_seam_corner(face(0), xyz, &found), 0);
    ASSERT_EQ(found, 1);
    EXPECT_NEAR(xyz[0], 1.0, 1e-12);
    EXPECT_NEAR(xyz[2], 0.0, 1e-12);
}

TEST_F(periods_test, seam_corner_of_closing_edges_and_of_faces_without_seams)
{
    ASSERT_NE(load_identified("unit_square"), nullptr);
    double xyz[3] = {-1, -1, -1};
    int32_t found = -1;
    EXPECT_EQ(velkor_face_seam_corner(face(0), xyz, &found), 0);
    EXPECT_EQ(found, 0);
    // A closing edge counts its two ends.
    edge(0, 1)->flags |= VELKOR_EDGE_CLOSING;  // from (1, 0) to (1, 1)
    EXPECT_EQ(velkor_face_seam_corner(face(0), xyz, &found), 0);
    ASSERT_EQ(found, 1);
    EXPECT_NEAR(xyz[0], 1.0, 1e-12);
    EXPECT_TRUE(std::fabs(xyz[1]) < 1e-12 || std::fabs(xyz[1] - 1) < 1e-12);
    // A face without edge records has no seam corner and no failure.
    velkor_face *bare = velkor_face_new(model, face(0)->cad_face);
    ASSERT_NE(bare, nullptr);
    found = -1;
    EXPECT_EQ(velkor_face_seam_corner(bare, xyz, &found), 0);
    EXPECT_EQ(found, 0);
    velkor_face_free(bare);
}

// ---- Period origins -------------------------------------------------------------------------

TEST_F(periods_test, the_cut_avoids_seams_edge_ends_and_seam_points)
{
    ASSERT_NE(load_identified("cylinder"), nullptr);
    double origin[2] = {-1, -1};
    ASSERT_EQ(velkor_face_best_period_origin(face(0), origin), 0);
    // The seams (iso-u lines) and the circles' end segments load the bins
    // at u = 0 and 2 pi; v is not periodic and keeps the box minimum.
    EXPECT_GT(origin[0], 29 * bin);
    EXPECT_LT(origin[0], 2 * pi - 29 * bin);
    EXPECT_EQ(origin[1], face(0)->uv_min[1]);

    // The top circle turned by a quarter period: its ends now also load the
    // bins at pi / 2 (the segment across the period is not counted).
    velkor_edge *top = edge(0, 2);
    for (int32_t i = top->first; i <= top->last; ++i) {
        double &u = top->points[i].uv[0];
        u = std::fmod(u + pi / 2, 2 * pi);
    }
    ASSERT_EQ(velkor_face_best_period_origin(face(0), origin), 0);
    EXPECT_GT(std::fabs(origin[0] - pi / 2), 29 * bin);
    EXPECT_GT(origin[0], 29 * bin);
    EXPECT_LT(origin[0], 2 * pi - 29 * bin);

    // A seam point on the bottom circle at u = pi loads its segment and 164
    // bins on either side: at least 329 bins around pi are avoided.
    model->seam_points = static_cast<double *>(norvane_calloc(3, sizeof(double)));
    ASSERT_NE(model->seam_points, nullptr);
    model->seam_points[0] = -1.0;
    model->seam_point_count = model->seam_point_capacity = 1;
    model->seam_map = multimap_new(3, 3);
    ASSERT_NE(model->seam_map, nullptr);
    const int32_t bottom_edge = 1, seam_number = 1;
    ASSERT_NE(multimap_insert(model->seam_map, &bottom_edge, &seam_number), 0);
    ASSERT_EQ(velkor_face_best_period_origin(face(0), origin), 0);
    EXPECT_GT(std::fabs(origin[0] - pi), 164 * bin);
    EXPECT_GT(std::fabs(origin[0] - pi / 2), 29 * bin);
}

TEST_F(periods_test, a_face_with_nothing_loaded_cuts_at_its_box_minimum)
{
    ASSERT_NE(load_identified("torus"), nullptr);
    velkor_face *bare = velkor_face_new(model, face(0)->cad_face);
    ASSERT_NE(bare, nullptr);
    bare->uv_min[0] = 0.25;
    bare->uv_min[1] = -1.0;
    double origin[2] = {-9, -9};
    EXPECT_EQ(velkor_face_best_period_origin(bare, origin), 0);  // every bin ties: bin 0
    EXPECT_EQ(origin[0], 0.25);
    EXPECT_EQ(origin[1], -1.0);
    velkor_face_free(bare);
    // No periodic direction.
    ASSERT_NE(load_identified("unit_square"), nullptr);
    EXPECT_EQ(velkor_face_best_period_origin(face(0), origin), -1);
}

// A translation by (2, 0, 0).
int shift_by_two(const double in[3], double out[3], void *)
{
    out[0] = in[0] + 2;
    out[1] = in[1];
    out[2] = in[2];
    return 0;
}

int failing_transform(const double *, double *, void *) { return -7; }

TEST_F(periods_test, origins_from_linked_faces_of_a_context_filled_by_hand)
{
    ASSERT_NE(load_identified("periodic_squares"), nullptr);
    periodicity_context *context =
        static_cast<periodicity_context *>(norvane_calloc(1, sizeof(periodicity_context)));
    ASSERT_NE(context, nullptr);
    model->periodicity = context;
    context->periodic_face_ids = int_hash_new(3, 3);
    context->face_link_class = int_map_new(3, 3);
    context->face_link_members = multimap_new(3, 3);
    ASSERT_TRUE(context->periodic_face_ids && context->face_link_class && context->face_link_members);
    const int32_t group = 1;
    for (int32_t f : {1, 2}) {
        int_hash_insert(context->periodic_face_ids, f);
        int_map_set(context->face_link_class, f, group);
        multimap_insert(context->face_link_members, &group, &f);
    }
    double origin[2] = {-9, -9};
    int32_t found = -1;
    // Face 1 has no partner with a smaller number: nothing found, and the
    // histogram then finds no periodic direction.
    EXPECT_EQ(velkor_face_period_origin_from_links(face(0), origin, &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(velkor_face_best_period_origin(face(0), origin), -1);
    // Face 2's partner has no seam corner yet: skipped.
    EXPECT_EQ(velkor_face_period_origin_from_links(face(1), origin, &found), 0);
    EXPECT_EQ(found, 0);
    // With a corner but without a transformation for the pair: skipped.
    edge(0, 0)->flags |= VELKOR_EDGE_CLOSING;
    EXPECT_EQ(velkor_face_period_origin_from_links(face(1), origin, &found), 0);
    EXPECT_EQ(found, 0);
    // A failing transformation ends the search with its status.
    context->face_transforms = static_cast<transform_entry *>(norvane_calloc(1, sizeof(transform_entry)));
    context->face_transform_index = pair_map_new(3, 3);
    ASSERT_TRUE(context->face_transforms && context->face_transform_index);
    context->face_transform_count = context->face_transform_capacity = 1;
    context->face_transforms[0] = {failing_transform, nullptr};
    const int32_t pair[2] = {1, 2};
    const int32_t key = pair_hash_insert(context->face_transform_index->table, pair);
    ASSERT_NE(key, 0);
    ASSERT_EQ(pair_map_resize(context->face_transform_index, context->face_transform_index->table->capacity), 0);
    context->face_transform_index->values[key] = 0;
    EXPECT_EQ(velkor_face_period_origin_from_links(face(1), origin, &found), -7);
    // With a working transformation the mapped corner is placed on the face
    // by the periodicity stage's point placement, whose status comes back.
    context->face_transforms[0] = {shift_by_two, nullptr};
    const int placed = velkor_face_period_origin_from_links(face(1), origin, &found);
    double distance = 0, uv[2] = {0, 0};
    const double corner[3] = {2, 0, 0};
    EXPECT_EQ(placed, velkor_face_point_to_uv(corner, face(1), &distance, uv));
    // A face outside every group.
    int_hash_clear(context->face_link_class);
    EXPECT_EQ(velkor_face_period_origin_from_links(face(1), origin, &found), -1);
}

// ---- Loop directions ----------------------------------------------------------------------------

struct direction_case {
    const char *what;
    double dir[2];
    int32_t direction;  // loop direction, +1 arriving, -1 leaving
    int32_t by_edge;    // index in the face of the deciding edge
};

TEST_F(periods_test, loop_direction_and_agreement_at_a_corner)
{
    for (const char *name : {"two_squares", "clockwise_two_squares"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(load_identified(name), nullptr);
        const bool clockwise = std::string(name) == "clockwise_two_squares";
        // Face 2 ([1,2] x [0,1] in 3D, its own (u, v) from 0 to 1): edges 5
        // (bottom), 6 (right), 7 (top), 2 (left).  At its corner (0, 0), edge
        // 5 starts and edge 2 ends.
        velkor_face *f = face(1);
        const velkor_edge *bottom = velkor_face_edge(f, 0);
        const int32_t corner = bottom->start_uv_id;
        ASSERT_EQ(velkor_uv_point_class_of(f, corner), velkor_uv_point_class_of(f, velkor_face_edge(f, 3)->end_uv_id));
        const direction_case cases[] = {
            {"along the bottom: the left edge opens widest", {1, 0}, 1, 3},
            {"along the left side: the bottom edge opens widest", {0, 1}, -1, 0},
            {"against the bottom", {-1, 0}, -1, 0},
        };
        for (const direction_case &c : cases) {
            SCOPED_TRACE(c.what);
            int32_t curve = -1;
            const int32_t flip = clockwise ? -1 : 1;
            EXPECT_EQ(velkor_uv_point_class_loop_direction(f, corner, c.dir, &curve), flip * c.direction);
            EXPECT_EQ(curve, velkor_face_edge(f, c.by_edge)->curve_id);
            for (double s : {1.0, -1.0}) {
                EXPECT_EQ(velkor_uv_point_class_loop_agreement(f, corner, c.dir, &curve, s),
                          flip * c.direction * s > 0 ? 2 : 0);
                EXPECT_EQ(curve, velkor_face_edge(f, c.by_edge)->curve_id);
            }
        }
        // Both chords at 135 degrees from (-1, -1): a tie, which the
        // agreement test gives to the edge of the sign of s.
        const double diagonal[2] = {-1, -1};
        for (double s : {1.0, -1.0}) {
            int32_t curve = -1;
            EXPECT_EQ(velkor_uv_point_class_loop_agreement(f, corner, diagonal, &curve, s), 2);
            const bool left_arrives = !clockwise;  // the left edge's sign is +1 unless clockwise
            const int32_t expected_edge = (s > 0) == left_arrives ? 3 : 0;
            EXPECT_EQ(curve, velkor_face_edge(f, expected_edge)->curve_id) << "s " << s;
        }
    }
}

TEST_F(periods_test, classes_without_loop_edges_or_with_null_chords)
{
    session->options.verbosity = 100;
    ASSERT_NE(load_identified("square_with_points"), nullptr);
    const double dir[2] = {1, 0};
    int32_t curve = -1;
    // The class of an internal point holds no loop edge.
    const velkor_edge *point = edge(0, 4);
    EXPECT_EQ(velkor_uv_point_class_loop_direction(face(0), point->start_uv_id, dir, &curve), 0);
    EXPECT_EQ(curve, 0);
    EXPECT_EQ(velkor_uv_point_class_loop_agreement(face(0), point->start_uv_id, dir, &curve, 1.0), 1);
    EXPECT_EQ(curve, 0);
    // The hole's circle closes on itself (its two ends made bitwise one
    // point): a null chord, skipped with the warning; no direction either.
    ASSERT_NE(load_identified("square_with_hole"), nullptr);
    velkor_edge *circle = edge(0, 4);
    circle->points[circle->last].uv[0] = circle->points[circle->first].uv[0];
    circle->points[circle->last].uv[1] = circle->points[circle->first].uv[1];
    ASSERT_EQ(velkor_uv_point_class_of(face(0), circle->start_uv_id),
              velkor_uv_point_class_of(face(0), circle->end_uv_id));
    inbox.messages.clear();
    EXPECT_EQ(velkor_uv_point_class_loop_direction(face(0), circle->start_uv_id, dir, &curve), 0);
    EXPECT_EQ(curve, 0);
    EXPECT_TRUE(sent(" Warning : computing iemax on a null uv sized curve \n"));
    EXPECT_TRUE(sent("iemax "));
    EXPECT_EQ(velkor_uv_point_class_loop_agreement(face(0), circle->start_uv_id, dir, &curve, -1.0), 1);
    EXPECT_TRUE(sent("iemaxo "));
    // A direction of zero length decides nothing.
    const double none[2] = {0, 0};
    EXPECT_EQ(velkor_uv_point_class_loop_direction(face(0), edge(0, 0)->start_uv_id, none, &curve), 0);
    // No class at all.
    EXPECT_EQ(velkor_uv_point_class_loop_direction(face(0), 0, dir, &curve), 0);
    EXPECT_EQ(velkor_uv_point_class_loop_agreement(face(0), 9999, dir, &curve, 1.0), 1);
}

}  // namespace
