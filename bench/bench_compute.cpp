// The whole compute step through the public interface on the test models:
// time per computation on 1 and 8 threads, with the triangles made, the
// triangles per second, the meshing driver's share of the time, and the
// output's shape quality and edge lengths against the size.
#include <benchmark/benchmark.h>

#include <string>

#include "compute_bench.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

// Runs a table of model and size pairs through complete compute sessions. Each iteration creates
// its own context, model and session with the clock stopped, times the compute call alone, then
// reads the statistics and tears everything down untimed. The mesh figures come from the last
// iteration, whereas the driver time is summed and averaged.
struct bench_case {
    const char *model;
    double size;
};

const bench_case cases[] = {
    {"box", 0.02}, {"cylinder", 0.02}, {"sphere", 0.02}, {"torus", 0.02}, {"square_grid", 0.01},
};

void BM_compute(benchmark::State &state)
{
    const bench_case &c = cases[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    const nvtest::model_entry *entry = nvtest::find_model(c.model);
    state.SetLabel(std::string(c.model) + " h " + std::to_string(c.size));
    double meshing = 0;
    nvtest::output_stats stats;
    for (auto _ : state) {
        state.PauseTiming();
        norvane_context *context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        nvtest::model_options options;
        options.size = c.size;
        norvane_cad *cad = entry->build(context, options);
        norvane_tarnel_session *session = nvbench::constant_size_session(context, cad, c.size, threads);
        state.ResumeTiming();
        const int status = norvane_tarnel_compute_mesh(session);
        state.PauseTiming();
        if (status != 0) state.SkipWithError("compute failed");
        meshing += session->meshing_seconds;
        norvane_mesh *mesh = nullptr;
        norvane_tarnel_get_mesh(session, &mesh);
        // Taken before the session and context that produced the mesh are deleted.
        stats = nvtest::stats_of(mesh, c.size);
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        state.ResumeTiming();
    }
    state.counters["triangles"] = stats.triangles;
    // Assumes every iteration makes as many triangles as the last one.
    state.counters["triangles_per_s"] =
        benchmark::Counter(static_cast<double>(stats.triangles) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["driver_s"] = meshing / static_cast<double>(state.iterations());
    state.counters["q_min"] = stats.quality_min;
    state.counters["q_mean"] = stats.quality_mean;
    state.counters["band"] = stats.band_share;
}

// The first argument indexes `cases`, so a new entry there needs its index here. Wall time is used
// because the main thread's processor time would miss the work of the other threads.
BENCHMARK(BM_compute)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
