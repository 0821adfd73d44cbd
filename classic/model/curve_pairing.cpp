/*
 * Joins boundary curves that lie along each other but carry different numbers. Each curve that
 * takes part is reduced to a middle point and a box, and a uniform grid over the boxes finds the
 * curve nearest to each middle. Two curves are joined only when each is the other's nearest;
 * joining rewrites `refc`, `refp1` and `refp2` across the patches and leaves the points alone. A
 * running number from 1, in patch and curve order, ties the steps together: it indexes the curve
 * records and the table of nearest curves, where 0 means none.
 */
#include "classic/model/curve_pairing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr double search_start = 1e38;  // the nearest-curve search's first best distance
constexpr int32_t boundary_curve = 1;
constexpr int32_t grid_cells_max = 64;  // cells per axis of the curve grid
constexpr double grid_margin = 1e-9;     // relative widening of the final search box

// One curve of the step: its place, its middle and the box of its polyline.
struct pairing_curve {
    int32_t is;
    int32_t ic;
    bool takes_part;
    double middle[3];
    double lo[3];
    double hi[3];
};

bool takes_part(const tvw *w, const tsmo_curve &c)
{
    if (c.typc != boundary_curve || !c.xyz || c.np < 2) return false;
    const double length = c.s3d ? c.s3d[c.np] : 0.0;
    // A closed curve no longer than `topo_eps1` counts as a point and is left out; a curve with
    // two different end numbers takes part whatever its length.
    return !(c.refp1 == c.refp2 && length <= w->tvsenv.topo_eps1);
}

void describe(const tvw *w, const tsmo_curve &c, pairing_curve &p)
{
    p.takes_part = takes_part(w, c);
    if (!p.takes_part) return;
    if (c.np == 2) {
        for (int k = 0; k < 3; ++k) p.middle[k] = 0.5 * (c.xyz[k] + c.xyz[3 + k]);
    } else {
        // The middle is a point of the polyline, not the place at half its length: np = 5 gives
        // point 3, np = 4 gives point 2. Two points are treated apart because this formula would
        // pick an end.
        const int32_t m = (c.np + 1) / 2;
        for (int k = 0; k < 3; ++k) p.middle[k] = c.xyz[3 * (m - 1) + k];
    }
    for (int k = 0; k < 3; ++k) p.lo[k] = p.hi[k] = c.xyz[k];
    for (int32_t i = 2; i <= c.np; ++i)
        for (int k = 0; k < 3; ++k) {
            p.lo[k] = std::min(p.lo[k], c.xyz[3 * (i - 1) + k]);
            p.hi[k] = std::max(p.hi[k], c.xyz[3 * (i - 1) + k]);
        }
}

// Squared distance from X to the box, 0 inside it. The polyline lies within its box, so this is a
// lower limit for curve_distance2 and can rule a curve out without measuring its segments.
double box_distance2(const double X[3], const pairing_curve &p)
{
    double d2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double d = X[k] < p.lo[k] ? p.lo[k] - X[k] : X[k] > p.hi[k] ? X[k] - p.hi[k] : 0.0;
        d2 += d * d;
    }
    return d2;
}

double curve_distance2(const tsmo_curve &c, const double X[3])
{
    double best = search_start;
    for (int32_t k = 1; k < c.np; ++k) {
        double t = 0.0, d2 = 0.0;
        segment_distance2_3d(X, c.xyz + 3 * (k - 1), c.xyz + 3 * k, &t, &d2);
        best = std::min(best, d2);
    }
    return best;
}

// A uniform grid over the boxes of the curves that take part: each curve is
// listed in every cell its box meets (cells in `head`/`list` as offsets).
struct curve_grid {
    double lo[3];
    double cell;
    int32_t n[3];
    int32_t *head;  // cells + 1 offsets into `list`
    int32_t *list;
    int32_t *stamp; // per curve: the last query that met it
};

int32_t cell_index(const curve_grid &G, int k, double x)
{
    const double c = std::floor((x - G.lo[k]) / G.cell);
    // Points outside the grid fall into the border cells. The limits are tested on the double,
    // before the cast, so that a far-off value cannot overflow the integer.
    if (!(c > 0.0)) return 0;
    return c >= G.n[k] ? G.n[k] - 1 : static_cast<int32_t>(c);
}

