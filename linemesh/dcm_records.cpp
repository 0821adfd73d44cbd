// Line mesher records: point and segment storage, release of faces, wires and
// contexts, messages, the size integrals that the callers supply, and the
// default path's context set-up.
#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/interrupt.h"
#include "linemesh/dcm.h"
#include "linemesh/dcm_internal.h"
#include "norvane/alloc.h"
#include "norvane/status.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "suite/nv_memory.h"

namespace {

// Takes the address of the owning field so that the pointer is cleared together with the release
// and no stale address stays behind in the record.
void free_owned(double **block)
{
    norvane_free(*block);
    *block = nullptr;
}

// Frees every segment of a pool and the pool array.
void free_pool(int32_t *count, int32_t *capacity, dcm_segment ***segments)
{
    // The loop runs to the capacity, not the count: resize_pool fills each slot up to the capacity
    // with a record, whether or not the count has reached it.
    if (*segments) {
        for (int32_t i = 0; i < *capacity; ++i) dcm_segment_free((*segments)[i]);
        norvane_free(*segments);
    }
    *segments = nullptr;
    *count = 0;
    *capacity = 0;
}

// Pool resize shared by faces and wires.
int resize_pool(int32_t *count, int32_t *capacity, dcm_segment ***segments, int32_t n)
{
    // n is the new capacity, not the number of segments in use. The count changes only for n == 0,
    // which empties the pool.
    if (n < 0) return NORVANE_STATUS_ERROR;
    if (n == 0) {
        free_pool(count, capacity, segments);
        return NORVANE_STATUS_OK;
    }
    // The surplus records go before the array shrinks, while their slots can still be reached.
    // With capacity 8 and n = 5, slots 5, 6 and 7 are released.
    if (n < *capacity) {
        for (int32_t i = n; i < *capacity; ++i) {
            dcm_segment_free((*segments)[i]);
            (*segments)[i] = nullptr;
        }
        // A smaller block is only an economy: the old one still fits.
        void *block = norvane_realloc(*segments, static_cast<size_t>(n) * sizeof(dcm_segment *));
        if (block) *segments = static_cast<dcm_segment **>(block);
        *capacity = n;
        return NORVANE_STATUS_OK;
    }
    if (n == *capacity) return NORVANE_STATUS_OK;
    // The result goes to a local first, so that on failure the pool keeps its old array, capacity
    // and records.
    void *block = norvane_realloc(*segments, static_cast<size_t>(n) * sizeof(dcm_segment *));
    if (!block) return NORVANE_STATUS_NOMEM;
    *segments = static_cast<dcm_segment **>(block);
    // The new range is nulled before any record is allocated, so slots past a failed allocation
    // hold null instead of garbage.
    for (int32_t i = *capacity; i < n; ++i) (*segments)[i] = nullptr;
    for (int32_t i = *capacity; i < n; ++i) {
        dcm_segment *segment = nv_new_record<dcm_segment>();
        // The capacity must count filled slots only, because free_pool and a later resize rely on
        // it. Growing from 4 to 10 with a failure at slot 7 leaves capacity 7, with slots 4 to 6
        // usable and released later as usual.
        if (!segment) {
            *capacity = i;  // the segments allocated so far stay
            return NORVANE_STATUS_NOMEM;
        }
        (*segments)[i] = segment;
    }
    *capacity = n;
    return NORVANE_STATUS_OK;
}

// Replaces the positions and the integral as a pair, with copies that the record owns; the caller
// keeps its own arrays. A count of 0 clears the stored pair, and a count of 1 is refused because a
// single position spans no interval.
int store_integral(int32_t *count_out, double **positions_out, double **integral_out, int32_t count,
                   const double *positions, const double *integral)
{
    if (count < 0 || count == 1 || (count > 0 && (!positions || !integral))) return NORVANE_STATUS_ERROR;
    if (count == 0) {
        free_owned(positions_out);
        free_owned(integral_out);
        *count_out = 0;
        return NORVANE_STATUS_OK;
    }
    // Both copies are made before the old arrays are released. A failure therefore leaves the
    // previous integral whole, and a caller may pass in the very arrays that are stored now.
    bool ok_p = false, ok_i = false;
    double *p = nv_dup_array(positions, static_cast<size_t>(count), &ok_p);
    double *v = nv_dup_array(integral, static_cast<size_t>(count), &ok_i);
    if (!ok_p || !ok_i) {
        norvane_free(p);
        norvane_free(v);
        return NORVANE_STATUS_NOMEM;
    }
    free_owned(positions_out);
    free_owned(integral_out);
    *positions_out = p;
    *integral_out = v;
    *count_out = count;
    return NORVANE_STATUS_OK;
}

// Empties a face but does not release the face record, which is an element of the context's array.
// The edges' support_t, support_uv and support_xyz are left alone here; only the arrays listed
// below are released.
void free_face_data(dcm_face *face, bool classic)
{
    if (!face) return;
    for (int32_t i = 0; i < face->edge_count && face->edges; ++i) {
        dcm_face_edge *edge = &face->edges[i];
        free_owned(&edge->support_s_xyz);
        free_owned(&edge->support_s_uv);
        free_owned(&edge->size_positions);
        free_owned(&edge->size_integral);
        edge->size_integral_count = 0;
        // Cleared, not released: the segments belong to the face's pool, which is freed further
        // down.
        edge->first_segment = nullptr;
    }
    norvane_free(face->edges);
    face->edges = nullptr;
    face->edge_count = 0;
    // The edges may already be gone at this point, since dcm_segment_free looks only at the
    // segment's group and never follows its face_edge.
    free_pool(&face->segment_count, &face->segment_capacity, &face->segments);
    grid2d_free(face->segment_grid);
    face->segment_grid = nullptr;
    // Without the flag these two arrays and their counts stay exactly as they are.
    if (classic) {
        for (int k = 0; k < 2; ++k) {
            norvane_free(face->classic_arrays[k]);
            face->classic_arrays[k] = nullptr;
            face->classic_array_count[k] = 0;
        }
    }
}

// Empties a wire in the same way as a face; the record itself stays in the context's array. Counts
// are zeroed along with their arrays, so that no later loop runs over released memory.
void free_wire_data(dcm_wire *wire)
{
    if (!wire) return;
    free_owned(&wire->support_s_xyz);
    free_owned(&wire->sizes);
    free_owned(&wire->point_t);
    free_owned(&wire->point_s_xyz);
    free_owned(&wire->segment_lengths);
    free_owned(&wire->size_positions);
    free_owned(&wire->size_integral);
    wire->size_count = 0;
    wire->size_integral_count = 0;
    free_pool(&wire->segment_count, &wire->segment_capacity, &wire->segments);
    wire->first_segment = nullptr;
}

// Empties the context without releasing the context record itself. Pointers are nulled and counts
// zeroed as it goes, so the record reads as empty afterwards.
void free_context(dcm_context *context, bool classic)
{
    if (!context) return;
    for (int32_t i = 0; i < context->face_count && context->faces; ++i)
        free_face_data(&context->faces[i], classic);
    norvane_free(context->faces);
    context->faces = nullptr;
    context->face_count = 0;
    for (int32_t i = 0; i < context->wire_count && context->wires; ++i) free_wire_data(&context->wires[i]);
    norvane_free(context->wires);
    context->wires = nullptr;
    context->wire_count = 0;
    norvane_free(context->points);
    context->points = nullptr;
    context->point_count = 0;
    context->point_capacity = 0;
    multimap_free(context->edge_uses);
    context->edge_uses = nullptr;
    // The two maps hang off the table record, so they have to go before it does.
    if (context->curve_tables) {
        multimap_free(context->curve_tables->curves);
        pair_map_free(context->curve_tables->pairs);
        norvane_free(context->curve_tables);
        context->curve_tables = nullptr;
    }
    int_map_free(context->vertex_numbers);
    context->vertex_numbers = nullptr;
    hash_free(context->face_point_ids);
    context->face_point_ids = nullptr;
    grid3d_free(context->intersection_work);
    context->intersection_work = nullptr;
    dcm_release_group_masters(context);
}

// The size integral of a polyline from a size function.
int integrate(int32_t count, const double *t, const double *uv, const double *xyz, const double *s,
              const dcm_face_edge *edge, const dcm_wire *wire, dcm_size_function function, void *user_data,
              int32_t *count_out, double **positions_out, double **integral_out)
{
    // uv may be null, as it is for wires; the other arrays are required. At least two points are
    // needed to form an interval.
    if (!function || count < 2 || !t || !xyz || !s) return NORVANE_STATUS_ERROR;
    nv_scratch<double> sizes(static_cast<size_t>(count));
    nv_scratch<double> integral(static_cast<size_t>(count));
    if (!sizes.ok() || !integral.ok()) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < count; ++i) {
        // The size starts at zero, so a callback that returns 0 without setting it gives a size
        // that adds nothing to the integral.
        double h = 0.0;
        const int status = function(user_data, edge, wire, t[i], uv ? uv + 2 * i : nullptr, xyz + 3 * i, &h);
        // A nonzero callback status ends the work and is returned unchanged. Nothing has been
        // stored yet, so the previous integral survives.
        if (status != 0) return status;
        sizes[i] = h;
    }
    // The integral runs over s, not over the curve parameter t, which only the callback sees. The
    // same s values are then stored as the positions.
    dcm_size_integral_from_sizes(count, s, sizes.data(), integral.data());
    return store_integral(count_out, positions_out, integral_out, count, s, integral.data());
}


}  // namespace

