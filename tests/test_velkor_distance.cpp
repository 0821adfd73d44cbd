// Distances between points and the polylines of edge and wire records, and
// the closeness of two records: the point-to-polyline cases, closeness on the
// shared edge of two faces (both orientations), a record that doubles back,
// and the imported defect models (the gap at the sewing tolerance, the
// duplicated edge).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_distance.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "support/velkor_records.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

struct distance_test : nvtest::velkor_records_test {
    velkor_face *face(int32_t i) { return velkor_model_face(model, i); }
    // The first record of face f (0-based) whose CAD edge has id `cad_id`.
    velkor_edge *record(int32_t f, int32_t cad_id)
    {
        velkor_face *on = face(f);
        for (int32_t e = 0; on && e < on->edge_count; ++e) {
            velkor_edge *edge = velkor_face_edge(on, e);
            int32_t id = 0;
            if (edge->cad_edge && norvane_cad_edge_get_id(edge->cad_edge, &id) == 0 && id == cad_id) return edge;
        }
        ADD_FAILURE() << "no record of edge " << cad_id << " on face " << f + 1;
        return nullptr;
    }
    // The record of edge `cad_id` on any face.
    velkor_edge *record_anywhere(int32_t cad_id)
    {
        for (int32_t f = 0; f < model->face_count; ++f) {
            velkor_face *on = face(f);
            for (int32_t e = 0; e < on->edge_count; ++e) {
                velkor_edge *edge = velkor_face_edge(on, e);
                int32_t id = 0;
                if (edge->cad_edge && norvane_cad_edge_get_id(edge->cad_edge, &id) == 0 && id == cad_id) return edge;
            }
        }
        ADD_FAILURE() << "no record of edge " << cad_id;
        return nullptr;
    }
};

