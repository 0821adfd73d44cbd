// Regular points, curvature and geometric sizes on the classic patches.
#include "classic/sizes/classic_geometry.h"

#include <cmath>
#include <limits>

#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "common/vec3.h"
#include "domainmesh/kvtms_sizes.h"
#include "norvane/cad.h"
#include "process/geometric_size.h"
#include "sizing/curvature.h"

namespace {

// Supplies surface derivatives, curvatures and the mesh sizes derived from them at a point of a
// patch. find_regular_surf1 evaluates the derivatives and, where they are degenerate, looks for a
// regular point along a boundary curve; find_regular_kappa turns them into principal curvatures,
// and set_hgeos and set_hgeos_aniso turn those into bounded sizes. Evaluation failures travel
// through the error status of the workspace, which find_regular_kappa clears when it falls back to
// kappamin. set_hphys takes its size from the environment or a host callback instead.
const char *const source_file = "tavor_m";

constexpr double degenerate_eps = 1e-20;
constexpr double march_step = 0.01;        // of the chosen curve's length
constexpr double small_kappa_factor = 0.01;  // floor of the smaller curvature, times kappamin
constexpr int32_t aniso_flag_base = 10;
constexpr int32_t verb_fallback = 20;
constexpr int32_t verb_trace = 100;
constexpr double pi = 3.14159265358979323846;

norvane_cad_face *patch_face(tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!s || !s->face_table || !g.TSMO || is < 1 || is > g.ns) return nullptr;
    const int32_t face = g.TSMO[is].refs;
    return face >= 1 && face <= s->face_count ? s->face_table[face] : nullptr;
}

// The derivatives at uv (the second ones when asked); the core status.
int evaluate(tvw *w, int32_t is, const double uv[2], double su[3], double sv[3], double suu[3], double suv[3],
             double svv[3])
{
    norvane_cad_face *face = patch_face(w, is);
    if (!face) return -1;
    double xyz[3];
    return face_eval_clamped(face, uv, xyz, su, sv, suu, suv, svv);
}

bool regular(const double su[3], const double sv[3])
{
    if (first_form_degenerate(vec3_dot(su, su), vec3_dot(su, sv), vec3_dot(sv, sv))) return false;
    double n[3];
    vec3_cross(su, sv, n);
    return vec3_dot(n, n) > 0.0;
}

void center(const tvw *w, int32_t is, const double uv[2], double out[2])
{
    out[0] = uv[0], out[1] = uv[1];
    const double c = w->tvsenv.centering;
    if (c == 0.0) return;
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    // Moves uv by the fraction c towards the middle of the patch's uv box: with bounds 0 and 2 and
    // c = 0.01, a coordinate of 0 becomes 0.01.
    for (int k = 0; k < 2; ++k) out[k] = uv[k] + (0.5 * (S.uvmin[k] + S.uvmax[k]) - uv[k]) * c;
}

double curve_length(const tsmo_curve &c) { return c.np >= 1 && c.s3d ? c.s3d[c.np] : 0.0; }

// point_at interpolates s3d, uv and t between two points, so a curve needs all three arrays and at
// least one segment.
bool usable(const tsmo_curve &c) { return c.np >= 2 && c.s3d && c.uv && c.t; }

// The chosen boundary curve of a point that is no patch vertex: its nearest
// segment.  0 when none.
int32_t nearest_curve(const tsmo_patch &S, const double uv[2], double *a)
{
    int32_t best = 0;
    double best_d2 = std::numeric_limits<double>::infinity();
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const tsmo_curve &c = S.TC[ic];
        if (!usable(c)) continue;
        for (int32_t k = 1; k < c.np; ++k) {
            double lambda, d2;
            segment_distance2_2d(uv, c.uv + 2 * (k - 1), c.uv + 2 * k, &lambda, &d2);
            if (d2 < best_d2) {
                best_d2 = d2;
                best = ic;
                *a = c.s3d[k] + lambda * (c.s3d[k + 1] - c.s3d[k]);
            }
        }
    }
    if (best == 0) return 0;
    const tsmo_curve &c = S.TC[best];
    if (c.sens == -1) *a = curve_length(c) - *a;
    if (c.sens != 0) return best;
    // A curve with sens 0 is not used itself: a curve with nonzero sens that starts at its first
    // point replaces it, at abscissa 0, or else one that ends there, at its full length.
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        if (S.TC[ic].sens != 0 && usable(S.TC[ic]) && S.TC[ic].refp1 == c.refp1) {
            *a = 0.0;
            return ic;
        }
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        if (S.TC[ic].sens != 0 && usable(S.TC[ic]) && S.TC[ic].refp2 == c.refp1) {
            *a = curve_length(S.TC[ic]);
            return ic;
        }
    return 0;
}

