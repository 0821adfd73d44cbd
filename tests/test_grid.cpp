// Bucket grids: sizing, insertion, box iteration, the segment walk, the
// nearest-item search and the multi-level grid's storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "common/grid.h"
#include "common/random.h"
#include "norvane/alloc.h"
#include "support/test_util.h"

namespace {

double uniform(nv_rand *r) { return nv_rand_next(r) / 32767.0; }

struct grid2d_deleter {
    void operator()(grid2d *g) const { grid2d_free(g); }
};
struct grid3d_deleter {
    void operator()(grid3d *g) const { grid3d_free(g); }
};
using grid2d_ptr = std::unique_ptr<grid2d, grid2d_deleter>;
using grid3d_ptr = std::unique_ptr<grid3d, grid3d_deleter>;

grid2d_ptr make_grid2d(double u0, double v0, double u1, double v1, int n, int capacity = 2,
                       double tolerance = 0.0)
{
    const double lo[2] = {u0, v0}, hi[2] = {u1, v1};
    return grid2d_ptr(grid2d_new(lo, hi, n, capacity, tolerance));
}

// Items of one cell in chain order.
std::vector<int> cell_items(const grid2d *g, int i, int j)
{
    std::vector<int> items;
    for (int e = g->heads[i * g->ny + j]; e; e = g->next[e]) items.push_back(g->items[e]);
    return items;
}

TEST(grid2d, sizing_square_flat_and_point_boxes)
{
    auto square = make_grid2d(0, 0, 10, 10, 100);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->nx, 10);
    EXPECT_EQ(square->ny, 10);
    EXPECT_EQ(square->cell_count, 100);
    EXPECT_DOUBLE_EQ(square->du, 1.0);
    EXPECT_EQ(square->capacity, 2);

    // Long box: the cell count stays within 1.3 n.
    auto thin = make_grid2d(0, 0, 1000, 1, 50, 7);
    ASSERT_TRUE(thin);
    EXPECT_LE(thin->nx * thin->ny, 65);
    EXPECT_LE(thin->nx * thin->ny, thin->cell_count);
    EXPECT_EQ(thin->capacity, 7);

    // Flat box: a one-cell axis whose edge is 0.001 of the other one.
    auto flat = make_grid2d(0, 0, 10, 0, 100);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->nx, 100);
    EXPECT_EQ(flat->ny, 1);
    EXPECT_DOUBLE_EQ(flat->du, 0.1);
    EXPECT_DOUBLE_EQ(flat->dv, 0.0001);
    auto flat_u = make_grid2d(0, 0, 0, 10, 100);
    ASSERT_TRUE(flat_u);
    EXPECT_EQ(flat_u->nx, 1);
    EXPECT_DOUBLE_EQ(flat_u->du, 0.0001);

    // A single point: one cell, every point in it.
    auto point = make_grid2d(3, 3, 3, 3, 10);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->nx * point->ny, 1);
    int c[2];
    EXPECT_EQ(grid2d_cell_of_point(point.get(), 100, -100, c), 0);

    EXPECT_FALSE(make_grid2d(0, 0, 1, 1, 0));
}

TEST(grid2d, points_and_boxes_outside_fall_into_border_cells)
{
    auto g = make_grid2d(0, 0, 10, 10, 100);
    ASSERT_TRUE(g);
    int c[2];
    EXPECT_EQ(grid2d_cell_of_point(g.get(), -5, 3.5, c), 3);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[1], 3);
    EXPECT_EQ(grid2d_cell_of_point(g.get(), 42, 10, c), 99);
    EXPECT_EQ(grid2d_cell_of_point(g.get(), 9.999, -0.5, c), 90);

    const double lo[2] = {20, 2.5}, hi[2] = {30, 3.5};
    ASSERT_EQ(grid2d_insert_box(g.get(), lo, hi, 7), 0);
    EXPECT_EQ(cell_items(g.get(), 9, 2), std::vector<int>{7});
    EXPECT_EQ(cell_items(g.get(), 9, 3), std::vector<int>{7});
    EXPECT_EQ(g->count, 2);
}

