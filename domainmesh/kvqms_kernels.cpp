// Quality kernels of the quadrilateral mesher, measured in the metric of the
// vertices: corner measure, oriented corner angles, triangle shape, quadrangle
// quality, convexity and the metric interpolation between two vertices.
#include <algorithm>
#include <cmath>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"

namespace {

constexpr double PI = 3.141592653589793;
// Below this ratio of the eigenvalue gap, two metrics count as proportional.
constexpr double PROPORTIONAL = 1e-6;

// Metric inner product: m12 stands for both off-diagonal entries of the symmetric metric. With a
// equal to b it gives the squared length that cosine and size_along build on.
double inner(const kvqms_metric *m, const double a[2], const double b[2])
{
    return m->m11 * a[0] * b[0] + m->m12 * (a[0] * b[1] + a[1] * b[0]) + m->m22 * a[1] * b[1];
}

double cosine(const double a[2], const double b[2], const kvqms_metric *m)
{
    const double c = inner(m, a, b) / (std::sqrt(inner(m, a, a)) * std::sqrt(inner(m, b, b)));
    // Rounding can push the ratio just past 1, where acos returns NaN. The argument order also
    // matters: for an edge of zero length c is NaN, max(-1.0, c) then yields -1, and the angle
    // becomes pi.
    return std::min(1.0, std::max(-1.0, c));
}

kvqms_metric metric_of(const kvqms_vertex &v) { return kvqms_metric{v.m11, v.m12, v.m22}; }

// Signed shape ratio: twice the metric area over the sum of the three squared metric edge lengths.
// With the identity metric, (0,0), (1,0), (0,1) give d = 1 and 2 - 0 + 2 = 4 less the cross term,
// which m12 = 0 removes, so 0.25. Clockwise vertices make it negative, collinear ones zero.
// Scaling the metric by a constant changes nothing.
double triangle_measure(const double a[2], const double b[2], const double c[2], const kvqms_metric &m)
{
    const double dx1 = b[0] - a[0], dy1 = b[1] - a[1];
    const double dx2 = c[0] - a[0], dy2 = c[1] - a[1];
    const double dx3 = c[0] - b[0], dy3 = c[1] - b[1];
    const double sxx = dx1 * dx1 + dx2 * dx2 + dx3 * dx3;
    const double syy = dy1 * dy1 + dy2 * dy2 + dy3 * dy3;
    const double sxy = 2.0 * (dx1 * dy1 + dx2 * dy2 + dx3 * dy3);
    const double d = dy2 * dx1 - dy1 * dx2;
    return std::sqrt(m.m11 * m.m22 - m.m12 * m.m12) * d / (m.m11 * sxx + m.m12 * sxy + m.m22 * syy);
}

double triangle_quality(const kvqms_vertex &a, const kvqms_vertex &b, const kvqms_vertex &c)
{
    const double pa[2] = {a.u, a.v}, pb[2] = {b.u, b.v}, pc[2] = {c.u, c.v};
    // The same triangle is measured in the metrics of its three vertices and the smallest value is
    // kept, so one unfavourable metric is enough to lower the quality.
    const double q = std::min({triangle_measure(pa, pb, pc, metric_of(a)), triangle_measure(pa, pb, pc, metric_of(b)),
                               triangle_measure(pa, pb, pc, metric_of(c))});
    return KVQMS_SHAPE_SCALE * q;
}

// Corner measure at corner k of the quadrangle q[0..3]; *inverted as in the check.
double quad_corner(const kvqms_vertex *const q[4], int k, int32_t *inverted)
{
    // Adding 3 instead of subtracting 1 keeps the index non-negative: corner 0 takes q[3] as
    // predecessor and q[1] as successor.
    const kvqms_vertex &p = *q[(k + 3) % 4], &c = *q[k], &n = *q[(k + 1) % 4];
    const double pp[2] = {p.u, p.v}, pc[2] = {c.u, c.v}, pn[2] = {n.u, n.v};
    const kvqms_metric m = metric_of(c);
    return kvqms_corner_measure(kvqms_corner_angle_check(pp, pc, pn, &m, inverted));
}

// The worst corner decides. An inverted corner has angle 0 and so measure 0, which caps the
// quality at zero however good the other three are; the count tells the caller how many corners
// were inverted.
double quad_quality(const kvqms_vertex *const q[4], int32_t *inverted)
{
    double worst = 0.0;
    int32_t count = 0;
    for (int k = 0; k < 4; ++k) {
        int32_t flag = 0;
        const double g = quad_corner(q, k, &flag);
        worst = k == 0 ? g : std::min(worst, g);
        count += flag;
    }
    if (inverted) *inverted = count;
    return worst;
}

// Eigenvector of N for lambda: the longer of the two candidates, normalised
// (the second one when they are equally long).
void eigenvector(double n11, double n12, double n21, double n22, double lambda, double e[2])
{
    // Both candidates solve (N - lambda I)e = 0, one from each row, but either may vanish. For the
    // diagonal N = (4, 1) and lambda 4 the first is (0, 0) and the second (3, 0), giving e = (1,
    // 0). Both vanish when N is a multiple of the identity, which the caller must keep away.
    const double a[2] = {n12, lambda - n11}, b[2] = {lambda - n22, n21};
    const double la = std::hypot(a[0], a[1]), lb = std::hypot(b[0], b[1]);
    if (la > lb) {
        e[0] = a[0] / la;
        e[1] = a[1] / la;
    } else {
        e[0] = b[0] / lb;
        e[1] = b[1] / lb;
    }
}

// Length of the step along unit vector e that measures 1 in m: with m11 = 4, the step along (1, 0)
// is 0.5.
double size_along(const kvqms_metric *m, const double e[2]) { return 1.0 / std::sqrt(inner(m, e, e)); }

kvqms_metric linear_blend(double t, const kvqms_metric *m1, const kvqms_metric *m2)
{
    return kvqms_metric{(1.0 - t) * m1->m11 + t * m2->m11, (1.0 - t) * m1->m12 + t * m2->m12,
                        (1.0 - t) * m1->m22 + t * m2->m22};
}

// Interpolates the sizes along the axes, not the metric entries: m11 of 1 and 0.25 are sizes 1 and
// 2, so t = 0.5 gives 1.5 and 1/2.25, about 0.444. The m12 of both inputs is ignored.
kvqms_metric isotropic_interpolation(double t, const kvqms_metric *m1, const kvqms_metric *m2)
{
    const double a = 1.0 / std::sqrt(m1->m11), b = 1.0 / std::sqrt(m2->m11);
    const double c = 1.0 / std::sqrt(m1->m22), d = 1.0 / std::sqrt(m2->m22);
    const double s1 = a + t * (b - a), s2 = c + t * (d - c);
    return kvqms_metric{1.0 / (s1 * s1), 0.0, 1.0 / (s2 * s2)};
}

kvqms_metric anisotropic_interpolation(double t, const kvqms_metric *m1, const kvqms_metric *m2)
{
    const double a11 = m1->m11, a12 = m1->m12, a22 = m1->m22;
    const double b11 = m2->m11, b12 = m2->m12, b22 = m2->m22;
    const double d = a11 * a22 - a12 * a12;
    // A singular first metric has no common basis with the second one.
    if (!(d > 0.0)) return linear_blend(t, m1, m2);
    // N is the inverse of the first metric times the second. Its eigenvectors are orthogonal in
    // both metrics, so the sizes along them can be interpolated independently.
    const double n11 = (a22 * b11 - a12 * b12) / d, n12 = (a22 * b12 - a12 * b22) / d;
    const double n21 = (a11 * b12 - a12 * b11) / d, n22 = (a11 * b22 - a12 * b12) / d;
    // The discriminant cannot be negative in exact arithmetic here; fabs keeps a slightly negative
    // rounded value from turning the root into NaN.
    const double r = std::sqrt(std::fabs(4.0 * n12 * n21 + (n11 - n22) * (n11 - n22)));
    const double lambda1 = (n11 + n22 + r) / 2.0;
    double e1[2], e2[2];
    if (r / lambda1 >= PROPORTIONAL) {
        const double lambda2 = (n11 + n22 - r) / 2.0;
        eigenvector(n11, n12, n21, n22, lambda2, e2);
        eigenvector(n11, n12, n21, n22, lambda1, e1);
    } else {
        // For proportional metrics, such as m2 = 4 m1 where N = 4I and r = 0, the eigenvectors are
        // undetermined. The first axis is taken instead, with a unit vector orthogonal to it in
        // m1; l is positive because d > 0 rules out a11 = 0.
        const double l = std::sqrt(a11 * a11 + a12 * a12);
        e2[0] = 1.0;
        e2[1] = 0.0;
        e1[0] = -a12 / l;
        e1[1] = a11 / l;
    }
    const double sigma2 = size_along(m1, e2) + t * (size_along(m2, e2) - size_along(m1, e2));
    const double sigma1 = size_along(m1, e1) + t * (size_along(m2, e1) - size_along(m1, e1));
    const double delta = e2[0] * e1[1] - e1[0] * e2[1];
    // Parallel or NaN directions span no basis, and the rebuild below divides by the square of
    // delta.
    if (delta == 0.0 || !std::isfinite(delta)) return linear_blend(t, m1, m2);
    const double mu2 = 1.0 / (sigma2 * sigma2), mu1 = 1.0 / (sigma1 * sigma1), dd = delta * delta;
    return kvqms_metric{(mu2 * e1[1] * e1[1] + mu1 * e2[1] * e2[1]) / dd,
                        -(mu2 * e1[0] * e1[1] + mu1 * e2[0] * e2[1]) / dd,
                        (mu2 * e1[0] * e1[0] + mu1 * e2[0] * e2[0]) / dd};
}

}  // namespace

