/*
 * Gives coincident boundary curves that belong to one patch each a common curve number. Curve
 * numbers are completed and counted first, the open curves whose number occurs once become rows of
 * a table, the rows are indexed by end point, and connected chains of rows are then grown and
 * settled one at a time. All steps share one free_work. Its rows repeat end numbers that the model
 * also holds, so a step that joins points or splits a curve has to change both. Failures travel
 * through the workspace's error record, which is tested between the steps.
 */
#include "classic/model/topo_free_curves.h"

#include <algorithm>
#include <cstddef>

#include "classic/debug/debug_writers.h"
#include "classic/model/curve_identity.h"
#include "classic/model/topo_split_work.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_census = 10;
constexpr int32_t verb_title = 20;

// Entry status.
constexpr int32_t entry_free = 0;
constexpr int32_t entry_chained = -1;
constexpr int32_t entry_paired = -2;

// Free curve entries beyond those found: one piece per split, up to as many
// splits as free curves found.
constexpr int32_t entry_growth = 2;

bool failed(const tvw *w) { return w->err.status != 0; }

// a and b are copies of the curve's refp1 and refp2; join_points and split_one refresh them
// together with the model. is and ic stay good for the whole run, because a split appends the new
// curve behind the old ones and moves none of them.
struct entry {
    int32_t status;
    int32_t is;
    int32_t ic;
    int32_t a;
    int32_t b;
};
// The debug writer takes the entries as rows of five integers.
constexpr int32_t entry_integers = 5;
static_assert(sizeof(entry) == entry_integers * sizeof(int32_t), "entries are rows of five integers");

constexpr int32_t intermedfile_on = 1;

struct free_work {
    int32_t *tgloc = nullptr;
    entry *tab = nullptr;  // 1-based
    int32_t ntab = 0;
    int32_t tab_capacity = 0;
    int32_t *compo = nullptr;  // 1-based entry numbers of the chain
    int32_t ncompo = 0;
    int32_t compo_capacity = 0;
    // Taken in the census and raised by one per split, so that a new piece gets a number that no
    // other curve has.
    int32_t largest_refc = 0;
    // The entries found, by end point: those of point q at
    // by_point[at[q]..at[q + 1] - 1], increasing; cursor[q] skips the ones
    // already taken (an entry never becomes free again).
    int32_t *at = nullptr;
    int32_t *by_point = nullptr;
    int32_t *cursor = nullptr;
    int32_t largest_point = 0;
    int32_t first_free = 1;

    void release()
    {
        norvane_free(tgloc);
        norvane_free(tab);
        norvane_free(compo);
        norvane_free(at);
        norvane_free(by_point);
        norvane_free(cursor);
        tgloc = nullptr;
        tab = nullptr;
        compo = nullptr;
        at = nullptr;
        by_point = nullptr;
        cursor = nullptr;
    }
};

// Looks the curve up on each call. Hold no reference across split_run, which replaces the patch's
// TC array.
tsmo_curve &curve_of(tvw *w, const entry &e) { return w->tvs_glo.TSMO[e.is].TC[e.ic]; }

// ---- Census -----------------------------------------------------------------------

// The pieces of curves split by the projections carry curve number 0: each
// gets a number of its own above the largest, so that it counts as a free
// curve and can be paired like any other.
void number_split_pieces(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // The largest number over all patches must be known before the first piece is numbered, hence
    // two passes. Numbers 4, 0, 7, 0 become 4, 8, 7, 9.
    int32_t largest = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) largest = std::max(largest, g.TSMO[is].TC[ic].refc);
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic)
            if (g.TSMO[is].TC[ic].refc == 0) g.TSMO[is].TC[ic].refc = ++largest;
}

