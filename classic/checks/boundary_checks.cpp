// The close-edge, adjacent-edge and crossing checks of the patch boundaries.
#include "classic/checks/boundary_checks.h"

#include <algorithm>
#include <cmath>

#include "classic/mesh/curve_discretization.h"
#include "classic/mesh/mesh_common.h"
#include "classicmodel/kvshare.h"
#include "common/grid.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_trace = 100;        // one line per checked patch and per mark
constexpr int32_t verb_subdivided = 30;    // one line per selected edge
constexpr int32_t verb_skipped = 70;       // a patch too large for the crossing check
constexpr double flat_quality = 0.5;       // a three-edge boundary below this is flat
constexpr double width_min = 0.1;          // smallest rectangle half-width, relative to the edge
constexpr double width_factor = 0.99;      // share of the nearest distance the rectangle keeps
constexpr double length_ratio_max = 3.0;   // neighbouring segments may differ up to this factor
constexpr double no_length = 1e38;         // the minimum-length table before any segment
constexpr int32_t grid_edges_min = 64;     // from here the close-edge pairs come from a grid
constexpr double box_tolerance = 1e-9;     // widening of the grid boxes, relative to the patch

// Nodes per element edge of the workspace's element type (0 with code 4).
int32_t nodes_per_edge(tvw *w)
{
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, w->tvsenv.element, numbers);
    return w->err.status ? 0 : numbers[0];
}

// Segments of one mark: a whole element edge, two of them for the full
// quadrangle elements (made in pairs).
int32_t mark_segments(tvw *w)
{
    const int32_t nsa = nodes_per_edge(w);
    if (nsa < 2) return 0;
    return (nsa - 1) * (tvs_full_quadrangles(w->tvsenv.element) ? 2 : 1);
}

// Marks the `count` segments, aligned on `count` from the curve's start,
// that hold segment k of curve ic of patch is.
void mark_block(tvw *w, int32_t is, int32_t ic, int32_t k, int32_t count)
{
    const tsmo_curve &c = w->tvs_glo.TC2D[is].TC[ic];
    if (count < 1) count = 1;
    const int32_t start = 1 + ((k - 1) / count) * count;
    for (int32_t i = 0; i < count && start + i + 1 <= c.np && !w->err.status; ++i)
        edge_stack_push(w, c.refc, c.iglopc[start + i], c.iglopc[start + i + 1]);
}

// ---- the edge table ----------------------------------------------------------

enum class numbering { close, crossing };

// Fills `stack_uv` with the (u, v) of the extremity points of patch is.
bool fill_extremities(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &P = g.TC2D[is];
    if (P.nref2d > g.jmax_stack || !g.stack_uv) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow (too many points) %d\n", g.jmax_stack);
        return false;
    }
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &c = P.TC[ic];
        if (c.np < 1 || !c.uv) continue;
        for (int e = 0; e < 2; ++e) {
            const int32_t r = c.ref2d[e], j = e == 0 ? 1 : c.np;
            if (r < 1 || r > g.jmax_stack) continue;
            g.stack_uv[2 * (r - 1)] = c.uv[2 * (j - 1)];
            g.stack_uv[2 * (r - 1) + 1] = c.uv[2 * (j - 1) + 1];
        }
    }
    return true;
}

void set_end(const tvw_tvs_glo &g, const tsmo_curve &c, int32_t j, bool extremity, int32_t ref, int32_t node,
             int32_t *out_node, double uv[2])
{
    if (extremity && ref >= 1 && ref <= g.jmax_stack) {
        *out_node = ref;
        uv[0] = g.stack_uv[2 * (ref - 1)], uv[1] = g.stack_uv[2 * (ref - 1) + 1];
        return;
    }
    *out_node = node;
    uv[0] = c.uv[2 * (j - 1)], uv[1] = c.uv[2 * (j - 1) + 1];
}

