// Pointer arrays, required discretization blocks, and the creation and
// deletion of the model, face, edge and wire records; the periodicity
// membership queries and the orientation of two records of one curve.
#include <cmath>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_model.h"
#include "common/vec3.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

namespace {

// Buckets and room of a record's proximity cell set at creation.
constexpr int32_t kCellSetBuckets = 11;
constexpr int32_t kCellSetCapacity = 11;

// The memory is only zeroed and no constructor runs, so T must be a plain type for which all-zero
// bytes are a valid start. The creators below set just the fields that begin at something else.
template <class T>
T *new_zeroed(size_t count = 1)
{
    return static_cast<T *>(norvane_calloc(count, sizeof(T)));
}

// The bounds are inverted so that the first point compared replaces both: x = 3 is below +HUGE_VAL
// and above -HUGE_VAL, so lo and hi both become 3. A box left at zero would wrongly contain the
// origin.
void set_empty_box(double lo[3], double hi[3])
{
    for (int k = 0; k < 3; ++k) {
        lo[k] = HUGE_VAL;
        hi[k] = -HUGE_VAL;
    }
}

// Slot i of an array whose owner uses `used` slots.
void *slot_at(const ptr_array *array, int32_t used, int32_t i)
{
    // Both limits count: `used` hides spare slots at the end of a grown array, and slot_count
    // guards the block itself. With 5 in use of 7 slots, index 5 gives null although the slot
    // exists.
    if (!array || i < 0 || i >= used || i >= array->slot_count) return nullptr;
    return array->slots[i];
}

// Releases the records held in the first `used` slots, then the array.
template <class T>
void free_records(ptr_array *array, int32_t used, void (*release)(T *))
{
    if (!array) return;
    const int32_t n = used < array->slot_count ? used : array->slot_count;
    for (int32_t i = 0; i < n; ++i) release(static_cast<T *>(array->slots[i]));
    ptr_array_free(array);
}

// The clone, the history piece with its own clone and the cell set that an
// edge or wire record starts with; false when one cannot be made (what was
// made stays in the record for its free function).
template <class Record, class Piece, class Cad>
bool start_record(Record *record, Cad *cad, Cad *(*clone)(Cad *), Cad *Piece::*piece_clone, Cad *Record::*own)
{
    // Multiplicity and cell set come before the test of `cad`, because an internal point has no
    // CAD curve but still needs both. Such a record ends with piece_count 0 and null pieces.
    record->multiplicity = 1;
    record->cells = int_hash_new(kCellSetBuckets, kCellSetCapacity);
    if (!record->cells) return false;
    if (!cad) return true;
    record->*own = clone(cad);
    if (!(record->*own)) return false;
    record->pieces = new_zeroed<Piece>();
    if (!record->pieces) return false;
    record->piece_count = 1;
    // The piece gets a clone of its own, separate from the record's, since the free functions
    // delete both. piece_count is already 1 here, so a failed clone still leaves the block to be
    // released by free_pieces.
    record->pieces[0].*piece_clone = clone(cad);
    return record->pieces[0].*piece_clone != nullptr;
}

template <class Piece, class Cad>
void free_pieces(Piece *pieces, int32_t count, Cad *Piece::*clone, int (*release)(Cad *))
{
    if (!pieces) return;
    for (int32_t i = 0; i < count; ++i) release(pieces[i].*clone);
    norvane_free(pieces);
}

velkor_session *session_of(const velkor_edge *edge)
{
    return edge && edge->face && edge->face->model ? edge->face->model->session : nullptr;
}

// The 3D vector of the segment from point `from` to point `to` of a record.
void segment(const velkor_edge *edge, int32_t from, int32_t to, double out[3])
{
    vec3_sub(edge->points[to].xyz, edge->points[from].xyz, out);
}

}  // namespace

// ---- Pointer arrays -------------------------------------------------------------

ptr_array *ptr_array_new(int32_t n)
{
    if (n < 0) return nullptr;
    ptr_array *array = new_zeroed<ptr_array>();
    if (!array) return nullptr;
    if (n > 0) {
        // With n = 0 the slot block stays null, and ptr_array_resize later starts from that null
        // block.
        array->slots = new_zeroed<void *>(static_cast<size_t>(n));
        if (!array->slots) {
            norvane_free(array);
            return nullptr;
        }
    }
    array->slot_count = n;
    return array;
}