// tgloc[1..nfree] the numbers used by one patch curve, increasing.
bool census(tvw *w, free_work &k, int32_t total, int32_t *nfree)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Two slots more than curves: slot 0 stays unused and the last one takes the sentinel set
    // after the sort.
    k.tgloc = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(total) + 2, sizeof(int32_t)));
    if (!k.tgloc) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tgloc", static_cast<long long>(total) + 2);
        return false;
    }
    int32_t n = 0;
    k.largest_refc = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            k.tgloc[++n] = g.TSMO[is].TC[ic].refc;
            k.largest_refc = std::max(k.largest_refc, k.tgloc[n]);
        }
    if (w->env.verb >= verb_census) tvw_sendf(w, 0, "Sort curves: %d\n", n);
    heapsort_int(k.tgloc, n);
    // A value above all the numbers stops the run scan below at the last curve.
    k.tgloc[n + 1] = k.largest_refc + 1;
    int32_t once = 0, twice = 0, more = 0;
    // Counts runs of equal numbers and writes the single ones back to the front. Sorted numbers 3
    // 3 5 7 7 7 9 give once 2, twice 1 and more 1, and tgloc then begins 5 9. The write position
    // does not pass the read position, so no unread number is lost.
    for (int32_t i = 1; i <= n;) {
        int32_t j = i;
        while (k.tgloc[j + 1] == k.tgloc[i]) ++j;
        const int32_t run = j - i + 1;
        if (run == 1) {
            k.tgloc[++once] = k.tgloc[i];
        } else if (run == 2) {
            ++twice;
        } else {
            ++more;
            if (w->env.verb >= verb_census)
                tvw_sendf(w, 0, "Warning: boundary curve with reference %d appears %d times\n", k.tgloc[i], run);
        }
        i = j + 1;
    }
    if (w->env.verb >= verb_census) {
        tvw_send(w, 0, "Info: number of boundary curves:\n");
        tvw_sendf(w, 0, "- belonging to <= 1 patch:   %d\n", once);
        tvw_sendf(w, 0, "- belonging to == 2 patches: %d\n", twice);
        tvw_sendf(w, 0, "- belonging to >= 3 patches: %d (%s)\n", more, more == 0 ? "manifold" : "NON-manifold");
        tvw_sendf(w, 0, "- total: %d + %d + %d = %d\n", once, twice, more, once + twice + more);
    }
    *nfree = once;
    return true;
}

bool gather_entries(tvw *w, free_work &k, int32_t nfree)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // A number in tgloc belongs to exactly one curve, so this method fills at most nfree rows.
    // With nfree 6 the table holds 12 rows and leaves at least 6 for split pieces.
    k.tab_capacity = entry_growth * nfree;
    k.tab = static_cast<entry *>(norvane_calloc(static_cast<size_t>(k.tab_capacity) + 1, sizeof(entry)));
    if (!k.tab) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tab", static_cast<long long>(k.tab_capacity) + 1);
        return false;
    }
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            // A closed curve has the same point at both ends and gets no row, even when its number
            // is used once.
            if (c.refp1 == c.refp2 || int_bsearch(k.tgloc, nfree, c.refc) == 0) continue;
            k.tab[++k.ntab] = {entry_free, is, ic, c.refp1, c.refp2};
        }
    k.compo_capacity = k.ntab;
    k.compo = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(k.ntab) + 1, sizeof(int32_t)));
    if (!k.compo) {
        tvw_set_malloc_error(w, source_file, __LINE__, "compo", static_cast<long long>(k.ntab) + 1);
        return false;
    }
    return true;
}

