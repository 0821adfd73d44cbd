// Metric kernels of the triangle mesher: the simultaneous reduction of two
// metrics, their interpolation, and the proximity test of a candidate point.
#include <algorithm>
#include <cmath>

#include "domainmesh/kvtms.h"

namespace {

// Below this ratio of the eigenvalue spread, A^-1 B is a multiple of the
// identity.
constexpr double REDUCTION_ISOTROPIC = 1e-10;
// Ratios of two sizes that are interpolated linearly even when the
// geometric rule is asked for.
constexpr double GEOMETRIC_LOW = 0.83;
constexpr double GEOMETRIC_HIGH = 1.2;
// Squared metric distance below which a vertex is too close.
constexpr double TOO_CLOSE = 0.5;
constexpr double HALF_SQRT2 = 0.7071067811865476;

double size_of(double q) { return q > 0 ? 1.0 / std::sqrt(q) : 0.0; }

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
    const double r = ha != 0 ? hb / ha : 0.0;
    if (!linear && w->env.metric_interpol == 1 && !(r > GEOMETRIC_LOW && r < GEOMETRIC_HIGH) && r > 0)
        return ha * std::exp(t * std::log(r));
    return ha + t * (hb - ha);
}

}  // namespace

void kvtms_metric_reduce_pair(const tvw *w, const double a[3], const double b[3], double size_a[2],
                              double size_b[2], double e1[2], double e2[2])
{
    const kvtms_msh *m = w->msh;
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
    bool isotropic_pair = !(det_a > 0) || !std::isfinite(det_a);
    if (!isotropic_pair) {
        const double n11 = (b[0] * a[2] - b[1] * a[1]) / det_a, n12 = (b[1] * a[2] - b[2] * a[1]) / det_a;
        const double n21 = (b[1] * a[0] - b[0] * a[1]) / det_a, n22 = (b[2] * a[0] - b[1] * a[1]) / det_a;
        const double radicand = (n11 - n22) * (n11 - n22) + 4.0 * n12 * n21;
        const double s = radicand > 0 ? std::sqrt(radicand) : 0.0;
        const double l1 = (n11 + n22 + s) / 2.0;
        if (!(s / l1 < REDUCTION_ISOTROPIC)) {
            const double l2 = (n11 + n22 - s) / 2.0;
            unit_eigenvector(n11, n12, n21, n22, l2, e1);
            unit_eigenvector(n11, n12, n21, n22, l1, e2);
        } else {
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
    size_a[0] = size_along(a, e1);
    size_a[1] = size_along(a, e2);
    size_b[0] = size_along(b, e1);
    size_b[1] = size_along(b, e2);
    const double d = e1[0] * e2[1] - e2[0] * e1[1];
    if (d != 0) {
        e1[0] /= d;
        e1[1] /= d;
        e2[0] /= d;
        e2[1] /= d;
    }
}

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
    out[0] = i1 * e2[1] * e2[1] + i2 * e1[1] * e1[1];
    out[1] = -i1 * e2[0] * e2[1] - i2 * e1[0] * e1[1];
    out[2] = i1 * e2[0] * e2[0] + i2 * e1[0] * e1[0];
}

int kvtms_check_point_proximity(tvw *w, int32_t *cell, double *sqrtdet)
{
    kvtms_msh *m = w->msh;
    const int ng = w->env.Ng > 0 ? w->env.Ng : 1;
    const double px = m->point_x, py = m->point_y;
    const kvtms_vertex &p = *m->point_rec;
    const int i = std::clamp(static_cast<int>(px / m->cell_dx) + 1, 1, ng);
    const int j = std::clamp(static_cast<int>(py / m->cell_dy) + 1, 1, ng);
    *cell = (j - 1) * ng + i;
    const double det = p.m11 * p.m22 - p.m12 * p.m12;
    auto radius = [&](double ratio, double cell_size) {
        const double r = (det != 0 && ratio > 0) ? std::sqrt(ratio) * HALF_SQRT2 / cell_size : 0.0;
        return r > ng ? ng : static_cast<int>(r) + 1;
    };
    const int nx = radius(det != 0 ? p.m22 / det : 0.0, m->cell_dx);
    const int ny = radius(det != 0 ? p.m11 / det : 0.0, m->cell_dy);
    const int lo_i = std::max(1, i - nx), hi_i = std::min(ng, i + nx);
    const int lo_j = std::max(1, j - ny), hi_j = std::min(ng, j + ny);
    auto too_close_in = [&](int ci, int cj) {
        for (int32_t v = m->gln[(cj - 1) * ng + ci]; v != 0; v = m->vx[v].cell_next) {
            const kvtms_vertex &q = m->vx[v];
            if (q.stamp == m->edge_stamp) continue;
            const double dx = q.x - px, dy = q.y - py;
            const double dp = p.m11 * dx * dx + 2.0 * p.m12 * dx * dy + p.m22 * dy * dy;
            const double dq = q.m11 * dx * dx + 2.0 * q.m12 * dx * dy + q.m22 * dy * dy;
            if (dp < TOO_CLOSE && dq < TOO_CLOSE) return true;
        }
        return false;
    };
    if (too_close_in(i, j)) return 0;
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