int32_t ptr_array_resize(ptr_array *array, int32_t n)
{
    if (!array) return 0;
    if (n < 0) return array->slot_count;
    if (n == array->slot_count) return n;
    // Zero is handled apart from the reallocation, where a null result is taken to mean that
    // memory ran out.
    if (n == 0) {
        norvane_free(array->slots);
        array->slots = nullptr;
        array->slot_count = 0;
        return 0;
    }
    void **slots = static_cast<void **>(norvane_realloc(array->slots, static_cast<size_t>(n) * sizeof(void *)));
    if (!slots) return array->slot_count;
    // Only the added slots are cleared; going from 7 to 14 sets slots 7 to 13. When shrinking the
    // loop does nothing, and the pointers in the cut slots are dropped without releasing their
    // records.
    for (int32_t i = array->slot_count; i < n; ++i) slots[i] = nullptr;
    array->slots = slots;
    array->slot_count = n;
    return n;
}

ptr_array *ptr_array_wrap(void **data)
{
    ptr_array *array = new_zeroed<ptr_array>();
    if (!array) return nullptr;
    // slot_count stays 0 because the length of `data` is not known here. Until the owner sets it,
    // slot_at returns null for every index and free_records releases no record, only the block.
    array->slots = data;
    return array;
}

void ptr_array_free(ptr_array *array)
{
    if (!array) return;
    norvane_free(array->slots);
    norvane_free(array);
}

// ---- Required discretizations -------------------------------------------------------

velkor_required_discretization *velkor_required_discretization_new(int32_t n)
{
    if (n < 0) return nullptr;
    velkor_required_discretization *block = new_zeroed<velkor_required_discretization>();
    if (!block) return nullptr;
    // A block for no vertices still gets one slot per array, so that a null array can only mean a
    // failed allocation. `count` keeps the true value 0.
    const size_t slots = n > 0 ? static_cast<size_t>(n) : 1;
    block->arc_lengths = new_zeroed<double>(slots);
    block->tags = new_zeroed<int32_t>(slots);
    if (!block->arc_lengths || !block->tags) {
        norvane_free(block->arc_lengths);
        norvane_free(block->tags);
        norvane_free(block);
        return nullptr;
    }
    block->count = n;
    return block;
}

void velkor_required_discretization_hold(velkor_required_discretization *block)
{
    if (block) ++block->use_count;
}

// The thread that brings the count to zero or below frees the block, so exactly one of several
// holders does it. A block that was never held goes from 0 to -1 and is freed as well, which lets
// a creator drop it before handing it out.
void velkor_required_discretization_release(velkor_required_discretization *block)
{
    if (!block) return;
    // The records of a model may be freed on several threads.
    if (__atomic_sub_fetch(&block->use_count, 1, __ATOMIC_ACQ_REL) > 0) return;
    norvane_free(block->arc_lengths);
    norvane_free(block->tags);
    norvane_free(block);
}

// ---- Access -----------------------------------------------------------------------------

velkor_face *velkor_model_face(const velkor_model *model, int32_t i)
{
    return model ? static_cast<velkor_face *>(slot_at(model->faces, model->face_count, i)) : nullptr;
}

velkor_wire *velkor_model_wire(const velkor_model *model, int32_t i)
{
    return model ? static_cast<velkor_wire *>(slot_at(model->wires, model->wire_count, i)) : nullptr;
}

// ---- Creation and deletion -------------------------------------------------------------------

velkor_model *velkor_model_new_empty(velkor_session *session)
{
    if (!session) return nullptr;
    velkor_model *model = new_zeroed<velkor_model>();
    if (!model) return nullptr;
    model->context = session->context;
    model->session = session;
    model->cad = session->cad;
    model->dcad = session->dcad;
    int32_t thread_safe = 0;
    // A failed query counts as not thread-safe, so parallel calls into the CAD are allowed only on
    // an explicit yes.
    model->cad_thread_safe =
        model->cad && norvane_cad_get_thread_safety(model->cad, &thread_safe) == 0 && thread_safe != 0;
    set_empty_box(model->box_min, model->box_max);
    return model;
}

velkor_face *velkor_face_new(velkor_model *model, norvane_cad_face *cad_face)
{
    if (!cad_face) return nullptr;
    velkor_face *face = new_zeroed<velkor_face>();
    if (!face) return nullptr;
    face->model = model;
    face->cad_face = norvane_cad_face_clone(cad_face);
    if (!face->cad_face) {
        norvane_free(face);
        return nullptr;
    }
    face->scale_u = 1.0;
    face->scale_v = 1.0;
    // The parameter box is two-dimensional and is emptied by hand, as set_empty_box writes three
    // components.
    face->uv_min[0] = face->uv_min[1] = HUGE_VAL;  // unset until measured
    face->uv_max[0] = face->uv_max[1] = -HUGE_VAL;
    set_empty_box(face->box_min, face->box_max);
    return face;
}

