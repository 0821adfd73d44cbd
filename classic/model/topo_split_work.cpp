#include "classic/model/topo_split_work.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "classic/model/curve_setup.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr double far_away = 1e38;

}  // namespace

polyline_foot nearest_segment(const tsmo_curve &c, const double x[3])
{
    polyline_foot best{far_away, 0, 0.0};
    if (!c.xyz) return best;
    for (int32_t k = 1; k < c.np; ++k) {
        double lambda = 0.0, d2 = 0.0;
        segment_distance2_3d(x, c.xyz + 3 * (k - 1), c.xyz + 3 * k, &lambda, &d2);
        if (d2 < best.d2) best = {d2, k, lambda};
    }
    return best;
}

double foot_parameter(const tsmo_curve &c, const polyline_foot &f)
{
    if (!c.t || f.k < 1) return c.tmin;
    return c.t[f.k] + f.lambda * (c.t[f.k + 1] - c.t[f.k]);
}

double foot_arc_length(const tsmo_curve &c, const polyline_foot &f)
{
    if (!c.s3d || f.k < 1) return 0.0;
    return c.s3d[f.k] + f.lambda * (c.s3d[f.k + 1] - c.s3d[f.k]);
}

double curve_length(const tsmo_curve &c) { return c.s3d && c.np > 0 ? c.s3d[c.np] : 0.0; }

curve_box polyline_box(const tsmo_curve &c)
{
    curve_box b{{far_away, far_away, far_away}, {-far_away, -far_away, -far_away}};
    if (!c.xyz) return b;
    for (int32_t i = 0; i < c.np; ++i)
        for (int d = 0; d < 3; ++d) {
            b.lo[d] = std::min(b.lo[d], c.xyz[3 * i + d]);
            b.hi[d] = std::max(b.hi[d], c.xyz[3 * i + d]);
        }
    return b;
}

double box_distance2(const curve_box &b, const double x[3])
{
    if (b.lo[0] > b.hi[0]) return far_away;
    double d2 = 0.0;
    for (int d = 0; d < 3; ++d) {
        const double e = x[d] < b.lo[d] ? b.lo[d] - x[d] : (x[d] > b.hi[d] ? x[d] - b.hi[d] : 0.0);
        d2 += e * e;
    }
    return d2;
}

const double *curve_end_point(const tsmo_curve &c, int end) { return end == 0 ? c.xyz : c.xyz + 3 * (c.np - 1); }

void replace_point_number(tvw *w, int32_t from, int32_t to)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            tsmo_curve &c = g.TSMO[is].TC[ic];
            if (c.refp1 == from) c.refp1 = to;
            if (c.refp2 == from) c.refp2 = to;
        }
}

bool copy_piece(tvw *w, const tsmo_curve &from, tsmo_curve *to, const char *field)
{
    *to = from;
    to->subcurves = nullptr;
    if (from.iccad != -1 || !from.subcurves) return true;
    const int32_t count = from.nsub + 1;
    to->subcurves = static_cast<tsmo_subcurve *>(norvane_calloc(static_cast<size_t>(count), sizeof(tsmo_subcurve)));
    if (!to->subcurves) {
        to->nsub = 0;
        tvw_set_malloc_error(w, source_file, __LINE__, field, count);
        return false;
    }
    std::memcpy(to->subcurves, from.subcurves, sizeof(tsmo_subcurve) * static_cast<size_t>(count));
    return true;
}

void resample_split_curves(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            if (g.TSMO[is].TC[ic].t) continue;
            create_smo_fine(w, is, ic);
            if (w->err.status) return;
        }
}
