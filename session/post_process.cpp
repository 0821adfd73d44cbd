// The post-processing step: the meshing result becomes a post-processing
// context, the process object is released, the context is prepared,
// projected onto the exact geometry, improved by the pass driver, projected
// again and converted into the output mesh that the session lends to the
// host; the required discretizations that were not kept are reported, and the
// context stays in the session for the result queries.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "classic/tvs_life.h"
#include "common/int_array.h"
#include "driver/mpp_input.h"
#include "norvane/mesh.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/core_input.h"
#include "session/post_process.h"
#include "suite/nv_memory.h"

namespace {

// pi as the post-processing parameters convert their angles.
constexpr double input_pi = 3.14159265359;
constexpr double max_overconstrained_angle = 90.0;  // degrees
constexpr double progress_done = 100.0;
constexpr double minimal_budget_seconds = 1.0;

// The option bits of the context from the session's switches.
uint32_t option_bits(const norvane_tarnel_session *s, bool full_quad)
{
    const struct {
        bool on;
        uint32_t bit;
    } options[] = {
        {s->optimisation != 0, MPP_OPTIMISATION},
        {s->force_bad_surface_element_removal != 0, MPP_REMOVE_SLIVERS},
        {s->remove_tiny_edges != 0, MPP_REMOVE_TINY_EDGES},
        {s->optimise_tiny_edges != 0, MPP_OPTIMISE_TINY_EDGES},
        {s->tiny_edge_respect_geometry != 0, MPP_TINY_EDGE_RESPECT_GEOMETRY},
        {true, MPP_BUILDER_MARK},
        {s->correct_surface_intersections != 0, MPP_CORRECT_INTERSECTIONS},
        {s->split_overconstrained_surface_elements != 0, MPP_SPLIT_OVERCONSTRAINED},
        {s->tiny_edge_avoid_surface_intersections != 0, MPP_TINY_EDGE_AVOID_INTERSECTIONS},
        {s->respect_topology != 0, MPP_RESPECT_REQUIRED},
        {s->respect_geometry != 0, MPP_RESPECT_GEOMETRY},
        {s->respect_tags != 0, MPP_RESPECT_TAGS},
        {s->clear_required_entities != 0, MPP_CLEAR_REQUIRED},
        {s->clear_tags != 0, MPP_CLEAR_TAGS},
        {s->create_tag_on_collision != 0, MPP_TAG_ON_COLLISION},
        {s->propagate_tag_on_collapse != 0, MPP_PROPAGATE_TAG_ON_COLLAPSE},
        {s->metric == 1, MPP_ANISOTROPIC},
        {s->jacobian_rectification_split_quadrangle != 0, MPP_JACOBIAN_SPLIT_QUADS},
        {s->jacobian_rectification_respect_geometry != 0, MPP_JACOBIAN_RESPECT_GEOMETRY},
        {s->rectify_jacobian != 0, MPP_CORRECT_JACOBIAN},
        {full_quad, MPP_FULL_QUAD},
    };
    uint32_t bits = 0;
    for (const auto &o : options)
        if (o.on) bits |= o.bit;
    return bits;
}

}  // namespace

