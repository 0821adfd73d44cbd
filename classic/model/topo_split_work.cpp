/*
 * Finds the segment of a curve's polyline nearest to a point and turns that foot into a parameter
 * or an arc length, copies and resamples the records of split curves, and sorts boxes into a
 * uniform grid for quick lookup. A foot from nearest_segment is meant to go, with the same curve,
 * to foot_parameter or foot_arc_length. The grid has to be built before it is queried and freed
 * afterwards. Its queries return candidates by cell, so exact distances remain the caller's work.
 */
#include "classic/model/topo_split_work.h"

#include <algorithm>
#include <cmath>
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
        // `xyz` is counted from 0 while k counts points from 1, so segment k joins the points at
        // offsets 3(k - 1) and 3k; segment 2 reads coordinates 3 to 8.
        segment_distance2_3d(x, c.xyz + 3 * (k - 1), c.xyz + 3 * k, &lambda, &d2);
        if (d2 < best.d2) best = {d2, k, lambda};
    }
    return best;
}

double foot_parameter(const tsmo_curve &c, const polyline_foot &f)
{
    if (!c.t || f.k < 1) return c.tmin;
    // `t` and `s3d` are counted from 1, unlike `xyz`. With t[2] = 0.4, t[3] = 0.6 and lambda 0.25
    // the foot lies at 0.45.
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
    // A box without points keeps its inverted bounds; it counts as 1e38 away, so that it is not
    // taken for a near one.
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
    // The record copy shares the source's array; the pointer is cleared first so that no return
    // path leaves two records holding the same subcurves.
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

namespace {

constexpr int32_t max_cells_per_axis = 1024;

int32_t cell_index(const item_grid *g, int d, double x)
{
    const double c = (x - g->lo[d]) * g->inv_cell;
    // Coordinates outside the grid fall into the border cells: with 4 cells, c = -0.3 gives cell 0
    // and c = 4.0 gives cell 3. Testing before the cast also keeps out-of-range values away from
    // an undefined conversion.
    if (!(c > 0.0)) return 0;  // also NaN
    if (c >= g->n[d]) return g->n[d] - 1;
    return static_cast<int32_t>(c);
}

template <class Visit>
void for_cells(const item_grid *g, const double lo[3], const double hi[3], Visit visit)
{
    int32_t a[3], b[3];
    for (int d = 0; d < 3; ++d) {
        a[d] = cell_index(g, d, lo[d]);
        b[d] = cell_index(g, d, hi[d]);
    }
    // The third axis runs fastest: for n = {2, 3, 4}, cell (1, 2, 3) has number (1 * 3 + 2) * 4 +
    // 3 = 23. item_grid_at has to use the same formula.
    for (int32_t i = a[0]; i <= b[0]; ++i)
        for (int32_t j = a[1]; j <= b[1]; ++j)
            for (int32_t k = a[2]; k <= b[2]; ++k) visit((static_cast<int64_t>(i) * g->n[1] + j) * g->n[2] + k);
}

}  // namespace

// Works like a counting sort: count the entries per cell, turn the counts into offsets, then place
// the items. A grid already held in g must be freed before the call, since the struct is cleared
// without releasing its arrays.
bool item_grid_build(tvw *w, item_grid *g, const curve_box *boxes, int32_t count, double pad)
{
    *g = item_grid{};
    g->count = count;
    double lo[3] = {far_away, far_away, far_away}, hi[3] = {-far_away, -far_away, -far_away};
    for (int32_t k = 0; k < count; ++k)
        for (int d = 0; d < 3; ++d)
            if (boxes[k].lo[d] <= boxes[k].hi[d]) {
                lo[d] = std::min(lo[d], boxes[k].lo[d] - pad);
                hi[d] = std::max(hi[d], boxes[k].hi[d] + pad);
            }
    double extent = 0.0;
    for (int d = 0; d < 3; ++d) {
        if (lo[d] > hi[d]) lo[d] = hi[d] = 0.0;
        g->lo[d] = lo[d];
        extent = std::max(extent, hi[d] - lo[d]);
    }
    // Cells are cubes whose edge is the longest extent over the cube root of the count: 27 items
    // over 30 x 12 x 0 give an edge of 10 and 3 x 2 x 1 cells.
    const double per_axis = std::max(1.0, std::cbrt(static_cast<double>(std::max(count, 1))));
    const double cell = extent > 0.0 ? extent / per_axis : 1.0;
    g->inv_cell = 1.0 / cell;
    int64_t cells = 1;
    for (int d = 0; d < 3; ++d) {
        const double span = (hi[d] - lo[d]) * g->inv_cell;
        g->n[d] = static_cast<int32_t>(std::min<double>(max_cells_per_axis, std::max(1.0, std::ceil(span))));
        cells *= g->n[d];
    }
    g->head = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(cells) + 1, sizeof(int32_t)));
    g->found = static_cast<int32_t *>(norvane_malloc(sizeof(int32_t) * static_cast<size_t>(count + 1)));
    if (!g->head || !g->found) {
        tvw_set_malloc_error(w, source_file, __LINE__, g->head ? "grid found" : "grid head", cells + 1);
        item_grid_free(g);
        return false;
    }
    auto padded = [pad](const curve_box &b, double *l, double *h) {
        for (int d = 0; d < 3; ++d) {
            l[d] = b.lo[d] - pad;
            h[d] = b.hi[d] + pad;
        }
    };
    int64_t total = 0;
    for (int32_t k = 0; k < count; ++k) {
        if (boxes[k].lo[0] > boxes[k].hi[0]) continue;  // no points
        double l[3], h[3];
        padded(boxes[k], l, h);
        for_cells(g, l, h, [&](int64_t c) {
            // Counts go one place ahead, so that the running sum below makes head[c] the start of
            // cell c: counts 2, 0, 3 become offsets 0, 2, 2, 5.
            ++g->head[c + 1];
            ++total;
        });
    }
    for (int64_t c = 0; c < cells; ++c) g->head[c + 1] += g->head[c];
    g->items = static_cast<int32_t *>(norvane_malloc(sizeof(int32_t) * static_cast<size_t>(total + 1)));
    if (!g->items) {
        tvw_set_malloc_error(w, source_file, __LINE__, "grid items", total + 1);
        item_grid_free(g);
        return false;
    }
    // fill in item order, so that each cell lists its items increasing
    int32_t *cursor = static_cast<int32_t *>(norvane_malloc(sizeof(int32_t) * static_cast<size_t>(cells)));
    if (!cursor) {
        tvw_set_malloc_error(w, source_file, __LINE__, "grid cursor", cells);
        item_grid_free(g);
        return false;
    }
    for (int64_t c = 0; c < cells; ++c) cursor[c] = g->head[c];
    for (int32_t k = 0; k < count; ++k) {
        if (boxes[k].lo[0] > boxes[k].hi[0]) continue;
        double l[3], h[3];
        padded(boxes[k], l, h);
        for_cells(g, l, h, [&](int64_t c) { g->items[cursor[c]++] = k + 1; });
    }
    norvane_free(cursor);
    return true;
}