TEST(grid2d, tolerance_widens_boxes_and_capacity_grows)
{
    auto g = make_grid2d(0, 0, 10, 10, 100, 2, 0.25);
    ASSERT_TRUE(g);
    const double lo[2] = {1.1, 1.1}, hi[2] = {1.9, 1.9};
    ASSERT_EQ(grid2d_insert_box(g.get(), lo, hi, 1), 0);
    EXPECT_EQ(g->count, 9);  // cells 0..2 in both directions
    EXPECT_EQ(g->capacity, 23);
    for (int k = 0; k < 15; ++k) ASSERT_EQ(grid2d_insert_in_cell(g.get(), 55, 100 + k), 0);
    EXPECT_EQ(g->count, 24);
    EXPECT_EQ(g->capacity, 44);
    std::vector<int> newest_first;
    for (int k = 14; k >= 0; --k) newest_first.push_back(100 + k);
    EXPECT_EQ(cell_items(g.get(), 5, 5), newest_first);

    // Releasing the entries empties the grid; it then grows again from 0.
    ASSERT_EQ(grid2d_resize(g.get(), 0), 0);
    EXPECT_EQ(g->count, 0);
    EXPECT_EQ(g->heads[55], 0);
    ASSERT_EQ(grid2d_insert_in_cell(g.get(), 3, 9), 0);
    EXPECT_EQ(g->capacity, 21);
    EXPECT_EQ(cell_items(g.get(), 0, 3), std::vector<int>{9});
    ASSERT_EQ(grid2d_resize(g.get(), 100), 0);
    EXPECT_EQ(g->capacity, 100);
    EXPECT_EQ(cell_items(g.get(), 0, 3), std::vector<int>{9});
}

TEST(grid2d, box_iterator_visits_cells_j_fastest_newest_first)
{
    auto g = make_grid2d(0, 0, 10, 10, 100);
    ASSERT_TRUE(g);
    // Item 10 i + j + 1 in cell (i, j), twice in cell (3, 4).
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) ASSERT_EQ(grid2d_insert_in_cell(g.get(), i * 10 + j, 10 * i + j + 1), 0);
    ASSERT_EQ(grid2d_insert_in_cell(g.get(), 34, 1000), 0);

    grid2d_box_iter it;
    it.grid = g.get();
    const double lo[2] = {2.5, 3.5}, hi[2] = {3.5, 5.5};
    ASSERT_EQ(grid2d_box_iter_begin(&it, lo, hi), 0);
    std::vector<int> seen;
    for (int e; (e = grid2d_box_iter_next(&it));) seen.push_back(g->items[e]);
    const std::vector<int> expected = {24, 25, 26, 34, 1000, 35, 36};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(grid2d_box_iter_next(&it), 0);

    // An empty grid yields nothing.
    auto empty = make_grid2d(0, 0, 1, 1, 10);
    it.grid = empty.get();
    const double all_lo[2] = {-1, -1}, all_hi[2] = {2, 2};
    grid2d_box_iter_begin(&it, all_lo, all_hi);
    EXPECT_EQ(grid2d_box_iter_next(&it), 0);
}

// Every cell entered by a walk, with the corner cells it scans after a
// diagonal move.
struct walk_trace {
    std::vector<std::pair<int, int>> entered;
    std::vector<int> items;
};

walk_trace walk(const grid2d *g, double pu, double pv, double qu, double qv)
{
    grid2d_walk w;
    w.grid = g;
    const double P[2] = {pu, pv}, Q[2] = {qu, qv};
    grid2d_walk_begin(&w, P, Q);
    walk_trace trace;
    while (grid2d_walk_next_cell(&w)) {
        trace.entered.emplace_back(w.entered_i, w.entered_j);
        for (int e; (e = grid2d_walk_next_item(&w));) trace.items.push_back(g->items[e]);
        if (trace.entered.size() > 100000) break;
    }
    return trace;
}

// A grid whose every cell (i, j) holds the item i * ny + j.
grid2d_ptr numbered_grid(double u0, double v0, double u1, double v1, int n)
{
    auto g = make_grid2d(u0, v0, u1, v1, n);
    for (int c = 0; g && c < g->nx * g->ny; ++c) {
        if (grid2d_insert_in_cell(g.get(), c, c) != 0) return nullptr;
    }
    return g;
}

TEST(grid2d_walk, short_walks_end_after_the_cell_of_q)
{
    auto g = numbered_grid(0, 0, 10, 10, 100);
    ASSERT_TRUE(g);
    walk_trace inside = walk(g.get(), 4.2, 4.2, 4.6, 4.3);
    EXPECT_EQ(inside.entered, (std::vector<std::pair<int, int>>{{4, 4}}));
    EXPECT_EQ(inside.items, std::vector<int>{44});

    walk_trace across = walk(g.get(), 4.8, 4.5, 5.3, 4.5);
    EXPECT_EQ(across.entered, (std::vector<std::pair<int, int>>{{4, 4}, {5, 4}}));
    EXPECT_EQ(across.items, (std::vector<int>{44, 54}));

    walk_trace point = walk(g.get(), 7.5, 1.5, 7.5, 1.5);
    EXPECT_EQ(point.entered.size(), 1u);
}

TEST(grid2d_walk, walks_that_cannot_reach_q_still_end)
{
    auto g = numbered_grid(0, 0, 10, 10, 100);
    ASSERT_TRUE(g);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A non-finite end: only the cell of P.
    EXPECT_EQ(walk(g.get(), 1.5, 1.5, nan, 1.5).entered.size(), 1u);
    EXPECT_EQ(walk(g.get(), 1.5, 1.5, inf, 1.5).entered.size(), 1u);
}

