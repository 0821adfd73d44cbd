// The validity measures of quadratic elements (the ten-node simplex and its
// Bernstein coefficients, triangles, quadrangles through their corner
// triangles), the uv sampling and strip searches, and the side margins of
// sides on curved CAD edges.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/vec3.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_prepare.h"
#include "support/models.h"
#include "support/mpp_fixture.h"
#include "support/mpp_quadratic_fixture.h"

namespace {

constexpr double pi = 3.141592653589793;

struct point3 {
    double x[3];
};

point3 mid(const point3 &a, const point3 &b) { return {{0.5 * (a.x[0] + b.x[0]), 0.5 * (a.x[1] + b.x[1]), 0.5 * (a.x[2] + b.x[2])}}; }

// The measures read the mode and thresholds of a context.
struct MppP2 : nvtest::mpp_fixture {
    void scaled(double threshold)
    {
        ctx->mode_flags |= MPP_SCALED_JACOBIAN;
        ctx->scaled_jacobian_threshold = threshold;
    }
    void raw(double threshold)
    {
        ctx->mode_flags &= ~static_cast<uint32_t>(MPP_SCALED_JACOBIAN);
        ctx->absolute_jacobian_threshold = threshold;
    }
    // The triangle check on corners c and nodes m; corner, value, ratio out.
    double check(const point3 c[3], const point3 m[3], int *corner, double *value, double *ratio)
    {
        const double *cc[3] = {c[0].x, c[1].x, c[2].x}, *mm[3] = {m[0].x, m[1].x, m[2].x};
        return mpp_p2_triangle_check(ctx, cc, mm, corner, value, ratio);
    }
};

TEST_F(MppP2, AStraightSidedTriangleIsValidUnderBothMeasuresWithRatioOneWhenNormalised)
{
    // A tilted triangle in space, its nodes at the side midpoints.
    const point3 c[3] = {{{0.2, -0.1, 0.3}}, {{1.4, 0.3, -0.2}}, {{0.1, 1.1, 0.9}}};
    const point3 m[3] = {mid(c[0], c[1]), mid(c[1], c[2]), mid(c[2], c[0])};
    int corner = 7;
    double value = 7.0, ratio = 0.0;
    scaled(0.0);
    EXPECT_EQ(check(c, m, &corner, &value, &ratio), 0.0);
    EXPECT_NEAR(ratio, 1.0, 1e-9);
    EXPECT_EQ(corner, 7);  // untouched when valid
    EXPECT_EQ(value, 7.0);
    scaled(0.001);  // the default threshold
    EXPECT_EQ(check(c, m, &corner, &value, &ratio), 0.0);
    raw(0.0);
    EXPECT_EQ(check(c, m, &corner, &value, &ratio), 0.0);
    EXPECT_GE(ratio, 1.0);
}

TEST_F(MppP2, ATriangleWithoutAreaIsInvalidAtCornerMinusOne)
{
    const point3 c[3] = {{{0, 0, 0}}, {{1, 1, 1}}, {{2, 2, 2}}};
    const point3 m[3] = {mid(c[0], c[1]), mid(c[1], c[2]), mid(c[2], c[0])};
    int corner = 0;
    double value = 0.0, ratio = 5.0;
    for (bool s : {true, false}) {
        s ? scaled(0.0) : raw(0.0);
        EXPECT_EQ(check(c, m, &corner, &value, &ratio), 1.0);
        EXPECT_EQ(corner, -1);
        EXPECT_EQ(ratio, 0.0);
    }
}

TEST_F(MppP2, AMidNodeMovedAcrossTheOppositeSideFoldsTheTriangleAtACornerOfItsSide)
{
    const point3 c[3] = {{{0, 0, 0}}, {{1, 0, 0}}, {{0.3, 0.9, 0}}};
    for (bool s : {true, false})
        for (int k = 0; k < 3; ++k) {
            s ? scaled(0.001) : raw(0.0);
            point3 m[3] = {mid(c[0], c[1]), mid(c[1], c[2]), mid(c[2], c[0])};
            // Node k beyond the opposite corner, seen from its side's middle.
            const point3 &o = c[(k + 2) % 3];
            for (int d = 0; d < 3; ++d) m[k].x[d] = o.x[d] + 0.3 * (o.x[d] - m[k].x[d]);
            int corner = 0;
            double value = 0.0, ratio = 1.0;
            EXPECT_EQ(check(c, m, &corner, &value, &ratio), 1.0) << k;
            EXPECT_TRUE(corner == k + 1 || corner == (k + 1) % 3 + 1) << "node " << k << " corner " << corner;
            EXPECT_LT(value, 0.0);
            EXPECT_EQ(ratio, 0.0);
        }
}

// The Jacobian determinant of the ten-node simplex at a point, with the
// shape functions written out.
double jacobian_at(const double nodes[10][3], double xi, double eta, double zeta)
{
    const double l[4] = {1 - xi - eta - zeta, xi, eta, zeta};
    const double dl[4][3] = {{-1, -1, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const int pairs[6][2] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
    double J[3][3] = {};
    for (int d = 0; d < 3; ++d) {
        for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 3; ++c) J[d][c] += (4 * l[i] - 1) * dl[i][d] * nodes[i][c];
        for (int k = 0; k < 6; ++k) {
            const int i = pairs[k][0], j = pairs[k][1];
            for (int c = 0; c < 3; ++c) J[d][c] += 4 * (l[j] * dl[i][d] + l[i] * dl[j][d]) * nodes[4 + k][c];
        }
    }
    return J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) - J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
           J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
}

TEST(MppP2Simplex, WithRawColumnsPositiveCoefficientsBoundTheJacobianAndANegativeSampleIsNeverValid)
{
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> offset(-1.0, 1.0);
    const double vertices[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const int pairs[6][2] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
    int valid = 0, negative = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const double amplitude = 0.05 + 0.45 * (trial % 8) / 7.0;
        double nodes[10][3];
        for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 3; ++c) nodes[i][c] = vertices[i][c] + 0.1 * offset(random);
        for (int k = 0; k < 6; ++k)
            for (int c = 0; c < 3; ++c)
                nodes[4 + k][c] = 0.5 * (nodes[pairs[k][0]][c] + nodes[pairs[k][1]][c]) + amplitude * offset(random);
        int invalid = 0;
        double ratio = 0.0;
        ASSERT_EQ(mpp_p2_simplex_check(nodes, 0, 0.0, &invalid, &ratio), 0);
        double smallest = 1e300;
        const int n = 10;
        for (int i = 0; i <= n; ++i)
            for (int j = 0; i + j <= n; ++j)
                for (int k = 0; i + j + k <= n; ++k)
                    smallest = std::min(smallest, jacobian_at(nodes, double(i) / n, double(j) / n, double(k) / n));
        if (!invalid) {
            ++valid;
            EXPECT_GT(smallest, 0.0) << trial;
            EXPECT_GE(ratio, 1.0);
        }
        if (smallest < 0.0) {
            ++negative;
            EXPECT_EQ(invalid, 1) << trial;
        }
    }
    // Both kinds occur.
    EXPECT_GT(valid, 20);
    EXPECT_GT(negative, 20);
}

