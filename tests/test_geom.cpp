// Geometric predicates, triangle measures, distances, small solvers and the
// heapsorts of (id, value) records and of keyed records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/geom.h"
#include "common/random.h"

namespace {

// Checks the geometry helpers on small inputs whose answers can be worked out by hand, and on many
// pseudo-random ones checked by a second formula or by properties of the result. Points, vectors
// and matrices are plain double arrays, and results come back through the return value, output
// pointers or sorting in place. Where an input is degenerate, the outputs are filled beforehand
// with a marker value, which shows whether the function wrote to them. The tests share no state,
// and the random generators start from fixed seeds, so the inputs repeat from run to run.
TEST(segments_intersect_2d, crossing_touching_collinear_and_apart)
{
    struct segment_case {
        double p[2], q[2], r[2], s[2];
        double eps;
        int expected;
        const char *what;
    };
    // The last two rows test which side of the line y = x an end lies on. For (1, 0) and (0.9,
    // 0.4), y - x is -1 and -0.5, so both ends are on the same side although the boxes overlap. In
    // the last row the end misses the line by about 7e-8, within the eps of 1e-6.
    const segment_case cases[] = {
        {{0, 0}, {2, 2}, {0, 2}, {2, 0}, 1e-9, 1, "proper crossing"},
        {{0, 0}, {1, 0}, {1, 0}, {2, 1}, 1e-9, 1, "touching end to end"},
        {{0, 0}, {1, 0}, {0.5, 0}, {0.5, 1}, 1e-9, 1, "end on the other segment"},
        {{0, 0}, {2, 0}, {1, 0}, {3, 0}, 1e-9, 1, "collinear overlap"},
        {{0, 0}, {1, 0}, {2, 0}, {3, 0}, 1e-9, 0, "collinear, boxes apart"},
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}, 1e-9, 0, "parallel, apart"},
        {{0, 0}, {1, 0}, {0, 0.1}, {1, 0.1}, 0.2, 1, "parallel within eps"},
        {{0, 0}, {1, 0}, {0.5, 0.1}, {0.5, 1}, 1e-9, 0, "stops short of the segment"},
        {{0, 0}, {1, 1}, {1, 0}, {0.9, 0.4}, 1e-9, 0, "boxes overlap, same side"},
        {{0, 0}, {1, 1}, {1, 0}, {0.5, 0.5 - 1e-7}, 1e-6, 1, "short of the line within eps"},
    };
    for (const segment_case &c : cases) {
        EXPECT_EQ(segments_intersect_2d(c.p, c.q, c.r, c.s, c.eps), c.expected) << c.what;
        // The answer must not depend on which segment comes first, nor, in the next call, on the
        // direction of either segment.
        EXPECT_EQ(segments_intersect_2d(c.r, c.s, c.p, c.q, c.eps), c.expected) << c.what;
        EXPECT_EQ(segments_intersect_2d(c.q, c.p, c.s, c.r, c.eps), c.expected) << c.what;
    }
}

TEST(triangle_area_2d, signed_and_flat_rule)
{
    const double a[2] = {0, 0}, b[2] = {4, 0}, c[2] = {0, 3};
    EXPECT_DOUBLE_EQ(triangle_area_2d(a, b, c), 6.0);
    // Swapping two corners reverses the orientation, and only the sign changes: the doubled area
    // goes from 4 * 3 = 12 to -12.
    EXPECT_DOUBLE_EQ(triangle_area_2d(a, c, b), -6.0);
    // A small but well-shaped triangle keeps its area below the threshold.
    const double sa[2] = {0, 0}, sb[2] = {0.1, 0}, sc[2] = {0.05, 0.08};
    EXPECT_GT(triangle_area_2d(sa, sb, sc), 0.0);
    // A sliver with a doubled area below 1 and quality above 1e6 is flat,
    // whatever its orientation.
    const double fa[2] = {0, 0}, fb[2] = {10000, 0}, fc[2] = {5000, 1e-6};
    // The doubled area is 10000 * 1e-6 = 0.01 here and -0.01 in the next call. Both are below 1,
    // so the quality decides.
    EXPECT_EQ(triangle_area_2d(fa, fb, fc), 0.0);
    EXPECT_EQ(triangle_area_2d(fa, fc, fb), 0.0);
    // The same sliver, large enough, is not flat.
    const double gc[2] = {5000, 1.0};
    EXPECT_DOUBLE_EQ(triangle_area_2d(fa, fb, gc), 5000.0);
}

