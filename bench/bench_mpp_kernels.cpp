// The post-processor's geometry kernels on the torus meshed once by the
// default path's passes at about 10^5 triangles: both runs of the exact
// projection, the fill of the intersection grid with the element normals,
// one scan of all element pairs that share grid cells (pair tests per
// second), and 10^4 edge splits.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "postproc/mpp_context.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "postproc/mpp_split.h"
#include "support/meshed_model.h"

namespace {

// The torus meshed once; a prepared context of its mesh, or null.
using meshed_torus = nvtest::meshed_model;

// Each call builds a new context from the shared mesh. The caller owns it and must free it; when
// the preparation fails it is freed here, so a null result leaves nothing to release.
mpp_context *prepared(meshed_torus &t)
{
    mpp_context *ctx = t.build();
    if (ctx && mpp_prepare(ctx) != 0) {
        mpp_context_free(ctx);
        return nullptr;
    }
    return ctx;
}

meshed_torus &torus()
{
    // Meshed on the first call and then shared by the benchmarks, which call this before their
    // loops, so the meshing stays out of the measured time.
    static meshed_torus t(nvtest::make_torus, 0.03);
    return t;
}

// The time per `unit` elements of the mesh (per iteration).
void per_elements(benchmark::State &state, int64_t elements, double unit, const char *name)
{
    state.counters["elements"] = static_cast<double>(elements);
    // The rate divides by the measured time and the inversion turns it into time per unit: 2e5
    // elements over 10 iterations with a unit of 1e5 give 20, over 4 s a rate of 5, inverted 0.2
    // s.
    state.counters[name] = benchmark::Counter(static_cast<double>(elements) * static_cast<double>(state.iterations()) / unit,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// On false the error is already reported, and the caller has to return without entering its loop.
bool usable(benchmark::State &state, meshed_torus &t)
{
    if (t.status == 0) return true;
    state.SkipWithError("meshing failed");
    return false;
}

void BM_ProjectionBothRuns(benchmark::State &state)
{
    meshed_torus &t = torus();
    if (!usable(state, t)) return;
    for (auto _ : state) {
        state.PauseTiming();
        mpp_context *ctx = prepared(t);
        state.ResumeTiming();
        // The second projection starts from what the first one left in the same context, so a new
        // context is made per iteration; otherwise later iterations would time a mesh projected
        // already.
        if (!ctx || mpp_project_exact_geometry(ctx) != 0 || mpp_project_exact_geometry(ctx) != 0) {
            state.SkipWithError("projection failed");
            mpp_context_free(ctx);
            break;
        }
        state.PauseTiming();
        mpp_context_free(ctx);
        state.ResumeTiming();
    }
    per_elements(state, t.triangles, 1e5, "s_per_1e5_elements");
}

// A new grid over the context's box, as the pass driver makes it.
bool new_grid(mpp_context *ctx)
{
    // The context holds one grid at a time, so the old one is released first; if the new one can't
    // be made, the field is left null rather than pointing at freed memory.
    grid3d_free(ctx->intersection_grid);
    ctx->intersection_grid = grid3d_new(ctx->bbox_min, ctx->bbox_max, 10 * ctx->element_count, ctx->element_count);
    return ctx->intersection_grid != nullptr;
}

void BM_GridFillWithNormals(benchmark::State &state)
{
    meshed_torus &t = torus();
    if (!usable(state, t)) return;
    // One context serves all iterations, since each replaces the grid before filling it.
    mpp_context *ctx = prepared(t);
    for (auto _ : state) {
        state.PauseTiming();
        const bool made = ctx && new_grid(ctx);
        state.ResumeTiming();
        if (!made || mpp_fill_intersection_grid(ctx) != 0) {
            state.SkipWithError("grid failed");
            break;
        }
        mpp_compute_element_normals(ctx);
    }
    mpp_context_free(ctx);
    per_elements(state, t.triangles, 1e5, "s_per_1e5_elements");
}

// Every pair of live elements that share a grid cell, tested once.
int64_t scan_pairs(mpp_context *ctx, std::vector<uint32_t> *stamp, int64_t *hits)
{
    const double tol = MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal;
    int64_t tests = 0;
    // Element ids start at 1 while the array starts at 0, hence the e - 1.
    for (int32_t e = 1; e <= ctx->element_count; ++e) {
        if (!mpp_element_live(ctx->elements[e - 1])) continue;
        double lo[3], hi[3];
        mpp_element_box(ctx, static_cast<uint32_t>(e), lo, hi);
        grid3d_box_iter it;
        // The grid must be set before the begin call, which is passed only the box.
        it.grid = ctx->intersection_grid;
        grid3d_box_iter_begin(&it, lo, hi);
        // Entry 0 ends the walk.
        while (const int entry = grid3d_box_iter_next(&it)) {
            const int32_t other = ctx->intersection_grid->items[entry];
            // If elements 3 and 7 share two cells, the first cell stamps 7 with 3 and tests the
            // pair, the second finds the stamp and skips it, and at e = 7 element 3 is skipped as
            // the lower id.
            if (other <= e || (*stamp)[static_cast<size_t>(other)] == static_cast<uint32_t>(e)) continue;
            (*stamp)[static_cast<size_t>(other)] = static_cast<uint32_t>(e);
            ++tests;
            *hits += mpp_element_pair_test(ctx, static_cast<uint32_t>(e), static_cast<uint32_t>(other), tol) != 0;
        }
    }
    return tests;
}

void BM_AllPairsScan(benchmark::State &state)
{
    meshed_torus &t = torus();
    if (!usable(state, t)) return;
    mpp_context *ctx = prepared(t);
    if (!ctx || !new_grid(ctx) || mpp_fill_intersection_grid(ctx) != 0) {
        state.SkipWithError("grid failed");
        mpp_context_free(ctx);
        return;
    }
    mpp_compute_element_normals(ctx);
    std::vector<uint32_t> stamp(static_cast<size_t>(ctx->element_count) + 1, 0);
    int64_t tests = 0, hits = 0;
    for (auto _ : state) {
        // Stamps left by the previous scan would make this one skip pairs as already met and lower
        // the test count.
        std::fill(stamp.begin(), stamp.end(), 0u);
        tests += scan_pairs(ctx, &stamp, &hits);
    }
    state.counters["pair_tests_per_s"] = benchmark::Counter(static_cast<double>(tests), benchmark::Counter::kIsRate);
    state.counters["crossings"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    mpp_context_free(ctx);
    per_elements(state, t.triangles, 1e5, "s_per_1e5_elements");
}

// The counter name s_per_1e4_splits relies on this value, and reaching it takes at least 19999
// elements, as every other one is used.
constexpr int32_t SPLITS = 10000;

void BM_EdgeSplits(benchmark::State &state)
{
    meshed_torus &t = torus();
    if (!usable(state, t)) return;
    int64_t inserted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Splitting changes the mesh, so each iteration needs a fresh context.
        mpp_context *ctx = prepared(t);
        state.ResumeTiming();
        if (!ctx) {
            state.SkipWithError("context failed");
            break;
        }
        // Side 0 of every other element: each split leaves the next ones alone.
        for (int32_t e = 1, done = 0; done < SPLITS && e <= ctx->element_count; e += 2, ++done) {
            const mpp_element &el = ctx->elements[e - 1];
            int32_t made = 0, refused = 0;
            if (mpp_split_edge(ctx, static_cast<uint32_t>(e), el.vertices[0], el.vertices[1], 0.5, 0.1, &made, &refused) != 0) {
                state.SkipWithError("split failed");
                break;
            }
            inserted += made;
        }
        state.PauseTiming();
        mpp_context_free(ctx);
        state.ResumeTiming();
    }
    state.counters["inserted_per_run"] = static_cast<double>(inserted) / static_cast<double>(state.iterations());
    // One iteration is one batch of splits, so the inverted rate of iterations is the time per
    // batch.
    state.counters["s_per_1e4_splits"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ProjectionBothRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridFillWithNormals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllPairsScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeSplits)->Unit(benchmark::kMillisecond);
