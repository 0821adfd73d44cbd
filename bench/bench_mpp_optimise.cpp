// The post-processor's optimisation passes on the torus meshed once by the
// default path's passes at about 10^5 triangles, as meshed and perturbed
// (vertices moved in their faces, diagonals flipped at random): the two swap
// sweeps with the bad-element collapse between them, as a first run and as
// a second (forced) run with the intersection checks, and the tiny edge and
// sliver removal.  Times per 10^5 elements; the label is a digest of the
// context's live elements and vertices after the last run (it must not change
// with a change that keeps the passes' results).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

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

// FNV-1a over the live elements (corners, tag, quality, stamp), the live
// vertices (coordinates) and the operation counts.
std::string context_digest(const mpp_context *ctx)
{
    uint64_t h = 1469598103934665603ull;
    const auto add = [&h](const void *data, size_t size) {
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        add(&i, sizeof i);
        add(el.vertices, sizeof el.vertices);
        add(&el.tag, sizeof el.tag);
        add(&el.quality, sizeof el.quality);
        add(&el.stamp, sizeof el.stamp);
    }
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        if (!mpp_vertex_live(v)) continue;
        add(&i, sizeof i);
        add(v.xyz, sizeof v.xyz);
    }
    add(&ctx->swap_count, sizeof ctx->swap_count);
    add(&ctx->collapse_count, sizeof ctx->collapse_count);
    add(&ctx->sweep_stamp, sizeof ctx->sweep_stamp);
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Runs `pass` on a fresh context at each iteration (the context's making
// and release untimed); the swaps and collapses made per run.
template <class Pass>
void run(benchmark::State &state, bool perturbed, int32_t threads, Pass &&pass)
{
    nvtest::meshed_model &t = torus();
    if (t.status != 0) {
        state.SkipWithError("meshing failed");
        return;
    }
    uint64_t swaps = 0, collapses = 0;
    std::string label;
    for (auto _ : state) {
        state.PauseTiming();
        mpp_context *ctx = prepared(t, perturbed);
        if (ctx) {
            mpp_reset_stamps(ctx);
            ctx->thread_count = threads;
        }
        state.ResumeTiming();
        if (!ctx || pass(ctx) != 0) {
            state.SkipWithError("pass failed");
            mpp_context_free(ctx);
            break;
        }
        state.PauseTiming();
        swaps += ctx->swap_count;
        collapses += ctx->collapse_count;
        label = context_digest(ctx);
        mpp_context_free(ctx);
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["swaps"] = static_cast<double>(swaps) / runs;
    state.counters["collapses"] = static_cast<double>(collapses) / runs;
    per_elements(state, t.triangles);
    state.SetLabel(label);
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
    run(state, state.range(1) != 0, static_cast<int32_t>(state.range(2)),
        [&](mpp_context *ctx) { return optimise(ctx, second_run); });
}

// Tiny sides below half the mesh size and slivers below 0.1, with every
// removal option on: on the perturbed mesh a few thousand candidates.
void BM_TinyEdgeAndSliverRemoval(benchmark::State &state)
{
    run(state, state.range(0) != 0, static_cast<int32_t>(state.range(1)), [](mpp_context *ctx) {
        ctx->option_flags |= MPP_REMOVE_TINY_EDGES | MPP_REMOVE_SLIVERS;
        ctx->tiny_edge_length = 0.5 * MESH_SIZE;
        ctx->sliver_ratio = 0.1;
        return mpp_remove_tiny_edges(ctx);
    });
}

}  // namespace

// Arguments: second run (0 or 1), perturbed (0 or 1), the threads of the
// passes' scans (1 or 8).
BENCHMARK(BM_SweepsWithBadElementCollapse)
    ->ArgNames({"second_run", "perturbed", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyEdgeAndSliverRemoval)
    ->ArgNames({"perturbed", "threads"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond);
