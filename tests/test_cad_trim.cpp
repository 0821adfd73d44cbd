// Inside test of trimmed faces (norvane_cad_face_check_uv).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/cad_callbacks.h"

namespace {

using nvtest::circle2;
using nvtest::line2;

// Checks which uv points a trimmed face accepts by building small faces and querying them through
// inside(). SetUp makes the context first, then the CAD from it; each test adds faces to that CAD
// and edges to those faces, and the answers must follow the edges as they stand at each query. The
// curve callbacks read their data through pointers to fixture members or test locals, so that data
// has to stay alive while the face is queried. TearDown deletes the context alone.
class CadTrim : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        cad = norvane_cad_new(context);
        ASSERT_NE(cad, nullptr);
        plane = nvtest::xy_plane();
    }
    void TearDown() override { norvane_context_delete(context); }

    // The answer starts at -1, so a call that fails without writing it matches neither 0 nor 1 and
    // the caller's comparison fails too. The status check is an EXPECT because ASSERT cannot
    // return from a function with a value.
    int32_t inside(norvane_cad_face *face, double u, double v, double tolerance = 0.0)
    {
        const double uv[2] = {u, v};
        int32_t answer = -1;
        EXPECT_EQ(norvane_cad_face_check_uv(face, uv, tolerance, &answer), 0);
        return answer;
    }

    // The square [0, 4]^2 as four host lines, with a circular hole of radius
    // 1 around (2, 2) given as a host circle (sampled, no support).
    norvane_cad_face *square_with_hole()
    {
        norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &plane);
        // The sides run head to tail, (0, 0) to (4, 0) to (4, 4) to (0, 4) and back, and take edge
        // ids 1 to 4.
        for (int k = 0; k < 4; ++k)
            norvane_cad_edge_new(face, k + 1, 0.0, 1.0, nvtest::line_pcurve, &sides[k]);
        // The second loop makes a hole by parity: from (2, 2) towards larger u, a ray meets the
        // circle at u = 3 and the side at u = 4, two crossings, so the point is out.
        norvane_cad_edge_new(face, 5, 0.0, 2 * M_PI, nvtest::circle_pcurve, &hole);
        return face;
    }

    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    nvtest::plane plane{};
    line2 sides[4] = {{{0, 0}, {4, 0}}, {{4, 0}, {4, 4}}, {{4, 4}, {0, 4}}, {{0, 4}, {0, 0}}};
    circle2 hole{{2, 2}, 1.0};
};