// The entries by end point (a point index of the entries found; their ends
// do not change while they are free).
bool index_entries(tvw *w, free_work &k)
{
    k.largest_point = 0;
    for (int32_t e = 1; e <= k.ntab; ++e) k.largest_point = std::max({k.largest_point, k.tab[e].a, k.tab[e].b});
    const size_t points = static_cast<size_t>(k.largest_point) + 2;
    k.at = static_cast<int32_t *>(norvane_calloc(points, sizeof(int32_t)));
    k.cursor = static_cast<int32_t *>(norvane_calloc(points, sizeof(int32_t)));
    k.by_point = static_cast<int32_t *>(norvane_calloc(2 * static_cast<size_t>(k.ntab) + 1, sizeof(int32_t)));
    if (!k.at || !k.cursor || !k.by_point) {
        tvw_set_malloc_error(w, source_file, __LINE__, "entries by point", static_cast<long long>(points));
        return false;
    }
    // Counting sort by point. Rows (1, 2) and (2, 3) give counts 1, 2, 1 in at[2], at[3], at[4];
    // the sums turn these into 1, 3, 4 with at[1] = 0, so point 2 owns slots 1 and 2 of by_point.
    // Negative ends are left out.
    for (int32_t e = 1; e <= k.ntab; ++e) {
        if (k.tab[e].a >= 0) ++k.at[k.tab[e].a + 1];
        if (k.tab[e].b >= 0) ++k.at[k.tab[e].b + 1];
    }
    for (int32_t q = 0; q <= k.largest_point; ++q) k.at[q + 1] += k.at[q];
    // Used here as the write position of each point, and set back below to become the read
    // position of first_free_at.
    for (int32_t q = 0; q <= k.largest_point; ++q) k.cursor[q] = k.at[q];
    for (int32_t e = 1; e <= k.ntab; ++e) {
        if (k.tab[e].a >= 0) k.by_point[k.cursor[k.tab[e].a]++] = e;
        if (k.tab[e].b >= 0) k.by_point[k.cursor[k.tab[e].b]++] = e;
    }
    for (int32_t q = 0; q <= k.largest_point; ++q) k.cursor[q] = k.at[q];
    return true;
}

// The first free entry with end q, 0 when none.
int32_t first_free_at(free_work &k, int32_t q)
{
    if (q < 0 || q > k.largest_point) return 0;
    // A reference, so the skipping is remembered between calls. This relies on no status returning
    // to entry_free, and it means each slot of by_point is skipped at most once in the whole run.
    int32_t &c = k.cursor[q];
    while (c < k.at[q + 1] && k.tab[k.by_point[c]].status != entry_free) ++c;
    return c < k.at[q + 1] ? k.by_point[c] : 0;
}

// ---- Chains -----------------------------------------------------------------------

// A chain is the whole connected set of free curves reached through shared
// end points, so that the two copies of a side shared by separate patches
// always meet in one chain (a walk taking the first curve at each end would
// close each patch's loop on itself). It grows from the end B side of its
// first entry, then from each appended entry in turn.
void append_free_at(free_work &k, int32_t q)
{
    for (int32_t e = first_free_at(k, q); e != 0; e = first_free_at(k, q)) {
        k.compo[++k.ncompo] = e;
        // Without this change first_free_at would return the same row again and the loop would not
        // end.
        k.tab[e].status = entry_chained;
    }
}

// Breadth-first growth in which compo is both the chain and the queue. Rows (1, 2), (3, 4), (2, 3)
// give the order 1, 3, 2: row 3 is found at point 2, then row 2 at point 3. Returns false when no
// free row is left. Split pieces enter the table as chained, so they do not start a chain.
bool grow_chain(free_work &k)
{
    while (k.first_free <= k.ntab && k.tab[k.first_free].status != entry_free) ++k.first_free;
    if (k.first_free > k.ntab) return false;
    const int32_t start = k.first_free;
    k.ncompo = 0;
    k.compo[++k.ncompo] = start;
    k.tab[start].status = entry_chained;
    append_free_at(k, k.tab[start].b);
    append_free_at(k, k.tab[start].a);
    // Starts at the second row because both ends of the first are exhausted already; ncompo may
    // rise while the loop runs.
    for (int32_t i = 2; i <= k.ncompo; ++i) {
        append_free_at(k, k.tab[k.compo[i]].a);
        append_free_at(k, k.tab[k.compo[i]].b);
    }
    return true;
}

// The row earlier in the chain passes its number on. Rows already paired are still compared with
// later ones, so three curves that all coincide, numbered 5, 8 and 9, end with 5 each.
void topo_pair_curves(tvw *w, free_work &k)
{
    for (int32_t i = 1; i <= k.ncompo; ++i)
        for (int32_t j = i + 1; j <= k.ncompo; ++j) {
            entry &x = k.tab[k.compo[i]], &y = k.tab[k.compo[j]];
            const bool same_ends = (x.a == y.a && x.b == y.b) || (x.a == y.b && x.b == y.a);
            if (!same_ends) continue;
            const int32_t identical = topo_identical_curves(w, x.is, x.ic, y.is, y.ic);
            if (failed(w)) return;
            if (!identical) continue;
            curve_of(w, y).refc = curve_of(w, x).refc;
            x.status = entry_paired;
            y.status = entry_paired;
        }
}

