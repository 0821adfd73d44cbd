// A whole decimation run in library mode on icospheres of 327,680 and 1.3M
// triangles (levels 7 and 8): the reduction, the time per input triangle
// (which should stay flat), the triangles removed per second and the shape
// quality in and out.
#include <benchmark/benchmark.h>

#include <map>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "support/dravik_fixture.h"
#include "support/surface_meshes.h"

namespace {

const nvtest::surface_mesh &sphere(int level)
{
    static std::map<int, nvtest::surface_mesh> cache;
    auto found = cache.find(level);
    if (found == cache.end()) found = cache.emplace(level, nvtest::icosphere(level)).first;
    return found->second;
}

void BM_dravik_decimation(benchmark::State &state)
{
    const nvtest::surface_mesh &tables = sphere(static_cast<int>(state.range(0)));
    const double input = static_cast<double>(tables.triangles.size());
    double seconds = 0.0, kept = 0.0, q_min = 0.0, q_mean = 0.0;
    for (auto _ : state) {
        nvtest::dravik_case c(static_cast<int>(state.range(1)));
        c.fill(tables);
        const double start = nv_wall_clock_seconds();
        dravik_s(&c.mesh, &c.settings);
        seconds += nv_wall_clock_seconds() - start;
        if (c.settings.error) state.SkipWithError(c.settings.message);
        kept = c.mesh.ns_out;
        q_min = c.mesh.quality[0];
        q_mean = c.mesh.quality[1];
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["input_triangles"] = input;
    state.counters["output_triangles"] = kept;
    state.counters["reduction"] = kept / input;
    state.counters["us_per_input_triangle"] = seconds * 1e6 / input / n;
    state.counters["removed_per_s"] = (input - kept) / (seconds / n);
    state.counters["q_min_out"] = q_min;
    state.counters["q_mean_out"] = q_mean;
}
BENCHMARK(BM_dravik_decimation)->Args({7, 0})->Args({8, 0})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
