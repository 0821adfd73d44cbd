// The quadratic passes of the post-processor on the torus meshed once by the
// default path's passes at about 10^5 triangles, per 10^5 elements: the node
// pass, the first and the second Jacobian correction with one node in 50
// pushed across its element (about 2 % of the elements folded), and the
// chordal refinement at two errors (most triangles exceed the first, few the
// second).
#include <benchmark/benchmark.h>

#include <string>

#include "norvane/tarnel.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_jacobian.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "postproc/mpp_quadratic.h"
#include "mpp_bench.h"
#include "support/meshed_model.h"

namespace {

nvtest::meshed_model &torus()
{
    static nvtest::meshed_model t(nvtest::make_torus, 0.03);
    static const bool quadratic = norvane_tarnel_set_param(t.session, "element_order", "quadratic") == 0;
    if (!quadratic) t.status = -1;
    return t;
}

// A prepared context of the torus mesh (projected once, as the step does
// before its passes), with its nodes when asked and some of them pushed
// across their element; null on failure.
mpp_context *prepared(nvtest::meshed_model &t, bool nodes, bool folded)
{
    mpp_context *ctx = t.build();
    if (!ctx) return nullptr;
    int status = mpp_prepare(ctx);
    if (!status) status = mpp_project_exact_geometry(ctx);
    if (!status && nodes) status = mpp_build_quadratic_nodes(ctx);
    if (status) {
        mpp_context_free(ctx);
        return nullptr;
    }
    if (folded)
        for (int32_t e = 0; e < ctx->element_count; e += 50) {
            // The node of side 0 towards the opposite corner, beyond the
            // middle of the element.
            mpp_element &el = ctx->elements[e];
            double *m = ctx->vertices[el.mid_nodes[0] - 1].xyz;
            const double *o = ctx->vertices[el.vertices[2] - 1].xyz;
            for (int d = 0; d < 3; ++d) m[d] += 0.7 * (o[d] - m[d]);
        }
    return ctx;
}

using nvbench::per_elements;

// Runs `pass` on a fresh context per iteration, timing the pass only.
template <class Pass>
void run(benchmark::State &state, bool nodes, bool folded, Pass &&pass)
{
    nvtest::meshed_model &t = torus();
    if (t.status != 0) {
        state.SkipWithError("meshing failed");
        return;
    }
    int64_t elements = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mpp_context *ctx = prepared(t, nodes, folded);
        if (!ctx) {
            state.SkipWithError("preparation failed");
            break;
        }
        elements = ctx->element_count;
        state.ResumeTiming();
        const int status = pass(ctx);
        state.PauseTiming();
        mpp_context_free(ctx);
        state.ResumeTiming();
        if (status != 0) {
            state.SkipWithError("pass failed");
            break;
        }
    }
    per_elements(state, elements);
}

void BM_QuadraticNodes(benchmark::State &state)
{
    run(state, false, false, [](mpp_context *ctx) { return mpp_build_quadratic_nodes(ctx); });
}
BENCHMARK(BM_QuadraticNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FirstJacobianCorrection(benchmark::State &state)
{
    mpp_correction_counts counts{};
    run(state, true, true, [&](mpp_context *ctx) { return mpp_correct_jacobians_counted(ctx, &counts); });
    state.counters["invalid"] = counts.invalid_before;
    state.counters["moves"] = counts.moved;
    state.counters["rounds"] = counts.rounds;
}
BENCHMARK(BM_FirstJacobianCorrection)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SecondJacobianCorrection(benchmark::State &state)
{
    run(state, true, true, [](mpp_context *ctx) { return mpp_straighten_jacobians(ctx); });
}
BENCHMARK(BM_SecondJacobianCorrection)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ChordalRefinement(benchmark::State &state)
{
    mpp_chordal_counts counts{};
    const double error = 1e-5 * static_cast<double>(state.range(0));
    run(state, false, false, [&](mpp_context *ctx) {
        ctx->forced_chordal_error = error;
        return mpp_chordal_refinement_counted(ctx, &counts);
    });
    state.counters["far_first_round"] = counts.far[0];
    state.counters["far_second_round"] = counts.far[1];
    state.counters["splits"] = counts.splits;
}
// Errors of 1.5e-4 and 2e-4: about two thirds, and about one in 200 of the
// triangles exceed them.
BENCHMARK(BM_ChordalRefinement)->Arg(15)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