// Closes the gaps in place and keeps the chain's order. Paired rows remain in tab, but the
// projection and the second pairing no longer see them.
void drop_paired(free_work &k)
{
    int32_t kept = 0;
    for (int32_t i = 1; i <= k.ncompo; ++i)
        if (k.tab[k.compo[i]].status != entry_paired) k.compo[++kept] = k.compo[i];
    k.ncompo = kept;
}

// ---- Projection inside a chain ----------------------------------------------------

struct dps_splits {
    // The arrays are the workspace's own, so nothing is freed here. Entries count from 1: entry 2
    // has its integers at ijk[3] to ijk[5] but its curve parameter at a[2] and its arc length at
    // b[2].
    int32_t *ijk;
    double *a;
    double *b;
    int32_t count;
    int32_t capacity;

    int32_t &patch(int32_t e) { return ijk[3 * (e - 1)]; }
    int32_t &curve(int32_t e) { return ijk[3 * (e - 1) + 1]; }
    int32_t &point(int32_t e) { return ijk[3 * (e - 1) + 2]; }
    void swap_entries(int32_t i, int32_t j)
    {
        for (int d = 0; d < 3; ++d) std::swap(ijk[3 * (i - 1) + d], ijk[3 * (j - 1) + d]);
        std::swap(a[i], a[j]);
        std::swap(b[i], b[j]);
    }
};

// A point number lives in the chain's rows, in the model and in the recorded splits, and all three
// must change together; a stale split record would bring the number hi back into the model. Rows
// that are still free need no change, since grow_chain has taken every free row at the chain's
// points.
void join_points(tvw *w, free_work &k, dps_splits &l, int32_t p, int32_t q)
{
    if (p == q) return;
    const int32_t lo = std::min(p, q), hi = std::max(p, q);
    for (int32_t i = 1; i <= k.ncompo; ++i) {
        entry &e = k.tab[k.compo[i]];
        if (e.a == hi) e.a = lo;
        if (e.b == hi) e.b = lo;
    }
    replace_point_number(w, hi, lo);
    for (int32_t e = 1; e <= l.count; ++e)
        if (l.point(e) == hi) l.point(e) = lo;
}

// End p of B's curve at x against A's curve.
void project_end(tvw *w, free_work &k, dps_splits &l, const entry &A, int32_t p, const double x[3])
{
    const double eps1 = w->tvsenv.topo_eps1, eps2 = w->tvsenv.topo_eps2;
    const tsmo_curve &c = curve_of(w, A);
    if (c.refp1 == p || c.refp2 == p) return;
    const polyline_foot f = nearest_segment(c, x);
    // The negated comparison also turns away a distance that is not a number.
    if (f.k < 1 || !(f.d2 < eps2 * eps2)) return;
    const double s = foot_arc_length(c, f), length = curve_length(c);
    int32_t q = 0;
    // The half of the curve decides when both ends are within reach: length 1, eps1 0.8 and s 0.3
    // give refp1. With length 10 and eps1 0.5, s 0.3 gives refp1, s 9.7 gives refp2, and s 4
    // leaves q at 0 and leads to a split.
    if (s < length / 2 && s <= eps1)
        q = c.refp1;
    else if (s >= length / 2 && s >= length - eps1)
        q = c.refp2;
    if (q != 0) {
        join_points(w, k, l, p, q);
        return;
    }
    // Two chain curves that share the end p both bring it to A; one record is enough.
    for (int32_t e = 1; e <= l.count; ++e)
        if (l.patch(e) == A.is && l.curve(e) == A.ic && l.point(e) == p) return;
    if (l.count >= l.capacity) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", l.capacity);
        return;
    }
    ++l.count;
    l.patch(l.count) = A.is;
    l.curve(l.count) = A.ic;
    l.point(l.count) = p;
    l.a[l.count] = foot_parameter(c, f);
    l.b[l.count] = s;
}

