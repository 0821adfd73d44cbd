// The post-processor's optimisation passes on the torus meshed once by the
// default path's passes at about 10^5 triangles, as meshed and perturbed
// (vertices moved in their faces, diagonals flipped at random): the two swap
// sweeps with the bad-element collapse between them, as a first run and as
// a second (forced) run with the intersection checks, and the tiny edge and
// sliver removal.  Times per 10^5 elements.
#include <benchmark/benchmark.h>

#include "postproc/mpp_context.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_remove.h"
#include "postproc/mpp_swap.h"
#include "mpp_bench.h"
#include "support/meshed_model.h"
#include "support/mpp_perturb.h"

namespace {

constexpr double MESH_SIZE = 0.03;

nvtest::meshed_model &torus()
{
    static nvtest::meshed_model t(nvtest::make_torus, MESH_SIZE);
    return t;
}

// A prepared context of the torus mesh, perturbed when asked; null on
// failure.
mpp_context *prepared(nvtest::meshed_model &t, bool perturbed)
{
    mpp_context *ctx = t.build();
    if (ctx && (mpp_prepare(ctx) != 0 || (perturbed && nvtest::mpp_perturb(ctx, 7) != 0))) {
        mpp_context_free(ctx);
        return nullptr;
    }
    return ctx;
}

using nvbench::per_elements;

// Runs `pass` on a fresh context at each iteration (the context's making
// and release untimed); the swaps and collapses made per run.
template <class Pass>
void run(benchmark::State &state, bool perturbed, Pass &&pass)
{
    nvtest::meshed_model &t = torus();
    if (t.status != 0) {
        state.SkipWithError("meshing failed");
        return;
    }
    uint64_t swaps = 0, collapses = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mpp_context *ctx = prepared(t, perturbed);
        if (ctx) mpp_reset_stamps(ctx);
        state.ResumeTiming();
        if (!ctx || pass(ctx) != 0) {
            state.SkipWithError("pass failed");
            mpp_context_free(ctx);
            break;
        }
        state.PauseTiming();
        swaps += ctx->swap_count;
        collapses += ctx->collapse_count;
        mpp_context_free(ctx);
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["swaps"] = static_cast<double>(swaps) / runs;
    state.counters["collapses"] = static_cast<double>(collapses) / runs;
    per_elements(state, t.triangles);
}

// Sweep, bad-element collapse, sweep, as the pass driver runs them; the
// second run with the intersection checks on their grid.
int optimise(mpp_context *ctx, int32_t second_run)
{
    if (second_run) ctx->option_flags |= MPP_CORRECT_INTERSECTIONS | MPP_TINY_EDGE_AVOID_INTERSECTIONS;
    int status = mpp_swap_sweep(ctx, second_run);
    if (!status) status = mpp_collapse_bad_elements(ctx, second_run);
    if (!status) status = mpp_swap_sweep(ctx, second_run);
    return status;
}

void BM_SweepsWithBadElementCollapse(benchmark::State &state)
{
    const int32_t second_run = static_cast<int32_t>(state.range(0));
    run(state, state.range(1) != 0, [&](mpp_context *ctx) { return optimise(ctx, second_run); });
}

// Tiny sides below half the mesh size and slivers below 0.1, with every
// removal option on: on the perturbed mesh a few thousand candidates.
void BM_TinyEdgeAndSliverRemoval(benchmark::State &state)
{
    run(state, state.range(0) != 0, [](mpp_context *ctx) {
        ctx->option_flags |= MPP_REMOVE_TINY_EDGES | MPP_REMOVE_SLIVERS;
        ctx->tiny_edge_length = 0.5 * MESH_SIZE;
        ctx->sliver_ratio = 0.1;
        return mpp_remove_tiny_edges(ctx);
    });
}

}  // namespace

// Arguments: second run (0 or 1), perturbed (0 or 1).
BENCHMARK(BM_SweepsWithBadElementCollapse)
    ->ArgNames({"second_run", "perturbed"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyEdgeAndSliverRemoval)->ArgName("perturbed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
