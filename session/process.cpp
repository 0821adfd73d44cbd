// The process object: creation, release, the copy of the session's
// parameters, its messages and the growth of the process CAD model's tables.
#include "session/process.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "session/process_cad.h"
#include "suite/nv_memory.h"

namespace {

// The process's own pi for the angles it takes from the session.
const double process_pi = 3.14159265359;

// Runs under the session's message lock when the process has it.
struct process_message_guard {
    // The pointer is copied at construction, so the destructor unlocks the same mutex that was
    // locked even if the process's field changes in between. The mutex is recursive: the thread
    // that holds it can send another message without blocking itself.
    std::recursive_mutex *lock;
    explicit process_message_guard(const tarnel_process *process) : lock(process->message_lock)
    {
        // A process without a lock, such as one that tarnel_set_process_params has not yet filled,
        // sends its messages unserialized.
        if (lock) lock->lock();
    }
    ~process_message_guard()
    {
        if (lock) lock->unlock();
    }
    // A copy would unlock the mutex a second time, so copying is ruled out.
    process_message_guard(const process_message_guard &) = delete;
    process_message_guard &operator=(const process_message_guard &) = delete;
};

// Logs a process message in the session's debug log when debugging.
void log_process_message(void *log_user, int32_t code, const char *text)
{
    // The log user is the process that send_process_message hands over next to this hook, so the
    // cast must match what is passed there.
    const auto *process = static_cast<const tarnel_process *>(log_user);
    if (process->debug && process->debug_file) tarnel_write_debug_line(process->debug_file, code, text);
}

// The common end of the three message functions. `sent_code` goes out as the message code, while
// `internal_code` travels separately beside the log hook; the two differ only for messages with
// data, whose sent code is shifted by a base. The callers hold the message guard around this call.
int send_process_message(tarnel_process *process, int32_t internal_code, int32_t sent_code, const char *source,
                         const tarnel_message_data *data, const char *text)
{
    return tarnel_deliver_message(process->context, process->message_callback, process->message_user_data,
                                  sent_code, source, text, data, log_process_message, process, internal_code);
}

// Block size mode from the session's (0 none, 1 local, 2 global).
int32_t block_size_mode(int32_t session_mode)
{
    // Any value other than 1 or 2 falls back to no size mode, so an unknown session value is not
    // reported.
    switch (session_mode) {
    case 1: return PROCESS_SIZE_MODE_LOCAL;
    case 2: return PROCESS_SIZE_MODE_GLOBAL;
    default: return PROCESS_SIZE_MODE_NONE;
    }
}

// The capacity that a reserve gives a table of capacity C that needs `need`.
int32_t grown_capacity(int32_t capacity, int32_t need)
{
    // The step is a tenth of the capacity but at least 11, which keeps small tables from being
    // reallocated for each item. Capacity 0 with need 5 gives 11, capacity 200 with need 201 gives
    // 220, and capacity 200 with need 500 gives exactly 500.
    const int32_t step = capacity / 10 > 11 ? capacity / 10 : 11;
    // The sum is taken in 64 bits so that adding the step to a large capacity cannot overflow
    // before the comparison with the need.
    const int64_t grown = static_cast<int64_t>(capacity) + step;
    return need > grown ? need : static_cast<int32_t>(grown);
}

// Reallocates `*block` from `old_count` to `new_count` items of `size`
// bytes, zero-filling the added room; false (block unchanged) when memory
// runs out.
bool resize_block(void **block, int32_t old_count, int32_t new_count, size_t size)
{
    // The callers keep `new_count` above 0: a zero capacity is either skipped or handled as a
    // release before this point. After success, pointers into the old block must no longer be
    // used.
    void *grown = norvane_realloc(*block, static_cast<size_t>(new_count) * size);
    if (!grown) return false;
    // Only growth has new room to clear; when shrinking, the subtraction below would be negative
    // and turn into a huge size.
    if (new_count > old_count)
        std::memset(static_cast<char *>(grown) + static_cast<size_t>(old_count) * size, 0,
                    static_cast<size_t>(new_count - old_count) * size);
    *block = grown;
    return true;
}

}  // namespace

