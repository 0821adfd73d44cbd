/*
 * Closes gaps between neighbouring patches: a curve end near a curve of another patch either
 * becomes one point with an existing point of that curve or splits it at a new one. topo_project_1
 * handles point by point, testing the nearby curves one after another, and keeps end numbers in
 * the curves while it searches; topo_project_5 goes patch by patch, uses the nearest curve and
 * changes the point numbers directly. Both collect the splits in workspace stacks first and cut
 * the curves afterwards, so curve indices and boxes stay valid during the search. A status set in
 * the workspace stops the work.
 */
#include "classic/model/topo_project.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "classic/model/topo_points.h"
#include "classic/model/topo_split_work.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_steps = 10;
constexpr int32_t verb_files = 30;  // "open %s (mode %s)"
constexpr int32_t tconf_read = 1;
constexpr int32_t tconf_write = 2;
constexpr int32_t patch_report_every = 100;  // topo_project_5: one progress line per this many patches
// Start value for searches of a minimum; it must exceed any length or squared distance that should
// be found.
constexpr double far_away = 1e38;
constexpr double lengths_hint_divisor = 10000.0;

bool failed(const tvw *w) { return w->err.status != 0; }

// ---- Split list in the workspace stacks -------------------------------------------
// Entry k (1..count): patch, curve and point in ijk[3 (k - 1)..], the curve
// parameter in a[k] and the arc length in b[k].

struct split_list {
    // The three arrays belong to the workspace and are only borrowed here, so no release function
    // frees them.
    int32_t *ijk;
    double *a;
    double *b;
    int32_t count;
    int32_t capacity;

    int32_t &patch(int32_t k) { return ijk[3 * (k - 1)]; }
    int32_t &curve(int32_t k) { return ijk[3 * (k - 1) + 1]; }
    int32_t &point(int32_t k) { return ijk[3 * (k - 1) + 2]; }

    bool push(int32_t is, int32_t ic, int32_t p, double t, double s)
    {
        // A full list stays as it was; the callers turn the false into an error status.
        if (count >= capacity) return false;
        ++count;
        patch(count) = is;
        curve(count) = ic;
        point(count) = p;
        // Entry 1 sits in ijk[0..2] but in a[1] and b[1], so slot 0 of a and b is unused and both
        // need capacity + 1 elements.
        a[count] = t;
        b[count] = s;
        return true;
    }
    void swap_entries(int32_t i, int32_t j)
    {
        for (int d = 0; d < 3; ++d) std::swap(ijk[3 * (i - 1) + d], ijk[3 * (j - 1) + d]);
        std::swap(a[i], a[j]);
        std::swap(b[i], b[j]);
    }
};

split_list first_stacks(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // If one of the arrays is missing the capacity is 0, so the first push fails instead of
    // writing through a null pointer.
    return {g.stack_ijk, g.stack_a, g.stack_b, 0, g.stack_ijk && g.stack_a && g.stack_b ? g.jmax_stack : 0};
}

split_list second_stacks(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    return {g.stack2_ijk, g.stack2_a, g.stack2_b, 0, g.stack2_ijk && g.stack2_a && g.stack2_b ? g.jmax_stack : 0};
}

int32_t curve_count(const tvw *w)
{
    int32_t m = 0;
    for (int32_t is = 1; is <= w->tvs_glo.ns; ++is) m += w->tvs_glo.TSMO[is].nc;
    return m;
}

// Boxes of the curves' polylines, by global curve order (patch, curve); the
// first curve of patch is at first[is], the patch of curve j at patch_of[j].
// The grids: of the curve boxes widened by topo_eps2 (items: global curve
// numbers), or of the curve ends (items: 2j - 1 and 2j for curve j).
struct curve_boxes {
    curve_box *box = nullptr;
    int32_t *first = nullptr;
    int32_t *patch_of = nullptr;
    int32_t m = 0;
    item_grid grid{};

