// Bucket grid and point location kernels: the nearest-item query of the 3D
// grid over 10^5 points, and locating points in a planar triangulation of
// about 10^5 triangles from its seed grid.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "common/d2d.h"
#include "common/grid.h"
#include "common/random.h"
#include "tests/support/d2d_fixture.h"

namespace {

double uniform(nv_rand *r) { return nv_rand_next(r) / 32767.0; }

struct cloud {
    std::vector<double> xyz;
    static int distance(const double p[3], int item, double *d, void *user)
    {
        const double *q = &static_cast<cloud *>(user)->xyz[3 * static_cast<size_t>(item)];
        const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
        *d = std::sqrt(dx * dx + dy * dy + dz * dz);
        return 0;
    }
};

// 10^5 random points in a cube of the given edge; random queries in it.
void BM_grid3d_find_nearest(benchmark::State &state)
{
    const double edge = static_cast<double>(state.range(0));
    const int n = 100000;
    nv_rand rng;
    nv_rand_seed(&rng, 1);
    cloud c;
    c.xyz.resize(3 * static_cast<size_t>(n));
    for (double &x : c.xyz) x = edge * uniform(&rng);
    const double lo[3] = {0, 0, 0}, hi[3] = {edge, edge, edge};
    grid3d *g = grid3d_new(lo, hi, n, n);
    for (int k = 0; g && k < n; ++k) grid3d_insert_box(g, &c.xyz[3 * k], &c.xyz[3 * k], k);
    std::vector<double> queries(3 * 4096);
    for (double &x : queries) x = edge * uniform(&rng);
    size_t q = 0;
    for (auto _ : state) {
        int found, item;
        double d;
        grid3d_find_nearest(g, &queries[3 * q], -1.0, &found, &item, &d, cloud::distance, &c);
        benchmark::DoNotOptimize(item);
        q = (q + 1) & 4095;
    }
    grid3d_free(g);
}
BENCHMARK(BM_grid3d_find_nearest)->Arg(1)->Arg(1000);

// A 224 x 224 structured triangulation (100352 triangles) of the frame.
struct triangulation_bench {
    nvtest::d2d_grid_fixture f;
    std::vector<double> points;
    triangulation_bench(bool on_edges)
    {
        const int m = 224;
        f.build(m, 500.0, 9000.0 / m);
        nv_rand rng;
        nv_rand_seed(&rng, 2);
        points.resize(2 * 4096);
        for (size_t k = 0; k < 4096; ++k) {
            double u = uniform(&rng) * m, v = uniform(&rng) * m;
            // Points on the vertical lines of the grid go through the
            // search with backtracking.
            if (on_edges) u = std::floor(u);
            points[2 * k] = f.lo + u * f.h;
            points[2 * k + 1] = f.lo + v * f.h;
        }
    }
};

void BM_d2d_point_in_domain(benchmark::State &state)
{
    triangulation_bench b(state.range(0) != 0);
    size_t k = 0;
    for (auto _ : state) {
        int inside = 0;
        d2d_point_in_domain(&b.f.t, &b.points[2 * k], &inside);
        benchmark::DoNotOptimize(inside);
        k = (k + 1) & 4095;
    }
}
BENCHMARK(BM_d2d_point_in_domain)->ArgName("on_edges")->Arg(0)->Arg(1);

// The straight walk alone from the seed vertex's triangle.
void BM_d2d_locate_walk(benchmark::State &state)
{
    triangulation_bench b(false);
    int_array *list = int_array_new(11);
    size_t k = 0;
    for (auto _ : state) {
        const double *p = &b.points[2 * k];
        const int seed = d2d_grid_seed_vertex(&b.f.t, p);
        int end = 0;
        list->count = 0;
        d2d_locate_walk(&b.f.t, p, seed ? b.f.vertices[seed].triangle : 0, list, &end);
        benchmark::DoNotOptimize(end);
        k = (k + 1) & 4095;
    }
    int_array_free(list);
}
BENCHMARK(BM_d2d_locate_walk);

// Seed vertices for points in the empty middle of a 128 x 128 seed grid
// whose only vertices lie on its border (a domain with a large hole).
void BM_d2d_grid_seed_vertex_far(benchmark::State &state)
{
    const int n = 128;
    std::vector<int32_t> cells(static_cast<size_t>(n) * n, 0);
    for (int k = 0; k < n; ++k) cells[k] = cells[static_cast<size_t>(n) * (n - 1) + k] = k + 1;
    d2d_triangulation t = {};
    t.grid = cells.data();
    t.grid_rows = t.grid_columns = n;
    t.cell_width = t.cell_height = 10000.0 / n;
    nv_rand rng;
    nv_rand_seed(&rng, 3);
    std::vector<double> points(2 * 1024);
    for (double &x : points) x = 2500.0 + 5000.0 * uniform(&rng);
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d2d_grid_seed_vertex(&t, &points[2 * k]));
        k = (k + 1) & 1023;
    }
}
BENCHMARK(BM_d2d_grid_seed_vertex_far);

}  // namespace
