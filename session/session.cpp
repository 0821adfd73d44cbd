// Session life cycle: creation with the defaults, deletion, the context
// attachment, the callback setters and the banner switch.
//
// A session lives on the host's context and is attached to it with
// tarnel_session_free, so deleting the context frees the session (without
// the end banner).  The CAD pre-processor's session lives on a sub-context
// of its own, which the session detaches from the host's context at once and
// deletes itself: when the host deletes its context, the session's delete
// function then still finds the sub-context alive, whatever the order in
// which the context deletes its attachments.
#include <cstring>

#include "cadprep/velkor.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/settings.h"
#include "linemesh/dcm.h"
#include "mesh2cad/mesh2cad.h"
#include "norvane/alloc.h"
#include "postproc/mpp_context.h"
#include "session/banner.h"
#include "session/core_input.h"
#include "session/param_defaults.h"
#include "session/session_internal.h"

namespace {

// The parameter defaults of a new session.
void set_session_defaults(norvane_tarnel_session *s)
{
    s->tavor_sizes_given = 0;

    s->force_bad_surface_element_removal = 0;
    s->remove_tiny_edges = 0;
    s->optimise_tiny_edges = 0;
    s->tiny_edge_respect_geometry = 0;
    s->split_overconstrained_surface_elements = 0;
    s->overconstrained_surface_element_threshold_angle = 30.0;
    s->bad_surface_element_aspect_ratio = 1000.0;
    s->max_estimated_element_count = TARNEL_DEFAULT_MAX_ESTIMATED_ELEMENT_COUNT;
    s->tiny_edge_length = 0.0;
    s->tiny_edge_length_relative = 1e-8;
    s->tiny_edge_optimisation_length = 0.0;
    s->tiny_edge_optimisation_length_relative = 1e-6;
    s->respect_tags = 1;
    s->clear_tags = 0;
    s->respect_topology = 1;
    s->clear_required_entities = 0;
    s->respect_geometry = 1;
    s->propagate_tag_on_collapse = 1;
    s->create_tag_on_collision = 1;
    s->tiny_edge_avoid_surface_intersections = 1;
    s->optimisation = 1;
    s->metric = 0;
    s->anisotropic_ratio = 0.0;
    s->physical_size_mode = 0;
    s->geometric_size_mode = 0;
    s->min_size = TARNEL_SIZE_NOT_GIVEN;
    s->min_size_relative = TARNEL_SIZE_NOT_GIVEN;
    s->max_size = TARNEL_SIZE_NOT_GIVEN;
    s->max_size_relative = TARNEL_SIZE_NOT_GIVEN;
    s->global_physical_size = TARNEL_SIZE_NOT_GIVEN;
    s->global_physical_size_relative = TARNEL_SIZE_NOT_GIVEN;
    s->gradation = 0.0;
    s->volume_gradation = -1.0;
    s->surface_gradation_prioritize_small_edges = 0;
    s->force_max_size = 0;
    s->reduced_max_size = 0.0;
    s->reduced_max_size_relative = 0.0;
    s->geometric_approximation_angle_on_surface = 8.0;
    s->geometric_approximation_angle_on_curve = 8.0;
    s->max_geometric_approximation = 0.0;
    s->force_max_geometric_approximation = 0;
    s->chordal_error = TARNEL_SIZE_NOT_GIVEN;
    s->chordal_error_relative = TARNEL_SIZE_NOT_GIVEN;
    s->quadrilateral_equiangle_skew = 60.0;
    s->force_chordal_error = 0;
    s->element_order = 1;
    s->rectify_jacobian = 1;
    s->jacobian_rectification_split_quadrangle = 1;
    s->jacobian_rectification_respect_geometry = 1;
    s->use_absolute_jacobian = 0;
    s->use_scaled_jacobian = 1;
    s->scaled_jacobian_threshold_value = 0.001;
    s->absolute_jacobian_threshold_value = 0.0;

    s->optimize_thin_strips = 1;
    s->increase_thin_strips_optimization = 0;
    s->use_deprecated_lineic_mesher = 0;
    s->correct_surface_intersections = 1;
    s->surface_intersections_processing_max_cost = 15.0;
    s->meshing_seconds = 0.0;
    std::strcpy(s->debug_directory, ".");
    s->valid = 0;
    s->verbose = 0;
    s->max_number_of_threads = 4;
    s->patch_independent = 0;
    s->banner = 0;
    s->new_size_management = 1;
    s->new_patch_mesher = 1;
    s->tight_uv_mode = 0;
    s->flags = TARNEL_FLAG_USE_VELKOR;
}

// The workspace of a new session: the classic settings' defaults with the
// session's own overrides, and the session's message function.
tvw *new_workspace(norvane_tarnel_session *session)
{
    tvw *w = tvw_new();
    if (!w) return nullptr;
    w->stop = 0;
    w->err.out = stderr;
    w->message = tarnel_workspace_message;
    w->message_with_data = tarnel_workspace_message_with_data;
    w->message_user = session;
    tvs_set_defaults(w);
    w->tvsenv.topo_curves = 0;
    w->tvsenv.topo_points = 0;
    w->tvsenv.topo_project = 0;
    w->tvsenv.surforient = 0;
    w->tvsenv.CheckWellDefined = 7;
    w->tvsenv.verb = 3;  // the mark that no verbosity was given yet
    w->use_volume_proximity = 0;
    w->volume_proximity_layers = 1;
    w->volume_proximity_ratio = 1.0;
    w->periodic_tolerance = 0.0;
    w->periodic_tolerance_relative = 0.0;
    w->fname[0] = '\0';
    return w;
}

// Builds one banner text at the session's level and sends it (code 0) when
// it is not empty.  A banner that cannot be built is not sent.
void send_banner(norvane_tarnel_session *session, bool start)
{
    tarnel_banner *banner = tarnel_banner_new();
    if (!banner) return;
    banner->level = session->banner;
    const int status = start ? tarnel_banner_start(banner) : tarnel_banner_end(banner);
    const char *text = start ? banner->start_text : banner->end_text;
    if (status == NORVANE_STATUS_OK && text && text[0] != '\0') (void)tarnel_message(session, 0, text);
    tarnel_banner_free(banner);
}

bool is_host_sizemap(const norvane_tarnel_session *session, const norvane_sizemap *sizemap)
{
    for (const norvane_sizemap *host : session->host_sizemaps)
        if (host == sizemap) return true;
    return false;
}

// The models and maps that the pre-processing step made in place of the
// host's: the re-targeted size maps of the kinds the session keeps itself,
// the re-targeted element generation map, the pre-processed CAD model and
// discrete CAD model.  What the host passed in is never deleted.
//
// The step replaced the model when it kept the host's CAD model aside
// (`host_cad`), and also when the input was a mesh alone: there was no host
// model to keep aside then, and the pre-processor's session is gone once the
// step has run.
bool model_replaced(const norvane_tarnel_session *session)
{
    if (!(session->flags & TARNEL_FLAG_USE_VELKOR)) return false;
    return session->host_cad || session->host_dcad || (session->mesh && !session->velkor_session);
}

void free_preprocessed_model(norvane_tarnel_session *session)
{
    if (!model_replaced(session)) return;
    for (int32_t kind : {3, 2, 1, 5, 6, 12}) {
        norvane_sizemap **slot = tarnel_sizemap_slot_of(session, kind);
        if (*slot && !is_host_sizemap(session, *slot)) norvane_sizemap_delete(*slot);
        *slot = nullptr;
    }
    if (session->element_generation_map &&
        session->element_generation_map != session->host_element_generation_map)
        norvane_element_generation_map_delete(session->element_generation_map);
    session->element_generation_map = nullptr;
    const bool dcad_made = session->host_dcad || session->mesh;
    if (dcad_made && session->dcad && session->dcad != session->host_dcad) norvane_dcad_delete(session->dcad);
    session->dcad = nullptr;
    if (session->cad && session->cad != session->host_cad) norvane_cad_delete(session->cad);
    session->cad = nullptr;
    // Then the models built from the input mesh that they came from.
    norvane_dcad_delete(session->mesh_dcad);
    session->mesh_dcad = nullptr;
    norvane_cad_delete(session->mesh_cad);
    session->mesh_cad = nullptr;
}

}  // namespace