// ---- Life cycle ----------------------------------------------------------------

tarnel_process *tarnel_process_new(norvane_context *context)
{
    tarnel_process *process = nv_new_record<tarnel_process>();
    if (!process) return nullptr;
    process->context = context;
    process->params = nv_new_record<tarnel_process_params>();
    process->cad_model = nv_new_record<tarnel_process_cad>();
    // Both allocations are tested together, so the cleanup may meet a process that has just one of
    // its two parts. The back pointers are set only after this test because they write through
    // both.
    if (!process->params || !process->cad_model) {
        tarnel_process_free(process);
        return nullptr;
    }
    process->params->process = process;
    process->cad_model->process = process;
    process->pass = 1;
    return process;
}

// Releases what the process owns: the parameters with their size grid, the CAD model tables and
// the `dcm` block. The context, the workspace and the debug file are only borrowed from the
// session and are left alone. A null process is accepted.
void tarnel_process_free(tarnel_process *process)
{
    if (!process) return;
    if (tarnel_process_params *params = process->params) {
        // The grid goes first, because both its pointer and its release function are stored in the
        // parameters freed on the next line.
        if (params->size_grid && params->size_grid_free) params->size_grid_free(params->size_grid);
        norvane_free(params);
    }
    tarnel_process_cad_free(process->cad_model);
    if (process->dcm) {
        // The release function deals with what the block holds; the block itself is freed
        // separately afterwards, whether or not such a function was set.
        if (process->dcm_free) process->dcm_free(process->dcm);
        norvane_free(process->dcm);
    }
    norvane_free(process);
}

// ---- Parameter copy ------------------------------------------------------------

