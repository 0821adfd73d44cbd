#include "classic/model/curve_pairing.h"

#include <algorithm>
#include <cstddef>

#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr double search_start = 1e38;  // the nearest-curve search's first best distance
constexpr int32_t boundary_curve = 1;
constexpr int32_t seed_neighbours = 8;  // curves next in middle order measured to bound the search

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
    return !(c.refp1 == c.refp2 && length <= w->tvsenv.topo_eps1);
}

void describe(const tvw *w, const tsmo_curve &c, pairing_curve &p)
{
    p.takes_part = takes_part(w, c);
    if (!p.takes_part) return;
    if (c.np == 2) {
        for (int k = 0; k < 3; ++k) p.middle[k] = 0.5 * (c.xyz[k] + c.xyz[3 + k]);
    } else {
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

// The nearest curve to the middle of curve g: the first, in patch and curve
// order, at the smallest distance.  `bound` is the distance to some
// candidate (or the search start): curves whose box lies farther are
// skipped, and, until a curve is accepted, one at the bound itself is taken.
int32_t nearest_curve(const tvw *w, const pairing_curve *curves, int32_t M, int32_t g, double bound)
{
    const double *X = curves[g].middle;
    const tvw_tvs_glo &G = w->tvs_glo;
    int32_t winner = 0;
    double best = bound;
    for (int32_t h = 1; h <= M; ++h) {
        if (h == g || !curves[h].takes_part) continue;
        if (box_distance2(X, curves[h]) > best) continue;
        const double d2 = curve_distance2(G.TSMO[curves[h].is].TC[curves[h].ic], X);
        if (d2 < best || (winner == 0 && d2 <= best)) {
            best = d2;
            winner = h;
        }
    }
    return winner;
}

void find_nearest_curves(const tvw *w, const pairing_curve *curves, int32_t M, int32_t *order, int32_t *nearest)
{
    int32_t n = 0;
    for (int32_t g = 1; g <= M; ++g)
        if (curves[g].takes_part) order[n++] = g;
    std::sort(order, order + n, [curves](int32_t a, int32_t b) {
        if (curves[a].middle[0] != curves[b].middle[0]) return curves[a].middle[0] < curves[b].middle[0];
        return a < b;
    });
    const tvw_tvs_glo &G = w->tvs_glo;
    for (int32_t r = 0; r < n; ++r) {
        const int32_t g = order[r];
        double bound = search_start;
        for (int32_t s = std::max(0, r - seed_neighbours); s < std::min(n, r + seed_neighbours + 1); ++s) {
            const pairing_curve &h = curves[order[s]];
            if (s != r) bound = std::min(bound, curve_distance2(G.TSMO[h.is].TC[h.ic], curves[g].middle));
        }
        nearest[g] = nearest_curve(w, curves, M, g, bound);
    }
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
            const int32_t y1 = Y.refp1, y2 = Y.refp2;
            int32_t u = A.refp1, v = A.refp2;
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
            const int32_t r2 = g.TSMO[a].TC[b].refc;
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
        // tabis holds the sorting order, tabic the nearest curve's number
        find_nearest_curves(w, curves, M, tabis, tabic);
        pair_curves(w, curves, tabic);
    }
    norvane_free(curves);
    norvane_free(tabic);
    norvane_free(tabis);
}