    bool build(tvw *w)
    {
        tvw_tvs_glo &g = w->tvs_glo;
        m = curve_count(w);
        // All arrays are indexed from 1. The extra element also keeps the request above zero bytes
        // when the model has no curves. On failure the arrays already obtained stay in place until
        // release().
        box = static_cast<curve_box *>(norvane_malloc(sizeof(curve_box) * static_cast<size_t>(m + 1)));
        first = static_cast<int32_t *>(norvane_malloc(sizeof(int32_t) * static_cast<size_t>(g.ns + 2)));
        patch_of = static_cast<int32_t *>(norvane_malloc(sizeof(int32_t) * static_cast<size_t>(m + 1)));
        if (!box || !first || !patch_of) {
            tvw_set_malloc_error(w, source_file, __LINE__, "curve boxes", m + 1);
            return false;
        }
        int32_t j = 0;
        for (int32_t is = 1; is <= g.ns; ++is) {
            first[is] = j + 1;
            for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
                box[++j] = polyline_box(g.TSMO[is].TC[ic]);
                patch_of[j] = is;
            }
        }
        return true;
    }
    // The box array is passed from its element 1, so that the first item of the grid is curve 1.
    // Because the boxes are widened by topo_eps2, looking up the cell of a point is enough to find
    // the curves within that distance.
    bool build_curve_grid(tvw *w) { return item_grid_build(w, &grid, box + 1, m, w->tvsenv.topo_eps2); }
    bool build_end_grid(tvw *w)
    {
        curve_box *ends = static_cast<curve_box *>(norvane_malloc(sizeof(curve_box) * static_cast<size_t>(2 * m + 1)));
        if (!ends) {
            tvw_set_malloc_error(w, source_file, __LINE__, "curve ends", 2 * static_cast<long long>(m) + 1);
            return false;
        }
        // The box of a curve without points, recognisable by lo > hi. An end without a position
        // keeps it, and its slot stays occupied so that the item numbers 2j - 1 and 2j hold for
        // the curves after it.
        const curve_box none = polyline_box(tsmo_curve{});
        for (int32_t j = 1; j <= m; ++j) {
            const tsmo_curve &c = curve(w, j);
            for (int end = 0; end < 2; ++end) {
                curve_box &b = ends[2 * (j - 1) + end];
                b = none;
                if (!c.xyz || c.np < 1) continue;
                const double *x = curve_end_point(c, end);
                for (int d = 0; d < 3; ++d) b.lo[d] = b.hi[d] = x[d];
            }
        }
        const bool ok = item_grid_build(w, &grid, ends, 2 * m, 0.0);
        norvane_free(ends);
        return ok;
    }
    // Converts between (patch, curve) and the global number; curve_number is the inverse. If patch
    // 2 starts at first[2] = 4, its curve 3 has the global number 4 + 3 - 1 = 6, and
    // curve_number(6) gives 6 - 4 + 1 = 3.
    const curve_box &of(int32_t is, int32_t ic) const { return box[first[is] + ic - 1]; }
    int32_t curve_number(int32_t j) const { return j - first[patch_of[j]] + 1; }
    const tsmo_curve &curve(const tvw *w, int32_t j) const
    {
        return w->tvs_glo.TSMO[patch_of[j]].TC[curve_number(j)];
    }
    void release()
    {
        norvane_free(box);
        norvane_free(first);
        norvane_free(patch_of);
        box = nullptr;
        first = nullptr;
        patch_of = nullptr;
        item_grid_free(&grid);
    }
};

// Installs TCnew (ncnew records used) as the curves of patch S.
void install_curves(tsmo_patch &S, tsmo_curve *TCnew, int32_t ncnew)
{
    // Only the old array is freed. Its records were copied member by member into TCnew, which now
    // holds their inner pointers, so freeing the curves' contents here would destroy data still in
    // use.
    norvane_free(S.TC);
    S.TC = TCnew;
    S.nc = ncnew;
}

// ---- topo_project_1 ---------------------------------------------------------------

