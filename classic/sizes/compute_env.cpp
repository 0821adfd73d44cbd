// The absolute size settings of the classic road, from the model's box.
#include <cmath>

#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"

namespace {

// Turns the size settings the user left open into absolute lengths, taking the diagonal of the
// model's box as the unit. compute_env runs the helpers in a fixed order, because each one reads
// what the earlier ones wrote into w->tvsenv and w->sizes. The bounds are filled first, then the
// host's records and hphydef are held to them, then the tolerances and angle factors are derived.
// A listing of the finished values comes last.
constexpr int32_t verb_settings = 10;     // the finished settings
constexpr int32_t verb_corrections = 20;  // corrected settings
constexpr double pi = 3.14159265358979323846;

// Defaults as fractions of the diagonal.
constexpr double hphymin_fraction = 1.0 / 1000.0;
constexpr double hphymax_fraction = 1.0 / 5.0;
constexpr double hgeomin_fraction = 0.001;
constexpr double hgeomin_aniso_fraction = 1e-5;
constexpr double hgeomax_fraction = 1.0 / 5.0;
constexpr double hphydef_fraction = 1.0 / 100.0;
constexpr double periodic_tolerance_fraction = 1e-5;
constexpr double topo_eps1_fraction = 1e-4;
constexpr double eps_importc_fraction = 0.001;
constexpr double eps_imports_fraction = 0.01;
constexpr double eps_sup3d_d_fraction = 0.01;
constexpr double eps_sup3d_l_fraction = 1e-5;
constexpr int32_t aniso_flag_base = 10;  // hgeo_flag from which the mode is anisotropic

// A setting that is unset (negative) takes relative x diag when the relative
// form is positive, else fraction x diag.
void fill(double &value, double relative, double fraction, double diag)
{
    // Zero counts as set and is kept. With diag 50, a setting of -1 becomes 1.0 when its relative
    // form is 0.02, and 0.05 when that form is 0 and the fraction 1/1000.
    if (value >= 0.0) return;
    value = relative > 0.0 ? relative * diag : fraction * diag;
}

void fill_absolute(double &value, double absolute)
{
    if (value < 0.0) value = absolute;
}

// A chord that makes the angle a with the tangent of a circle of radius r has length 2 r sin(a),
// so a radius times this factor is a size. For 8 degrees the factor is about 0.278, and a radius
// of 10 gives 2.78.
double sine_factor(double degrees) { return 2.0 * std::sin(degrees * pi / 180.0); }
// The sagitta of that same chord divided by the radius, about 0.0097 for 8 degrees.
double sagitta_term(double degrees) { return 1.0 - std::cos(degrees * pi / 180.0); }

void fill_sizes(tvw *w, double diag)
{
    tvs_env &e = w->tvsenv;
    fill(e.hphymin, e.hphymin_r, hphymin_fraction, diag);
    fill(e.hphymax, e.hphymax_r, hphymax_fraction, diag);
    fill(e.hgeomin, e.hgeomin_r, e.hgeo_flag < aniso_flag_base ? hgeomin_fraction : hgeomin_aniso_fraction, diag);
    fill(e.hgeomax, e.hgeomax_r, hgeomax_fraction, diag);
    fill(e.hphydef, e.hphydef_r, hphydef_fraction, diag);
}

// Narrows the host's own records in place; they count from 1. A max_size of 0 stays 0, which
// local_bounds in the curve sizes reads as no upper bound.
void bound_local_records(tvw *w)
{
    tvs_services *s = w->services;
    if (!s) return;
    const double lo = w->tvsenv.hgeomin, hi = w->tvsenv.hgeomax;
    auto bound = [lo, hi](geometric_size_record *records, int32_t count) {
        if (!records) return;
        for (int32_t i = 1; i <= count; ++i) {
            if (records[i].min_size < lo) records[i].min_size = lo;
            if (records[i].max_size > hi) records[i].max_size = hi;
        }
    };
    bound(s->face_geometry, s->face_geometry_count);
    bound(s->edge_geometry, s->edge_geometry_count);
}

void bound_hphydef(tvw *w)
{
    tvs_env &e = w->tvsenv;
    if (e.hphydef < e.hphymin) {
        if (w->env.verb >= verb_corrections)
            tvw_sendf(w, 0, "compute_env: hphydef < hphymin => hphydef will be corrected %g %g\n", e.hphydef,
                      e.hphymin);
        e.hphydef = e.hphymin;
    } else if (e.hphydef > e.hphymax) {
        if (w->env.verb >= verb_corrections)
            tvw_sendf(w, 0, "compute_env: hphydef > hphymax => hphydef will be corrected %g %g\n", e.hphydef,
                      e.hphymax);
        e.hphydef = e.hphymax;
    }
}

void fill_tolerances(tvw *w, double diag)
{
    // Unlike the settings that go through fill, a tolerance of exactly 0 counts as unset here.
    if (!(w->periodic_tolerance > 0.0))
        w->periodic_tolerance = w->periodic_tolerance_relative > 0.0 ? w->periodic_tolerance_relative * diag
                                                                     : periodic_tolerance_fraction * diag;
    tvs_env &e = w->tvsenv;
    // This cap follows bound_hphydef, so edgesizemax has the last word on hphydef.
    if (e.hphydef > e.edgesizemax) e.hphydef = e.edgesizemax;
    // topo_eps1 has to be completed first, because the next three tolerances fall back on it. With
    // diag 200 all four default to 0.02.
    fill_absolute(e.topo_eps1, topo_eps1_fraction * diag);
    fill_absolute(e.topo_eps2, e.topo_eps1);
    fill_absolute(e.eps_collapse, e.topo_eps1);
    fill_absolute(e.eps_ends, e.topo_eps1);
    fill_absolute(e.eps_importc, eps_importc_fraction * diag);
    fill_absolute(e.eps_imports, eps_imports_fraction * diag);
    fill_absolute(e.eps_sup3d_d, eps_sup3d_d_fraction * diag);
    fill_absolute(e.eps_sup3d_l, eps_sup3d_l_fraction * diag);
}

void derive_angles(tvw *w, double diag)
{
    tvs_env &e = w->tvsenv;
    tvw_size_values &v = w->sizes;
    v.lambdac = sine_factor(e.angle_meshc);
    v.lambdas = sine_factor(e.angle_meshs);
    const tvs_services *s = w->services;
    if (s && s->force_max_geometric_approximation) {
        v.forced_lambda = sine_factor(s->max_geometric_approximation);
        v.kappamin = v.forced_lambda / diag;
        v.forced_angle_term = sagitta_term(s->max_geometric_approximation);
    } else {
        // The curvature floor is chosen so that the smaller factor times the largest radius, 1 /
        // kappamin, gives the diagonal. With a factor of 0.25 and diag 100, kappamin is 0.0025,
        // the radius 400 and the size 100.
        v.kappamin = std::fmin(v.lambdac, v.lambdas) / diag;
    }
    // With the diagonal as the error, chord_length_from_sagitta gives at least twice the diagonal
    // for any radius, so an unset chordal error does not refine the sizes.
    if (!(e.chordal_error > 0.0)) e.chordal_error = e.chordal_error_r > 0.0 ? e.chordal_error_r * diag : diag;
    v.surface_angle_term = sagitta_term(e.angle_meshs);
}

void list_settings(tvw *w, double diag)
{
    if (w->env.verb < verb_settings) return;
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_env &e = w->tvsenv;
    tvw_sendf(w, 0, "  min point                 = %6.3f %6.3f %6.3f\n", g.bb_min[0], g.bb_min[1], g.bb_min[2]);
    tvw_sendf(w, 0, "  max point                 = %6.3f %6.3f %6.3f\n", g.bb_max[0], g.bb_max[1], g.bb_max[2]);
    tvw_sendf(w, 0, "  (max point) - (min point) = %6.3f %6.3f %6.3f\n", g.bb_max[0] - g.bb_min[0],
              g.bb_max[1] - g.bb_min[1], g.bb_max[2] - g.bb_min[2]);
    tvw_sendf(w, 0, "  diagonal length = %g\n", diag);
    tvw_sendf(w, 0, "  hphymin %g   hphymax %g   hphydef %g\n", e.hphymin, e.hphymax, e.hphydef);
    tvw_sendf(w, 0, "  hgeomin %g   hgeomax %g   lambdac %g   lambdas %g\n", e.hgeomin, e.hgeomax, w->sizes.lambdac,
              w->sizes.lambdas);
    tvw_sendf(w, 0, "  topo_eps1 %g   topo_eps2 %g\n", e.topo_eps1, e.topo_eps2);
    // Only an explicitly given topo_eps2 can be the smaller one, since its default is topo_eps1.
    // Nothing is corrected here.
    if (e.topo_eps1 > e.topo_eps2) tvw_send(w, 0, "  warning: topo_eps1 > tvsenv.topo_eps2\n");
}

}  // namespace

void compute_env(tvw *w)
{
    // The diagonal must be positive, because derive_angles divides by it.
    const double diag = w->tvs_glo.diagonal;
    // Must precede the bounding steps: an unfilled hgeomax is still negative, and each positive
    // max_size would be cut down to it.
    fill_sizes(w, diag);
    bound_local_records(w);
    bound_hphydef(w);
    fill_tolerances(w, diag);
    derive_angles(w, diag);
    list_settings(w, diag);
}