void project_chain_ends(tvw *w, free_work &k, dps_splits &l)
{
    for (int32_t i = 1; i <= k.ncompo; ++i)
        for (int32_t j = 1; j <= k.ncompo; ++j) {
            // Only is and ic of these copies are used. The end numbers are read from the model for
            // each end, because join_points may have changed them a step earlier.
            const entry A = k.tab[k.compo[i]], B = k.tab[k.compo[j]];
            // A chain whose rows all lie in one patch, a single curve included, therefore passes
            // through unchanged.
            if (A.is == B.is) continue;
            for (int end = 0; end < 2; ++end) {
                const tsmo_curve &cb = curve_of(w, B);
                if (!cb.xyz || cb.np < 1) break;
                if (end == 1 && cb.refp2 == cb.refp1) break;
                project_end(w, k, l, A, end == 0 ? cb.refp1 : cb.refp2, curve_end_point(cb, end));
                if (failed(w)) return;
            }
        }
}

int32_t chain_entry_of(const free_work &k, int32_t is, int32_t ic)
{
    for (int32_t i = 1; i <= k.ncompo; ++i)
        if (k.tab[k.compo[i]].is == is && k.tab[k.compo[i]].ic == ic) return k.compo[i];
    return 0;
}

// One split of the run into TCnew (ncnew curves so far); false on failure.
bool split_one(tvw *w, free_work &k, dps_splits &l, int32_t e, tsmo_curve *TCnew, int32_t *ncnew)
{
    // The head keeps its curve index, number and row, while the tail goes behind the last curve
    // with a new number and a row of its own. Cutting 0..1 at 0.7 gives 0..0.7 and 0.7..1, with p
    // as the point between them. The limits are tested before the curve is touched.
    const int32_t is = l.patch(e), ic = l.curve(e), p = l.point(e);
    const int32_t owner = chain_entry_of(k, is, ic);
    if (owner == 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "*ncompo %d\n", k.ncompo);
        return false;
    }
    if (k.ncompo + 1 > k.compo_capacity) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "overflow %d > %d\n", k.ncompo + 1, k.compo_capacity);
        return false;
    }
    if (k.ntab + 1 > k.tab_capacity) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "overflow %d > %d\n", k.ntab + 1, k.tab_capacity);
        return false;
    }
    tsmo_curve &c = TCnew[ic];
    tsmo_curve_free(&c);
    if (!copy_piece(w, c, &TCnew[*ncnew + 1], "TCnew[ncnew].subcurves")) {
        // The slot is emptied and *ncnew is not raised, so the patch does not count a half-made
        // curve.
        TCnew[*ncnew + 1] = tsmo_curve{};
        return false;
    }
    tsmo_curve &rest = TCnew[++*ncnew];
    const double t = l.a[e];
    c.tmax = t;
    c.refp2 = p;
    rest.tmin = t;
    rest.refp1 = p;
    rest.refc = ++k.largest_refc;
    k.tab[owner].a = c.refp1;
    k.tab[owner].b = c.refp2;
    k.tab[++k.ntab] = {entry_chained, is, *ncnew, p, rest.refp2};
    k.compo[++k.ncompo] = k.ntab;
    return true;
}