struct project1_work {
    int32_t *label = nullptr;  // N + 1: end e's point number
    // Indexed by point number, not by end number; a nonzero mark means that the point has been
    // taken up by projection_loop.
    int32_t *tmarq = nullptr;  // marks by point number
    int32_t n = 0;             // curve ends
    int32_t marks = 0;         // entries of tmarq
    curve_boxes boxes;
    split_list splits{};

    void release()
    {
        norvane_free(label);
        norvane_free(tmarq);
        label = nullptr;
        tmarq = nullptr;
        boxes.release();
    }
};

// Moves the point numbers into label and puts the running end number in their place. From here
// until restore_point_numbers, refp1 and refp2 are indices into label, so merging points means
// changing labels and leaves the curves alone.
bool end_labels(tvw *w, project1_work &k)
{
    tvw_tvs_glo &g = w->tvs_glo;
    k.n = 2 * curve_count(w);
    k.label = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(k.n) + 1, sizeof(int32_t)));
    if (!k.label) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tconf", static_cast<long long>(k.n) + 1);
        return false;
    }
    // the point numbers may exceed N when curves were merged before
    int32_t largest = k.n;
    int32_t e = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            tsmo_curve &c = g.TSMO[is].TC[ic];
            largest = std::max({largest, c.refp1, c.refp2});
            k.label[++e] = c.refp1;
            c.refp1 = e;
            k.label[++e] = c.refp2;
            c.refp2 = e;
        }
    // One mark for each number 0..largest. Merging replaces a number by a smaller one already
    // present, so later labels stay within this range.
    k.marks = largest + 1;
    k.tmarq = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(k.marks), sizeof(int32_t)));
    if (!k.tmarq) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tmarq", k.marks);
        return false;
    }
    return k.boxes.build(w) && k.boxes.build_curve_grid(w);
}

// Undoes the exchange made by end_labels, with all merges applied: a curve holding ends 3 and 4,
// with label[3] = 1 and label[4] = 4, gets the points 1 and 4. It may run only once per exchange,
// since a second pass would use point numbers as end indices.
void restore_point_numbers(tvw *w, const project1_work &k)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            tsmo_curve &c = g.TSMO[is].TC[ic];
            c.refp1 = k.label[c.refp1];
            c.refp2 = k.label[c.refp2];
        }
}

// Joins the points of ends p and q: the smaller point number replaces the
// larger in every label.  This is merge_labels when the point numbers are
// those of the point step (each the smallest end number of its class); it
// stays right for any other numbering of the points.
void merge_points(project1_work &k, int32_t p, int32_t q)
{
    // p and q are end numbers. The full pass over the labels keeps the rule that two ends are the
    // same point exactly when their labels are equal: with labels 2 and 5, each 5 becomes 2,
    // including those of ends merged earlier.
    const int32_t a = k.label[p], b = k.label[q];
    if (a == b) return;
    const int32_t lo = std::min(a, b), hi = std::max(a, b);
    for (int32_t e = 1; e <= k.n; ++e)
        if (k.label[e] == hi) k.label[e] = lo;
}

// End p (at x) against curve ic2 of patch is2.
void project_end_on_curve(tvw *w, project1_work &k, int32_t p, const double x[3], int32_t is2, int32_t ic2)
{
    const double eps1 = w->tvsenv.topo_eps1, eps2 = w->tvsenv.topo_eps2;
    // The distance to the box cannot exceed the distance to the polyline inside it, so this cheap
    // test drops no curve that the exact one below would accept.
    if (box_distance2(k.boxes.of(is2, ic2), x) > eps2 * eps2) return;
    const tsmo_curve &c = w->tvs_glo.TSMO[is2].TC[ic2];
    const polyline_foot f = nearest_segment(c, x);
    if (f.k < 1 || f.d2 > eps2 * eps2) return;
    const double s = foot_arc_length(c, f), length = curve_length(c);
    // With topo_eps1 = 0.1 and a curve of length 5, a foot at s = 0.05 merges with the first end,
    // one at s = 4.95 with the last end, and one at s = 2 goes on to the split list. The first end
    // is tested first, so it wins on a curve so short that both tests hold.
    if (s <= eps1) {
        merge_points(k, p, c.refp1);
        return;
    }
    if (length - s <= eps1) {
        merge_points(k, p, c.refp2);
        return;
    }
    split_list &l = k.splits;
    // Walks back over the entries at the tail of the list that belong to this same curve. A foot
    // within topo_eps1 of such a split joins its point, which avoids a piece shorter than the
    // tolerance between the two. The stored points are end numbers, as merge_points expects.
    for (int32_t e = l.count; e >= 1 && l.patch(e) == is2 && l.curve(e) == ic2; --e)
        if (std::fabs(l.b[e] - s) <= eps1) {
            merge_points(k, p, l.point(e));
            return;
        }
    if (!l.push(is2, ic2, p, foot_parameter(c, f), s))
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow (too many points) %d\n",
                      w->tvs_glo.jmax_stack);
}

