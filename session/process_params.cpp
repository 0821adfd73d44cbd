// The copy of the session's parameters into the default path's process
// object: callbacks, sizes and modes, gradations, thread count, options,
// progress range and element choice.
#include <cmath>
#include <cstring>
#include <limits>

#include "session/param_defaults.h"
#include "session/session_process.h"

namespace {

// The process's own pi for the angles it takes from the session.
const double process_pi = 3.14159265359;

// Block size mode from the session's (0 none, 1 local, 2 global).
int32_t block_size_mode(int32_t session_mode)
{
    switch (session_mode) {
    case 1: return PROCESS_SIZE_MODE_LOCAL;
    case 2: return PROCESS_SIZE_MODE_GLOBAL;
    default: return PROCESS_SIZE_MODE_NONE;
    }
}

// A size the host gave: a positive normal number.  A subnormal size (below
// the smallest normal double) has no usable square or inverse: it counts as
// not given, like 0, with a warning.
bool given_size(norvane_tarnel_session *session, const char *name, double value)
{
    if (value >= std::numeric_limits<double>::min()) return true;
    if (value > 0.0)
        tarnel_messagef(session, 0, "Warning : %s %g is below the smallest usable size: it counts as 0\n", name, value);
    return false;
}

}  // namespace

int tarnel_set_process_params(norvane_tarnel_session *session)
{
    if (!session || !session->process) return NORVANE_STATUS_ERROR;
    tarnel_process *process = session->process;
    tarnel_process_params *params = process->params;
    const tvw *workspace = session->workspace;
    process->message_lock = &tarnel_message_lock(session);

    // 1. Callbacks: the session's, else the context's.
    if (session->message_callback) {
        process->message_callback = session->message_callback;
        process->message_user_data = session->message_user_data;
    } else {
        process->message_callback = nullptr;
        process->message_user_data = nullptr;
        norvane_context_get_message_callback(session->context, &process->message_callback,
                                             &process->message_user_data);
    }
    if (session->interrupt_callback) {
        process->interrupt_callback = session->interrupt_callback;
        process->interrupt_user_data = session->interrupt_user_data;
    } else {
        process->interrupt_callback = nullptr;
        process->interrupt_user_data = nullptr;
        norvane_context_get_interrupt_callback(session->context, &process->interrupt_callback,
                                               &process->interrupt_user_data);
    }

    // 2. Code bases.
    process->message_code_base = TARNEL_PROCESS_CODE_BASE;
    process->negative_message_code_base = TARNEL_PROCESS_CODE_BASE;

    // 3. Size modes.
    params->physical_size_mode = block_size_mode(session->physical_size_mode);
    params->geometric_size_mode = block_size_mode(session->geometric_size_mode);

    // 4. Minimum size.  For this size and the ones below: setting the
    // absolute form leaves -1 in the relative field, so only a relative value
    // above 0 was given as such; an absolute value that is not above 0 (0 or
    // negative) then leaves the default relative size.
    if (session->metric) {
        params->param_options |= PROCESS_PARAM_ANISOTROPIC;
        params->min_size_relative = TARNEL_DEFAULT_MIN_SIZE_ANISOTROPIC.relative;
    } else {
        params->param_options &= ~static_cast<uint32_t>(PROCESS_PARAM_ANISOTROPIC);
        params->min_size_relative = TARNEL_DEFAULT_MIN_SIZE.relative;
    }
    if (given_size(session, "min_size", session->min_size)) {
        params->min_size = session->min_size;
    } else {
        params->min_size = -1.0;
        if (given_size(session, "min_size", session->min_size_relative))
            params->min_size_relative = session->min_size_relative;
    }

    // 5. Maximum size: with force_max_size the mesher works at the reduced
    // value and the post-processor enforces the requested one.
    params->max_size_relative = TARNEL_DEFAULT_MAX_SIZE.relative;
    const bool force = session->force_max_size != 0;
    const bool max_given = given_size(session, "max_size", session->max_size);
    const bool max_relative_given = !max_given && given_size(session, "max_size", session->max_size_relative);
    if (max_given && force) {
        params->max_size = session->reduced_max_size;
        params->forced_max_size = session->max_size;
    } else if (max_relative_given && force) {
        params->max_size_relative = session->reduced_max_size_relative;
        params->forced_max_size_relative = session->max_size_relative;
    } else if (max_given) {
        params->max_size = session->max_size;
        params->forced_max_size = 0.0;
    } else if (max_relative_given) {
        params->max_size_relative = session->max_size_relative;
        params->forced_max_size_relative = 0.0;
    }
    params->force_max_size = force ? 1 : 0;
    const bool min_given =
        params->min_size > 0.0 || session->min_size_relative >= std::numeric_limits<double>::min();
    if (min_given && (max_given || max_relative_given)) params->param_options |= PROCESS_PARAM_BOUNDS_GIVEN;
    else params->param_options &= ~static_cast<uint32_t>(PROCESS_PARAM_BOUNDS_GIVEN);

    // 6. Global physical size.
    params->global_physical_size_relative = TARNEL_DEFAULT_GLOBAL_PHYSICAL_SIZE.relative;
    if (given_size(session, "global_physical_size", session->global_physical_size)) {
        params->global_physical_size = session->global_physical_size;
    } else {
        params->global_physical_size = -1.0;
        if (given_size(session, "global_physical_size", session->global_physical_size_relative))
            params->global_physical_size_relative = session->global_physical_size_relative;
    }

    // 7. Anisotropic ratio in (0, 1].
    double ratio = session->anisotropic_ratio > 0.0 ? session->anisotropic_ratio : 0.0;
    if (ratio > 1.0) ratio = 1.0 / ratio;
    params->anisotropic_ratio = ratio;

    // 8. Angles of the geometric approximation.
    params->geometric_approximation_angle_on_surface = session->geometric_approximation_angle_on_surface;
    params->geometric_approximation_angle_on_curve = session->geometric_approximation_angle_on_curve;

    // 9. Chordal error.
    params->chordal_error_relative = TARNEL_DEFAULT_CHORDAL_ERROR.relative;
    if (given_size(session, "chordal_error", session->chordal_error)) {
        params->chordal_error = session->chordal_error;
    } else {
        params->chordal_error = -1.0;
        if (given_size(session, "chordal_error", session->chordal_error_relative))
            params->chordal_error_relative = session->chordal_error_relative;
    }
    params->force_chordal_error = session->force_chordal_error != 0 ? 1 : 0;

    // 10. Periodic tolerance (only a positive relative value replaces the
    // default).
    params->periodic_tolerance_relative = TARNEL_DEFAULT_PERIODIC_TOLERANCE_RELATIVE;
    if (workspace->periodic_tolerance > 0.0) {
        params->periodic_tolerance = workspace->periodic_tolerance;
    } else {
        params->periodic_tolerance = -1.0;
        if (workspace->periodic_tolerance_relative > 0.0)
            params->periodic_tolerance_relative = workspace->periodic_tolerance_relative;
    }

    // 11. Size-map callbacks, in slot order.
    for (int i = 0; i < TARNEL_SIZEMAP_CALLBACK_COUNT; ++i) params->sizemaps[i] = session->sizemap_callbacks[i];

    // 12. Gradations: a value below 1 (or absurdly large) is none; a volume
    // gradation alone brings a surface gradation of 20.
    params->gradation = 0.0;
    params->log_gradation = 0.0;
    if (session->gradation >= 1.0 && session->gradation < 1e30) {
        params->gradation = session->gradation;
        params->log_gradation = std::log(session->gradation);
    }
    params->volume_gradation = 0.0;
    params->log_volume_gradation = 0.0;
    if (session->volume_gradation >= 1.0 && session->volume_gradation < 1e30) {
        params->volume_gradation = session->volume_gradation;
        params->log_volume_gradation = std::log(session->volume_gradation);
    }
    if (params->volume_gradation > 0.0 && params->gradation == 0.0) {
        params->gradation = 20.0;
        params->log_gradation = std::log(20.0);
    }

    // 13. Settings kept by the workspace.
    params->gradation_iterations = workspace->tvsenv.gradation_iterations;
    params->use_volume_proximity = workspace->use_volume_proximity;
    params->volume_proximity_layers = workspace->volume_proximity_layers;
    params->volume_proximity_ratio = workspace->volume_proximity_ratio;

    // 14. Thread count: only for a thread-safe CAD model.
    int32_t thread_safe = 0;
    const int status = norvane_cad_get_thread_safety(session->cad, &thread_safe);
    if (status != NORVANE_STATUS_OK) return status;
    params->max_number_of_threads = thread_safe ? session->max_number_of_threads : 0;

    // 15. Options, verbosity and debugging.
    uint32_t options = 0;
    if (session->new_patch_mesher) options |= PROCESS_USE_PATCH_MESHER;
    if (session->correct_surface_intersections) options |= PROCESS_CORRECT_SURFACE_INTERSECTIONS;
    if (session->optimize_thin_strips) options |= PROCESS_OPTIMIZE_THIN_STRIPS;
    if (session->increase_thin_strips_optimization) options |= PROCESS_INCREASE_THIN_STRIPS_OPTIMIZATION;
    if (session->valid) options |= PROCESS_VALID;
    if (session->flags & TARNEL_FLAG_AUTOMATIC_POINTS) options |= PROCESS_AUTOMATIC_POINTS_PER_PATCH;
    if (workspace->tvsenv.size_computation & 1) options |= PROCESS_SIZE_COMPUTATION;
    if (session->optimisation) options |= PROCESS_OPTIMISATION;
    if (session->tight_uv_mode) options |= PROCESS_TIGHT_UV_MODE;
    process->options = options;
    process->verbose = session->verbose;
    process->debug_file = session->debug_log;
    process->debug = (session->flags & TARNEL_FLAG_DEBUG) ? 1 : 0;
    std::snprintf(process->debug_directory, sizeof process->debug_directory, "%s", session->debug_directory);

    // 16. Progress range of the face meshing.
    process->progress_start = (session->flags & TARNEL_FLAG_USE_VELKOR) ? 6.0 : 0.0;
    process->progress_end = session->correct_surface_intersections ? 80.0 : 95.0;
    process->progress_range = process->progress_end - process->progress_start;

    // 17. Element choice.
    if (session->flags & TARNEL_FLAG_LOCAL_ELEMENTS) {
        process->options |= PROCESS_ELEMENT_GENERATION_MAP;
        process->element_generation_map = session->element_generation_map;
        process->element_type[0] = '\0';
    } else {
        std::snprintf(process->element_type, sizeof process->element_type, "%s", workspace->tvsenv.element);
    }

    // 18. Quadrilateral equiangle skew, in radians.
    const double skew = session->quadrilateral_equiangle_skew;
    if (skew != 0.0 && (skew < 0.0 || skew > 90.0)) {
        tarnel_messagef(session, 0, "Unvalid argument for quadrilateral equiangle skew\n");
        return NORVANE_STATUS_ERROR;
    }
    params->quadrilateral_equiangle_skew = skew * process_pi / 180.0;
    params->max_estimated_element_count = session->max_estimated_element_count;

    // 19. Full quadrangles go through the 2D domain meshers.
    if (process->element_type[0] == 'q' && std::strlen(process->element_type) >= 4 && process->element_type[3] == '1')
        process->options &= ~static_cast<uint32_t>(PROCESS_USE_PATCH_MESHER);

    // 20.
    process->workspace = session->workspace;
    return NORVANE_STATUS_OK;
}