TEST(MppP2Simplex, NormalisedColumnsOfAStraightSimplexGiveRatioOne)
{
    double nodes[10][3] = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0.2, 0.1, 5}};
    const int pairs[6][2] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
    for (int k = 0; k < 6; ++k)
        for (int c = 0; c < 3; ++c) nodes[4 + k][c] = 0.5 * (nodes[pairs[k][0]][c] + nodes[pairs[k][1]][c]);
    int invalid = 1;
    double ratio = 0.0;
    mpp_p2_simplex_check(nodes, 1, 0.0, &invalid, &ratio);
    EXPECT_EQ(invalid, 0);
    EXPECT_NEAR(ratio, 1.0, 1e-12);
    // A threshold above the (sine-like) coefficient makes it invalid.
    mpp_p2_simplex_check(nodes, 1, 1.0, &invalid, &ratio);
    EXPECT_EQ(invalid, 1);
    EXPECT_EQ(ratio, 0.0);
}

TEST_F(MppP2, AQuadrangleIsJudgedByItsFourCornerTriangles)
{
    scaled(0.001);
    const point3 c[4] = {{{0, 0, 0}}, {{1, 0, 0}}, {{1, 1, 0}}, {{0, 1, 0}}};
    const point3 straight[4] = {mid(c[0], c[1]), mid(c[1], c[2]), mid(c[2], c[3]), mid(c[3], c[0])};
    const point3 centre = {{0.5, 0.5, 0}};
    // Moves of one node (0..3 the mid nodes, 4 the centre).
    struct move {
        int node;
        point3 to;
    };
    const move moves[] = {{4, {{0.5, 0.5, 0}}}, {4, {{0.9, 0.85, 0}}}, {4, {{0.05, 0.5, 0}}},
                          {0, {{0.5, 0.9, 0}}}, {2, {{0.5, 1.3, 0}}},  {1, {{0.2, 0.5, 0}}},
                          {3, {{0.5, 0.5, 0.1}}}};
    const int corners[4][3] = {{0, 1, 2}, {3, 0, 2}, {0, 1, 3}, {2, 3, 1}};
    const int nodes[4][3] = {{0, 1, 4}, {3, 4, 2}, {0, 4, 3}, {2, 4, 1}};
    int seen_invalid = 0;
    for (const move &mv : moves) {
        point3 n[5] = {straight[0], straight[1], straight[2], straight[3], centre};
        n[mv.node] = mv.to;
        const double *cc[4] = {c[0].x, c[1].x, c[2].x, c[3].x}, *mm[4] = {n[0].x, n[1].x, n[2].x, n[3].x};
        int corner = 0;
        double value = 0.0, ratio = 0.0;
        const int result = mpp_p2_quad_check(ctx, cc, mm, n[4].x, &corner, &value, &ratio);
        // The corner triangles one by one.
        bool any = false;
        double smallest = 1e300;
        int expected_corner = 0;
        for (int t = 0; t < 4; ++t) {
            const double *tc[3] = {c[corners[t][0]].x, c[corners[t][1]].x, c[corners[t][2]].x};
            const double *tm[3] = {n[nodes[t][0]].x, n[nodes[t][1]].x, n[nodes[t][2]].x};
            int k = 0;
            double v = 0.0;
            if (mpp_p2_triangle_check(ctx, tc, tm, &k, &v, nullptr) == 0.0) continue;
            if (!any || v < smallest) smallest = v, expected_corner = corners[t][k - 1] + 1;
            any = true;
        }
        EXPECT_EQ(result, any ? 1 : 0) << mv.node;
        if (any) {
            ++seen_invalid;
            EXPECT_EQ(corner, expected_corner) << mv.node;
            EXPECT_EQ(value, smallest);
            EXPECT_EQ(ratio, 0.0);
        } else {
            EXPECT_GE(ratio, 1.0);
        }
    }
    EXPECT_GE(seen_invalid, 4);
    // A quadrangle with a flat corner triangle: corner -1.
    const point3 flat[4] = {{{0, 0, 0}}, {{1, 0, 0}}, {{2, 0, 0}}, {{0, 1, 0}}};
    const point3 fm[4] = {mid(flat[0], flat[1]), mid(flat[1], flat[2]), mid(flat[2], flat[3]), mid(flat[3], flat[0])};
    const point3 fg = {{0.75, 0.25, 0}};
    const double *fc[4] = {flat[0].x, flat[1].x, flat[2].x, flat[3].x}, *fmm[4] = {fm[0].x, fm[1].x, fm[2].x, fm[3].x};
    int corner = 0;
    double value = 0.0;
    EXPECT_EQ(mpp_p2_quad_check(ctx, fc, fmm, fg.x, &corner, &value, nullptr), 1);
    EXPECT_EQ(corner, -1);
}

