// The face stage through the patch mesher on a model of 121 faces at a
// constant size, on 1, 2, 4 and 8 threads: wall time per stage and
// triangles per second.
#include <benchmark/benchmark.h>

#include "driver/face_stage.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/session_process.h"
#include "support/line_mesh_fill.h"
#include "support/models.h"

namespace {

struct grid_process {
    norvane_context *context = norvane_context_new();
    norvane_tarnel_session *session = nullptr;
    grid_process()
    {
        norvane_context_set_banner(context, 0);
        session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_cad(session, nvtest::make_square_grid(context));
    }
    ~grid_process()
    {
        tarnel_process_free(session->process);
        session->process = nullptr;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }
    // A fresh process with its line meshes at size h; 0 or a status.
    int prepare(double h, int32_t threads)
    {
        tarnel_process_free(session->process);
        session->process = tarnel_process_new(context);
        if (!session->process) return -5;
        session->process->cad_model->cad = session->cad;
        int status = tarnel_set_process_params(session);
        if (!status) status = tarnel_process_cad_build(session->process->cad_model);
        if (!status) status = tarnel_check_global_sizes(session->process);
        if (status) return status;
        tarnel_process_params *P = session->process->params;
        nvtest::use_global_size(P, h);
        P->max_number_of_threads = threads;
        tarnel_process_cad *model = session->process->cad_model;
        for (int32_t i = 0; i < model->face_count; ++i) model->faces[i]->flags |= PROCESS_FACE_TO_MESH;
        return nvtest::fill_line_meshes(model, h);
    }
};

void BM_FaceStage(benchmark::State &state)
{
    const int32_t threads = static_cast<int32_t>(state.range(0));
    grid_process grid;
    int64_t triangles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (grid.prepare(0.05, threads)) {
            state.SkipWithError("model set-up failed");
            break;
        }
        state.ResumeTiming();
        tarnel_process_cad *model = grid.session->process->cad_model;
        const int status = threads >= 2 ? face_stage_threaded(model) : face_stage_sequential(model);
        if (status) {
            state.SkipWithError("face stage failed");
            break;
        }
        for (int32_t i = 0; i < model->face_count; ++i) triangles += model->faces[i]->mesh_store.kept_element_count;
    }
    state.counters["triangles_per_s"] = benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FaceStage)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
