// The post-processing passes (preparation, exact projection, the pass
// driver) with the intersection repair on and off, per 10^5 triangles: on
// the bench models of the repair (the torus, where nothing crosses; the
// folded strip whose ribbon crosses its cylinder) and on assemblies (two
// boxes side by side and two unsewn patches, which only touch; a shaft in
// a bore and two plates, which cross), on 1 and 8 threads (the result does
// not depend on the count).
#include <benchmark/benchmark.h>

#include "mpp_bench.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "support/meshed_model.h"

namespace {

using nvtest::meshed_model;

meshed_model &torus()
{
    static meshed_model m(nvtest::make_torus, 0.03);
    return m;
}

meshed_model &folded_strip()
{
    static meshed_model m(
        [](norvane_context *context, const nvtest::model_options &options) {
            return nvtest::make_folded_strip(context, 0.0005, options);
        },
        0.1);
    return m;
}

meshed_model &boxes()
{
    static meshed_model m(nvtest::make_boxes_side_by_side, 0.02);
    return m;
}

meshed_model &unsewn()
{
    static meshed_model m(nvtest::make_unsewn_patches, 0.01);
    return m;
}

meshed_model &shaft()
{
    static meshed_model m(nvtest::make_shaft_in_bore, 0.02);
    return m;
}

meshed_model &plates()
{
    static meshed_model m(nvtest::make_crossing_faces, 0.01);
    return m;
}

int post_process(mpp_context *ctx)
{
    int status = mpp_prepare(ctx);
    if (!status) status = mpp_project_exact_geometry(ctx);
    if (!status) status = mpp_run_passes(ctx);
    return status < 0 ? status : 0;
}

void run(benchmark::State &state, meshed_model &m)
{
    if (m.status != 0) {
        state.SkipWithError("meshing failed");
        return;
    }
    const bool repair = state.range(0) != 0;
    int64_t listed = 0;
    double grid_and_repair = 0.0, duplicates = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        mpp_context *ctx = m.build();
        if (ctx) {
            ctx->thread_count = static_cast<int32_t>(state.range(1));
            if (repair)
                ctx->option_flags |= MPP_CORRECT_INTERSECTIONS;
            else
                ctx->option_flags &= ~static_cast<uint32_t>(MPP_CORRECT_INTERSECTIONS);
        }
        state.ResumeTiming();
        const int status = ctx ? post_process(ctx) : -5;
        state.PauseTiming();
        if (ctx) {
            listed = ctx->intersecting_element_count + ctx->intersecting_edge_count;
            grid_and_repair = ctx->phase_seconds[MPP_TIME_GRID] + ctx->phase_seconds[MPP_TIME_REPAIR];
            duplicates = ctx->phase_seconds[MPP_TIME_DUPLICATES];
        }
        mpp_context_free(ctx);
        state.ResumeTiming();
        if (status != 0) {
            state.SkipWithError("post-processing failed");
            break;
        }
    }
    state.counters["listed"] = static_cast<double>(listed);
    // The grid, the normals and the repair pass of the last iteration.
    state.counters["repair_ms"] = 1e3 * grid_and_repair;
    // The duplicate element search, for the comparison.
    state.counters["duplicates_ms"] = 1e3 * duplicates;
    nvbench::per_elements(state, m.triangles);
}

void BM_PostProcessTorus(benchmark::State &state) { run(state, torus()); }
void BM_PostProcessFoldedStrip(benchmark::State &state) { run(state, folded_strip()); }
void BM_PostProcessBoxesSideBySide(benchmark::State &state) { run(state, boxes()); }
void BM_PostProcessUnsewnPatches(benchmark::State &state) { run(state, unsewn()); }
void BM_PostProcessShaftInBore(benchmark::State &state) { run(state, shaft()); }
void BM_PostProcessCrossingPlates(benchmark::State &state) { run(state, plates()); }

#define REPAIR_ON_OFF(bm) \
    BENCHMARK(bm)->ArgNames({"repair", "threads"})->ArgsProduct({{0, 1}, {1, 8}})->Unit(benchmark::kMillisecond)
REPAIR_ON_OFF(BM_PostProcessTorus);
REPAIR_ON_OFF(BM_PostProcessFoldedStrip);
REPAIR_ON_OFF(BM_PostProcessBoxesSideBySide);
REPAIR_ON_OFF(BM_PostProcessUnsewnPatches);
REPAIR_ON_OFF(BM_PostProcessShaftInBore);
REPAIR_ON_OFF(BM_PostProcessCrossingPlates);

}  // namespace
