// Metric kernels of the triangle mesher: the simultaneous reduction of two
// metrics, their interpolation, and the proximity test of a candidate point.
#include <algorithm>
#include <cmath>

#include "common/random.h"
#include "domainmesh/kvtms.h"

namespace {

// Below this ratio of the eigenvalue spread, A^-1 B is a multiple of the
// identity.
constexpr double REDUCTION_ISOTROPIC = 1e-10;
// Squared metric distance below which a vertex is too close.
constexpr double TOO_CLOSE = 0.5;
// The square root of TOO_CLOSE. The search radius in kvtms_check_point_proximity is built on it,
// so the two constants must change together.
constexpr double HALF_SQRT2 = 0.7071067811865476;

// A metric value q stands for the size 1/sqrt(q): 4 gives 0.5. Zero, negative and NaN values give
// 0, which kvtms_metric_interpolate turns back into a zero metric value.
double size_of(double q) { return q > 0 ? 1.0 / std::sqrt(q) : 0.0; }

// The metric is stored as m11, m12, m22, so the off-diagonal term counts twice. The result is a
// size per unit length only if e is a unit vector.
double size_along(const double m[3], const double e[2])
{
    return size_of(m[0] * e[0] * e[0] + 2.0 * m[1] * e[0] * e[1] + m[2] * e[1] * e[1]);
}

void unit_eigenvector(double n11, double n12, double n21, double n22, double lambda, double out[2])
{
    const double ax = n12, ay = lambda - n11, bx = lambda - n22, by = n21;
    const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
    if (la > lb) {
        out[0] = ax / la;
        out[1] = ay / la;
    } else {
        out[0] = lb > 0 ? bx / lb : 1.0;
        out[1] = lb > 0 ? by / lb : 0.0;
    }
}

double interpolate_size(const tvw *w, double t, double ha, double hb, int linear)
{
    return linear ? ha + t * (hb - ha) : kvtms_size_interpolate(w, t, ha, hb);
}

}  // namespace

// Finds two directions in which both metrics are diagonal, and the size of each metric along them.
// The directions come back rescaled for kvtms_metric_interpolate, not as unit vectors.
void kvtms_metric_reduce_pair(const tvw *w, const double a[3], const double b[3], double size_a[2],
                              double size_b[2], double e1[2], double e2[2])
{
    const kvtms_msh *m = w->msh;
    // Without anisotropy the axes themselves serve as directions, and the off-diagonal terms are
    // ignored.
    if (m->aniso != 1) {
        e1[0] = 1.0;
        e1[1] = 0.0;
        e2[0] = 0.0;
        e2[1] = 1.0;
        size_a[0] = size_of(a[0]);
        size_a[1] = size_of(a[2]);
        size_b[0] = size_of(b[0]);
        size_b[1] = size_of(b[2]);
        return;
    }
    const double det_a = a[0] * a[2] - a[1] * a[1];
    // Written as a negated comparison so that a NaN determinant also takes the fallback below.
    bool isotropic_pair = !(det_a > 0) || !std::isfinite(det_a);
    if (!isotropic_pair) {
        // The matrix N = A^-1 B, whose eigenvectors diagonalise both metrics. With a = (1, 0, 1)
        // and b = (4, 0, 1) the eigenvalues are 4 and 1, e1 is (0, -1) and e2 is (1, 0); size_b
        // becomes 1 and 0.5.
        const double n11 = (b[0] * a[2] - b[1] * a[1]) / det_a, n12 = (b[1] * a[2] - b[2] * a[1]) / det_a;
        const double n21 = (b[1] * a[0] - b[0] * a[1]) / det_a, n22 = (b[2] * a[0] - b[1] * a[1]) / det_a;
        const double radicand = (n11 - n22) * (n11 - n22) + 4.0 * n12 * n21;
        // For a positive definite A the eigenvalues are real, so a negative radicand can only be
        // rounding and counts as zero.
        const double s = radicand > 0 ? std::sqrt(radicand) : 0.0;
        const double l1 = (n11 + n22 + s) / 2.0;
        if (!(s / l1 < REDUCTION_ISOTROPIC)) {
            const double l2 = (n11 + n22 - s) / 2.0;
            unit_eigenvector(n11, n12, n21, n22, l2, e1);
            unit_eigenvector(n11, n12, n21, n22, l1, e2);
        } else {
            // Here B is a multiple of A, so any pair orthogonal in A will do. e2 is perpendicular
            // to (a11, a12), which makes the mixed term e1 A e2 vanish.
            e1[0] = 1.0;
            e1[1] = 0.0;
            const double l = std::hypot(a[0], a[1]);
            e2[0] = -a[1] / l;
            e2[1] = a[0] / l;
        }
    } else {
        // A degenerate or non-finite first metric: the isotropic basis.
        e1[0] = 1.0;
        e1[1] = 0.0;
        e2[0] = 0.0;
        e2[1] = 1.0;
    }
    // The sizes must be taken while e1 and e2 are still unit vectors, before the division below.
    size_a[0] = size_along(a, e1);
    size_a[1] = size_along(a, e2);
    size_b[0] = size_along(b, e1);
    size_b[1] = size_along(b, e2);
    // Dividing by the determinant turns the components into the entries of the inverse basis
    // matrix, up to sign and order. The rebuild in kvtms_metric_interpolate can then use them
    // without a further division.
    const double d = e1[0] * e2[1] - e2[0] * e1[1];
    if (d != 0) {
        e1[0] /= d;
        e1[1] /= d;
        e2[0] /= d;
        e2[1] /= d;
    }
}

