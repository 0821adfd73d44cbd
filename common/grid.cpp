// Bucket grids: uniform 2D and 3D grids and the storage of the multi-level
// grid.
#include "common/grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/geom.h"
#include "common/parallel.h"
#include "norvane/alloc.h"

namespace {

inline double clamp_cells(double c, int n)
{
    if (c < 1.0) return 1.0;
    if (c > n) return static_cast<double>(n);
    return c;
}

// The chained storage shared by both uniform grids.
template <class G>
int chain_reserve(G *g, int capacity)
{
    int32_t *next = static_cast<int32_t *>(
        norvane_realloc(g->next, (static_cast<size_t>(capacity) + 1) * sizeof(int32_t)));
    if (!next) return -5;
    g->next = next;
    int32_t *items = static_cast<int32_t *>(
        norvane_realloc(g->items, (static_cast<size_t>(capacity) + 1) * sizeof(int32_t)));
    if (!items) return -5;
    g->items = items;
    if (g->capacity < 1) {
        g->next[0] = 0;
        g->items[0] = 0;
    }
    g->capacity = capacity;
    return 0;
}

template <class G>
int chain_resize(G *g, int capacity)
{
    if (capacity < 1) {
        norvane_free(g->next);
        norvane_free(g->items);
        g->next = nullptr;
        g->items = nullptr;
        g->capacity = 0;
        g->count = 0;
        std::memset(g->heads, 0, static_cast<size_t>(g->cell_count) * sizeof(int32_t));
        return 0;
    }
    if (capacity < g->count) capacity = g->count;
    return chain_reserve(g, capacity);
}

template <class G>
int chain_push(G *g, int cell, int item)
{
    if (g->count >= g->capacity) {
        const double grown = std::fmax(1.2 * g->capacity, g->capacity + 21.0);
        if (grown >= 2147483646.0) return -5;
        if (chain_reserve(g, static_cast<int>(grown)) != 0) return -5;
    }
    const int entry = ++g->count;
    g->items[entry] = item;
    g->next[entry] = g->heads[cell];
    g->heads[cell] = entry;
    return 0;
}

template <class G>
void chain_free(G *g)
{
    if (!g) return;
    norvane_free(g->heads);
    norvane_free(g->next);
    norvane_free(g->items);
    norvane_free(g);
}

// Allocates a zeroed grid record with its heads and item arrays.
template <class G>
G *chain_new(int cell_count, int capacity)
{
    G *g = static_cast<G *>(norvane_calloc(1, sizeof(G)));
    if (!g) return nullptr;
    g->cell_count = cell_count;
    g->heads = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(cell_count), sizeof(int32_t)));
    const size_t slots = static_cast<size_t>(capacity) + 1;
    g->next = static_cast<int32_t *>(norvane_calloc(slots, sizeof(int32_t)));
    g->items = static_cast<int32_t *>(norvane_calloc(slots, sizeof(int32_t)));
    if (!g->heads || !g->next || !g->items) {
        chain_free(g);
        return nullptr;
    }
    g->capacity = capacity;
    return g;
}

}  // namespace

// ---------------------------------------------------------------- grid2d

grid2d *grid2d_new(const double lo[2], const double hi[2], int n, int capacity,
                   double tolerance)
{
    if (n < 1) return nullptr;
    const double eu = hi[0] - lo[0];
    const double ev = hi[1] - lo[1];
    const double s = std::sqrt(std::fabs(eu * ev / n));
    double cx, cy;
    if (s > 0.0) {
        cx = eu / s;
        cy = ev / s;
    } else {
        // A flat box: the cell edge vanishes, an axis of positive extent
        // takes the most cells.
        cx = eu > 0.0 ? n : 1.0;
        cy = ev > 0.0 ? n : 1.0;
    }
    if (!(cx > 1.0)) cx = 1.0;
    if (!(cy > 1.0)) cy = 1.0;
    while (cx * cy > 1.3 * n) {
        cx = clamp_cells(cx * 0.75, n);
        cy = clamp_cells(cy * 0.75, n);
    }
    if (cx * cy >= 2147483647.0) return nullptr;
    grid2d *g = chain_new<grid2d>(static_cast<int>(cx * cy), capacity > 2 ? capacity : 2);
    if (!g) return nullptr;
    g->nx = static_cast<int>(cx);
    g->ny = static_cast<int>(cy);
    g->du = eu / g->nx;
    g->dv = ev / g->ny;
    // A one-cell axis never gets a vanishing cell edge.
    if (g->nx == 1 && 0.001 * g->dv > g->du) g->du = 0.001 * g->dv;
    if (g->ny == 1 && 0.001 * g->du > g->dv) g->dv = 0.001 * g->du;
    g->umin = lo[0];
    g->vmin = lo[1];
    g->tolerance = tolerance;
    return g;
}

void grid2d_free(grid2d *g) { chain_free(g); }

int grid2d_cell_of_point(const grid2d *g, double u, double v, int cell_out[2])
{
    cell_out[0] = grid_axis_cell(u, g->umin, g->du, g->nx);
    cell_out[1] = grid_axis_cell(v, g->vmin, g->dv, g->ny);
    return cell_out[0] * g->ny + cell_out[1];
}