TEST(grid2d_walk, diagonal_move_scans_both_corner_cells_after_the_entered_one)
{
    auto g = numbered_grid(0, 0, 10, 10, 100);
    ASSERT_TRUE(g);
    // Through the corner (1, 1) of cells (0, 0), (1, 0), (0, 1), (1, 1).
    walk_trace t = walk(g.get(), 0.5, 0.5, 1.5, 1.5);
    ASSERT_EQ(t.entered, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));
    // Cell (1, 1), then (entered i, previous j) = (1, 0), then (0, 1).
    EXPECT_EQ(t.items, (std::vector<int>{0, 11, 10, 1}));

    // An empty first corner cell is skipped.
    auto h = make_grid2d(0, 0, 10, 10, 100);
    ASSERT_EQ(grid2d_insert_in_cell(h.get(), 1, 77), 0);
    walk_trace u = walk(h.get(), 0.5, 0.5, 1.5, 1.5);
    EXPECT_EQ(u.items, std::vector<int>{77});
}

// The cells that the segment really crosses, by fine sampling.
std::set<int> crossed_cells(const grid2d *g, double pu, double pv, double qu, double qv)
{
    std::set<int> cells;
    const int samples = 20000;
    for (int s = 0; s <= samples; ++s) {
        const double t = static_cast<double>(s) / samples;
        int c[2];
        cells.insert(grid2d_cell_of_point(g, pu + t * (qu - pu), pv + t * (qv - pv), c));
    }
    return cells;
}

TEST(grid2d_walk, flat_box_walk_reaches_every_cell_up_to_q)
{
    auto g = numbered_grid(0, 0, 10, 0, 100);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->ny, 1);
    walk_trace t = walk(g.get(), 0.05, 0, 9.95, 0);
    ASSERT_EQ(t.entered.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(t.entered[i].first, i);
}

TEST(grid2d_walk, no_crossed_cell_is_missed)
{
    nv_rand rng;
    nv_rand_seed(&rng, 3);
    // Square cells, cells twice as long as wide, and a thin box.
    const double boxes[][4] = {{0, 0, 10, 10}, {0, 0, 1.9, 100}, {0, 0, 100, 0.0001}};
    for (const auto &box : boxes) {
        auto g = numbered_grid(box[0], box[1], box[2], box[3], 190);
        ASSERT_TRUE(g);
        const double eu = box[2] - box[0], ev = box[3] - box[1];
        for (int trial = 0; trial < 200; ++trial) {
            const double pu = box[0] + uniform(&rng) * eu, pv = box[1] + uniform(&rng) * ev;
            const double qu = box[0] + uniform(&rng) * eu, qv = box[1] + uniform(&rng) * ev;
            walk_trace t = walk(g.get(), pu, pv, qu, qv);
            const std::set<int> scanned(t.items.begin(), t.items.end());
            for (int cell : crossed_cells(g.get(), pu, pv, qu, qv))
                EXPECT_TRUE(scanned.count(cell)) << "cell " << cell << " of box " << box[2];
            int c[2];
            const int last = grid2d_cell_of_point(g.get(), qu, qv, c);
            EXPECT_EQ(t.entered.back(), std::make_pair(c[0], c[1])) << last;
        }
    }
}

// Walks from inside the box to far out of it, straight out along an axis or
// at any angle: they scan every cell they cross, border cells included, and
// end once in the cell of Q, which the points past the box all fall into.
TEST(grid2d_walk, walks_out_of_the_box_end_once_in_the_cell_of_q)
{
    auto g = numbered_grid(0, 0, 10, 10, 100);
    ASSERT_TRUE(g);
    walk_trace out = walk(g.get(), 4.5, 4.5, 40.5, 4.5);
    EXPECT_EQ(out.entered, (std::vector<std::pair<int, int>>{{4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 4}, {9, 4}}));
    nv_rand rng;
    nv_rand_seed(&rng, 5);
    for (int trial = 0; trial < 400; ++trial) {
        const double pu = 10 * uniform(&rng), pv = 10 * uniform(&rng);
        const double qu = 100 * uniform(&rng) - 45, qv = trial % 4 == 0 ? pv : 100 * uniform(&rng) - 45;
        walk_trace t = walk(g.get(), pu, pv, qu, qv);
        const std::set<int> scanned(t.items.begin(), t.items.end());
        for (int cell : crossed_cells(g.get(), pu, pv, qu, qv)) EXPECT_TRUE(scanned.count(cell)) << "cell " << cell;
        int c[2];
        grid2d_cell_of_point(g.get(), qu, qv, c);
        ASSERT_FALSE(t.entered.empty());
        EXPECT_EQ(t.entered.back(), std::make_pair(c[0], c[1])) << trial;
        for (size_t k = 1; k < t.entered.size(); ++k) EXPECT_NE(t.entered[k], t.entered[k - 1]) << trial;
    }
}