// The edges of step s of patch is into ta[1..]; their count, or -1 with
// code 2.
int32_t build_edge_table(tvw *w, int32_t is, int32_t s, numbering mode, tvs_boundary_edge *ta, int32_t capacity)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &P = g.TC2D[is];
    if (!fill_extremities(w, is)) return -1;
    const int32_t advance = mode == numbering::crossing ? s : 1;
    int32_t n = 0, node = P.nref2d;
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &c = P.TC[ic];
        if (c.np < s + 1 || !c.uv || !c.iglopc) continue;
        for (int32_t k = 1; k + s <= c.np; k += s) {
            if (++n > capacity) {
                if (mode == numbering::crossing)
                    tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow (too many points) %d\n",
                                  capacity);
                else
                    tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", capacity);
                return -1;
            }
            tvs_boundary_edge &t = ta[n];
            t.ic = ic, t.igloc = c.refc, t.k = k;
            t.iglop1 = c.iglopc[k], t.iglop2 = c.iglopc[k + s];
            const int32_t first_node = node;
            if (k + s != c.np) node += advance;
            set_end(g, c, k, k == 1, c.ref2d[0], first_node, &t.node1, t.uv1);
            set_end(g, c, k + s, k + s == c.np, c.ref2d[1], node, &t.node2, t.uv2);
            const double du = t.uv2[0] - t.uv1[0], dv = t.uv2[1] - t.uv1[1];
            t.len2 = du * du + dv * dv;
            t.near2 = w->tvsenv.CoefRectangle * w->tvsenv.CoefRectangle * t.len2;
            t.width = 0.0;
        }
        if (mode == numbering::crossing) node += s - 1;
    }
    return n;
}

// Which ends of a and b are one node, in the order node1-node1,
// node1-node2, node2-node1, node2-node2: 0 or 1 for each, false when none.
bool shared_node(const tvs_boundary_edge &a, const tvs_boundary_edge &b, int *ea, int *eb)
{
    const int32_t na[2] = {a.node1, a.node2}, nb[2] = {b.node1, b.node2};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            if (na[i] == nb[j]) {
                *ea = i, *eb = j;
                return true;
            }
    return false;
}

const double *end_uv(const tvs_boundary_edge &e, int end) { return end == 0 ? e.uv1 : e.uv2; }
int32_t end_point(const tvs_boundary_edge &e, int end) { return end == 0 ? e.iglop1 : e.iglop2; }

// ---- the close-edge check ----------------------------------------------------

void flat_triangle_test(tvw *w, const tvs_boundary_edge *ta, int32_t s, int32_t is)
{
    int e1 = 0, e2 = 0;
    if (!shared_node(ta[1], ta[2], &e1, &e2))
        return tvw_set_error(w, source_file, __LINE__, TVW_ERR_TOPOLOGY,
                             "CheckCloseEdges: no common end %d %d %d - %d %d %d\n", ta[1].igloc, ta[1].iglop1,
                             ta[1].iglop2, ta[2].igloc, ta[2].iglop1, ta[2].iglop2);
    const double *o = end_uv(ta[1], e1), *f1 = end_uv(ta[1], 1 - e1), *f2 = end_uv(ta[2], 1 - e2);
    const double c = (f1[0] - o[0]) * (f2[1] - o[1]) - (f1[1] - o[1]) * (f2[0] - o[0]);
    double l[3], sum = 0.0, lmax = -1.0;
    int32_t longest = 1;
    for (int i = 0; i < 3; ++i) {
        l[i] = std::sqrt(ta[i + 1].len2);
        sum += l[i];
        if (l[i] > lmax) lmax = l[i], longest = i + 1;
    }
    const double quality = sum > 0.0 && lmax > 0.0 ? (6.0 / std::sqrt(3.0)) * std::fabs(c) / sum / lmax : 0.0;
    if (quality >= flat_quality) return;
    tvw_sendf(w, 0, "CheckCloseEdges: a contour is a flat triangle: vertices %d %d %d quality %g\n",
              end_point(ta[1], 1 - e1), end_point(ta[1], e1), end_point(ta[2], 1 - e2), quality);
    mark_block(w, is, ta[longest].ic, ta[longest].k, s);
}

// Pass 1 for the pair (i, j): the far end of a neighbour closer to an edge
// than its rectangle narrows the rectangle.
void tighten_pair(tvs_boundary_edge *ta, int32_t i, int32_t j)
{
    int ei = 0, ej = 0;
    if (!shared_node(ta[i], ta[j], &ei, &ej)) return;
    if (end_point(ta[i], 1 - ei) == end_point(ta[j], 1 - ej)) return;
    double t = 0.0, d2 = 0.0;
    segment_distance2_2d(end_uv(ta[j], 1 - ej), ta[i].uv1, ta[i].uv2, &t, &d2);
    if (t > 0.0 && t < 1.0 && d2 < ta[i].near2) ta[i].near2 = d2;
    segment_distance2_2d(end_uv(ta[i], 1 - ei), ta[j].uv1, ta[j].uv2, &t, &d2);
    if (t > 0.0 && t < 1.0 && d2 < ta[j].near2) ta[j].near2 = d2;
}