// The flat rule written out: the doubled area, 0 when it is below 1 and the
// quality of the triangle exceeds 1e6.
double reference_area_2d(const double a[2], const double b[2], const double c[2])
{
    // Cross product of the edges ab and bc. It equals that of ab and ac, because ac = ab + bc.
    double twice = (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]);
    const double a3[3] = {a[0], a[1], 0}, b3[3] = {b[0], b[1], 0}, c3[3] = {c[0], c[1], 0};
    // The comparison is signed, so a clockwise triangle of any size passes the first test and its
    // quality alone decides whether it is flat.
    if (twice < 1.0 && triangle_quality_3d(a3, b3, c3) > 1e6) twice = 0.0;
    return 0.5 * twice;
}

TEST(triangle_area_2d, the_shortcut_for_well_shaped_triangles_gives_the_same_areas)
{
    nv_rand rng;
    nv_rand_seed(&rng, 3);
    auto coordinate = [&](double scale) { return scale * (nv_rand_next(&rng) - 16384) / 16384.0; };
    int flat = 0, small = 0;
    // The exponents repeat after 9 and 13 rounds, which have no common factor, so each run of 117
    // rounds pairs every scale with every thinness.
    for (int k = 0; k < 200000; ++k) {
        // Scales from 1e-4 to 1e4, with slivers of every thinness.
        const double scale = std::pow(10.0, -4 + k % 9), thin = std::pow(10.0, -(k % 13));
        const double a[2] = {coordinate(scale), coordinate(scale)}, b[2] = {coordinate(scale), coordinate(scale)};
        const double t = nv_rand_next(&rng) / 32767.0, off = thin * coordinate(scale);
        // Walks the fraction t along ab, then steps sideways by off times the length of ab. With a
        // = (0, 0), b = (4, 0), t = 0.5 and off = 0.25, c is (2, 1).
        const double c[2] = {a[0] + t * (b[0] - a[0]) - off * (b[1] - a[1]), a[1] + t * (b[1] - a[1]) + off * (b[0] - a[0])};
        // Equality is exact, without a tolerance: a shortcut that rounds differently in the last
        // bit fails here, even if its formula is algebraically the same.
        ASSERT_EQ(triangle_area_2d(a, b, c), reference_area_2d(a, b, c)) << k;
        ASSERT_EQ(triangle_area_2d(b, a, c), reference_area_2d(b, a, c)) << k;
        const double area = triangle_area_2d(a, b, c);
        flat += area == 0.0;
        small += area != 0.0 && std::fabs(area) < 0.5;
    }
    // These counts prove that the samples reached both outcomes of the rule: triangles set to 0,
    // and triangles with a doubled area below 1 that kept their area.
    EXPECT_GT(flat, 1000);
    EXPECT_GT(small, 1000);
}

TEST(triangle_measures_3d, area_quality_and_cosine)
{
    const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0};
    // Equilateral with side 1, the shape for which the quality is 1. The height is sqrt(3) / 2,
    // hence the area sqrt(3) / 4.
    const double c[3] = {0.5, std::sqrt(3.0) / 2, 0};
    EXPECT_NEAR(triangle_quality_3d(a, b, c), 1.0, 1e-12);
    EXPECT_NEAR(triangle_area_3d(a, b, c), std::sqrt(3.0) / 4, 1e-15);
    const double flat[3] = {2, 0, 0};
    // Collinear corners give an infinite quality and, below, an area of exactly 0.
    EXPECT_EQ(triangle_quality_3d(a, b, flat), HUGE_VAL);
    EXPECT_EQ(triangle_area_3d(a, b, flat), 0.0);
    const double worse[3] = {0.5, 0.1, 0};
    EXPECT_GT(triangle_quality_3d(a, b, worse), 2.0);

    const double up[3] = {1, 1, 0};
    // The middle argument is the vertex: the angle at a between the directions to b and to up is
    // 45 degrees.
    EXPECT_NEAR(angle_cosine_3d(b, a, up), std::sqrt(0.5), 1e-15);
    // An arm of zero length has no direction. The result is defined as 0, not a NaN.
    EXPECT_EQ(angle_cosine_3d(b, a, a), 0.0);
    const double back[3] = {-3, 0, 0};
    EXPECT_EQ(angle_cosine_3d(b, a, back), -1.0);
}