// Interpolates the two sizes along the common directions and rebuilds a metric from them. At t =
// 0.5 with linear set, sizes 1 and 0.5 give 0.75, a metric value of about 1.78.
void kvtms_metric_interpolate(const tvw *w, double t, const double a[3], const double b[3], int linear,
                              double out[3])
{
    double sa[2], sb[2], e1[2], e2[2];
    kvtms_metric_reduce_pair(w, a, b, sa, sb, e1, e2);
    const double h1 = interpolate_size(w, t, sa[0], sb[0], linear);
    const double h2 = interpolate_size(w, t, sa[1], sb[1], linear);
    const double i1 = h1 > 0 ? 1.0 / (h1 * h1) : 0.0, i2 = h2 > 0 ? 1.0 / (h2 * h2) : 0.0;
    if (w->msh->aniso != 1) {
        out[0] = i1;
        out[1] = 0.0;
        out[2] = i2;
        return;
    }
    // This is the inverse basis applied to diag(i1, i2) from both sides, which is why e2 goes with
    // i1 and e1 with i2.
    out[0] = i1 * e2[1] * e2[1] + i2 * e1[1] * e1[1];
    out[1] = -i1 * e2[0] * e2[1] - i2 * e1[0] * e1[1];
    out[2] = i1 * e2[0] * e2[0] + i2 * e1[0] * e1[0];
}