// Pass 2; an edge of zero length keeps the smallest width.
void set_widths(tvs_boundary_edge *ta, int32_t n)
{
    for (int32_t i = 1; i <= n; ++i) {
        const double r = ta[i].len2 > 0.0 ? width_factor * std::sqrt(ta[i].near2 / ta[i].len2) : 0.0;
        ta[i].width = r > width_min ? r : width_min;
    }
}

// Pass 3 for the pair (i, j).  The rectangle of an edge of zero length is a
// point: not tested.
void mark_pair(tvw *w, const tvs_boundary_edge *ta, int32_t i, int32_t j, int32_t is, int32_t s)
{
    int ei = 0, ej = 0;
    if (shared_node(ta[i], ta[j], &ei, &ej)) {
        if (end_point(ta[i], 1 - ei) != end_point(ta[j], 1 - ej)) return;
        mark_block(w, is, ta[i].ic, ta[i].k, s);
        if (!w->err.status) mark_block(w, is, ta[j].ic, ta[j].k, s);
        return;
    }
    if (ta[i].len2 > 0.0 && segment_crosses_strip(ta[i].uv1, ta[i].uv2, ta[j].uv1, ta[j].uv2, ta[i].width))
        mark_block(w, is, ta[i].ic, ta[i].k, s);
    if (w->err.status) return;
    if (ta[j].len2 > 0.0 && segment_crosses_strip(ta[j].uv1, ta[j].uv2, ta[i].uv1, ta[i].uv2, ta[j].width))
        mark_block(w, is, ta[j].ic, ta[j].k, s);
}

// The pairs (i, j), i < j, in increasing order, of all n edges.
template <typename F> void all_pairs(tvw *w, int32_t n, F &&pair)
{
    for (int32_t i = 1; i <= n && !w->err.status; ++i)
        for (int32_t j = i + 1; j <= n && !w->err.status; ++j) pair(i, j);
}

// The pairs that can meet: both ends of a shared node lie in both
// rectangles, and an edge that touches a rectangle lies partly in its box.
// A grid of the rectangles' boxes gives, for each i, the j > i whose box
// meets that of i; they are taken in increasing order, so that the marks
// come in the order of the walk over all pairs.
struct close_candidates {
    grid2d *grid = nullptr;
    double *box = nullptr;      // 4 per edge: u, v low, u, v high
    int32_t *stamp = nullptr;   // n + 1: the last i that listed the edge
    int32_t *list = nullptr;    // n: the candidates of one i
    ~close_candidates()
    {
        grid2d_free(grid);
        norvane_free(box), norvane_free(stamp), norvane_free(list);
    }
};

bool prepare_candidates(const tvs_boundary_edge *ta, int32_t n, close_candidates &c)
{
    c.box = static_cast<double *>(norvane_malloc(4 * static_cast<size_t>(n) * sizeof(double)));
    c.stamp = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    c.list = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(n) * sizeof(int32_t)));
    if (!c.box || !c.stamp || !c.list) return false;
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    for (int32_t i = 1; i <= n; ++i) {
        const tvs_boundary_edge &e = ta[i];
        const double nu = -e.width * (e.uv2[1] - e.uv1[1]), nv = e.width * (e.uv2[0] - e.uv1[0]);
        double *b = c.box + 4 * (i - 1);
        b[0] = std::fmin(e.uv1[0], e.uv2[0]) - std::fabs(nu), b[1] = std::fmin(e.uv1[1], e.uv2[1]) - std::fabs(nv);
        b[2] = std::fmax(e.uv1[0], e.uv2[0]) + std::fabs(nu), b[3] = std::fmax(e.uv1[1], e.uv2[1]) + std::fabs(nv);
        for (int k = 0; k < 2; ++k) lo[k] = std::fmin(lo[k], b[k]), hi[k] = std::fmax(hi[k], b[2 + k]);
    }
    const double widen = box_tolerance * std::fmax(hi[0] - lo[0], hi[1] - lo[1]);
    c.grid = grid2d_new(lo, hi, n, 4 * n, widen);
    if (!c.grid) return false;
    for (int32_t i = 1; i <= n; ++i)
        if (grid2d_insert_box(c.grid, c.box + 4 * (i - 1), c.box + 4 * (i - 1) + 2, i) != 0) return false;
    return true;
}