void split_run(tvw *w, free_work &k, dps_splits &l, int32_t from, int32_t to)
{
    // Keeps the first record of each point, whichever curve it names, and moves the repeats behind
    // kept. Points 8, 8, 5 leave 8 and 5 to be split.
    int32_t kept = from;
    for (int32_t e = from; e < to; ++e) {
        bool seen = false;
        for (int32_t j = from; j < kept && !seen; ++j) seen = l.point(j) == l.point(e);
        if (seen) continue;
        if (e != kept) l.swap_entries(e, kept);
        ++kept;
    }
    // The head stays under the old index, so the next cut of the same curve must fall inside it.
    // Cuts at 0.7 and then 0.3 turn 0..1 into 0..0.3, 0.3..0.7 and 0.7..1; in the other order 0.7
    // would be applied to the head 0..0.3. Different curves may mix in this order, since each
    // split goes by its own curve index.
    for (int32_t i = from; i < kept; ++i)  // decreasing parameter, the first of equals first
        for (int32_t j = kept - 1; j > i; --j)
            if (l.a[j - 1] < l.a[j]) l.swap_entries(j - 1, j);
    tsmo_patch &S = w->tvs_glo.TSMO[l.patch(from)];
    const int32_t size = S.nc + (kept - from) + 1;
    tsmo_curve *TCnew = static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(size), sizeof(tsmo_curve)));
    if (!TCnew) {
        tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", size);
        return;
    }
    // Shallow copies: TCnew takes over what the curves point to, so only the old array itself is
    // freed below.
    for (int32_t ic = 1; ic <= S.nc; ++ic) TCnew[ic] = S.TC[ic];
    int32_t ncnew = S.nc;
    // A failed split ends the loop, but the arrays are still exchanged, because earlier splits
    // have already changed curves that the old array also refers to.
    for (int32_t e = from; e < kept; ++e)
        if (!split_one(w, k, l, e, TCnew, &ncnew)) break;
    norvane_free(S.TC);
    S.TC = TCnew;
    S.nc = ncnew;
}

void topo_project_dps(tvw *w, free_work &k)
{
    if (w->env.verb >= verb_census) tvw_sendf(w, 0, "topo_project_dps %d\n", k.ncompo);
    tvw_tvs_glo &g = w->tvs_glo;
    // With a stack array absent the capacity is 0, so the first split is reported as an overflow
    // before anything is written.
    dps_splits l{g.stack2_ijk, g.stack2_a, g.stack2_b, 0,
                 g.stack2_ijk && g.stack2_a && g.stack2_b ? g.jmax_stack : 0};
    project_chain_ends(w, k, l);
    if (failed(w) || l.count == 0) return;
    for (int32_t from = 1; from <= l.count && !failed(w);) {
        int32_t to = from;
        while (to <= l.count && l.patch(to) == l.patch(from)) ++to;
        split_run(w, k, l, from, to);
        from = to;
    }
    // Has to come before the second pairing, which compares the new pieces; it also runs after a
    // failed split.
    resample_split_curves(w);
}

void match_chains(tvw *w, free_work &k)
{
    constexpr int32_t pair_left = 2;
    while (grow_chain(k)) {
        topo_pair_curves(w, k);
        if (failed(w)) return;
        drop_paired(k);
        if (k.ncompo == 0 || k.ncompo == pair_left) continue;
        topo_project_dps(w, k);
        if (failed(w)) return;
        topo_pair_curves(w, k);
        if (failed(w)) return;
    }
}

// The free curve entries as two debug meshes under the workspace prefix.
void debug_meshes(tvw *w, const free_work &k)
{
    if (w->tvsenv.intermedfile != intermedfile_on) return;
    const int32_t *list = reinterpret_cast<const int32_t *>(k.tab + 1);
    if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-smo4-1.mesh", w->prefix) != 0) return;
    write_intermed_smo4(w, list, k.ntab);
    if (failed(w)) return;
    if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-smo4-2.mesh", w->prefix) != 0) return;
    write_intermed_smo4(w, list, k.ntab);
}

}  // namespace

void topo_curves_4(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->env.verb >= verb_title) tvw_sendf(w, 0, "topo_curves_4 ns %d\n", g.ns);
    int32_t total = 0;
    for (int32_t is = 1; is <= g.ns; ++is) total += g.TSMO[is].nc;
    if (total <= 1) return;
    number_split_pieces(w);
    free_work k;
    int32_t nfree = 0;
    // Each step reads what the one before it built. The first failure stops the sequence, and
    // release still runs below.
    if (census(w, k, total, &nfree) && gather_entries(w, k, nfree) && index_entries(w, k)) match_chains(w, k);
    if (!failed(w) && k.tab) debug_meshes(w, k);
    k.release();
}