// Tent function: it climbs from 0 to 1 at KVQMS_HALF_PI and falls back to 0 at pi, so pi/4 and
// 3pi/4 both score 0.5.
double kvqms_corner_measure(double theta)
{
    if (theta <= KVQMS_HALF_PI) return theta / KVQMS_HALF_PI;
    if (theta <= PI) return 2.0 - theta / KVQMS_HALF_PI;
    return 0.0;
}

// Unoriented angle between 0 and pi: a reflex corner reads as its smaller side. Use
// kvqms_corner_angle_check where orientation matters.
double kvqms_angle_in_metric(const double p[2], const double q[2], const double r[2], const kvqms_metric *m)
{
    const double a[2] = {p[0] - q[0], p[1] - q[1]}, b[2] = {r[0] - q[0], r[1] - q[1]};
    return std::acos(cosine(a, b, m));
}

double kvqms_corner_angle_check(const double p[2], const double q[2], const double r[2], const kvqms_metric *m,
                                int32_t *inverted)
{
    const double a[2] = {p[0] - q[0], p[1] - q[1]}, b[2] = {r[0] - q[0], r[1] - q[1]};
    // Orientation comes from the plain parameter plane, since a positive definite metric preserves
    // it. A left turn at q passes; straight or zero-length corners count as inverted.
    const bool turns = a[1] * b[0] - a[0] * b[1] > 0.0;
    if (inverted) *inverted = turns ? 0 : 1;
    return turns ? std::acos(cosine(a, b, m)) : 0.0;
}