int64_t cell_of(const curve_grid &G, int32_t i, int32_t j, int32_t k)
{
    return (static_cast<int64_t>(k) * G.n[1] + j) * G.n[0] + i;
}

// Sizes the grid: cells about the mean box extent, at most grid_cells_max
// per axis.  False when there is nothing to index.
bool size_grid(const pairing_curve *curves, int32_t M, curve_grid &G)
{
    double lo[3] = {search_start, search_start, search_start}, hi[3] = {-search_start, -search_start, -search_start};
    double extent = 0.0;
    int32_t n = 0;
    for (int32_t g = 1; g <= M; ++g) {
        if (!curves[g].takes_part) continue;
        ++n;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], curves[g].lo[k]);
            hi[k] = std::max(hi[k], curves[g].hi[k]);
        }
        extent += std::max({curves[g].hi[0] - curves[g].lo[0], curves[g].hi[1] - curves[g].lo[1],
                            curves[g].hi[2] - curves[g].lo[2]});
    }
    if (n == 0) return false;
    const double span = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    double cell = extent / n;
    if (!(cell > 0.0)) cell = span > 0.0 ? span / grid_cells_max : 1.0;
    // Keeps the cell count down on a wide model. Extents 1, 2 and 3 give a mean of 2; with a span
    // of 100 the lower limit is 1.5625, so the cell stays 2 and that axis has 51 cells. With a
    // span of 640 the cell grows to 10, and the 65 cells computed are cut to 64.
    cell = std::max(cell, span / grid_cells_max);
    if (!(cell > 0.0)) cell = 1.0;
    G.cell = cell;
    for (int k = 0; k < 3; ++k) {
        G.lo[k] = lo[k];
        G.n[k] = std::min(grid_cells_max, std::max(1, static_cast<int32_t>(std::floor((hi[k] - lo[k]) / cell)) + 1));
    }
    return true;
}

// Filling and searching both go through cell_index, so a search box that overlaps a curve's box
// shares at least one cell with it, even after clamping.
template <class Visit>
void for_cells(const curve_grid &G, const double lo[3], const double hi[3], Visit visit)
{
    int32_t a[3], b[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = cell_index(G, k, lo[k]);
        b[k] = cell_index(G, k, hi[k]);
    }
    for (int32_t k = a[2]; k <= b[2]; ++k)
        for (int32_t j = a[1]; j <= b[1]; ++j)
            for (int32_t i = a[0]; i <= b[0]; ++i) visit(cell_of(G, i, j, k));
}

// Lays the cell lists end to end in `list`: count per cell, sum into offsets, then fill. On
// failure the arrays already obtained stay in G for the caller to free.
bool build_grid(tvw *w, const pairing_curve *curves, int32_t M, curve_grid &G)
{
    const int64_t cells = static_cast<int64_t>(G.n[0]) * G.n[1] * G.n[2];
    G.head = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(cells) + 1, sizeof(int32_t)));
    G.stamp = G.head ? static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(M) + 1, sizeof(int32_t))) : nullptr;
    if (!G.stamp) {
        tvw_set_malloc_error(w, source_file, __LINE__, G.head ? "tabis.stamp" : "tabis.grid", cells + 1);
        return false;
    }
    int64_t total = 0;
    for (int32_t g = 1; g <= M; ++g)
        if (curves[g].takes_part)
            for_cells(G, curves[g].lo, curves[g].hi, [&](int64_t c) {
                ++G.head[c + 1];
                ++total;
            });
    if (total > INT32_MAX) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tabis.list", total);
        return false;
    }
    for (int64_t c = 0; c < cells; ++c) G.head[c + 1] += G.head[c];
    G.list = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(total) + 1, sizeof(int32_t)));
    if (!G.list) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tabis.list", total + 1);
        return false;
    }
    // fill with the offsets moved along, then move them back
    for (int32_t g = 1; g <= M; ++g)
        if (curves[g].takes_part) for_cells(G, curves[g].lo, curves[g].hi, [&](int64_t c) { G.list[G.head[c]++] = g; });
    // Filling has moved each offset to the start of the next cell. With 2, 0 and 1 curves in three
    // cells, `head` goes from 0, 2, 2, 3 to 2, 2, 3, 3, and this shift brings the first form back.
    for (int64_t c = cells; c > 0; --c) G.head[c] = G.head[c - 1];
    G.head[0] = 0;
    return true;
}