// The last row of cases uses a tolerance of 0.1 on both loops: (4.05, 2) is 0.05 from the side and
// (2, 2.95) is 0.05 from the circle, so both count as in, while 0.2 and 0.5 away stay out. At zero
// tolerance (2, 2.9) needs a sampling whose chord there lies less than 0.1 inside the circle.
TEST_F(CadTrim, SquareWithACircularHole)
{
    norvane_cad_face *face = square_with_hole();
    struct {
        double u, v, tolerance;
        int32_t inside;
    } cases[] = {
        {0.5, 0.5, 0, 1},  {2.0, 3.5, 0, 1},  {3.5, 2.0, 0, 1},   // in the material
        {2.0, 2.0, 0, 0},  {2.5, 2.0, 0, 0},  {2.0, 2.9, 0, 0},   // in the hole
        {5.0, 2.0, 0, 0},  {-0.5, 2.0, 0, 0}, {2.0, 4.01, 0, 0},  // outside the square
        {4.0, 2.0, 0, 1},  {0.0, 0.0, 0, 1},  {1.0, 4.0, 0, 1},   // on the outer boundary
        {3.0, 2.0, 0, 1},  {1.0, 2.0, 0, 1},                      // on the hole's boundary (sampled points)
        {4.05, 2.0, 0.1, 1}, {4.2, 2.0, 0.1, 0}, {2.0, 2.95, 0.1, 1}, {2.0, 2.5, 0.1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(inside(face, c.u, c.v, c.tolerance), c.inside) << c.u << " " << c.v << " " << c.tolerance;
}

TEST_F(CadTrim, SupportVerticesDefineTheBoundaryWhenPresent)
{
    // A triangle whose edges are polylines: the support vertices are its corners.
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &plane);
    const double ab[4] = {0, 0, 2, 0}, bc[4] = {2, 0, 0, 2}, ca[4] = {0, 2, 0, 0};
    norvane_cad_edge_new_newton1(face, 1, 2, ab, nullptr);
    norvane_cad_edge_new_newton1(face, 2, 2, bc, nullptr);
    norvane_cad_edge_new_newton1(face, 3, 2, ca, nullptr);
    EXPECT_EQ(inside(face, 0.5, 0.5), 1);
    EXPECT_EQ(inside(face, 1.0, 1.0), 1);  // on the hypotenuse
    // u + v = 2.4 is past the hypotenuse u + v = 2.
    EXPECT_EQ(inside(face, 1.2, 1.2), 0);

    // A host edge with support vertices is trimmed by them, not by its pcurve.
    norvane_cad_face *other = norvane_cad_face_new(cad, 2, nvtest::plane_surface, &plane);
    circle2 big{{0, 0}, 10.0};
    norvane_cad_edge *edge = norvane_cad_edge_new(other, 1, 0.0, 2 * M_PI, nvtest::circle_pcurve, &big);
    // This query comes before the support vertices on purpose: (5, 5) is about 7.07 from the
    // centre, inside the radius of 10, and the answer has to change once the vertices are given.
    EXPECT_EQ(inside(other, 5.0, 5.0), 1);
    const double square[5][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}, {1, 1}};
    ASSERT_EQ(norvane_cad_edge_set_support_vertex_count(edge, 5), 0);
    // Vertex indices start at 1 and the count must be set first. The parameters k pi / 2 run over
    // the edge's whole range, 0 to 2 pi.
    for (int k = 0; k < 5; ++k) norvane_cad_edge_set_support_vertex(edge, k + 1, k * M_PI / 2, square[k], nullptr);
    EXPECT_EQ(inside(other, 5.0, 5.0), 0);
    EXPECT_EQ(inside(other, 0.5, -0.5), 1);
    // No range was set on this face, so the values read back have to come from the support square
    // [-1, 1]^2.
    double ur[2], vr[2];
    norvane_cad_face_get_surface_parametric_range(other, ur, vr);
    EXPECT_EQ(ur[0], -1.0);
    EXPECT_EQ(vr[1], 1.0);
}

TEST_F(CadTrim, CylinderFaceAcrossItsSeam)
{
    // uv rectangle [0, 2 pi] x [0, 1]: two circles and the two handles of one seam.
    nvtest::cylinder cyl{1.0};
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::cylinder_surface, &cyl);
    // Only u is periodic, with period 2 pi; v gets flag 0 and period 0.
    norvane_cad_face_set_surface_periodicity(face, 1, 0, 2 * M_PI, 0.0);
    line2 bottom{{0, 0}, {2 * M_PI, 0}}, seam_far{{2 * M_PI, 0}, {2 * M_PI, 1}};
    line2 top{{2 * M_PI, 1}, {0, 1}}, seam_near{{0, 1}, {0, 0}};
    norvane_cad_edge_new(face, 1, 0.0, 1.0, nvtest::line_pcurve, &bottom);
    norvane_cad_edge_new(face, 2, 0.0, 1.0, nvtest::line_pcurve, &seam_far);
    norvane_cad_edge_new(face, 3, 0.0, 1.0, nvtest::line_pcurve, &top);
    // The same id 2 as the far side makes this the second handle of the seam, walked downwards at
    // u = 0 where the other goes up at u = 2 pi, which closes the loop.
    norvane_cad_edge_new(face, 2, 0.0, 1.0, nvtest::line_pcurve, &seam_near);
    struct {
        double u, v;
        int32_t inside;
    } cases[] = {
        {1.0, 0.5, 1},           {1.0 + 2 * M_PI, 0.5, 1}, {-1.0, 0.5, 1}, {1.0 - 6 * M_PI, 0.2, 1},
        {2 * M_PI, 0.5, 1},      {0.0, 0.5, 1},            {4 * M_PI, 0.0, 1},  // on the seam / a circle
        {1.0, 1.5, 0},           {1.0 - 4 * M_PI, -0.1, 0},
    };
    // Points are compared modulo the period in u: 1 - 6 pi is 1 after three periods, and -1 is
    // about 5.28 after one. No shift helps v = 1.5 or v = -0.1, which stay out.
    for (const auto &c : cases) EXPECT_EQ(inside(face, c.u, c.v), c.inside) << c.u << " " << c.v;
}