void tarnel_session_free(void *object)
{
    auto *session = static_cast<norvane_tarnel_session *>(object);
    if (!session) return;
    tarnel_free_core_input(session);
    tvw_free(session->workspace);
    session->workspace = nullptr;
    tvs_services_free(session->services);
    session->services = nullptr;
    if (session->output_mesh) norvane_mesh_delete(session->output_mesh);
    session->output_mesh = nullptr;
    // The post-processing context kept for the queries.
    mpp_context_free(session->mpp_context);
    session->mpp_context = nullptr;
    free_preprocessed_model(session);
    // Deletes what is still attached to it: the pre-processor's session when
    // the pre-processing step never ran, and the re-targeted size maps of
    // the other kinds.
    norvane_context_delete(session->velkor_context);
    session->velkor_context = nullptr;
    session->velkor_session = nullptr;
    // A log opened while `debug` was on is closed even when `debug` was
    // switched off since.
    tarnel_close_debug_log(session);
    if (session->message_lock_ready) tarnel_message_lock(session).~recursive_mutex();
    norvane_free(session);
}

extern "C" {

norvane_tarnel_session *norvane_tarnel_session_new(norvane_context *context)
{
    if (!context) return nullptr;
    auto *session = static_cast<norvane_tarnel_session *>(norvane_calloc(1, sizeof(norvane_tarnel_session)));
    if (!session) return nullptr;
    new (session->message_lock_storage) std::recursive_mutex();
    session->message_lock_ready = 1;
    session->state = TARNEL_STATE_BUILDING;
    session->context = context;

    session->workspace = new_workspace(session);
    session->services = tvs_services_new();
    if (!session->workspace || !session->services) {
        norvane_tarnel_session_delete(session);
        return nullptr;
    }

    set_session_defaults(session);
    session->state = TARNEL_STATE_CREATED;
    if (norvane_context_get_interrupt_callback(context, &session->interrupt_callback,
                                               &session->interrupt_user_data) != NORVANE_STATUS_OK ||
        norvane_context_get_message_callback(context, &session->message_callback, &session->message_user_data) !=
            NORVANE_STATUS_OK) {
        norvane_tarnel_session_delete(session);
        return nullptr;
    }
    tarnel_update_workspace_hooks(session);

    if (norvane_context_attach_object(context, session, tarnel_session_free) != NORVANE_STATUS_OK) {
        norvane_tarnel_session_delete(session);
        return nullptr;
    }

    session->velkor_context = norvane_context_new_sub_context(context);
    if (!session->velkor_context) {
        norvane_tarnel_session_delete(session);
        return nullptr;
    }
    // The session deletes the sub-context itself (see the top of this file).
    norvane_context_detach_object(context, session->velkor_context);
    norvane_context_set_banner(session->velkor_context, 0);
    session->velkor_session = velkor_session_new(session->velkor_context);
    if (!session->velkor_session) {
        norvane_tarnel_session_delete(session);
        return nullptr;
    }
    mesh2cad_install_hooks(session->velkor_session);

    int32_t level = 0;
    if (norvane_context_get_banner(context, &level) == NORVANE_STATUS_OK) session->banner = level;
    send_banner(session, true);
    return session;
}

void norvane_tarnel_session_delete(norvane_tarnel_session *session)
{
    // From a callback of its own computation the session stays: the
    // computation still runs on it (it stays attached to its context).
    if (!session || tarnel_computing(session)) return;
    if (session->context) norvane_context_delete_attached_object(session->context, session);
    send_banner(session, false);
    tarnel_session_free(session);
}

int norvane_tarnel_session_set_banner(norvane_tarnel_session *session, int32_t value)
{
    if (!session || tarnel_computing(session)) return NORVANE_STATUS_ERROR;
    session->banner = value;
    return NORVANE_STATUS_OK;
}

int norvane_tarnel_set_message_callback(norvane_tarnel_session *session, norvane_message_callback function,
                                        void *user_data)
{
    if (!session || tarnel_computing(session)) return NORVANE_STATUS_ERROR;
    if (function) {
        session->message_callback = function;
        session->message_user_data = user_data;
        return NORVANE_STATUS_OK;
    }
    session->message_callback = nullptr;
    session->message_user_data = nullptr;
    norvane_context_get_message_callback(session->context, &session->message_callback,
                                         &session->message_user_data);
    return NORVANE_STATUS_OK;
}

int norvane_tarnel_set_interrupt_callback(norvane_tarnel_session *session, norvane_interrupt_callback function,
                                          void *user_data)
{
    if (!session || tarnel_computing(session)) return NORVANE_STATUS_ERROR;
    if (function) {
        session->interrupt_callback = function;
        session->interrupt_user_data = user_data;
        tarnel_update_workspace_hooks(session);
        return NORVANE_STATUS_OK;
    }
    session->interrupt_callback = nullptr;
    session->interrupt_user_data = nullptr;
    norvane_context_get_interrupt_callback(session->context, &session->interrupt_callback,
                                           &session->interrupt_user_data);
    tarnel_update_workspace_hooks(session);
    return NORVANE_STATUS_OK;
}

char *norvane_tarnel_calloc_generic_buffer(norvane_tarnel_session *session)
{
    if (!session) return nullptr;
    // Sized for the longest directory the session can ever hold, so that a
    // buffer taken before the directory grew still holds every text.
    const size_t size = tarnel_generic_buffer_size(session);
    const size_t largest = TARNEL_DEBUG_DIRECTORY_MAX + 1;
    return static_cast<char *>(norvane_calloc(size > largest ? size : largest, 1));
}

void norvane_tarnel_free_generic_buffer(char *buffer) { norvane_free(buffer); }

}  // extern "C"