// The chosen boundary curve of a patch vertex: the longest curve with a
// part in the search that starts or ends at the vertex's point.  0 when none.
int32_t vertex_curve(const tsmo_patch &S, int32_t ip, double *a)
{
    int32_t p = 0;
    for (int32_t ic = 1; ic <= S.nc && p == 0; ++ic) {
        if (S.TC[ic].ref2d[0] == ip) p = S.TC[ic].refp1;
        else if (S.TC[ic].ref2d[1] == ip) p = S.TC[ic].refp2;
    }
    if (p == 0) return 0;
    int32_t best = 0;
    double best_length = 0.0;
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const tsmo_curve &c = S.TC[ic];
        if (c.sens == 0 || !usable(c) || (c.refp1 != p && c.refp2 != p)) continue;
        const double L = curve_length(c);
        if (L > best_length) {
            best_length = L;
            best = ic;
            *a = c.refp1 == p ? 0.0 : L;
        }
    }
    return best;
}

// uv and curve parameter at abscissa a of curve c.
void point_at(const tsmo_curve &c, double a, double uv[2], double *t)
{
    const int32_t i = find_interval(a, c.s3d, c.np);
    const double ds = c.s3d[i + 1] - c.s3d[i];
    // A segment of zero length would divide by zero, so its first point is taken.
    const double f = ds > 0.0 ? (a - c.s3d[i]) / ds : 0.0;
    for (int k = 0; k < 2; ++k) uv[k] = c.uv[2 * (i - 1) + k] + f * (c.uv[2 * i + k] - c.uv[2 * (i - 1) + k]);
    *t = c.t[i] + f * (c.t[i + 1] - c.t[i]);
}

bool march(tvw *w, int32_t is, int32_t ic, double a, int32_t *curve, double *t, double uv_used[2], double su[3],
           double sv[3])
{
    const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    const double L = curve_length(c);
    // A zero length would give a zero step, and the loop below would never get past the ends of
    // the curve.
    if (!(L > 0.0)) return false;
    const double step = march_step * L;
    // Tries both sides of a at growing distances, beginning one step away from a. With a = 0 and L
    // = 5 the abscissas are 0.05, 0.10 and so on; the search ends once both candidates lie outside
    // the curve.
    for (int32_t k = 1;; ++k) {
        const double d = k * step;
        const double candidates[2] = {a - d, a + d};
        if (candidates[0] < 0.0 && candidates[1] > L) return false;
        for (double s : candidates) {
            if (s < 0.0 || s > L) continue;
            double uv[2], tc;
            point_at(c, s, uv, &tc);
            double moved[2];
            center(w, is, uv, moved);
            if (evaluate(w, is, moved, su, sv, nullptr, nullptr, nullptr) != 0 || !regular(su, sv)) continue;
            *curve = ic;
            *t = tc;
            // uv_used is the centred point where the derivatives were taken, while t belongs to
            // the curve point before centring.
            uv_used[0] = moved[0], uv_used[1] = moved[1];
            return true;
        }
    }
}

void evaluation_failed(tvw *w, int32_t is, int32_t ip)
{
    tvw_set_error(w, source_file, __LINE__, 1, "find_regular_surf1: no derivatives at point is %d ip %d\n", is, ip);
}

// r x factor, hgeomax for a flat point (an infinite radius).
double angle_size(const tvw *w, double r, double factor)
{
    return std::isinf(r) ? w->tvsenv.hgeomax : r * factor;
}

double bounded_geometric(const tvw *w, double s, double lower)
{
    // The lower bound is tested first and wins over hgeomax: s = 1, lower = 3 and hgeomax = 2 give
    // 3.
    if (lower > s) return lower;
    return s > w->tvsenv.hgeomax ? w->tvsenv.hgeomax : s;
}

const geometric_size_record *face_record(const tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    if (!s || s->geometric_size_mode != 1 || !s->face_geometry) return nullptr;
    const int32_t face = w->tvs_glo.TSMO[is].refs;
    return face >= 1 && face <= s->face_geometry_count ? &s->face_geometry[face] : nullptr;
}

