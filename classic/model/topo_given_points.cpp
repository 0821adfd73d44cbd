/*
 * Carries the point numbers of curve ends across steps that renumber them. note_given_points
 * stores position and number of each end, patch by patch, and restore_given_points later matches
 * the current ends against that record by distance. Matching works on distinct current numbers,
 * not on single ends, so ends that share a number before the call still share one after it. The
 * record belongs to the caller, who frees it with release_given_points; the restoring call only
 * reads it.
 */
#include "classic/model/topo_given_points.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

// The smallest tolerance against the model diagonal: curve ends resampled on
// the same parameter agree far closer than this.
constexpr double relative_position_floor = 1e-9;
constexpr int32_t no_number = std::numeric_limits<int32_t>::max();

int32_t end_count(const tvw_tvs_glo &g)
{
    int32_t n = 0;
    for (int32_t is = 1; is <= g.ns; ++is) n += 2 * g.TSMO[is].nc;
    return n;
}

// Null for a curve without a fine sampling; both callers test for it and leave such an end out of
// the matching.
const double *end_position(const tsmo_curve &c, int end)
{
    if (!c.xyz || c.np < 1) return nullptr;
    return end == 0 ? c.xyz : c.xyz + 3 * (c.np - 1);
}

int32_t &end_number(tsmo_curve &c, int end) { return end == 0 ? c.refp1 : c.refp2; }

double distance2(const double *a, const double *b)
{
    double d = 0.0;
    for (int k = 0; k < 3; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
    return d;
}

// The given number at x among patch is's given ends (the nearest within the
// tolerance), 0 when none.
int32_t given_at(const given_points *p, int32_t is, const double *x, double tolerance2)
{
    // The first match may lie exactly at the tolerance; after that a nearer end wins, and at equal
    // distance the smaller number. Ends numbered 7 and 4 at the same place give 4, whatever their
    // order.
    int32_t best = 0;
    double nearest = tolerance2;
    for (int32_t e = p->first[is]; e < p->first[is + 1]; ++e) {
        if (p->number[e] < 1) continue;
        const double d = distance2(p->xyz + 3 * e, x);
        if (d <= nearest && (best == 0 || d < nearest || p->number[e] < best)) {
            nearest = d;
            best = p->number[e];
        }
    }
    return best;
}

struct restore_work {
    int32_t *rebuilt = nullptr;  // 1-based, the distinct rebuilt numbers, increasing
    int32_t distinct = 0;
    int32_t *chosen = nullptr;   // per distinct number: its new number
    uint8_t *taken = nullptr;    // per given number
    ~restore_work()
    {
        norvane_free(rebuilt);
        norvane_free(chosen);
        norvane_free(taken);
    }
};

bool collect_rebuilt(tvw *w, restore_work &k)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t n = end_count(g);
    k.rebuilt = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    k.chosen = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    if (!k.rebuilt || !k.chosen) {
        tvw_set_malloc_error(w, source_file, __LINE__, "given points", static_cast<long long>(n) + 1);
        return false;
    }
    int32_t m = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic)
            for (int end = 0; end < 2; ++end) {
                const int32_t q = end_number(g.TSMO[is].TC[ic], end);
                if (q > 0) k.rebuilt[++m] = q;
            }
    heapsort_int(k.rebuilt, m);
    // Removes repeats in place from the sorted list: 2 2 5 9 9 becomes 2 5 9. int_bsearch then
    // turns a number into its index in chosen.
    for (int32_t i = 1; i <= m; ++i)
        if (k.distinct == 0 || k.rebuilt[i] != k.rebuilt[k.distinct]) k.rebuilt[++k.distinct] = k.rebuilt[i];
    // The largest integer as the start value lets find_candidates take a plain minimum.
    for (int32_t u = 1; u <= k.distinct; ++u) k.chosen[u] = no_number;
    return true;
}

