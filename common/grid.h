// Bucket grids: which items lie near a box, a segment or a point.
//
// `grid2d`: a uniform grid over a uv box, with a box iterator and a walk
// along a segment.  `grid3d`: a uniform 3D grid with a box iterator and a
// nearest-item search by growing shells.  `bgrid`: a multi-level 3D grid
// whose crowded cells are refined into small sub-grids; this file gives its
// records, levels and storage, its users insert, refine and query.
//
// Items are integers chosen by the caller; a grid stores an item once in
// every cell it was inserted into and never interprets it.  In the uniform
// grids each cell is a chain of entries (numbered from 1, newest first):
// heads[cell] is the first entry, next[entry] the following one (0 ends the
// chain) and items[entry] the item.  A point outside the grid box falls into
// the nearest border cell; an axis of zero extent has one cell, index 0.
//
// Iterators and walks: the caller sets their `grid` field, then calls the
// begin function.
#ifndef NORVANE_COMMON_GRID_H
#define NORVANE_COMMON_GRID_H

#include <cstdint>

// Uniform uv grid.  Cell (i, j) has number i * ny + j.
struct grid2d {
    int32_t nx, ny;      // cells along u and v, each at least 1
    double du, dv;       // cell edges
    double umin, vmin;   // lower corner of the grid box
    int32_t cell_count;  // cell heads (at least nx * ny)
    int32_t count;       // entries in use
    int32_t capacity;    // entries available
    double tolerance;    // widening of every inserted box
    int32_t *heads;      // cell_count entry numbers, 0 for an empty cell
    int32_t *next;       // capacity + 1 links, link 0 is 0
    int32_t *items;      // capacity + 1 item values
};

struct grid2d_box_iter {
    const grid2d *grid;
    int32_t i0, j0, i1, j1;  // cells of the box's corners
    int32_t i, j;            // current cell
    int32_t current;         // current entry, 0 before the cell's first one
};

struct grid2d_walk {
    const grid2d *grid;
    double P[2], Q[2];  // the segment
    double length2;     // |PQ|^2
    double point[2];    // current point of the walk
    int32_t steps;      // steps taken
    double planned_steps;  // steps from P to Q; the walk never takes more
    double step[2];     // step vector
    int32_t previous_i, previous_j;
    int32_t entered_i, entered_j;  // -1 before the first cell
    int32_t scanned_i, scanned_j;
    int32_t current;  // current entry
    int32_t corner;   // 0, 1 or 2: corner cell of a diagonal move being scanned
    int32_t final_i, final_j;  // the cell of Q when no point past it changes cells, else -1
};

// A grid over [lo, hi] sized for about n items (at most 1.3 n cells), with
// room for max(capacity, 2) items; null when n < 1 or memory runs out.
grid2d *grid2d_new(const double lo[2], const double hi[2], int n, int capacity,
                   double tolerance);
void grid2d_free(grid2d *g);

// Writes the cell (i, j) of a point to cell_out and returns its number.
int grid2d_cell_of_point(const grid2d *g, double u, double v, int cell_out[2]);

// Pushes the item at the head of the cell's chain; 0, or -5 when memory runs
// out (the grid keeps what it held).
int grid2d_insert_in_cell(grid2d *g, int cell, int item);

// Inserts the item into every cell of [lo, hi] widened by the tolerance, i
// outermost; 0 or the first error.
int grid2d_insert_box(grid2d *g, const double lo[2], const double hi[2], int item);

// Brings the item arrays to capacity + 1 entries; a capacity below 1 releases
// them and empties the grid, a capacity below the entries in use keeps them.
// 0 or -5.
int grid2d_resize(grid2d *g, int capacity);

// The entries of the cells covering [lo, hi], j fastest; an item inserted
// into several of these cells comes once per cell.  next gives an entry (its
// item is grid->items[entry]), 0 at the end.
int grid2d_box_iter_begin(grid2d_box_iter *it, const double lo[2], const double hi[2]);
int grid2d_box_iter_next(grid2d_box_iter *it);