int tarnel_set_process_params(norvane_tarnel_session *session)
{
    if (!session || !session->process) return NORVANE_STATUS_ERROR;
    tarnel_process *process = session->process;
    tarnel_process_params *params = process->params;
    // The workspace must exist by now: the periodic tolerance, the proximity settings and the
    // element name are read from it without a test.
    const tvw *workspace = session->workspace;
    // Set before anything else, so that messages sent through the process from here on share the
    // session's lock.
    process->message_lock = &tarnel_message_lock(session);

    // 1. Callbacks: the session's, else the context's.
    if (session->message_callback) {
        process->message_callback = session->message_callback;
        process->message_user_data = session->message_user_data;
    } else {
        // Cleared before the query, so that a callback from an earlier call of this function does
        // not survive if the context supplies none.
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
    // Codes below zero have the base subtracted instead of added, which moves them away from zero
    // as well; see tarnel_process_message_with_data.
    process->negative_message_code_base = TARNEL_PROCESS_CODE_BASE;

    // 3. Size modes.
    params->physical_size_mode = block_size_mode(session->physical_size_mode);
    params->geometric_size_mode = block_size_mode(session->geometric_size_mode);

    // 4. Minimum size.
    if (session->metric) {
        params->param_options |= PROCESS_PARAM_ANISOTROPIC;
        // The default relative minimum is a hundred times smaller for an anisotropic metric than
        // for the isotropic case, 1e-5 against 1e-3.
        params->min_size_relative = 1e-5;
    } else {
        // The bit is cleared explicitly because the other parameter options are kept, and an
        // earlier call may have set it.
        params->param_options &= ~static_cast<uint32_t>(PROCESS_PARAM_ANISOTROPIC);
        params->min_size_relative = 1e-3;
    }
    if (session->min_size > 0.0) {
        params->min_size = session->min_size;
    } else {
        // -1 marks the absolute size as not given, which leaves the relative one to apply. The
        // default above stays only when the session's relative value is exactly 0.
        params->min_size = -1.0;
        if (session->min_size_relative != 0.0) params->min_size_relative = session->min_size_relative;
    }

    // 5. Maximum size: with force_max_size the mesher works at the reduced
    // value and the post-processor enforces the requested one.
    params->max_size_relative = 0.2;
    // An absolute size wins over a relative one, with or without force. With a maximum of 10 and a
    // reduced value of 8, force gives the mesher 8 and stores 10 as the forced size, which
    // take_forced_values later prefers for the passes; without force the mesher gets 10 and the
    // forced size is 0. When neither form is positive, the relative default of 0.2 stands.
    const bool force = session->force_max_size != 0;
    if (session->max_size > 0.0 && force) {
        params->max_size = session->reduced_max_size;
        params->forced_max_size = session->max_size;
    } else if (session->max_size_relative > 0.0 && force) {
        params->max_size_relative = session->reduced_max_size_relative;
        params->forced_max_size_relative = session->max_size_relative;
    } else if (session->max_size > 0.0) {
        params->max_size = session->max_size;
        params->forced_max_size = 0.0;
    } else if (session->max_size_relative > 0.0) {
        params->max_size_relative = session->max_size_relative;
        params->forced_max_size_relative = 0.0;
    }
    params->force_max_size = force ? 1 : 0;

    // 6. Global physical size.
    params->global_physical_size_relative = 0.01;
    if (session->global_physical_size > 0.0) {
        params->global_physical_size = session->global_physical_size;
    } else {
        params->global_physical_size = -1.0;
        if (session->global_physical_size_relative != 0.0)
            params->global_physical_size_relative = session->global_physical_size_relative;
    }

    // 7. Anisotropic ratio in (0, 1].
    double ratio = session->anisotropic_ratio > 0.0 ? session->anisotropic_ratio : 0.0;
    // Ratios above 1 are inverted, so 4 and 0.25 both become 0.25. A zero or negative ratio has
    // already become 0, which also keeps the division away from zero.
    if (ratio > 1.0) ratio = 1.0 / ratio;
    params->anisotropic_ratio = ratio;

    // 8. Angles of the geometric approximation.
    params->geometric_approximation_angle_on_surface = session->geometric_approximation_angle_on_surface;
    // Both angles are copied in the session's unit, unlike the skew in step 18, which is converted
    // to radians.
    params->geometric_approximation_angle_on_curve = session->geometric_approximation_angle_on_curve;

    // 9. Chordal error.
    params->chordal_error_relative = 1.0;
    if (session->chordal_error > 0.0) {
        params->chordal_error = session->chordal_error;
    } else {
        params->chordal_error = -1.0;
        if (session->chordal_error_relative != 0.0) params->chordal_error_relative = session->chordal_error_relative;
    }
    // Only the switch is normalised to 0 or 1 here; the value to enforce is read from
    // `chordal_error` by take_forced_values once the meshing is over.
    params->force_chordal_error = session->force_chordal_error != 0 ? 1 : 0;

    // 10. Periodic tolerance (only a positive relative value replaces the
    // default).
    params->periodic_tolerance_relative = 1e-5;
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
    // A gradation of exactly 1 is accepted and has the logarithm 0, the same as no gradation, so
    // the two cases differ only in `gradation` itself. For 1.5 the logarithm is about 0.405. A NaN
    // fails the comparisons and counts as none.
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
    // This must follow both blocks above, since it tests their results. A surface gradation given
    // by the session is kept; otherwise 20 is used, with a logarithm of about 3.0.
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
    // On failure the function returns at once: steps 1 to 13 are already in the process, while the
    // options, the progress range and the element choice are not.
    const int status = norvane_cad_get_thread_safety(session->cad, &thread_safe);
    if (status != NORVANE_STATUS_OK) return status;
    // For a model that is not thread-safe the session's request is dropped and 0 is stored.
    params->max_number_of_threads = thread_safe ? session->max_number_of_threads : 0;

    // 15. Options, verbosity and debugging.
    uint32_t options = 0;
    if (session->new_patch_mesher) options |= PROCESS_USE_PATCH_MESHER;
    if (session->correct_surface_intersections) options |= PROCESS_CORRECT_SURFACE_INTERSECTIONS;
    if (session->optimize_thin_strips) options |= PROCESS_OPTIMIZE_THIN_STRIPS;
    if (session->increase_thin_strips_optimization) options |= PROCESS_INCREASE_THIN_STRIPS_OPTIMIZATION;
    if (session->valid) options |= PROCESS_VALID;
    if (session->flags & TARNEL_FLAG_AUTOMATIC_POINTS) options |= PROCESS_AUTOMATIC_POINTS_PER_PATCH;
    // Only the lowest bit of `size_computation` matters for this option.
    if (workspace->tvsenv.size_computation & 1) options |= PROCESS_SIZE_COMPUTATION;
    if (session->optimisation) options |= PROCESS_OPTIMISATION;
    if (session->tight_uv_mode) options |= PROCESS_TIGHT_UV_MODE;
    // Assigned as a whole, so bits from an earlier call do not linger. It has to come before steps
    // 17 and 19, which set and clear single bits in the stored value.
    process->options = options;
    process->verbose = session->verbose;
    process->debug_file = session->debug_log;
    process->debug = (session->flags & TARNEL_FLAG_DEBUG) ? 1 : 0;
    std::snprintf(process->debug_directory, sizeof process->debug_directory, "%s", session->debug_directory);

    // 16. Progress range of the face meshing.
    process->progress_start = (session->flags & TARNEL_FLAG_USE_VELKOR) ? 6.0 : 0.0;
    // The room above this value is left for what follows the face meshing:
    // tarnel_mpp_input_from_model starts the post-processing progress at its floor. With the
    // intersection correction on, that share grows from 5 to 20 percent.
    process->progress_end = session->correct_surface_intersections ? 80.0 : 95.0;
    process->progress_range = process->progress_end - process->progress_start;

    // 17. Element choice.
    if (session->flags & TARNEL_FLAG_LOCAL_ELEMENTS) {
        process->options |= PROCESS_ELEMENT_GENERATION_MAP;
        process->element_generation_map = session->element_generation_map;
        // With a local element choice there is no single type. The empty name fails the test for
        // "q" in step 19, so the patch mesher option survives, and it also differs from "q1.1", so
        // the post-processing does not take the mesh for full quadrangles.
        process->element_type[0] = '\0';
    } else {
        std::snprintf(process->element_type, sizeof process->element_type, "%s", workspace->tvsenv.element);
    }

    // 18. Quadrilateral equiangle skew, in radians.
    const double skew = session->quadrilateral_equiangle_skew;
    // The accepted range is 0 to 90 degrees with both ends included; 90 becomes about 1.5708
    // radians.
    if (skew != 0.0 && (skew < 0.0 || skew > 90.0)) {
        tarnel_messagef(session, 0, "Unvalid argument for quadrilateral equiangle skew\n");
        // The rejection comes late: the earlier steps remain applied, but step 19 and the
        // workspace pointer are not reached.
        return NORVANE_STATUS_ERROR;
    }
    params->quadrilateral_equiangle_skew = skew * process_pi / 180.0;

    // 19. Full quadrangles go through the 2D domain meshers.
    if (process->element_type[0] == 'q' && std::strlen(process->element_type) >= 4 && process->element_type[3] == '1')
        process->options &= ~static_cast<uint32_t>(PROCESS_USE_PATCH_MESHER);

    // 20.
    process->workspace = session->workspace;
    return NORVANE_STATUS_OK;
}

// ---- Messages ------------------------------------------------------------------

int tarnel_process_message(tarnel_process *process, int32_t code, const char *text)
{
    if (!process) return NORVANE_STATUS_ERROR;
    process_message_guard hold(process);
    // The code goes out as given, without the code base, and no data accompany it.
    return send_process_message(process, code, code, "TarNel", nullptr, text);
}

// Sends a message with integer and real data attached. Unlike the two plain variants, it shifts
// the code by the process's bases before sending.
int tarnel_process_message_with_data(tarnel_process *process, int32_t code, const int32_t *integers,
                                     int32_t integer_count, const double *reals, int32_t real_count, const char *text)
{
    if (!process) return NORVANE_STATUS_ERROR;
    process_message_guard hold(process);
    // With a base B, code 5 is sent as 5 + B and code -5 as -5 - B, so the sign survives the
    // shift. Code 0 counts as non-negative and is sent as B. The unshifted code is still passed on
    // as the internal one.
    const int32_t sent = code >= 0 ? code + process->message_code_base : code - process->negative_message_code_base;
    // The record only points at the caller's arrays, which must stay valid until the delivery
    // returns.
    const tarnel_message_data data = {integers, integer_count, reals, real_count};
    return send_process_message(process, code, sent, "Tarnel", &data, text);
}

// Formats into the process's own buffer and sends the result with the code unchanged.
int tarnel_process_messagef(tarnel_process *process, int32_t code, const char *format, ...)
{
    if (!process) return NORVANE_STATUS_ERROR;
    // Taken before the formatting, not just before the sending, because the buffer belongs to the
    // process and another thread could overwrite the text.
    process_message_guard hold(process);
    va_list args;
    va_start(args, format);
    // A text longer than the buffer is cut at its end and still terminated.
    std::vsnprintf(process->message_buffer, sizeof process->message_buffer, format, args);
    va_end(args);
    return send_process_message(process, code, code, "TarNel", nullptr, process->message_buffer);
}

// ---- Growth --------------------------------------------------------------------

int face_mesh_resize(face_mesh_store *store, int32_t node_capacity, int32_t element_capacity)
{
    // A capacity of 0 means "leave this table as it is" here, whereas in model_entries_resize and
    // face_int_array_resize it releases the storage.
    if (!store || node_capacity < 0 || element_capacity < 0) return NORVANE_STATUS_ERROR;
    if (node_capacity != 0 && node_capacity != store->node_capacity) {
        // The resize works on a local copy of the pointer, so the store keeps its valid table when
        // memory runs out. Each node takes two doubles.
        void *block = store->nodes;
        if (!resize_block(&block, store->node_capacity, node_capacity, 2 * sizeof(double)))
            return NORVANE_STATUS_NOMEM;
        store->nodes = static_cast<double *>(block);
        store->node_capacity = node_capacity;
        // After a shrink the count may not exceed the room; the nodes past the new capacity are
        // lost.
        if (store->node_count > node_capacity) store->node_count = node_capacity;
    }
    // Each element takes six integers. If this second step fails, the node table keeps its new
    // size; its pointer, capacity and count already agree, so the store remains usable.
    if (element_capacity != 0 && element_capacity != store->element_capacity) {
        void *block = store->elements;
        if (!resize_block(&block, store->element_capacity, element_capacity, 6 * sizeof(int32_t)))
            return NORVANE_STATUS_NOMEM;
        store->elements = static_cast<int32_t *>(block);
        store->element_capacity = element_capacity;
        if (store->element_count > element_capacity) store->element_count = element_capacity;
    }
    return NORVANE_STATUS_OK;
}

// Makes room for the extra nodes and elements without changing the counts; the caller adds them
// itself. Pointers taken from the tables before the call may be stale afterwards.
int face_mesh_reserve(face_mesh_store *store, int32_t extra_nodes, int32_t extra_elements)
{
    if (!store) return NORVANE_STATUS_ERROR;
    const int32_t node_need = store->node_count + extra_nodes;
    const int32_t element_need = store->element_count + extra_elements;
    // The two tables grow independently: one that still has room gets 0, which face_mesh_resize
    // reads as no change.
    const int32_t nodes = node_need > store->node_capacity ? grown_capacity(store->node_capacity, node_need) : 0;
    const int32_t elements =
        element_need > store->element_capacity ? grown_capacity(store->element_capacity, element_need) : 0;
    if (nodes == 0 && elements == 0) return NORVANE_STATUS_OK;
    return face_mesh_resize(store, nodes, elements);
}

// Sets the common capacity of the three node tables: one size record, three coordinates and three
// flags per node. Capacity 0 frees them, and on a memory failure the model is unchanged.
int model_entries_resize(tarnel_process_cad *cad_model, int32_t capacity)
{
    if (!cad_model || capacity < 0) return NORVANE_STATUS_ERROR;
    if (capacity == 0) {
        norvane_free(cad_model->node_sizes);
        norvane_free(cad_model->node_coordinates);
        norvane_free(cad_model->node_flags);
        cad_model->node_sizes = nullptr;
        cad_model->node_coordinates = nullptr;
        cad_model->node_flags = nullptr;
        cad_model->node_capacity = 0;
        cad_model->node_count = 0;
        return NORVANE_STATUS_OK;
    }
    if (capacity == cad_model->node_capacity) return NORVANE_STATUS_OK;
    // All three tables change together: new blocks first, then the copy.
    const size_t n = static_cast<size_t>(capacity);
    // The blocks are allocated zeroed, so the room past the copied entries starts at 0.
    // Reallocating the tables one by one could fail halfway and leave them with different lengths
    // under a single `node_capacity`.
    auto *sizes = static_cast<aniso_size *>(norvane_calloc(n, sizeof(aniso_size)));
    auto *coordinates = static_cast<double *>(norvane_calloc(3 * n, sizeof(double)));
    auto *flags = static_cast<int32_t *>(norvane_calloc(3 * n, sizeof(int32_t)));
    if (!sizes || !coordinates || !flags) {
        norvane_free(sizes);
        norvane_free(coordinates);
        norvane_free(flags);
        return NORVANE_STATUS_NOMEM;
    }
    // The copy covers the old capacity, not only the counted nodes: growing from 100 to 111 copies
    // 100 entries, shrinking from 100 to 40 copies 40. On the first allocation nothing is kept,
    // and the test below avoids a memcpy from null tables.
    const size_t kept = static_cast<size_t>(capacity < cad_model->node_capacity ? capacity : cad_model->node_capacity);
    if (kept) {
        std::memcpy(sizes, cad_model->node_sizes, kept * sizeof(aniso_size));
        std::memcpy(coordinates, cad_model->node_coordinates, 3 * kept * sizeof(double));
        std::memcpy(flags, cad_model->node_flags, 3 * kept * sizeof(int32_t));
    }
    norvane_free(cad_model->node_sizes);
    norvane_free(cad_model->node_coordinates);
    norvane_free(cad_model->node_flags);
    cad_model->node_sizes = sizes;
    cad_model->node_coordinates = coordinates;
    cad_model->node_flags = flags;
    cad_model->node_capacity = capacity;
    if (cad_model->node_count > capacity) cad_model->node_count = capacity;
    return NORVANE_STATUS_OK;
}

// Ensures room for `extra` more nodes beyond the current count and leaves the count to the caller.
// When the tables do grow, all three move to new addresses.
int model_entries_reserve(tarnel_process_cad *cad_model, int32_t extra)
{
    if (!cad_model) return NORVANE_STATUS_ERROR;
    const int32_t need = cad_model->node_count + extra;
    if (need <= cad_model->node_capacity) return NORVANE_STATUS_OK;
    return model_entries_resize(cad_model, grown_capacity(cad_model->node_capacity, need));
}

// Sets the capacity of the face's list of node indices; 0 frees the list and resets its count.
// Growth keeps the existing indices and fills the added room with zeros, and shrinking cuts the
// count to the new capacity.
int face_int_array_resize(process_face *face, int32_t capacity)
{
    if (!face || capacity < 0) return NORVANE_STATUS_ERROR;
    if (capacity == 0) {
        norvane_free(face->node_indices);
        face->node_indices = nullptr;
        face->node_index_capacity = 0;
        face->node_index_count = 0;
        return NORVANE_STATUS_OK;
    }
    if (capacity == face->node_index_capacity) return NORVANE_STATUS_OK;
    void *block = face->node_indices;
    if (!resize_block(&block, face->node_index_capacity, capacity, sizeof(int32_t))) return NORVANE_STATUS_NOMEM;
    face->node_indices = static_cast<int32_t *>(block);
    face->node_index_capacity = capacity;
    if (face->node_index_count > capacity) face->node_index_count = capacity;
    return NORVANE_STATUS_OK;
}

// Makes room for `extra` more indices after the counted ones. With 11 slots all in use, asking for
// one more gives 22, so appending one index at a time does not reallocate on each call.
int face_int_array_reserve(process_face *face, int32_t extra)
{
    if (!face) return NORVANE_STATUS_ERROR;
    const int32_t need = face->node_index_count + extra;
    if (need <= face->node_index_capacity) return NORVANE_STATUS_OK;
    return face_int_array_resize(face, grown_capacity(face->node_index_capacity, need));
}
