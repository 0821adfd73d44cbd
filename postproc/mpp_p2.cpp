// Validity measures of quadratic elements.
#include "postproc/mpp_p2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/vec3.h"

namespace {

// The virtual apex of a triangle's simplex stands this many mean side
// lengths above its centroid.
constexpr double MPP_APEX_HEIGHT = 100.0;

constexpr int LATTICE_POINTS = 20;
constexpr double third = 1.0 / 3.0;
constexpr double two_thirds = 2.0 / 3.0;

// The degree-3 lattice of the reference simplex as (xi, eta, zeta): the
// vertices, the two points of each edge (the one nearer the edge's first
// vertex first), then the centres of the faces V0V1V2, V0V1V3, V0V2V3,
// V1V2V3.
constexpr double lattice[LATTICE_POINTS][3] = {
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
    {third, 0, 0}, {two_thirds, 0, 0},                  // V0V1
    {two_thirds, third, 0}, {third, two_thirds, 0},     // V1V2
    {0, two_thirds, 0}, {0, third, 0},                  // V2V0
    {0, 0, third}, {0, 0, two_thirds},                  // V0V3
    {two_thirds, 0, third}, {third, 0, two_thirds},     // V1V3
    {0, two_thirds, third}, {0, third, two_thirds},     // V2V3
    {third, third, 0}, {third, 0, third}, {0, third, third}, {third, third, third},
};

// The vertex pair of each mid node of the ten-node simplex.
constexpr int mid_pairs[6][2] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};

