// A periodic copy against the patch mesher run of the same face: the second
// face of the periodic squares (a translation) and of the sector pair (a
// rotation, on a polar parametrisation) at a fine constant size, meshed by
// the patch mesher, or copied from the first face through the boundary link,
// the fit and the Broyden placement of its interior nodes.  Both include the
// boundary preparation and the nodes' coordinates and sizes.
#include <benchmark/benchmark.h>

#include "driver/face_setup.h"
#include "driver/line_sizes.h"
#include "driver/periodic_link.h"
#include "driver/periodicity.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/session_process.h"
#include "support/line_mesh_fill.h"
#include "support/models.h"

namespace {

constexpr double SIZE = 0.01;

struct periodic_process {
    norvane_context *context = norvane_context_new();
    norvane_tarnel_session *session = nullptr;
    int32_t nodes = 0;  // model nodes once the source is meshed
    explicit periodic_process(nvtest::model_builder build)
    {
        norvane_context_set_banner(context, 0);
        session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_cad(session, build(context, {}));
    }
    ~periodic_process()
    {
        tarnel_process_free(session->process);
        session->process = nullptr;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }
    tarnel_process_cad *model() const { return session->process->cad_model; }
    // A fresh process with its line meshes at SIZE and the first face meshed;
    // 0 or a status.
    int prepare()
    {
        session->process = tarnel_process_new(context);
        if (!session->process) return -5;
        session->process->cad_model->cad = session->cad;
        int status = tarnel_set_process_params(session);
        if (!status) status = tarnel_process_cad_build(model());
        if (!status) status = tarnel_check_global_sizes(session->process);
        if (!status) status = build_periodicity(model());
        if (status) return status;
        nvtest::use_global_size(session->process->params, SIZE);
        if ((status = nvtest::fill_line_meshes(model(), SIZE))) return status;
        process_face *source = model()->faces[0];
        if (!status) status = face_prepare_boundary(source);
        if (!status) status = patch_mesh_face(source);
        if (!status) status = face_node_xyz_sizes(source);
        nodes = model()->node_count;
        return status;
    }
};

void run(benchmark::State &state, nvtest::model_builder build, bool copy)
{
    periodic_process p(build);
    if (p.prepare()) {
        state.SkipWithError("model set-up failed");
        return;
    }
    process_face *source = p.model()->faces[0], *target = p.model()->faces[1];
    periodic_copy_stats stats{};
    int64_t placed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        p.model()->node_count = p.nodes;  // the previous face's nodes go
        state.ResumeTiming();
        int status = face_prepare_boundary(target);
        if (!status) status = copy ? periodic_link_face(target, source, &stats) : patch_mesh_face(target);
        if (!status) status = copy ? face_node_sizes(target) : face_node_xyz_sizes(target);
        if (status) {
            state.SkipWithError("meshing the face failed");
            break;
        }
        placed += target->mesh_store.node_count - target->mesh_store.boundary_node_count;
    }
    state.counters["nodes"] = static_cast<double>(target->mesh_store.node_count);
    state.counters["nodes_per_s"] = benchmark::Counter(static_cast<double>(placed), benchmark::Counter::kIsRate);
    if (copy && stats.nodes > 0) {
        state.counters["evaluations_per_node"] = static_cast<double>(stats.evaluations) / stats.nodes;
        state.counters["max_evaluations"] = stats.max_evaluations;
        state.counters["max_image_gap"] = stats.max_image_gap;
    }
}

void BM_SquaresPatchMesher(benchmark::State &state) { run(state, nvtest::make_periodic_squares, false); }
void BM_SquaresCopy(benchmark::State &state) { run(state, nvtest::make_periodic_squares, true); }
void BM_SectorPatchMesher(benchmark::State &state) { run(state, nvtest::make_sector_pair, false); }
void BM_SectorCopy(benchmark::State &state) { run(state, nvtest::make_sector_pair, true); }

}  // namespace

BENCHMARK(BM_SquaresPatchMesher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SquaresCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SectorPatchMesher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SectorCopy)->Unit(benchmark::kMillisecond);
