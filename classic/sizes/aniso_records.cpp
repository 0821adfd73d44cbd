// Anisotropic size records of the classic road and their operations.
#include <cmath>

#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "common/vec3.h"

namespace {

// Measures lengths and sizes in anisotropic records, shrinks a record along a direction, and
// reconciles the records at curve ends with the sizes of the global curves. A record holds two
// directions with the sizes h1 and h2; the cross product of the directions supplies a third one,
// which takes h1 again. aniso_curve_end_scaling drives the scaling and the directional size, while
// the length and gradation functions stand alone here.
constexpr double scale_eps = 1e-12;
constexpr int32_t bisection_steps = 10;

void third_direction(const double *M, double n[3]) { vec3_cross(M + tvs_frame_d1, M + tvs_frame_d2, n); }

// The unit direction from a to b, false for a zero-length segment.
bool unit(const double *a, const double *b, double e[3])
{
    for (int k = 0; k < 3; ++k) e[k] = b[k] - a[k];
    const double n = std::sqrt(vec3_dot(e, e));
    if (!(n > 0.0)) return false;
    for (int k = 0; k < 3; ++k) e[k] /= n;
    return true;
}

}  // namespace

double tvs_aniso_length2(const double *M, const double v[3])
{
    const double h1 = M[tvs_frame_h1], h2 = M[tvs_frame_h2];
    // Equal sizes make the metric isotropic, so the directions are not read.
    if (h1 == h2) return vec3_dot(v, v) / (h1 * h1);
    double n[3];
    third_direction(M, n);
    const double a = vec3_dot(v, M + tvs_frame_d1) / h1, b = vec3_dot(v, M + tvs_frame_d2) / h2,
                 c = vec3_dot(v, n) / h1;
    return a * a + b * b + c * c;
}

double tvs_aniso_size_along(const double *M, const double v[3])
{
    const double h1 = M[tvs_frame_h1], h2 = M[tvs_frame_h2];
    double n[3];
    third_direction(M, n);
    const double a = vec3_dot(v, M + tvs_frame_d1) / h1, b = vec3_dot(v, M + tvs_frame_d2) / h2,
                 c = vec3_dot(v, n) / h1;
    // For a unit v this is the step of metric length 1: h1 = 1, h2 = 2 and v halfway between both
    // directions give 1 / sqrt(0.5 + 0.125), about 1.26.
    return 1.0 / std::sqrt(a * a + b * b + c * c);
}

double tvs_aniso_size_on(const double *M, const double v[3])
{
    return M[tvs_frame_h1] == M[tvs_frame_h2] ? M[tvs_frame_h1] : tvs_aniso_size_along(M, v);
}

void tvs_aniso_scale_along(double *M, const double v[3], double h_old, double h_new, double h_min)
{
    if (!(h_new < h_old)) return;
    double &h1 = M[tvs_frame_h1], &h2 = M[tvs_frame_h2];
    const double f = h_new / h_old;
    const double h1_new = h1 * f;
    if (h1_new >= h_min) {
        h1 = h1_new;
        h2 *= f;
        return;
    }
    const double old_h1 = h1;
    h1 = h_min;
    double n[3];
    third_direction(M, n);
    const double p1 = vec3_dot(v, M + tvs_frame_d1), p2 = vec3_dot(v, M + tvs_frame_d2), p3 = vec3_dot(v, n);
    // With h1 held at h_min, h2 solves 1 / h_new^2 = (p1^2 + p3^2) / h_min^2 + p2^2 / h2^2. For
    // h_min = 1, h_new = 2 and v on the second direction, D = 0.25, q = 4 and h2 = 2. A negative D
    // makes q at most 0, and h2 falls to h_min.
    const double D = 1.0 / (h_new * h_new) - (p1 * p1 + p3 * p3) / (h_min * h_min);
    if (std::fabs(D) > scale_eps) {
        const double q = p2 * p2 / D;
        h2 = q <= h_min * h_min ? h_min : std::fmax(h_min, std::sqrt(q));
    } else {
        h2 = h_min * h2 / old_h1;
    }
}

double tvs_aniso_gradation_size(double lo, double hi, double h0, double L, double g)
{
    // Ten halvings leave 1/1024 of the interval; lo stays as passed when no midpoint meets g.
    for (int32_t k = 0; k < bisection_steps; ++k) {
        const double h = 0.5 * (lo + hi);
        const double x = h0 / h;
        const double lx = std::log(x);
        // x = 1 (no size change) counts as growth 0.
        const double growth = lx == 0.0 ? 0.0 : lx / (L * (x - 1.0) / (h0 * lx));
        if (growth <= g)
            lo = h;
        else
            hi = h;
    }
    return lo;
}

void aniso_curve_end_scaling(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &S = g.TSMO[is];
    if (!S.backmap_aniso || !g.backmap || !g.BACKC3D.TC) return;
    // The first pass finishes shrinking the records before the second lowers the curve sizes,
    // because several curves can share a node.
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            if (c.np < 2 || !c.xyz || c.refc < 1 || c.refc > g.BACKC3D.nc) continue;
            tsmo_curve &global = g.BACKC3D.TC[c.refc];
            if (!global.carte || global.np < 2) continue;
            for (int end = 0; end < 2; ++end) {
                const int32_t node = c.ref2d[end];
                const int32_t point = end == 0 ? c.refp1 : c.refp2;
                if (node < 1 || point < 1) continue;
                // A reversed curve (sens -1) meets the last point of the global curve with its
                // first end.
                const bool global_first = (end == 0) == (c.sens != -1);
                double &size = global.carte[global_first ? 1 : global.np];
                double e[3];
                const double *from = end == 0 ? c.xyz : c.xyz + 3 * (c.np - 2);
                if (!unit(from, from + 3, e)) continue;
                double *M = S.backmap_aniso + tvs_frame_size * (node - 1);
                const double iso = g.backmap[point];
                if (pass == 0) {
                    if (iso < M[tvs_frame_h2]) tvs_aniso_scale_along(M, e, tvs_aniso_size_on(M, e), size, iso);
                } else {
                    const double along = tvs_aniso_size_on(M, e);
                    if (along < size) size = along;
                }
            }
        }
}
