// Physical and geometric sizes along the global curves of the classic model.
#include <cmath>
#include <limits>

#include "classic/model/fine_sampling.h"
#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "common/vec3.h"
#include "sizing/curvature.h"

namespace {

// Computes the size wanted at a parameter of a global curve, which several patches may share as
// their own patch curves. The parameter always belongs to the first pair in the curve's list, and
// curve_param_transfer carries it to the other pairs by arc length. set_hphyc gives the physical
// size from the host's answers or the end sizes, set_hgeoc the geometric size from the curvatures
// of the surfaces and of the curve, and set_hc_min the smaller of both. Failures go into the error
// record and leave the output unwritten, so callers have to test w->err.status before they use a
// size.
const char *const source_file = "tavor_m";
constexpr int32_t aniso_flag_base = 10;

// The (patch, curve) pairs of a global curve, reference pair first.
struct pair_walk {
    const tvw_tvs_glo &g;
    // Number of the current entry in curv_list, from 1, with 0 as the end of the chain. An entry
    // is three integers: next entry, patch, curve. Entry 4 occupies the indices 9, 10 and 11.
    int32_t k;
    // Hands out the current pair and then moves on, so the first call gives the reference pair. At
    // the end of the chain the outputs are left untouched.
    bool next(int32_t *is, int32_t *ic)
    {
        if (k == 0) return false;
        *is = g.curv_list[3 * (k - 1) + 1];
        *ic = g.curv_list[3 * (k - 1) + 2];
        k = g.curv_list[3 * (k - 1)];
        return true;
    }
};

// Also serves as the guard for its callers: once it returns true, they use curv_head, curv_list
// and TSMO for this curve without further tests.
bool reference_pair(tvw *w, int32_t igloc, int32_t *is, int32_t *ic, const char *who)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.curv_head || !g.curv_list || !g.TSMO || igloc < 1 || igloc > g.ncglo || g.curv_head[igloc] == 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s: no patch curve for curve %d\n", who, igloc);
        return false;
    }
    pair_walk walk{g, g.curv_head[igloc]};
    return walk.next(is, ic);
}

double clamp_physical(const tvw *w, double h)
{
    return std::fmin(std::fmax(h, w->tvsenv.hphymin), w->tvsenv.hphymax);
}

// The host can decline in three ways: a non-zero status, a size that is not positive, or the
// tvs_host_no_size mark.
bool answered(int status, double h) { return status == 0 && h > 0.0 && h != tvs_host_no_size; }

// The accumulator of a mean by `hmean_flag` (-1 minimum, 0 and 2
// arithmetic, 1 geometric).
struct size_mean {
    int32_t flag;
    // The running minimum, product or sum, started at tvs_no_size, 1 or 0 so that the first size
    // added passes through unchanged.
    double value;
    int32_t count = 0;
    explicit size_mean(int32_t f) : flag(f), value(f == -1 ? tvs_no_size : f == 1 ? 1.0 : 0.0) {}
    void add(double h)
    {
        ++count;
        if (flag == -1) value = std::fmin(value, h);
        else if (flag == 1) value *= h;
        else value += h;
    }
    // Needs at least one add, since the count is a divisor. Sizes 1 and 4 give 1 as minimum, 2 as
    // geometric mean and 2.5 as arithmetic mean.
    double result() const
    {
        if (flag == -1) return value;
        if (flag == 1) return std::pow(value, 1.0 / count);
        return value / count;
    }
};

// The relative abscissa of t on curve c (0 for a curve of zero length).
double relative_abscissa(const tsmo_curve &c, double t)
{
    if (c.np < 2 || !(c.s3d[c.np] > 0.0)) return 0.0;
    // Linear interpolation of the cumulated length s3d between two samples. Halfway between
    // samples at lengths 2 and 4 on a curve of length 10, the result is 3 / 10 = 0.3.
    const int32_t i = find_interval(t, c.t, c.np);
    const double dt = c.t[i + 1] - c.t[i];
    // Two samples may carry the same parameter; the start of the interval is then taken instead of
    // dividing by zero.
    const double f = dt != 0.0 ? (t - c.t[i]) / dt : 0.0;
    return (c.s3d[i] + f * (c.s3d[i + 1] - c.s3d[i])) / c.s3d[c.np];
}

