// Boundary insertion and recovery of the patch mesher for n boundary points on
// a circle, and on a circle whose radius wobbles by a few per cent (the same
// loop without exactly cocircular points).
#include <benchmark/benchmark.h>

#include <cmath>

#include "support/patch_test.h"

static void run_boundary(benchmark::State &state, const nvtest::uv_boundary &b)
{
    for (auto _ : state) {
        nvtest::boundary_mesh bm;
        if (bm.build(b, 2)) {
            state.SkipWithError("boundary stages failed");
            break;
        }
        benchmark::DoNotOptimize(bm.mesh->triangle_count);
    }
    state.SetComplexityN(state.range(0));
}

static void boundary_insert_and_recover_circle(benchmark::State &state)
{
    nvtest::uv_boundary b;
    b.polygon(0, 0, 1, static_cast<int32_t>(state.range(0)));
    run_boundary(state, b);
}

static void boundary_insert_and_recover_wobbly_circle(benchmark::State &state)
{
    const int32_t n = static_cast<int32_t>(state.range(0));
    std::vector<double> pts;
    for (int32_t i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n, r = 1.0 + 0.02 * std::sin(12345.678 * i);
        pts.push_back(r * std::cos(a));
        pts.push_back(r * std::sin(a));
    }
    nvtest::uv_boundary b;
    b.loop(pts);
    run_boundary(state, b);
}

BENCHMARK(boundary_insert_and_recover_circle)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
BENCHMARK(boundary_insert_and_recover_wobbly_circle)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
