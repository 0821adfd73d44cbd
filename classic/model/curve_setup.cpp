/*
 * Gives patch curves a parameter range, then points at two densities, and measures the model in
 * between. The range step must come first, because the coarse sampling evaluates the curve between
 * the `tmin` and `tmax` it stored. The boxes are taken from whatever points the curves hold when
 * they are computed, and the fine sampling later replaces those points. All steps work in place on
 * the patch records under `tvs_glo`, with patches and curves counted from 1. Failures travel in
 * the workspace's error record, so callers test `err.status` after a call rather than a return
 * value.
 */
#include "classic/model/curve_setup.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "classic/model/fine_sampling.h"
#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/status.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_points = 100;     // the range and end lines of a curve
constexpr int32_t coarse_points = 5;
constexpr double coarse_step = 0.25;     // fraction of the range between coarse points
// Bounds start inverted at plus and minus this value so that the first point sets both; this works
// only while coordinates lie strictly between the two.
constexpr double no_box = 1e38;          // starting bound of a box
constexpr double empty_scale = 1e38;     // uv scale of a patch without curves

// Clearing the pointer keeps a later release or a null test from seeing a block that is gone.
template <typename T>
void release(T *&pointer)
{
    norvane_free(pointer);
    pointer = nullptr;
}

// Frees what the pointer holds before asking for the new block, so it must be null or own its
// block. The new block is zero-filled, which create_smo_fine relies on for the first entries of
// `s2d` and `s3d`.
template <typename T>
bool allocate(tvw *w, T *&pointer, long long count, const char *field)
{
    release(pointer);
    pointer = static_cast<T *>(norvane_calloc(static_cast<size_t>(count), sizeof(T)));
    if (pointer) return true;
    tvw_set_malloc_error(w, source_file, __LINE__, field, count);
    return false;
}

int32_t face_of_patch(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

double distance(const double *a, const double *b, int dimension)
{
    double d2 = 0.0;
    for (int k = 0; k < dimension; ++k) d2 += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(d2);
}

// The CAD edge range of curve ic of patch is; false with status 4 when the
// face or its edge is missing.
bool cad_edge_range(tvw *w, int32_t is, int32_t ic, double range[2])
{
    const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    const int32_t face = face_of_patch(w, is);
    const tvs_services *services = w->services;
    norvane_cad_face *cad_face = nullptr;
    // Face numbers run from 1 to `face_count`; any other number leaves `cad_face` null and ends in
    // the same error as a missing edge.
    if (services && services->face_table && face >= 1 && face <= services->face_count)
        cad_face = services->face_table[face];
    norvane_cad_edge *edge = nullptr;
    if (!cad_face || norvane_cad_face_get_edge(cad_face, c.iccad, &edge) != NORVANE_STATUS_OK || !edge ||
        norvane_cad_edge_get_range(edge, &range[0], &range[1]) != NORVANE_STATUS_OK) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "curv_param: is %d refs %d has no CAD edge %d\n", is,
                      face, c.iccad);
        return false;
    }
    if (w->env.verb >= verb_points)
        tvw_sendf(w, 0, "curv_param: is %d refs %d iccad %d iseg %d tmin %g tmax %g\n", is, face, c.iccad, 1,
                  range[0], range[1]);
    return true;
}

// The surface point at uv on the patch's face; status 4 when the face is
// not in the table.
void face_point(tvw *w, int32_t is, const double uv[2], double xyz[3])
{
    const int32_t face = face_of_patch(w, is);
    if (tarnel_face_xyz(w, face, uv, xyz) != 0)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "patch %d: face %d is not in the face table\n", is,
                      face);
}

void recover_last_complete_sampling(tvw *w)
{
    // The text must be sent before the error is cleared, since it is read from the error record.
    tvw_sendf(w, 0, "create_smo_fine: recovering from error:\n%s\n", w->err.text);
    tvw_clear_error(w);
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t n = g.stack2_n;
    g.stack_n = n;
    if (n < 1) return;
    // `stack_a` counts from 1 while the uv and xyz stacks start at 0, hence the offset on this
    // copy alone.
    std::memcpy(g.stack_a + 1, g.stack2_a + 1, static_cast<size_t>(n) * sizeof(double));
    std::memcpy(g.stack_uv, g.stack2_uv, 2 * static_cast<size_t>(n) * sizeof(double));
    std::memcpy(g.stack_xyz, g.stack2_xyz, 3 * static_cast<size_t>(n) * sizeof(double));
}

