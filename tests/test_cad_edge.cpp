// CAD edge handles: per-face pcurves, seams, polylines, re-parametrisation,
// affine images, clones, support vertices, 3D curves and original geometry.
#include <gtest/gtest.h>

#include <cmath>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "suite/alloc_testing.h"
#include "support/cad_callbacks.h"

namespace {

using nvtest::circle2;
using nvtest::line2;

// Checks what the CAD library answers for edge and wire handles: evaluation, ranges, support
// points, copies and the way back to the source geometry. The fixture gives each test a fresh
// context, a cad in it and face 1 on the xy plane, where u and v are x and y, so expected 3D
// points can be read off the parameter values. Tests build handles on that face or on faces of
// their own, evaluate them by t, then change, copy or delete them and evaluate again. Handles that
// belong to no face list are deleted by the test that made them; the rest are left to the context.
class CadEdge : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the cad is made from the context and the face from the cad. A fatal
        // assertion here makes googletest skip the test body, so tests use the three handles
        // without checking them.
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        cad = norvane_cad_new(context);
        ASSERT_NE(cad, nullptr);
        plane = nvtest::xy_plane();
        face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &plane);
        ASSERT_NE(face, nullptr);
    }
    void TearDown() override { norvane_context_delete(context); }

    int32_t edge_count(norvane_cad_face *f)
    {
        // Starts at -1, which is no valid count, so a call that leaves the output unwritten cannot
        // pass for an empty face.
        int32_t count = -1;
        norvane_cad_face_get_edge_count(f, &count);
        return count;
    }

    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    // Passed by address as the user data of the plane surface. It is a fixture member, so it
    // outlives the test body, and one test gives the same plane to a second face.
    nvtest::plane plane{};
    norvane_cad_face *face = nullptr;
};

// A seam is one CAD edge met twice by its face. Both handles carry id 7, yet each keeps its own
// pcurve and its own place in the face's list. At t = 0.5 they give u = 0 and u = 2 pi, which is
// the same point on the cylinder.
TEST_F(CadEdge, SeamHandlesOnOneFaceGiveDifferentUvForTheSameT)
{
    nvtest::cylinder cyl{2.0};
    norvane_cad_face *side = norvane_cad_face_new(cad, 2, nvtest::cylinder_surface, &cyl);
    line2 at0{{0.0, 0.0}, {0.0, 1.0}};
    line2 at2pi{{2 * M_PI, 0.0}, {2 * M_PI, 1.0}};
    norvane_cad_edge *first = norvane_cad_edge_new(side, 7, 0.0, 1.0, nvtest::line_pcurve, &at0);
    norvane_cad_edge *second = norvane_cad_edge_new(side, 7, 0.0, 1.0, nvtest::line_pcurve, &at2pi);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(edge_count(side), 2);
    norvane_cad_edge *listed = nullptr;
    // Edge positions in a face count from 1 and follow the order of creation.
    norvane_cad_face_get_edge(side, 1, &listed);
    EXPECT_EQ(listed, first);
    norvane_cad_face_get_edge(side, 2, &listed);
    EXPECT_EQ(listed, second);

    double uv1[2], uv2[2], p1[3], p2[3];
    ASSERT_EQ(norvane_cad_edge_curve(first, 0.5, uv1, nullptr, nullptr), 0);
    ASSERT_EQ(norvane_cad_edge_curve(second, 0.5, uv2, nullptr, nullptr), 0);
    EXPECT_EQ(uv1[0], 0.0);
    EXPECT_EQ(uv2[0], 2 * M_PI);
    // One CAD edge: the same 3D point.
    ASSERT_EQ(norvane_cad_edge_curve3d(first, 0.5, p1), 0);
    ASSERT_EQ(norvane_cad_edge_curve3d(second, 0.5, p2), 0);
    // Compared with a tolerance because 2 * M_PI is a rounded value, so its sine is not exactly
    // zero and the two points differ in the last digits.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p1[k], p2[k], 1e-12);
    norvane_cad_face *owner = nullptr;
    norvane_cad_edge_get_face(second, &owner);
    EXPECT_EQ(owner, side);
}

TEST_F(CadEdge, DefaultsAndAttributes)
{
    line2 l{{0, 0}, {1, 0}};
    norvane_cad_edge *edge = norvane_cad_edge_new(face, 9, -1.0, 2.0, nvtest::line_pcurve, &l);
    ASSERT_NE(edge, nullptr);
    // Neither default checked below is -9, so a getter that writes nothing is noticed.
    int32_t v = -9, w = -9;
    norvane_cad_edge_get_orientation(edge, &v);
    EXPECT_EQ(v, 1);
    norvane_cad_edge_get_coorientation(edge, &v);
    EXPECT_EQ(v, 0);
    norvane_cad_edge_get_uid(edge, &v);
    EXPECT_EQ(v, 9);
    // A new edge starts with one original id, its own; ids added later come on top of it.
    norvane_cad_edge_get_original_id_count(edge, &v);
    EXPECT_EQ(v, 1);
    norvane_cad_edge_get_original_id(edge, 1, &v);
    EXPECT_EQ(v, 9);
    norvane_cad_edge_get_extremities(edge, &v, &w);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(w, 0);
    double t0 = 0, t1 = 0;
    norvane_cad_edge_get_range(edge, &t0, &t1);
    EXPECT_EQ(t0, -1.0);
    EXPECT_EQ(t1, 2.0);

    // Several property bits at once; the query wants all of them.
    norvane_cad_edge_set_property(edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED | NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP);
    norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP, &v);
    EXPECT_EQ(v, 1);
    // FIXED was never set, so the answer is 0 although REQUIRED is set: one missing bit is enough.
    norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED | NORVANE_CAD_EDGE_PROPERTY_FIXED, &v);
    EXPECT_EQ(v, 0);
    norvane_cad_edge_unset_property(edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED);
    norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED, &v);
    EXPECT_EQ(v, 0);

    // An empty range, a missing pcurve and a missing face each give null. The count afterwards is
    // still 1, which shows that a refused edge is not left linked in the face.
    EXPECT_EQ(norvane_cad_edge_new(face, 1, 1.0, 1.0, nvtest::line_pcurve, &l), nullptr);
    EXPECT_EQ(norvane_cad_edge_new(face, 1, 0.0, 1.0, nullptr, &l), nullptr);
    EXPECT_EQ(norvane_cad_edge_new(nullptr, 1, 0.0, 1.0, nvtest::line_pcurve, &l), nullptr);
    EXPECT_EQ(edge_count(face), 1);
}