// The pairs (i, j) among the candidates, i and j in increasing order.
template <typename F> void candidate_pairs(tvw *w, int32_t n, close_candidates &c, F &&pair)
{
    for (int32_t i = 1; i <= n; ++i) c.stamp[i] = 0;
    for (int32_t i = 1; i <= n && !w->err.status; ++i) {
        const double *bi = c.box + 4 * (i - 1);
        int32_t count = 0;
        grid2d_box_iter it{};
        it.grid = c.grid;
        grid2d_box_iter_begin(&it, bi, bi + 2);
        for (int32_t entry = grid2d_box_iter_next(&it); entry; entry = grid2d_box_iter_next(&it)) {
            const int32_t j = c.grid->items[entry];
            if (j <= i || c.stamp[j] == i) continue;
            const double *bj = c.box + 4 * (j - 1);
            if (bj[0] > bi[2] || bj[2] < bi[0] || bj[1] > bi[3] || bj[3] < bi[1]) continue;
            c.stamp[j] = i;
            c.list[count++] = j;
        }
        std::sort(c.list, c.list + count);
        for (int32_t k = 0; k < count && !w->err.status; ++k) pair(i, c.list[k]);
    }
}

// ---- the crossing check ------------------------------------------------------

bool folded(const double o[2], const double a[2], const double b[2])
{
    const double u[2] = {a[0] - o[0], a[1] - o[1]}, v[2] = {b[0] - o[0], b[1] - o[1]};
    const double lu = std::hypot(u[0], u[1]), lv = std::hypot(v[0], v[1]);
    if (lu == 0.0 || lv == 0.0) return false;
    return (u[0] * v[0] + u[1] * v[1]) / (lu * lv) >= tvs_fold_cosine;
}

bool bad_pair(tvw *w, const tvs_boundary_edge &a, const tvs_boundary_edge &b)
{
    int ea = 0, eb = 0;
    if (shared_node(a, b, &ea, &eb)) return folded(end_uv(a, ea), end_uv(a, 1 - ea), end_uv(b, 1 - eb));
    return AreteCoupe(w, a.uv1, a.uv2, b.uv1, b.uv2) == 1;
}

bool degenerate(const tvs_boundary_edge &e) { return e.iglop1 == e.iglop2; }

int32_t find_on_curve(const tsmo_curve &C, int32_t lo, int32_t hi)
{
    auto joins = [&](int32_t m, int32_t a, int32_t b) { return C.iglopc[m] == a && C.iglopc[m + 1] == b; };
    if (!C.iglopc || C.np < 2) return 0;
    if (joins(1, lo, hi)) return 1;
    if (joins(C.np - 1, hi, lo)) return C.np - 1;
    const int32_t m = hi - C.iglopc[2] + 1;
    if (m >= 1 && m < C.np && joins(m, lo, hi)) return m;
    for (int32_t k = 1; k < C.np; ++k)
        if (joins(k, lo, hi) || joins(k, hi, lo)) return k;
    return 0;
}

bool has_node(const tvs_boundary_edge &e, int32_t node, const double **far)
{
    if (e.node1 == node) return *far = e.uv2, true;
    if (e.node2 == node) return *far = e.uv1, true;
    return false;
}

// A half of edge k, from `from` to `to`, against every other edge: false
// when it folds onto or crosses one.  The half ends at edge k's node `own`
// (at `end`), and `mid` is its end at the middle; the edges at k's other node
// are left out, those at node1 of k being looked at first.
bool half_is_clear(tvw *w, const tvs_boundary_edge *ta, int32_t k, int32_t n, const double from[2],
                   const double to[2], bool first_half)
{
    const tvs_boundary_edge &e = ta[k];
    const int32_t own = first_half ? e.node1 : e.node2, other = first_half ? e.node2 : e.node1;
    const double *end = first_half ? e.uv1 : e.uv2, *mid = first_half ? to : from;
    for (int32_t j = 1; j <= n; ++j) {
        if (j == k || degenerate(ta[j])) continue;
        const double *far = nullptr;
        if (!first_half && has_node(ta[j], other, &far)) continue;
        if (has_node(ta[j], own, &far)) {
            if (folded(end, mid, far)) return false;
            continue;
        }
        if (has_node(ta[j], other, &far)) continue;
        if (AreteCoupe(w, from, to, ta[j].uv1, ta[j].uv2) == 1) return false;
    }
    return true;
}

}  // namespace