// The host numbers its edge records itself, so the CAD face and curve are translated through
// edge_number. A null result sends the caller to the global settings.
const geometric_size_record *edge_record(const tvw *w, int32_t is, int32_t ic)
{
    const tvs_services *s = w->services;
    if (!s || s->geometric_size_mode != 1 || !s->edge_geometry || !s->edge_number) return nullptr;
    const int32_t n = s->edge_number(s->size_user, w->tvs_glo.TSMO[is].refs, w->tvs_glo.TSMO[is].TC[ic].iccad);
    return n >= 1 && n <= s->edge_geometry_count ? &s->edge_geometry[n] : nullptr;
}

// Face records are indexed directly by the patch's CAD face number, from 1. A null result means
// that the global settings apply.
const geometric_size_record *face_record(const tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    if (!s || s->geometric_size_mode != 1 || !s->face_geometry) return nullptr;
    const int32_t face = w->tvs_glo.TSMO[is].refs;
    return face >= 1 && face <= s->face_geometry_count ? &s->face_geometry[face] : nullptr;
}

bool forced(const tvw *w) { return w->services && w->services->force_max_geometric_approximation; }

// r x factor, hgeomax for a flat point (an infinite radius).
double angle_size(const tvw *w, double r, double factor)
{
    return std::isinf(r) ? w->tvsenv.hgeomax : r * factor;
}

// A bound m or M that is not positive does not apply. Without the forced approximation, m = 1 and
// M = 5 turn 0.3 into 1 and 7 into 5.
double local_bounds(const tvw *w, double h, double r, double m, double M)
{
    if (!forced(w)) {
        if (m > 0.0 && h < m) return m;
        if (M > 0.0 && h > M) return M;
        return h;
    }
    if (m > 0.0) {
        const double lo = std::fmin(w->tvsenv.hgeomin, angle_size(w, r, w->sizes.forced_lambda));
        if (h < lo) return lo;
        return h < m ? m : h;
    }
    return M > 0.0 && h > M ? M : h;
}

double global_bounds(const tvw *w, double h, double r, bool aniso)
{
    const tvs_env &e = w->tvsenv;
    // The radius plays no part here; only the forced mode below needs it.
    if (!forced(w)) return std::fmin(std::fmax(h, e.hgeomin), e.hgeomax);
    if (aniso) return h;
    // A forced angle may ask for less than hgeomin, so the floor gives way to it. With r = 2,
    // forced_lambda 0.1 and hgeomin 0.5 the floor is 0.2, and a size of 0.3 is kept.
    const double lo = std::fmin(e.hgeomin, angle_size(w, r, w->sizes.forced_lambda));
    return std::fmin(std::fmax(h, lo), e.hgeomax);
}

// The surface term of one pair at parameter t (the pair's own parameter).
double surface_term(tvw *w, int32_t is, int32_t ic, double t, int32_t node)
{
    const tvs_env &e = w->tvsenv;
    double uv[2];
    curv0(w, is, ic, t, uv);
    // The value returned here is not used: set_hgeoc tests the error record before it takes the
    // minimum.
    if (w->err.status) return tvs_no_size;
    const int32_t flag = e.hgeo_flag;
    if (flag == 1 || flag == 2) {
        double r;
        min_curvature_radius(w, is, node, uv, &r);
        const geometric_size_record *G = face_record(w, is);
        double h;
        // Flag 2 applies the angle criterion alone and does not consult the face record or the
        // chordal error.
        if (flag == 2) {
            h = angle_size(w, r, w->sizes.lambdas);
        } else if (G) {
            const double a = local_bounds(w, angle_size(w, r, G->chord_factor), r, G->min_size, G->max_size);
            const double c = local_bounds(w, chord_length_from_sagitta(w, r, G->chordal_error), r, G->min_size,
                                          G->max_size);
            h = std::fmin(a, c);
        } else {
            // The stricter criterion wins. With r = 10, lambdas 0.28 and a chordal error of 0.01,
            // the angle allows 2.8 but the sagitta only about 0.89.
            h = std::fmin(angle_size(w, r, w->sizes.lambdas), chord_length_from_sagitta(w, r, e.chordal_error));
        }
        return global_bounds(w, h, r, false);
    }
    // anisotropic: the size along the curve's tangent in the record at uv
    const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    // Stays in force when the curve has no usable samples or the interval has no length, because
    // there is then no tangent to measure along.
    double h = e.hgeomax;
    if (c.np >= 2 && c.xyz && c.t) {
        const int32_t i = find_interval(t, c.t, c.np);
        double d[3];
        // The chord from sample i to sample i + 1 stands in for the tangent. Samples count from 1
        // but their coordinates are packed from 0, so sample i + 1 starts at 3 * i.
        for (int k = 0; k < 3; ++k) d[k] = c.xyz[3 * i + k] - c.xyz[3 * (i - 1) + k];
        const double n = std::sqrt(vec3_dot(d, d));
        if (n > 0.0) {
            for (double &x : d) x /= n;
            double frame[tvs_frame_size] = {};
            set_hgeos_aniso(w, is, node, uv, frame);
            h = tvs_aniso_size_on(frame, d);
        }
    }
    // The radius 0.0 is only a filler: in the anisotropic case global_bounds returns before
    // reading it, or does not need it.
    return global_bounds(w, h, 0.0, true);
}