int grid2d_insert_in_cell(grid2d *g, int cell, int item) { return chain_push(g, cell, item); }

int grid2d_insert_box(grid2d *g, const double lo[2], const double hi[2], int item)
{
    int c0[2], c1[2];
    grid2d_cell_of_point(g, lo[0] - g->tolerance, lo[1] - g->tolerance, c0);
    grid2d_cell_of_point(g, hi[0] + g->tolerance, hi[1] + g->tolerance, c1);
    for (int i = c0[0]; i <= c1[0]; ++i)
        for (int j = c0[1]; j <= c1[1]; ++j) {
            const int status = chain_push(g, i * g->ny + j, item);
            if (status != 0) return status;
        }
    return 0;
}

int grid2d_resize(grid2d *g, int capacity) { return chain_resize(g, capacity); }

int grid2d_box_iter_begin(grid2d_box_iter *it, const double lo[2], const double hi[2])
{
    int c[2];
    grid2d_cell_of_point(it->grid, lo[0], lo[1], c);
    it->i0 = c[0];
    it->j0 = c[1];
    grid2d_cell_of_point(it->grid, hi[0], hi[1], c);
    it->i1 = c[0];
    it->j1 = c[1];
    it->i = it->i0;
    it->j = it->j0;
    it->current = 0;
    return 0;
}

int grid2d_box_iter_next(grid2d_box_iter *it)
{
    const grid2d *g = it->grid;
    if (it->current < 0) return 0;  // already exhausted
    it->current = it->current ? g->next[it->current] : g->heads[it->i * g->ny + it->j];
    while (!it->current) {
        if (it->j < it->j1) {
            ++it->j;
        } else if (it->i < it->i1) {
            ++it->i;
            it->j = it->j0;
        } else {
            it->current = -1;
            return 0;
        }
        it->current = g->heads[it->i * g->ny + it->j];
    }
    return it->current;
}

int grid2d_walk_begin(grid2d_walk *w, const double P[2], const double Q[2])
{
    const grid2d *g = w->grid;
    w->P[0] = P[0];
    w->P[1] = P[1];
    w->Q[0] = Q[0];
    w->Q[1] = Q[1];
    const double ex = Q[0] - P[0], ey = Q[1] - P[1];
    w->length2 = ex * ex + ey * ey;
    int c[2];
    grid2d_cell_of_point(g, P[0], P[1], c);
    w->previous_i = c[0];
    w->previous_j = c[1];
    w->entered_i = w->entered_j = -1;
    w->scanned_i = w->scanned_j = -1;
    double L = std::fmin(0.8 * g->du, 0.8 * g->dv);
    if (!(L > 0.0)) L = g->du > 0.0 ? 0.8 * g->du : g->dv > 0.0 ? 0.8 * g->dv : 1.0;
    const double x = std::sqrt(w->length2) / L;
    const double steps = x < 1.0 ? 2.0 : std::floor(x) + 1.0;
    w->step[0] = ex / steps;
    w->step[1] = ey / steps;
    // A segment with a non-finite end has no planned step: it ends at once.
    w->planned_steps = std::isfinite(steps) && std::isfinite(w->step[0]) && std::isfinite(w->step[1]) ? steps : 0.0;
    w->point[0] = P[0];
    w->point[1] = P[1];
    w->steps = 0;
    w->current = 0;
    w->corner = 0;
    // The cells of the walk's points lie between the cell of its point and
    // that of Q, axis by axis (a cell index never decreases with its
    // coordinate, and the points move one way).  When Q's cell is the last
    // one in the direction of the walk on each axis (or the walk does not
    // move along it), the points that rounding puts past Q stay in it too:
    // once the walk is in that cell it never leaves it.
    grid2d_cell_of_point(g, Q[0], Q[1], c);
    auto last_on_axis = [](double step, int32_t cell, int32_t n) {
        return step == 0.0 || (step > 0.0 && cell == n - 1) || (step < 0.0 && cell == 0);
    };
    const bool final = last_on_axis(w->step[0], c[0], g->nx) && last_on_axis(w->step[1], c[1], g->ny);
    w->final_i = final ? c[0] : -1;
    w->final_j = final ? c[1] : -1;
    return 0;
}