int32_t max_patch_boundary_edges(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t nsa = nodes_per_edge(w);
    if (nsa < 2) return 0;
    int32_t largest = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        int32_t count = 0;
        for (int32_t ic = 1; ic <= g.TC2D[is].nc; ++ic) {
            const int32_t np = g.TC2D[is].TC[ic].np;
            if ((np - 1) % (nsa - 1) != 0) {
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "wrong number of points is %d ic %d np %d nsa %d\n",
                              is, ic, np, nsa - 1);
                return 0;
            }
            count += (np - 1) / (nsa - 1);
        }
        if (count > largest) largest = count;
    }
    return largest;
}

void CheckCloseEdges(tvw *w, int32_t is, tvs_boundary_edge *ta, int32_t capacity)
{
    if (w->env.verb >= verb_trace) tvw_sendf(w, 0, "CheckCloseEdges: is %d\n", is);
    const int32_t nsa = nodes_per_edge(w);
    if (nsa < 2) return;
    const int32_t n = build_edge_table(w, is, nsa - 1, numbering::close, ta, capacity);
    if (n < 0) return;
    const int32_t s = mark_segments(w);
    if (n == 3) return flat_triangle_test(w, ta, s, is);
    // the boxes of the candidates take the largest width pass 2 can give
    const double widest = w->tvsenv.CoefRectangle > width_min ? w->tvsenv.CoefRectangle : width_min;
    for (int32_t i = 1; i <= n; ++i) ta[i].width = widest;
    close_candidates c;
    const bool grid = n >= grid_edges_min && prepare_candidates(ta, n, c);
    auto tighten = [&](int32_t i, int32_t j) { tighten_pair(ta, i, j); };
    auto mark = [&](int32_t i, int32_t j) { mark_pair(w, ta, i, j, is, s); };
    if (grid) {
        candidate_pairs(w, n, c, tighten);
        set_widths(ta, n);
        candidate_pairs(w, n, c, mark);
    } else {
        all_pairs(w, n, tighten);
        set_widths(ta, n);
        all_pairs(w, n, mark);
    }
}

void CheckAdjacentEdges(tvw *w, int32_t is, double *tmin)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &P = g.TC2D[is];
    const int32_t s = mark_segments(w);
    if (w->err.status) return;
    for (int32_t p = 0; p <= g.npglo; ++p) tmin[p] = no_length;
    auto shortest = [&](int32_t p, double l) {
        if (p >= 1 && p <= g.npglo && l < tmin[p]) tmin[p] = l;
    };
    auto at = [&](int32_t p) { return p >= 1 && p <= g.npglo ? tmin[p] : no_length; };
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &c = P.TC[ic];
        if (c.np < 2 || !c.s2d || !c.iglopc) continue;
        shortest(c.iglopc[1], c.s2d[2]);
        shortest(c.iglopc[c.np], c.s2d[c.np] - c.s2d[c.np - 1]);
    }
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &c = P.TC[ic];
        if (c.np < 2 || !c.s2d || !c.iglopc) continue;
        if (c.s2d[2] > length_ratio_max * at(c.iglopc[1])) mark_block(w, is, ic, 1, s);
        if (w->err.status) return;
        for (int32_t k = 2; k <= c.np - 1; ++k) {
            const double a = c.s2d[k] - c.s2d[k - 1], b = c.s2d[k + 1] - c.s2d[k];
            if (a > length_ratio_max * b)
                mark_block(w, is, ic, k - 1, s);
            else if (b / length_ratio_max > a)
                mark_block(w, is, ic, k, s);
            if (w->err.status) return;
        }
        if (c.s2d[c.np] - c.s2d[c.np - 1] > length_ratio_max * at(c.iglopc[c.np])) mark_block(w, is, ic, c.np - 1, s);
        if (w->err.status) return;
    }
}

