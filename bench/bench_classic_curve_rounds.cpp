// Models whose patch boundaries run close to themselves, through
// norvane_tarnel_compute_mesh on three roads: the deprecated sizes with the
// classic mesher's own curves (their check rounds at the session defaults,
// then with the close and adjacent rounds at 3), the deprecated sizes on the
// line mesher's curves, and the default path.  Counters: triangles,
// triangles per second, the triangle quality min and mean, and on the own
// curves the time of the check rounds against that of the patch meshing (ms
// per computation, their ratio).
//   - the channel sector, whose outer arc runs 0.02 from its inner channel,
//   - the thin strip [0, 100] x [0, 0.5],
// each at a coarse size (that of the tests) and a fine one.
#include <benchmark/benchmark.h>

#include <string>

#include "compute_bench.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "support/crossing_models.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

constexpr double channel_gap = 0.02;
constexpr int channel_inner_supports = 9;
constexpr double milliseconds_per_second = 1000.0;

struct bench_model {
    const char *name;
    norvane_cad *(*make)(norvane_context *context, double size);
    double sizes[2];  // coarse (the size of the tests) and fine
};

const bench_model bench_models[] = {
    {"channel sector",
     [](norvane_context *c, double) { return nvtest::make_channel_sector(c, channel_gap, channel_inner_supports); },
     {0.9, 0.05}},
    {"thin strip",
     [](norvane_context *c, double size) {
         nvtest::model_options options;
         options.size = size;
         return nvtest::make_thin_strip(c, options);
     },
     {10.0, 0.5}},
};

// The road of a variant.
struct road {
    const char *name;
    bool deprecated_sizes;
    bool own_curves;
    int close_rounds;  // -1: the session default
};

const road roads[] = {
    {"own curves, default rounds", true, true, -1},
    {"own curves, close and adjacent 3", true, true, 3},
    {"own curves, no rounds", true, true, 0},
    {"line mesher curves", true, false, -1},
    {"default path", false, false, -1},
};

void BM_classic_curve_rounds(benchmark::State &state)
{
    const bench_model &m = bench_models[state.range(0)];
    const road &r = roads[state.range(1)];
    const double size = m.sizes[state.range(2)];
    state.SetLabel(std::string(m.name) + " h " + std::to_string(size) + ", " + r.name);
    nvtest::output_stats stats;
    double rounds_seconds = 0.0, patches_seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        norvane_context *context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        norvane_cad *cad = m.make(context, size);
        norvane_tarnel_session *session = nvbench::constant_size_session(context, cad, size, 1);
        if (r.deprecated_sizes) norvane_tarnel_set_param(session, "use_deprecated_size_management", "yes");
        if (r.own_curves) norvane_tarnel_set_param(session, "use_deprecated_lineic_mesher", "yes");
        if (r.close_rounds >= 0) {
            const std::string rounds = std::to_string(r.close_rounds);
            norvane_tarnel_set_param(session, "CheckCloseEdges", rounds.c_str());
            norvane_tarnel_set_param(session, "CheckAdjacentEdges", rounds.c_str());
            if (r.close_rounds == 0) norvane_tarnel_set_param(session, "CheckWellDefined", "0");
        }
        state.ResumeTiming();
        const int status = norvane_tarnel_compute_mesh(session);
        state.PauseTiming();
        norvane_mesh *mesh = nullptr;
        norvane_tarnel_get_mesh(session, &mesh);
        if (status >= 0 && mesh) stats = nvtest::stats_of(mesh, size);
        if (r.own_curves) {
            rounds_seconds += session->workspace->check_rounds_seconds;
            patches_seconds += session->workspace->patch_meshing_seconds;
        }
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        if (status < 0) {
            state.SkipWithError(("compute failed with status " + std::to_string(status)).c_str());
            break;
        }
        state.ResumeTiming();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["triangles"] = stats.triangles;
    state.counters["triangles_per_s"] = benchmark::Counter(stats.triangles * iterations, benchmark::Counter::kIsRate);
    state.counters["q_min"] = stats.quality_min;
    state.counters["q_mean"] = stats.quality_mean;
    if (r.own_curves && iterations > 0) {
        state.counters["rounds_ms"] = rounds_seconds * milliseconds_per_second / iterations;
        state.counters["patches_ms"] = patches_seconds * milliseconds_per_second / iterations;
        state.counters["rounds_per_patches"] = patches_seconds > 0.0 ? rounds_seconds / patches_seconds : 0.0;
    }
}

BENCHMARK(BM_classic_curve_rounds)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