velkor_edge *velkor_edge_new(velkor_face *face, norvane_cad_edge *cad_edge)
{
    velkor_edge *edge = new_zeroed<velkor_edge>();
    if (!edge) return nullptr;
    edge->face = face;
    // Two clones of the CAD edge are made, one for the record and one for its first piece. On
    // failure velkor_edge_free can take the half-made record, because whatever was not reached is
    // still null or zero from the allocation.
    if (!start_record(edge, cad_edge, norvane_cad_edge_clone, &velkor_edge_piece::cad_edge,
                      &velkor_edge::cad_edge)) {
        velkor_edge_free(edge);
        return nullptr;
    }
    return edge;
}

velkor_wire *velkor_wire_new(velkor_model *model, norvane_cad_wire *cad_wire)
{
    // Unlike an edge record, which may stand for an internal point, a wire record cannot exist
    // without its CAD curve.
    if (!cad_wire) return nullptr;
    velkor_wire *wire = new_zeroed<velkor_wire>();
    if (!wire) return nullptr;
    wire->model = model;
    if (!start_record(wire, cad_wire, norvane_cad_wire_clone, &velkor_wire_piece::cad_wire,
                      &velkor_wire::cad_wire)) {
        velkor_wire_free(wire);
        return nullptr;
    }
    return wire;
}

int velkor_face_reserve_edge(velkor_face *face)
{
    constexpr int32_t kEdgeArrayGrowth = 7;
    if (!face->edges && !(face->edges = ptr_array_new(0))) return -5;
    if (face->edge_count < face->edges->slot_count) return 0;
    // Growing by a fixed step keeps most appends free of a reallocation: a face with 7 edges in 7
    // slots goes to 14, and the next six appends after this one find room. A resize that fails
    // returns the old slot count, which differs from `wanted`.
    const int32_t wanted = face->edge_count + kEdgeArrayGrowth;
    return ptr_array_resize(face->edges, wanted) == wanted ? 0 : -5;
}

int velkor_face_append_edge(velkor_face *face, velkor_edge *edge)
{
    if (velkor_face_reserve_edge(face) != 0) return -5;
    // The slot is written before the count goes up, and the index is the count before the
    // increment: the first record gets index 0. The face owns the record from here on and frees it
    // in velkor_face_free.
    face->edges->slots[face->edge_count] = edge;
    edge->index = face->edge_count;
    face->edge_count += 1;
    return 0;
}

// The record is not taken out of its face's edge array, so a caller that frees an edge already
// appended must clear or refill the slot, or velkor_face_free would free it again.
void velkor_edge_free(velkor_edge *edge)
{
    if (!edge) return;
    norvane_free(edge->points);
    hash_free(edge->cells);
    norvane_cad_edge_delete(edge->cad_edge);
    velkor_required_discretization_release(edge->required);
    free_pieces(edge->pieces, edge->piece_count, &velkor_edge_piece::cad_edge, norvane_cad_edge_delete);
    norvane_free(edge);
}

void velkor_wire_free(velkor_wire *wire)
{
    if (!wire) return;
    norvane_free(wire->points);
    hash_free(wire->cells);
    norvane_cad_wire_delete(wire->cad_wire);
    velkor_required_discretization_release(wire->required);
    free_pieces(wire->pieces, wire->piece_count, &velkor_wire_piece::cad_wire, norvane_cad_wire_delete);
    norvane_free(wire);
}

void velkor_face_free(velkor_face *face)
{
    if (!face) return;
    int_array_free(face->absorbed_faces);
    velkor_surface_analysis_free(face->surface_analysis);
    velkor_face_free_uv_point_classes(face);
    velkor_face_free_edge_components(face);
    free_records(face->edges, face->edge_count, velkor_edge_free);
    norvane_cad_face_delete(face->cad_face);
    // Clones are deleted from the newest to the oldest, after the current one, because each must
    // outlive the face made from it. If A was replaced by B and B by C, the order is C, B, A.
    for (int32_t i = face->replaced_cad_face_count - 1; i >= 0; --i)
        norvane_cad_face_delete(static_cast<norvane_cad_face *>(face->replaced_cad_faces->slots[i]));
    ptr_array_free(face->replaced_cad_faces);
    norvane_free(face);
}

void velkor_free_proximity_grid(velkor_model *model)
{
    if (!model || !model->grid.cells) return;
    for (int32_t i = 0; i < model->grid.cell_count; ++i) hash_free(model->grid.cells[i]);
    norvane_free(model->grid.cells);
    // Resetting the whole grid also clears the cell pointer and the dimensions, so a second call
    // returns at once.
    model->grid = velkor_proximity_grid{};
}