TEST_F(MppP2, TheElementCheckReadsTheElementsNodesAndAMovedOne)
{
    scaled(0.001);
    fill_square(1);
    // Straight nodes by hand on both triangles.
    for (int32_t e = 1; e <= ctx->element_count; ++e)
        for (int k = 0; k < 3; ++k) {
            mpp_element &el = ctx->elements[e - 1];
            const double *a = ctx->vertices[el.vertices[k] - 1].xyz, *b = ctx->vertices[el.vertices[(k + 1) % 3] - 1].xyz;
            const uint32_t n = add_vertex(0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]));
            ctx->elements[e - 1].mid_nodes[k] = n;
        }
    int corner = 0;
    double value = 0.0, ratio = 0.0;
    EXPECT_EQ(mpp_element_p2_check(ctx, 1, &corner, &value, &ratio), 0);
    EXPECT_NEAR(ratio, 1.0, 1e-9);
    // The node of side 0 of element 1 (bottom side, (0,0)-(1,0)) pushed up
    // past the opposite corner (1, 1).
    const uint32_t node = ctx->elements[0].mid_nodes[0];
    const double P[3] = {0.9, 1.4, 0.0};
    EXPECT_EQ(mpp_element_p2_check_with(ctx, 1, node, P, &corner, &value, &ratio), 1);
    EXPECT_TRUE(corner == 1 || corner == 2);
    EXPECT_EQ(mpp_element_p2_check(ctx, 1, nullptr, nullptr, nullptr), 0);  // the node did not move
    // A missing node: invalid, corner 0.
    ctx->elements[1].mid_nodes[2] = 0;
    EXPECT_EQ(mpp_element_p2_check(ctx, 2, &corner, &value, &ratio), 1);
    EXPECT_EQ(corner, 0);
}

