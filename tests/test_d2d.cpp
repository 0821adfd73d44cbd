// Point location in the planar triangulation: stamps, the seed grid, the
// straight walk, the search with backtracking and the domain test.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "common/d2d.h"
#include "common/geom.h"
#include "common/random.h"
#include "support/d2d_fixture.h"
#include "support/test_util.h"

namespace {

// Lets a unique_ptr own a list, so it is released even when a failing ASSERT leaves the test
// early.
struct int_array_deleter {
    void operator()(int_array *a) const { int_array_free(a); }
};
using list_ptr = std::unique_ptr<int_array, int_array_deleter>;

list_ptr new_list() { return list_ptr(int_array_new(11)); }

// Compares results without regard to their order. Repeated triangles collapse into one, so a set
// cannot reveal duplicates.
std::set<int> as_set(const int_array *a) { return std::set<int>(a->data, a->data + a->count); }

// Areas of the point against the three edges of a triangle.
void areas(const d2d_triangulation &t, int k, const double p[2], double a[3])
{
    // Triangles and vertices are numbered from 1, and entry a[j] belongs to the edge opposite
    // corner j. All three areas are positive strictly inside, and an area is zero when the point
    // lies on the line of its edge.
    const d2d_triangle &tri = t.triangles[k];
    const double *v0 = &t.vertices[tri.v[0]].u, *v1 = &t.vertices[tri.v[1]].u,
                 *v2 = &t.vertices[tri.v[2]].u;
    a[0] = triangle_area_2d(p, v1, v2);
    a[1] = triangle_area_2d(p, v2, v0);
    a[2] = triangle_area_2d(p, v0, v1);
}

// Adds up the sizes of the negative areas: 3, -1 and -0.5 give 1.5. The result is 0 when the point
// is inside or on the border, and it measures how badly a triangle misses the point.
double negative_excess(const d2d_triangulation &t, int k, const double p[2])
{
    double a[3], excess = 0;
    areas(t, k, p, a);
    for (double x : a)
        if (x < 0) excess -= x;
    return excess;
}

struct d2d_location : ::testing::Test {
    nvtest::d2d_grid_fixture f;
    void SetUp() override { f.build(10, 1000.0, 800.0); }
    // Turns a position counted in grid squares into a coordinate. Whole numbers lie on grid lines,
    // and 3.5 is the middle of square 3.
    double at(double k) const { return f.lo + k * f.h; }
};

TEST_F(d2d_location, walk_finds_the_triangle_of_inside_points)
{
    nv_rand rng;
    // The fixed seed keeps the 300 points the same in every run. A point on an edge would give an
    // empty list from the walk and fail the count below.
    nv_rand_seed(&rng, 5);
    for (int trial = 0; trial < 300; ++trial) {
        const double p[2] = {at(10.0 * nv_rand_next(&rng) / 32768.0),
                             at(10.0 * nv_rand_next(&rng) / 32768.0)};
        const int seed = d2d_grid_seed_vertex(&f.t, p);
        ASSERT_NE(seed, 0);
        // The result must not depend on where the walk begins: with start 0, at the last triangle,
        // or at the triangle of the seed vertex.
        for (int start : {0, f.t.triangle_count, f.vertices[seed].triangle}) {
            list_ptr list = new_list();
            int end = -1;
            ASSERT_EQ(d2d_locate_walk(&f.t, p, start, list.get(), &end), 0);
            ASSERT_EQ(list->count, 1);
            EXPECT_EQ(end, list->data[0]);
            double a[3];
            areas(f.t, end, p, a);
            // Recomputes the areas independently of the walk. The margin of 1e-4 demands a point
            // clearly inside, not one on an edge.
            EXPECT_GT(std::min({a[0], a[1], a[2]}), 1e-4);
        }
    }
}

TEST_F(d2d_location, point_on_an_interior_edge_gives_both_triangles)
{
    struct edge_case {
        double u, v;
        int first, second;
    };
    // The expected pairs follow from the split of each square: the upper triangle holds its left
    // and top sides, the lower one its right and bottom sides. The vertical line at 3 therefore
    // separates lower(2, 3) from upper(3, 3).
    const edge_case cases[] = {
        {at(3), at(3.5), f.lower(2, 3), f.upper(3, 3)},    // vertical line
        {at(3.25), at(3), f.upper(3, 2), f.lower(3, 3)},   // horizontal line
        {at(3.5), at(3.5), f.lower(3, 3), f.upper(3, 3)},  // diagonal
    };
    for (const edge_case &c : cases) {
        const double p[2] = {c.u, c.v};
        list_ptr list = new_list();
        int end = -1;
        ASSERT_EQ(d2d_locate_walk(&f.t, p, 0, list.get(), &end), 0);
        EXPECT_EQ(list->count, 0) << "the walk reports strictly inside points only";
        for (int start : {end, 1, f.t.triangle_count}) {
            // Emptied before every search, so that each start is judged by its own result.
            list->count = 0;
            ASSERT_EQ(d2d_locate_robust(&f.t, p, start, list.get()), 0);
            EXPECT_EQ(as_set(list.get()), (std::set<int>{c.first, c.second}));
        }
    }
    // On the boundary of the triangulation there is no second triangle.
    const double border[2] = {at(0), at(4.5)};
    list_ptr list = new_list();
    ASSERT_EQ(d2d_locate_robust(&f.t, border, 7, list.get()), 0);
    EXPECT_EQ(as_set(list.get()), std::set<int>{f.upper(0, 4)});
}

TEST_F(d2d_location, point_outside_gets_the_smallest_sum_of_negative_areas)
{
    const double outside[][2] = {{500, 500}, {9500, 5000}, {5000, 9999}, {-3000, 4000}};
    for (const auto &p : outside) {
        double best = std::numeric_limits<double>::infinity();
        // Tries every triangle to get the best value, as a reference that needs neither links nor
        // a starting point.
        for (int k = 1; k <= f.t.triangle_count; ++k) best = std::min(best, negative_excess(f.t, k, p));
        list_ptr list = new_list();
        int end = -1;
        ASSERT_EQ(d2d_locate_walk(&f.t, p, 17, list.get(), &end), 0);
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(end, 17) << "a walk out of the triangulation ends at its start";
        ASSERT_EQ(d2d_locate_robust(&f.t, p, end, list.get()), 0);
        ASSERT_EQ(list->count, 1);
        // Exact equality is fine, because both values come from the same function with the same
        // inputs. Comparing the excess instead of the triangle number also accepts any of several
        // equally good triangles.
        EXPECT_EQ(negative_excess(f.t, list->data[0], p), best);
    }
}

TEST_F(d2d_location, stamps_restart_at_one_after_10000001_searches)
{
    f.t.stamp = 0;
    int last = 0;
    for (int k = 0; k < 10000001; ++k) {
        const int s = d2d_next_stamp(&f.t);
        // Reports the first wrong stamp and stops, instead of producing up to ten million
        // failures.
        if (s != last + 1) {
            ADD_FAILURE() << "stamp " << s << " after " << last;
            break;
        }
        last = s;
    }
    EXPECT_EQ(last, 10000001);
    // Plants old stamps in the first and the last triangle. If the restart left them alone, the
    // search that gets stamp 77 would take triangle 1 for already visited.
    f.triangles[1].stamp = 77;
    f.triangles[f.t.triangle_count].stamp = 10000001;
    EXPECT_EQ(d2d_next_stamp(&f.t), 1);
    EXPECT_EQ(f.t.stamp, 1);
    for (int k = 1; k <= f.t.triangle_count; ++k) ASSERT_EQ(f.triangles[k].stamp, 0) << k;
    EXPECT_EQ(d2d_next_stamp(&f.t), 2);
}

TEST(d2d_seed_grid, cell_then_growing_squares_rows_first)
{
    std::vector<int32_t> cells(25, 0);
    d2d_triangulation t = {};
    t.grid = cells.data();
    t.grid_rows = t.grid_columns = 5;
    t.cell_width = t.cell_height = 2000.0;
    const double centre[2] = {5000, 5000};  // cell (2, 2)
    EXPECT_EQ(d2d_grid_seed_vertex(&t, centre), 0);
    // Cell (0, 0) is four rings away from cell (4, 4) but only two from (2, 2). With five cells a
    // side the radius stops at 5 / 2 = 2, so the corner finds nothing and the centre finds 9.
    cells[5 * 0 + 0] = 9;
    const double far_corner[2] = {9999, 12000};  // cell (4, 4), clamped
    EXPECT_EQ(d2d_grid_seed_vertex(&t, far_corner), 0) << "radius limited to half the side";
    EXPECT_EQ(d2d_grid_seed_vertex(&t, centre), 9);
    cells[5 * 3 + 1] = 4;
    cells[5 * 1 + 3] = 6;
    // Cells (3, 1) and (1, 3) both lie in the square of radius 1. Row 1 is read before row 3, so
    // the answer is 6 and not 4, and the 9 at radius 2 is no longer reached.
    EXPECT_EQ(d2d_grid_seed_vertex(&t, centre), 6);
    cells[5 * 2 + 2] = 2;
    EXPECT_EQ(d2d_grid_seed_vertex(&t, centre), 2);
    const double negative[2] = {-50, -50};
    EXPECT_EQ(d2d_grid_seed_vertex(&t, negative), 9);
    t.grid = nullptr;
    EXPECT_EQ(d2d_grid_seed_vertex(&t, centre), 0);
}

// The seed vertex is the first non-empty cell of the smallest square around
// the point's cell that holds one, in row order.
int seed_by_squares(const std::vector<int32_t> &cells, int n, int i, int j)
{
    // The point's own cell comes before any square, and 0 stands for an empty cell.
    if (cells[n * i + j]) return cells[n * i + j];
    // Each radius scans the whole square again. The inner cells are known to be empty by then, so
    // the first hit still lies on the new ring.
    for (int r = 1; r <= n / 2; ++r)
        for (int ii = std::max(i - r, 0); ii <= std::min(i + r, n - 1); ++ii)
            for (int jj = std::max(j - r, 0); jj <= std::min(j + r, n - 1); ++jj)
                if (cells[n * ii + jj]) return cells[n * ii + jj];
    return 0;
}

TEST(d2d_seed_grid, sparse_grids_give_the_first_cell_of_the_smallest_square)
{
    nv_rand rng;
    nv_rand_seed(&rng, 11);
    for (const int n : {1, 2, 7, 16}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<int32_t> cells(static_cast<size_t>(n) * n, 0);
            // Makes one to four draws per grid, which may land on the same cell. The stored values
            // run from 1 to 50, never 0, so a filled cell cannot look empty.
            for (int f = 0; f < 1 + round % 4; ++f) cells[nv_rand_next(&rng) % (n * n)] = 1 + nv_rand_next(&rng) % 50;
            d2d_triangulation t = {};
            t.grid = cells.data();
            t.grid_rows = t.grid_columns = n;
            t.cell_width = t.cell_height = 10000.0 / n;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    // Uses the centre of each cell, so that rounding cannot move the point into a
                    // neighbouring one.
                    const double p[2] = {(i + 0.5) * t.cell_width, (j + 0.5) * t.cell_height};
                    ASSERT_EQ(d2d_grid_seed_vertex(&t, p), seed_by_squares(cells, n, i, j))
                        << n << " " << round << " " << i << " " << j;
                }
        }
    }
}