// The nearest curve to the middle of curve g: the smallest distance, the
// first in patch and curve order among equals (as a scan of every curve in
// that order keeping only strictly nearer ones would give).  Cell layers
// around the middle grow until a curve is met; every curve whose box lies
// within that distance is then measured.
int32_t nearest_curve(const tvw *w, const pairing_curve *curves, curve_grid &G, int32_t g)
{
    const double *X = curves[g].middle;
    const tvw_tvs_glo &T = w->tvs_glo;
    double bound = -1.0;
    const int32_t layers = std::max({G.n[0], G.n[1], G.n[2]});
    // The first curves met need not include the nearest, so this pass yields only an upper limit.
    // At L = `layers` the box covers the whole grid, so a bound still negative after the loop
    // means there is no other curve.
    for (int32_t L = 0; L <= layers && bound < 0.0; ++L) {
        double lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            lo[k] = X[k] - L * G.cell;
            hi[k] = X[k] + L * G.cell;
        }
        for_cells(G, lo, hi, [&](int64_t c) {
            for (int32_t q = G.head[c]; q < G.head[c + 1]; ++q) {
                const int32_t h = G.list[q];
                if (h == g || (bound >= 0.0 && box_distance2(X, curves[h]) >= bound)) continue;
                const double d2 = curve_distance2(T.TSMO[curves[h].is].TC[curves[h].ic], X);
                if (bound < 0.0 || d2 < bound) bound = d2;
            }
        });
    }
    if (bound < 0.0) return 0;
    // Slightly wider than the distance found, so that rounding does not drop a cell holding the
    // winner; the second term keeps some width when `bound` is 0.
    const double r = std::sqrt(bound) * (1.0 + grid_margin) + grid_margin * G.cell;
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = X[k] - r;
        hi[k] = X[k] + r;
    }
    int32_t winner = 0;
    double best = search_start;
    for_cells(G, lo, hi, [&](int64_t c) {
        for (int32_t q = G.head[c]; q < G.head[c + 1]; ++q) {
            const int32_t h = G.list[q];
            // A curve can be listed in several cells; the stamp lets each query measure it once.
            // Stamps start at 0 and queries count from 1, so nothing needs clearing in between.
            if (h == g || G.stamp[h] == g) continue;
            G.stamp[h] = g;
            if (box_distance2(X, curves[h]) > bound) continue;
            const double d2 = curve_distance2(T.TSMO[curves[h].is].TC[curves[h].ic], X);
            // Cells are not visited in curve order, so equal distances are settled by number: of
            // curves 9 and 4 at the same distance, 4 wins whichever is met first.
            if (d2 < best || (d2 == best && h < winner)) {
                best = d2;
                winner = h;
            }
        }
    });
    return winner;
}

// `nearest` must come in zeroed: curves that take no part are not written, and neither is any
// entry when the grid cannot be built.
void find_nearest_curves(tvw *w, const pairing_curve *curves, int32_t M, int32_t *nearest)
{
    curve_grid G{};
    if (!size_grid(curves, M, G)) return;
    if (build_grid(w, curves, M, G))
        for (int32_t g = 1; g <= M; ++g)
            if (curves[g].takes_part) nearest[g] = nearest_curve(w, curves, G, g);
    norvane_free(G.list);
    norvane_free(G.stamp);
    norvane_free(G.head);
}