bool forced(const tvw *w) { return w->services && w->services->force_max_geometric_approximation; }

// The local bounds of a record on one size: with the forced maximum, a
// positive minimum raises to max(h', min) order of the rule, else the
// maximum lowers.
double record_bounds(const tvw *w, const geometric_size_record &G, double s, double forced_floor)
{
    if (!forced(w)) {
        if (G.min_size > 0.0 && s < G.min_size) return G.min_size;
        return s > G.max_size ? G.max_size : s;
    }
    // With a positive minimum the forced floor goes first and max_size is not consulted: s = 1,
    // min_size = 3 and forced_floor = 2 give 2, not 3.
    if (G.min_size > 0.0) {
        if (forced_floor > s) return forced_floor;
        return G.min_size > s ? G.min_size : s;
    }
    return s > G.max_size ? G.max_size : s;
}

void hgeos_aniso_bounds(tvw *w, const geometric_size_record *G, double &h, double forced_h)
{
    const tvs_env &e = w->tvsenv;
    if (forced(w)) {
        if (G) {
            // A forced size above h replaces it, and min_size is then not looked at; min_size
            // raises h only when the forced size did not.
            if (G->min_size > 0.0) {
                if (forced_h > h) h = forced_h;
                else if (G->min_size > h) h = G->min_size;
            } else if (h > G->max_size && G->max_size > 0.0) {
                h = G->max_size;
            }
            if (forced_h > h) h = forced_h;
            else if (h > e.hgeomax) h = e.hgeomax;
        }
        // The floor is the smaller of the two, so a forced size of 0.2 lets h go below an hgeomin
        // of 0.5, down to 0.2.
        const double m = std::fmin(forced_h, e.hgeomin);
        if (m > h) h = m;
        else if (h > e.hgeomax) h = e.hgeomax;
        return;
    }
    if (G) {
        // The face record applies first and the global bounds after it, so the global ones win: h
        // = 1, min_size = 5 and hgeomax = 3 give 3.
        if (G->min_size > 0.0 && G->min_size > h) h = G->min_size;
        else if (G->max_size > 0.0 && h > G->max_size) h = G->max_size;
        if (e.hgeomin > h) h = e.hgeomin;
        else if (h > e.hgeomax) h = e.hgeomax;
    }
    if (e.hgeomin > h) h = e.hgeomin;
    else if (h > e.hgeomax) h = e.hgeomax;
}

void direction_3d(const double d[2], const double su[3], const double sv[3], double out[3])
{
    // d is given in the uv plane, and su and sv carry it into space. A zero result is left as it
    // is instead of being normalised.
    for (int k = 0; k < 3; ++k) out[k] = d[0] * su[k] + d[1] * sv[k];
    const double n = std::sqrt(vec3_dot(out, out));
    if (n > 0.0)
        for (int k = 0; k < 3; ++k) out[k] /= n;
}

// The periodic shortcut: the sizes of record ip of the partner patch.
bool copy_from_partner(tvw *w, int32_t is, int32_t ip, double frame[tvs_frame_size])
{
    const tvs_services *s = w->services;
    if (!s || !s->periodic_partner || ip < 1) return false;
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t partner = s->periodic_partner(s->size_user, g.TSMO[is].refs);
    if (partner == 0) return false;
    for (int32_t js = 1; js <= g.ns; ++js) {
        if (js == is || g.TSMO[js].refs != partner) continue;
        const double *record = g.TSMO[js].backmap_aniso;
        if (!record) return false;
        // Only the two sizes are copied; the directions and radii in frame keep what the caller
        // put there.
        frame[tvs_frame_h1] = record[tvs_frame_size * (ip - 1) + tvs_frame_h1];
        frame[tvs_frame_h2] = record[tvs_frame_size * (ip - 1) + tvs_frame_h2];
        return true;
    }
    return false;
}

// Hooks with the domain meshers' frame.
void hook_hgeos_aniso(tvw *w, int32_t is, int32_t ip, const double uv[2], kvtms_frame *frame)
{
    // Zeroed because the periodic copy fills in only the sizes, while the directions are handed on
    // below in either case.
    double f[tvs_frame_size] = {};
    set_hgeos_aniso(w, is, ip, uv, f);
    for (int k = 0; k < 3; ++k) frame->d1[k] = f[tvs_frame_d1 + k], frame->d2[k] = f[tvs_frame_d2 + k];
    frame->h1 = f[tvs_frame_h1];
    frame->h2 = f[tvs_frame_h2];
}