// ---- The "-prj1" cache file ---------------------------------------------------------

FILE *open_projection_cache(tvw *w, const char *mode)
{
    if (tvw_format_fname(w, source_file, __LINE__, "%s%s-prj1.tconf", w->prefix, w->tvsenv.prefix) != 0)
        return nullptr;
    if (w->env.verb >= verb_files) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, mode);
    FILE *file = std::fopen(w->fname, mode);
    if (!file) tvw_set_fopen_error(w, source_file, __LINE__, w->fname, mode);
    return file;
}

// The labels and the split list from the file; labels are point numbers up
// to the largest on entry.
void read_projection_cache(tvw *w, project1_work &k)
{
    // read_tconf may fill the stacks up to jmax_stack entries, so missing stacks, which show as
    // capacity 0, must be caught before the file is read.
    if (k.splits.capacity < w->tvs_glo.jmax_stack) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow (too many points) %d\n",
                      k.splits.capacity);
        return;
    }
    FILE *file = open_projection_cache(w, "r");
    if (!file) return;
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "topo_project_1: read %s\n", w->fname);
    int32_t entries = 0;
    read_tconf(w, file, k.label, k.n, k.marks - 1, &entries);
    std::fclose(file);
    // The count is taken over only after a complete read, so a rejected file leaves the split list
    // empty.
    if (!failed(w)) k.splits.count = entries;
}

// N, the labels, an empty line, K and the K split entries (the reals with
// the digits that read back as the same values).
void write_projection_cache(tvw *w, project1_work &k)
{
    constexpr int round_trip_digits = 17;
    FILE *file = open_projection_cache(w, "w");
    if (!file) return;
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "topo_project_1: write %s\n", w->fname);
    bool ok = std::fprintf(file, "%d\n", k.n) >= 0;
    for (int32_t e = 1; e <= k.n && ok; ++e) ok = std::fprintf(file, "%d\n", k.label[e]) >= 0;
    split_list &l = k.splits;
    ok = ok && std::fprintf(file, "\n%d\n", l.count) >= 0;
    for (int32_t e = 1; e <= l.count && ok; ++e)
        ok = std::fprintf(file, "%d %d %d %.*g %.*g\n", l.patch(e), l.curve(e), l.point(e), round_trip_digits, l.a[e],
                          round_trip_digits, l.b[e]) >= 0;
    // fclose comes first in the expression so that the file is closed even after a failed write.
    // Its result counts too, because buffered output may reach the disk only here.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) tvw_set_error(w, source_file, __LINE__, TVW_ERR_FILE, "write failed: filename %s\n", w->fname);
}