grid3d_ptr make_grid3d(const double lo[3], const double hi[3], int n, int capacity = 2)
{
    return grid3d_ptr(grid3d_new(lo, hi, n, capacity));
}

TEST(grid3d, sizing_flat_box_and_box_iteration_order)
{
    const double lo[3] = {0, 0, 0}, hi[3] = {4, 4, 4};
    auto g = make_grid3d(lo, hi, 64);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->nx, 4);
    EXPECT_EQ(g->ny, 4);
    EXPECT_EQ(g->nz, 4);
    EXPECT_DOUBLE_EQ(g->dz, 1.0);

    // A planar model: the flat axis has one cell and index 0.
    const double flat_hi[3] = {40, 40, 0};
    auto flat = make_grid3d(lo, flat_hi, 100);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->nz, 1);
    EXPECT_EQ(flat->dz, 0.0);
    EXPECT_LE(flat->nx * flat->ny, 130);
    int c[3];
    const double p[3] = {39, 1, 5};
    grid3d_cell_of_point(flat.get(), p, c);
    EXPECT_EQ(c[2], 0);
    EXPECT_EQ(c[0], flat->nx - 1);

    // Box insertion and iteration: k fastest, then j, then i.
    const double blo[3] = {1.5, 0.5, 2.5}, bhi[3] = {2.5, 1.5, 3.5};
    ASSERT_EQ(grid3d_insert_box(g.get(), blo, bhi, 5), 0);
    EXPECT_EQ(g->count, 8);
    for (int cell = 0; cell < 64; ++cell) ASSERT_EQ(grid3d_insert_in_cell(g.get(), cell, cell), 0);
    grid3d_box_iter it;
    it.grid = g.get();
    ASSERT_EQ(grid3d_box_iter_begin(&it, blo, bhi), 0);
    std::vector<int> seen;
    for (int e; (e = grid3d_box_iter_next(&it));) seen.push_back(g->items[e]);
    std::vector<int> expected;
    for (int i = 1; i <= 2; ++i)
        for (int j = 0; j <= 1; ++j)
            for (int k = 2; k <= 3; ++k) {
                expected.push_back((i * 4 + j) * 4 + k);
                expected.push_back(5);
            }
    EXPECT_EQ(seen, expected);
}

// The cells of random boxes (some left out) in a grid that already holds
// entries, for the insertion of many boxes at once.
struct cell_boxes {
    std::vector<int32_t> cells;
    grid3d_ptr grid;
};

cell_boxes random_cell_boxes(const double hi[3], int n_cells, int32_t boxes, unsigned seed)
{
    const double lo[3] = {0, 0, 0};
    cell_boxes b{{}, make_grid3d(lo, hi, n_cells)};
    nv_rand r;
    nv_rand_seed(&r, seed);
    for (int32_t k = 0; k < boxes; ++k) {
        double p[3], q[3];
        // Boxes that sweep along x, as the elements of a mesh follow its faces.
        for (int a = 0; a < 3; ++a) {
            p[a] = (a == 0 ? (k + uniform(&r)) / boxes : uniform(&r)) * hi[a];
            q[a] = p[a] + 0.2 * uniform(&r) * hi[a];
        }
        int c[6];
        grid3d_cell_of_point(b.grid.get(), p, c);
        grid3d_cell_of_point(b.grid.get(), q, c + 3);
        if (k % 7 == 3) c[0] = -1;
        b.cells.insert(b.cells.end(), c, c + 6);
    }
    for (int cell = 0; cell < b.grid->cell_count; cell += 3) grid3d_insert_in_cell(b.grid.get(), cell, 1000 + cell);
    return b;
}

// Same count, heads, links and items over every entry.
void expect_same_entries(const grid3d *a, const grid3d *b)
{
    ASSERT_EQ(a->count, b->count);
    EXPECT_TRUE(std::equal(a->heads, a->heads + a->cell_count, b->heads));
    EXPECT_TRUE(std::equal(a->next, a->next + a->count + 1, b->next));
    EXPECT_TRUE(std::equal(a->items, a->items + a->count + 1, b->items));
}

