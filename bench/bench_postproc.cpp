// The post-processor's set-up on the default path's result: the context
// builder, the preparation pass and the conversion into the output mesh, on
// the 121-face model meshed once by the passes at a constant size.  Each
// reports its time per 10^5 triangles.
#include <benchmark/benchmark.h>

#include <string>

#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_prepare.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/mpp_input.h"
#include "session/session_internal.h"
#include "session/session_process.h"
#include "support/models.h"

namespace {

// The square grid meshed by the default path's passes at size h.
struct meshed_grid {
    norvane_context *context = norvane_context_new();
    norvane_tarnel_session *session = nullptr;
    int status = -1;
    int64_t triangles = 0;

    explicit meshed_grid(double h)
    {
        norvane_context_set_banner(context, 0);
        session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_cad(session, nvtest::make_square_grid(context));
        norvane_tarnel_set_param(session, "physical_size_mode", "global");
        norvane_tarnel_set_param(session, "geometric_size_mode", "none");
        norvane_tarnel_set_param(session, "global_physical_size", std::to_string(h).c_str());
        norvane_tarnel_set_param(session, "max_number_of_threads", "8");
        session->process = tarnel_process_new(context);
        if (!session->process) return;
        session->process->cad_model->cad = session->cad;
        status = tarnel_set_process_params(session);
        if (!status) status = tarnel_process_cad_build(session->process->cad_model);
        if (!status) status = build_periodicity(session->process->cad_model);
        if (!status) status = tarnel_check_global_sizes(session->process);
        if (!status) status = process_generate_mesh(session->process);
        const tarnel_process_cad *model = session->process->cad_model;
        for (int32_t i = 0; i < model->face_count; ++i) triangles += model->faces[i]->mesh_store.kept_element_count;
    }
    ~meshed_grid()
    {
        tarnel_process_free(session->process);
        session->process = nullptr;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }
    mpp_context *build()
    {
        mpp_context *ctx = mpp_context_new(context);
        if (ctx && tarnel_mpp_input_from_model(session, ctx) != 0) {
            mpp_context_free(ctx);
            return nullptr;
        }
        return ctx;
    }
};

meshed_grid &grid()
{
    static meshed_grid g(0.01);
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