int grid2d_walk_next_cell(grid2d_walk *w)
{
    const grid2d *g = w->grid;
    int c[2];
    if (w->entered_i < 0) {
        grid2d_cell_of_point(g, w->P[0], w->P[1], c);
    } else {
        w->previous_i = w->entered_i;
        w->previous_j = w->entered_j;
        // In the cell it never leaves, the walk would only step on to its end.
        if (w->previous_i == w->final_i && w->previous_j == w->final_j) return 0;
        // Step until the walk leaves the previous cell or passes Q.  With
        // steps shorter than the smaller cell edge no crossed cell is missed,
        // also when the cells are much longer than wide.
        for (;;) {
            w->point[0] += w->step[0];
            w->point[1] += w->step[1];
            if (w->steps < INT32_MAX) ++w->steps;
            const double px = w->point[0] - w->P[0], py = w->point[1] - w->P[1];
            // Past Q, or out of planned steps (rounding of tiny steps), or a
            // segment that cannot be walked: the end is reached.
            if (px * px + py * py >= w->length2 || !(static_cast<double>(w->steps) < w->planned_steps) ||
                w->steps == INT32_MAX) {
                if (w->planned_steps == 0.0) return 0;
                grid2d_cell_of_point(g, w->Q[0], w->Q[1], c);
                if (c[0] == w->previous_i && c[1] == w->previous_j) return 0;
                break;
            }
            grid2d_cell_of_point(g, w->point[0], w->point[1], c);
            if (c[0] != w->previous_i || c[1] != w->previous_j) break;
        }
    }
    w->entered_i = w->scanned_i = c[0];
    w->entered_j = w->scanned_j = c[1];
    w->current = 0;
    w->corner = 0;
    return 1;
}

int grid2d_walk_next_item(grid2d_walk *w)
{
    const grid2d *g = w->grid;
    if (w->scanned_i < 0) return 0;
    w->current = w->current ? g->next[w->current] : g->heads[w->scanned_i * g->ny + w->scanned_j];
    if (w->current) return w->current;
    const bool diagonal = w->entered_i != w->previous_i && w->entered_j != w->previous_j;
    if (!diagonal) return 0;
    if (w->corner == 0) {
        w->corner = 1;
        w->scanned_i = w->entered_i;
        w->scanned_j = w->previous_j;
        w->current = g->heads[w->scanned_i * g->ny + w->scanned_j];
        if (w->current) return w->current;
    }
    if (w->corner == 1) {
        w->corner = 2;
        w->scanned_i = w->previous_i;
        w->scanned_j = w->entered_j;
        w->current = g->heads[w->scanned_i * g->ny + w->scanned_j];
        return w->current;
    }
    return 0;
}

// ---------------------------------------------------------------- grid3d

namespace {

// Edge of a cubic cell such that about n cells cover the box: the n-th part of
// the box's measure over its non-flat axes, so that a planar box (a planar
// model) or a straight one still gets about n cells instead of cells of one
// model unit. A box without extent has one cell.
double grid3d_cell_edge(const double e[3], int n)
{
    if (e[0] != 0.0 && e[1] != 0.0 && e[2] != 0.0) {
        const double s = std::pow(std::fabs(e[0] * e[1] * e[2] / n), 1.0 / 3.0);
        if (s > 0.0 && std::isfinite(s)) return s;
    }
    double log_measure = -std::log(static_cast<double>(n));
    int axes = 0;
    for (int a = 0; a < 3; ++a)
        if (std::fabs(e[a]) > 0.0 && std::isfinite(e[a])) {
            log_measure += std::log(std::fabs(e[a]));
            ++axes;
        }
    if (axes == 0) return 1.0;
    const double s = std::exp(log_measure / axes);
    return s > 0.0 && std::isfinite(s) ? s : 1.0;
}

}  // namespace

namespace {

// Cell heads per chunk of the threaded clearing of a new grid's heads, and
// its most chunks.
constexpr int32_t GRID3D_CLEAR_CHUNK_CELLS = 65536;
constexpr int32_t GRID3D_CLEAR_MAX_CHUNKS = 64;

int clear_heads(void *argument, int32_t, int32_t begin, int32_t end)
{
    int32_t *heads = static_cast<int32_t *>(argument);
    std::memset(heads + begin, 0, static_cast<size_t>(end - begin) * sizeof(int32_t));
    return 0;
}

}  // namespace

grid3d *grid3d_new(const double lo[3], const double hi[3], int n, int capacity)
{
    return grid3d_new_threaded(lo, hi, n, capacity, 1);
}

namespace {

// The cells along each axis of a grid over [lo, hi] for about n items, as
// reals: their truncations are the axes' cells, the truncation of their
// product the grid's cell count.  False when there is no such grid.
bool grid3d_sizing(const double lo[3], const double hi[3], int n, double c[3])
{
    if (n < 1) return false;
    double e[3];
    for (int a = 0; a < 3; ++a) e[a] = hi[a] - lo[a];
    const double s = grid3d_cell_edge(e, n);
    for (int a = 0; a < 3; ++a) {
        c[a] = e[a] / s;
        if (!(c[a] > 1.0)) c[a] = 1.0;
    }
    while (c[0] * c[1] * c[2] > 1.3 * n)
        for (int a = 0; a < 3; ++a) c[a] = clamp_cells(c[a] * 0.75, n);
    return !(c[0] * c[1] * c[2] >= 2147483647.0);
}

}  // namespace

bool grid3d_dimensions(const double lo[3], const double hi[3], int n, int32_t dims[3])
{
    double c[3];
    if (!grid3d_sizing(lo, hi, n, c)) return false;
    for (int a = 0; a < 3; ++a) dims[a] = static_cast<int32_t>(c[a]);
    return true;
}