int32_t is_interesting_edge(tvw *w, const tvs_boundary_edge *ta, int32_t k, int32_t is, int32_t n)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_boundary_edge &e = ta[k];
    if (e.igloc < 1 || e.igloc > g.C3D.nc) return 0;
    const tsmo_curve &C = g.C3D.TC[e.igloc];
    if (C.given) return 0;
    const int32_t lo = e.iglop1 < e.iglop2 ? e.iglop1 : e.iglop2, hi = e.iglop1 < e.iglop2 ? e.iglop2 : e.iglop1;
    const int32_t m = find_on_curve(C, lo, hi);
    if (m == 0 || !C.s3d) {
        tvw_sendf(w, 0, "is_interesting_edge: edge not found - curve %d - points %d %d\n", e.igloc, lo, hi);
        return 0;
    }
    double smid = 0.5 * (C.s3d[m] + C.s3d[m + 1]);
    const tsmo_curve &f = g.TSMO[is].TC[e.ic];
    if (!f.s3d || !f.uv || f.np < 2) return 0;
    if (f.sens == -1) smid = C.s3d[C.np] - smid;
    const int32_t a = tvs_locate(f.s3d, f.np, smid), b = a < f.np ? a + 1 : a;
    const double d = f.s3d[b] - f.s3d[a];
    const double theta = d > 0.0 ? (smid - f.s3d[a]) / d : 0.0;
    const double M[2] = {f.uv[2 * (a - 1)] + theta * (f.uv[2 * (b - 1)] - f.uv[2 * (a - 1)]),
                         f.uv[2 * (a - 1) + 1] + theta * (f.uv[2 * (b - 1) + 1] - f.uv[2 * (a - 1) + 1])};
    if (!half_is_clear(w, ta, k, n, e.uv1, M, true)) return 0;
    if (!half_is_clear(w, ta, k, n, M, e.uv2, false)) return 0;
    return 1;
}

void EmpilerAreteSpe(tvw *w, int32_t igloc, int32_t p1, int32_t p2, int32_t is, int32_t s)
{
    if (w->env.verb >= verb_trace)
        tvw_sendf(w, 0, "EmpilerAreteSpe: igloc %d iglopc %d %d is %d nsa %d\n", igloc, p1, p2, is, s);
    if (s == 1) return edge_stack_push(w, igloc, p1, p2);
    const tsmo_patch &P = w->tvs_glo.TC2D[is];
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &c = P.TC[ic];
        if (c.refc != igloc || !c.iglopc) continue;
        for (int32_t k = 1; k + s <= c.np; k += s) {
            if (c.iglopc[k] != p1 || c.iglopc[k + s] != p2) continue;
            for (int32_t i = 0; i < s && !w->err.status; ++i) edge_stack_push(w, igloc, c.iglopc[k + i], c.iglopc[k + i + 1]);
            return;
        }
    }
}

void CheckWellDefined(tvw *w, int32_t is, tvs_boundary_edge *ta, int32_t capacity)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t nsa = nodes_per_edge(w);
    if (nsa < 2) return;
    const int32_t s = (nsa - 1) * (tvs_full_quadrangles(w->tvsenv.element) ? 2 : 1);
    const int32_t n = build_edge_table(w, is, s, numbering::crossing, ta, capacity);
    if (n < 0) return;
    if (n > tvs_well_defined_edges_max) {
        if (w->tvsenv.verb >= verb_skipped)
            tvw_sendf(w, 0, "CheckWellDefined: patch %d contains %d > %d edges\n", is, n, tvs_well_defined_edges_max);
        return;
    }
    for (int32_t i = 1; i <= n; ++i) {
        if (degenerate(ta[i])) continue;
        for (int32_t j = i + 1; j <= n; ++j) {
            if (degenerate(ta[j]) || !bad_pair(w, ta[i], ta[j])) continue;
            const int32_t L = ta[i].len2 > ta[j].len2 ? i : j, S = L == i ? j : i;
            int32_t chosen = 0, step = s;
            if (s == 1) {
                if (is_interesting_edge(w, ta, L, is, n))
                    chosen = L, step = 1;
                else if (is_interesting_edge(w, ta, S, is, n))
                    chosen = S, step = 1;
            }
            if (!chosen) {
                const int32_t c = ta[L].igloc;
                if (c >= 1 && c <= g.C3D.nc && g.C3D.TC[c].given) continue;
                chosen = L;
            }
            const tvs_boundary_edge &e = ta[chosen];
            if (w->tvsenv.verb >= verb_subdivided)
                tvw_sendf(w, 0, "CheckWellDefined: in patch %d, edge %d (%d-%d) will be subdivided\n", is, chosen,
                          e.node1, e.node2);
            EmpilerAreteSpe(w, e.igloc, e.iglop1, e.iglop2, is, step);
            if (w->err.status) return;
        }
    }
}
