// The planar triangulator: insertion of 10^3 to 10^6 random points on one
// thread (points per second, with the Delaunay violations and the rejected
// points of the result as counters), the same points in a spatially
// coherent order, and the recovery of the edges of a random star-shaped
// polygon of 10^4 edges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/d2d.h"
#include "tests/support/d2d_check.h"

namespace {

using nvtest::d2d_ptr;
using nvtest::uv_point;

// A triangulation of the points set, not inserted; sizes as a caller that
// knows the point count gives them.
d2d_ptr prepared(const std::vector<uv_point> &points)
{
    const int32_t n = static_cast<int32_t>(points.size());
    d2d_ptr t(d2d_new(n, n, 2 * n + 8, nullptr, nullptr));
    const double lo[2] = {0, 0}, hi[2] = {1, 1};
    if (!t || d2d_init_box(t.get(), lo, hi) != 0 || d2d_set_vertex_count(t.get(), n + 4) != 0) return nullptr;
    for (int32_t k = 0; k < n; ++k) {
        const double uv[2] = {points[k].u, points[k].v}, xyz[3] = {points[k].u, points[k].v, 0};
        if (d2d_set_vertex(t.get(), k + 5, uv, xyz) != 0) return nullptr;
    }
    return t;
}

// The same points given in a spatially coherent order: a snake through
// square cells of about 4 points (as a boundary polyline or a sorted cloud
// comes), which keeps the walks and cavities in the cache.
std::vector<uv_point> snake_order(std::vector<uv_point> points)
{
    const int m = static_cast<int>(std::sqrt(points.size() / 4.0)) + 1;
    std::stable_sort(points.begin(), points.end(), [m](const uv_point &a, const uv_point &b) {
        const int ia = static_cast<int>(a.u * m), ib = static_cast<int>(b.u * m);
        if (ia != ib) return ia < ib;
        const int ja = static_cast<int>(a.v * m), jb = static_cast<int>(b.v * m);
        return ia % 2 ? ja > jb : ja < jb;
    });
    return points;
}

void insert_points(benchmark::State &state, bool coherent)
{
    std::vector<uv_point> points = nvtest::uniform_points(static_cast<int>(state.range(0)), 2024);
    if (coherent) points = snake_order(std::move(points));
    d2d_ptr last;
    for (auto _ : state) {
        state.PauseTiming();
        d2d_ptr t = prepared(points);
        state.ResumeTiming();
        if (!t || d2d_insert_vertices(t.get()) != 0) {
            state.SkipWithError("insertion failed");
            return;
        }
        state.PauseTiming();
        last = std::move(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    const nvtest::d2d_report r = nvtest::d2d_inspect(*last);
    state.counters["violations"] = r.violations;
    state.counters["rejected"] = last->rejected_count;
    state.counters["bad"] = r.not_ccw + r.bad_links + r.open_edges;
}

void BM_d2d_insert_random(benchmark::State &state) { insert_points(state, false); }
BENCHMARK(BM_d2d_insert_random)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_d2d_insert_coherent(benchmark::State &state) { insert_points(state, true); }
BENCHMARK(BM_d2d_insert_coherent)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A star-shaped polygon of n vertices around the centre of the unit square.
std::vector<uv_point> star_polygon(int n)
{
    nvtest::uniform_source r(77);
    std::vector<uv_point> p(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const double a = 2 * M_PI * (k + 0.5 * r.next()) / n, radius = 0.3 + 0.15 * r.next();
        p[static_cast<size_t>(k)] = {0.5 + radius * std::cos(a), 0.5 + radius * std::sin(a)};
    }
    return p;
}

void BM_d2d_recover_polygon(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<uv_point> points = star_polygon(n);
    int failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        d2d_ptr t = prepared(points);
        bool ok = t && d2d_insert_vertices(t.get()) == 0;
        for (int32_t v = 5; ok && v < n + 5; ++v) ok = nvtest::d2d_add_constraint(t.get(), v, v + 1 < n + 5 ? v + 1 : 5, 0);
        if (!ok) {
            state.SkipWithError("setup failed");
            return;
        }
        state.ResumeTiming();
        if (d2d_recover_edges(t.get()) != 0) {
            state.SkipWithError("recovery failed");
            return;
        }
        failed = t->failed_edge_count;
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["failed"] = failed;
}
BENCHMARK(BM_d2d_recover_polygon)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