grid3d *grid3d_new_threaded(const double lo[3], const double hi[3], int n, int capacity, int32_t threads)
{
    double c[3];
    if (!grid3d_sizing(lo, hi, n, c)) return nullptr;
    double e[3];
    for (int a = 0; a < 3; ++a) e[a] = hi[a] - lo[a];
    const int cells = static_cast<int>(c[0] * c[1] * c[2]);
    const int slots = capacity > 2 ? capacity : 2;
    grid3d *g = nullptr;
    if (threads >= 2 && cells >= 2 * GRID3D_CLEAR_CHUNK_CELLS) {
        // The heads cleared in ranges on the threads instead of zeroed by the
        // allocator on this one: the threads that fill the grid then find
        // them in memory.
        g = static_cast<grid3d *>(norvane_calloc(1, sizeof(grid3d)));
        if (!g) return nullptr;
        g->cell_count = cells;
        g->heads = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(cells) * sizeof(int32_t)));
        g->next = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(slots) + 1, sizeof(int32_t)));
        g->items = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(slots) + 1, sizeof(int32_t)));
        if (!g->heads || !g->next || !g->items) {
            chain_free(g);
            return nullptr;
        }
        g->capacity = slots;
        nv_parallel_ranges(threads, cells, nv_chunk_count(cells, GRID3D_CLEAR_CHUNK_CELLS, GRID3D_CLEAR_MAX_CHUNKS),
                           clear_heads, g->heads);  // never fails
    } else {
        g = chain_new<grid3d>(cells, slots);
        if (!g) return nullptr;
    }
    g->nx = static_cast<int>(c[0]);
    g->ny = static_cast<int>(c[1]);
    g->nz = static_cast<int>(c[2]);
    g->dx = e[0] / g->nx;
    g->dy = e[1] / g->ny;
    g->dz = e[2] / g->nz;
    g->xmin = lo[0];
    g->ymin = lo[1];
    g->zmin = lo[2];
    return g;
}

void grid3d_free(grid3d *g) { chain_free(g); }

int grid3d_insert_in_cell(grid3d *g, int cell, int item) { return chain_push(g, cell, item); }

int grid3d_insert_box(grid3d *g, const double lo[3], const double hi[3], int item)
{
    int c0[3], c1[3];
    grid3d_cell_of_point(g, lo, c0);
    grid3d_cell_of_point(g, hi, c1);
    return grid3d_insert_cells(g, c0, c1, item);
}

int grid3d_insert_cells(grid3d *g, const int c0[3], const int c1[3], int item)
{
    for (int i = c0[0]; i <= c1[0]; ++i)
        for (int j = c0[1]; j <= c1[1]; ++j)
            for (int k = c0[2]; k <= c1[2]; ++k) {
                const int status = chain_push(g, (i * g->ny + j) * g->nz + k, item);
                if (status != 0) return status;
            }
    return 0;
}

int grid3d_resize(grid3d *g, int capacity) { return chain_resize(g, capacity); }