TEST(triangle_normal_3d, orientation_and_degenerate)
{
    const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0};
    double n[3];
    // The return value is the length of the cross product, twice the area, while n receives the
    // unit vector. With the leg of 3 below, the return value grows to 3 and n stays the same.
    EXPECT_DOUBLE_EQ(triangle_normal_3d(a, b, c, n), 1.0);
    EXPECT_EQ(n[0], 0.0);
    EXPECT_EQ(n[1], 0.0);
    // The corners run counterclockwise seen from +z, yet the normal points to -z, opposite to the
    // right-hand rule. Callers depend on this sign.
    EXPECT_EQ(n[2], -1.0);
    double u[3];
    EXPECT_EQ(triangle_unit_normal_3d(a, b, c, u), 1);
    EXPECT_EQ(u[2], -1.0);

    const double big[3] = {0, 3, 0};
    EXPECT_DOUBLE_EQ(triangle_normal_3d(a, b, big, n), 3.0);
    EXPECT_EQ(n[2], -1.0);

    const double d[3] = {2, 0, 0};
    double z[3] = {7, 7, 7};
    // A degenerate triangle overwrites the output with zeros, unlike the solvers below, which
    // leave theirs alone on failure.
    EXPECT_EQ(triangle_normal_3d(a, b, d, z), 0.0);
    EXPECT_EQ(z[0], 0.0);
    EXPECT_EQ(z[1], 0.0);
    EXPECT_EQ(z[2], 0.0);
    double w[3] = {7, 7, 7};
    // This variant returns a success flag, 1 or 0, instead of a length.
    EXPECT_EQ(triangle_unit_normal_3d(a, b, d, w), 0);
    EXPECT_EQ(w[2], 0.0);
}

TEST(point_segment_dist2, projection_clamping_and_zero_length)
{
    const double a[3] = {0, 0, 0}, b[3] = {2, 0, 0};
    struct dist_case {
        double p[3];
        double d2, t;
    };
    // The parameter is clamped to the segment. For (-1, 1, 0) the projection falls at -0.5 and
    // becomes 0, so the squared distance is 1 + 1 = 2. For (3, 0, 2) it falls at 1.5 and becomes
    // 1, giving 1 + 4 = 5.
    const dist_case cases[] = {
        {{1, 1, 0}, 1.0, 0.5},
        {{-1, 1, 0}, 2.0, 0.0},
        {{3, 0, 2}, 5.0, 1.0},
        {{2, 1, 0}, 1.0, 1.0},
        {{0, 0, 3}, 9.0, 0.0},
    };
    for (const dist_case &c : cases) {
        double t = -1;
        EXPECT_DOUBLE_EQ(point_segment_dist2_3d(c.p, a, b, &t), c.d2);
        EXPECT_DOUBLE_EQ(t, c.t);
        const double p2[2] = {c.p[0], c.p[1]};
        const double a2[2] = {0, 0}, b2[2] = {2, 0};
        // Reset so that the value left by the 3D call cannot pass for a result of the 2D one.
        t = -1;
        // The nearest point is (2t, 0), and the z part of the 3D distance drops out: (3, 0, 2)
        // gives 1 here instead of 5.
        EXPECT_DOUBLE_EQ(point_segment_dist2_2d(p2, a2, b2, &t), c.p[1] * c.p[1] +
                                                                   std::pow(c.p[0] - 2 * c.t, 2));
        EXPECT_DOUBLE_EQ(t, c.t);
    }
    // A zero-length segment: the distance to its point, parameter 1.
    const double p[3] = {1, 2, 2};
    double t = -1;
    EXPECT_DOUBLE_EQ(point_segment_dist2_3d(p, a, a, &t), 9.0);
    EXPECT_EQ(t, 1.0);
}

