// The whole compute step through the public interface on the 10 x 10 holed
// plate (306 faces: planes, cones and cylinders with seams), at two sizes on
// 1, 2, 4 and 8 threads, with the wall-clock time of each stage that the
// session keeps (ms per computation) and the triangles made.
#include <benchmark/benchmark.h>

#include <string>

#include "compute_bench.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

const double sizes[] = {0.1, 0.05};

void BM_compute_parts(benchmark::State &state)
{
    const double size = sizes[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    state.SetLabel("holed_plate 10x10 h " + std::to_string(size));
    tarnel_stage_times sum = {};
    nvtest::output_stats stats;
    for (auto _ : state) {
        state.PauseTiming();
        norvane_context *context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        nvtest::model_options options;
        options.size = size;
        norvane_cad *cad = nvtest::make_holed_plate(context, 10, options);
        norvane_tarnel_session *session = nvbench::constant_size_session(context, cad, size, threads);
        state.ResumeTiming();
        const int status = norvane_tarnel_compute_mesh(session);
        state.PauseTiming();
        if (status != 0) state.SkipWithError("compute failed");
        const tarnel_stage_times &t = session->stage_times;
        sum.preprocess += t.preprocess;
        sum.model_build += t.model_build;
        sum.line_stage += t.line_stage;
        sum.face_stage += t.face_stage;
        sum.nodes += t.nodes;
        sum.gradation += t.gradation;
        sum.post_process += t.post_process;
        sum.total += t.total;
        norvane_mesh *mesh = nullptr;
        norvane_tarnel_get_mesh(session, &mesh);
        stats = nvtest::stats_of(mesh, size);
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        state.ResumeTiming();
    }
    const double ms = 1000.0 / static_cast<double>(state.iterations());
    state.counters["pre_ms"] = sum.preprocess * ms;
    state.counters["build_ms"] = sum.model_build * ms;
    state.counters["line_ms"] = sum.line_stage * ms;
    state.counters["face_ms"] = sum.face_stage * ms;
    state.counters["nodes_ms"] = sum.nodes * ms;
    state.counters["grad_ms"] = sum.gradation * ms;
    state.counters["post_ms"] = sum.post_process * ms;
    state.counters["total_ms"] = sum.total * ms;
    state.counters["triangles"] = stats.triangles;
}

BENCHMARK(BM_compute_parts)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->ArgNames({"size", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