namespace {

// Slabs of i cells that the threaded box insertion shares out.
constexpr int32_t GRID3D_FILL_SLABS = 16;
// Most entries of a uniform grid (the growth of chain_push stops below).
constexpr int64_t GRID3D_MAX_ENTRIES = 2147483645;

// Entries that a box of grid3d_insert_cell_boxes makes: one per cell, none
// for a box left out.
inline int64_t box_entry_count(const int32_t *c)
{
    if (c[0] < 0) return 0;
    return static_cast<int64_t>(c[3] - c[0] + 1) * (c[4] - c[1] + 1) * (c[5] - c[2] + 1);
}

// Boxes per run that the threaded insertion summarises, so that a slab
// passes over the runs of boxes that miss it.
constexpr int32_t GRID3D_FILL_RUN = 256;

// Runs of boxes summarised on one thread at a time.
constexpr int32_t GRID3D_COUNT_CHUNK_RUNS = 16;
constexpr int32_t GRID3D_COUNT_MAX_CHUNKS = 64;

// A run of boxes: the i of their cells, their entries and the entry of its
// first cell.
struct box_run {
    int32_t i_low, i_high;  // i_low > i_high for a run without cells
    int32_t first_entry;
    int64_t entries;
};

struct run_count {
    const grid3d *g;
    int32_t n;
    const int32_t *cells;
    box_run *runs;
};

// The i span and the entries of runs [begin, end).
int count_runs(void *argument, int32_t, int32_t begin, int32_t end)
{
    const run_count &job = *static_cast<const run_count *>(argument);
    for (int32_t r = begin; r < end; ++r) {
        box_run &run = job.runs[r];
        run.i_low = job.g->nx;
        run.i_high = -1;
        run.first_entry = 0;
        run.entries = 0;
        const int32_t b1 = std::min(job.n, (r + 1) * GRID3D_FILL_RUN);
        for (int32_t b = r * GRID3D_FILL_RUN; b < b1; ++b) {
            const int32_t *c = job.cells + 6 * static_cast<size_t>(b);
            if (c[0] < 0) continue;
            run.entries += box_entry_count(c);
            run.i_low = std::min(run.i_low, c[0]);
            run.i_high = std::max(run.i_high, c[3]);
        }
    }
    return 0;
}

struct box_fill {
    grid3d *g;
    int32_t n;
    const int32_t *cells;
    int first_item, step;
    int32_t first_entry;         // entry of the first cell of the first box
    const int32_t *slab_bounds;  // slab s holds the i of [bounds[s], bounds[s + 1])
    const box_run *runs;         // runs of GRID3D_FILL_RUN boxes, or null
};

// Pushes the entries of the cells of one slab that boxes [b0, b1) make,
// the first one numbered `base`.
void fill_slab_boxes(const box_fill &job, int32_t ia, int32_t ib, int32_t b0, int32_t b1, int32_t base)
{
    grid3d *g = job.g;
    const int32_t ny = g->ny, nz = g->nz;
    for (int32_t b = b0; b < b1; ++b) {
        const int32_t *c = job.cells + 6 * static_cast<size_t>(b);
        if (c[0] < 0) continue;
        const int32_t nj = c[4] - c[1] + 1, nk = c[5] - c[2] + 1, per_i = nj * nk;
        const int32_t i0 = std::max(c[0], ia), i1 = std::min(c[3], ib);
        if (i0 <= i1) {
            const int item = job.first_item + b * job.step;
            int32_t entry = base + (i0 - c[0]) * per_i;
            for (int32_t i = i0; i <= i1; ++i)
                for (int32_t j = c[1]; j <= c[4]; ++j) {
                    int32_t *heads = g->heads + (static_cast<size_t>(i) * ny + j) * nz;
                    for (int32_t k = c[2]; k <= c[5]; ++k) {
                        g->items[entry] = item;
                        g->next[entry] = heads[k];
                        heads[k] = entry++;
                    }
                }
        }
        base += (c[3] - c[0] + 1) * per_i;
    }
}

// Pushes the entries of the cells of slabs [begin, end): every box in order,
// its cells of the slab i outermost, k innermost, each entry numbered as the
// box-by-box insertion numbers it.  A cell belongs to one slab, so the chain
// of every cell gets its entries in the order of that insertion.
int fill_slabs(void *argument, int32_t, int32_t begin, int32_t end)
{
    const box_fill &job = *static_cast<const box_fill *>(argument);
    for (int32_t s = begin; s < end; ++s) {
        const int32_t ia = job.slab_bounds[s], ib = job.slab_bounds[s + 1] - 1;
        if (!job.runs) {
            fill_slab_boxes(job, ia, ib, 0, job.n, job.first_entry);
            continue;
        }
        for (int32_t b0 = 0; b0 < job.n; b0 += GRID3D_FILL_RUN) {
            const box_run &run = job.runs[b0 / GRID3D_FILL_RUN];
            if (run.i_high < ia || run.i_low > ib) continue;
            fill_slab_boxes(job, ia, ib, b0, std::min(job.n, b0 + GRID3D_FILL_RUN), run.first_entry);
        }
    }
    return 0;
}

// Brings the entry arrays of a grid without entries to capacity + 1 entries
// by new blocks: nothing of the old ones is kept but entry 0, and the copy
// of a reallocation would bring the first pages of the new blocks in on
// the calling thread.  0, or -5 with the grid as it was.
int replace_empty_entries(grid3d *g, int capacity)
{
    const size_t bytes = (static_cast<size_t>(capacity) + 1) * sizeof(int32_t);
    int32_t *next = static_cast<int32_t *>(norvane_malloc(bytes));
    int32_t *items = next ? static_cast<int32_t *>(norvane_malloc(bytes)) : nullptr;
    if (!items) {
        norvane_free(next);
        return -5;
    }
    norvane_free(g->next);
    norvane_free(g->items);
    g->next = next;
    g->items = items;
    g->next[0] = 0;
    g->items[0] = 0;
    g->capacity = capacity;
    return 0;
}

// Cuts [0, nx) into `slabs` slabs of about equal weight (weight[i]: the
// entries of the runs of boxes whose lowest cell has that i).
void balanced_slabs(const int64_t *weight, int32_t nx, int64_t total, int32_t slabs, int32_t *bounds)
{
    bounds[0] = 0;
    int32_t i = 0;
    int64_t below = 0;  // weight of the i below bounds[s]
    for (int32_t s = 1; s < slabs; ++s) {
        const int64_t target = total * s / slabs;
        while (i < nx && below + weight[i] <= target) below += weight[i++];
        bounds[s] = i;
    }
    bounds[slabs] = nx;
}

}  // namespace