void release_points(tsmo_curve &c)
{
    release(c.t);
    release(c.s2d);
    release(c.s3d);
    release(c.uv);
    release(c.xyz);
    // A zero count keeps loops over the points, such as the one in compute_bb, away from the
    // arrays just freed.
    c.np = 0;
}

}  // namespace

void curv_param(tvw *w, int32_t is, int32_t ic, int32_t *count, double range[2])
{
    const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    *count = 1;
    if (c.iccad == 0) {
        range[0] = 0.0;
        range[1] = 1.0;
        return;
    }
    if (c.iccad < 0) {
        range[0] = c.tmin;
        range[1] = c.tmax;
        return;
    }
    if (!cad_edge_range(w, is, ic, range)) return;
    // Written as a negation so that a NaN bound is refused along with an empty or reversed range.
    // Only ranges read from a CAD edge are tested; the two branches above return before this.
    if (!(range[0] < range[1]))
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "gen_curvparam: don't have tmin < tmax: is %d refs %d iccad %d iseg %d tmin %g tmax %g\n", is,
                      face_of_patch(w, is), c.iccad, 1, range[0], range[1]);
}

void tsmo_curve_setup(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            tsmo_curve &c = S.TC[ic];
            c.igloccad = c.refc;
            // Must be set before curv_param, which chooses its source by `iccad`. As positions
            // start at 1, the range here comes from the CAD edge.
            c.iccad = ic;
            int32_t count = 0;
            double range[2] = {0.0, 1.0};
            curv_param(w, is, ic, &count, range);
            // The failing curve keeps its former `tmin` and `tmax`, though its `iccad` is already
            // changed.
            if (w->err.status) return;
            c.tmin = range[0];
            c.tmax = range[1];
        }
    }
}

void create_smo_coarse(tvw *w, int32_t is, int32_t ic)
{
    tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    // the points are computed in new blocks, which replace the curve's at the
    // end: a curve without CAD edge is evaluated from the uv ends it holds
    double *uv = nullptr;
    double *xyz = nullptr;
    if (!allocate(w, uv, 2 * coarse_points, "TSMO[is].TC[ic].uv")) return;
    if (!allocate(w, xyz, 3 * coarse_points, "TSMO[is].TC[ic].xyz")) {
        release(uv);
        return;
    }
    for (int32_t k = 0; k < coarse_points; ++k) {
        // For a range of 2 to 6 the parameters are 2, 3, 4, 5 and 6. The last one is `tmax`
        // itself, so rounding cannot move the end point off the range.
        const double t = k == coarse_points - 1 ? c.tmax : c.tmin + k * coarse_step * (c.tmax - c.tmin);
        curv0(w, is, ic, t, uv + 2 * k);
        if (w->err.status) break;
        face_point(w, is, uv + 2 * k, xyz + 3 * k);
        if (w->err.status) break;
    }
    // Reached after a failed evaluation too: the curve then owns the new blocks, with zeros from
    // the failing point on where nothing was written, and the status tells the caller. `t`, `s2d`
    // and `s3d` stay null until the fine sampling.
    release_points(c);
    c.np = coarse_points;
    c.uv = uv;
    c.xyz = xyz;
    if (w->err.status) return;
    if (w->env.verb >= verb_points) {
        const double *a = uv, *p = xyz;
        tvw_sendf(w, 0, "- extremity A: t %6.3g - uv %6.3g %6.3g - xyz %6.3g %6.3g %6.3g\n", c.tmin, a[0], a[1], p[0],
                  p[1], p[2]);
        const double *b = uv + 2 * (coarse_points - 1), *q = xyz + 3 * (coarse_points - 1);
        tvw_sendf(w, 0, "- extremity B: t %6.3g - uv %6.3g %6.3g - xyz %6.3g %6.3g %6.3g\n", c.tmax, b[0], b[1], q[0],
                  q[1], q[2]);
    }
}