int tarnel_mpp_set_values(norvane_tarnel_session *session, mpp_context *ctx, double diagonal, double progress_start,
                          bool full_quad)
{
    const norvane_tarnel_session *s = session;
    if (s->split_overconstrained_surface_elements &&
        (s->overconstrained_surface_element_threshold_angle < 0.0 ||
         s->overconstrained_surface_element_threshold_angle > max_overconstrained_angle)) {
        tarnel_message(session, 0, "Unvalid argument for overconstrained element angle\n");
        return -1;
    }
    ctx->message_callback = s->message_callback;
    ctx->message_user_data = s->message_user_data;
    if (!ctx->message_callback)
        norvane_context_get_message_callback(s->context, &ctx->message_callback, &ctx->message_user_data);
    ctx->interrupt_callback = s->interrupt_callback;
    ctx->interrupt_user_data = s->interrupt_user_data;
    if (!ctx->interrupt_callback)
        norvane_context_get_interrupt_callback(s->context, &ctx->interrupt_callback, &ctx->interrupt_user_data);
    ctx->message_code_base = MPP_MESSAGE_CODE_BASE;
    ctx->negative_code_base = MPP_MESSAGE_CODE_BASE;

    ctx->option_flags |= option_bits(s, full_quad);
    const uint32_t modes[][2] = {{s->use_absolute_jacobian != 0, MPP_ABSOLUTE_JACOBIAN},
                                 {s->use_scaled_jacobian != 0, MPP_SCALED_JACOBIAN},
                                 {s->valid != 0, MPP_VALID},
                                 {(s->flags & TARNEL_FLAG_DEBUG) != 0, MPP_DEBUG}};
    for (const auto &m : modes)
        if (m[0]) ctx->mode_flags |= m[1];

    ctx->overconstrained_angle = s->overconstrained_surface_element_threshold_angle * input_pi / 180.0;
    // The absolute length when above 0, else the relative one when above 0;
    // a length given as 0 (the other form then being -1) is 0: off.
    auto absolute = [&](double length, double relative) {
        return length > 0.0 ? length : relative > 0.0 ? relative * diagonal : 0.0;
    };
    ctx->tiny_edge_length = absolute(s->tiny_edge_length, s->tiny_edge_length_relative);
    ctx->tiny_edge_optimisation_length =
        absolute(s->tiny_edge_optimisation_length, s->tiny_edge_optimisation_length_relative);
    if (ctx->tiny_edge_optimisation_length < ctx->tiny_edge_length) ctx->option_flags &= ~MPP_OPTIMISE_TINY_EDGES;
    ctx->sliver_ratio = s->bad_surface_element_aspect_ratio > 0.0 ? 1.0 / s->bad_surface_element_aspect_ratio : 0.0;
    ctx->anisotropy_factor = s->anisotropic_ratio > 0.0 ? 1.0 / s->anisotropic_ratio : 0.0;
    ctx->absolute_jacobian_threshold = s->absolute_jacobian_threshold_value;
    ctx->scaled_jacobian_threshold = s->scaled_jacobian_threshold_value;
    ctx->element_order = s->element_order;
    ctx->trace_level = s->workspace ? s->workspace->tvsenv.verb : 0;
    ctx->progress_start = progress_start;
    ctx->progress_end = progress_done;
    ctx->intersection_budget =
        std::max(s->meshing_seconds, minimal_budget_seconds) * s->surface_intersections_processing_max_cost;
    return 0;
}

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

int tarnel_mpp_input_from_model(norvane_tarnel_session *session, mpp_context *ctx)
{
    if (!session || !ctx || !session->process || !session->process->cad_model) return -1;
    const tarnel_process *process = session->process;
    const bool full_quad = std::strcmp(process->element_type, "q1.1") == 0;
    if (const int status = tarnel_mpp_set_values(session, ctx, process->cad_model->diagonal,
                                                 std::floor(process->progress_end), full_quad))
        return status;
    return tarnel_mpp_input_fill(session->process, ctx);
}

int tarnel_mpp_input_from_process(norvane_tarnel_session *session, mpp_context *ctx)
{
    if (!session || !ctx || !session->process || !session->process->cad_model) return -1;
    const char *debug_directory = (session->flags & TARNEL_FLAG_DEBUG) ? session->debug_directory : nullptr;
    if (const int status = tarnel_mpp_input_prepare(session->process, debug_directory)) return status;
    return tarnel_mpp_input_from_model(session, ctx);
}

int tarnel_post_process(norvane_tarnel_session *session) { return tarnel_post_process_with(session, mpp_default_operators()); }

int tarnel_post_process_with(norvane_tarnel_session *session, const mpp_operators *ops)
{
    if (!session || !ops) return NORVANE_STATUS_ERROR;
    // Without a process object the classic result in the workspace is the
    // input.
    const bool classic = !session->process;
    if (classic && !tarnel_classic_result_ready(session)) return NORVANE_STATUS_ERROR;
    mpp_context *ctx = mpp_context_new(session->context);
    norvane_mesh *mesh = nullptr;
    int driver_status = 0;
    const auto input = [&] {
        return classic ? tarnel_mpp_input_from_core(session, ctx) : tarnel_mpp_input_from_process(session, ctx);
    };
    int status = ctx ? mpp_timed(ctx, MPP_TIME_INPUT, input) : NORVANE_STATUS_NOMEM;
    // The classic mesher's data: on the default path the block was never
    // prepared and nothing is held; on the classic path they go now.
    tvs_free(session->workspace);
    if (classic) tarnel_free_core_input(session);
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