// ---- Searches -----------------------------------------------------------------------

struct sample {
    bool barycentric;
    double w[3];
    double uv[2];
    double xyz[3];
};

struct recorder {
    std::vector<sample> samples;
    size_t stop_after = 0;  // 0: never
};

int record(const double *w, norvane_cad_face *, const double uv[2], const double xyz[3], void *user)
{
    auto *r = static_cast<recorder *>(user);
    sample s{w != nullptr, {0, 0, 0}, {uv[0], uv[1]}, {xyz[0], xyz[1], xyz[2]}};
    if (w) std::copy(w, w + 3, s.w);
    r->samples.push_back(s);
    return r->stop_after && r->samples.size() >= r->stop_after ? 9 : 0;
}

TEST_F(MppP2, TheSamplingSearchWalksTheBarycentricLatticeOfEachUvTriangle)
{
    fill_square(1);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    recorder r;
    const uint32_t first = ctx->elements[0].locations[0];
    ASSERT_EQ(mpp_uv_sampling_search(ctx, 0, &first, 1, 4, 4, record, &r), 0);
    ASSERT_EQ(r.samples.size(), 15u);  // a + b <= 1 on the 5 x 5 lattice
    // Element 1 is (0,0), (1,0), (1,1): a weights p0, b weights p1.
    for (const sample &s : r.samples) {
        EXPECT_TRUE(s.barycentric);
        EXPECT_NEAR(s.w[0] + s.w[1] + s.w[2], 1.0, 1e-15);
        EXPECT_GE(s.w[2], -1e-15);
        EXPECT_NEAR(s.uv[0], s.w[1] + s.w[2], 1e-15);
        EXPECT_NEAR(s.uv[1], s.w[2], 1e-15);
        EXPECT_EQ(s.xyz[2], 0.0);
    }
    // Unequal densities: i / s1 + j / s2 <= 1 exactly.
    r.samples.clear();
    ASSERT_EQ(mpp_uv_sampling_search(ctx, 0, &first, 1, 3, 6, record, &r), 0);
    size_t expected = 0;
    for (int i = 0; i <= 3; ++i)
        for (int j = 0; j <= 6; ++j) expected += 6 * i + 3 * j <= 18;
    EXPECT_EQ(r.samples.size(), expected);
    // A callback that stops ends the search with its result.
    r.samples.clear();
    r.stop_after = 4;
    const uint32_t both[2] = {ctx->elements[0].locations[0], ctx->elements[1].locations[0]};
    EXPECT_EQ(mpp_uv_sampling_search(ctx, 0, both, 2, 4, 4, record, &r), 9);
    EXPECT_EQ(r.samples.size(), 4u);
}