double kvqms_corner_angle(const double p[2], const double q[2], const double r[2], const kvqms_metric *m)
{
    return kvqms_corner_angle_check(p, q, r, m, nullptr);
}

void kvqms_complix_quality(tvw *w, int32_t c)
{
    kvqms_share *q = &w->msh->quad;
    kvqms_complix &x = q->cx[c];
    if (x.nvert == 3) {
        x.quality = triangle_quality(q->qvx[x.v[0]], q->qvx[x.v[1]], q->qvx[x.v[2]]);
        return;
    }
    const kvqms_vertex *const corners[4] = {&q->qvx[x.v[0]], &q->qvx[x.v[1]], &q->qvx[x.v[2]], &q->qvx[x.v[3]]};
    x.quality = quad_quality(corners, nullptr);
}

double kvqms_triangle_quality(tvw *w, int32_t a, int32_t b, int32_t c)
{
    const kvqms_vertex *v = w->msh->quad.qvx;
    return triangle_quality(v[a], v[b], v[c]);
}

double kvqms_triangle_measure(const double a[2], const double b[2], const double c[2], const kvqms_metric *m)
{
    return triangle_measure(a, b, c, *m);
}

double kvqms_quad_quality(tvw *w, int32_t a, int32_t b, int32_t c, int32_t d, int32_t *inverted)
{
    const kvqms_vertex *v = w->msh->quad.qvx;
    const kvqms_vertex *const corners[4] = {&v[a], &v[b], &v[c], &v[d]};
    return quad_quality(corners, inverted);
}

// Counts the corners that do not turn strictly left, without any metric. Zero means strictly
// convex and counterclockwise; the unit square taken clockwise gives 4, and a single reflex corner
// gives 1.
int32_t kvqms_quad_convexity(const double a[2], const double b[2], const double c[2], const double d[2])
{
    const double *p[4] = {a, b, c, d};
    int32_t count = 0;
    for (int k = 0; k < 4; ++k) {
        const double *prev = p[(k + 3) % 4], *corner = p[k], *next = p[(k + 1) % 4];
        const double x[2] = {prev[0] - corner[0], prev[1] - corner[1]};
        const double y[2] = {next[0] - corner[0], next[1] - corner[1]};
        if (!(x[1] * y[0] - x[0] * y[1] > 0.0)) ++count;
    }
    return count;
}

kvqms_metric kvqms_interpolate_metric(tvw *w, double t, const kvqms_metric *m1, const kvqms_metric *m2)
{
    // Only the value 1 selects the full tensor; the other path returns a diagonal metric.
    if (w->msh->quad.aniso != 1) return isotropic_interpolation(t, m1, m2);
    return anisotropic_interpolation(t, m1, m2);
}