// On the calling thread whatever the session's thread count: the blocks
// come from the allocator arenas of every thread that made them, and
// threads that free them at once queue on those arenas' locks (on 8 threads
// the 206-face pin-fin sink's model took a little longer than on one, for
// about six times the processor time).
void velkor_model_delete(velkor_model *model)
{
    if (!model) return;
    free_records(model->faces, model->face_count, velkor_face_free);
    free_records(model->wires, model->wire_count, velkor_wire_free);
    velkor_free_point_classes(model);
    velkor_free_curve_classes(model);
    velkor_free_proximity_grid(model);
    hash_free(model->compared_face_pairs);
    norvane_free(model->seam_points);
    multimap_free(model->seam_map);
    // periodicity_free takes the model and not the context, so it has to run while the model
    // record still exists.
    if (model->periodicity) periodicity_free(model);
    norvane_free(model);
}

namespace {

// The old points are freed first, so `points` must not be the record's present block. A count of 0
// gives last = -1, and loops over first..last then visit nothing. Only the first piece is
// respanned; lengths, cell set and further pieces keep their values, so a caller that needs them
// current must update them.
template <class Record, class Point>
void set_polyline(Record *record, Point *points, int32_t count)
{
    norvane_free(record->points);
    record->points = points;
    record->point_capacity = count;
    record->first = 0;
    record->last = count - 1;
    if (record->piece_count > 0) {
        record->pieces[0].first = record->first;
        record->pieces[0].last = record->last;
    }
}

}  // namespace

void velkor_edge_set_polyline(velkor_edge *edge, velkor_point *points, int32_t count)
{
    set_polyline(edge, points, count);
}

void velkor_wire_set_polyline(velkor_wire *wire, velkor_wire_point *points, int32_t count)
{
    set_polyline(wire, points, count);
}

// ---- Queries ----------------------------------------------------------------------------------

int velkor_face_in_periodicity(const velkor_face *face)
{
    if (!face || !face->model || !face->model->periodicity || !face->cad_face) return 0;
    const int_hash *ids = face->model->periodicity->periodic_face_ids;
    int32_t id = 0;
    // A CAD face whose id cannot be read is reported as not periodic.
    if (!ids || norvane_cad_face_get_id(face->cad_face, &id) != 0) return 0;
    return int_hash_find(ids, id) != 0 ? 1 : 0;
}

int velkor_edge_in_periodicity(const velkor_edge *edge)
{
    if (!edge || !edge->cad_edge || !edge->face || !edge->face->model || !edge->face->model->periodicity) return 0;
    const int_hash *ids = edge->face->model->periodicity->periodic_edge_ids;
    int32_t id = 0;
    if (!ids || norvane_cad_edge_get_id(edge->cad_edge, &id) != 0) return 0;
    return int_hash_find(ids, id) != 0 ? 1 : 0;
}

// Start classes settle an open curve. On a closed one they coincide whichever way b runs, so the
// directions leaving the shared point are compared instead.
int velkor_curve_orientation(const velkor_edge *a, const velkor_edge *b)
{
    const velkor_model *model = a->face->model;
    const velkor_point_class *a_start = velkor_point_class_of(model, a->start_point_id);
    const velkor_point_class *b_start = velkor_point_class_of(model, b->start_point_id);
    // The null test comes first because two missing classes would otherwise compare equal and pass
    // for a common start point.
    if (!a_start || a_start != b_start) return -1;
    const bool closed = velkor_point_class_of(model, a->end_point_id) == a_start;
    if (!closed || a->last - a->first < 1 || b->last - b->first < 1) return 1;
    double first_a[3], first_b[3], last_b[3];
    segment(a, a->first, a->first + 1, first_a);
    segment(b, b->first, b->first + 1, first_b);
    // The last segment of b is taken backwards, from its end point to the one before, so that it
    // leaves the shared point just as first_a does.
    segment(b, b->last, b->last - 1, last_b);
    const double la = vec3_norm(first_a), lb1 = vec3_norm(first_b), lb2 = vec3_norm(last_b);
    // Written as !(x > 0) so that a NaN length is caught along with zero, before the lengths are
    // used as divisors.
    if (!(la > 0) || !(lb1 > 0) || !(lb2 > 0)) {
        velkor_session *session = session_of(a);
        if (session && session->options.verbosity >= VELKOR_ORIENTATION_TRACE_VERBOSITY)
            velkor_info(session, "Unable to decide curve orientation (%e, %e, %e) !!\n", la, lb1, lb2);
        return 1;
    }
    const double cos_last = vec3_dot(first_a, last_b) / (la * lb2);
    const double cos_first = vec3_dot(first_a, first_b) / (la * lb1);
    // The better aligned end of b decides, and a tie counts as the same way. Let a go round a unit
    // square from (0,0) through (1,0) and b from (0,0) through (0,1): first_a is (1,0), first_b
    // (0,1) and last_b (1,0), so cos_last = 1 exceeds cos_first = 0 and the result is -1.
    return cos_last <= cos_first ? 1 : -1;
}