void projection_loop(tvw *w, project1_work &k)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is1 = 1; is1 <= g.ns; ++is1)
        for (int32_t ic1 = 1; ic1 <= g.TSMO[is1].nc; ++ic1)
            for (int end = 0; end < 2; ++end) {
                const tsmo_curve &c1 = g.TSMO[is1].TC[ic1];
                const int32_t p = end == 0 ? c1.refp1 : c1.refp2;
                const int32_t l = k.label[p];
                // Ends that share a point are projected once, through the first of them met. The
                // range test comes before the mark is read, since a negative label would index
                // outside tmarq.
                if (l < 0 || l >= k.marks || k.tmarq[l]) continue;
                k.tmarq[l] = 1;
                if (!c1.xyz || c1.np < 1) continue;
                const double *x = curve_end_point(c1, end);
                // the curves within topo_eps2 of x are in its cell, in patch and curve order
                int32_t near = 0;
                const int32_t *curves = item_grid_at(&k.boxes.grid, x, &near);
                for (int32_t i = 0; i < near; ++i) {
                    const int32_t is2 = k.boxes.patch_of[curves[i]];
                    if (is2 == is1) continue;
                    project_end_on_curve(w, k, p, x, is2, k.boxes.curve_number(curves[i]));
                    if (failed(w)) return;
                }
            }
}

// Splits the curves of patch is at the entries of `order` (entry numbers in
// increasing parameter, grouped by curve), count of them; their points are
// end numbers mapped through `label`.
void split_in_place(tvw *w, int32_t is, const int32_t *order, int32_t count, project1_work &k)
{
    tsmo_patch &S = w->tvs_glo.TSMO[is];
    // Each split adds one curve, and slot 0 is unused. The array has its final size from the
    // start, so the references piece and rest stay valid while pieces are added.
    const int32_t size = S.nc + count + 1;
    tsmo_curve *TCnew = static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(size), sizeof(tsmo_curve)));
    if (!TCnew) {
        tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", size);
        return;
    }
    split_list &l = k.splits;
    int32_t icnew = 0, next = 0;
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        TCnew[++icnew] = S.TC[ic];
        // Increasing parameters let each cut work on the rest left by the one before. A curve over
        // [0, 1] cut at 0.3 and 0.7 becomes [0, 0.3] and [0.3, 1], and then the latter becomes
        // [0.3, 0.7] and [0.7, 1]. The pieces stay next to each other in the place of the old
        // curve.
        for (; next < count && l.curve(order[next]) == ic; ++next) {
            if (failed(w)) continue;  // after a failure the curves are only carried over
            const int32_t e = order[next];
            const double t = l.a[e];
            const int32_t q = k.label[l.point(e)];
            tsmo_curve &piece = TCnew[icnew];
            tsmo_curve_free(&piece);
            // The copy is made before tmax and refp2 of the piece change, because the rest must
            // keep the old upper limit and last point.
            if (!copy_piece(w, piece, &TCnew[icnew + 1], "TCnew[icnew+1].subcurves")) {
                TCnew[icnew + 1] = tsmo_curve{};
                continue;
            }
            piece.tmax = t;
            piece.refp2 = q;
            piece.refc = 0;
            tsmo_curve &rest = TCnew[++icnew];
            rest.tmin = t;
            rest.refp1 = q;
            rest.refc = 0;
        }
    }
    install_curves(S, TCnew, icnew);
}

void split_curves_1(tvw *w, project1_work &k)
{
    split_list &l = k.splits;
    // in increasing parameter, grouped by patch and curve, list order kept
    int32_t *order = static_cast<int32_t *>(norvane_malloc(sizeof(int32_t) * static_cast<size_t>(l.count)));
    if (!order) {
        tvw_set_malloc_error(w, source_file, __LINE__, "order", l.count);
        return;
    }
    for (int32_t e = 0; e < l.count; ++e) order[e] = e + 1;
    std::stable_sort(order, order + l.count, [&l](int32_t x, int32_t y) {
        if (l.patch(x) != l.patch(y)) return l.patch(x) < l.patch(y);
        if (l.curve(x) != l.curve(y)) return l.curve(x) < l.curve(y);
        return l.a[x] < l.a[y];
    });
    for (int32_t from = 0; from < l.count && !failed(w);) {
        int32_t to = from;
        while (to < l.count && l.patch(order[to]) == l.patch(order[from])) ++to;
        split_in_place(w, l.patch(order[from]), order + from, to - from, k);
        from = to;
    }
    norvane_free(order);
}

// ---- topo_project_5 ---------------------------------------------------------------

bool is_end_of(const tsmo_curve &c, int32_t p) { return c.refp1 == p || c.refp2 == p; }