// The parameter of a polyline edge is the length travelled in (u, v), so the points sit at t = 0,
// 3, 7 and 7.5. The lengths are exactly representable, which is why most of the values can be
// compared with strict equality.
TEST_F(CadEdge, PolylineEdgesInterpolateTheirPointsByUvArcLength)
{
    const double uv[8] = {0, 0, 3, 0, 3, 4, 3, 4.5};  // lengths 3, 4, 0.5
    const double xyz[12] = {0, 0, 0, 3, 0, 0, 3, 4, 0, 3, 4.5, 0};
    norvane_cad_edge *edge = norvane_cad_edge_new_newton1(face, 3, 4, uv, xyz);
    ASSERT_NE(edge, nullptr);
    double t0 = -1, t1 = -1;
    norvane_cad_edge_get_range(edge, &t0, &t1);
    EXPECT_EQ(t0, 0.0);
    EXPECT_EQ(t1, 7.5);

    int32_t count = 0;
    const double *st = nullptr, *suv = nullptr, *sxyz = nullptr;
    ASSERT_EQ(norvane_cad_edge_get_support_vertices(edge, &count, &st, &suv, &sxyz), 0);
    ASSERT_EQ(count, 4);
    const double expected_t[4] = {0, 3, 7, 7.5};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(st[k], expected_t[k]);
        EXPECT_EQ(sxyz[3 * k + 1], xyz[3 * k + 1]);
        double p[2];
        ASSERT_EQ(norvane_cad_edge_curve(edge, st[k], p, nullptr, nullptr), 0);
        EXPECT_EQ(p[0], uv[2 * k]);  // exact at the points
        EXPECT_EQ(p[1], uv[2 * k + 1]);
    }
    // t = 5 lies 2 past the second point, on the piece from (3, 0) to (3, 4), hence (3, 2). Since
    // t is itself a length, the first derivative is a unit vector. The second is zero on a
    // straight piece, and d2 starts at 5 so that the zeros must really be written.
    double p[2], d1[2], d2[2] = {5, 5};
    ASSERT_EQ(norvane_cad_edge_curve(edge, 5.0, p, d1, d2), 0);
    EXPECT_DOUBLE_EQ(p[0], 3.0);
    EXPECT_DOUBLE_EQ(p[1], 2.0);
    EXPECT_DOUBLE_EQ(d1[0], 0.0);
    EXPECT_DOUBLE_EQ(d1[1], 1.0);
    EXPECT_EQ(d2[0], 0.0);
    EXPECT_EQ(d2[1], 0.0);
    // Outside the range the end pieces go on straight.
    ASSERT_EQ(norvane_cad_edge_curve(edge, -1.0, p, nullptr, nullptr), 0);
    EXPECT_DOUBLE_EQ(p[0], -1.0);
    EXPECT_DOUBLE_EQ(p[1], 0.0);
    // The last piece leaves (3, 4) at t = 7 with unit speed, so t = 8 gives v = 4 + 1 = 5, beyond
    // the end point at 4.5.
    ASSERT_EQ(norvane_cad_edge_curve(edge, 8.0, p, nullptr, nullptr), 0);
    EXPECT_DOUBLE_EQ(p[1], 5.0);

    // The 3D point is the surface at the pcurve; there is no explicit 3D curve.
    int32_t has = -1;
    norvane_cad_edge_has_curve3d(edge, &has);
    EXPECT_EQ(has, 0);
    double q[3];
    ASSERT_EQ(norvane_cad_edge_curve3d(edge, 5.0, q), 0);
    EXPECT_DOUBLE_EQ(q[1], 2.0);

    // A polyline needs a length above zero: a single point has no piece, and two equal points make
    // a piece of length 0. Both are refused and the face keeps its one edge.
    const double one[2] = {0, 0};
    const double same[4] = {1, 1, 1, 1};
    EXPECT_EQ(norvane_cad_edge_new_newton1(face, 4, 1, one, nullptr), nullptr);
    EXPECT_EQ(norvane_cad_edge_new_newton1(face, 4, 2, same, nullptr), nullptr);
    EXPECT_EQ(edge_count(face), 1);

    // Without xyz, the support takes the surface points.
    const double uv2[4] = {0.5, 0.5, 1.5, 0.5};
    norvane_cad_edge *computed = norvane_cad_edge_new_newton1(face, 5, 2, uv2, nullptr);
    ASSERT_NE(computed, nullptr);
    norvane_cad_edge_get_support_vertices(computed, &count, &st, &suv, &sxyz);
    // Entry 3 is the x of the second point. On the xy plane it equals that point's u, 1.5.
    EXPECT_EQ(sxyz[3], 1.5);
}

// A segment is also parametrised by its (u, v) length: from (1, 1) to (4, 5) that is sqrt(9 + 16)
// = 5. Without a face the segment can still give (u, v), but no 3D point, as there is no surface
// to put it on.
TEST_F(CadEdge, SegmentsAndDetachedSegments)
{
    const double a[2] = {1, 1}, b[2] = {4, 5};
    norvane_cad_edge *edge = norvane_cad_edge_new_segment(face, 2, a, b);
    ASSERT_NE(edge, nullptr);
    double t0, t1;
    norvane_cad_edge_get_range(edge, &t0, &t1);
    EXPECT_EQ(t0, 0.0);
    EXPECT_DOUBLE_EQ(t1, 5.0);
    EXPECT_EQ(norvane_cad_edge_new_segment(face, 2, a, a), nullptr);

    norvane_cad_edge *detached = norvane_cad_edge_new_segment(nullptr, 0, a, b);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(edge_count(face), 1);
    // Starts as a real face so that the null owner has to be written by the call.
    norvane_cad_face *owner = face;
    norvane_cad_edge_get_face(detached, &owner);
    EXPECT_EQ(owner, nullptr);
    double uv[2];
    // Half of the length 5 gives the middle of the segment, (2.5, 3).
    ASSERT_EQ(norvane_cad_edge_curve(detached, 2.5, uv, nullptr, nullptr), 0);
    EXPECT_DOUBLE_EQ(uv[0], 2.5);
    EXPECT_DOUBLE_EQ(uv[1], 3.0);
    // The 8s show that a failing evaluation returns -1 and leaves the output as it was.
    double xyz[3] = {8, 8, 8};
    EXPECT_EQ(norvane_cad_edge_curve3d(detached, 1.0, xyz), -1);
    EXPECT_EQ(xyz[0], 8);
    // The edge is in no face's list, so the test has to delete it itself.
    norvane_cad_edge_delete(detached);
}