double distance2(const double *a, const double *b)
{
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Curve (is, ic) and its partner, whose global number is r2: every curve
// numbered r2 takes r1, and its end numbers the matching ones of (is, ic).
void join_pair(tvw *w, int32_t is, int32_t ic, int32_t r2)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &A = g.TSMO[is].TC[ic];
    const int32_t r1 = A.refc;
    const double *E1 = A.xyz;
    const double *E2 = A.xyz + 3 * (A.np - 1);
    for (int32_t js = 1; js <= g.ns; ++js)
        for (int32_t jc = 1; jc <= g.TSMO[js].nc; ++jc) {
            tsmo_curve &Y = g.TSMO[js].TC[jc];
            if (Y.refc != r2) continue;
            Y.refc = r1;
            // Copied because the loops below also reach Y itself and overwrite its ends.
            const int32_t y1 = Y.refp1, y2 = Y.refp2;
            int32_t u = A.refp1, v = A.refp2;
            // When Y starts nearer to A's last point, the two run opposite ways and their ends are
            // matched crosswise: with A's ends 5 and 8, u becomes 8 and v becomes 5.
            if (Y.xyz && Y.np >= 1 && distance2(Y.xyz, E2) < distance2(Y.xyz, E1)) std::swap(u, v);
            for (int32_t ks = 1; ks <= g.ns; ++ks)
                for (int32_t kc = 1; kc <= g.TSMO[ks].nc; ++kc) {
                    tsmo_curve &Z = g.TSMO[ks].TC[kc];
                    if (Z.refp1 == y1) Z.refp1 = u;
                    if (Z.refp2 == y1) Z.refp2 = u;
                    if (Z.refp1 == y2) Z.refp1 = v;
                    if (Z.refp2 == y2) Z.refp2 = v;
                }
        }
}

void pair_curves(tvw *w, const pairing_curve *curves, const int32_t *nearest)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t number = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const int32_t k = ++number;
            const int32_t h = nearest[k];
            if (h == 0) {
                tvw_sendf(w, 0, "topo_curves_3: degenerated curve %d %d\n", is, ic);
                continue;
            }
            const int32_t a = curves[h].is, b = curves[h].ic;
            const int32_t back = nearest[h];
            if (back != k) {
                tvw_sendf(w, 0, "topo_curves_3: middle of curve %d %d is on %d %d, but middle of curve %d %d is on %d %d\n",
                          is, ic, a, b, a, b, back ? curves[back].is : 0, back ? curves[back].ic : 0);
                continue;
            }
            // Read only now, since an earlier join may have changed it.
            const int32_t r2 = g.TSMO[a].TC[b].refc;
            // A mutual pair comes up twice, and k <= h acts on the first: curves 3 and 8 are
            // joined at k = 3 and passed over at k = 8.
            if (k <= h && g.TSMO[is].TC[ic].refc != r2) join_pair(w, is, ic, r2);
        }
}

}  // namespace

void topo_curves_3(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t M = 0;
    for (int32_t is = 1; is <= g.ns; ++is) M += g.TSMO[is].nc;
    const size_t count = static_cast<size_t>(M) + 1;
    int32_t *tabis = static_cast<int32_t *>(norvane_calloc(count, sizeof(int32_t)));
    int32_t *tabic = tabis ? static_cast<int32_t *>(norvane_calloc(count, sizeof(int32_t))) : nullptr;
    pairing_curve *curves = tabic ? static_cast<pairing_curve *>(norvane_calloc(count, sizeof(pairing_curve))) : nullptr;
    if (!curves) {
        tvw_set_malloc_error(w, source_file, __LINE__, !tabis ? "tabis" : !tabic ? "tabic" : "tabis.curves",
                             static_cast<long long>(count));
    } else {
        int32_t k = 0;
        for (int32_t is = 1; is <= g.ns; ++is)
            for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
                pairing_curve &p = curves[++k];
                p.is = is;
                p.ic = ic;
                describe(w, g.TSMO[is].TC[ic], p);
            }
        // tabic: the running number of each curve's nearest curve, tabis its patch
        find_nearest_curves(w, curves, M, tabic);
        for (int32_t g = 1; g <= M; ++g) tabis[g] = tabic[g] ? curves[tabic[g]].is : 0;
        // After a failed grid `tabic` holds only zeros, and pairing would report every curve as
        // degenerated.
        if (!w->err.status) pair_curves(w, curves, tabic);
    }
    norvane_free(curves);
    norvane_free(tabic);
    norvane_free(tabis);
}