// Tells whether an earlier curve of the patch, or the first end of this one, already carries point
// p, so that a corner shared by two curves of a patch is projected once and not twice.
bool already_handled(const tsmo_patch &S2, int32_t ic2, int end, int32_t p)
{
    for (int32_t j = 1; j < ic2; ++j)
        if (is_end_of(S2.TC[j], p)) return true;
    return end == 1 && S2.TC[ic2].refp1 == p;
}

bool end_of_patch(const tsmo_patch &S, int32_t p)
{
    for (int32_t j = 1; j <= S.nc; ++j)
        if (is_end_of(S.TC[j], p)) return true;
    return false;
}

// Replaces the larger of p and q by the smaller in every curve and split.
void join_points(tvw *w, split_list &l, int32_t p, int32_t q)
{
    if (p == q) return;
    const int32_t lo = std::min(p, q), hi = std::max(p, q);
    // The curves and the recorded splits must change together: a split left with the number hi
    // would later put a point back that no longer exists.
    replace_point_number(w, hi, lo);
    for (int32_t e = 1; e <= l.count; ++e)
        if (l.point(e) == hi) l.point(e) = lo;
}

void project_end_on_patch(tvw *w, split_list &l, const curve_boxes &boxes, int32_t is1, int32_t p,
                          const double x[3])
{
    const double eps1 = w->tvsenv.topo_eps1, eps2 = w->tvsenv.topo_eps2;
    const tsmo_patch &S1 = w->tvs_glo.TSMO[is1];
    polyline_foot best{far_away, 0, 0.0};
    int32_t cbest = 0;
    for (int32_t c = 1; c <= S1.nc; ++c) {
        const double lower = box_distance2(boxes.of(is1, c), x);
        // Skips curves whose box shows that they cannot beat the best foot so far or come within
        // topo_eps2. The comparisons are strict, so among equally distant curves the first one is
        // kept.
        if (lower >= best.d2 || lower >= eps2 * eps2) continue;
        const polyline_foot f = nearest_segment(S1.TC[c], x);
        if (f.k >= 1 && f.d2 < best.d2) {
            best = f;
            cbest = c;
        }
    }
    if (cbest == 0 || !(best.d2 < eps2 * eps2)) return;
    const tsmo_curve &c = S1.TC[cbest];
    const double length = curve_length(c), s = foot_arc_length(c, best);
    int32_t q = -1;
    // Here the nearer end decides, unlike in project_end_on_curve. With topo_eps1 = 0.1 and a
    // length of 0.15, a foot at s = 0.09 lies beyond the middle 0.075 and above 0.15 - 0.1 = 0.05,
    // so the last end is taken although s is also within the tolerance of the first.
    if (s < length * 0.5 && s <= eps1)
        q = c.refp1;
    else if (s >= length * 0.5 && s >= length - eps1)
        q = c.refp2;
    if (q != -1) {
        join_points(w, l, p, q);
        return;
    }
    if (!l.push(is1, cbest, p, foot_parameter(c, best), s))
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", w->tvs_glo.jmax_stack);
}