// 1 when the two records start at the same end, else -1 (as a caller knows
// it from the point classes once the ends are identified).
int geometric_orientation(const velkor_edge *a, const velkor_edge *b)
{
    auto d2 = [](const double *p, const double *q) {
        return (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
    };
    const double *a0 = a->points[a->first].xyz;
    return d2(a0, b->points[b->first].xyz) <= d2(a0, b->points[b->last].xyz) ? 1 : -1;
}

// ---- Point to polyline ----------------------------------------------------------------

TEST_F(distance_test, point_to_polyline_cases)
{
    ASSERT_NE(load("square_with_points"), nullptr);
    velkor_edge *bottom = record(0, 1);                 // y = 0, x from 0 to 1, 11 points
    velkor_edge *point = velkor_face_edge(face(0), 4);  // the internal point at (0.25, 0.25)
    ASSERT_EQ(bottom->last - bottom->first, 10);
    ASSERT_EQ(point->first, point->last);

    struct point_case {
        const char *what;
        velkor_edge *edge;
        bool uv;
        std::array<double, 3> p;
        double max;
        double distance;
        double foot;
        int32_t segment;
    };
    const point_case cases[] = {
        {"a single point beyond max", point, false, {3.25, 4.25, 0.0}, 1.0, 25.0, 0.0, 0},
        {"a single point within max", point, false, {0.25, 0.25, 2.0}, inf, 4.0, 0.0, 0},
        {"infinity beyond max", bottom, false, {0.5, 2.0, 0.0}, 1.0, inf, 0.0, 0},
        {"a distance equal to max is kept", bottom, false, {0.25, 1.0, 0.0}, 1.0, 1.0, 0.5, 2},
        {"a tie keeps the earlier segment", bottom, false, {0.5, -1.0, 0.0}, inf, 1.0, 1.0, 4},
        {"a foot before the first point", bottom, false, {-1.0, 0.0, 0.0}, inf, 1.0, 0.0, 0},
        {"a foot after the last point", bottom, false, {3.0, 0.0, 4.0}, inf, 20.0, 1.0, 9},
        {"in the parameter plane", bottom, true, {0.25, 0.5, 0.0}, inf, 0.25, 0.5, 2},
        {"in the plane, beyond max", bottom, true, {0.25, 0.5, 0.0}, 0.2, inf, 0.0, 0},
    };
    for (const point_case &c : cases) {
        SCOPED_TRACE(c.what);
        double foot = -1.0;
        int32_t segment = -1;
        const double d = c.uv ? velkor_edge_point_distance_uv(c.p.data(), c.edge, c.max, &foot, &segment)
                              : velkor_edge_point_distance(c.p.data(), c.edge, c.max, &foot, &segment);
        if (std::isinf(c.distance)) EXPECT_TRUE(std::isinf(d) && d > 0);
        else EXPECT_NEAR(d, c.distance, 1e-12);
        EXPECT_NEAR(foot, c.foot, 1e-9);
        EXPECT_EQ(segment, c.segment);
    }
}

TEST_F(distance_test, point_to_wire_polyline)
{
    ASSERT_NE(load("wires"), nullptr);
    const velkor_wire *circle = velkor_model_wire(model, 0);  // the unit circle in z = 0
    ASSERT_GE(circle->last - circle->first, 7);
    const double centre[3] = {0.0, 0.0, 0.0};
    double foot = -1.0;
    int32_t segment = -1;
    const double d = velkor_wire_point_distance(centre, circle, inf, &foot, &segment);
    // The chords of a polyline inscribed in the circle pass inside it.
    const double n = circle->last - circle->first;
    EXPECT_LE(d, 1.0 + 1e-12);
    EXPECT_GE(d, std::pow(std::cos(M_PI / n * 1.5), 2));
    EXPECT_GE(segment, circle->first);
    EXPECT_LT(segment, circle->last);
    const double above[3] = {1.0, 0.0, 3.0};
    EXPECT_TRUE(std::isinf(velkor_wire_point_distance(above, circle, 8.0, &foot, &segment)));
    EXPECT_EQ(segment, 0);
    EXPECT_NEAR(velkor_wire_point_distance(above, circle, 9.0 + 1e-9, &foot, &segment), 9.0, 1e-9);
}

// ---- Closeness of two records -------------------------------------------------------------

TEST_F(distance_test, two_point_records_are_close_with_nothing_measured)
{
    nvtest::model_options coarse;
    coarse.size = 10.0;  // every straight edge keeps its two ends only
    ASSERT_NE(load("unit_square", coarse), nullptr);
    const velkor_edge *bottom = record(0, 1), *top = record(0, 3);
    ASSERT_EQ(bottom->last - bottom->first, 1);
    double largest = -1.0, mean = -1.0;
    EXPECT_EQ(velkor_curves_close(bottom, top, 0.0, 1, &largest, &mean), 1);
    EXPECT_EQ(largest, 0.0);
    EXPECT_EQ(mean, 0.0);
    EXPECT_EQ(velkor_curves_close_uv(bottom, top, 0.0, -1, &largest, &mean), 1);
    EXPECT_EQ(largest, 0.0);
    EXPECT_EQ(mean, 0.0);
}

TEST_F(distance_test, shared_edge_records_are_close_only_in_their_orientation)
{
    ASSERT_NE(load("two_squares"), nullptr);
    // Face 1 runs edge 2 upwards, face 2 downwards.
    const velkor_edge *up = record(0, 2), *down = record(1, 2);
    ASSERT_EQ(geometric_orientation(up, down), -1);
    double largest = -1.0, mean = -1.0;
    EXPECT_EQ(velkor_curves_close(up, down, 1e-20, -1, &largest, &mean), 1);
    EXPECT_LE(largest, 1e-24);
    EXPECT_LE(mean, 1e-24);
    EXPECT_EQ(velkor_curves_close(down, up, 1e-20, -1, &largest, &mean), 1);
    // Taken the same way, the march runs to the far end of the other record
    // at once and cannot come back.
    EXPECT_EQ(velkor_curves_close(up, down, 1e-4, 1, &largest, &mean), 0);
    EXPECT_GT(largest, 0.01);
    // A pure measure gives the largest and the mean of both passes.
    EXPECT_EQ(velkor_curves_close(up, down, inf, 1, &largest, &mean), 1);
    EXPECT_GT(largest, 0.01);
    EXPECT_GT(mean, 0.0);
    EXPECT_LE(mean, largest);
}

TEST_F(distance_test, a_record_that_doubles_back_is_not_close)
{
    ASSERT_NE(load("unit_square"), nullptr);
    velkor_edge *bottom = record(0, 1), *other = record(0, 3);
    // Along the bottom edge to x = 1 and back to x = 0.5: every point lies
    // on the bottom edge, but the march cannot return.
    nvtest::set_planar_polyline(other, {{0, 0}, {0.25, 0}, {0.5, 0}, {0.75, 0}, {1, 0}, {0.75, 0}, {0.5, 0}});
    double largest = -1.0, mean = -1.0;
    EXPECT_EQ(velkor_curves_close(other, bottom, 1e-12, 1, &largest, &mean), 0);
    EXPECT_NEAR(largest, 0.0225, 1e-12);  // x = 0.75 against the last segment, from x = 0.9
    // Its forward part alone is close.
    nvtest::set_planar_polyline(other, {{0, 0}, {0.25, 0}, {0.5, 0}, {0.75, 0}, {1, 0}});
    EXPECT_EQ(velkor_curves_close(other, bottom, 1e-12, 1, &largest, &mean), 1);
    EXPECT_LE(largest, 1e-24);
}

TEST_F(distance_test, gap_sides_are_close_within_the_sewing_tolerance_only)
{
    struct gap_case {
        const char *model;
        double gap_fraction;
        int expected;
    };
    for (const gap_case &c : {gap_case{"gap_box_tight", 1e-6, 1}, gap_case{"gap_box_wide", 0.005, 0}}) {
        SCOPED_TRACE(c.model);
        ASSERT_NE(import_model(c.model), nullptr);
        const double tolerance = session->options.sewing_tolerance;
        const double gap = c.gap_fraction * std::sqrt(6.0);
        // The side faces' top edges and the top face's own edges run g apart.
        for (int32_t side : {3, 4, 7, 8}) {
            const velkor_edge *a = record_anywhere(side), *b = record_anywhere(side + 12);
            const int orientation = geometric_orientation(a, b);
            double largest = -1.0, mean = -1.0;
            EXPECT_EQ(velkor_curves_close(a, b, tolerance * tolerance, orientation, &largest, &mean), c.expected)
                << "edges " << side << " and " << side + 12;
            EXPECT_EQ(velkor_curves_close(a, b, inf, orientation, &largest, &mean), 1);
            EXPECT_NEAR(largest, gap * gap, 1e-9 * gap * gap);
            EXPECT_NEAR(mean, gap * gap, 1e-9 * gap * gap);
            // Taken the wrong way round they are not close.
            EXPECT_EQ(velkor_curves_close(a, b, tolerance * tolerance, -orientation, &largest, &mean), 0);
        }
    }
}

TEST_F(distance_test, duplicated_edge_records_are_close_in_uv)
{
    ASSERT_NE(import_model("duplicated_edge_square"), nullptr);
    const velkor_edge *a = velkor_face_edge(face(0), 1), *b = velkor_face_edge(face(0), 2);
    double largest = -1.0, mean = -1.0;
    EXPECT_EQ(velkor_curves_close_uv(a, b, 0.0, 1, &largest, &mean), 1);
    EXPECT_EQ(largest, 0.0);
    EXPECT_EQ(mean, 0.0);
    // Against the next side of the square they are not.
    const velkor_edge *top = velkor_face_edge(face(0), 3);
    EXPECT_EQ(velkor_curves_close_uv(a, top, 1e-6, 1, &largest, &mean), 0);
}

}  // namespace
