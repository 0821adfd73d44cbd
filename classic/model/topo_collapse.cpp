/*
 * Takes short curves out of the patch topology and measures the largest global numbers that
 * remain. The collapse lists the short curves' global numbers, chooses a surviving end for each,
 * merges the ends first in each patch's local numbering and then globally, and last rebuilds the
 * curve arrays without the short ones. The steps share a sorted list of short numbers and a
 * parallel list of kept points, both laid over the workspace's stacks, so nothing else may use
 * those stacks meanwhile. The local merge must come before the global one, because it tells the
 * two ends apart by their global numbers.
 */
#include "classic/model/topo_collapse.h"

#include <cmath>
#include <cstddef>

#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_short = 50;  // each short curve
constexpr double no_direction = -1.0;  // cosine of an end with fewer than two incident curves

// The arc lengths count from 1, so the total is at index np, while the points in xyz count from 0.
// A curve without lengths measures 0 and therefore passes as short for any positive threshold.
double length3d(const tsmo_curve &c) { return c.s3d && c.np > 0 ? c.s3d[c.np] : 0.0; }

void stack_overflow(tvw *w, int line)
{
    tvw_set_error(w, source_file, line, TVW_ERR_MEMORY, "stack overflow (too many curves) %d\n",
                  w->tvs_glo.jmax_stack);
}

// Work areas in stack_ijk: the short curves' numbers at [1..m], their kept
// points at [cap + 1..cap + m], the incident curves of one point from 2 cap.
struct collapse_lists {
    int32_t *shorts;
    // Zero until the duplicates are removed; from then on shorts[1..m] is strictly increasing, as
    // the binary searches need.
    int32_t m = 0;
    int32_t *keep;
    int32_t *incident;
    // Three reals per entry of incident, at the same position, both counted from 0.
    double *tangents;
};

// Unit tangent of curve c leaving its first (end 0) or last end.
void leaving_tangent(const tsmo_curve &c, int end, double out[3])
{
    out[0] = out[1] = out[2] = 0.0;
    // The zero vector stands for a direction that cannot be found. Its dot product with any
    // tangent is 0, so such a curve counts as perpendicular to the others.
    if (!c.xyz || c.np < 2) return;
    const double *from = end == 0 ? c.xyz : c.xyz + 3 * (c.np - 1);
    const double *to = end == 0 ? c.xyz + 3 : c.xyz + 3 * (c.np - 2);
    double n2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        out[k] = to[k] - from[k];
        n2 += out[k] * out[k];
    }
    if (n2 <= 0.0) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    const double n = std::sqrt(n2);
    for (int k = 0; k < 3; ++k) out[k] /= n;
}

// The largest dot product of two tangents of distinct curves incident to P,
// or -1; false with status 2 when they overflow the stack.
bool end_direction(tvw *w, collapse_lists &L, int32_t P, double *cosine)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t n = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            for (int e = 0; e < 2; ++e) {
                if ((e == 0 ? c.refp1 : c.refp2) != P) continue;
                bool known = false;
                // Patches sharing a curve each hold a copy of it; without this test two copies
                // would give a dot product of 1 and hide the real angle. A curve that starts and
                // ends at P also enters once, with the tangent of its first end.
                for (int32_t i = 0; i < n && !known; ++i) known = L.incident[i] == c.refc;
                if (known) continue;
                if (n >= g.jmax_stack) {
                    stack_overflow(w, __LINE__);
                    return false;
                }
                L.incident[n] = c.refc;
                leaving_tangent(c, e, L.tangents + 3 * n);
                ++n;
            }
        }
    }
    *cosine = no_direction;
    bool any = false;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            const double *a = L.tangents + 3 * i, *b = L.tangents + 3 * j;
            const double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
            // The first pair is taken whatever its value, so rounding slightly below -1 does no
            // harm. Tangents (1,0,0) and (0.6,0.8,0) give 0.6; a curve running straight on through
            // the point gives -1.
            if (!any || d > *cosine) *cosine = d;
            any = true;
        }
    return true;
}

bool find_short_curves(tvw *w, collapse_lists &L)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const double eps = w->tvsenv.eps_collapse;
    int32_t pushed = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            const double length = length3d(c);
            if (!(length < eps)) continue;
            if (w->env.verb >= verb_short)
                tvw_sendf(w, 0, "topo_collapse: short curve is %d ic %d igloc %d s3d %g eps_collapse %g\n", is, ic,
                          c.refc, length, eps);
            // Every copy takes a place here, before duplicates go, so a curve shared by two
            // patches uses two entries of the capacity.
            if (pushed >= g.jmax_stack) {
                stack_overflow(w, __LINE__);
                return false;
            }
            L.shorts[++pushed] = c.refc;
        }
    }
    heapsort_int(L.shorts, pushed);
    // Compacts the sorted list in place, the write position never passing the read position: 7, 3,
    // 7 sorts to 3, 7, 7 and becomes 3, 7 with m = 2.
    for (int32_t i = 1; i <= pushed; ++i)
        if (L.m == 0 || L.shorts[i] != L.shorts[L.m]) L.shorts[++L.m] = L.shorts[i];
    return true;
}

// Not null for a number in the short list, since each was read from a patch curve and no curve is
// removed before the lookups end.
const tsmo_curve *first_copy(const tvw_tvs_glo &g, int32_t refc)
{
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic)
            if (g.TSMO[is].TC[ic].refc == refc) return &g.TSMO[is].TC[ic];
    return nullptr;
}