void project_ends_on(tvw *w, split_list &l, curve_boxes &boxes, int32_t is1)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &S1 = g.TSMO[is1];
    // the ends within topo_eps2 of the patch's curves, in patch, curve and end order
    const double pad = w->tvsenv.topo_eps2;
    // Starts as an empty box and grows over the padded curve boxes. It is still empty if no curve
    // of the patch has points, and the patch is then skipped. It is a coarse filter; the real
    // distance is tested in project_end_on_patch.
    curve_box around = polyline_box(tsmo_curve{});
    for (int32_t c = 1; c <= S1.nc; ++c) {
        const curve_box &b = boxes.of(is1, c);
        if (b.lo[0] > b.hi[0]) continue;
        for (int d = 0; d < 3; ++d) {
            around.lo[d] = std::min(around.lo[d], b.lo[d] - pad);
            around.hi[d] = std::max(around.hi[d], b.hi[d] + pad);
        }
    }
    if (around.lo[0] > around.hi[0]) return;
    const int32_t near = item_grid_in_box(&boxes.grid, around);
    for (int32_t i = 0; i < near; ++i) {
        // Inverts the item numbering: item 7 gives curve 4 and end 0, item 8 gives curve 4 and end
        // 1.
        const int32_t e = boxes.grid.found[i], j = (e + 1) / 2, end = (e + 1) % 2;
        const int32_t is2 = boxes.patch_of[j], ic2 = boxes.curve_number(j);
        if (is2 == is1) continue;
        const tsmo_patch &S2 = g.TSMO[is2];
        const tsmo_curve &c2 = S2.TC[ic2];
        // Read anew for each end, because join_points may have renumbered points while earlier
        // ends were handled.
        const int32_t p = end == 0 ? c2.refp1 : c2.refp2;
        if (already_handled(S2, ic2, end, p) || end_of_patch(S1, p)) continue;
        project_end_on_patch(w, l, boxes, is1, p, curve_end_point(c2, end));
        if (failed(w)) return;
    }
}

// Splits of one patch, entries from..to - 1 of the list: duplicates of a
// point dropped, the rest by decreasing parameter, the pieces appended.
void split_run(tvw *w, split_list &l, int32_t from, int32_t to)
{
    // Two entries can hold the same point when it projects from several patches or after
    // join_points. The first is kept, so a point splits at most one curve of the patch. Dropped
    // entries move behind kept but stay inside this run, which leaves the runs of other patches
    // intact.
    int32_t kept = from;
    for (int32_t e = from; e < to; ++e) {
        bool seen = false;
        for (int32_t j = from; j < kept && !seen; ++j) seen = l.point(j) == l.point(e);
        if (seen) continue;
        if (e != kept) l.swap_entries(e, kept);
        ++kept;
    }
    const int32_t k = kept - from;
    for (int32_t i = from; i < kept; ++i)  // stable: the first of equal parameters stays first
        for (int32_t j = kept - 1; j > i; --j)
            if (l.a[j - 1] < l.a[j]) l.swap_entries(j - 1, j);
    tsmo_patch &S = w->tvs_glo.TSMO[l.patch(from)];
    const int32_t size = S.nc + k + 1;
    tsmo_curve *TCnew = static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(size), sizeof(tsmo_curve)));
    if (!TCnew) {
        tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", size);
        return;
    }
    for (int32_t ic = 1; ic <= S.nc; ++ic) TCnew[ic] = S.TC[ic];
    int32_t ncnew = S.nc;
    // Decreasing parameters keep the lower part at the curve's old index, where the next entry for
    // it still finds it. Cuts at 0.7 and 0.3 of [0, 1] leave [0, 0.3] there and append [0.7, 1]
    // and then [0.3, 0.7]. The sort mixes parameters of different curves, which does no harm
    // because an entry touches only its own curve.
    for (int32_t e = from; e < kept; ++e) {
        tsmo_curve &c = TCnew[l.curve(e)];
        const double t = l.a[e];
        const int32_t p = l.point(e);
        tsmo_curve_free(&c);
        if (!copy_piece(w, c, &TCnew[ncnew + 1], "TCnew[ncnew].subcurves")) {
            // The slot behind the last piece is emptied and not counted in ncnew. The curves and
            // the pieces finished so far are still installed below.
            TCnew[ncnew + 1] = tsmo_curve{};
            break;
        }
        tsmo_curve &rest = TCnew[++ncnew];
        c.tmax = t;
        c.refp2 = p;
        c.refc = 0;
        rest.tmin = t;
        rest.refp1 = p;
        rest.refc = 0;
    }
    install_curves(S, TCnew, ncnew);
}

}  // namespace