// Changing the range keeps the shape and replaces t by a linear map onto the old parameter. By the
// chain rule the first derivative gains the slope of that map and the second its square. Here [0,
// 2 pi] becomes [1, 3], so the slope is pi.
TEST_F(CadEdge, SetRangeReparametrisesCurveDerivativesAndSupport)
{
    circle2 c{{0.5, 0.5}, 0.25};
    norvane_cad_edge *edge = norvane_cad_edge_new(face, 1, 0.0, 2 * M_PI, nvtest::circle_pcurve, &c);
    ASSERT_EQ(norvane_cad_edge_set_support_vertex_count(edge, 2), 0);
    norvane_cad_edge_set_support_vertex(edge, 1, 0.0, nullptr, nullptr);
    norvane_cad_edge_set_support_vertex(edge, 2, M_PI, nullptr, nullptr);

    ASSERT_EQ(norvane_cad_edge_set_range(edge, 1.0, 3.0), 0);  // t_old = pi (t - 1)
    // An empty range is refused, and the next lines check that the range [1, 3] set before it is
    // still in force.
    EXPECT_EQ(norvane_cad_edge_set_range(edge, 3.0, 3.0), -1);
    double t0, t1;
    norvane_cad_edge_get_range(edge, &t0, &t1);
    EXPECT_EQ(t0, 1.0);
    EXPECT_EQ(t1, 3.0);
    for (double t : {1.0, 1.3, 2.0, 2.9}) {
        const double old_t = M_PI * (t - 1.0);
        double p[2], d1[2], d2[2], q[2], e1[2], e2[2];
        ASSERT_EQ(norvane_cad_edge_curve(edge, t, p, d1, d2), 0);
        nvtest::circle_pcurve(old_t, q, e1, e2, &c);
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(p[k], q[k], 1e-14);
            EXPECT_NEAR(d1[k], M_PI * e1[k], 1e-13);
            EXPECT_NEAR(d2[k], M_PI * M_PI * e2[k], 1e-12);
        }
    }
    int32_t count = 0;
    const double *st = nullptr;
    norvane_cad_edge_get_support_vertices(edge, &count, &st, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(st[0], 1.0);
    // Support parameters move with the range: the old pi is half of the old range, so it lands on
    // 2, the middle of [1, 3].
    EXPECT_DOUBLE_EQ(st[1], 2.0);

    // Twice composes; the original geometry of the handle itself follows t.
    ASSERT_EQ(norvane_cad_edge_set_range(edge, 0.0, 1.0), 0);
    double p[2], q[2];
    norvane_cad_edge_curve(edge, 0.25, p, nullptr, nullptr);
    nvtest::circle_pcurve(M_PI / 2, q, nullptr, nullptr, &c);
    EXPECT_NEAR(p[0], q[0], 1e-14);
    EXPECT_NEAR(p[1], q[1], 1e-14);
    norvane_cad_edge *original = nullptr;
    double ot = 0, orange[2];
    norvane_cad_edge_get_original_geometry(edge, 0.25, &original, &ot, orange);
    // An edge that was not copied from another is its own original, so its parameter and range
    // come back in current terms, 0.25 and [0, 1], not in those of the circle callback.
    EXPECT_EQ(original, edge);
    EXPECT_EQ(ot, 0.25);
    EXPECT_EQ(orange[1], 1.0);
}