// ---- Internal helpers ---------------------------------------------------------

void dcm_mark_faces_to_revisit(dcm_context *context, bool classic)
{
    // The flag is set or cleared on each face, so no mark from an earlier run remains. Outside the
    // classic path and run 1, only rebuilt faces are marked.
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        if (classic || context->run == 1 || (face->flags & DCM_FACE_REBUILT))
            face->flags |= DCM_FACE_REVISIT;
        else
            face->flags &= ~DCM_FACE_REVISIT;
    }
}

// Count and capacity are reset with the pointer so that the list can be filled again from empty.
void dcm_release_group_masters(dcm_context *context)
{
    norvane_free(context->edge_group_masters);
    context->edge_group_masters = nullptr;
    context->edge_group_master_count = 0;
    context->edge_group_master_capacity = 0;
}

// An unset element type matches no name; otherwise the comparison is exact, including case.
bool dcm_element_type_is(const dcm_context *context, const char *name)
{
    return context->element_type && std::strcmp(context->element_type, name) == 0;
}

// ---- Points and pools ---------------------------------------------------------

int dcm_classic_reserve_points(dcm_context *context, int32_t n)
{
    // n is the number of points wanted beyond point_count, not a total. Only room is made:
    // point_count does not change.
    if (!context || n < 0) return NORVANE_STATUS_ERROR;
    // The sum is taken in 64 bits because two large 32-bit values could overflow.
    const int64_t need = static_cast<int64_t>(context->point_count) + n;
    if (need <= context->point_capacity || need == 0) return NORVANE_STATUS_OK;
    // Grows by half, by at least 11 slots, or straight to the need if that is larger. Capacity 0
    // with need 1 gives 11; capacity 100 gives 150 for need 101, but 400 for need 400.
    const int64_t step = std::max<int64_t>(context->point_capacity / 2, 11);
    int64_t capacity = std::max<int64_t>(need, static_cast<int64_t>(context->point_capacity) + step);
    // Capacities are stored in 32 bits, so growth is capped there, and a need above the cap is
    // reported as out of memory.
    if (capacity > INT32_MAX) capacity = INT32_MAX;
    if (need > capacity) return NORVANE_STATUS_NOMEM;
    // The array may move, so pointers into context->points must not be kept across this call;
    // indices stay valid.
    void *block = norvane_realloc(context->points, static_cast<size_t>(capacity) * sizeof(dcm_point));
    if (!block) return NORVANE_STATUS_NOMEM;
    context->points = static_cast<dcm_point *>(block);
    // Zeroes only the added slots. It must run before point_capacity is updated, since the old
    // value marks where they begin.
    std::memset(static_cast<void *>(context->points + context->point_capacity), 0,
                static_cast<size_t>(capacity - context->point_capacity) * sizeof(dcm_point));
    context->point_capacity = static_cast<int32_t>(capacity);
    return NORVANE_STATUS_OK;
}