// Uses the curvature of the curve in space rather than that of the surface. An edge record
// replaces lambdac by its own chord_factor and adds its own bounds; its chordal error is not
// consulted here.
double curve_term(tvw *w, int32_t is, int32_t ic, double t, int32_t node)
{
    double r;
    curve_curvature_radius(w, is, ic, t, &r, node);
    const geometric_size_record *G = edge_record(w, is, ic);
    double h = G ? local_bounds(w, angle_size(w, r, G->chord_factor), r, G->min_size, G->max_size)
                 : angle_size(w, r, w->sizes.lambdac);
    return global_bounds(w, h, r, w->tvsenv.hgeo_flag >= aniso_flag_base);
}

}  // namespace

// Finds the point of the second curve that lies at the same relative arc length as t on the first.
// The direction is read from the second curve's sens alone, so the first must be the reference
// pair, as it is in the calls here. Take a source of length 10 with t at length 3, and a reversed
// target of length 10.2: 3 becomes 7, scaled to 7.14, and the target's parameter there is
// returned.
void curve_param_transfer(tvw *w, int32_t is, int32_t ic, double t, int32_t is2, int32_t ic2, double *t2)
{
    const tsmo_curve &a = w->tvs_glo.TSMO[is].TC[ic];
    const tsmo_curve &b = w->tvs_glo.TSMO[is2].TC[ic2];
    const int32_t d = b.sens;
    if (a.np < 1 || b.np < 1 || !a.t || !b.t) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "curve_param_transfer: curve without points\n");
        return;
    }
    // a source of zero length maps as its first parameter
    if (t <= a.t[1] || a.np < 2 || !(a.s3d[a.np] > 0.0)) {
        *t2 = d == 1 ? b.t[1] : b.t[b.np];
        return;
    }
    // The ends are matched directly, not by interpolation, so a curve end lands exactly on an end
    // parameter of the other curve.
    if (t >= a.t[a.np]) {
        *t2 = d == 1 ? b.t[b.np] : b.t[1];
        return;
    }
    const int32_t i = find_interval(t, a.t, a.np);
    const double dt = a.t[i + 1] - a.t[i];
    const double f = dt != 0.0 ? (t - a.t[i]) / dt : 0.0;
    double s = a.s3d[i] + f * (a.s3d[i + 1] - a.s3d[i]);
    // The reversal comes before the scaling because s is still measured in the source's length.
    if (d == -1) s = a.s3d[a.np] - s;
    if (b.np < 2) {
        *t2 = b.t[1];
        return;
    }
    // The two patches sample the curve separately, so their lengths may differ; the ratio brings s
    // into the range of the target's table.
    if (a.s3d[a.np] > 0.0) s *= b.s3d[b.np] / a.s3d[a.np];
    const int32_t j = find_interval(s, b.s3d, b.np);
    const double ds = b.s3d[j + 1] - b.s3d[j];
    const double g = ds != 0.0 ? (s - b.s3d[j]) / ds : 0.0;
    *t2 = b.t[j] + g * (b.t[j + 1] - b.t[j]);
}