// Re-parametrised edges and wires keep their ends where they were: the
// support parameters at the ends are the new range's ends, the others stay
// inside it, and the curve at the range's ends is the end point, bit for bit.
TEST_F(CadEdge, SetRangeKeepsTheEndsExact)
{
    // These bounds mostly have no exact binary form, so mapping an end through a scale and an
    // offset could miss it by a rounding error. The strict comparisons below would show that.
    const double ranges[][4] = {
        // first set_range, then a second one on top of it
        {0.1, 0.7, -3.3, 1000.0 / 7.0},
        {1e-3, 2.0 / 3.0, 5.0, 5.0 + M_PI},
        {-1.9, 2.3, 0.3, 0.9},
        {7.0 / 3.0, 11.0, -1e3 / 3.0, 0.1},
    };
    const double uv[10] = {0.1, 0.2, 0.7, 1.3, 2.9, 0.4, 3.3, 3.1, 0.6, 2.2};
    const double xyz[15] = {0.1, 0.2, 0.3, 0.7, 1.3, -1.1, 2.9, 0.4, 5.3, 3.3, 3.1, 0.7, 0.6, 2.2, 1.9};
    line2 segment{{0.3, 0.7}, {2.9, 1.7}};
    for (const auto &r : ranges) {
        SCOPED_TRACE(r[0]);
        norvane_cad_edge *polyline = norvane_cad_edge_new_newton1(face, 1, 5, uv, nullptr);
        norvane_cad_edge *host = norvane_cad_edge_new(face, 2, 0.0, 1.0, nvtest::line_pcurve, &segment);
        norvane_cad_wire *wire = norvane_cad_wire_new_newton1(cad, 3, 5, xyz);
        ASSERT_NE(polyline, nullptr);
        ASSERT_NE(host, nullptr);
        ASSERT_NE(wire, nullptr);
        // Step 0 uses the first two numbers of the row and step 1 the last two, so the second pass
        // checks the ends after two changes of range.
        for (int step = 0; step < 2; ++step) {
            const double t0 = r[2 * step], t1 = r[2 * step + 1];
            ASSERT_EQ(norvane_cad_edge_set_range(polyline, t0, t1), 0);
            ASSERT_EQ(norvane_cad_edge_set_range(host, t0, t1), 0);
            ASSERT_EQ(norvane_cad_wire_set_range(wire, t0, t1), 0);

            int32_t count = 0;
            const double *st = nullptr, *suv = nullptr, *sxyz = nullptr;
            // The support arrays are fetched again after each change of range, so the checks do
            // not rest on pointers obtained before it.
            ASSERT_EQ(norvane_cad_edge_get_support_vertices(polyline, &count, &st, &suv, &sxyz), 0);
            ASSERT_EQ(count, 5);
            EXPECT_EQ(st[0], t0);
            EXPECT_EQ(st[4], t1);
            for (int k = 1; k < 5; ++k) EXPECT_LT(st[k - 1], st[k]);
            double p[2], q[3];
            ASSERT_EQ(norvane_cad_edge_curve(polyline, t0, p, nullptr, nullptr), 0);
            EXPECT_EQ(p[0], uv[0]);
            EXPECT_EQ(p[1], uv[1]);
            ASSERT_EQ(norvane_cad_edge_curve(polyline, t1, p, nullptr, nullptr), 0);
            // Entries 8 and 9 are the (u, v) of the fifth and last point; the wire check further
            // down likewise reads its last point from entry 12 on.
            EXPECT_EQ(p[0], uv[8]);
            EXPECT_EQ(p[1], uv[9]);
            ASSERT_EQ(norvane_cad_edge_curve3d(polyline, t1, q), 0);
            EXPECT_EQ(q[0], uv[8]);
            EXPECT_EQ(q[1], uv[9]);

            ASSERT_EQ(norvane_cad_edge_curve(host, t0, p, nullptr, nullptr), 0);
            EXPECT_EQ(p[0], segment.a[0]);
            EXPECT_EQ(p[1], segment.a[1]);
            ASSERT_EQ(norvane_cad_edge_curve(host, t1, p, nullptr, nullptr), 0);
            EXPECT_EQ(p[0], segment.b[0]);
            EXPECT_EQ(p[1], segment.b[1]);

            const double *wt = nullptr, *wxyz = nullptr;
            ASSERT_EQ(norvane_cad_wire_get_support_vertices(wire, &count, &wt, &wxyz), 0);
            ASSERT_EQ(count, 5);
            EXPECT_EQ(wt[0], t0);
            EXPECT_EQ(wt[4], t1);
            ASSERT_EQ(norvane_cad_wire_curve(wire, t1, q, nullptr, nullptr), 0);
            for (int c = 0; c < 3; ++c) EXPECT_EQ(q[c], xyz[12 + c]);
            ASSERT_EQ(norvane_cad_wire_curve(wire, t0, q, nullptr, nullptr), 0);
            for (int c = 0; c < 3; ++c) EXPECT_EQ(q[c], xyz[c]);
        }
        norvane_cad_edge_delete(polyline);
        norvane_cad_edge_delete(host);
        norvane_cad_wire_delete(wire);
    }
}