// The pool holds pointers, so records that are kept do not move when the array does. After
// NORVANE_STATUS_NOMEM the capacity may still have grown part of the way.
int dcm_face_resize_segments(dcm_face *face, int32_t n)
{
    if (!face) return NORVANE_STATUS_ERROR;
    return resize_pool(&face->segment_count, &face->segment_capacity, &face->segments, n);
}

int dcm_wire_resize_segments(dcm_wire *wire, int32_t n)
{
    if (!wire) return NORVANE_STATUS_ERROR;
    return resize_pool(&wire->segment_count, &wire->segment_capacity, &wire->segments, n);
}

// The group array is shared by its member segments and goes with the last of them. For a group of
// A, B and C, freeing A and then B only nulls their slots; freeing C finds no other member left
// and releases the array.
void dcm_segment_free(dcm_segment *segment)
{
    if (!segment) return;
    dcm_segment **group = segment->group;
    if (group) {
        bool others = false;
        for (int32_t i = 0; i < segment->group_count; ++i) {
            // Clearing the own slot is what lets the remaining members tell that this one is gone.
            if (group[i] == segment)
                group[i] = nullptr;
            else if (group[i])
                others = true;
        }
        if (!others) norvane_free(group);
    }
    norvane_free(segment);
}

// The segment must belong to a face edge or a wire, because its point indices are resolved through
// that owner's context. No margin is added, so a segment parallel to an axis gives a box of zero
// thickness in the other directions.
void dcm_segment_box_3d(const dcm_segment *segment, double lo[3], double hi[3])
{
    const dcm_context *context = segment->face_edge ? segment->face_edge->face->context : segment->wire->context;
    const double *a = context->points[segment->point_a].xyz;
    const double *b = context->points[segment->point_b].xyz;
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(a[k], b[k]);
        hi[k] = std::max(a[k], b[k]);
    }
}

