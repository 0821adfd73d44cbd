// The post-processing step: the meshing result becomes a post-processing
// context, the process object is released, the context is prepared,
// projected onto the exact geometry, improved by the pass driver, projected
// again and converted into the output mesh that the session lends to the
// host; the required discretizations that were not kept are reported, and the
// context stays in the session for the result queries.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/int_array.h"
#include "norvane/mesh.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "process/process.h"
#include "session/mpp_input.h"
#include "session/post_process.h"
#include "suite/nv_memory.h"

namespace {

// Room of the list of unkept discretizations at its creation.
constexpr int32_t UNKEPT_LIST_ROOM = 11;

// Name of the debug dump of the output mesh inside the debug directory.
constexpr const char *OUTPUT_DUMP_NAME = "tss_ampp.mesh";

// The forced values the passes enforce, from the values the process's size
// checks resolved: the chordal error with `force_chordal_error`, the
// requested maximum size with `force_max_size` (the mesher worked at the
// reduced one).
void take_forced_values(norvane_tarnel_session *session, mpp_context *ctx)
{
    const tarnel_process_params *params = session->process->params;
    ctx->forced_chordal_error = session->force_chordal_error ? params->chordal_error : 0.0;
    double max_size = 0.0;
    if (session->force_max_size) max_size = params->forced_max_size > 0.0 ? params->forced_max_size : params->max_size;
    ctx->forced_max_size = max_size;
    ctx->forced_max_size_squared = max_size * max_size;
}

// Preparation, exact projection, passes, exact projection; the status of the
// last stage run, with the driver's warning kept in `*driver_status`.
int run_stages(mpp_context *ctx, const mpp_operators *ops, int *driver_status)
{
    const auto project = [&] { return ops->project_exact_geometry ? ops->project_exact_geometry(ctx) : 0; };
    int status = mpp_timed(ctx, MPP_TIME_PREPARE, [&] { return mpp_prepare(ctx); });
    if (status == 0) status = mpp_timed(ctx, MPP_TIME_PROJECT, project);
    if (status != 0) return status;
    status = mpp_run_passes_with(ctx, ops);
    *driver_status = status;
    if (status != 0 && status != 1) return status;
    const int second = mpp_timed(ctx, MPP_TIME_PROJECT, project);
    if (second != 0) return second;
    return status;
}

void write_debug_dump(norvane_tarnel_session *session, norvane_mesh *mesh)
{
    if (!(session->flags & TARNEL_FLAG_DEBUG)) return;
    const size_t length = strnlen(session->debug_directory, sizeof session->debug_directory);
    const size_t capacity = length + 2 + std::strlen(OUTPUT_DUMP_NAME);
    nv_scratch<char> path(capacity);
    if (!path.ok()) return;
    std::snprintf(path.data(), capacity, "%s/%s", session->debug_directory, OUTPUT_DUMP_NAME);
    (void)norvane_mesh_write_mesh(mesh, path.data());
}

// One 8003 message per CAD edge whose required discretization was not kept.
int report_unkept_discretizations(norvane_tarnel_session *session, mpp_context *ctx)
{
    int_array *list = int_array_new(UNKEPT_LIST_ROOM);
    if (!list) return NORVANE_STATUS_NOMEM;
    int status = mpp_collect_unkept_discretizations(ctx, list);
    for (int32_t i = 0; status == 0 && i < list->count; ++i) {
        const int32_t id = list->data[i];
        char text[NV_TVW_MESSAGE_MAX];
        std::snprintf(text, sizeof text, "Required discretization cannot be respected for edge with id %d\n", id);
        tarnel_message_with_data(session, 8003, &id, 1, nullptr, 0, text);
    }
    int_array_free(list);
    return status;
}

// The output mesh takes the context's tag system and, for a mesh input, the
// input's dimension.
int finish_output_mesh(norvane_tarnel_session *session, mpp_context *ctx, norvane_mesh *mesh)
{
    if (ctx->tag_system) {
        const int status = norvane_mesh_set_tag_system(mesh, ctx->tag_system);
        if (status != 0) return status;
        ctx->tag_system = nullptr;
    }
    if (session->mesh) {
        int32_t dimension = 3;
        int status = norvane_mesh_get_dimension(session->mesh, &dimension);
        if (status == 0) status = norvane_mesh_set_dimension(mesh, dimension);
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace

int tarnel_post_process(norvane_tarnel_session *session) { return tarnel_post_process_with(session, mpp_default_operators()); }

int tarnel_post_process_with(norvane_tarnel_session *session, const mpp_operators *ops)
{
    if (!session || !ops || !session->process) return NORVANE_STATUS_ERROR;
    mpp_context *ctx = mpp_context_new(session->context);
    norvane_mesh *mesh = nullptr;
    int driver_status = 0;
    int status = ctx ? mpp_timed(ctx, MPP_TIME_INPUT, [&] { return tarnel_mpp_input_from_process(session, ctx); })
                     : NORVANE_STATUS_NOMEM;
    // The classic mesher's data would be released here; the default path
    // holds none.
    if (session->process) {
        if (ctx) take_forced_values(session, ctx);
        tarnel_process_free(session->process);
        session->process = nullptr;
    }
    if (status == 0) status = run_stages(ctx, ops, &driver_status);
    if (status == 0 || status == 1) status = mpp_timed(ctx, MPP_TIME_OUTPUT, [&] { return mpp_to_mesh(ctx, &mesh); });
    if (status == 0) {
        write_debug_dump(session, mesh);
        status = report_unkept_discretizations(session, ctx);
    }
    if (status == 0) status = finish_output_mesh(session, ctx, mesh);
    if (status != 0) {
        mpp_context_free(session->mpp_context);
        session->mpp_context = nullptr;
        mpp_context_free(ctx);
        if (mesh) norvane_mesh_delete(mesh);
        return status;
    }
    if (session->output_mesh) norvane_mesh_delete(session->output_mesh);
    session->output_mesh = mesh;
    norvane_context_detach_object(session->context, mesh);
    mpp_context_free(session->mpp_context);
    session->mpp_context = ctx;
    return driver_status == 1 ? 1 : 0;
}
