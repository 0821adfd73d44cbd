// The intersection tests of the post-processor: the classification of
// element pairs and of elements against wire edges (one table, each case
// also under random rigid motions and scalings), the triangle-triangle test
// against a brute-force check, the element normals, the grid of element
// boxes and its refresh, and the quasi-Newton projection onto a face.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/vec3.h"
#include "norvane/cad.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_normals.h"
#include "postproc/mpp_prepare.h"
#include "support/models.h"
#include "support/mpp_fixture.h"

namespace {

using point = std::array<double, 3>;

// A rigid motion with a scaling: x -> s R x + d.
struct motion {
    // The matrix is stored by rows and starts as the identity, so motion{} leaves a point where it
    // is. The tests use that for the unmoved run of a case.
    double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double s = 1.0;
    double d[3] = {0, 0, 0};
    // Rotates, then scales, then shifts. The shift is added after the scaling, so a caller who
    // changes s has to adapt d as well.
    point apply(const point &x) const
    {
        point y;
        for (int i = 0; i < 3; ++i) y[i] = s * (R[3 * i] * x[0] + R[3 * i + 1] * x[1] + R[3 * i + 2] * x[2]) + d[i];
        return y;
    }
};

// Draws a rotation, a scale between 1e-3 and 1e3 and a shift. The generator is passed by reference
// and advances, so repeated calls give different motions, while a fixed seed repeats the whole
// series.
motion random_motion(std::mt19937 &rng)
{
    std::normal_distribution<double> normal;
    double q[4], n = 0;
    // Four normal deviates, divided by their length, give a unit quaternion whose direction is
    // uniform, and so a rotation without a preferred axis.
    for (double &c : q) c = normal(rng), n += c * c;
    n = std::sqrt(n);
    for (double &c : q) c /= n;
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    motion m;
    // The usual matrix of a unit quaternion, with w as the real part. For w = 1 and x = y = z = 0
    // it is the identity. The division above is needed, as any other length would make this no
    // pure rotation.
    const double R[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                         2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                         2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    std::copy(R, R + 9, m.R);
    // The exponent is drawn evenly, not the scale, so small scales come up as often as large ones.
    // It must be set before the shift, which is a multiple of it.
    m.s = std::pow(10.0, std::uniform_real_distribution<double>(-3.0, 3.0)(rng));
    // At most 100 times the scale along each axis. The shift thus stays in proportion to the
    // triangles, and the rounding it causes is about equally large, relative to them, at every
    // scale.
    for (double &c : m.d) c = std::uniform_real_distribution<double>(-100.0, 100.0)(rng) * m.s;
    return m;
}

// One case: points, two triangles (corner indices into the points) with
// their tags, or a triangle and an edge.
struct predicate_case {
    const char *name;
    std::vector<point> points;
    std::array<int, 3> first;
    std::array<int, 3> second;  // {-1, ...} for an edge case
    // Read when second starts with -1. The triangle pairs leave it empty.
    std::array<int, 2> edge;
    // The first tag goes to the first triangle and the second to the other one. An edge case
    // leaves the second unused.
    uint32_t tags[2];
    // The answer of classify in one table, and an MPP_MEETS value in the other.
    int expected;
};

// A right triangle in the plane z = 0, ordered so that its normal points along +z. It is the first
// element of every case, and a point of the plane lies inside it when x > 0, y > 0 and x + y < 1.
const point A = {0, 0, 0}, B = {1, 0, 0}, C = {0, 1, 0};

std::vector<predicate_case> cases()
{
    return {
        {"disjoint", {A, B, C, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {0, 1, 2}, {3, 4, 5}, {}, {1, 1}, 0},
        {"touching_at_a_vertex", {A, B, C, {-1, 0, 0.5}, {0, -1, 0.5}}, {0, 1, 2}, {0, 3, 4}, {}, {1, 1}, 0},
        {"opposite_side_piercing", {A, B, C, {0.3, 0.3, 1}, {0.3, 0.3, -1}}, {0, 1, 2}, {0, 3, 4}, {}, {1, 1}, 1},
        {"crossing", {A, B, C, {0.25, 0.25, -1}, {0.25, 0.25, 1}, {-1, -1, 0}}, {0, 1, 2}, {3, 4, 5}, {}, {1, 1}, 1},
        {"identical", {A, B, C}, {0, 1, 2}, {1, 2, 0}, {}, {1, 2}, 0},
        {"coplanar_overlap_same_tag", {A, B, C, {0.3, 0.3, 0}}, {0, 1, 2}, {0, 1, 3}, {}, {1, 1}, 0},
        {"coplanar_overlap_other_tag", {A, B, C, {0.3, 0.3, 0}}, {0, 1, 2}, {0, 1, 3}, {}, {1, 2}, 3},
        {"neighbours_across_a_side", {A, B, C, {1, 1, 0}}, {0, 1, 2}, {1, 3, 2}, {}, {1, 2}, 0},
        {"wire_on_a_side", {A, B, C}, {0, 1, 2}, {-1, 0, 0}, {0, 1}, {1, 1}, 3},
        {"wire_leaving_a_corner_above", {A, B, C, {0.2, 0.2, 1}}, {0, 1, 2}, {-1, 0, 0}, {0, 3}, {1, 1}, 0},
        {"wire_leaving_a_corner_below", {A, B, C, {0.2, 0.2, -1}}, {0, 1, 2}, {-1, 0, 0}, {0, 3}, {1, 1}, 0},
        {"wire_running_into_the_element", {A, B, C, {0.3, 0.3, -1e-11}}, {0, 1, 2}, {-1, 0, 0}, {0, 3}, {1, 1}, 4},
        {"wire_through_the_element", {A, B, C, {0.2, 0.3, -1}, {0.2, 0.3, 1}}, {0, 1, 2}, {-1, 0, 0}, {3, 4}, {1, 1}, 1},
        {"wire_beside_the_element", {A, B, C, {0.8, 0.8, -1}, {0.8, 0.8, 1}}, {0, 1, 2}, {-1, 0, 0}, {3, 4}, {1, 1}, 0},
    };
}

struct MppPredicates : nvtest::mpp_fixture {
    // The case's context: its points moved, its triangles and edge, their
    // normals and the box.  The classification's answer.
    int classify(const predicate_case &c, const motion &m)
    {
        // Each case starts from an empty context, so its ids begin at 1 again. The last one stays
        // in ctx, where a test can go on using it after the call.
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        for (const point &p : c.points) {
            const point q = m.apply(p);
            add_vertex(q[0], q[1], q[2]);
        }
        // The tables count points from 0 and the context counts vertices from 1.
        auto id = [](int k) { return static_cast<uint32_t>(k + 1); };
        const uint32_t e1 = add_element({id(c.first[0]), id(c.first[1]), id(c.first[2])}, c.tags[0]);
        uint32_t e2 = 0, edge = 0;
        // A first index of -1 marks an edge case. One of e2 and edge then stays 0, which is no
        // valid id, and the return line uses that to choose the test.
        if (c.second[0] >= 0)
            e2 = add_element({id(c.second[0]), id(c.second[1]), id(c.second[2])}, c.tags[1]);
        else
            edge = add_edge(id(c.edge[0]), id(c.edge[1]));
        // The normals and the box are worked out from the moved points, so this has to follow the
        // last vertex and element. The tolerance below needs the diagonal of that box.
        mpp_compute_element_normals(ctx);
        mpp_compute_bounding_box(ctx);
        // The tolerance is a fraction of the diagonal. A case scaled by 1000 gets a tolerance 1000
        // times as large, and the answer can stay the same.
        const double tol = MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal;
        return e2 ? mpp_element_pair_test(ctx, e1, e2, tol) : mpp_element_wire_edge_test(ctx, e1, edge, tol);
    }
};

TEST_F(MppPredicates, ClassificationsHoldUnderRigidMotionsAndScalings)
{
    // The fixed seed gives the same motions on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (const predicate_case &c : cases()) {
        EXPECT_EQ(classify(c, motion{}), c.expected) << c.name;
        // The 14 cases with one unmoved and 20 moved runs each make 294 classifications.
        for (int k = 0; k < 20; ++k) {
            const motion m = random_motion(rng);
            EXPECT_EQ(classify(c, m), c.expected) << c.name << " moved " << k << " scale " << m.s;
        }
    }
}

// Crossing against contact: what the tests report is a crossing only when
// the two pass through each other; touching at a corner or a side, a
// corner lying on the other triangle, coplanar faces lying on each other
// and a wire edge on a side or in the plane are contacts.  Each case also
// moved and scaled by 1e-9 to 1e9.
std::vector<predicate_case> meeting_cases()
{
    // Lies inside the triangle, as 0.3 + 0.3 = 0.6 < 1.
    const point D = {0.3, 0.3, 0.0};
    // The misfit case has corners 1e-8 above and below the plane, so its sides do pass through it,
    // and it must still count as contact. A wire from a corner to a point 1e-11 below the plane is
    // a crossing all the same. The triangles side by side repeat two corners as points of their
    // own, so they touch along a line without sharing a vertex.
    return {
        {"disjoint", {A, B, C, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {0, 1, 2}, {3, 4, 5}, {}, {1, 1}, MPP_MEETS_NOTHING},
        {"crossing", {A, B, C, {0.25, 0.25, -1}, {0.25, 0.25, 1}, {-1, -1, 0}}, {0, 1, 2}, {3, 4, 5}, {}, {1, 2},
         MPP_MEETS_CROSSING},
        {"opposite_side_piercing", {A, B, C, {0.3, 0.3, 1}, {0.3, 0.3, -1}}, {0, 1, 2}, {0, 3, 4}, {}, {1, 2},
         MPP_MEETS_CROSSING},
        {"corner_on_the_interior", {A, B, C, D, {0.3, 1, 1}, {1, 0.3, 1}}, {0, 1, 2}, {3, 4, 5}, {}, {1, 2},
         MPP_MEETS_CONTACT},
        {"side_on_the_interior", {A, B, C, {0.1, 0.2, 0}, {0.2, 0.1, 0}, {0.5, 0.5, 1}}, {0, 1, 2}, {3, 4, 5}, {},
         {1, 2}, MPP_MEETS_CONTACT},
        {"coplanar_lying_on_each_other", {A, B, C, {0.2, -0.2, 0}, {0.8, 0.4, 0}, {-0.1, 0.6, 0}}, {0, 1, 2},
         {3, 4, 5}, {}, {1, 2}, MPP_MEETS_CONTACT},
        {"coplanar_overlap_other_tag", {A, B, C, D}, {0, 1, 2}, {0, 1, 3}, {}, {1, 2}, MPP_MEETS_CONTACT},
        {"lying_on_each_other_a_misfit_apart", {A, B, C, {0.2, -0.2, 1e-8}, {0.8, 0.4, -1e-8}, {-0.1, 0.6, 1e-8}},
         {0, 1, 2}, {3, 4, 5}, {}, {1, 2}, MPP_MEETS_CONTACT},
        {"side_by_side_along_a_line", {A, B, C, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {0, 1, 2}, {3, 5, 4}, {}, {1, 2},
         MPP_MEETS_CONTACT},
        {"wire_on_a_side", {A, B, C}, {0, 1, 2}, {-1, 0, 0}, {0, 1}, {1, 1}, MPP_MEETS_CONTACT},
        {"wire_in_the_plane", {A, B, C, {0.1, 0.1, 0}, {0.4, 0.2, 0}}, {0, 1, 2}, {-1, 0, 0}, {3, 4}, {1, 1},
         MPP_MEETS_CONTACT},
        {"wire_through_the_element", {A, B, C, {0.2, 0.3, -1}, {0.2, 0.3, 1}}, {0, 1, 2}, {-1, 0, 0}, {3, 4}, {1, 1},
         MPP_MEETS_CROSSING},
        {"wire_running_into_the_element", {A, B, C, {0.3, 0.3, -1e-11}}, {0, 1, 2}, {-1, 0, 0}, {0, 3}, {1, 1},
         MPP_MEETS_CROSSING},
    };
}

TEST_F(MppPredicates, ContactsAreToldFromCrossingsAtAnyScale)
{
    std::mt19937 rng(2024);
    for (const predicate_case &c : meeting_cases()) {
        for (int k = 0; k <= 20; ++k) {
            // The run with k = 0 is the unmoved case.
            motion m = k == 0 ? motion{} : random_motion(rng);
            if (k > 0) {
                // Scales from 1e-9 to 1e9, the shift in proportion.
                const double s = std::pow(10.0, std::uniform_real_distribution<double>(-9.0, 9.0)(rng));
                // Divides by the old scale and multiplies by the new one, so m.s may be replaced
                // only afterwards. A shift of 50 at scale 10 becomes 5 at scale 1.
                for (double &d : m.d) d *= s / m.s;
                m.s = s;
            }
            // Also builds the context that the lines below read, which is why the tolerance is
            // taken after it and not before the loop.
            const int test = classify(c, m);
            const double tol = MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal;
            // In a fresh context the triangles have the ids 1 and 2, and a wire edge has the id 1
            // among the edges. The pair is classified from the geometry with a tolerance, whereas
            // the wire version starts from the answer of the test before it.
            const int meeting = c.second[0] >= 0 ? mpp_classify_pair(ctx, 1, 2, tol)
                                                 : mpp_classify_wire_contact(ctx, 1, 1, test);
            EXPECT_EQ(meeting, c.expected) << c.name << " moved " << k << " scale " << m.s;
        }
    }
}

TEST_F(MppPredicates, TheSharedSideOverlapIgnoresTrianglesThatAreNotCoplanar)
{
    // Different tags sharing a side, the free corner 10 degrees off the plane.
    const predicate_case c{"folded", {A, B, C, {0.3, 0.3, 0.3 * std::tan(0.17)}}, {0, 1, 2}, {0, 1, 3}, {}, {1, 2}, 0};
    // The free corner is lifted by 0.3 * tan(0.17), about 0.051. Left in the plane, the same pair
    // with the same tags is the table's overlap with the answer 3, so the fold alone makes the
    // difference.
    EXPECT_EQ(classify(c, motion{}), 0);
}

// ---- Triangle-triangle test against a brute-force check ---------------------------------

// Whether segment pq crosses triangle abc: 1 yes, 0 no, -1 too close to
// tell (within delta of a plane or a side).
int segment_hits(const point &p, const point &q, const point &a, const point &b, const point &c, double delta)
{
    double n[3], ab[3], ac[3];
    vec3_sub(b.data(), a.data(), ab);
    vec3_sub(c.data(), a.data(), ac);
    vec3_cross(ab, ac, n);
    const double len = vec3_norm(n);
    // With a unit normal the dot products below are true distances and can be compared with delta.
    // The triangle must have an area, or len would be 0.
    for (double &x : n) x /= len;
    double ap[3], aq[3];
    vec3_sub(p.data(), a.data(), ap);
    vec3_sub(q.data(), a.data(), aq);
    const double dp = vec3_dot(ap, n), dq = vec3_dot(aq, n);
    // Comes before the comparison of signs, because the sign of an end this close to the plane
    // could be a matter of rounding.
    if (std::fabs(dp) < delta || std::fabs(dq) < delta) return -1;
    if ((dp > 0) == (dq > 0)) return 0;
    point x;
    // The point where the segment meets the plane. With dp = 2 and dq = -1 the factor is 2 / 3,
    // two thirds of the way from p to q. The signs differ here and neither distance is below
    // delta, so the divisor cannot be 0.
    for (int i = 0; i < 3; ++i) x[i] = p[i] + dp / (dp - dq) * (q[i] - p[i]);
    // Signed distances of x to the three sides, in the plane.
    const point *corner[3] = {&a, &b, &c};
    int inside = 1;
    for (int k = 0; k < 3; ++k) {
        const point &u = *corner[k], &w = *corner[(k + 1) % 3];
        double uw[3], ux[3], cr[3];
        vec3_sub(w.data(), u.data(), uw);
        vec3_sub(x.data(), u.data(), ux);
        vec3_cross(uw, ux, cr);
        // The cross product divided by the length of the side is the height of x over that side.
        // It is positive on the inner side, as n comes from the same corner order.
        const double side = vec3_dot(cr, n) / vec3_norm(uw);
        if (std::fabs(side) < delta) return -1;
        // The loop goes on after an outside answer, since a later side may still find x too close
        // to tell.
        if (side < 0) inside = 0;
    }
    return inside;
}

// 1 when the triangles cross, 0 when they do not, -1 when too close to tell.
int brute_force(const std::array<point, 3> &t1, const std::array<point, 3> &t2, double delta)
{
    // Two triangles that are not coplanar cross exactly when a side of one goes through the other,
    // so six segment tests settle it: first the sides of t1 against t2, then the reverse.
    bool unsure = false;
    for (int pass = 0; pass < 2; ++pass) {
        const auto &s = pass ? t2 : t1, &t = pass ? t1 : t2;
        for (int k = 0; k < 3; ++k) {
            const int hit = segment_hits(s[k], s[(k + 1) % 3], t[0], t[1], t[2], delta);
            // One clear hit decides, even if an earlier side was too close to tell. Doubt counts
            // only when no side hits.
            if (hit == 1) return 1;
            unsure = unsure || hit < 0;
        }
    }
    return unsure ? -1 : 0;
}

TEST(MppTriangleTest, AgreesWithABruteForceCheckAwayFromTheToleranceBand)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int compared = 0, crossing = 0;
    for (int n = 0; n < 40000; ++n) {
        std::array<point, 3> t1, t2;
        for (auto &p : t1)
            for (double &x : p) x = u(rng);
        for (auto &p : t2)
            for (double &x : p) x = u(rng);
        // The band of 1e-6 is far wider than the 1e-10 given to the tested function, so the pairs
        // that remain do not depend on how the tolerance is applied.
        const int expected = brute_force(t1, t2, 1e-6);
        if (expected < 0) continue;
        ++compared;
        // The value is 0 or 1 here, so the sum counts the crossing pairs.
        crossing += expected;
        double n1[3], n2[3];
        mpp_triangle_unit_normal(t1[0].data(), t1[1].data(), t1[2].data(), n1);
        mpp_triangle_unit_normal(t2[0].data(), t2[1].data(), t2[2].data(), n2);
        // The same pair is tested three ways: without normals, with the normals supplied, and with
        // the triangles and their normals exchanged. The answer may not depend on any of this.
        const int own = triangle_triangle_box_test(t1[0].data(), t1[1].data(), t1[2].data(), t2[0].data(), t2[1].data(),
                                                   t2[2].data(), nullptr, nullptr, 1e-10);
        const int given = triangle_triangle_box_test(t1[0].data(), t1[1].data(), t1[2].data(), t2[0].data(),
                                                     t2[1].data(), t2[2].data(), n1, n2, 1e-10);
        const int swapped = triangle_triangle_box_test(t2[0].data(), t2[1].data(), t2[2].data(), t1[0].data(),
                                                       t1[1].data(), t1[2].data(), n2, n1, 1e-10);
        ASSERT_EQ(own, expected) << "pair " << n;
        ASSERT_EQ(given, expected) << "pair " << n;
        ASSERT_EQ(swapped, expected) << "pair " << n;
    }
    // Guards against an empty comparison: fewer than 1000 of the 40000 pairs may be dropped, and
    // both answers must come up more than 2000 times.
    EXPECT_GT(compared, 39000);
    EXPECT_GT(crossing, 2000);
    EXPECT_LT(crossing, compared - 2000);
}

TEST(MppTriangleTest, CoplanarTrianglesAnswerThroughTheirSides)
{
    const double a[3] = {0, 0, 0}, b[3] = {2, 0, 0}, c[3] = {0, 2, 0};
    // Crossing sides in the plane, a triangle wholly inside the other (not
    // reported), and one beside it.
    const double d1[3] = {1, 1, 0}, e1[3] = {3, 1, 0}, f1[3] = {1, 3, 0};
    const double d2[3] = {0.2, 0.2, 0}, e2[3] = {0.5, 0.2, 0}, f2[3] = {0.2, 0.5, 0};
    const double d3[3] = {3, 3, 0}, e3[3] = {4, 3, 0}, f3[3] = {3, 4, 0};
    // The first pair meets at d1 = (1, 1), which lies on the side from b to c, where x + y = 2.
    // That is enough for a 1.
    EXPECT_EQ(triangle_triangle_box_test(a, b, c, d1, e1, f1, nullptr, nullptr, 1e-10), 1);
    // No side of the small triangle meets a side of the large one, which is why this pair gives 0
    // in spite of the overlap.
    EXPECT_EQ(triangle_triangle_box_test(a, b, c, d2, e2, f2, nullptr, nullptr, 1e-10), 0);
    EXPECT_EQ(triangle_triangle_box_test(a, b, c, d3, e3, f3, nullptr, nullptr, 1e-10), 0);
    // A zero normal: the coplanar tests answer 0.
    const double zero[3] = {0, 0, 0};
    // The same triangles gave 1 above, where no normal was passed. Here the caller supplies it,
    // and a zero vector leaves no plane to work in.
    EXPECT_EQ(coplanar_triangles_test(a, b, c, zero, d1, e1, f1, 1e-10), 0);
    EXPECT_EQ(coplanar_segment_triangle_test(a, b, c, zero, d2, e2, 1e-10), 0);
}

TEST(MppSegmentTest, ASegmentEndingOnThePlaneCountsOnlyWhenStrict)
{
    const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0};
    const double p[3] = {0.2, 0.2, 1}, q[3] = {0.2, 0.2, 0};
    // The end q lies in the plane at (0.2, 0.2), inside the triangle, and the last argument is 1.
    // The next call goes right through the plane and is counted with a 0 there.
    EXPECT_EQ(segment_triangle_box_test(a, b, c, p, q, nullptr, 1e-10, 1), 1);
    const double below[3] = {0.2, 0.2, -1};
    EXPECT_EQ(segment_triangle_box_test(a, b, c, p, below, nullptr, 1e-10, 0), 1);
    // A segment outside the wedges, and one in the plane overlapping it.
    const double r[3] = {1.2, 1.2, 1}, s[3] = {1.2, 1.2, -1};
    // The segment meets the plane at (1.2, 1.2), where x + y = 2.4 is well outside the triangle.
    EXPECT_EQ(segment_triangle_box_test(a, b, c, r, s, nullptr, 1e-10, 1), 0);
    const double in1[3] = {-1, 0.3, 0}, in2[3] = {2, 0.3, 0};
    // Along y = 0.3 the segment runs over the triangle from x = 0 to x = 0.7. The answer 2 keeps
    // such an overlap in the plane apart from a crossing, which gives 1.
    EXPECT_EQ(segment_triangle_box_test(a, b, c, in1, in2, nullptr, 1e-10, 0), 2);
    // The plane distance through the orientation (b - a) x (c - a).
    EXPECT_GT(plane_distance(a, b, c, nullptr, p), 0.0);
}

TEST_F(MppPredicates, ASideCrossesAnElementUnlessItSharesACorner)
{
    // The points p and q stand below and above (0.2, 0.2), inside the triangle a, b, c. Side k of
    // an element runs from corner k to the next one.
    const uint32_t a = add_vertex(0, 0, 0), b = add_vertex(1, 0, 0), c = add_vertex(0, 1, 0);
    const uint32_t p = add_vertex(0.2, 0.2, -1), q = add_vertex(0.2, 0.2, 1), r = add_vertex(-1, -1, 0);
    const uint32_t e1 = add_element({a, b, c}), e2 = add_element({p, q, r}), e3 = add_element({a, q, p});
    mpp_compute_element_normals(ctx);
    EXPECT_EQ(mpp_side_crosses_element(ctx, e1, e2, 0, 1e-10), 1);  // p-q pierces e1
    // Side 1 runs from q to r, which is at (-1, -1) in the plane and so outside e1.
    EXPECT_EQ(mpp_side_crosses_element(ctx, e1, e2, 1, 1e-10), 0);
    EXPECT_EQ(mpp_side_crosses_element(ctx, e1, e3, 0, 1e-10), 0);  // a is a corner of e1
    // Here side 1 is q-p. The element e3 shares the corner a, but this side does not contain it,
    // so the crossing counts.
    EXPECT_EQ(mpp_side_crosses_element(ctx, e1, e3, 1, 1e-10), 1);
}

// ---- Normals, grid and refresh ------------------------------------------------------------

TEST_F(MppPredicates, NormalsFollowTheCornerOrderAndDegenerateTrianglesHaveNone)
{
    // The points a, b and d lie on one line, so the triangle made of them has no area.
    const uint32_t a = add_vertex(0, 0, 0), b = add_vertex(1, 0, 0), c = add_vertex(0, 1, 0), d = add_vertex(2, 0, 0);
    const uint32_t ccw = add_element({a, b, c}), cw = add_element({a, c, b}), flat = add_element({a, b, d});
    const uint32_t quad = add_element({a, b, d, c});
    // Set beforehand, so the check below proves that the computation clears a stale flag and does
    // not merely leave it unset.
    ctx->elements[flat - 1].flags |= MPP_NORMAL_VALID;
    mpp_compute_element_normals(ctx);
    EXPECT_TRUE(ctx->elements[ccw - 1].flags & MPP_NORMAL_VALID);
    EXPECT_DOUBLE_EQ(ctx->elements[ccw - 1].normal[2], 1.0);
    EXPECT_DOUBLE_EQ(ctx->elements[cw - 1].normal[2], -1.0);
    EXPECT_FALSE(ctx->elements[flat - 1].flags & MPP_NORMAL_VALID);
    EXPECT_FALSE(ctx->elements[quad - 1].flags & MPP_NORMAL_VALID);  // quadrangles are left alone
}

TEST_F(MppPredicates, TheGridHoldsLiveElementsAndWireEdgesAndTheRefreshAddsBoxes)
{
    fill_square(2);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const uint32_t deleted = 4;  // one of the six triangles around the centre
    ctx->elements[deleted - 1].flags |= MPP_DELETED_ELEMENT;
    // A wire edge: one location, on a wire.
    norvane_cad_wire *wire = norvane_cad_wire_new_newton1(cad, 9, 2, std::array<double, 6>{0, 0, 0, 1, 1, 0}.data());
    ASSERT_NE(wire, nullptr);
    // Runs from a corner of the square to its centre, vertex 5.
    const uint32_t w = add_edge(1, 5);
    ASSERT_EQ(mpp_vertex_add_wire_location(ctx, 1, wire, 0.0), 0);
    ASSERT_EQ(mpp_vertex_add_wire_location(ctx, 5, wire, 1.0), 0);
    // The two locations just added are the last two in the context, first that of vertex 1 and
    // then that of vertex 5. The edge refers to them by position, so nothing may add a location in
    // between.
    ASSERT_EQ(mpp_edge_add_wire_location(ctx, w, wire, ctx->vertex_location_count - 2, ctx->vertex_location_count - 1), 0);
    ctx->intersection_grid = grid3d_new(ctx->bbox_min, ctx->bbox_max, 10 * ctx->element_count, ctx->element_count);
    ASSERT_NE(ctx->intersection_grid, nullptr);
    ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
    // Collects what the cells within the whole box hold. A multiset keeps repeated entries, which
    // the size comparison after the refresh relies on. The walk ends when the iterator returns 0.
    auto items = [&] {
        std::multiset<int> found;
        grid3d_box_iter it;
        it.grid = ctx->intersection_grid;
        grid3d_box_iter_begin(&it, ctx->bbox_min, ctx->bbox_max);
        while (const int e = grid3d_box_iter_next(&it)) found.insert(ctx->intersection_grid->items[e]);
        return found;
    };
    std::set<int> expected;
    for (int32_t i = 1; i <= ctx->element_count; ++i)
        if (i != static_cast<int32_t>(deleted)) expected.insert(i);
    // Wire edges are stored with a negative id, which keeps them apart from elements in the same
    // grid.
    expected.insert(-static_cast<int>(w));
    const std::multiset<int> before = items();
    // Turned into a set first, because an item may be found more than once. What counts here is
    // which items are present: the deleted element must be missing.
    EXPECT_EQ(std::set<int>(before.begin(), before.end()), expected);

    // The refresh of a ball: suspect, normal, box again, uv box in the face
    // grid, and the overlap mark.
    mpp_face_info *info = ctx->element_locations[0].face_info;
    const double lo[2] = {0, 0}, hi[2] = {1, 1};
    // The test gives the face a grid of its own, so that the refresh has somewhere to put the uv
    // boxes.
    info->search_grid = grid2d_new(lo, hi, 8, 8, 0.0);
    ASSERT_NE(info->search_grid, nullptr);
    const int32_t face_items = info->search_grid->count;
    ASSERT_EQ(mpp_refresh_vertex_ball(ctx, 5, 1), 0);  // the centre of the 2 x 2 square
    int ball = 0;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        // Worked out from the corners and not from the flags under test. The deleted triangle
        // still has vertex 5 as a corner, but it is not live and must stay unmarked.
        const bool around = mpp_element_live(el) && (el.vertices[0] == 5 || el.vertices[1] == 5 || el.vertices[2] == 5);
        EXPECT_EQ((el.flags & MPP_INTERSECTION_SUSPECT) != 0, around) << i + 1;
        EXPECT_EQ((el.flags & MPP_OVERLAP_SPLIT) != 0, around) << i + 1;
        if (around) {
            EXPECT_TRUE(el.flags & MPP_NORMAL_VALID);
        }
        ball += around;
    }
    EXPECT_GT(info->search_grid->count, face_items);
    // The refresh adds entries for elements that already have some, so the number grows while the
    // elements stay the same.
    EXPECT_GT(items().size(), before.size());
    EXPECT_EQ(ball, 5);  // six around the centre, one deleted
}

// ---- Projection onto a face ---------------------------------------------------------------

TEST(MppQuasiNewton, StaysWithinTenEvaluationsAndNeverEndsFartherThanItsStart)
{
    norvane_context *context = norvane_context_new();
    norvane_cad *cad = nvtest::make_torus(context);
    ASSERT_NE(cad, nullptr);
    norvane_cad_face *face = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &face), 0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586), offset(-0.3, 0.3);
    int closer = 0;
    for (int n = 0; n < 200; ++n) {
        const double target_uv[2] = {angle(rng), angle(rng)};
        double P[3], Su[3], Sv[3], normal[3];
        ASSERT_EQ(norvane_cad_face_surface(face, target_uv, P, Su, Sv, nullptr, nullptr, nullptr), 0);
        vec3_cross(Su, Sv, normal);
        // The point is lifted off the surface by at most 0.05 * 0.3 = 0.015 along the normal. The
        // foot of its perpendicular therefore stays at target_uv.
        const double len = vec3_norm(normal), lift = 0.05 * offset(rng);
        for (int k = 0; k < 3; ++k) P[k] += lift * normal[k] / len;
        // Starts outside the range too: they are clamped first.
        double uv[2] = {target_uv[0] + offset(rng), target_uv[1] + (n % 10 == 0 ? 7.0 : offset(rng))};
        double start[2];
        double urange[2], vrange[2];
        norvane_cad_face_get_surface_parametric_range(face, urange, vrange);
        // The distance at the start is measured from the clamped parameters, since that is where
        // the projection begins.
        start[0] = std::min(std::max(uv[0], urange[0]), urange[1]);
        start[1] = std::min(std::max(uv[1], vrange[0]), vrange[1]);
        double S0[3], S1[3];
        ASSERT_EQ(norvane_cad_face_surface(face, start, S0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        int32_t evaluations = 0;
        // With a tolerance of 0 the search is not cut short by being near enough, so the limit on
        // evaluations is put to the test. The loop accepts both 0 and -1 and checks the resulting
        // parameters either way.
        const int status = mpp_project_point_quasi_newton(uv, face, P, 0.0, &evaluations);
        EXPECT_TRUE(status == 0 || status == -1);
        EXPECT_LE(evaluations, 10);
        EXPECT_GE(evaluations, 1);
        EXPECT_GE(uv[0], urange[0]);
        EXPECT_LE(uv[0], urange[1]);
        EXPECT_GE(uv[1], vrange[0]);
        EXPECT_LE(uv[1], vrange[1]);
        ASSERT_EQ(norvane_cad_face_surface(face, uv, S1, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        // The result may be no better than the start but never worse, whatever the status was.
        EXPECT_LE(vec3_dist(S1, P), vec3_dist(S0, P));
        // Counts the runs that at least halved the distance. Without this, a routine that returned
        // its clamped start would pass the checks above.
        closer += vec3_dist(S1, P) < 0.5 * vec3_dist(S0, P);
    }
    EXPECT_GT(closer, 100);  // it does project
    norvane_context_delete(context);
}

TEST(MppQuasiNewton, StopsAtTheToleranceAndCountsOnTheCallersCounter)
{
    norvane_context *context = norvane_context_new();
    norvane_cad *cad = nvtest::make_unit_square(context);
    norvane_cad_face *face = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &face), 0);
    const double P[3] = {0.25, 0.75, 0.0};
    double uv[2] = {0.25, 0.75};
    int32_t evaluations = 0;
    // The start already maps to P, so the first evaluation finds a distance within the tolerance
    // and no step is needed.
    EXPECT_EQ(mpp_project_point_quasi_newton(uv, face, P, 1e-9, &evaluations), 0);
    EXPECT_EQ(evaluations, 1);  // already there
    double far[2] = {0.5, 0.5};
    // The counter is not reset by the call. Starting at 8, it leaves two evaluations before the
    // limit of ten.
    evaluations = 8;
    EXPECT_EQ(mpp_project_point_quasi_newton(far, face, P, 0.0, &evaluations), 0);
    EXPECT_LE(evaluations, 10);
    // The start is hypot(0.25, 0.25), about 0.354, away from the solution in the parameters. Even
    // the short budget must bring it closer.
    EXPECT_LT(std::hypot(far[0] - 0.25, far[1] - 0.75), std::hypot(0.25, 0.25));
    norvane_context_delete(context);
}

}  // namespace