// Derivatives of the barycentric coordinates (l0 = 1 - xi - eta - zeta, l1 =
// xi, l2 = eta, l3 = zeta) with respect to (xi, eta, zeta).
constexpr double dl[4][3] = {{-1, -1, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// The weights of the ten nodes in the three Jacobian columns at each lattice
// point: d/dxi_d of lambda_i (2 lambda_i - 1) and of 4 lambda_i lambda_j.
struct shape_table {
    double w[LATTICE_POINTS][MPP_P2_SIMPLEX_NODES][3];
};

constexpr shape_table make_shape_table()
{
    shape_table t{};
    for (int p = 0; p < LATTICE_POINTS; ++p) {
        const double l[4] = {1.0 - lattice[p][0] - lattice[p][1] - lattice[p][2], lattice[p][0], lattice[p][1],
                             lattice[p][2]};
        for (int d = 0; d < 3; ++d) {
            for (int i = 0; i < 4; ++i) t.w[p][i][d] = (4.0 * l[i] - 1.0) * dl[i][d];
            for (int k = 0; k < 6; ++k) {
                const int i = mid_pairs[k][0], j = mid_pairs[k][1];
                t.w[p][4 + k][d] = 4.0 * (l[j] * dl[i][d] + l[i] * dl[j][d]);
            }
        }
    }
    return t;
}

constexpr shape_table shape = make_shape_table();

// The edges of the simplex with the lattice points at a third from each end,
// and the faces with their centre point and the six lattice points of their
// edges.
constexpr int edges[6][4] = {{0, 1, 4, 5}, {1, 2, 6, 7}, {2, 0, 8, 9}, {0, 3, 10, 11}, {1, 3, 12, 13}, {2, 3, 14, 15}};
constexpr int faces[4][10] = {{0, 1, 2, 16, 4, 5, 6, 7, 8, 9},
                              {0, 1, 3, 17, 4, 5, 12, 13, 10, 11},
                              {0, 2, 3, 18, 8, 9, 14, 15, 10, 11},
                              {1, 2, 3, 19, 6, 7, 14, 15, 12, 13}};

double det3(const double a[3], const double b[3], const double c[3])
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

void normalise_column(double v[3])
{
    const double length = vec3_norm(v);
    if (length > 0.0)
        for (int d = 0; d < 3; ++d) v[d] /= length;
}

// Corner triangles of a quadrangle: their corners (as quadrangle corners)
// and their mid nodes (0..3 the quadrangle's, 4 the centre).
constexpr int quad_triangles[4][3] = {{0, 1, 2}, {3, 0, 2}, {0, 1, 3}, {2, 3, 1}};
constexpr int quad_triangle_nodes[4][3] = {{0, 1, 4}, {3, 4, 2}, {0, 4, 3}, {2, 4, 1}};

// The 20 Bernstein coefficients of the Jacobian determinant of a ten-node
// simplex (raw or normalised columns).
void simplex_coefficients(const double nodes[MPP_P2_SIMPLEX_NODES][3], int normalise, double b[LATTICE_POINTS])
{
    // The Jacobian of a quadratic simplex is affine in (xi, eta, zeta): its
    // columns at the four vertices give them everywhere.
    double at_vertex[4][3][3] = {};
    for (int v = 0; v < 4; ++v)
        for (int n = 0; n < MPP_P2_SIMPLEX_NODES; ++n)
            for (int d = 0; d < 3; ++d) {
                const double w = shape.w[v][n][d];
                if (w == 0.0) continue;
                for (int c = 0; c < 3; ++c) at_vertex[v][d][c] += w * nodes[n][c];
            }
    double f[LATTICE_POINTS];
    for (int p = 0; p < LATTICE_POINTS; ++p) {
        double column[3][3];
        for (int d = 0; d < 3; ++d)
            for (int c = 0; c < 3; ++c) {
                const double origin = at_vertex[0][d][c];
                column[d][c] = origin + lattice[p][0] * (at_vertex[1][d][c] - origin) +
                               lattice[p][1] * (at_vertex[2][d][c] - origin) +
                               lattice[p][2] * (at_vertex[3][d][c] - origin);
            }
        if (normalise)
            for (auto &c : column) normalise_column(c);
        f[p] = det3(column[0], column[1], column[2]);
    }
    int nb = 0;
    for (int v = 0; v < 4; ++v) b[nb++] = f[v];
    for (const auto &e : edges) {
        const double fi = f[e[0]], fj = f[e[1]], fij = f[e[2]], fji = f[e[3]];
        b[nb++] = (2.0 * fj - 5.0 * fi + 18.0 * fij - 9.0 * fji) / 6.0;
        b[nb++] = (2.0 * fi - 5.0 * fj + 18.0 * fji - 9.0 * fij) / 6.0;
    }
    for (const auto &t : faces) {
        double sides = 0.0;
        for (int k = 4; k < 10; ++k) sides += f[t[k]];
        b[nb++] = 4.5 * (f[t[3]] + (2.0 / 27.0) * (f[t[0]] + f[t[1]] + f[t[2]]) - sides / 6.0);
    }
}

// The simplex of a surface triangle: its corners, its mid nodes, the apex
// far above the centroid and straight apex edges.  false for a triangle
// without area (or sides).
bool triangle_simplex(const double *const c[3], const double *const m[3], double nodes[MPP_P2_SIMPLEX_NODES][3],
                      double D[3])
{
    double u[3], v[3], n[3];
    vec3_sub(c[1], c[0], u);
    vec3_sub(c[2], c[0], v);
    vec3_cross(u, v, n);
    const double area2 = vec3_norm(n);
    if (!(area2 > 0.0)) return false;
    const double L = (vec3_dist(c[0], c[1]) + vec3_dist(c[1], c[2]) + vec3_dist(c[2], c[0])) / 3.0;
    if (!(L > 0.0)) return false;
    double G[3];
    for (int d = 0; d < 3; ++d) G[d] = (c[0][d] + c[1][d] + c[2][d]) / 3.0;
    for (int d = 0; d < 3; ++d) D[d] = G[d] + MPP_APEX_HEIGHT * L * n[d] / area2;
    if (!(signed_volume_3d(c[0], c[1], c[2], D) > 0.0))
        for (int d = 0; d < 3; ++d) D[d] = G[d] - MPP_APEX_HEIGHT * L * n[d] / area2;
    for (int d = 0; d < 3; ++d) {
        for (int k = 0; k < 3; ++k) {
            nodes[k][d] = c[k][d];
            nodes[4 + k][d] = m[k][d];
            nodes[7 + k][d] = 0.5 * (c[k][d] + D[d]);
        }
        nodes[3][d] = D[d];
    }
    return true;
}

}  // namespace

int mpp_p2_simplex_check(const double nodes[MPP_P2_SIMPLEX_NODES][3], int normalise, double threshold, int *invalid,
                         double *ratio)
{
    double b[LATTICE_POINTS];
    simplex_coefficients(nodes, normalise, b);
    double lo = b[0], hi = b[0];
    for (int k = 1; k < LATTICE_POINTS; ++k) {
        lo = std::min(lo, b[k]);
        hi = std::max(hi, b[k]);
    }
    // A NaN coefficient fails the test too.
    *invalid = !(lo > threshold);
    if (ratio) *ratio = *invalid ? 0.0 : hi / lo;
    return 0;
}

double mpp_p2_scaled_jacobian(const double *const c[3], const double *const m[3])
{
    double nodes[MPP_P2_SIMPLEX_NODES][3], D[3], b[LATTICE_POINTS];
    if (!triangle_simplex(c, m, nodes, D)) return 0.0;
    simplex_coefficients(nodes, 1, b);
    return *std::min_element(b, b + LATTICE_POINTS);
}

double mpp_p2_triangle_check(const mpp_context *ctx, const double *const c[3], const double *const m[3], int *corner,
                             double *value, double *ratio)
{
    if (ratio) *ratio = 0.0;
    double nodes[MPP_P2_SIMPLEX_NODES][3], D[3];
    if (!triangle_simplex(c, m, nodes, D)) {
        // Without area: the degenerate corner (sides without length cannot
        // occur with an area).
        *corner = -1;
        *value = -std::numeric_limits<double>::infinity();
        return 1.0;
    }
    const bool scaled = (ctx->mode_flags & MPP_SCALED_JACOBIAN) != 0;
    int invalid = 0;
    mpp_p2_simplex_check(nodes, scaled ? 1 : 0,
                         scaled ? ctx->scaled_jacobian_threshold : ctx->absolute_jacobian_threshold, &invalid, ratio);
    if (!invalid) return 0.0;
    // The control net: the Bezier points of the curved sides and the
    // midpoints of the apex edges; the corner value of corner i is a sixth
    // of the determinant of the three net vectors leaving it, in the
    // orientation of (c1 - c0, c2 - c0, D - c0).
    double control[3][3];  // control[i]: side from corner i to corner i + 1
    for (int k = 0; k < 3; ++k)
        for (int d = 0; d < 3; ++d) control[k][d] = (4.0 * m[k][d] - c[k][d] - c[(k + 1) % 3][d]) / 2.0;
    double best = std::numeric_limits<double>::infinity();
    int best_corner = 1;
    for (int i = 0; i < 3; ++i) {
        double a[3], b[3], h[3];
        for (int d = 0; d < 3; ++d) {
            a[d] = control[i][d] - c[i][d];
            b[d] = control[(i + 2) % 3][d] - c[i][d];
            h[d] = 0.5 * (c[i][d] + D[d]) - c[i][d];
        }
        const double corner_value = det3(a, b, h) / 6.0;
        if (corner_value < best) {
            best = corner_value;
            best_corner = i + 1;
        }
    }
    *corner = best_corner;
    *value = best;
    return 1.0;
}

int mpp_p2_quad_check(const mpp_context *ctx, const double *const c[4], const double *const m[4], const double *g,
                      int *corner, double *value, double *ratio)
{
    const double *nodes[5] = {m[0], m[1], m[2], m[3], g};
    bool invalid = false;
    double worst_ratio = 0.0, best = 0.0;
    int best_corner = 0;
    for (int t = 0; t < 4; ++t) {
        const double *tc[3] = {c[quad_triangles[t][0]], c[quad_triangles[t][1]], c[quad_triangles[t][2]]};
        const double *tm[3] = {nodes[quad_triangle_nodes[t][0]], nodes[quad_triangle_nodes[t][1]],
                               nodes[quad_triangle_nodes[t][2]]};
        int k = 0;
        double v = 0.0, r = 0.0;
        if (mpp_p2_triangle_check(ctx, tc, tm, &k, &v, &r) == 0.0) {
            worst_ratio = std::max(worst_ratio, r);
            continue;
        }
        if (!invalid || v < best) {
            best = v;
            best_corner = k < 0 ? -1 : quad_triangles[t][k - 1] + 1;
        }
        invalid = true;
    }
    if (ratio) *ratio = invalid ? 0.0 : worst_ratio;
    if (!invalid) return 0;
    *corner = best_corner;
    *value = best;
    return 1;
}

bool mpp_p2_gather(const mpp_context *ctx, uint32_t element, uint32_t moved, const double *P, mpp_p2_points *out)
{
    const mpp_element &el = ctx->elements[element - 1];
    if (el.vertex_count != 3 && el.vertex_count != 4) return false;
    out->n = el.vertex_count;
    auto point = [&](uint32_t id) -> const double * {
        if (id == 0 || id > static_cast<uint32_t>(ctx->vertex_count)) return nullptr;
        return moved != 0 && id == moved ? P : ctx->vertices[id - 1].xyz;
    };
    for (int k = 0; k < out->n; ++k) {
        out->corners[k] = point(el.vertices[k]);
        out->mids[k] = point(el.mid_nodes[k]);
        if (!out->corners[k] || !out->mids[k]) return false;
    }
    out->centre = out->n == 4 ? point(el.centre_node) : nullptr;
    return out->n == 3 || out->centre != nullptr;
}

int mpp_p2_points_check(const mpp_context *ctx, const mpp_p2_points &p, int *corner, double *value, double *ratio)
{
    int k = 0;
    double v = 0.0, r = 0.0;
    int result = 0;
    if (p.n == 3)
        result = mpp_p2_triangle_check(ctx, p.corners, p.mids, &k, &v, &r) != 0.0 ? 1 : 0;
    else
        result = mpp_p2_quad_check(ctx, p.corners, p.mids, p.centre, &k, &v, &r);
    if (ratio) *ratio = r;
    if (result) {
        if (corner) *corner = k;
        if (value) *value = v;
    }
    return result;
}

int mpp_element_p2_check_with(const mpp_context *ctx, uint32_t element, uint32_t moved, const double P[3],
                              int *corner, double *value, double *ratio)
{
    mpp_p2_points p;
    if (!mpp_p2_gather(ctx, element, moved, P, &p)) {
        if (corner) *corner = 0;
        if (value) *value = -std::numeric_limits<double>::infinity();
        if (ratio) *ratio = 0.0;
        return 1;
    }
    return mpp_p2_points_check(ctx, p, corner, value, ratio);
}

int mpp_element_p2_check(const mpp_context *ctx, uint32_t element, int *corner, double *value, double *ratio)
{
    return mpp_element_p2_check_with(ctx, element, 0, nullptr, corner, value, ratio);
}

double mpp_element_scaled_jacobian(const mpp_context *ctx, uint32_t element)
{
    mpp_p2_points p;
    if (!mpp_p2_gather(ctx, element, 0, nullptr, &p)) return 0.0;
    if (p.n == 3) return mpp_p2_scaled_jacobian(p.corners, p.mids);
    const double *nodes[5] = {p.mids[0], p.mids[1], p.mids[2], p.mids[3], p.centre};
    double smallest = std::numeric_limits<double>::infinity();
    for (int t = 0; t < 4; ++t) {
        const double *c[3] = {p.corners[quad_triangles[t][0]], p.corners[quad_triangles[t][1]], p.corners[quad_triangles[t][2]]};
        const double *m[3] = {nodes[quad_triangle_nodes[t][0]], nodes[quad_triangle_nodes[t][1]], nodes[quad_triangle_nodes[t][2]]};
        smallest = std::min(smallest, mpp_p2_scaled_jacobian(c, m));
    }
    return smallest;
}