struct d2d_domain : d2d_location {
    void SetUp() override
    {
        // uv = frame / 2; the outer ring of squares and a 2 x 2 hole in the
        // middle lie outside the domain.
        f.build(10, 1000.0, 800.0, 0.5);
        for (int i = 0; i < f.m; ++i)
            for (int j = 0; j < f.m; ++j) {
                const bool ring = i == 0 || j == 0 || i == f.m - 1 || j == f.m - 1;
                const bool hole = (i == 4 || i == 5) && (j == 4 || j == 5);
                if (ring || hole) {
                    f.triangles[f.lower(i, j)].flags |= D2D_TRIANGLE_OUTSIDE;
                    f.triangles[f.upper(i, j)].flags |= D2D_TRIANGLE_OUTSIDE;
                }
            }
    }
    // Takes frame coordinates and divides them by 0.5, so a frame value of 1000 is passed on as uv
    // 2000. The flag starts at -1, which shows if it is never written.
    int inside(double U, double V)
    {
        const double uv[2] = {U / 0.5, V / 0.5};
        int flag = -1;
        EXPECT_EQ(d2d_point_in_domain(&f.t, uv, &flag), 0);
        return flag;
    }
};

TEST_F(d2d_domain, classification_of_points_edges_and_outside)
{
    EXPECT_EQ(inside(at(2.3), at(7.6)), 1);
    EXPECT_EQ(inside(at(4.5), at(5.2)), 0) << "in the hole";
    // The edge at 4 separates square 3 in the domain from square 4 in the hole. One triangle
    // inside the domain is enough to count the point as inside, while at 5 both neighbours belong
    // to the hole.
    EXPECT_EQ(inside(at(4), at(4.5)), 1) << "on the edge between the hole and the domain";
    EXPECT_EQ(inside(at(5), at(4.5)), 0) << "on an edge inside the hole";
    EXPECT_EQ(inside(at(0.5), at(3.3)), 0) << "in the outer ring";
    EXPECT_EQ(inside(at(-1), at(5)), 0) << "beyond the triangulation, next to the ring";

    // Without the seed grid, or with a seed vertex that has no triangle, the
    // search starts elsewhere and finds the same.
    int32_t *grid = f.t.grid;
    f.t.grid = nullptr;
    EXPECT_EQ(inside(at(2.3), at(7.6)), 1);
    EXPECT_EQ(inside(at(4.5), at(5.2)), 0);
    f.t.grid = grid;
    const double p[2] = {at(6.7), at(2.2)};
    const int seed = d2d_grid_seed_vertex(&f.t, p);
    ASSERT_NE(seed, 0);
    // Breaks the link from the seed vertex to its triangle, so the search cannot take its start
    // from there.
    f.vertices[seed].triangle = 0;
    EXPECT_EQ(inside(p[0], p[1]), 1);
}

TEST_F(d2d_domain, memory_failures_report_outside_and_release_the_lists)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    // The first point lies on the edge of the hole, where the walk finds no triangle and the
    // backtracking search has to follow. The second lies strictly inside a triangle. Both belong
    // to the domain.
    for (double u : {at(4.0), at(2.3)}) {
        const double uv[2] = {u / 0.5, at(4.5) / 0.5};
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            int flag = -1;
            const int status = d2d_point_in_domain(&f.t, uv, &flag);
            if (status != 0) {
                EXPECT_EQ(status, -5);
                // The flag was -1 before the call, so a failed call must write 0 itself.
                EXPECT_EQ(flag, 0);
                return false;
            }
            EXPECT_EQ(flag, 1);
            return true;
        });
        EXPECT_GE(met, 2);
    }
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

}  // namespace