TEST(solve_2x2_from_rows, rows_and_singular_pairs)
{
    // Su = (1, 0, 2), Sv = (0, 1, 1); w = 3 Su - 2 Sv.
    const double S[6] = {1, 0, 0, 1, 2, 1};
    // Each row of S holds one component of Su and of Sv, so the last entry is 3 * 2 - 2 * 1 = 4.
    // As w lies in the plane of Su and Sv, any two rows give the same solution.
    const double w[3] = {3, -2, 4};
    for (const auto &pair : {std::pair<int, int>{0, 1}, {0, 2}, {1, 2}}) {
        double x[2] = {0, 0};
        ASSERT_EQ(solve_2x2_from_rows(S, x, w, pair.first, pair.second), 1);
        EXPECT_NEAR(x[0], 3.0, 1e-14);
        EXPECT_NEAR(x[1], -2.0, 1e-14);
    }
    // Rows 0 and 1 of a matrix whose first two rows are proportional.
    const double P[6] = {1, 2, 2, 4, 0, 1};
    double x[2] = {9, 9};
    // The determinant is 1 * 4 - 2 * 2 = 0. The call reports 0 and keeps the old contents of x.
    EXPECT_EQ(solve_2x2_from_rows(P, x, w, 0, 1), 0);
    EXPECT_EQ(x[0], 9.0);
    EXPECT_EQ(x[1], 9.0);
}

TEST(solve_tangent_least_squares_raw, exact_projection_fallback_and_failure)
{
    const double S[6] = {1, 0, 0, 1, 2, 1};
    // A vector off the tangent plane: least squares.
    const double w[3] = {1, 1, 1};
    double x[2];
    ASSERT_EQ(solve_tangent_least_squares_raw(S, x, w), 1);
    const double su[3] = {1, 0, 2}, sv[3] = {0, 1, 1};
    for (const double *t : {su, sv}) {
        double r = 0;
        // At the least squares solution the residual is perpendicular to both tangents. Here x is
        // (1/3, 2/3) and the residual (-2/3, -1/3, 1/3), whose products with su and sv are both 0.
        for (int k = 0; k < 3; ++k) r += (x[0] * su[k] + x[1] * sv[k] - w[k]) * t[k];
        EXPECT_NEAR(r, 0.0, 1e-14);
    }
    // Parallel tangents: the normal equations are singular and no row pair
    // can be solved either.
    const double Z[6] = {1, 2, 1, 2, 1, 2};
    double y[2] = {5, 5};
    EXPECT_EQ(solve_tangent_least_squares_raw(Z, y, w), 0);
    EXPECT_EQ(y[0], 5.0);
    EXPECT_EQ(y[1], 5.0);
}

TEST(solve_3x3, solution_determinant_and_singular)
{
    // The leading entry is 0, so plain elimination without exchanging rows would divide by zero.
    const double A[9] = {0, 2, 1, 1, 1, 1, 2, 1, 3};
    const double x_true[3] = {1, -2, 3};
    double b[3];
    for (int r = 0; r < 3; ++r)
        b[r] = A[3 * r] * x_true[0] + A[3 * r + 1] * x_true[1] + A[3 * r + 2] * x_true[2];
    double x[3];
    // The return value is the determinant: -2 * (3 - 2) + 1 * (1 - 2) = -3. A return of 0
    // therefore means singular, and the solution is then not written.
    EXPECT_NEAR(solve_3x3(A, b, x), -3.0, 1e-14);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(x[k], x_true[k], 1e-14);

    const double singular[9] = {1, 2, 3, 2, 4, 6, 1, 0, 1};
    double y[3] = {7, 7, 7};
    EXPECT_EQ(solve_3x3(singular, b, y), 0.0);
    EXPECT_EQ(y[0], 7.0);
    EXPECT_EQ(y[1], 7.0);
    EXPECT_EQ(y[2], 7.0);
}