// ---- Release ----------------------------------------------------------------

void dcm_classic_face_free_data(dcm_face *face) { free_face_data(face, true); }
// The classic and default variants differ only in whether a face's classic_arrays are released;
// for wires the two do the same.
void dcm_face_free_data(dcm_face *face) { free_face_data(face, false); }
void dcm_classic_wire_free_data(dcm_wire *wire) { free_wire_data(wire); }
void dcm_wire_free_data(dcm_wire *wire) { free_wire_data(wire); }
void dcm_classic_free(dcm_context *context) { free_context(context, true); }
void dcm_free(dcm_context *context) { free_context(context, false); }

// ---- Messages -----------------------------------------------------------------

int dcm_classic_message(dcm_context *context, int32_t code, const char *text)
{
    // The message exists only for the duration of the callback, which therefore must not keep the
    // pointer. The callback's status is returned, or 0 when no callback is set.
    if (!context) return NORVANE_STATUS_ERROR;
    norvane_message *message = norvane_message_new(context->context, code, text, "tavor");
    if (!message) return NORVANE_STATUS_ERROR;
    int status = 0;
    if (context->message_callback) status = context->message_callback(message, context->message_user_data);
    norvane_message_delete(message);
    return status;
}

// Text longer than DCM_MESSAGE_MAX characters is cut by vsnprintf. If the buffer cannot be
// allocated, a fixed text is sent with code -1 in place of the caller's code.
int dcm_messagef(dcm_context *context, int32_t code, const char *format, ...)
{
    if (!context) return NORVANE_STATUS_ERROR;
    char *buffer = static_cast<char *>(norvane_calloc(DCM_MESSAGE_MAX + 1, 1));
    if (!buffer)
        return dcm_classic_message(context, -1, "Unable to allocate memmory for info message output !\n");
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, DCM_MESSAGE_MAX + 1, format, args);
    va_end(args);
    const int status = dcm_classic_message(context, code, buffer);
    norvane_free(buffer);
    return status;
}