void compute_bb(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (g.ns < 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "compute_bb: number of patches %d\n", g.ns);
        return;
    }
    for (int k = 0; k < 3; ++k) {
        g.bb_min[k] = no_box;
        g.bb_max[k] = -no_box;
    }
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        if (S.nc < 1) {
            for (int k = 0; k < 2; ++k) {
                S.uvmin[k] = S.uvmax[k] = 0.0;
                S.uvscale[k] = empty_scale;
            }
            for (int k = 0; k < 3; ++k) S.xyzmin[k] = S.xyzmax[k] = 0.0;
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            S.uvmin[k] = no_box;
            S.uvmax[k] = -no_box;
        }
        for (int k = 0; k < 3; ++k) {
            S.xyzmin[k] = no_box;
            S.xyzmax[k] = -no_box;
        }
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            for (int32_t j = 0; j < c.np; ++j) {
                if (c.uv)
                    for (int k = 0; k < 2; ++k) {
                        const double x = c.uv[2 * j + k];
                        if (x < S.uvmin[k]) S.uvmin[k] = x;
                        if (x > S.uvmax[k]) S.uvmax[k] = x;
                    }
                if (c.xyz)
                    for (int k = 0; k < 3; ++k) {
                        const double x = c.xyz[3 * j + k];
                        if (x < S.xyzmin[k]) S.xyzmin[k] = x;
                        if (x > S.xyzmax[k]) S.xyzmax[k] = x;
                    }
            }
        }
        for (int k = 0; k < 2; ++k) {
            const double extent = S.uvmax[k] - S.uvmin[k];
            // An extent of 4 gives a scale of 0.25. A direction without positive extent gets 1,
            // which avoids a division by zero; this also covers a patch whose curves hold no
            // points and whose bounds are still inverted.
            S.uvscale[k] = 1.0 / (extent > 0.0 ? extent : 1.0);
        }
        for (int k = 0; k < 3; ++k) {
            // Bounds still inverted, from a patch without points, pass neither test and leave the
            // model's box as it was.
            if (S.xyzmin[k] < g.bb_min[k]) g.bb_min[k] = S.xyzmin[k];
            if (S.xyzmax[k] > g.bb_max[k]) g.bb_max[k] = S.xyzmax[k];
        }
    }
    g.diagonal = distance(g.bb_max, g.bb_min, 3);
}

void create_smo_fine(tvw *w, int32_t is, int32_t ic)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tvs_smo2d_fine(w, is, ic);
    // Recovery refills the same stacks that the sampler fills, so the code below copies from one
    // place in both cases.
    if (w->err.status) recover_last_complete_sampling(w);
    tsmo_curve &c = g.TSMO[is].TC[ic];
    release_points(c);
    const int32_t n = g.stack_n;
    // Widened so that the products for the uv and xyz sizes are formed in 64 bits.
    const long long count = n;
    // `t`, `s2d` and `s3d` count from 1 and need one entry more; point j has its uv at 2 * (j - 1)
    // and its xyz at 3 * (j - 1). If one block fails, those already obtained are released and the
    // curve is left with no points.
    if (!allocate(w, c.t, count + 1, "curve->t") || !allocate(w, c.s2d, count + 1, "curve->s2d") ||
        !allocate(w, c.s3d, count + 1, "curve->s3d") || !allocate(w, c.uv, 2 * count, "curve->uv") ||
        !allocate(w, c.xyz, 3 * count, "curve->xyz")) {
        release_points(c);
        return;
    }
    c.np = n;
    for (int32_t j = 1; j <= n; ++j) {
        c.t[j] = g.stack_a[j];
        std::memcpy(c.uv + 2 * (j - 1), g.stack_uv + 2 * (j - 1), 2 * sizeof(double));
        std::memcpy(c.xyz + 3 * (j - 1), g.stack_xyz + 3 * (j - 1), 3 * sizeof(double));
        if (j > 1) {
            // Chord lengths are summed: uv points (0, 0), (3, 4) and (3, 10) give 0, 5 and 11.
            // Entry 1 is never written and keeps the zero of its allocation.
            c.s2d[j] = c.s2d[j - 1] + distance(c.uv + 2 * (j - 2), c.uv + 2 * (j - 1), 2);
            c.s3d[j] = c.s3d[j - 1] + distance(c.xyz + 3 * (j - 2), c.xyz + 3 * (j - 1), 3);
        }
    }
}