// The clone of a clone must not depend on the handle in between. The first clone gets another
// range, is cloned and then deleted; the second still has the attributes, the face and the range
// [10, 20], and names the first input as its original.
TEST_F(CadEdge, ClonesAreDetachedCopiesThatResolveToTheInputEdge)
{
    line2 l{{0, 0}, {1, 1}};
    norvane_cad_edge *input = norvane_cad_edge_new(face, 4, 0.0, 1.0, nvtest::line_pcurve, &l);
    norvane_cad_edge_set_tag(input, 40);
    norvane_cad_edge_set_extremities(input, 11, 12);
    norvane_cad_edge_set_extremities_tag(input, 21, 22);
    norvane_cad_edge_set_uv_extremities(input, 31, 32);
    norvane_cad_edge_set_property(input, NORVANE_CAD_EDGE_PROPERTY_FIXED);
    norvane_cad_edge_set_coorientation(input, -1);
    norvane_cad_edge_set_degenerated(input, 1);
    norvane_cad_edge_add_original_id(input, 400);

    norvane_cad_edge *first = norvane_cad_edge_clone(input);
    ASSERT_NE(first, nullptr);
    // A clone knows its face but does not enter the face's list, so the count stays 1 and the test
    // deletes both clones itself.
    EXPECT_EQ(edge_count(face), 1);
    ASSERT_EQ(norvane_cad_edge_set_range(first, 10.0, 20.0), 0);
    norvane_cad_edge *second = norvane_cad_edge_clone(first);
    ASSERT_NE(second, nullptr);
    norvane_cad_edge_delete(first);

    norvane_cad_face *owner = nullptr;
    norvane_cad_edge_get_face(second, &owner);
    EXPECT_EQ(owner, face);
    int32_t a = 0, b = 0;
    norvane_cad_edge_get_tag(second, &a);
    EXPECT_EQ(a, 40);
    norvane_cad_edge_get_extremities(second, &a, &b);
    // Packs the two numbers into one, 11 * 100 + 12 = 1112, so that swapped ends would fail as
    // well.
    EXPECT_EQ(a * 100 + b, 1112);
    norvane_cad_edge_get_extremities_tag(second, &a, &b);
    EXPECT_EQ(a * 100 + b, 2122);
    norvane_cad_edge_get_uv_extremities(second, &a, &b);
    EXPECT_EQ(a * 100 + b, 3132);
    norvane_cad_edge_query_property(second, NORVANE_CAD_EDGE_PROPERTY_FIXED, &a);
    EXPECT_EQ(a, 1);
    norvane_cad_edge_get_coorientation(second, &a);
    EXPECT_EQ(a, -1);
    norvane_cad_edge_get_degenerated(second, &a);
    EXPECT_EQ(a, 1);
    // Two ids: the edge's own 4 and the added 400.
    norvane_cad_edge_get_original_id_count(second, &a);
    EXPECT_EQ(a, 2);

    // The clone of the re-parametrised clone maps t in [10, 20] onto the input's [0, 1].
    double uv[2];
    norvane_cad_edge_curve(second, 15.0, uv, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(uv[0], 0.5);
    norvane_cad_edge *original = nullptr;
    double ot = 0, range[2];
    ASSERT_EQ(norvane_cad_edge_get_original_geometry(second, 15.0, &original, &ot, range), 0);
    EXPECT_EQ(original, input);
    EXPECT_DOUBLE_EQ(ot, 0.5);
    // The range reported is that of the original, [0, 1], not the [10, 20] of the clone that was
    // asked.
    EXPECT_EQ(range[0], 0.0);
    EXPECT_EQ(range[1], 1.0);
    norvane_cad_edge_delete(second);
}

// Deleting the middle edge closes the gap: the third edge moves to position 2. Code that holds
// positions rather than handles has to read them again after a deletion.
TEST_F(CadEdge, DeleteUnlinksTheHandleFromItsFace)
{
    const double a[2] = {0, 0}, b[2] = {1, 0}, c[2] = {1, 1};
    norvane_cad_edge *e1 = norvane_cad_edge_new_segment(face, 1, a, b);
    norvane_cad_edge *e2 = norvane_cad_edge_new_segment(face, 2, b, c);
    norvane_cad_edge *e3 = norvane_cad_edge_new_segment(face, 3, c, a);
    ASSERT_EQ(norvane_cad_edge_delete(e2), 0);
    EXPECT_EQ(edge_count(face), 2);
    norvane_cad_edge *at = nullptr;
    norvane_cad_face_get_edge(face, 1, &at);
    EXPECT_EQ(at, e1);
    norvane_cad_face_get_edge(face, 2, &at);
    EXPECT_EQ(at, e3);
    EXPECT_EQ(norvane_cad_edge_delete(nullptr), 0);
}

// When the parameter plane of a face is scaled, shifted or has its axes swapped, an edge put
// through the same map must still trace the same 3D curve. The mapped face undoes the change that
// the image edge applies, so both edges agree in space while their (u, v) differ.
TEST_F(CadEdge, AfftransEdgesFollowTheirPafftransFace)
{
    norvane_cad_face *old_face = norvane_cad_face_new(cad, 2, nvtest::saddle_surface, nullptr);
    circle2 c{{0.2, 0.4}, 0.3};
    norvane_cad_edge *edge = norvane_cad_edge_new(old_face, 6, 0.0, 2 * M_PI, nvtest::circle_pcurve, &c);
    norvane_cad_edge_set_support_vertex_count(edge, 1);
    const double suv[2] = {0.5, 0.4};
    norvane_cad_edge_set_support_vertex(edge, 1, 0.0, suv, nullptr);

    struct {
        int32_t swap;
        // Both rows describe the scale (2, -0.5), written as 2 by 2 matrices by rows. Without a
        // swap (u, v) goes to (2u, -0.5v); with it, to (2v, -0.5u). The offset is added
        // afterwards.
        double matrix[4];
    } cases[] = {{0, {2.0, 0.0, 0.0, -0.5}}, {1, {0.0, 2.0, -0.5, 0.0}}};
    const double scale[2] = {2.0, -0.5}, offset[2] = {3.0, 1.0};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.swap);
        norvane_cad_face *mapped = norvane_cad_face_new_pafftrans(nullptr, old_face, 3, scale, offset, k.swap, 0);
        ASSERT_NE(mapped, nullptr);
        // With no matrix the scale alone makes the map. In the swapped case the matrix is given
        // along with the scale, and the expected values come from the matrix and the offset only.
        norvane_cad_edge *image = norvane_cad_edge_new_afftrans(mapped, edge, k.swap ? k.matrix : nullptr,
                                                                 scale, offset);
        ASSERT_NE(image, nullptr);
        norvane_cad_face *owner = nullptr;
        norvane_cad_edge_get_face(image, &owner);
        EXPECT_EQ(owner, mapped);
        // The image names the mapped face as its owner without being in its list, so it is deleted
        // separately at the end of the round.
        EXPECT_EQ(edge_count(mapped), 0);
        int32_t id = 0;
        norvane_cad_edge_get_id(image, &id);
        EXPECT_EQ(id, 6);

        for (double t : {0.0, 1.0, 2.5, 5.0}) {
            double p[2], d1[2], q[2], e1[2], x1[3], x2[3];
            ASSERT_EQ(norvane_cad_edge_curve(edge, t, p, d1, nullptr), 0);
            ASSERT_EQ(norvane_cad_edge_curve(image, t, q, e1, nullptr), 0);
            const double *m = k.matrix;
            EXPECT_NEAR(q[0], m[0] * p[0] + m[1] * p[1] + offset[0], 1e-14);
            EXPECT_NEAR(q[1], m[2] * p[0] + m[3] * p[1] + offset[1], 1e-14);
            // Derivatives go through the matrix only, as a constant offset adds nothing to them.
            EXPECT_NEAR(e1[0], m[0] * d1[0] + m[1] * d1[1], 1e-14);
            EXPECT_NEAR(e1[1], m[2] * d1[0] + m[3] * d1[1], 1e-14);
            // The same 3D curve.
            ASSERT_EQ(norvane_cad_edge_curve3d(edge, t, x1), 0);
            ASSERT_EQ(norvane_cad_edge_curve3d(image, t, x2), 0);
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(x1[j], x2[j], 1e-12);
        }
        int32_t count = 0;
        const double *iuv = nullptr;
        norvane_cad_edge_get_support_vertices(image, &count, nullptr, &iuv, nullptr);
        ASSERT_EQ(count, 1);
        // Support points are mapped like the curve: (0.5, 0.4) becomes (4, 0.8) without the swap
        // and (3.8, 0.75) with it.
        EXPECT_DOUBLE_EQ(iuv[0], k.matrix[0] * 0.5 + k.matrix[1] * 0.4 + 3.0);
        EXPECT_DOUBLE_EQ(iuv[1], k.matrix[2] * 0.5 + k.matrix[3] * 0.4 + 1.0);

        norvane_cad_edge *original = nullptr;
        double ot = 0;
        norvane_cad_edge_get_original_geometry(image, 1.0, &original, &ot, nullptr);
        // The original is the source edge at the same t, since the map acts on (u, v) and leaves
        // the parameter alone.
        EXPECT_EQ(original, edge);
        EXPECT_EQ(ot, 1.0);
        norvane_cad_edge_delete(image);
        norvane_cad_face_delete(mapped);
    }
    // The second row is twice the first, so the determinant 1 * 4 - 2 * 2 is 0 and the map is
    // refused.
    const double singular[4] = {1, 2, 2, 4};
    EXPECT_EQ(norvane_cad_edge_new_afftrans(face, edge, singular, nullptr, nullptr), nullptr);
}