int grid3d_insert_cell_boxes(grid3d *g, int32_t n, const int32_t *cells, int first_item, int step,
                             int32_t threads)
{
    // The runs of boxes are summarised on the threads, then numbered in order.
    const int32_t run_total = n / GRID3D_FILL_RUN + 1;
    box_run *runs = static_cast<box_run *>(norvane_malloc(static_cast<size_t>(run_total) * sizeof(box_run)));
    int64_t total = 0;
    if (runs) {
        run_count count{g, n, cells, runs};
        nv_parallel_ranges(threads, run_total,
                           nv_chunk_count(run_total, GRID3D_COUNT_CHUNK_RUNS, GRID3D_COUNT_MAX_CHUNKS), count_runs,
                           &count);  // count_runs never fails
        for (int32_t r = 0; r < run_total; ++r) {
            runs[r].first_entry = static_cast<int32_t>(std::min(g->count + total + 1, GRID3D_MAX_ENTRIES + 1));
            total += runs[r].entries;
        }
    } else {
        for (int32_t b = 0; b < n; ++b) total += box_entry_count(cells + 6 * static_cast<size_t>(b));
    }
    const int wanted = static_cast<int>(std::min(g->count + total, GRID3D_MAX_ENTRIES + 1));
    if (total == 0 || g->count + total > GRID3D_MAX_ENTRIES ||
        (wanted > g->capacity && (g->count == 0 ? replace_empty_entries(g, wanted) : chain_reserve(g, wanted)) != 0)) {
        norvane_free(runs);
        return total == 0 ? 0 : -5;
    }
    // On threads, slabs of about equal entries, each run of boxes counted at
    // its lowest i: only the sharing out depends on it, not the entries.
    int32_t bounds[GRID3D_FILL_SLABS + 1] = {0, g->nx};
    int32_t slabs = 1;
    int64_t *weight = nullptr;
    if (threads >= 2 && g->nx >= 2 && runs)
        weight = static_cast<int64_t *>(norvane_calloc(static_cast<size_t>(g->nx), sizeof(int64_t)));
    if (weight) {
        for (int32_t r = 0; r < run_total; ++r)
            if (runs[r].entries) weight[runs[r].i_low] += runs[r].entries;
        slabs = std::min(GRID3D_FILL_SLABS, g->nx);
        balanced_slabs(weight, g->nx, total, slabs, bounds);
        norvane_free(weight);
    }
    if (slabs > 1) {
        // Every slab reads and writes cell heads and entries all over the
        // arrays: their fresh pages come in first, in ranges per thread.
        nv_touch_pages(threads, g->heads, static_cast<size_t>(g->cell_count) * sizeof(int32_t));
        nv_touch_pages(threads, g->next + g->count + 1, static_cast<size_t>(total) * sizeof(int32_t));
        nv_touch_pages(threads, g->items + g->count + 1, static_cast<size_t>(total) * sizeof(int32_t));
    }
    box_fill job{g, n, cells, first_item, step, g->count + 1, bounds, runs};
    nv_parallel_ranges(threads, slabs, slabs, fill_slabs, &job);  // fill_slabs never fails
    norvane_free(runs);
    g->count = wanted;
    return 0;
}

int grid3d_box_iter_begin(grid3d_box_iter *it, const double lo[3], const double hi[3])
{
    int c[3];
    grid3d_cell_of_point(it->grid, lo, c);
    it->i0 = c[0];
    it->j0 = c[1];
    it->k0 = c[2];
    grid3d_cell_of_point(it->grid, hi, c);
    it->i1 = c[0];
    it->j1 = c[1];
    it->k1 = c[2];
    it->i = it->i0;
    it->j = it->j0;
    it->k = it->k0;
    it->current = 0;
    return 0;
}

int grid3d_cell_near_point(const grid3d *g, int i, int j, int k, const double point[3],
                           double d)
{
    // Distance from the point to the region that the cell's items may
    // occupy: the cell's box, open to the outside on the border of the grid
    // (points beyond the grid box are kept in the border cells).
    const int index[3] = {i, j, k};
    const int cells[3] = {g->nx, g->ny, g->nz};
    const double lower[3] = {g->xmin, g->ymin, g->zmin};
    const double edge[3] = {g->dx, g->dy, g->dz};
    double d2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double x = point[a];
        if (index[a] > 0) {
            const double lo = lower[a] + index[a] * edge[a];
            if (x < lo) d2 += (lo - x) * (lo - x);
        }
        if (index[a] < cells[a] - 1) {
            const double hi = lower[a] + (index[a] + 1) * edge[a];
            if (x > hi) d2 += (x - hi) * (x - hi);
        }
    }
    return d2 <= d * d + 0.5 * std::fmin(g->dx, std::fmin(g->dy, g->dz)) ? 1 : 0;
}

