// The self-intersection repair pass on a mesh without intersections, the
// torus meshed once by the default path at about 10^5 triangles: what the
// detection alone costs (round 1 over everything, round 2 and the final
// round over nothing), the grid fill and the normals included as the pass
// driver runs them, on the thread counts of the argument (the pass's scans
// may use them; its result does not depend on them); and the pass on a
// model it repairs in most rounds.
#include <benchmark/benchmark.h>

#include "mpp_bench.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair.h"
#include "support/meshed_model.h"

namespace {

nvtest::meshed_model &torus()
{
    static nvtest::meshed_model t(nvtest::make_torus, 0.03);
    return t;
}

// The folded strip whose ribbon and cylinder cross in many places, meshed
// at 0.1 with a gap of 0.0005: a pass that repairs in most of its rounds.
nvtest::meshed_model &folded_strip()
{
    static nvtest::meshed_model t(
        [](norvane_context *context, const nvtest::model_options &options) {
            return nvtest::make_folded_strip(context, 0.0005, options);
        },
        0.1);
    return t;
}

mpp_context *prepared(nvtest::meshed_model &t)
{
    mpp_context *ctx = t.build();
    if (ctx && mpp_prepare(ctx) != 0) {
        mpp_context_free(ctx);
        return nullptr;
    }
    if (ctx) ctx->intersection_budget = 1e9;
    return ctx;
}

int repair(mpp_context *ctx)
{
    int status = mpp_new_intersection_grid(ctx);
    if (!status) status = mpp_fill_intersection_grid(ctx);
    if (status) return status;
    mpp_compute_element_normals(ctx);
    return mpp_repair_intersections(ctx);
}

// The pass on the prepared mesh of `t` at the thread count of the argument;
// `clean_only`: a listed intersection is an error.
void run_repair(benchmark::State &state, nvtest::meshed_model &t, bool clean_only)
{
    if (t.status != 0) {
        state.SkipWithError("meshing failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        mpp_context *ctx = prepared(t);
        if (ctx) ctx->thread_count = static_cast<int32_t>(state.range(0));
        state.ResumeTiming();
        const int status = ctx ? repair(ctx) : -5;
        const bool clean = ctx && ctx->intersecting_element_count == 0 && ctx->intersecting_edge_count == 0;
        state.PauseTiming();
        mpp_context_free(ctx);
        state.ResumeTiming();
        if (status != 0 || (clean_only && !clean)) {
            state.SkipWithError(status ? "repair failed" : "intersections listed");
            break;
        }
    }
    nvbench::per_elements(state, t.triangles);
}

void BM_RepairWithoutIntersections(benchmark::State &state) { run_repair(state, torus(), true); }
BENCHMARK(BM_RepairWithoutIntersections)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_RepairFoldedStrip(benchmark::State &state) { run_repair(state, folded_strip(), false); }
BENCHMARK(BM_RepairFoldedStrip)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