// Many boxes at once, on any thread count, make the entries of the
// box-by-box insertion: the same numbers, chains and items.
TEST(grid3d, boxes_inserted_at_once_match_box_by_box_insertion)
{
    struct grid_case {
        const char *name;
        double hi[3];
        int n_cells;
        int32_t boxes;
    };
    const grid_case cases[] = {
        {"long in x", {40, 4, 3}, 2000, 900}, {"cube", {5, 5, 5}, 600, 400}, {"one slab", {0, 6, 3}, 100, 200}};
    for (const grid_case &c : cases) {
        SCOPED_TRACE(c.name);
        cell_boxes reference = random_cell_boxes(c.hi, c.n_cells, c.boxes, 7);
        ASSERT_TRUE(reference.grid);
        for (int32_t b = 0; b < c.boxes; ++b) {
            const int32_t *cells = &reference.cells[6 * static_cast<size_t>(b)];
            if (cells[0] < 0) continue;
            ASSERT_EQ(grid3d_insert_cells(reference.grid.get(), cells, cells + 3, -(b + 1)), 0);
        }
        for (int32_t threads : {1, 2, 8}) {
            SCOPED_TRACE(threads);
            cell_boxes at_once = random_cell_boxes(c.hi, c.n_cells, c.boxes, 7);
            ASSERT_TRUE(at_once.grid);
            ASSERT_EQ(grid3d_insert_cell_boxes(at_once.grid.get(), c.boxes, at_once.cells.data(), -1, -1, threads), 0);
            expect_same_entries(reference.grid.get(), at_once.grid.get());
        }
    }
}

// A grid whose heads are cleared on threads is the grid of grid3d_new,
// empty, also in memory that held other values before.
TEST(grid3d, heads_cleared_on_threads_make_the_same_empty_grid)
{
    const double lo[3] = {-1, 0, 2}, hi[3] = {7, 3, 5};
    for (int n : {50, 400000}) {
        SCOPED_TRACE(n);
        const grid3d_ptr reference = make_grid3d(lo, hi, n, 9);
        ASSERT_TRUE(reference);
        for (int32_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            // A freed block of the heads' size full of other values, which
            // the allocator may hand out again.
            const size_t bytes = static_cast<size_t>(reference->cell_count) * sizeof(int32_t);
            void *dirty = norvane_malloc(bytes);
            ASSERT_TRUE(dirty);
            std::memset(dirty, 0x5a, bytes);
            norvane_free(dirty);
            const grid3d_ptr g(grid3d_new_threaded(lo, hi, n, 9, threads));
            ASSERT_TRUE(g);
            EXPECT_EQ(std::make_tuple(g->nx, g->ny, g->nz, g->cell_count, g->count, g->capacity),
                      std::make_tuple(reference->nx, reference->ny, reference->nz, reference->cell_count,
                                      reference->count, reference->capacity));
            EXPECT_EQ(std::make_tuple(g->dx, g->dy, g->dz, g->xmin, g->ymin, g->zmin),
                      std::make_tuple(reference->dx, reference->dy, reference->dz, reference->xmin,
                                      reference->ymin, reference->zmin));
            EXPECT_TRUE(std::all_of(g->heads, g->heads + g->cell_count, [](int32_t h) { return h == 0; }));
            EXPECT_EQ(std::make_pair(g->next[0], g->items[0]), std::make_pair(0, 0));
        }
    }
}

// A box that is flat along one or two axes (a planar or straight model) or
// far from unit size still gets about n cells: cells of one model unit would
// put a planar model of unit size in a handful of cells.
TEST(grid3d, about_n_cells_whatever_the_flat_axes_and_the_scale)
{
    struct box_case {
        const char *name;
        double hi[3];
        int n;
    };
    const box_case cases[] = {
        {"unit square", {1, 1, 0}, 1000},     {"square in x z", {2, 0, 2}, 400},
        {"segment along y", {0, 5, 0}, 100},  {"tiny cube", {1e-120, 1e-120, 1e-120}, 512},
        {"huge cube", {1e200, 1e200, 1e200}, 512}, {"tiny square", {1e-200, 1e-200, 0}, 900},
    };
    const double lo[3] = {0, 0, 0};
    for (const box_case &b : cases) {
        SCOPED_TRACE(b.name);
        auto g = make_grid3d(lo, b.hi, b.n);
        ASSERT_TRUE(g);
        const long cells = static_cast<long>(g->nx) * g->ny * g->nz;
        EXPECT_GE(cells, b.n / 2);
        EXPECT_LE(cells, static_cast<long>(1.3 * b.n));
        // A flat axis keeps one cell; a point near the top corner lands in the last cell.
        const double p[3] = {0.99 * b.hi[0], 0.99 * b.hi[1], 0.99 * b.hi[2]};
        int c[3];
        grid3d_cell_of_point(g.get(), p, c);
        EXPECT_EQ(c[0], g->nx - 1);
        EXPECT_EQ(c[1], g->ny - 1);
        EXPECT_EQ(c[2], g->nz - 1);
        const int per_axis[3] = {g->nx, g->ny, g->nz};
        for (int a = 0; a < 3; ++a)
            if (b.hi[a] == 0.0) {
                EXPECT_EQ(per_axis[a], 1);
            }
    }
    const double point[3] = {0, 0, 0};
    auto single = make_grid3d(lo, point, 50);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->nx * single->ny * single->nz, 1);
}

