// The whole compute step through the public interface on two models like
// those hosts mesh, at two sizes each on 1, 2, 4 and 8 threads, with the
// wall-clock time of each stage that the session keeps (ms per computation),
// the wall-clock time of the post-processing's phases (p_ counters), the
// triangles made and the largest face's share of them:
// - the 10 x 10 holed plate (306 faces: planes, cones and cylinders with
//   seams), whose top and bottom faces hold most of the triangles;
// - the 10 x 10 pin-fin sink (206 faces: a base plate, cylinders with seams,
//   flat disks and cones ending in an apex), whose faces are of comparable
//   size (none holds more than a tenth of the surface).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>

#include "compute_bench.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "postproc/mpp_context.h"
#include "session/session_internal.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

using model_maker = norvane_cad *(*)(norvane_context *, const nvtest::model_options &);

// The share of the mesh's triangles that the face of the most triangles
// holds (triangle tags are face tags).
double largest_face_share(norvane_mesh *mesh)
{
    int32_t count = 0;
    if (!mesh || norvane_mesh_get_triangle_count(mesh, &count) != 0 || count == 0) return 0.0;
    std::map<int32_t, int32_t> per_face;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t tag = 0;
        norvane_mesh_get_triangle_tag(mesh, k, &tag);
        ++per_face[tag];
    }
    int32_t largest = 0;
    for (const auto &face : per_face) largest = std::max(largest, face.second);
    return static_cast<double>(largest) / count;
}

void run_compute(benchmark::State &state, const std::string &name, model_maker make, double size)
{
    const int threads = static_cast<int>(state.range(1));
    state.SetLabel(name + " h " + std::to_string(size));
    tarnel_stage_times sum = {};
    double phases[MPP_TIMED_PHASE_COUNT] = {};
    nvtest::output_stats stats;
    double share = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        norvane_context *context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        nvtest::model_options options;
        options.size = size;
        norvane_cad *cad = make(context, options);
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
        if (const mpp_context *post = session->mpp_context)
            for (int p = 0; p < MPP_TIMED_PHASE_COUNT; ++p) phases[p] += post->phase_seconds[p];
        norvane_mesh *mesh = nullptr;
        norvane_tarnel_get_mesh(session, &mesh);
        stats = nvtest::stats_of(mesh, size);
        share = largest_face_share(mesh);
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
    // The post-processing's phases.
    static const char *const phase_names[MPP_TIMED_PHASE_COUNT] = {
        "p_input", "p_prepare", "p_project", "p_swap", "p_collapse", "p_duplic", "p_grid", "p_repair", "p_remove",
        "p_output"};
    for (int p = 0; p < MPP_TIMED_PHASE_COUNT; ++p) state.counters[phase_names[p]] = phases[p] * ms;
    state.counters["triangles"] = stats.triangles;
    state.counters["top_face"] = share;
}

const double plate_sizes[] = {0.1, 0.05};

void BM_compute_parts(benchmark::State &state)
{
    run_compute(state, "holed_plate 10x10",
                [](norvane_context *context, const nvtest::model_options &options) {
                    return nvtest::make_holed_plate(context, 10, options);
                },
                plate_sizes[state.range(0)]);
}

// About 60 000 and 250 000 triangles.
const double sink_sizes[] = {0.2, 0.1};

void BM_compute_pin_fin_sink(benchmark::State &state)
{
    run_compute(state, "pin_fin_sink 10x10",
                [](norvane_context *context, const nvtest::model_options &options) {
                    return nvtest::make_pin_fin_sink(context, 10, options);
                },
                sink_sizes[state.range(0)]);
}

BENCHMARK(BM_compute_parts)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->ArgNames({"size", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

BENCHMARK(BM_compute_pin_fin_sink)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->ArgNames({"size", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