bool choose_kept_points(tvw *w, collapse_lists &L)
{
    for (int32_t k = 1; k <= L.m; ++k) {
        const tsmo_curve *c = first_copy(w->tvs_glo, L.shorts[k]);
        const int32_t ends[2] = {c->refp1, c->refp2};
        double cosine[2];
        for (int j = 0; j < 2; ++j)
            if (!end_direction(w, L, ends[j], &cosine[j])) return false;
        // The strict comparison leaves ties with the first end: cosines 0.6 and 0.9 keep the
        // second end, 0.6 and 0.6 the first.
        L.keep[k] = cosine[1] > cosine[0] ? ends[1] : ends[0];
    }
    return true;
}

bool merge_local_ends(tvw *w, const collapse_lists &L)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            const int32_t k = int_bsearch(L.shorts, L.m, c.refc);
            if (k == 0) continue;
            const int32_t K = L.keep[k];
            if (c.refp1 != K && c.refp2 != K) {
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_TOPOLOGY,
                              "topo_collapse: inconsistency in extremity references: is %d ic %d k %d iglope %d %d "
                              "keep %d\n",
                              is, ic, k, c.refp1, c.refp2, K);
                return false;
            }
            // Copied by value because the loop below renumbers ref2d of this very curve too.
            const int32_t kept = c.refp1 == K ? c.ref2d[0] : c.ref2d[1];
            const int32_t gone = c.refp1 == K ? c.ref2d[1] : c.ref2d[0];
            // a curve closed in the domain has no two local ends to merge
            if (kept == gone) continue;
            int32_t largest = 0;
            for (int32_t jc = 1; jc <= S.nc; ++jc)
                for (int e = 0; e < 2; ++e) {
                    int32_t &r = S.TC[jc].ref2d[e];
                    // The renaming must precede the shift, so that a kept number above the gone
                    // one moves down as well. With kept 5 and gone 2, both 2 and 5 end as 4, 3
                    // becomes 2 and 1 stays.
                    if (r == gone) r = kept;
                    if (r > gone) --r;
                    if (r > largest) largest = r;
                }
            // The counts drop only if the highest local number in use no longer equals nref2d.
            if (largest != S.nref2d) {
                --S.nref2d;
                --S.npb;
            }
        }
    }
    return true;
}

void replace_point(tvw_tvs_glo &g, collapse_lists &L, int32_t R, int32_t K)
{
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            tsmo_curve &c = g.TSMO[is].TC[ic];
            if (c.refp1 == R) c.refp1 = K;
            if (c.refp2 == R) c.refp2 = K;
        }
    // Later short curves may have chosen the vanished point. With curve A (1,2) keeping 1 and
    // curve B (2,3) keeping 2, merging A turns B into (1,3), and B's kept point must become 1 for
    // 3 to be merged into it.
    for (int32_t k = 1; k <= L.m; ++k)
        if (L.keep[k] == R) L.keep[k] = K;
}

void merge_global_ends(tvw_tvs_glo &g, collapse_lists &L)
{
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            const int32_t k = int_bsearch(L.shorts, L.m, c.refc);
            if (k == 0) continue;
            const int32_t K = L.keep[k];
            // Further copies of a curve already merged stop here, as does a curve closed on its
            // kept point. Vanished global numbers are not closed up, so gaps remain.
            if (c.refp1 == K && c.refp2 == K) continue;
            replace_point(g, L, c.refp1 != K ? c.refp1 : c.refp2, K);
        }
}

bool remove_short_curves(tvw *w, const collapse_lists &L)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        int32_t remaining = 0;
        for (int32_t ic = 1; ic <= S.nc; ++ic)
            if (int_bsearch(L.shorts, L.m, S.TC[ic].refc) == 0) ++remaining;
        if (remaining == S.nc) continue;
        // One entry more than the curves left, since they count from 1. Allocating before anything
        // is released leaves this patch whole if memory runs out, though earlier patches have
        // already lost their short curves.
        auto *TCnew =
            static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(remaining) + 1, sizeof(tsmo_curve)));
        if (!TCnew) {
            tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", static_cast<long long>(remaining) + 1);
            return false;
        }
        int32_t kept = 0;
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            tsmo_curve &c = S.TC[ic];
            if (int_bsearch(L.shorts, L.m, c.refc) == 0) {
                // The plain copy hands the curve's arrays to the new record, which is why only the
                // old table itself is released afterwards, not the contents of the curves kept.
                TCnew[++kept] = c;
                continue;
            }
            tsmo_curve_free(&c);
            norvane_free(c.subcurves);
            c.subcurves = nullptr;
            c.nsub = 0;
        }
        norvane_free(S.TC);
        S.TC = TCnew;
        S.nc = kept;
    }
    return true;
}

}  // namespace

void topo_collapse(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t cap = g.jmax_stack;
    collapse_lists L;
    L.shorts = g.stack_ijk;
    L.keep = g.stack_ijk + cap;
    L.incident = g.stack_ijk + 2 * cap;
    L.tangents = g.stack_xyz;
    // Up to the choice of kept points the patches are only read, so a failure there leaves the
    // topology unchanged.
    if (!find_short_curves(w, L) || L.m == 0) return;
    if (!choose_kept_points(w, L) || !merge_local_ends(w, L)) return;
    merge_global_ends(g, L);
    remove_short_curves(w, L);
}

void set_topo_max(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tvs_env &t = w->tvsenv;
    const bool renumbered = t.topo_points != 0 || t.topo_project != 0 || t.topo_curves != 0 || t.skeleton[0] != '\0';
    int32_t curves = 0, points = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            tsmo_curve &c = g.TSMO[is].TC[ic];
            if (renumbered) c.igloccad = c.refc;
            if (c.refc > curves) curves = c.refc;
            if (c.refp1 > points) points = c.refp1;
            if (c.refp2 > points) points = c.refp2;
        }
    // These are largest numbers, not counts: after a collapse they can exceed the number of curves
    // or points still in use.
    g.topo_iglocmax = curves;
    g.topo_iglopemax = points;
}