// A polyline may carry, for each of its points, a source edge and the parameter on it. A query
// between two points with the same source interpolates. Between points with different sources it
// takes the nearer one and continues that source's own trend, held inside the source's range.
TEST_F(CadEdge, Newton1WithEaMapsOntoTheSourceEdges)
{
    line2 la{{0, 0}, {1, 0}};
    line2 lb{{1, 0}, {1, 1}};
    norvane_cad_edge *a = norvane_cad_edge_new(face, 10, 0.0, 10.0, nvtest::line_pcurve, &la);
    norvane_cad_edge *b = norvane_cad_edge_new(face, 11, 0.0, 4.0, nvtest::line_pcurve, &lb);
    // Sources are a clone of a (deleted below) and b itself.
    norvane_cad_edge *a_clone = norvane_cad_edge_clone(a);
    norvane_cad_face *out = norvane_cad_face_new(cad, 2, nvtest::plane_surface, &plane);
    const double uv[10] = {0, 0, 1, 0, 2, 0, 3, 0, 4, 0};  // s = 0, 1, 2, 3, 4
    norvane_cad_edge *const sources[5] = {a_clone, a_clone, a_clone, b, b};
    const double st[5] = {0.0, 5.0, 10.0, 2.0, 4.0};
    norvane_cad_edge *edge = norvane_cad_edge_new_newton1_with_ea(out, 20, 5, uv, nullptr, sources, st);
    ASSERT_NE(edge, nullptr);
    // Deleted before the queries on purpose: the answers must name a itself, so the polyline may
    // not lean on the clone it was given.
    norvane_cad_edge_delete(a_clone);

    struct {
        double t;
        norvane_cad_edge *original;
        double original_t;
        double range_max;
    } cases[] = {
        {0.0, a, 0.0, 10.0}, {1.0, a, 5.0, 10.0}, {0.5, a, 2.5, 10.0},  // interpolated on one edge
        {2.0, a, 10.0, 10.0}, {3.0, b, 2.0, 4.0}, {4.0, b, 4.0, 4.0},  // at the points
        {2.25, a, 10.0, 10.0},                                        // nearer point's edge, clamped
        {2.75, b, 1.5, 4.0},                                          // nearer point's edge, trend of b
        {3.5, b, 3.0, 4.0},
    };
    for (const auto &c : cases) {
        norvane_cad_edge *original = nullptr;
        double ot = -1, range[2] = {-1, -1};
        ASSERT_EQ(norvane_cad_edge_get_original_geometry(edge, c.t, &original, &ot, range), 0);
        EXPECT_EQ(original, c.original) << c.t;
        EXPECT_NEAR(ot, c.original_t, 1e-14) << c.t;
        EXPECT_EQ(range[0], 0.0);
        EXPECT_EQ(range[1], c.range_max);
    }

    // After re-parametrisation the mapping follows the new t.
    ASSERT_EQ(norvane_cad_edge_set_range(edge, 0.0, 1.0), 0);
    norvane_cad_edge *original = nullptr;
    double ot = 0;
    // 0.125 of the total length 4 is 0.5 in the old parameter, which was 2.5 on a in the table
    // above.
    norvane_cad_edge_get_original_geometry(edge, 0.125, &original, &ot, nullptr);
    EXPECT_EQ(original, a);
    EXPECT_NEAR(ot, 2.5, 1e-14);

    // Null sources fall back on their neighbours.
    norvane_cad_edge *const partial[3] = {a, nullptr, nullptr};
    const double pt[3] = {4.0, 0.0, 0.0};
    const double puv[6] = {0, 0, 1, 0, 2, 0};
    norvane_cad_edge *fallback = norvane_cad_edge_new_newton1_with_ea(out, 21, 3, puv, nullptr, partial, pt);
    ASSERT_NE(fallback, nullptr);
    norvane_cad_edge_get_original_geometry(fallback, 1.8, &original, &ot, nullptr);
    EXPECT_EQ(original, a);
    EXPECT_EQ(ot, 4.0);
    // Without any source the edge is its own original.
    norvane_cad_edge *const none[2] = {nullptr, nullptr};
    norvane_cad_edge *self = norvane_cad_edge_new_newton1_with_ea(out, 22, 2, puv, nullptr, none, pt);
    norvane_cad_edge_get_original_geometry(self, 0.5, &original, &ot, nullptr);
    EXPECT_EQ(original, self);
    EXPECT_EQ(ot, 0.5);
}