// Tests the candidate in point_x, point_y and point_rec against the vertices in the grid. Returns
// 1 when it is far enough from them and 0 when one is too close; *cell is set either way, *sqrtdet
// only with 1.
int kvtms_check_point_proximity(tvw *w, int32_t *cell, double *sqrtdet)
{
    kvtms_msh *m = w->msh;
    const int ng = w->env.Ng > 0 ? w->env.Ng : 1;
    const double px = m->point_x, py = m->point_y;
    const kvtms_vertex &p = *m->point_rec;
    // Cells count from 1, and the clamp puts points beyond the grid into its border cells. With a
    // width of 10, px = 25 falls in column 3.
    const int i = std::clamp(static_cast<int>(px / m->cell_dx) + 1, 1, ng);
    const int j = std::clamp(static_cast<int>(py / m->cell_dy) + 1, 1, ng);
    *cell = (j - 1) * ng + i;
    const double det = p.m11 * p.m22 - p.m12 * p.m12;
    // Half the extent of the ellipse "squared distance below 0.5" along one axis, in cells and
    // rounded up. For m11 = m22 = 0.01, m12 = 0 and a cell of 5 this is 7.07 / 5 = 1.41, so 2
    // cells. The cap comes before the conversion, so a huge radius cannot overflow the int.
    auto radius = [&](double ratio, double cell_size) {
        const double r = (det != 0 && ratio > 0) ? std::sqrt(ratio) * HALF_SQRT2 / cell_size : 0.0;
        return r > ng ? ng : static_cast<int>(r) + 1;
    };
    // The extent along x depends on m22 and the one along y on m11, because the ellipse follows
    // the inverse metric.
    const int nx = radius(det != 0 ? p.m22 / det : 0.0, m->cell_dx);
    const int ny = radius(det != 0 ? p.m11 / det : 0.0, m->cell_dy);
    const int lo_i = std::max(1, i - nx), hi_i = std::min(ng, i + nx);
    const int lo_j = std::max(1, j - ny), hi_j = std::min(ng, j + ny);
    auto too_close_in = [&](int ci, int cj) {
        for (int32_t v = m->gln[(cj - 1) * ng + ci]; v != 0; v = m->vx[v].cell_next) {
            const kvtms_vertex &q = m->vx[v];
            // Vertices carrying the current edge stamp do not count as obstacles.
            if (q.stamp == m->edge_stamp) continue;
            const double dx = q.x - px, dy = q.y - py;
            const double dp = p.m11 * dx * dx + 2.0 * p.m12 * dx * dy + p.m22 * dy * dy;
            const double dq = q.m11 * dx * dx + 2.0 * q.m12 * dx * dy + q.m22 * dy * dy;
            // Both metrics must find the pair too close. With dx = 6 and dy = 0, m11 = 0.01 gives
            // 0.36 but 0.02 gives 0.72, so that pair is accepted.
            if (dp < TOO_CLOSE && dq < TOO_CLOSE) return true;
        }
        return false;
    };
    if (too_close_in(i, j)) return 0;
    // Rings of growing distance around the centre cell, clipped to the search box, so that a
    // nearby obstacle is found early. Corner cells are visited twice, which does not change the
    // answer.
    for (int k = 1; k <= std::max(nx, ny); ++k) {
        if (j - k >= lo_j)
            for (int ci = std::max(lo_i, i - k); ci <= std::min(hi_i, i + k); ++ci)
                if (too_close_in(ci, j - k)) return 0;
        if (i + k <= hi_i)
            for (int cj = std::max(lo_j, j - k); cj <= std::min(hi_j, j + k); ++cj)
                if (too_close_in(i + k, cj)) return 0;
        if (j + k <= hi_j)
            for (int ci = std::min(hi_i, i + k); ci >= std::max(lo_i, i - k); --ci)
                if (too_close_in(ci, j + k)) return 0;
        if (i - k >= lo_i)
            for (int cj = std::min(hi_j, j + k); cj >= std::max(lo_j, j - k); --cj)
                if (too_close_in(i - k, cj)) return 0;
    }
    *sqrtdet = det > 0 ? std::sqrt(det) : 0.0;
    return 1;
}

// ---- Background location and metric samples along an edge --------------------------