// Takes the curvature |C' x C''| / |C'|^3 of the space curve and returns its inverse, at most 1 /
// kappamin. For a circle of radius 2 run through by angle, both derivatives have length 2, so the
// curvature is 4 / 8 and the radius 2.
void curve_curvature_radius(tvw *w, int32_t is, int32_t ic, double t, double *r, int32_t node)
{
    const double kappamin = w->sizes.kappamin;
    // The answer for a curve without a usable tangent. With no curvature floor it is infinite, and
    // angle_size turns that into hgeomax.
    double radius = kappamin > 0.0 ? 1.0 / kappamin : std::numeric_limits<double>::infinity();
    const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    double su[3], sv[3], suu[3], suv[3], svv[3];
    double C1[3], C2[3];
    if (w->tvsenv.direct_curve == 0) {
        if (c.sens == 0) {
            *r = radius;
            return;
        }
        double uv[2], d1[2], d2[2], used[2], kappa[2], dir1[2], dir2[2];
        int32_t curve;
        double tc;
        curv0(w, is, ic, t, uv);
        if (w->err.status) return;
        // Only the surface derivatives are used from this call. It is preferred to a plain
        // evaluation because it looks for a regular point nearby when those at uv are degenerate,
        // as at a pole.
        find_regular_kappa(w, is, node, uv, &curve, &tc, used, su, sv, suu, suv, svv, dir1, dir2, kappa);
        curv1(w, is, ic, t, d1);
        curv2(w, is, ic, t, d2);
        if (w->err.status) return;
        for (int k = 0; k < 3; ++k) {
            // Chain rule for C(t) = S(u(t), v(t)). The second derivative also needs the su and sv
            // terms, since the curve may bend in the parameter plane even on a flat surface.
            C1[k] = su[k] * d1[0] + sv[k] * d1[1];
            C2[k] = suu[k] * d1[0] * d1[0] + 2.0 * suv[k] * d1[0] * d1[1] + svv[k] * d1[1] * d1[1] + su[k] * d2[0] +
                    sv[k] * d2[1];
        }
    } else {
        const tvs_services *s = w->services;
        const int32_t face = w->tvs_glo.TSMO[is].refs;
        if (!s || !s->face_table || face < 1 || face > s->face_count || !s->face_table[face]) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "curve_curvature_radius: no face for patch %d\n",
                          is);
            return;
        }
        // In the direct mode the face evaluator receives the curve number as its second parameter,
        // so su and suu are already the first and second derivatives along the curve.
        const double at[2] = {t, static_cast<double>(ic)};
        double xyz[3];
        face_eval_clamped(s->face_table[face], at, xyz, su, sv, suu, suv, svv);
        for (int k = 0; k < 3; ++k) C1[k] = su[k], C2[k] = suu[k];
    }
    const double n1 = std::sqrt(vec3_dot(C1, C1));
    const double n3 = n1 * n1 * n1;
    if (n3 != 0.0) {
        double x[3];
        vec3_cross(C1, C2, x);
        const double kappa = std::fmax(std::sqrt(vec3_dot(x, x)) / n3, kappamin);
        radius = kappa > 0.0 ? 1.0 / kappa : std::numeric_limits<double>::infinity();
    }
    *r = radius;
}

// With hphy_flag 2 three sources are tried in turn: the host's size for the edge, the mean of its
// sizes on the adjoining patches, and interpolation between the sizes at the curve's two ends.
void set_hphyc(tvw *w, int32_t igloc, double t, double *h)
{
    const tvs_env &e = w->tvsenv;
    if (e.hphy_flag == 0) {
        *h = tvs_no_size;
        return;
    }
    if (e.hphy_flag == 1) {
        *h = e.hphydef;
        return;
    }
    if (e.hphy_flag != 2) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_hphyc: hphy_flag %d\n", e.hphy_flag);
        return;
    }
    int32_t is, ic;
    if (!reference_pair(w, igloc, &is, &ic, "set_hphyc")) return;
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_services *s = w->services;
    if (s && s->edge_size) {
        double answer = tvs_host_no_size;
        const int status = s->edge_size(s->size_user, g.TSMO[is].refs, g.TSMO[is].TC[ic].iccad, t, &answer);
        if (answered(status, answer)) {
            *h = clamp_physical(w, answer);
            return;
        }
    }
    size_mean mean(e.hmean_flag);
    bool found = false;
    pair_walk walk{g, g.curv_head[igloc]};
    int32_t js, jc;
    while (walk.next(&js, &jc)) {
        double tj = t;
        if (js != is || jc != ic) curve_param_transfer(w, is, ic, t, js, jc, &tj);
        double uv[2];
        curv0(w, js, jc, tj, uv);
        if (w->err.status) return;
        double answer = tvs_host_no_size;
        const int status = s && s->face_size ? s->face_size(s->size_user, g.TSMO[js].refs, uv, &answer) : -1;
        if (answered(status, answer)) {
            found = true;
            mean.add(clamp_physical(w, answer));
        } else {
            // A patch without an answer still takes part, with the largest size. If one patch
            // answers 1, the other nothing and hphymax is 9, the arithmetic mean is 5, the
            // geometric mean 3 and the minimum 1.
            mean.add(e.hphymax);
        }
    }
    // If no patch answered, the mean holds nothing but hphymax and is dropped in favour of the end
    // sizes.
    if (found) {
        *h = mean.result();
        return;
    }
    const tsmo_curve &c = g.TSMO[is].TC[ic];
    if (!g.carte_extrem || c.refp1 < 1 || c.refp2 < 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_hphyc: no end sizes for curve %d\n", igloc);
        return;
    }
    *h = interpolate_size(w, g.carte_extrem[c.refp1], g.carte_extrem[c.refp2], relative_abscissa(c, t));
}