void topo_project_1(tvw *w)
{
    if (w->tvsenv.topo_points == 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "topo_project = 1 => topo_points should be different from 0\n");
        return;
    }
    project1_work k;
    // These must be the first stacks, since read_tconf stores the entries of the cache file there.
    k.splits = first_stacks(w);
    if (!end_labels(w, k)) {
        // Without label the curves were not yet changed; with it they hold end numbers and need
        // their point numbers back.
        if (k.label) restore_point_numbers(w, k);
        k.release();
        return;
    }
    const bool from_cache = w->tvsenv.tconf == tconf_read;
    if (from_cache) read_projection_cache(w, k);
    if (w->env.verb >= verb_steps && !failed(w))
        tvw_sendf(w, 0, "topo_project_1: loop for %d patches\n", from_cache ? 0 : w->tvs_glo.ns);
    if (!from_cache && !failed(w)) projection_loop(w, k);
    norvane_free(k.tmarq);
    // Cleared so that release() does not free the marks a second time.
    k.tmarq = nullptr;
    if (!failed(w) && w->tvsenv.tconf == tconf_write) write_projection_cache(w, k);
    if (failed(w)) {
        // the ends get their point numbers back: nothing of a damaged cache
        // is applied
        if (from_cache) restore_point_numbers(w, k);
        k.release();
        return;
    }
    // Must come before the splitting, which writes final point numbers, already mapped through
    // label, into the new pieces; restoring afterwards would map those a second time. The labels
    // therefore have to live until the splits are done.
    restore_point_numbers(w, k);
    if (k.splits.count > 0) split_curves_1(w, k);
    k.release();
    if (!failed(w)) resample_split_curves(w);
}

void fprintf_lengths(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const double eps1 = w->tvsenv.topo_eps1;
    tvw_sendf(w, 0, "fprintf_lengths: diagonal length diag = %g   topo_eps1 = %g   topo_eps2 = %g\n", g.diagonal,
              eps1, w->tvsenv.topo_eps2);
    double shortest = far_away;
    int32_t is_short = 0, ic_short = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const double length = curve_length(g.TSMO[is].TC[ic]);
            // Curves no longer than topo_eps1 are left out. If none is longer, is_short stays 0,
            // the conditional arguments below avoid reading patch 0, and the report shows the
            // start value 1e38 as the shortest length.
            if (length > eps1 && length < shortest) {
                shortest = length;
                is_short = is;
                ic_short = ic;
            }
        }
    tvw_sendf(w, 0,
              "fprintf_lengths: length of the shortest curve greater than topo_eps1: short = %g - patch %d/%d "
              "(refs %d) - curve %d/%d\n",
              shortest, is_short, g.ns, is_short ? g.TSMO[is_short].refs : 0, ic_short,
              is_short ? g.TSMO[is_short].nc : 0);
    tvw_sendf(w, 0, "fprintf_lengths: hints for choosing topo_eps2: diag/10000 = %g   short/2 = %g\n",
              g.diagonal / lengths_hint_divisor, shortest / 2.0);
}

void topo_project_5(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->env.verb >= verb_steps) {
        fprintf_lengths(w);
        tvw_sendf(w, 0, "topo_project_5: loop for %d patches\n", g.ns);
    }
    split_list l = second_stacks(w);
    curve_boxes boxes;
    if (!boxes.build(w) || !boxes.build_end_grid(w)) {
        boxes.release();
        return;
    }
    for (int32_t is1 = 1; is1 <= g.ns && !failed(w); ++is1) {
        if (w->env.verb >= verb_steps && is1 % patch_report_every == 0)
            tvw_sendf(w, 0, "topo_project_5: patch %d/%d\n", is1, g.ns);
        project_ends_on(w, l, boxes, is1);
    }
    // The boxes and the grid describe the uncut curves, so they are released before the first
    // split changes the curve arrays.
    boxes.release();
    if (failed(w) || l.count == 0) return;
    // The search ran in patch order, so the entries of one patch are adjacent and each run can be
    // split by itself. Appending the pieces keeps the curve numbers of the remaining entries
    // valid.
    for (int32_t from = 1; from <= l.count && !failed(w);) {
        int32_t to = from;
        while (to <= l.count && l.patch(to) == l.patch(from)) ++to;
        split_run(w, l, from, to);
        from = to;
    }
    if (!failed(w)) resample_split_curves(w);
}