TEST_F(MppP2, TheStripSearchCoversTheOuterStripOfASideAndRefusesASideOfZeroLength)
{
    recorder r;
    const double p[2] = {0.2, 0.0}, q[2] = {0.8, 0.0}, o[2] = {0.5, -0.3};
    // Outside the unit square beyond v = 0 is outside the face: the strip is
    // turned away from o, into the square.
    ASSERT_EQ(mpp_uv_strip_search(record, face, p, q, o, 0.1, 4, &r), 0);
    ASSERT_EQ(r.samples.size(), 25u);
    for (const sample &s : r.samples) {
        EXPECT_FALSE(s.barycentric);
        EXPECT_GE(s.uv[1], 0.0);
        EXPECT_LE(s.uv[1], 0.1 + 1e-15);
        EXPECT_GE(s.uv[0], 0.1 - 1e-15);
        EXPECT_LE(s.uv[0], 0.9 + 1e-15);
    }
    // Turned the other way (o above), the strip lies below v = 0, outside
    // the face but for its first row on the side itself.
    r.samples.clear();
    const double above[2] = {0.5, 0.3};
    ASSERT_EQ(mpp_uv_strip_search(record, face, p, q, above, 0.1, 4, &r), 0);
    EXPECT_EQ(r.samples.size(), 5u);
    EXPECT_EQ(mpp_uv_strip_search(record, face, p, p, o, 0.1, 4, &r), -1);
}

// Side margins on meshed models.
struct MppP2Margins : nvtest::mpp_quadratic_run_fixture {
    void mesh(norvane_cad *cad, double h)
    {
        mesh_quadratic(cad, h);
        ASSERT_EQ(mpp_compute_side_margins(ctx), 0);
    }
    // The largest margin of sides on CAD edges and of the others.
    void margins(double *on_cad, double *off_cad, int *positive)
    {
        *on_cad = *off_cad = 0.0;
        *positive = 0;
        for (int32_t e = 0; e < ctx->element_count; ++e) {
            const mpp_element &el = ctx->elements[e];
            for (uint16_t l = 0; l < el.location_count; ++l) {
                const mpp_element_location &loc = ctx->element_locations[el.locations[l]];
                for (int k = 0; k < 3; ++k) {
                    const uint32_t pair[2] = {ctx->vertex_locations[loc.corner_locations[k]].vertex,
                                              ctx->vertex_locations[loc.corner_locations[(k + 1) % 3]].vertex};
                    const double m = loc.side_margins[k];
                    EXPECT_GE(m, 0.0);
                    if (mpp_find_edge_on_cad_edge(ctx, pair)) {
                        *on_cad = std::max(*on_cad, m);
                        *positive += m > 0.0;
                    } else {
                        *off_cad = std::max(*off_cad, m);
                    }
                }
            }
        }
    }
};

TEST_F(MppP2Margins, SidesOnACircleHaveTheBulgeOfTheArcAndOtherSidesNone)
{
    // The disc of radius 0.5: its support polyline is sampled finely, so
    // an arc between nodes 0.25 apart bulges by about r (1 - cos(a / 2)).
    nvtest::model_options options;
    options.curve_support_count = 200;
    mesh(nvtest::make_disc(context, options), 0.25);
    double on = 0.0, off = 0.0;
    int positive = 0;
    margins(&on, &off, &positive);
    EXPECT_EQ(off, 0.0);
    EXPECT_GT(positive, 8);
    const double chord = 0.35, bulge = 0.5 - std::sqrt(0.25 - chord * chord / 4);
    EXPECT_GT(on, 0.0);
    EXPECT_LT(on, bulge);
}

TEST_F(MppP2Margins, ASeamSideIsMeasuredOnItsOwnSideOfThePeriod)
{
    // The cylinder's seam is a straight uv line at u = 0 and u = 2 pi: no
    // margin, though the seam edge has a handle a period away.
    mesh(nvtest::make_cylinder(context), 0.5);
    double on = 0.0, off = 0.0;
    int positive = 0;
    margins(&on, &off, &positive);
    EXPECT_EQ(off, 0.0);
    EXPECT_LT(on, 0.1);  // the circles' arcs only; a period would be 2 pi
}

}  // namespace