// Takes the smallest of the surface terms of the adjoining patches and the curve's own term. Flag
// 2 leaves out the curve term and a non-zero direct_curve the surface terms, so both together
// yield tvs_no_size.
void set_hgeoc(tvw *w, int32_t igloc, double t, double *h, int32_t node)
{
    const int32_t flag = w->tvsenv.hgeo_flag;
    if (flag == 0) {
        *h = tvs_no_size;
        return;
    }
    if (flag != 1 && flag != 2 && flag != 11 && flag != 12) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_hgeoc: hgeo_flag=%d\n", flag);
        return;
    }
    int32_t is, ic;
    if (!reference_pair(w, igloc, &is, &ic, "set_hgeoc")) return;
    double result = tvs_no_size;
    if (w->tvsenv.direct_curve == 0) {
        pair_walk walk{w->tvs_glo, w->tvs_glo.curv_head[igloc]};
        int32_t js, jc;
        while (walk.next(&js, &jc)) {
            double tj = t;
            if (js != is || jc != ic) {
                // the tangent size of flag 12 is taken at the reference pair only
                if (flag == 12) break;
                curve_param_transfer(w, is, ic, t, js, jc, &tj);
            }
            const double hs = surface_term(w, js, jc, tj, node);
            if (w->err.status) return;
            result = std::fmin(result, hs);
        }
    }
    if (flag != 2) {
        const double hc = curve_term(w, is, ic, t, node);
        if (w->err.status) return;
        result = std::fmin(result, hc);
    }
    *h = result;
}

void set_hc_min(tvw *w, int32_t igloc, double t, double *h, int32_t node)
{
    double hp = 0.0;
    set_hphyc(w, igloc, t, &hp);
    if (w->err.status) return;
    // Without the forced approximation the geometric size is held at or above hgeomin, so it could
    // not lower hp any further and its evaluation is spared.
    if (hp <= w->tvsenv.hgeomin) {
        *h = hp;
        return;
    }
    double hg = hp;
    set_hgeoc(w, igloc, t, &hg, node);
    if (w->err.status) return;
    *h = std::fmin(hp, hg);
}

// Lowers the size at a curve's ends to the length of the curve, so that a short CAD edge is not
// overrun. Sizes are only ever reduced, so a vertex shared by several curves ends up limited by
// the shortest.
void limit_end_sizes_by_curve_length(tvw *w, double *carte)
{
    const tvs_services *s = w->services;
    if (!s || !s->enforce_cad_edge_sizes || s->patch_independent) return;
    const tvw_tvs_glo &g = w->tvs_glo;
    const double m = std::fmin(w->tvsenv.hgeomin, w->tvsenv.hphymin);
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        if (!g.curv_head || g.curv_head[igloc] == 0) continue;
        pair_walk walk{g, g.curv_head[igloc]};
        int32_t is, ic;
        walk.next(&is, &ic);
        const tsmo_curve &c = g.TSMO[is].TC[ic];
        if (c.sens == 0 || c.np < 1 || !c.s3d) continue;
        // The floor m keeps a tiny curve from forcing a size below both minima: with a length of
        // 0.3 and m = 0.5 the limit is 0.5.
        const double L = std::fmax(c.s3d[c.np], m);
        if (c.refp1 >= 1 && carte[c.refp1] > L) carte[c.refp1] = L;
        if (c.refp2 >= 1 && carte[c.refp2] > L) carte[c.refp2] = L;
    }
}