struct point_set {
    std::vector<double> xyz;
    int calls = 0;
    int fail_at = -1;
    static int distance(const double p[3], int item, double *d, void *user)
    {
        point_set *s = static_cast<point_set *>(user);
        if (++s->calls == s->fail_at) return 3;
        const double *q = &s->xyz[3 * static_cast<size_t>(item)];
        *d = std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                       (p[2] - q[2]) * (p[2] - q[2]));
        return 0;
    }
};

TEST(grid3d_find_nearest, empty_grid_reports_nothing)
{
    const double lo[3] = {0, 0, 0}, hi[3] = {1, 2, 3};
    auto g = make_grid3d(lo, hi, 1000);
    ASSERT_TRUE(g);
    point_set none;
    const double p[3] = {0.5, 0.5, 0.5};
    int found = 7, item = 7;
    double d = 0;
    ASSERT_EQ(grid3d_find_nearest(g.get(), p, -1.0, &found, &item, &d, point_set::distance, &none), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(item, -1);
    EXPECT_EQ(d, std::numeric_limits<double>::infinity());
    ASSERT_EQ(grid3d_find_nearest(g.get(), p, 0.25, &found, &item, &d, point_set::distance, &none), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(d, 0.25);
}

// Random points in a flattish box, queries inside and around it; the box is
// taken in small and in large units.
void check_nearest_against_brute_force(double scale)
{
    nv_rand rng;
    nv_rand_seed(&rng, 11);
    const int n = 100000;
    point_set pts;
    pts.xyz.resize(3 * static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        pts.xyz[3 * k] = scale * uniform(&rng);
        pts.xyz[3 * k + 1] = scale * uniform(&rng);
        pts.xyz[3 * k + 2] = 0.3 * scale * uniform(&rng);
    }
    const double lo[3] = {0, 0, 0}, hi[3] = {scale, scale, 0.3 * scale};
    auto g = make_grid3d(lo, hi, n, n);
    ASSERT_TRUE(g);
    for (int k = 0; k < n; ++k) {
        const double *q = &pts.xyz[3 * static_cast<size_t>(k)];
        ASSERT_EQ(grid3d_insert_box(g.get(), q, q, k), 0);
    }
    for (int query = 0; query < 500; ++query) {
        const double p[3] = {scale * (1.4 * uniform(&rng) - 0.2), scale * (1.4 * uniform(&rng) - 0.2),
                             scale * (0.5 * uniform(&rng) - 0.1)};
        int found = 0, item = -1;
        double d = 0;
        ASSERT_EQ(grid3d_find_nearest(g.get(), p, -1.0, &found, &item, &d, point_set::distance, &pts),
                  0);
        double best = std::numeric_limits<double>::infinity();
        for (int k = 0; k < n; ++k) {
            double dk = 0;
            point_set::distance(p, k, &dk, &pts);
            best = std::min(best, dk);
        }
        ASSERT_EQ(found, 1);
        EXPECT_EQ(d, best) << "query " << query << " scale " << scale;
        double di = 0;
        point_set::distance(p, item, &di, &pts);
        EXPECT_EQ(di, d);
    }
}

TEST(grid3d_find_nearest, matches_brute_force_on_random_points)
{
    for (double scale : {1.0, 1000.0, 1e6}) check_nearest_against_brute_force(scale);
}

TEST(grid3d_find_nearest, distance_failure_ends_the_search_with_outputs_unset)
{
    const double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    auto g = make_grid3d(lo, hi, 8);
    ASSERT_TRUE(g);
    point_set pts;
    pts.xyz = {0.1, 0.1, 0.1, 0.9, 0.9, 0.9};
    for (int k = 0; k < 2; ++k) ASSERT_EQ(grid3d_insert_box(g.get(), &pts.xyz[3 * k], &pts.xyz[3 * k], k), 0);
    pts.fail_at = 2;
    const double p[3] = {0.2, 0.2, 0.2};
    int found = 5, item = 5;
    double d = 5;
    EXPECT_EQ(grid3d_find_nearest(g.get(), p, -1.0, &found, &item, &d, point_set::distance, &pts), -1);
    EXPECT_EQ(found, 5);
    EXPECT_EQ(item, 5);
    EXPECT_EQ(d, 5.0);
}

TEST(grid3d, cell_near_point_measures_to_the_cell_and_opens_the_border)
{
    const double lo[3] = {0, 0, 0}, hi[3] = {4, 4, 4};
    auto g = make_grid3d(lo, hi, 64);
    ASSERT_TRUE(g);
    const double p[3] = {1.5, 1.5, 1.5};
    // Face neighbour at 0.5, edge neighbour at sqrt(0.5), corner at
    // sqrt(0.75); the margin is 0.5 on the squared distance.
    EXPECT_EQ(grid3d_cell_near_point(g.get(), 2, 1, 1, p, 0.0), 1);
    EXPECT_EQ(grid3d_cell_near_point(g.get(), 2, 2, 2, p, 0.51), 1);
    EXPECT_EQ(grid3d_cell_near_point(g.get(), 3, 1, 1, p, 1.2), 0);
    EXPECT_EQ(grid3d_cell_near_point(g.get(), 3, 1, 1, p, 1.35), 1);
    // A border cell reaches beyond the grid box.
    const double outside[3] = {9, 1.5, 1.5};
    EXPECT_EQ(grid3d_cell_near_point(g.get(), 3, 1, 1, outside, 0.0), 1);
    EXPECT_EQ(grid3d_cell_near_point(g.get(), 2, 1, 1, outside, 5.9), 0);
}

TEST(grid3d_find_nearest, item_across_a_face_of_a_large_cell)
{
    // Cells of edge 1000; the point at the centre of the middle cell, an item
    // of its own cell at 693 and one across a face at 510, whose cell edges
    // are all 707 away.
    const double lo[3] = {0, 0, 0}, hi[3] = {3000, 3000, 3000};
    auto g = make_grid3d(lo, hi, 27);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->nx, 3);
    point_set pts;
    pts.xyz = {1100, 1100, 1100, 2010, 1500, 1500};
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(grid3d_insert_box(g.get(), &pts.xyz[3 * k], &pts.xyz[3 * k], k), 0);
    const double p[3] = {1500, 1500, 1500};
    int found = 0, item = -1;
    double d = 0;
    ASSERT_EQ(grid3d_find_nearest(g.get(), p, -1.0, &found, &item, &d, point_set::distance, &pts), 0);
    EXPECT_EQ(item, 1);
    EXPECT_DOUBLE_EQ(d, 510.0);

    // An item stored beyond the grid box, in a border cell, is found too.
    const double far_item[3] = {1500, 1500, -5000};
    pts.xyz.insert(pts.xyz.end(), far_item, far_item + 3);
    ASSERT_EQ(grid3d_insert_box(g.get(), far_item, far_item, 2), 0);
    const double q[3] = {1500, 1500, -4900};
    ASSERT_EQ(grid3d_find_nearest(g.get(), q, -1.0, &found, &item, &d, point_set::distance, &pts), 0);
    EXPECT_EQ(item, 2);
    EXPECT_DOUBLE_EQ(d, 100.0);
}

struct bgrid_holder {
    bgrid *g = nullptr;
    ~bgrid_holder()
    {
        bgrid_free_contents(g);
        norvane_free(g);
    }
};

TEST(bgrid, new_grid_settings_and_record_growth)
{
    const double lo[3] = {0, 0, 0}, hi[3] = {100, 50, 20};
    bgrid_holder h;
    int user = 0;
    h.g = bgrid_new(lo, hi, 110, &user);
    ASSERT_NE(h.g, nullptr);
    bgrid *g = h.g;
    EXPECT_EQ(g->user, &user);
    EXPECT_EQ(g->node_limit, 1073741823u);
    EXPECT_EQ(g->top_cells, 125000u);
    EXPECT_EQ(g->expected_items, 110u);
    EXPECT_EQ(g->sublevel_cells, 64u);
    EXPECT_EQ(g->refine_count, 11u);
    EXPECT_EQ(g->max_depth, 3u);
    EXPECT_EQ(g->refine_mode, 3u);
    EXPECT_EQ(g->node_count, 1u);
    EXPECT_EQ(g->node_capacity, 11u);
    EXPECT_EQ(g->item_count, 1u);
    EXPECT_EQ(g->item_capacity, 110u);
    EXPECT_EQ(g->level_count, 1u);
    EXPECT_EQ(g->level_capacity, 11u);
    const bgrid_level &top = g->levels[0];
    EXPECT_LE(top.cell_count, 125000u);
    EXPECT_GT(top.cell_count, 100000u);
    EXPECT_EQ(top.cell_count, top.cells_per_axis[0] * top.cells_per_axis[1] * top.cells_per_axis[2]);

    for (uint32_t k = 1; k <= 10; ++k) EXPECT_EQ(bgrid_add_node(g), k);
    EXPECT_EQ(g->node_capacity, 11u);
    EXPECT_EQ(bgrid_add_node(g), 11u);
    EXPECT_EQ(g->node_capacity, 24u);  // trunc(1.2 * 11 + 11)
    EXPECT_EQ(g->nodes[11].item_count, 0u);

    for (uint32_t k = 1; k <= 10; ++k) EXPECT_EQ(bgrid_add_level(g), k);
    EXPECT_EQ(bgrid_add_level(g), 11u);
    EXPECT_EQ(g->level_capacity, 24u);
    EXPECT_EQ(g->levels[11].cells, nullptr);
    const double sub_hi[3] = {1, 1, 1};
    ASSERT_EQ(bgrid_level_init(&g->levels[11], lo, sub_hi, g->sublevel_cells), 0);
    EXPECT_EQ(g->levels[11].cell_count, 64u);

    ASSERT_EQ(bgrid_resize_items(g, 0), 0);
    EXPECT_EQ(g->item_count, 0u);
    EXPECT_EQ(g->items, nullptr);
    ASSERT_EQ(bgrid_resize_items(g, 5), 0);
    EXPECT_EQ(g->item_capacity, 5u);
    ASSERT_EQ(bgrid_resize_levels(g, 3), 0);
    EXPECT_EQ(g->level_count, 3u);
}

TEST(bgrid, level_init_of_a_flat_box_spreads_the_budget_over_two_axes)
{
    bgrid_level level = {};
    const double lo[3] = {0, 0, 0}, hi[3] = {10, 10, 0};
    ASSERT_EQ(bgrid_level_init(&level, lo, hi, 100), 0);
    EXPECT_EQ(level.cells_per_axis[0], 10u);
    EXPECT_EQ(level.cells_per_axis[1], 10u);
    EXPECT_EQ(level.cells_per_axis[2], 1u);
    EXPECT_EQ(level.cell_count, 100u);
    EXPECT_DOUBLE_EQ(level.inverse_size[0], 1.0);
    EXPECT_DOUBLE_EQ(level.inverse_size[2], 1.0);

    uint32_t ijk[3];
    const double p[3] = {3.5, 12, -4};
    EXPECT_EQ(bgrid_cell_index(&level, p, ijk), 39u);
    EXPECT_EQ(ijk[0], 3u);
    EXPECT_EQ(ijk[1], 9u);
    EXPECT_EQ(ijk[2], 0u);

    // A thin slab (z below 0.001 of the largest extent) is flat too; a point
    // box gets one cell.
    const double slab[3] = {10, 10, 0.001};
    ASSERT_EQ(bgrid_level_init(&level, lo, slab, 100), 0);
    EXPECT_EQ(level.cells_per_axis[2], 1u);
    EXPECT_EQ(level.cell_count, 100u);
    ASSERT_EQ(bgrid_level_init(&level, lo, lo, 64), 0);
    EXPECT_EQ(level.cell_count, 1u);
    // A budget of 0 counts as 1.
    ASSERT_EQ(bgrid_level_init(&level, lo, hi, 0), 0);
    EXPECT_EQ(level.cell_count, 1u);
    norvane_free(level.cells);
}

TEST(grids, constructors_and_growth_release_everything_when_memory_runs_out)
{
    const double lo[3] = {0, 0, 0}, hi[3] = {3, 2, 1};
    const int64_t live = norvane_alloc_test_live_blocks();
    int64_t met = nvtest::for_each_allocation_failure([&] {
        grid2d *g2 = grid2d_new(lo, hi, 50, 4, 0.0);
        grid3d *g3 = grid3d_new(lo, hi, 50, 4);
        grid3d *g4 = grid3d_new_threaded(lo, hi, 400000, 4, 4);  // heads cleared on the threads
        bgrid *gb = bgrid_new(lo, hi, 50, nullptr);
        bool ok = g2 && g3 && g4 && gb;
        if (g2) {
            // Growth: the grid keeps what it held.
            for (int k = 0; k < 30; ++k) {
                const int count = g2->count;
                if (grid2d_insert_in_cell(g2, k % g2->cell_count, k) != 0) {
                    EXPECT_EQ(g2->count, count);
                    ok = false;
                    break;
                }
            }
        }
        if (g3) {
            // Many boxes at once: all of them, or nothing.
            const int32_t cells[12] = {0, 0, 0, g3->nx - 1, g3->ny - 1, g3->nz - 1, 1, 0, 0, 1, 0, 0};
            const int count = g3->count;
            const int status = grid3d_insert_cell_boxes(g3, 2, cells, 1, 1, 4);
            EXPECT_EQ(g3->count, status ? count : count + g3->nx * g3->ny * g3->nz + 1);
            ok = ok && status == 0;
        }
        if (gb && (bgrid_add_node(gb) == 0 || bgrid_add_level(gb) == 0)) ok = false;
        grid2d_free(g2);
        grid3d_free(g3);
        grid3d_free(g4);
        bgrid_free_contents(gb);
        norvane_free(gb);
        return ok;
    });
    EXPECT_GT(met, 5);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

}  // namespace
