// Boundary point insertion and boundary edge recovery of the triangle domain
// mesher for n boundary points on a circle, and on a circle whose radius
// wobbles by 2 per cent: the boundaries of bench_patchmesh.cpp.  Reports the
// time per point and the recovery swaps per point.
#include <benchmark/benchmark.h>

#include <cmath>

#include "support/kvtms_fixture.h"

namespace {

nvtest::kvtms_domain circle(int32_t n, double wobble)
{
    nvtest::kvtms_domain d;
    for (int32_t i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n, r = 1.0 + wobble * std::sin(12345.678 * i);
        d.point(r * std::cos(a), r * std::sin(a));
        d.edges.push_back({i + 1, i + 1 == n ? 1 : i + 2, 1});
    }
    d.fit_box(0.01);
    return d;
}

void run_boundary(benchmark::State &state, double wobble)
{
    const int32_t n = static_cast<int32_t>(state.range(0));
    const nvtest::kvtms_domain d = circle(n, wobble);
    const double h = 2.0 * M_PI / n;
    nvtest::kvtms_host host;
    host.make(n + 100);
    if (!host.w) {
        state.SkipWithError("no workspace");
        return;
    }
    int64_t swaps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        host.load(d, h);
        state.ResumeTiming();
        host.stages_until(3);
        if (host.w->err.status != 0) {
            state.SkipWithError(host.w->err.text);
            break;
        }
        swaps = host.w->msh->recovery_swaps;
        benchmark::DoNotOptimize(host.w->msh->nt);
    }
    state.counters["per_point"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
    state.counters["swaps_per_point"] = static_cast<double>(swaps) / n;
    state.SetComplexityN(n);
    tvw_free(host.w);
}

void kvtms_boundary_circle(benchmark::State &state) { run_boundary(state, 0.0); }
void kvtms_boundary_wobbly_circle(benchmark::State &state) { run_boundary(state, 0.02); }

}  // namespace

BENCHMARK(kvtms_boundary_circle)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
BENCHMARK(kvtms_boundary_wobbly_circle)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