TEST(heapsort_by_value, sorts_like_std_sort)
{
    nv_rand rng;
    nv_rand_seed(&rng, 7);
    for (int n : {0, 1, 2, 3, 10, 257, 1000}) {
        std::vector<id_value> records(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) {
            // Few distinct values, so that ties are common.
            records[k] = {k, -k, static_cast<double>(nv_rand_next(&rng) % 50) - 25.0};
        }
        std::vector<id_value> expected = records;
        std::sort(expected.begin(), expected.end(),
                  [](const id_value &a, const id_value &b) { return a.value < b.value; });
        heapsort_by_value(n, records.data());
        for (int k = 0; k < n; ++k) {
            // Only the values are compared with the reference. Neither sort keeps the order of
            // ties, so the ids of equal values may differ.
            EXPECT_EQ(records[k].value, expected[k].value);
            // Each record keeps its two ids together.
            EXPECT_EQ(records[k].id2, -records[k].id);
        }
        std::vector<int> ids;
        for (const id_value &r : records) ids.push_back(r.id);
        std::sort(ids.begin(), ids.end());
        // The sorted ids must be exactly 0 to n - 1, which shows that no record was lost or
        // duplicated.
        for (int k = 0; k < n; ++k) EXPECT_EQ(ids[k], k);
    }
    static_assert(sizeof(id_value) == 16, "one id, padding or a second id, a value");
}


TEST(heapsort_keyed_records, sorts_by_key_and_keeps_each_record_whole)
{
    nv_rand rng;
    nv_rand_seed(&rng, 11);
    for (int n : {0, 1, 2, 3, 4, 5, 16, 17, 255, 1000}) {
        std::vector<keyed_record> records(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) {
            // Few distinct keys, so that ties are common.
            const double key = static_cast<double>(nv_rand_next(&rng) % 40) - 20.0;
            // The payload is derived from the id, and the id is the original position, so a record
            // with mixed-up fields can be recognised after sorting.
            records[k] = {1000.0 + k, key, k, 0};
        }
        const std::vector<keyed_record> before = records;
        heapsort_keyed_records(n, records.data());
        std::vector<int> ids;
        for (int k = 0; k < n; ++k) {
            if (k > 0) {
                EXPECT_LE(records[k - 1].key, records[k].key) << "n " << n << " at " << k;
            }
            const keyed_record &r = records[k];
            // The id is used as an index into before below, so a range error has to end the test
            // here.
            ASSERT_GE(r.id, 0);
            ASSERT_LT(r.id, n);
            EXPECT_EQ(r.payload, 1000.0 + r.id);
            EXPECT_EQ(r.key, before[static_cast<size_t>(r.id)].key);
            ids.push_back(r.id);
        }
        std::sort(ids.begin(), ids.end());
        for (int k = 0; k < n; ++k) EXPECT_EQ(ids[k], k);
    }
    // One record or none: nothing moves.
    keyed_record one = {1.0, 2.0, 3, 0};
    heapsort_keyed_records(1, &one);
    EXPECT_EQ(one.id, 3);
    // With a count of 0 the pointer must not be read, so null is accepted.
    heapsort_keyed_records(0, nullptr);
    static_assert(sizeof(keyed_record) == 24, "three 8-byte words");
}

TEST(heapsort_keyed_records, orders_strictly_increasing_and_decreasing_keys)
{
    for (bool increasing : {true, false}) {
        std::vector<keyed_record> records;
        for (int k = 0; k < 100; ++k) records.push_back({0.0, increasing ? k * 0.5 : -k * 0.5, k, 0});
        heapsort_keyed_records(100, records.data());
        // The keys are distinct, so the order of ids is fully determined. In the decreasing case
        // the smallest key, -49.5, belongs to id 99, which must come first.
        for (int k = 0; k < 100; ++k) EXPECT_EQ(records[k].id, increasing ? k : 99 - k);
    }
}

}  // namespace