namespace {

struct nearest_search {
    const grid3d *g;
    const double *point;
    grid3d_distance_fn distance;
    void *user;
    double best;
    int best_item;
    int found;
};

// Scans every item of one cell; -1 when the distance function fails.
int scan_cell(nearest_search *s, int i, int j, int k)
{
    const grid3d *g = s->g;
    for (int e = g->heads[(i * g->ny + j) * g->nz + k]; e; e = g->next[e]) {
        double d;
        if (s->distance(s->point, g->items[e], &d, s->user) != 0) return -1;
        if (d < s->best) {
            s->best = d;
            s->best_item = g->items[e];
            s->found = 1;
        }
    }
    return 0;
}

// Visits the cells of [ia, ib] x [ja, jb] x [ka, kb] clipped to the grid;
// near_any is set when one of them was near and scanned.
int scan_block(nearest_search *s, int ia, int ib, int ja, int jb, int ka, int kb, bool *near_any)
{
    const grid3d *g = s->g;
    if (ia < 0) ia = 0;
    if (ja < 0) ja = 0;
    if (ka < 0) ka = 0;
    if (ib > g->nx - 1) ib = g->nx - 1;
    if (jb > g->ny - 1) jb = g->ny - 1;
    if (kb > g->nz - 1) kb = g->nz - 1;
    for (int i = ia; i <= ib; ++i)
        for (int j = ja; j <= jb; ++j)
            for (int k = ka; k <= kb; ++k) {
                if (!grid3d_cell_near_point(g, i, j, k, s->point, s->best)) continue;
                *near_any = true;
                if (scan_cell(s, i, j, k) != 0) return -1;
            }
    return 0;
}

}  // namespace

int grid3d_find_nearest(const grid3d *g, const double point[3], double dmax, int *found_out,
                        int *item_out, double *distance_out, grid3d_distance_fn distance,
                        void *user)
{
    nearest_search s = {g, point, distance, user,
                        dmax < 0.0 ? std::numeric_limits<double>::infinity() : dmax, -1, 0};
    int c[3];
    grid3d_cell_of_point(g, point, c);
    if (scan_cell(&s, c[0], c[1], c[2]) != 0) return -1;
    const int i = c[0], j = c[1], k = c[2];
    for (int L = 1;; ++L) {
        bool near_any = false;
        // The six faces of the shell: i faces whole, j faces with i strictly
        // inside, k faces with i and j strictly inside.
        if (i - L >= 0 && scan_block(&s, i - L, i - L, j - L, j + L, k - L, k + L, &near_any))
            return -1;
        if (i + L < g->nx && scan_block(&s, i + L, i + L, j - L, j + L, k - L, k + L, &near_any))
            return -1;
        if (j - L >= 0 &&
            scan_block(&s, i - L + 1, i + L - 1, j - L, j - L, k - L, k + L, &near_any))
            return -1;
        if (j + L < g->ny &&
            scan_block(&s, i - L + 1, i + L - 1, j + L, j + L, k - L, k + L, &near_any))
            return -1;
        if (k - L >= 0 &&
            scan_block(&s, i - L + 1, i + L - 1, j - L + 1, j + L - 1, k - L, k - L, &near_any))
            return -1;
        if (k + L < g->nz &&
            scan_block(&s, i - L + 1, i + L - 1, j - L + 1, j + L - 1, k + L, k + L, &near_any))
            return -1;
        if (!near_any) break;
    }
    *found_out = s.found;
    *item_out = s.best_item;
    *distance_out = s.best;
    return 0;
}

// ---------------------------------------------------------------- bgrid

namespace {

// Grows a full record array to trunc(1.2 capacity + 11) and appends a zeroed
// record; 0 when memory runs out.
template <class R>
uint32_t bgrid_append(R **array, uint32_t *count, uint32_t *capacity)
{
    if (*count >= *capacity) {
        const double grown = std::floor(1.2 * *capacity + 11.0);
        if (grown > 4294967295.0) return 0;
        const uint32_t cap = static_cast<uint32_t>(grown);
        R *a = static_cast<R *>(norvane_realloc(*array, static_cast<size_t>(cap) * sizeof(R)));
        if (!a) return 0;
        std::memset(a + *capacity, 0, static_cast<size_t>(cap - *capacity) * sizeof(R));
        *array = a;
        *capacity = cap;
    }
    std::memset(&(*array)[*count], 0, sizeof(R));
    return (*count)++;
}

template <class R>
int bgrid_set_capacity(R **array, uint32_t *count, uint32_t *capacity, uint32_t want)
{
    if (want == 0) {
        norvane_free(*array);
        *array = nullptr;
        *count = 0;
        *capacity = 0;
        return 0;
    }
    R *a = static_cast<R *>(norvane_realloc(*array, static_cast<size_t>(want) * sizeof(R)));
    if (!a) return -1;
    if (want > *capacity)
        std::memset(a + *capacity, 0, static_cast<size_t>(want - *capacity) * sizeof(R));
    *array = a;
    *capacity = want;
    if (*count > want) *count = want;
    return 0;
}

}  // namespace