void hook_surf1(tvw *w, int32_t is, int32_t ip, const double uv[2], double su[3], double sv[3])
{
    int32_t curve;
    double t, used[2];
    find_regular_surf1(w, is, ip, uv, &curve, &t, used, su, sv, nullptr, nullptr, nullptr);
}

void hook_kappa(tvw *w, int32_t is, int32_t ip, const double uv[2], double su[3], double sv[3])
{
    int32_t curve;
    double t, used[2], suu[3], suv[3], svv[3], d1[2], d2[2], kappa[2];
    find_regular_kappa(w, is, ip, uv, &curve, &t, used, su, sv, suu, suv, svv, d1, d2, kappa);
}

}  // namespace

int first_form_degenerate(double E, double F, double G)
{
    // Dividing by the largest coefficient makes the test independent of the scale of the
    // parametrization.
    const double s = std::fmax(std::fabs(E), std::fmax(std::fabs(F), std::fabs(G)));
    if (s == 0.0) return 1;
    E /= s, F /= s, G /= s;
    if (std::fabs(E) < degenerate_eps || std::fabs(G) < degenerate_eps) return 1;
    // Eliminates with the larger of E and F as pivot, which keeps the divisor away from zero. What
    // remains vanishes when su and sv are parallel: E = F = G = 1 leaves 0 and counts as
    // degenerate.
    if (std::fabs(E) > std::fabs(F)) return std::fabs(G - F * F / E) < degenerate_eps ? 1 : 0;
    return std::fabs(F - E * G / F) < degenerate_eps ? 1 : 0;
}

void find_regular_surf1(tvw *w, int32_t is, int32_t ip, const double uv[2], int32_t *curve, double *t,
                        double uv_used[2], double su[3], double sv[3], double suu[3], double suv[3], double svv[3])
{
    *curve = 0;
    *t = 0.0;
    if (!w->tvs_glo.TSMO || is < 1 || is > w->tvs_glo.ns) {
        uv_used[0] = uv[0], uv_used[1] = uv[1];
        evaluation_failed(w, is, ip);
        return;
    }
    center(w, is, uv, uv_used);
    const bool second = suu || suv || svv;
    if (evaluate(w, is, uv_used, su, sv, suu, suv, svv) == 0 && regular(su, sv)) return;
    if (w->env.verb >= verb_trace)
        tvw_sendf(w, 0,
                  "find_regular_surf1: at point is %d ip %d uvinit %g %g derivatives are degenerate => looking in the "
                  "neighborhood\n",
                  is, ip, uv[0], uv[1]);
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    int32_t ic = 0;
    double a = 0.0;
    // Points up to nref2d are patch vertices and search from their own point; later ones take a
    // curve by distance, and an ip below 1 skips the search.
    if (ip >= 1) ic = ip > S.nref2d ? nearest_curve(S, uv, &a) : vertex_curve(S, ip, &a);
    if (ic != 0 && march(w, is, ic, a, curve, t, uv_used, su, sv)) {
        // march asks only for the first derivatives, so the second ones are fetched at the point
        // it settled on.
        if (second && evaluate(w, is, uv_used, su, sv, suu, suv, svv) != 0) evaluation_failed(w, is, ip);
        return;
    }
    if (w->env.verb >= verb_fallback)
        tvw_sendf(w, 0, "find_regular_surf1: error for point is %d ip %d uvinit %g %g\n", is, ip, uv[0], uv[1]);
    // march may have overwritten su and sv, so they are taken again at uv_used, which is still the
    // centred starting point. Degenerate derivatives are accepted here; only a failed evaluation
    // sets the error.
    if (evaluate(w, is, uv_used, su, sv, suu, suv, svv) != 0) evaluation_failed(w, is, ip);
}