// user_data points at two doubles, the uv point, whatever t is. Each output may be null and is
// then skipped; both derivatives are zero because the point does not move.
int pole_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *user_data)
{
    // A degenerated edge that is a single uv point.
    const auto *p = static_cast<const double *>(user_data);
    (void)t;
    if (uv) {
        uv[0] = p[0];
        uv[1] = p[1];
    }
    if (duv) duv[0] = duv[1] = 0.0;
    if (d2uv) d2uv[0] = d2uv[1] = 0.0;
    return 0;
}

TEST_F(CadTrim, DegeneratedEdgesOfZeroUvLength)
{
    // A cone-like triangle in uv: two sides and a degenerated apex edge.
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &plane);
    line2 base{{0, 0}, {1, 0}}, right{{1, 0}, {0.5, 1}}, left{{0.5, 1}, {0, 0}};
    double apex[2] = {0.5, 1.0};
    norvane_cad_edge_new(face, 1, 0.0, 1.0, nvtest::line_pcurve, &base);
    norvane_cad_edge_new(face, 2, 0.0, 1.0, nvtest::line_pcurve, &right);
    // Added between the right and left sides, so the loop still runs head to tail through (0.5, 1)
    // with a piece of no length.
    norvane_cad_edge *pole = norvane_cad_edge_new(face, 3, 0.0, 1.0, pole_pcurve, apex);
    norvane_cad_edge_set_degenerated(pole, 1);
    norvane_cad_edge_new(face, 4, 0.0, 1.0, nvtest::line_pcurve, &left);
    EXPECT_EQ(inside(face, 0.5, 0.5), 1);
    EXPECT_EQ(inside(face, 0.5, 1.0), 1);  // the apex itself
    EXPECT_EQ(inside(face, 0.5, 1.01), 0);
    // At v = 0.5 the right side is at u = 0.75, so 0.9 is beyond it.
    EXPECT_EQ(inside(face, 0.9, 0.5), 0);
}

TEST_F(CadTrim, FaceWithoutEdgesContainsItsRange)
{
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &plane);
    EXPECT_EQ(inside(face, 0.5, 1.0), 1);  // default range [0, 1]^2
    EXPECT_EQ(inside(face, 1.5, 0.5), 0);
    const double ur[2] = {0, 10}, vr[2] = {-1, 1};
    norvane_cad_face_set_surface_parametric_range(face, ur, vr);
    EXPECT_EQ(inside(face, 9.0, -1.0), 1);
    EXPECT_EQ(inside(face, 9.0, -1.5), 0);
    // v = -1.5 is 0.5 below the range, within the tolerance of 0.6.
    EXPECT_EQ(inside(face, 9.0, -1.5, 0.6), 1);
    norvane_cad_face_set_surface_periodicity(face, 0, 1, 0.0, 2.0);
    // With period 2 in v, -7.5 + 4 * 2 = 0.5 falls in [-1, 1]; u is not periodic, so 11 below
    // stays out.
    EXPECT_EQ(inside(face, 9.0, -7.5), 1);
    EXPECT_EQ(inside(face, 11.0, 0.0), 0);

    const double uv[2] = {0, 0};
    // 7 is no valid answer, so finding it again after both refused calls, a negative tolerance and
    // a null face, shows that neither wrote to the output.
    int32_t answer = 7;
    EXPECT_EQ(norvane_cad_face_check_uv(face, uv, -1.0, &answer), -1);
    EXPECT_EQ(norvane_cad_face_check_uv(nullptr, uv, 0.0, &answer), -1);
    EXPECT_EQ(answer, 7);
}