int bgrid_level_init(bgrid_level *level, const double lo[3], const double hi[3], uint32_t budget)
{
    double e[3];
    for (int a = 0; a < 3; ++a) e[a] = hi[a] - lo[a];
    const double tolerance = 0.001 * std::fmax(e[0], std::fmax(e[1], e[2]));
    int dims = 0;
    double volume = 1.0;
    for (int a = 0; a < 3; ++a) {
        level->origin[a] = lo[a];
        if (e[a] > tolerance) {
            ++dims;
            volume *= e[a];
        }
    }
    if (volume < 0.0) volume = 1.0;
    const double cap = budget > 0 ? static_cast<double>(budget) : 1.0;
    double c = 1.0;
    if (dims > 0) {
        const double s = std::pow(volume / cap, 1.0 / dims);
        c = s > 0.0 ? 1.0 / s : 1.0;
    }
    // Fewer cells along every axis until the budget holds; an axis keeps at
    // least one cell (a flat axis has exactly one).
    uint32_t cells[3];
    double total = 0.0;
    for (double m = 0.0;; m += 1.0) {
        total = 1.0;
        for (int a = 0; a < 3; ++a) {
            const double want = std::ceil(c * e[a]);
            const double n = want > m ? want - m : 1.0;
            cells[a] = n < 4294967295.0 ? static_cast<uint32_t>(n) : 4294967295u;
            total *= cells[a];
        }
        if (total <= cap) break;
    }
    for (int a = 0; a < 3; ++a) {
        level->cells_per_axis[a] = cells[a];
        level->inverse_size[a] = e[a] > 0.0 ? cells[a] / e[a] : 1.0;
    }
    norvane_free(level->cells);
    level->cells = nullptr;
    level->cell_count = 0;
    level->countdown = 0;
    const uint32_t count = static_cast<uint32_t>(total);
    level->cells = static_cast<uint32_t *>(norvane_calloc(count, sizeof(uint32_t)));
    if (!level->cells) return -1;
    level->cell_count = count;
    return 0;
}

uint32_t bgrid_cell_index(const bgrid_level *level, const double p[3], uint32_t ijk_out[3])
{
    for (int a = 0; a < 3; ++a) {
        const double t = p[a] - level->origin[a];
        uint32_t index = 0;
        if (t > 0.0) {
            const double f = std::floor(t * level->inverse_size[a]);
            const double last = level->cells_per_axis[a] - 1.0;
            index = static_cast<uint32_t>(f < last ? f : last);
        }
        ijk_out[a] = index;
    }
    return (ijk_out[0] * level->cells_per_axis[1] + ijk_out[1]) * level->cells_per_axis[2] +
           ijk_out[2];
}

uint32_t bgrid_add_node(bgrid *g)
{
    return bgrid_append(&g->nodes, &g->node_count, &g->node_capacity);
}

uint32_t bgrid_add_item(bgrid *g)
{
    return bgrid_append(&g->items, &g->item_count, &g->item_capacity);
}

uint32_t bgrid_add_level(bgrid *g)
{
    return bgrid_append(&g->levels, &g->level_count, &g->level_capacity);
}

int bgrid_resize_items(bgrid *g, uint32_t capacity)
{
    return bgrid_set_capacity(&g->items, &g->item_count, &g->item_capacity, capacity);
}

int bgrid_resize_levels(bgrid *g, uint32_t capacity)
{
    // Levels dropped by the new capacity release their cells.
    for (uint32_t l = capacity; l < g->level_count; ++l) {
        norvane_free(g->levels[l].cells);
        g->levels[l].cells = nullptr;
    }
    if (capacity < g->level_count) g->level_count = capacity;
    return bgrid_set_capacity(&g->levels, &g->level_count, &g->level_capacity, capacity);
}

void bgrid_free_contents(bgrid *g)
{
    if (!g) return;
    for (uint32_t l = 0; l < g->level_count; ++l) norvane_free(g->levels[l].cells);
    norvane_free(g->levels);
    norvane_free(g->nodes);
    norvane_free(g->items);
    g->levels = nullptr;
    g->nodes = nullptr;
    g->items = nullptr;
    g->level_count = g->level_capacity = 0;
    g->node_count = g->node_capacity = 0;
    g->item_count = g->item_capacity = 0;
}

bgrid *bgrid_new(const double lo[3], const double hi[3], uint32_t n, void *user)
{
    bgrid *g = static_cast<bgrid *>(norvane_calloc(1, sizeof(bgrid)));
    if (!g) return nullptr;
    g->user = user;
    g->node_limit = BGRID_NODE_LIMIT;
    g->top_cells = 125000;
    g->expected_items = n;
    g->sublevel_cells = 64;
    g->refine_count = 11;
    g->max_depth = 3;
    g->refine_mode = 3;
    const uint32_t nodes = n / 11 + 1;
    g->nodes = static_cast<bgrid_node *>(norvane_calloc(nodes, sizeof(bgrid_node)));
    g->items = n ? static_cast<bgrid_item *>(norvane_calloc(n, sizeof(bgrid_item))) : nullptr;
    g->levels = static_cast<bgrid_level *>(norvane_calloc(11, sizeof(bgrid_level)));
    if (!g->nodes || (n && !g->items) || !g->levels) {
        bgrid_free_contents(g);
        norvane_free(g);
        return nullptr;
    }
    g->node_capacity = nodes;
    g->item_capacity = n;
    g->level_capacity = 11;
    g->node_count = 1;
    g->item_count = 1;
    g->level_count = 1;
    if (bgrid_level_init(&g->levels[0], lo, hi, g->top_cells) != 0) {
        bgrid_free_contents(g);
        norvane_free(g);
        return nullptr;
    }
    return g;
}
