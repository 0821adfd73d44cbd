// The post-processor's set-up on the default path's result: the context
// builder, the preparation pass and the conversion into the output mesh, on
// the 121-face model meshed once by the passes at a constant size.  Each
// reports its time per 10^5 triangles.
#include <benchmark/benchmark.h>

#include <string>

#include "norvane/mesh.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_prepare.h"
#include "support/meshed_model.h"

namespace {

using meshed_grid = nvtest::meshed_model;

meshed_grid &grid()
{
    static meshed_grid g(nvtest::make_square_grid, 0.01);
    return g;
}

void per_1e5_triangles(benchmark::State &state, int64_t triangles)
{
    state.counters["triangles"] = static_cast<double>(triangles);
    state.counters["s_per_1e5_triangles"] =
        benchmark::Counter(static_cast<double>(triangles) * static_cast<double>(state.iterations()) / 1e5,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Builder(benchmark::State &state)
{
    meshed_grid &g = grid();
    if (g.status) {
        state.SkipWithError("meshing failed");
        return;
    }
    for (auto _ : state) {
        mpp_context *ctx = g.build();
        if (!ctx) {
            state.SkipWithError("builder failed");
            break;
        }
        state.PauseTiming();
        mpp_context_free(ctx);
        state.ResumeTiming();
    }
    per_1e5_triangles(state, g.triangles);
}

void BM_Preparation(benchmark::State &state)
{
    meshed_grid &g = grid();
    if (g.status) {
        state.SkipWithError("meshing failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        mpp_context *ctx = g.build();
        state.ResumeTiming();
        if (!ctx || mpp_prepare(ctx) != 0) {
            state.SkipWithError("preparation failed");
            mpp_context_free(ctx);
            break;
        }
        state.PauseTiming();
        mpp_context_free(ctx);
        state.ResumeTiming();
    }
    per_1e5_triangles(state, g.triangles);
}

void BM_Conversion(benchmark::State &state)
{
    meshed_grid &g = grid();
    if (g.status) {
        state.SkipWithError("meshing failed");
        return;
    }
    mpp_context *ctx = g.build();
    if (!ctx || mpp_prepare(ctx) != 0) {
        state.SkipWithError("preparation failed");
        mpp_context_free(ctx);
        return;
    }
    for (auto _ : state) {
        norvane_mesh *mesh = nullptr;
        if (mpp_to_mesh(ctx, &mesh) != 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        state.PauseTiming();
        norvane_mesh_delete(mesh);
        state.ResumeTiming();
    }
    mpp_context_free(ctx);
    per_1e5_triangles(state, g.triangles);
}

}  // namespace

BENCHMARK(BM_Builder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preparation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conversion)->Unit(benchmark::kMillisecond);