TEST_F(CadTrim, ChangingTheEdgesRebuildsTheBoundary)
{
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &plane);
    for (int k = 0; k < 4; ++k) norvane_cad_edge_new(face, k + 1, 0.0, 1.0, nvtest::line_pcurve, &sides[k]);
    EXPECT_EQ(inside(face, 2.0, 2.0), 1);
    // The query above has already used the four sides alone, so adding this edge, and later
    // deleting it, must each discard what was derived from the earlier set of edges.
    norvane_cad_edge *edge = norvane_cad_edge_new(face, 5, 0.0, 2 * M_PI, nvtest::circle_pcurve, &hole);
    EXPECT_EQ(inside(face, 2.0, 2.0), 0);
    norvane_cad_edge_delete(edge);
    EXPECT_EQ(inside(face, 2.0, 2.0), 1);
}

// An internal curve lies inside the face and bounds nothing: the points on
// either side of it, and on it, stay in the face.
TEST_F(CadTrim, InternalEdgesDoNotTrimTheFace)
{
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &plane);
    for (int k = 0; k < 4; ++k) norvane_cad_edge_new(face, k + 1, 0.0, 1.0, nvtest::line_pcurve, &sides[k]);
    const double a[2] = {1.0, 1.0}, b[2] = {3.0, 3.0};
    norvane_cad_edge *crack = norvane_cad_edge_new_segment(face, 5, a, b);
    ASSERT_NE(crack, nullptr);
    // All four probes lie on v = 2, where the diagonal from (1, 1) to (3, 3) passes u = 2: one to
    // its left, one on it and two to its right.
    const double probes[][2] = {{0.5, 2.0}, {2.5, 2.0}, {2.0, 2.0}, {3.5, 2.0}};

    // Marked before the first query, and marked after the boundary was built.
    ASSERT_EQ(norvane_cad_edge_set_property(crack, NORVANE_CAD_EDGE_PROPERTY_INTERNAL), 0);
    for (const auto &p : probes) EXPECT_EQ(inside(face, p[0], p[1]), 1) << p[0] << " " << p[1];
    ASSERT_EQ(norvane_cad_edge_unset_property(crack, NORVANE_CAD_EDGE_PROPERTY_INTERNAL), 0);
    // From (0.5, 2) towards larger u the ray meets the diagonal at u = 2 and the side at u = 4, an
    // even count.
    EXPECT_EQ(inside(face, 0.5, 2.0), 0);  // a boundary curve again: the open segment flips the parity
    ASSERT_EQ(norvane_cad_edge_set_property(crack, NORVANE_CAD_EDGE_PROPERTY_INTERNAL), 0);
    for (const auto &p : probes) EXPECT_EQ(inside(face, p[0], p[1]), 1) << p[0] << " " << p[1];
    EXPECT_EQ(inside(face, 4.5, 2.0), 0);

    // A face bounded by nothing else contains its range.
    norvane_cad_face *open = norvane_cad_face_new(cad, 2, nvtest::plane_surface, &plane);
    const double ur[2] = {0, 4}, vr[2] = {0, 4};
    norvane_cad_face_set_surface_parametric_range(open, ur, vr);
    norvane_cad_edge *inner = norvane_cad_edge_new_segment(open, 6, a, b);
    norvane_cad_edge_set_property(inner, NORVANE_CAD_EDGE_PROPERTY_INTERNAL);
    EXPECT_EQ(inside(open, 0.5, 2.0), 1);
    EXPECT_EQ(inside(open, 4.5, 2.0), 0);
}