namespace {

// 64-bit, so that the product with a triangle count does not overflow: 100 triangles allow 700 +
// 11 steps.
constexpr int64_t BG_WALK_STEPS_PER_TRIANGLE = 7;
constexpr int64_t BG_WALK_STEPS_MIN = 11;
// Samples kept free at the end of the sample table.
constexpr int64_t SAMPLE_MARGIN = 5;

bool inside(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nbref; }

double cross2(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

// Keeps the sum, the largest value and the number of records, in that order.
void record_stat(int64_t stats[3], int64_t value)
{
    stats[0] += value;
    if (value > stats[1]) stats[1] = value;
    stats[2] += 1;
}

// Leaves t and h alone, so a caller may set t before the metric is filled in.
void sample_metric(kvtms_metric_sample *s, const double m[3])
{
    s->m11 = m[0];
    s->m12 = m[1];
    s->m22 = m[2];
}

}  // namespace

void kvtms_metric_interpolate_vertices(const tvw *w, double t, const kvtms_bg_vertex *a, const kvtms_bg_vertex *b,
                                       kvtms_metric_sample *out)
{
    const double ma[3] = {a->m11, a->m12, a->m22}, mb[3] = {b->m11, b->m12, b->m22};
    double m[3];
    kvtms_metric_interpolate(w, t, ma, mb, 0, m);
    sample_metric(out, m);
}

// Returns a triangle attached to a vertex from the first non-empty cell in rings around (u, v), or
// 0 when the grid is empty. It is a start for kvtms_background_walk and need not contain the
// point.
int32_t kvtms_background_seed(tvw *w, double u, double v)
{
    const kvtms_msh *m = w->msh;
    const int ng = w->env.Ng > 0 ? w->env.Ng : 1;
    const int i = std::clamp(static_cast<int>(u / m->cell_dx) + 1, 1, ng);
    const int j = std::clamp(static_cast<int>(v / m->cell_dy) + 1, 1, ng);
    auto at = [&](int ci, int cj) { return m->bgl[(cj - 1) * ng + ci]; };
    if (at(i, j) != 0) return m->bvx[at(i, j)].simplex;
    for (int k = 1; k <= ng; ++k) {
        if (j - k >= 1)
            for (int ci = std::max(1, i - k); ci <= std::min(ng, i + k); ++ci)
                if (at(ci, j - k)) return m->bvx[at(ci, j - k)].simplex;
        if (i + k <= ng)
            for (int cj = std::max(1, j - k); cj <= std::min(ng, j + k); ++cj)
                if (at(i + k, cj)) return m->bvx[at(i + k, cj)].simplex;
        if (j + k <= ng)
            for (int ci = std::min(ng, i + k); ci >= std::max(1, i - k); --ci)
                if (at(ci, j + k)) return m->bvx[at(ci, j + k)].simplex;
        if (i - k >= 1)
            for (int cj = std::min(ng, j + k); cj >= std::max(1, j - k); --cj)
                if (at(i - k, cj)) return m->bvx[at(i - k, cj)].simplex;
    }
    return 0;
}

// Steps from *triangle across edges that have the point on their outer side. Returns 0 and updates
// *triangle when it is located, otherwise -1 with *triangle unchanged.
int kvtms_background_walk(tvw *w, double u, double v, int32_t *triangle)
{
    kvtms_msh *m = w->msh;
    const int64_t limit = BG_WALK_STEPS_PER_TRIANGLE * m->nbgt + BG_WALK_STEPS_MIN;
    int32_t t = *triangle;
    for (int64_t step = 0; step < limit && t >= 1 && t <= m->nbgt; ++step) {
        const kvtms_bg_triangle &x = m->bsx[t];
        // A fixed edge order can send such a walk round in a cycle on some triangulations; the
        // random order breaks it.
        const int *rot = m->rotation[nv_rand_next(&w->rng) % 3];
        const kvtms_bg_vertex &va = m->bvx[x.v[rot[0]]], &vb = m->bvx[x.v[rot[1]]], &vc = m->bvx[x.v[rot[2]]];
        // -1 means that no edge was crossed. Zero cannot serve for that, as it is the neighbour
        // across the outer boundary and must end the loop as not located.
        int32_t next = -1;
        // For counter-clockwise triangles a negative area puts the point beyond the edge opposite
        // that vertex. A point exactly on an edge gives 0 and stays in this triangle.
        if (cross2(vb.u - u, vb.v - v, vc.u - u, vc.v - v) < 0) next = x.adj[rot[0]];
        else if (cross2(vc.u - u, vc.v - v, va.u - u, va.v - v) < 0) next = x.adj[rot[1]];
        else if (cross2(va.u - u, va.v - v, vb.u - u, vb.v - v) < 0) next = x.adj[rot[2]];
        if (next < 0) {
            record_stat(m->bg_walk_stats, step + 1);
            *triangle = t;
            return 0;
        }
        t = next;
    }
    // Outside the background mesh or beyond the step bound: not located.
    return -1;
}

// Returns the position along pq where it meets ab, or -1 without a meeting, in which case *s is
// not set. *d is set in all cases: its sign tells on which side of ab the point q lies.
double kvtms_segment_crossing(const double p[2], const double q[2], const double a[2], const double b[2], double *s,
                              double *d)
{
    auto orient = [](const double x[2], const double y[2], const double z[2]) {
        return (y[0] - x[0]) * (z[1] - x[1]) - (y[1] - x[1]) * (z[0] - x[0]);
    };
    const double d1 = orient(p, a, b), d2 = orient(q, a, b);
    *d = d2;
    if ((d1 > 0 && d2 > 0) || (d1 < 0 && d2 < 0)) return -1.0;
    const double d3 = orient(a, p, q), d4 = orient(b, p, q);
    if ((d3 > 0 && d4 > 0) || (d3 < 0 && d4 < 0)) return -1.0;
    if (d1 != 0 || d2 != 0 || d3 != 0 || d4 != 0) {
        *s = std::fabs(d3) / (std::fabs(d3) + std::fabs(d4));
        // For p = (0, 0), q = (4, 0), a = (1, -1), b = (1, 1), d1 is 2 and d2 is -6, so the result
        // is 2 / 8 = 0.25, with *s = 0.5.
        return d1 / (d1 - d2);
    }
    // Collinear: parameters on x, or on y when the segment is vertical.
    const int ax = q[0] != p[0] ? 0 : 1;
    auto param = [&](const double x[2]) { return (x[ax] - p[ax]) / (q[ax] - p[ax]); };
    // For collinear points this product is zero or negative exactly when x lies between y and z,
    // ends included.
    auto dot = [](const double x[2], const double y[2], const double z[2]) {
        return (x[0] - y[0]) * (x[0] - z[0]) + (x[1] - y[1]) * (x[1] - z[1]);
    };
    const bool a_on = dot(a, p, q) <= 0, b_on = dot(b, p, q) <= 0;
    const bool q_inside = dot(q, a, b) < 0;
    const int bx = b[0] != a[0] ? 0 : 1;
    auto q_on_ab = [&]() { return (q[bx] - a[bx]) / (b[bx] - a[bx]); };
    // Of an overlap, the common point farthest along pq is reported: ends at 0.2 and 0.6 give 0.6.
    if (a_on && b_on) {
        const double ta = param(a), tb = param(b);
        if (tb > ta) {
            *s = 1.0;
            return tb;
        }
        *s = 0.0;
        return ta;
    }
    if (b_on) {
        // When q lies strictly within ab the overlap reaches to q itself, so the parameter is 1
        // and *s is the place of q on ab.
        if (q_inside) {
            *s = q_on_ab();
            return 1.0;
        }
        *s = 1.0;
        return param(b);
    }
    if (a_on) {
        if (q_inside) {
            *s = q_on_ab();
            return 1.0;
        }
        *s = 0.0;
        return param(a);
    }
    return -1.0;
}

// Fills the table with metrics from p1 to p2, one for each accepted crossing of a background edge,
// with t rising from 0 to 1. nsample is the index of the last entry, not the count.
void kvtms_edge_metric_samples(tvw *w, kvtms_vertex *p1, kvtms_vertex *p2)
{
    kvtms_msh *m = w->msh;
    kvtms_metric_sample *tab = m->tabm;
    int32_t n = 0;
    tab[0] = kvtms_metric_sample{};
    tab[0].t = 0.0;
    tab[0].m11 = p1->m11;
    tab[0].m12 = p1->m12;
    tab[0].m22 = p1->m22;
    tab[0].h = p1->h;
    // Highest index that append may fill; the margin beyond it leaves close_list room for the end
    // sample. A capacity of 20 gives 14.
    const int64_t room = m->tabm_cap - 1 - SAMPLE_MARGIN;
    auto close_list = [&]() {
        // A sample already at t = 1 is overwritten, so p2's own metric ends the list without a
        // duplicate position.
        if (tab[n].t < 1.0) n += 1;
        tab[n] = kvtms_metric_sample{};
        tab[n].t = 1.0;
        tab[n].m11 = p2->m11;
        tab[n].m12 = p2->m12;
        tab[n].m22 = p2->m22;
        tab[n].h = p2->h;
        m->nsample = n;
        record_stat(m->bg_cross_stats, n);
    };
    // Without a usable background mesh the table holds just the two end points.
    if (!(m->adapt_it != 0 && m->insert_on != 0 && w->env.bg != 0) || !m->bsx || m->nbgt <= 0) return close_list();
    int32_t t = p1->bg_simplex;
    if (t == 0) {
        t = kvtms_background_seed(w, p1->x, p1->y);
        if (t == 0 || kvtms_background_walk(w, p1->x, p1->y, &t) != 0) return close_list();
        // Stored on the vertex so that later edges starting at p1 skip the search.
        p1->bg_simplex = t;
    }
    const double a1[2] = {p1->x, p1->y}, a2[2] = {p2->x, p2->y};
    auto append = [&](int32_t from, int32_t to, double tt, int32_t va, int32_t vb, double s) {
        // At least one of the two triangles must lie in a sub-domain, and t must grow strictly, so
        // a path through a background vertex does not add the same position twice.
        if (!(inside(m, m->bsx[from].ref) || inside(m, m->bsx[to].ref)) || !(tt > tab[n].t)) return;
        if (n + 1 > room) return;
        n += 1;
        tab[n] = kvtms_metric_sample{};
        tab[n].t = tt;
        kvtms_metric_interpolate_vertices(w, s, &m->bvx[va], &m->bvx[vb], &tab[n]);
    };
    // Finds the shared edge in the local numbering of the next triangle. The pair comes out in
    // cyclic order, so that cyclic[b + 1] is the vertex opposite it.
    auto entry_edge = [&](int32_t next, int32_t ea, int32_t eb, int *a, int *b) {
        const kvtms_bg_triangle &x = m->bsx[next];
        auto on = [&](int32_t v) { return v == ea || v == eb; };
        if (!on(x.v[0])) *a = 1, *b = 2;
        else if (on(x.v[1])) *a = 0, *b = 1;
        else *a = 2, *b = 0;
    };
    // The start triangle: its three edges.
    const kvtms_bg_triangle &x0 = m->bsx[t];
    const int order[3][2] = {{1, 2}, {2, 0}, {0, 1}};
    int32_t next = 0, exit_a = 0, exit_b = 0;
    bool inside_first = true;
    for (const auto &e : order) {
        const kvtms_bg_vertex &va = m->bvx[x0.v[e[0]]], &vb = m->bvx[x0.v[e[1]]];
        const double pa[2] = {va.u, va.v}, pb[2] = {vb.u, vb.v};
        double s = 0, d = 0;
        const double tt = kvtms_segment_crossing(a1, a2, pa, pb, &s, &d);
        // p2 beyond any one edge rules out the start triangle; p2 exactly on an edge does not.
        if (d < 0) inside_first = false;
        // The exit edge has p2 on it or beyond it. Equality with the last t lets a start point
        // lying on an edge, where t is 0, leave through that edge.
        if (tt >= tab[n].t && d <= 0 && tt >= 0) {
            const int opposite = 3 - e[0] - e[1];
            next = x0.adj[opposite];
            exit_a = x0.v[e[0]];
            exit_b = x0.v[e[1]];
            if (next != 0) append(t, next, tt, exit_a, exit_b, s);
        }
    }
    if (inside_first || next == 0) {
        close_list();
        // P2 in the start triangle, or on its exit edge: then the neighbour
        // across also holds it and is the hint.
        if (inside_first) p2->bg_simplex = next != 0 ? next : t;
        return;
    }
    int a = 0, b = 0;
    entry_edge(next, exit_a, exit_b, &a, &b);
    t = next;
    const int64_t limit = BG_WALK_STEPS_PER_TRIANGLE * m->nt + BG_WALK_STEPS_MIN;
    for (int64_t step = 0;; ++step) {
        // Past the step bound the list is closed with the samples found so far, and p2 gets no
        // background triangle.
        if (step > limit || n > room) return close_list();
        const kvtms_bg_triangle &x = m->bsx[t];
        const int c = m->cyclic[b + 1];
        const kvtms_bg_vertex &vb = m->bvx[x.v[b]], &vc = m->bvx[x.v[c]], &va = m->bvx[x.v[a]];
        const double pb[2] = {vb.u, vb.v}, pc[2] = {vc.u, vc.v}, pa[2] = {va.u, va.v};
        double s1 = 0, d1 = 0, s2 = 0, d2 = 0;
        const double t1 = kvtms_segment_crossing(a1, a2, pb, pc, &s1, &d1);
        const double t2 = kvtms_segment_crossing(a1, a2, pc, pa, &s2, &d2);
        // The path came in through edge (a, b), so p2 on the inner side of the other two edges
        // means that it lies in this triangle.
        if (d1 >= 0 && d2 >= 0) break;
        int32_t to;
        int32_t ea, eb;
        // The path leaves through the edge it meets later; an edge it misses has -1 and loses.
        // Neighbour a lies across the edge opposite vertex a, which is (b, c).
        if (t1 > t2) {
            to = x.adj[a];
            ea = x.v[b];
            eb = x.v[c];
            if (to != 0) append(t, to, t1, ea, eb, s1);
        } else {
            to = x.adj[b];
            ea = x.v[c];
            eb = x.v[a];
            if (to != 0) append(t, to, t2, ea, eb, s2);
        }
        // The path has left the background mesh: p2 still ends the list but gets no triangle.
        if (to == 0) return close_list();
        entry_edge(to, ea, eb, &a, &b);
        t = to;
    }
    close_list();
    // Lets a later edge that starts at p2 begin its walk here without a search.
    p2->bg_simplex = t;
}