// ---- Size integrals -----------------------------------------------------------

int dcm_set_face_edge_size_integral(dcm_face_edge *edge, int32_t count, const double *positions,
                                    const double *integral)
{
    // The arrays are copied, so the caller may release its own afterwards; a count of 0 removes
    // the stored integral.
    if (!edge) return NORVANE_STATUS_ERROR;
    return store_integral(&edge->size_integral_count, &edge->size_positions, &edge->size_integral, count, positions,
                          integral);
}

int dcm_set_wire_size_integral(dcm_wire *wire, int32_t count, const double *positions, const double *integral)
{
    if (!wire) return NORVANE_STATUS_ERROR;
    return store_integral(&wire->size_integral_count, &wire->size_positions, &wire->size_integral, count, positions,
                          integral);
}

// Integrates 1/size over the positions by the trapezoid rule, so the result counts how many
// elements of the local size fit up to each position. integral needs room for count values and
// must not overlap sizes, whose first value is read after integral[0] is written.
void dcm_size_integral_from_sizes(int32_t count, const double *positions, const double *sizes, double *integral)
{
    if (count < 1) return;
    integral[0] = 0.0;
    for (int32_t i = 1; i < count; ++i) {
        const double a = sizes[i - 1], b = sizes[i];
        double step = 0.0;
        // This is the interval length times the mean of 1/a and 1/b. Positions 0 and 2 with sizes
        // 1 and 2 give 2 * 3 / 4 = 1.5. A size of zero or less at either end adds nothing, which
        // also avoids the division by zero.
        if (a > 0.0 && b > 0.0) step = (positions[i] - positions[i - 1]) * (a + b) / (2.0 * a * b);
        integral[i] = integral[i - 1] + step;
    }
}

// The edge's support_s_xyz must be filled beforehand, otherwise the call returns an error. The
// callback gets the edge and a null wire.
int dcm_integrate_face_edge(dcm_face_edge *edge, dcm_size_function function, void *user_data)
{
    if (!edge) return NORVANE_STATUS_ERROR;
    return integrate(edge->support_count, edge->support_t, edge->support_uv, edge->support_xyz, edge->support_s_xyz,
                     edge, nullptr, function, user_data, &edge->size_integral_count, &edge->size_positions,
                     &edge->size_integral);
}

// The callback gets the wire, a null edge and null uv, so a size function used for both kinds must
// test which pointer is set.
int dcm_integrate_wire(dcm_wire *wire, dcm_size_function function, void *user_data)
{
    if (!wire) return NORVANE_STATUS_ERROR;
    return integrate(wire->support_count, wire->support_t, nullptr, wire->support_xyz, wire->support_s_xyz, nullptr,
                     wire, function, user_data, &wire->size_integral_count, &wire->size_positions,
                     &wire->size_integral);
}

// ---- Interrupt --------------------------------------------------------------------