// Star-shaped polygon with many vertices, compared with a plain even-odd test.
TEST_F(CadTrim, ManySegmentsAgreeWithABruteForceTest)
{
    const int n = 6000;
    // One extra point repeats the first, so the loop closes and the reference test can read the
    // end of segment n - 1 without wrapping its index.
    std::vector<double> uv(2 * (n + 1));
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> radius(0.3, 1.0);
    // The angle grows steadily and the radius stays at 0.3 or more, so the outline circles the
    // origin without crossing itself.
    for (int k = 0; k < n; ++k) {
        const double angle = 2 * M_PI * k / n;
        const double r = radius(random);
        uv[2 * k] = r * std::cos(angle);
        uv[2 * k + 1] = r * std::sin(angle);
    }
    uv[2 * n] = uv[0];
    uv[2 * n + 1] = uv[1];
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &plane);
    // Three polylines that close the loop.
    const int cuts[4] = {0, 2000, 4500, n};
    // Neighbouring polylines share their cut point, hence the + 1: points 0 to 2000, 2000 to 4500
    // and 4500 to 6000, which is 2001, 2501 and 1501 points.
    for (int j = 0; j < 3; ++j)
        ASSERT_NE(norvane_cad_edge_new_newton1(face, j + 1, cuts[j + 1] - cuts[j] + 1, uv.data() + 2 * cuts[j], nullptr),
                  nullptr);

    std::uniform_real_distribution<double> coordinate(-1.1, 1.1);
    int disagreements = 0;
    int inside_count = 0;
    for (int q = 0; q < 4000; ++q) {
        const double u = coordinate(random);
        const double v = coordinate(random);
        bool expected = false;
        for (int k = 0; k < n; ++k) {
            const double *a = &uv[2 * k];
            const double *b = &uv[2 * k + 2];
            // A segment counts only when exactly one end is above v. That counts a shared vertex
            // consistently, skips horizontal segments and keeps the division away from zero, since
            // it is evaluated only after the first condition holds.
            if ((a[1] > v) != (b[1] > v) && a[0] + (v - a[1]) * (b[0] - a[0]) / (b[1] - a[1]) > u)
                expected = !expected;
        }
        const int32_t got = inside(face, u, v);
        if (got != (expected ? 1 : 0)) ++disagreements;
        inside_count += got;
    }
    EXPECT_EQ(disagreements, 0);
    // Guards against agreement on a degenerate outline. A mean radius of 0.65 gives an area near
    // 1.33 out of 2.2 * 2.2 = 4.84, so about 1100 of the 4000 points should be in.
    EXPECT_GT(inside_count, 500);
}

TEST_F(CadTrim, FirstQueriesFromManyThreadsAgree)
{
    norvane_cad_set_thread_safety(cad, 1);
    // No query is made here before the threads start, so the first ones to reach this face come
    // from several threads at once.
    norvane_cad_face *face = square_with_hole();
    std::atomic<int> go{0};
    // Each thread writes its own slot, so the counters need no lock; they are read only after the
    // joins.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            // Threads spin until all eight exist, so that their first queries overlap.
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) {
                // u runs from 0.5 to 2.49 at v = 0.5, below the hole's lowest point at v = 1. The
                // other point climbs from v = 2 to 2.796, short of the circle's top at 3.
                const double uv_in[2] = {0.5 + 0.01 * i, 0.5};
                const double uv_hole[2] = {2.0, 2.0 + 0.004 * i};
                int32_t a = -1, b = -1;
                if (norvane_cad_face_check_uv(face, uv_in, 0.0, &a) != 0 || a != 1) ++wrong[k];
                if (norvane_cad_face_check_uv(face, uv_hole, 0.0, &b) != 0 || b != 0) ++wrong[k];
            }
        });
    }
    go.store(1);
    for (auto &t : threads) t.join();
    for (int k = 0; k < 8; ++k) EXPECT_EQ(wrong[k], 0);
}

}  // namespace