// Walk along the segment PQ in steps of at most 0.8 of the smaller cell
// edge.  next_cell: 1 when the walk entered a cell (the first call gives the
// cell of P), 0 when it is over (after the cell of Q).  next_item: the next
// entry of the cells of the last move (after a diagonal move, the cells
// (entered i, previous j) and (previous i, entered j) follow the entered
// one), 0 when they are exhausted.
int grid2d_walk_begin(grid2d_walk *w, const double P[2], const double Q[2]);
int grid2d_walk_next_cell(grid2d_walk *w);
int grid2d_walk_next_item(grid2d_walk *w);

// Uniform 3D grid.  Cell (i, j, k) has number (i * ny + j) * nz + k.
struct grid3d {
    int32_t nx, ny, nz;
    double dx, dy, dz;
    double xmin, ymin, zmin;
    int32_t cell_count;
    int32_t count;
    int32_t capacity;
    int32_t *heads;
    int32_t *next;
    int32_t *items;
};

struct grid3d_box_iter {
    const grid3d *grid;
    int32_t i0, j0, k0, i1, j1, k1;
    int32_t i, j, k;
    int32_t current;
};

// Distance from a point to an item: 0 with *distance_out set, non-zero on
// failure.
typedef int (*grid3d_distance_fn)(const double point[3], int item, double *distance_out,
                                  void *user);

// A grid over [lo, hi] for about n items with room for max(capacity, 2);
// null when n < 1 or memory runs out.
grid3d *grid3d_new(const double lo[3], const double hi[3], int n, int capacity);
// The cells along x, y and z of the grid that grid3d_new makes for these
// arguments; false when it makes none for them.
bool grid3d_dimensions(const double lo[3], const double hi[3], int n, int32_t dims[3]);
// The same grid, its cell heads cleared on up to `threads` threads (in
// fixed ranges) when there are many of them.
grid3d *grid3d_new_threaded(const double lo[3], const double hi[3], int n, int capacity, int32_t threads);
void grid3d_free(grid3d *g);