// Support vertices are numbered from 1 in the setter, while the arrays read back start at 0.
// Vertex 2 is therefore t[1], uv[2] and uv[3], and xyz[3] to xyz[5].
TEST_F(CadEdge, SupportVertexSetters)
{
    line2 l{{0, 0}, {1, 0}};
    norvane_cad_edge *edge = norvane_cad_edge_new(face, 1, 0.0, 1.0, nvtest::line_pcurve, &l);
    int32_t count = -1;
    // The three pointers start at a valid address, so the nulls expected from an edge without
    // support must have been written by the call.
    const double *t = &plane.origin[0], *uv = &plane.origin[0], *xyz = &plane.origin[0];
    ASSERT_EQ(norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(uv, nullptr);
    EXPECT_EQ(xyz, nullptr);

    ASSERT_EQ(norvane_cad_edge_set_support_vertex_count(edge, 3), 0);
    const double p[2] = {0.5, 0.0}, q[3] = {0.5, 0.0, 0.0};
    ASSERT_EQ(norvane_cad_edge_set_support_vertex(edge, 2, 0.5, p, q), 0);
    ASSERT_EQ(norvane_cad_edge_set_support_vertex(edge, 3, 1.0, nullptr, nullptr), 0);
    // With three vertices the numbers 1 to 3 are accepted; 4 and 0 lie just outside on either
    // side.
    EXPECT_EQ(norvane_cad_edge_set_support_vertex(edge, 4, 1.0, nullptr, nullptr), -1);
    EXPECT_EQ(norvane_cad_edge_set_support_vertex(edge, 0, 1.0, nullptr, nullptr), -1);
    norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(t[1], 0.5);
    EXPECT_EQ(t[2], 1.0);
    EXPECT_EQ(uv[2], 0.5);
    EXPECT_EQ(uv[4], 0.0);  // zeroed, kept by the null
    EXPECT_EQ(xyz[3], 0.5);

    ASSERT_EQ(norvane_cad_edge_set_support_vertex_count(edge, 0), 0);
    norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(norvane_cad_edge_set_support_vertex_count(edge, -1), -1);

    // A failing reallocation keeps the old support.
    norvane_cad_edge_set_support_vertex_count(edge, 2);
    norvane_cad_edge_set_support_vertex(edge, 1, 0.25, nullptr, nullptr);
    // Makes the allocation inside the next call fail. That call must report -5 and leave the two
    // old vertices in place, 0.25 included. The reset follows at once so that the later calls run
    // with normal allocation.
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(norvane_cad_edge_set_support_vertex_count(edge, 5), -5);
    norvane_alloc_test_reset();
    norvane_cad_edge_get_support_vertices(edge, &count, &t, nullptr, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(t[0], 0.25);
}

// A 3D line along x at the height found in the user data. Any height other than 0 tells it apart
// from the same edge evaluated through the xy plane.
int line3d(double t, double xyz[3], void *user_data)
{
    const double z = *static_cast<double *>(user_data);
    xyz[0] = t;
    xyz[1] = 0.0;
    xyz[2] = z;
    return 0;
}

// The explicit curve and the surface disagree on purpose, z = 0.125 against z = 0, so z shows
// which one was used. Setting a null curve brings back the evaluation through the surface.
TEST_F(CadEdge, ExplicitThreeDCurveTakesPrecedence)
{
    line2 l{{0, 0}, {1, 0}};
    norvane_cad_edge *edge = norvane_cad_edge_new(face, 1, 0.0, 1.0, nvtest::line_pcurve, &l);
    double z = 0.125;
    ASSERT_EQ(norvane_cad_edge_set_curve3d(edge, line3d, &z), 0);
    int32_t has = 0;
    norvane_cad_edge_has_curve3d(edge, &has);
    EXPECT_EQ(has, 1);
    norvane_cad_curve3d_function function = nullptr;
    void *data = nullptr;
    norvane_cad_edge_get_curve3d(edge, &function, &data);
    EXPECT_EQ(function, line3d);
    EXPECT_EQ(data, &z);
    double xyz[3];
    ASSERT_EQ(norvane_cad_edge_curve3d(edge, 0.5, xyz), 0);
    EXPECT_EQ(xyz[2], 0.125);
    norvane_cad_edge_set_curve3d(edge, nullptr, nullptr);
    norvane_cad_edge_get_curve3d(edge, &function, &data);
    EXPECT_EQ(function, nullptr);
    ASSERT_EQ(norvane_cad_edge_curve3d(edge, 0.5, xyz), 0);
    EXPECT_EQ(xyz[2], 0.0);
}

// The limits on u and v belong to the face, not to the edge. The pcurve runs on to u = 1.5 outside
// its range, and x = 1 rather than 1.5 shows that the clamp comes before the surface evaluation.
TEST_F(CadEdge, EdgeCurve3dClampsIntoTheFaceRangeAndRetries)
{
    const double ur[2] = {0.0, 1.0}, vr[2] = {0.0, 1.0};
    norvane_cad_face_set_surface_parametric_range(face, ur, vr);
    line2 l{{0, 0}, {1, 0}};
    norvane_cad_edge *edge = norvane_cad_edge_new(face, 1, 0.0, 1.0, nvtest::line_pcurve, &l);
    double xyz[3];
    ASSERT_EQ(norvane_cad_edge_curve3d(edge, 1.5, xyz), 0);  // uv (1.5, 0) is clamped to (1, 0)
    EXPECT_EQ(xyz[0], 1.0);
}

// Pcurve data that counts its own copies. The line must stay the first member, because line_pcurve
// reads the start of the record as a line2. The counters are pointers, so all copies add to the
// same two totals.
struct counted_line {
    line2 line;
    int *clones;
    int *deletes;
    bool fail_clone;
};

void *clone_counted_line(void *data)
{
    auto *c = static_cast<counted_line *>(data);
    // Returns before anything is counted or allocated, so a refused copy leaves no trace of its
    // own in the totals or in the live blocks.
    if (c->fail_clone) return nullptr;
    ++*c->clones;
    auto *copy = static_cast<counted_line *>(norvane_malloc(sizeof(counted_line)));
    *copy = *c;
    return copy;
}

void delete_counted_line(void *data)
{
    // The counter is reached through the record, so it has to be raised before the record is
    // freed.
    ++*static_cast<counted_line *>(data)->deletes;
    norvane_free(data);
}

// An edge with a clone and a delete function owns its data. Each copy made from it gets its own
// record, and each record is released once, when its handle is deleted.
TEST_F(CadEdge, PcurveUserDataIsClonedForCopiesAndDeletedOnce)
{
    int clones = 0, deletes = 0;
    auto *data = static_cast<counted_line *>(norvane_malloc(sizeof(counted_line)));
    *data = counted_line{{{0, 0}, {1, 0}}, &clones, &deletes, false};
    // line_pcurve reads the line2 at the start of the record.
    norvane_cad_edge *edge = norvane_cad_edge_new(face, 1, 0.0, 1.0, nvtest::line_pcurve, data);
    // Both functions are set before the first copy, because the clone and the affine image below
    // rely on them to duplicate the record.
    norvane_cad_edge_set_delete_function(edge, delete_counted_line);
    norvane_cad_edge_set_clone_function(edge, clone_counted_line);
    norvane_cad_edge *clone = norvane_cad_edge_clone(edge);
    const double scale[2] = {2.0, 2.0};
    norvane_cad_face *mapped = norvane_cad_face_new_pafftrans(nullptr, face, 2, scale, nullptr, 0, 0);
    norvane_cad_edge *image = norvane_cad_edge_new_afftrans(mapped, edge, nullptr, scale, nullptr);
    ASSERT_NE(clone, nullptr);
    ASSERT_NE(image, nullptr);
    // One copy for the clone and one for the affine image.
    EXPECT_EQ(clones, 2);
    ASSERT_EQ(norvane_cad_edge_delete(edge), 0);
    EXPECT_EQ(deletes, 1);
    double uv[2];
    ASSERT_EQ(norvane_cad_edge_curve(image, 0.5, uv, nullptr, nullptr), 0);  // its own copy
    // The source edge and its record are gone by now; the image still gives u = 0.5 * 2 = 1 from
    // its own copy.
    EXPECT_EQ(uv[0], 1.0);
    norvane_cad_edge_delete(clone);
    norvane_cad_edge_delete(image);
    norvane_cad_face_delete(mapped);
    // One release for the source and one for each of the two copies, so none is missed and none
    // happens twice.
    EXPECT_EQ(deletes, 3);

    auto *failing = static_cast<counted_line *>(norvane_malloc(sizeof(counted_line)));
    *failing = counted_line{{{0, 0}, {1, 0}}, &clones, &deletes, true};
    norvane_cad_edge *other = norvane_cad_edge_new(face, 2, 0.0, 1.0, nvtest::line_pcurve, failing);
    norvane_cad_edge_set_delete_function(other, delete_counted_line);
    norvane_cad_edge_set_clone_function(other, clone_counted_line);
    // The live block count before the failing clone shows that the half-made handle is given back.
    // The delete total must also stay at 3, as no record was copied and the source keeps its own.
    const int64_t live = norvane_alloc_test_live_blocks();
    EXPECT_EQ(norvane_cad_edge_clone(other), nullptr);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
    EXPECT_EQ(deletes, 3);
}

// Wires ------------------------------------------------------------------------

int helix(double t, double xyz[3], double d1[3], double d2[3], void *)
{
    nvtest::set3(xyz, std::cos(t), std::sin(t), 0.5 * t);
    nvtest::set3(d1, -std::sin(t), std::cos(t), 0.5);
    nvtest::set3(d2, -std::cos(t), -std::sin(t), 0.0);
    return 0;
}

// Wires are free 3D curves of the cad and follow the same rules as edges, with lengths measured in
// space. The helix checks a change of range with slope 2 pi, so the second derivative gains 4 pi
// squared; the polyline checks lengths, joints and copies.
TEST_F(CadEdge, WiresEvaluateReparametriseAndCopy)
{
    norvane_cad_wire *wire = norvane_cad_wire_new(cad, 3, 0.0, 2 * M_PI, helix, nullptr);
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(norvane_cad_wire_new(cad, 3, 1.0, 0.0, helix, nullptr), nullptr);
    ASSERT_EQ(norvane_cad_wire_set_range(wire, 0.0, 1.0), 0);
    double p[3], d1[3], d2[3], q[3], e1[3], e2[3];
    ASSERT_EQ(norvane_cad_wire_curve(wire, 0.25, p, d1, d2), 0);
    helix(M_PI / 2, q, e1, e2, nullptr);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(p[k], q[k], 1e-14);
        EXPECT_NEAR(d1[k], 2 * M_PI * e1[k], 1e-13);
        EXPECT_NEAR(d2[k], 4 * M_PI * M_PI * e2[k], 1e-12);
    }

    const double pts[9] = {0, 0, 0, 3, 4, 0, 3, 4, 12};  // lengths 5, 12
    norvane_cad_wire *poly = norvane_cad_wire_new_newton1(cad, 4, 3, pts);
    ASSERT_NE(poly, nullptr);
    double t0, t1;
    norvane_cad_wire_get_range(poly, &t0, &t1);
    EXPECT_EQ(t1, 17.0);
    int32_t count = 0;
    const double *st = nullptr, *sx = nullptr;
    norvane_cad_wire_get_support_vertices(poly, &count, &st, &sx);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(st[1], 5.0);
    // t = 11 is 6 past the joint at 5, on the vertical piece of length 12, so z = 6 and the
    // derivative is the unit vector along z.
    ASSERT_EQ(norvane_cad_wire_curve(poly, 11.0, p, d1, d2), 0);
    EXPECT_DOUBLE_EQ(p[2], 6.0);
    EXPECT_DOUBLE_EQ(d1[2], 1.0);
    EXPECT_EQ(d2[2], 0.0);
    ASSERT_EQ(norvane_cad_wire_curve(poly, 5.0, p, nullptr, nullptr), 0);
    EXPECT_EQ(p[0], 3.0);
    EXPECT_EQ(p[1], 4.0);
    EXPECT_EQ(p[2], 0.0);

    // A copy is detached until attached, and maps back onto its source.
    norvane_cad_wire_set_tag(poly, 8);
    norvane_cad_wire *copy = norvane_cad_wire_new_copy(poly);
    ASSERT_NE(copy, nullptr);
    norvane_cad_get_wire_count(cad, &count);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(norvane_cad_wire_attach(copy, cad), 0);
    // A wire can be attached only once; the second try is refused and the count stays at 3.
    EXPECT_EQ(norvane_cad_wire_attach(copy, cad), -1);
    norvane_cad_get_wire_count(cad, &count);
    EXPECT_EQ(count, 3);
    int32_t tag = 0;
    norvane_cad_wire_get_tag(copy, &tag);
    EXPECT_EQ(tag, 8);
    norvane_cad_wire_set_range(copy, 0.0, 1.0);
    norvane_cad_wire *original = nullptr;
    double ot = 0, range[2];
    norvane_cad_wire_get_original_geometry(copy, 0.5, &original, &ot, range);
    EXPECT_EQ(original, poly);
    // The copy now runs over [0, 1], so its middle is half of the source's length 17, which is
    // 8.5.
    EXPECT_DOUBLE_EQ(ot, 8.5);
    EXPECT_EQ(range[1], 17.0);
    ASSERT_EQ(norvane_cad_wire_delete(poly), 0);
    norvane_cad_get_wire_count(cad, &count);
    EXPECT_EQ(count, 2);
    norvane_cad_wire *second = nullptr;
    norvane_cad_get_wire(cad, 2, &second);
    // Deleting the source closes the gap in the cad's list, so the copy, attached third, is now at
    // position 2.
    EXPECT_EQ(second, copy);
}

}  // namespace
