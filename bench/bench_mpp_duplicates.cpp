// The duplicate element split on the torus meshed once by the default
// path's passes at about 10^5 triangles: with no element duplicated (the
// cost of the search alone), and with a reversed copy of every 100th
// triangle appended before the preparation (each copy and its original
// split at their centres).  Times per 10^5 elements.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "postproc/mpp_context.h"
#include "postproc/mpp_duplicates.h"
#include "postproc/mpp_prepare.h"
#include "mpp_bench.h"
#include "support/meshed_model.h"

namespace {

constexpr double MESH_SIZE = 0.03;

nvtest::meshed_model &torus()
{
    static nvtest::meshed_model t(nvtest::make_torus, MESH_SIZE);
    return t;
}

// Appends a reversed copy, with its element locations, of every
// `stride`-th triangle.  0 or -5.
int copy_every(mpp_context *ctx, int32_t stride)
{
    const int32_t n = ctx->element_count;
    for (int32_t i = 1; i <= n; i += stride) {
        if (ctx->elements[i - 1].vertex_count != 3) continue;
        if (mpp_reserve_entities(ctx, 0, 0, 1)) return -5;
        const uint32_t id = static_cast<uint32_t>(ctx->element_count + 1);
        ctx->elements[id - 1] = mpp_element{};
        ++ctx->element_count;
        if (mpp_element_copy_locations(ctx, id, static_cast<uint32_t>(i))) return -5;
        const mpp_element &from = ctx->elements[i - 1];
        mpp_element &copy = ctx->elements[id - 1];
        copy.location_count = copy.initial_location_count = 1;
        copy.vertex_count = 3;
        copy.tag = from.tag;
        mpp_element_location &L = ctx->element_locations[copy.locations[0]];
        L.element = id;
        for (int k = 0; k < 3; ++k) copy.vertices[k] = from.vertices[2 - k];
        const uint32_t corners[3] = {L.corner_locations[2], L.corner_locations[1], L.corner_locations[0]};
        for (int k = 0; k < 3; ++k) L.corner_locations[k] = corners[k];
    }
    return 0;
}

// The prepared torus context, with the copies when stride is not 0; null
// on failure.
mpp_context *prepared(nvtest::meshed_model &t, int32_t stride)
{
    mpp_context *ctx = t.build();
    if (ctx && ((stride && copy_every(ctx, stride) != 0) || mpp_prepare(ctx) != 0)) {
        mpp_context_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Argument: the stride of the copies (0: none).
void BM_DuplicateElementSplit(benchmark::State &state)
{
    nvtest::meshed_model &t = torus();
    if (t.status != 0) {
        state.SkipWithError("meshing failed");
        return;
    }
    const int32_t stride = static_cast<int32_t>(state.range(0));
    int64_t elements = 0, made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mpp_context *ctx = prepared(t, stride);
        const int32_t vertices = ctx ? ctx->vertex_count : 0;
        elements = ctx ? ctx->element_count : 0;
        state.ResumeTiming();
        if (!ctx || mpp_split_duplicate_elements(ctx) != 0) {
            state.SkipWithError("split failed");
            mpp_context_free(ctx);
            break;
        }
        state.PauseTiming();
        made += ctx->vertex_count - vertices;
        mpp_context_free(ctx);
        state.ResumeTiming();
    }
    state.counters["centre_splits"] = static_cast<double>(made) / static_cast<double>(state.iterations());
    nvbench::per_elements(state, elements);
}

}  // namespace

BENCHMARK(BM_DuplicateElementSplit)->ArgName("copy_stride")->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);