// Cell index along one axis: truncation of (x - lo) / d clamped to
// [0, n - 1]; an axis without a positive cell edge has the single index 0.
// (Inline, as the cell lookup below: the grids' users find the cells of
// every box they enter or scan.)
inline int grid_axis_cell(double x, double lo, double d, int n)
{
    if (!(d > 0.0)) return 0;
    const double t = (x - lo) / d;
    if (!(t > 0.0)) return 0;
    if (t >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<int>(t);
}

inline int grid3d_cell_of_point(const grid3d *g, const double p[3], int ijk_out[3])
{
    ijk_out[0] = grid_axis_cell(p[0], g->xmin, g->dx, g->nx);
    ijk_out[1] = grid_axis_cell(p[1], g->ymin, g->dy, g->ny);
    ijk_out[2] = grid_axis_cell(p[2], g->zmin, g->dz, g->nz);
    return (ijk_out[0] * g->ny + ijk_out[1]) * g->nz + ijk_out[2];
}
int grid3d_insert_in_cell(grid3d *g, int cell, int item);
// Every cell of [lo, hi] (no widening), i outermost, k innermost.
int grid3d_insert_box(grid3d *g, const double lo[3], const double hi[3], int item);
// The same over the cells c0 to c1 (grid3d_cell_of_point of the box's
// corners).
int grid3d_insert_cells(grid3d *g, const int c0[3], const int c1[3], int item);
int grid3d_resize(grid3d *g, int capacity);

// Inserts the boxes 0 to n - 1 given by their cells, 6 per box (the cells of
// the low and high corners, as grid3d_cell_of_point finds them; a box whose
// first cell is negative is left out), box b as item first_item + b * step:
// the same entries, entry numbers and chains as grid3d_insert_cells called
// box after box.  The boxes are counted by runs on `threads` threads, the
// room is made once, then (on at least 2 threads) the cells are shared out
// by slabs of i, each slab taking the boxes in order.  0, or -5 when memory
// runs out (nothing inserted).
int grid3d_insert_cell_boxes(grid3d *g, int32_t n, const int32_t *cells, int first_item, int step,
                             int32_t threads);

// Cells visited k fastest, then j, then i.  (next is inline: the scans of
// the post-processor call it once per entry of their cells.)
int grid3d_box_iter_begin(grid3d_box_iter *it, const double lo[3], const double hi[3]);
inline int grid3d_box_iter_next(grid3d_box_iter *it)
{
    const grid3d *g = it->grid;
    if (it->current < 0) return 0;  // already exhausted
    it->current = it->current ? g->next[it->current] : g->heads[(it->i * g->ny + it->j) * g->nz + it->k];
    while (!it->current) {
        if (it->k < it->k1) {
            ++it->k;
        } else if (it->j < it->j1) {
            ++it->j;
            it->k = it->k0;
        } else if (it->i < it->i1) {
            ++it->i;
            it->j = it->j0;
            it->k = it->k0;
        } else {
            it->current = -1;
            return 0;
        }
        it->current = g->heads[(it->i * g->ny + it->j) * g->nz + it->k];
    }
    return it->current;
}

// 1 when cell (i, j, k) may hold an item within distance d of the point: the
// squared distance from the point to the cell (to its box, open to the
// outside on the border of the grid) is at most d^2 + 0.5 min(dx, dy, dz).
int grid3d_cell_near_point(const grid3d *g, int i, int j, int k, const double point[3],
                           double d);

// The item nearest to the point by the caller's distance, among the items
// closer than dmax (no bound when dmax is negative): the point's cell, then
// shells of cells at growing Chebyshev distance until a shell has no near
// cell.  *found_out 1 with the item and its distance, or 0 with item -1 and
// the bound.  0, or -1 when the distance function fails (outputs unset).
int grid3d_find_nearest(const grid3d *g, const double point[3], double dmax, int *found_out,
                        int *item_out, double *distance_out, grid3d_distance_fn distance,
                        void *user);

// Multi-level 3D grid.  A cell holds 0 (empty), a node number, or, above
// node_limit, the sub-level numbered 2147483647 - value.
struct bgrid_level {
    double origin[3];
    double inverse_size[3];  // cells per unit length along each axis
    uint32_t cells_per_axis[3];
    uint32_t countdown;  // refinement countdown, kept by the grid's users
    uint32_t cell_count;
    uint32_t *cells;
};

struct bgrid_node {
    uint32_t item_count;
    uint32_t first_item;
};

struct bgrid_item {
    uint32_t value;
    uint32_t next;  // next item of the same node
};

struct bgrid {
    bgrid_level *levels;
    bgrid_node *nodes;
    bgrid_item *items;
    void *user;
    uint32_t node_count, node_capacity;  // node 0 is reserved
    uint32_t item_count, item_capacity;  // item 0 is reserved
    uint32_t level_count, level_capacity;
    uint32_t node_limit;      // 1073741823
    uint32_t top_cells;       // 125000: cell budget of level 0
    uint32_t expected_items;  // n given at creation
    uint32_t sublevel_cells;  // 64: cell budget of a sub-level
    uint32_t refine_count;    // 11: a node with more items may be refined
    uint32_t max_depth;       // 3
    uint32_t refine_mode;     // 3: refinement switch, on when not 0
};

#define BGRID_NODE_LIMIT 1073741823u
#define BGRID_SUBLEVEL_BASE 2147483647u

// A grid for n items over [lo, hi] with level 0 set up for top_cells cells;
// null on failure, with everything released.
bgrid *bgrid_new(const double lo[3], const double hi[3], uint32_t n, void *user);

// Sets up a level over [lo, hi] for at most `budget` cells: axes thinner than
// 0.001 of the largest extent get one cell and the budget is spread over the
// others (a budget of 0 counts as 1).  0, or -1 when the cell array cannot be
// allocated.
int bgrid_level_init(bgrid_level *level, const double lo[3], const double hi[3],
                     uint32_t budget);

// Writes the cell indices of a point (clamped to the level) and returns the
// cell number.
uint32_t bgrid_cell_index(const bgrid_level *level, const double p[3], uint32_t ijk_out[3]);

// Append a zeroed record and return its number, growing a full array to
// trunc(1.2 capacity + 11); 0 when memory runs out.
uint32_t bgrid_add_node(bgrid *g);
uint32_t bgrid_add_item(bgrid *g);
uint32_t bgrid_add_level(bgrid *g);

// Set the capacity (new records zeroed, records beyond it dropped); 0
// releases the array and zeroes the count.  0 or -1.
int bgrid_resize_items(bgrid *g, uint32_t capacity);
int bgrid_resize_levels(bgrid *g, uint32_t capacity);

// Releases the nodes, items, every level's cells and the levels, not the
// record.
void bgrid_free_contents(bgrid *g);

#endif