void find_regular_kappa(tvw *w, int32_t is, int32_t ip, const double uv[2], int32_t *curve, double *t,
                        double uv_used[2], double su[3], double sv[3], double suu[3], double suv[3], double svv[3],
                        double dir1[2], double dir2[2], double kappa[2])
{
    const bool aniso = w->tvsenv.hgeo_flag >= aniso_flag_base;
    find_regular_surf1(w, is, ip, uv, curve, t, uv_used, su, sv, suu, suv, svv);
    if (w->err.status != TVW_OK) {
        // The failure is absorbed: the error is cleared and the surface counts as having curvature
        // kappamin in both directions, so the callers can still derive a size.
        tvw_clear_error(w);
        if (w->env.verb >= verb_trace)
            tvw_sendf(w, 0,
                      "find_regular_kappa: at point is %d ip %d uvinit %g %g derivatives cannot be evaluated => kappa "
                      "= kappamin\n",
                      is, ip, uv[0], uv[1]);
        kappa[0] = kappa[1] = w->sizes.kappamin;
        if (aniso) dir1[0] = 1.0, dir1[1] = 0.0, dir2[0] = 0.0, dir2[1] = 1.0;
        return;
    }
    principal_curvatures_from_derivatives(su, sv, suu, suv, svv, aniso ? 1 : 0, dir1, dir2, kappa);
}

void min_curvature_radius(tvw *w, int32_t is, int32_t ip, const double uv[2], double *r)
{
    int32_t curve;
    double t, used[2], su[3], sv[3], suu[3], suv[3], svv[3], d1[2] = {1, 0}, d2[2] = {0, 1}, kappa[2];
    find_regular_kappa(w, is, ip, uv, &curve, &t, used, su, sv, suu, suv, svv, d1, d2, kappa);
    // The stronger curvature counts whatever its sign: with a small kappamin, kappa 0.5 and -2
    // give a radius of 0.5. A positive kappamin caps the radius at 1 / kappamin.
    const double c = std::fmax(w->sizes.kappamin, std::fmax(std::fabs(kappa[0]), std::fabs(kappa[1])));
    *r = c > 0.0 ? 1.0 / c : std::numeric_limits<double>::infinity();
}

double chord_length_from_sagitta(const tvw *w, double r, double d)
{
    if (d <= 0.0 || std::isinf(r)) return w->tvsenv.hgeomax;
    // Chord of a circle of radius r whose arc rises d above it: r = 5 and d = 1 give 2 * sqrt(9) =
    // 6. Beyond d = r the result goes on as 2d, and both formulas meet at 2r.
    if (d <= r) return 2.0 * std::sqrt((2.0 * r - d) * d);
    return 2.0 * d;
}

void set_hgeos_aniso(tvw *w, int32_t is, int32_t ip, const double uv[2], double frame[tvs_frame_size])
{
    if (copy_from_partner(w, is, ip, frame)) return;
    int32_t curve;
    double t, used[2], su[3], sv[3], suu[3], suv[3], svv[3], d1[2] = {1, 0}, d2[2] = {0, 1}, kappa[2];
    find_regular_kappa(w, is, ip, uv, &curve, &t, used, su, sv, suu, suv, svv, d1, d2, kappa);
    const bool first_bigger = std::fabs(kappa[0]) >= std::fabs(kappa[1]);
    double kb = std::fabs(first_bigger ? kappa[0] : kappa[1]), ks = std::fabs(first_bigger ? kappa[1] : kappa[0]);
    const double *db = first_bigger ? d1 : d2, *ds = first_bigger ? d2 : d1;
    const double kappamin = w->sizes.kappamin;
    kb = std::fmax(kb, kappamin);
    // The floor of the smaller curvature is a hundred times lower than that of the larger one, so
    // a cylinder can get a much longer size along its axis.
    ks = std::fmax(ks, small_kappa_factor * kappamin);
    const geometric_size_record *G = face_record(w, is);
    const double c = G ? G->chord_factor : w->sizes.lambdas;
    const double sag = G ? G->sagitta_factor : w->sizes.surface_angle_term;
    // a zero curvature (kappamin 0: an angle of 0) gives hgeomax
    const double hgeomax = w->tvsenv.hgeomax;
    double hb = kb > 0.0 ? c / kb : hgeomax;
    // The sagitta allowed in the flatter direction is sag / kb; ts expresses it in units of the
    // radius 1 / ks. With kb = 1, ks = 0.25 and sag = 0.08, ts is 0.02 and hs is 2 * sqrt(1.98 *
    // 0.02) / 0.25, about 1.59.
    const double ts = kb > 0.0 ? (ks / kb) * sag : 0.0;
    double hs = ks > 0.0 ? 2.0 * std::sqrt((2.0 - ts) * ts) / ks : hgeomax;
    double hb_forced = 0.0, hs_forced = 0.0;
    if (forced(w)) {
        const double m = w->services->max_geometric_approximation * pi / 180.0;
        // On a unit circle 2 sin(m) is the chord of the angle 2m and 1 - cos(m) its sagitta; m =
        // 30 degrees gives a chord equal to the radius.
        hb_forced = kb > 0.0 ? 2.0 * std::sin(m) / kb : hgeomax;
        const double tf = kb > 0.0 ? (ks / kb) * (1.0 - std::cos(m)) : 0.0;
        hs_forced = ks > 0.0 ? 2.0 * std::sqrt((2.0 - tf) * tf) / ks : hgeomax;
    }
    hgeos_aniso_bounds(w, G, hb, hb_forced);
    hgeos_aniso_bounds(w, G, hs, hs_forced);
    const double ratio = w->tvsenv.aspect_ratio;
    // The ratio is the least hb / hs allowed: at 0.1 with hb = 1, hs is cut to 10. This comes
    // after the bounds because they change the two sizes separately.
    if (ratio * hs > hb) hs = hb / ratio;
    direction_3d(db, su, sv, frame + tvs_frame_d1);
    direction_3d(ds, su, sv, frame + tvs_frame_d2);
    frame[tvs_frame_r1] = kb > 0.0 ? 1.0 / kb : std::numeric_limits<double>::infinity();
    frame[tvs_frame_r2] = ks > 0.0 ? 1.0 / ks : std::numeric_limits<double>::infinity();
    frame[tvs_frame_h1] = hb;
    frame[tvs_frame_h2] = hs;
}