int dcm_interrupted(dcm_context *context)
{
    if (!context || !context->interrupt_callback) return 0;
    if (!nv_stop_asked_shared(context->interrupt_callback, context->interrupt_user_data, context->interrupt_lock,
                              &context->stopped))
        return 0;
    // The exchange leaves 2 in stopped as the mark that the stop was announced. Only the caller
    // that finds another value there sends the message, so it appears once even when several
    // threads arrive together.
    if (__atomic_exchange_n(&context->stopped, 2, __ATOMIC_ACQ_REL) != 2)
        dcm_messagef(context, 0, "Interruption initiated by the host\n");
    return 1;
}

int dcm_interrupted_every(dcm_context *context, int32_t *counter)
{
    if (!context || !context->interrupt_callback) return 0;
    // A stop that is already recorded bypasses the counter, so the caller learns of it at once
    // instead of at the next period.
    if (__atomic_load_n(&context->stopped, __ATOMIC_ACQUIRE)) return dcm_interrupted(context);
    // The counter belongs to the caller and carries over between calls; the host is asked only
    // when it reaches DCM_INTERRUPT_PERIOD.
    if (++*counter < DCM_INTERRUPT_PERIOD) return 0;
    *counter = 0;
    return dcm_interrupted(context);
}

// Counts units of work rather than calls, so uneven steps still reach the host at a steady rate.
// It sends no message and does not write the announced mark, which leaves the announcement to
// dcm_interrupted.
int dcm_interrupted_on_thread(dcm_context *context, int32_t *counter, int32_t work)
{
    if (!context || !context->interrupt_callback) return 0;
    if (__atomic_load_n(&context->stopped, __ATOMIC_ACQUIRE)) return 1;
    *counter += work;
    if (*counter < DCM_INTERRUPT_PERIOD) return 0;
    *counter = 0;
    return nv_stop_asked_shared(context->interrupt_callback, context->interrupt_user_data, context->interrupt_lock,
                                &context->stopped)
               ? 1
               : 0;
}

// ---- Default path set-up --------------------------------------------------------

int dcm_process_context_new(tarnel_process *process)
{
    // A process holds one context at a time, so a second call is refused instead of replacing the
    // first.
    if (!process || process->dcm) return NORVANE_STATUS_ERROR;
    dcm_context *context = nv_new_record<dcm_context>();
    if (!context) return NORVANE_STATUS_NOMEM;
    if (process->cad_model) {
        context->cad = process->cad_model->cad;
        context->dcad = process->cad_model->dcad;
    }
    context->context = process->context;
    context->message_callback = process->message_callback;
    context->message_user_data = process->message_user_data;
    context->verbose = process->verbose;
    // Only the lowest bit counts: a debug value of 3 gives 1, and 2 gives 0.
    context->debug = process->debug & 1;
    // A directory name that is too long is cut, but the result is still terminated.
    std::snprintf(context->debug_directory, sizeof context->debug_directory, "%s", process->debug_directory);
    context->valid = (process->options & PROCESS_VALID) ? 1 : 0;
    context->optimize_thin_strips = (process->options & PROCESS_OPTIMIZE_THIN_STRIPS) ? 1 : 0;
    context->increase_thin_strips_optimization =
        (process->options & PROCESS_INCREASE_THIN_STRIPS_OPTIMIZATION) ? 1 : 0;
    if (process->options & PROCESS_CORRECT_SURFACE_INTERSECTIONS)
        context->options |= DCM_CORRECT_SURFACE_INTERSECTIONS;
    context->element_type = process->element_type;
    context->thread_count = tarnel_process_thread_count(process);
    context->interrupt_callback = process->interrupt_callback;
    context->interrupt_user_data = process->interrupt_user_data;
    // The interrupt callback is guarded by the process's message lock, so code that already holds
    // that lock must take care before polling for a stop.
    context->interrupt_lock = process->message_lock;
    context->options |= DCM_FINAL_RUN;
    // The release function is stored beside the context so that the process can free it by the
    // matching, non-classic path.
    process->dcm = context;
    process->dcm_free = dcm_free;
    return NORVANE_STATUS_OK;
}