void find_candidates(tvw *w, const given_points *p, restore_work &k)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // With topo_eps1 at 0 and a diagonal of 1000 the tolerance is still 1e-6, which absorbs
    // rounding in resampled ends.
    const double tolerance = std::max(w->tvsenv.topo_eps1, relative_position_floor * g.diagonal);
    const double tolerance2 = tolerance * tolerance;
    // The second bound keeps given_at within first when the model now has more patches than were
    // recorded.
    for (int32_t is = 1; is <= g.ns && is < p->count; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic)
            for (int end = 0; end < 2; ++end) {
                tsmo_curve &c = g.TSMO[is].TC[ic];
                const int32_t q = end_number(c, end);
                const double *x = end_position(c, end);
                if (q < 1 || !x) continue;
                const int32_t r = given_at(p, is, x, tolerance2);
                const int32_t u = int_bsearch(k.rebuilt, k.distinct, q);
                if (r > 0 && u > 0) k.chosen[u] = std::min(k.chosen[u], r);
            }
}

bool choose_numbers(tvw *w, const given_points *p, restore_work &k)
{
    k.taken = static_cast<uint8_t *>(norvane_calloc(static_cast<size_t>(p->largest) + 1, sizeof(uint8_t)));
    if (!k.taken) {
        tvw_set_malloc_error(w, source_file, __LINE__, "given points", static_cast<long long>(p->largest) + 1);
        return false;
    }
    // Each given number goes to one point at most, so distinct points stay distinct. With largest
    // 10 and candidates 4, 4 and none, the three points get 4, 11 and 12.
    int32_t fresh = p->largest;
    for (int32_t u = 1; u <= k.distinct; ++u) {
        const int32_t r = k.chosen[u];
        if (r != no_number && r <= p->largest && !k.taken[r]) {
            k.taken[r] = 1;
            continue;
        }
        k.chosen[u] = ++fresh;
    }
    return true;
}

void renumber_ends(tvw *w, const restore_work &k)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Each end is looked up once by its old number. Old and new numbers may overlap, so replacing
    // one number after another across the model could change an end twice.
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic)
            for (int end = 0; end < 2; ++end) {
                int32_t &q = end_number(g.TSMO[is].TC[ic], end);
                const int32_t u = q > 0 ? int_bsearch(k.rebuilt, k.distinct, q) : 0;
                if (u > 0) q = k.chosen[u];
            }
}

}  // namespace

void note_given_points(tvw *w, given_points *p)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    release_given_points(p);
    const int32_t n = end_count(g);
    p->xyz = static_cast<double *>(norvane_calloc(3 * static_cast<size_t>(n) + 1, sizeof(double)));
    p->number = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    p->first = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(g.ns) + 2, sizeof(int32_t)));
    if (!p->xyz || !p->number || !p->first) {
        // Leaves first null, by which restore_given_points knows that there is nothing to restore.
        release_given_points(p);
        tvw_set_malloc_error(w, source_file, __LINE__, "given points", static_cast<long long>(n) + 1);
        return;
    }
    int32_t e = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        p->first[is] = e;
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            for (int end = 0; end < 2; ++end, ++e) {
                const double *x = end_position(c, end);
                const int32_t r = end == 0 ? c.refp1 : c.refp2;
                // An end without a position is stored as 0, which given_at skips. Its number still
                // counts in largest below, so no fresh number can equal it.
                p->number[e] = x ? r : 0;
                if (x) std::copy(x, x + 3, p->xyz + 3 * e);
                p->largest = std::max(p->largest, r);
            }
        }
    }
    p->first[g.ns + 1] = e;
    p->count = g.ns + 1;
}

void restore_given_points(tvw *w, const given_points *p)
{
    if (!p->first) return;
    restore_work k;
    if (!collect_rebuilt(w, k)) return;
    find_candidates(w, p, k);
    // The model is first written in renumber_ends, after the last allocation, so a failure up to
    // here leaves it unchanged.
    if (!choose_numbers(w, p, k)) return;
    renumber_ends(w, k);
}

void release_given_points(given_points *p)
{
    norvane_free(p->xyz);
    norvane_free(p->number);
    norvane_free(p->first);
    *p = given_points{};
}