void set_hphys(tvw *w, int32_t face, const double uv[2], double *h)
{
    const tvs_env &e = w->tvsenv;
    switch (e.hphy_flag) {
        case 0: *h = tvs_no_size; return;
        case 1: *h = e.hphydef; return;
        case 2: break;
        default:
            tvw_sendf(w, 0, "set_hphys %d\n", e.hphy_flag);
            *h = -1.0;
            return;
    }
    const tvs_services *s = w->services;
    *h = e.hphymax;
    if (!s || !s->face_size) return;
    double answer = tvs_host_no_size;
    // hphymax stands when the callback is absent, reports failure, or answers with zero, a
    // negative value or NaN.
    if (s->face_size(s->size_user, face, uv, &answer) != 0 || !(answer > 0.0)) return;
    *h = std::fmin(std::fmax(answer, e.hphymin), e.hphymax);
}

void set_hgeos(tvw *w, int32_t is, int32_t ip, const double uv[2], double *h)
{
    const tvs_env &e = w->tvsenv;
    if (e.hgeo_flag == 0) {
        *h = tvs_no_size;
        return;
    }
    if (e.hgeo_flag != 1 && e.hgeo_flag != 2) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_hgeos: hgeo_flag %d\n", e.hgeo_flag);
        *h = -1.0;
        return;
    }
    double r;
    min_curvature_radius(w, is, ip, uv, &r);
    // With forcing, the forced angle size can lower the floor beneath hgeomin but cannot raise it.
    const double lower = forced(w) ? std::fmin(angle_size(w, r, w->sizes.forced_lambda), e.hgeomin) : e.hgeomin;
    // Flag 2 uses the angle criterion alone and ignores both the face record and the chordal
    // error.
    if (e.hgeo_flag == 2) {
        *h = bounded_geometric(w, angle_size(w, r, w->sizes.lambdas), lower);
        return;
    }
    const geometric_size_record *G = face_record(w, is);
    double s1, s2;
    if (G) {
        s1 = bounded_geometric(w, record_bounds(w, *G, angle_size(w, r, G->chord_factor), lower), lower);
        s2 = bounded_geometric(w, record_bounds(w, *G, chord_length_from_sagitta(w, r, G->chordal_error), lower),
                               lower);
    } else {
        s1 = angle_size(w, r, w->sizes.lambdas);
        s2 = chord_length_from_sagitta(w, r, e.chordal_error);
    }
    *h = bounded_geometric(w, std::fmin(s1, s2), lower);
}

void tvs_fill_size_hooks(kvtms_classic_hooks *hooks)
{
    // The first two functions are assigned directly; the other three go through wrappers that
    // convert the frame or drop the extra outputs.
    hooks->set_hphys = set_hphys;
    hooks->set_hgeos = set_hgeos;
    hooks->set_hgeos_aniso = hook_hgeos_aniso;
    hooks->find_regular_surf1 = hook_surf1;
    hooks->find_regular_kappa = hook_kappa;
}