void item_grid_free(item_grid *g)
{
    norvane_free(g->head);
    norvane_free(g->items);
    norvane_free(g->found);
    *g = item_grid{};
}

// A point outside the grid is looked up in a border cell. Boxes were placed with the same
// cell_index, so each item whose padded box holds x is listed, possibly among others.
const int32_t *item_grid_at(const item_grid *g, const double x[3], int32_t *count)
{
    *count = 0;
    if (!g->head) return nullptr;
    int64_t c = (static_cast<int64_t>(cell_index(g, 0, x[0])) * g->n[1] + cell_index(g, 1, x[1])) * g->n[2] +
                cell_index(g, 2, x[2]);
    *count = g->head[c + 1] - g->head[c];
    return g->items + g->head[c];
}

// The grid must have been built from boxes with equal corners and pad 0, because `found` has room
// for each item only once.
int32_t item_grid_in_box(item_grid *g, const curve_box &box)
{
    if (!g->head) return 0;
    int32_t n = 0;
    for_cells(g, box.lo, box.hi, [&](int64_t c) {
        for (int32_t at = g->head[c]; at < g->head[c + 1]; ++at) g->found[n++] = g->items[at];
    });
    // a point item sits in one cell only: no repeats; sort into item order
    std::sort(g->found, g->found + n);
    return n;
}
