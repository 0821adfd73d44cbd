// The workspace of the recovery of one periodicity specification: the two
// sides as lists of the model edges that now stand for them, the extremity
// trial points at their ends, the trial lists along each edge, and the
// release of it all.
#include <algorithm>
#include <cstring>

#include "cadprep/periodicity/periodicity_internal.h"
#include "cadprep/periodicity/periodicity_recovery.h"
#include "cadprep/model/velkor_classes.h"

namespace {

// Initial room of a side: this many records per face or edge id.
constexpr int32_t kRecordsPerId = 4;
// Initial room of a trial list and of a record's face set.
constexpr int32_t kTrialListCapacity = 2;
constexpr int32_t kRecordFaceCapacity = 2;

// A null face counts as not live, so callers can pass the result of a failed lookup without
// testing it first.
bool face_live(const velkor_face *face) { return face && !(face->flags & VELKOR_FACE_REMOVED); }

// An edge without a face fails this test too, so code that has passed it may read
// edge->face->number directly.
bool record_live(const velkor_edge *edge) { return velkor_edge_live(edge) && face_live(edge->face); }

// Room for `needed` items in a block of `*capacity` (doubled, from
// `initial`, until it holds them; the items gained zeroed).  False when
// memory runs out (nothing changed).
template <class T>
bool grow_block(T **items, int32_t *capacity, int64_t needed, int32_t initial)
{
    if (needed <= *capacity) return true;
    // The size is computed in 64 bits, so the doubling cannot wrap before the INT32_MAX test
    // below. With an initial room of 4 the capacity goes 0, 4, 8, 16. An `initial` below 1 is
    // raised to 1, because doubling 0 would never reach `needed`.
    int64_t grown = *capacity > 0 ? *capacity : std::max(initial, 1);
    while (grown < needed) grown *= 2;
    if (grown > INT32_MAX) return false;
    void *block = norvane_realloc(*items, static_cast<size_t>(grown) * sizeof(T));
    // On failure the old block and its capacity are still in place, so the owner can go on using
    // or releasing them.
    if (!block) return false;
    *items = static_cast<T *>(block);
    // Only the items gained are cleared, from the old capacity on, which is why *capacity is
    // updated after this line.
    std::memset(static_cast<void *>(*items + *capacity), 0, static_cast<size_t>(grown - *capacity) * sizeof(T));
    *capacity = static_cast<int32_t>(grown);
    return true;
}

// Appends a zeroed side record, doubling the array when full; null when
// memory runs out.
periodicity_side_record *append_record(periodicity_side *side, int32_t initial)
{
    // Growing may move the array, so a record pointer obtained before this call must not be used
    // after it. Keep positions instead.
    if (!grow_block(&side->records, &side->capacity, int64_t(side->count) + 1, initial)) return nullptr;
    periodicity_side_record *record = &side->records[side->count++];
    *record = periodicity_side_record{};
    return record;
}

// A new record of `edge` at the end of the side, with an empty trial list
// of room 2 and, for face specifications, an empty face set.  -5 when
// memory runs out.
int new_side_record(periodicity_side *side, velkor_edge *edge, int32_t offset, int32_t initial, bool faces,
                    periodicity_side_record **out)
{
    periodicity_side_record *record = append_record(side, initial);
    if (!record) return -5;
    record->edge = edge;
    // append_record has already counted the new record, so the sum is 1-based. If side 1 holds 3
    // records, the first record of side 2 is built with offset 3 and gets index 3 + 1 = 4.
    record->index = offset + side->count;
    record->trial_capacity = kTrialListCapacity;
    record->trials = static_cast<int32_t *>(norvane_calloc(kTrialListCapacity, sizeof(int32_t)));
    // The half-built record stays counted in the side when this or the next allocation fails, so
    // releasing the workspace also releases what it already owns.
    if (!record->trials) return -5;
    if (faces) {
        record->faces = int_hash_new(kRecordFaceCapacity, kRecordFaceCapacity);
        if (!record->faces) return -5;
    }
    *out = record;
    return 0;
}

// The record standing for the curve of `walked` appended to the side,
// unless its curve has no live record or was taken already (*record null
// then).  0 or -5.
int take_curve(const velkor_model *model, periodicity_side *side, int_hash *taken, const velkor_edge *walked,
               int32_t offset, int32_t initial, bool faces, periodicity_side_record **record)
{
    *record = nullptr;
    // A null `walked` gives a null record here, so an id that resolves to no edge is skipped
    // rather than treated as an error.
    velkor_edge *edge = periodicity_curve_record(model, walked);
    // The key is the id of the record found, not that of the walked edge. Two edges of one curve
    // class resolve to the same live record, so the second one met adds nothing to the side.
    if (!edge || int_hash_find(taken, edge->curve_id)) return 0;
    if (!int_hash_insert(taken, edge->curve_id)) return -5;
    return new_side_record(side, edge, offset, initial, faces, record);
}

// The side's records shrunk to their count and indexed by model edge id.
// No record: the periodicity specification cannot be respected (spec_failed).  0 or -5.
int finish_side(velkor_model *model, periodicity_workspace *workspace, int32_t side)
{
    periodicity_side &s = workspace->sides[side];
    // An empty side is reported through spec_failed with status 0, so callers must test both. The
    // edge index is not rebuilt in that case.
    if (s.count == 0) {
        periodicity_of(model)->spec_failed = 1;
        return 0;
    }
    // Shrinking may move the array. The index built below stores positions rather than pointers,
    // so it is unaffected by that.
    if (periodicity_resize_side_records(workspace, side, s.count) != 0) return -5;
    int_map_free(s.edge_index);
    s.edge_index = int_map_new(s.count, s.count);
    if (!s.edge_index) return -5;
    // The key is the curve id of the edge kept in the record, so a lookup with the id of another
    // member of the same curve class finds nothing.
    for (int32_t i = 0; i < s.count; ++i)
        if (!int_map_set(s.edge_index, s.records[i].edge->curve_id, i)) return -5;
    return 0;
}

// Kind and faces of a new face-side record made while walking `face`.
int classify_face_record(const velkor_model *model, const periodicity_side &s, const velkor_edge *walked,
                         const velkor_face *face, periodicity_side_record *record)
{
    // The flags tested are those of the edge walked on this face, which may be a different member
    // of the class from the one stored in the record.
    if (!(walked->flags & VELKOR_EDGE_BOUNDARY)) {
        record->kind = PERIODICITY_SIDE_EDGE_INTERNAL;
        // An edge flagged VELKOR_EDGE_INTERNAL_POINT keeps an empty face set, although the record
        // itself stays in the side.
        if (!(walked->flags & VELKOR_EDGE_INTERNAL_POINT) && !int_hash_insert(record->faces, face->number)) return -5;
        return 0;
    }
    record->kind = PERIODICITY_SIDE_EDGE_SINGLE;
    const velkor_curve_class *curve = velkor_curve_class_of(model, walked->curve_id);
    const int32_t n = curve && curve->members ? curve->members->count : 0;
    if (!int_hash_insert(record->faces, face->number)) return -5;
    // Looks through the class for live members on other faces of this side, so s.faces must be
    // complete before the first record is classified. If faces 3 and 7 share a curve and 3 is
    // walked first, the record becomes SHARED with faces 3 and 7. When 7 is walked, the curve is
    // already taken and no second record is made.
    for (int32_t i = 0; i < n; ++i) {
        const velkor_edge *member = velkor_edge_of(model, curve->members->data[i]);
        // Members on faces outside the side are ignored, so an edge shared with such a face still
        // counts as SINGLE.
        if (!record_live(member) || !int_hash_find(s.faces, member->face->number)) continue;
        if (member->face->number != face->number) record->kind = PERIODICITY_SIDE_EDGE_SHARED;
        if (!int_hash_insert(record->faces, member->face->number)) return -5;
    }
    return 0;
}

// The trial list grown to hold one more slot; false when memory runs out.
bool trial_room(periodicity_side_record *record)
{
    if (record->trial_count < record->trial_capacity) return true;
    // Grows by one slot at a time, from the two slots reserved for the ends. The slot flags are
    // not resized here, so they have to be allocated after the last insertion.
    const int32_t grown = record->trial_capacity + 1;
    void *block = norvane_realloc(record->trials, static_cast<size_t>(grown) * sizeof(int32_t));
    if (!block) return false;
    record->trials = static_cast<int32_t *>(block);
    record->trial_capacity = grown;
    return true;
}


}  // namespace

// ---- Side records --------------------------------------------------------------------------

int32_t periodicity_point_class(const velkor_model *model, int32_t point_id)
{
    // Returns the id of the class rather than the id passed in, so two points merged into one
    // class compare equal.
    const velkor_point_class *point = velkor_point_class_of(model, point_id);
    return point ? point->id : 0;
}

// Looks at three candidates in turn: the edge itself when it has no curve class, the edge whose id
// is the class id, then the members in list order. The fixed order makes the answer the same for
// each member of a class, which take_curve relies on to drop duplicates.
velkor_edge *periodicity_curve_record(const velkor_model *model, const velkor_edge *edge)
{
    if (!edge) return nullptr;
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
    // Without a class the edge can stand only for itself. The const is dropped because side
    // records hold a modifiable edge.
    if (!curve) return record_live(edge) ? const_cast<velkor_edge *>(edge) : nullptr;
    velkor_edge *representative = velkor_edge_of(model, curve->id);
    if (record_live(representative)) return representative;
    for (int32_t i = 0; curve->members && i < curve->members->count; ++i) {
        velkor_edge *member = velkor_edge_of(model, curve->members->data[i]);
        if (record_live(member)) return member;
    }
    return nullptr;
}

// Needs the index made by finish_side, and answers -1 while there is none. `edge_id` has to be the
// id of the edge stored in the record, as given by periodicity_curve_record.
int32_t periodicity_side_position(const periodicity_workspace *workspace, int32_t side, int32_t edge_id)
{
    int32_t position = -1;
    const int_map *index = workspace->sides[side].edge_index;
    return index && int_map_find(index, edge_id, &position) ? position : -1;
}

// Works in two passes: the first turns the ids into face numbers and fills the face set, the
// second walks the edges of those faces. They cannot be merged, since classifying an edge asks
// whether its neighbouring faces belong to the side.
int periodicity_build_face_side(velkor_model *model, const int_hash *ids, int32_t count, int32_t side,
                                periodicity_workspace *workspace, int32_t offset, int32_t *removed)
{
    *removed = 0;
    periodicity_side &s = workspace->sides[side];
    hash_free(s.faces);
    s.faces = int_hash_new(std::max(model->face_count, 1), std::max(count, 1));
    if (!s.faces) return -5;
    // The keys of a hash are numbered from 1, so the loop runs from 1 to count inclusive.
    for (int32_t i = 1; ids && i <= ids->count; ++i) {
        const velkor_face *face = periodicity_find_face(model, ids->keys[i]);
        if (!face) return -1;
        // A removed face ends the build with status 0 and *removed set, before any record is made.
        // An id that matches no face is an error instead and gives -1.
        if (!face_live(face)) {
            periodicity_note(model, kPeriodicityWarningVerbosity,
                             "a periodic face has been removed : treat another periodicity\n");
            *removed = 1;
            return 0;
        }
        if (!int_hash_insert(s.faces, face->number)) return -5;
    }
    int_hash *taken = int_hash_new(std::max(model->face_count, 1), kRecordsPerId * std::max(count, 1));
    if (!taken) return -5;
    int status = 0;
    for (int32_t f = 1; status == 0 && f <= s.faces->count; ++f) {
        // Face numbers start at 1 while the model's faces are addressed from 0, hence the - 1.
        const velkor_face *face = velkor_model_face(model, s.faces->keys[f] - 1);
        for (int32_t e = 0; status == 0 && face && e < face->edge_count; ++e) {
            const velkor_edge *walked = velkor_face_edge(face, e);
            if (!velkor_edge_live(walked)) continue;
            periodicity_side_record *record = nullptr;
            status = take_curve(model, &s, taken, walked, offset, kRecordsPerId * std::max(count, 1), true, &record);
            // `record` is null when the curve was already taken or has no live edge, and there is
            // then nothing to classify.
            if (status == 0 && record) status = classify_face_record(model, s, walked, face, record);
        }
    }
    // Reached on success and on failure alike, since the loops above stop on `status` instead of
    // returning.
    hash_free(taken);
    return status == 0 ? finish_side(model, workspace, side) : status;
}

int periodicity_build_face_sides(velkor_model *model, const periodicity_record *record,
                                 periodicity_workspace *workspace, int32_t *removed)
{
    int status = periodicity_build_face_side(model, record->side_ids[0], record->side_count[0], 0, workspace, 0,
                                             removed);
    // Side 2 needs the final record count of side 1 as its offset, so it is started only when side
    // 1 was built with at least one record.
    if (status != 0 || *removed || periodicity_of(model)->spec_failed) return status;
    return periodicity_build_face_side(model, record->side_ids[1], record->side_count[1], 1, workspace,
                                       workspace->sides[0].count, removed);
}

// Goes from CAD edge id to the model edges listed for it in edge_pieces, then to one record per
// curve. CAD edges that now lead to the same curve share a record. No face set is made, so `faces`
// stays null in these records.
int periodicity_build_edge_side(velkor_model *model, const int_hash *ids, int32_t count, int32_t side,
                                periodicity_workspace *workspace, int32_t offset)
{
    periodicity_context *c = periodicity_of(model);
    periodicity_side &s = workspace->sides[side];
    int_hash *taken = int_hash_new(std::max(count, 1), kRecordsPerId * std::max(count, 1));
    if (!taken) return -5;
    int status = 0;
    for (int32_t i = 1; status == 0 && ids && i <= ids->count; ++i) {
        const int32_t cad_id = ids->keys[i];
        // An id absent from edge_pieces is an error. An id that is present but whose edges have no
        // live record simply adds nothing, and the side fails only if it ends up empty.
        if (!c->edge_pieces || !key_index_find(c->edge_pieces->keys, &cad_id)) {
            status = -1;
            break;
        }
        periodicity_scratch<int32_t> carried;
        if (!periodicity_multimap_values(c->edge_pieces, cad_id, &carried)) status = -5;
        for (int32_t k = 0; status == 0 && k < carried.count; ++k) {
            periodicity_side_record *record = nullptr;
            status = take_curve(model, &s, taken, velkor_edge_of(model, carried[k]), offset,
                                kRecordsPerId * std::max(count, 1), false, &record);
            if (status == 0 && record) record->kind = PERIODICITY_SIDE_EDGE_SINGLE;
        }
    }
    hash_free(taken);
    return status == 0 ? finish_side(model, workspace, side) : status;
}

// ---- Trial points --------------------------------------------------------------------------

periodicity_trial_point *periodicity_append_trial_point(periodicity_workspace *workspace)
{
    constexpr int32_t kInitialTrialPoints = 4;
    // The array may move when it grows, so a trial point pointer is valid only until the next
    // append. Numbers remain valid.
    if (!grow_block(&workspace->trial_points, &workspace->trial_capacity, int64_t(workspace->trial_count) + 1,
                    kInitialTrialPoints))
        return nullptr;
    periodicity_trial_point *point = &workspace->trial_points[workspace->trial_count++];
    *point = periodicity_trial_point{};
    // The count was raised just above, so point number k sits at position k - 1, as
    // periodicity_trial expects.
    point->index = workspace->trial_count;
    return point;
}

// The first two modes write directly into the two slots reserved by new_side_record and ignore
// `segment` and `parameter`. The ordered mode is meant for a list that already has both ends,
// which it leaves first and last.
int periodicity_side_insert_trial_point(const periodicity_workspace *workspace, periodicity_side_record *record,
                                        int32_t trial, int32_t segment, double parameter, int32_t *done,
                                        int32_t mode)
{
    if (mode == PERIODICITY_INSERT_FIRST) {
        record->trials[0] = trial;
        // Keeps a longer count if there is one, so rewriting the start does not drop the slots
        // after it.
        record->trial_count = std::max(record->trial_count, 1);
        *done = 1;
        return 0;
    }
    if (mode == PERIODICITY_INSERT_SECOND) {
        record->trials[1] = trial;
        // The list is cut to its two ends, so any point inserted between them before this call is
        // lost. Ends go in first, projected points afterwards.
        record->trial_count = 2;
        *done = 1;
        return 0;
    }
    if (!trial_room(record)) return -5;
    int32_t at = record->trial_count - 1;  // before the last slot when no slot qualifies
    // The end slots are not compared. An extremity point shared by several edges carries the
    // segment of the first edge met, which says nothing about its place along this one.
    for (int32_t i = 1; i <= record->trial_count - 2; ++i) {
        const periodicity_trial_point &p = workspace->trial_points[record->trials[i] - 1];
        // With trials 1, 5, 2 and point 5 at segment 3, parameter 0.5, a new point at (3, 0.2)
        // stops here at slot 1 and gives 1, new, 5, 2. One at (3, 0.7) finds no slot and goes
        // before the last, giving 1, 5, new, 2. A point at an equal place goes before the existing
        // one and is not merged with it.
        if (p.segment > segment || (p.segment == segment && p.parameter >= parameter)) {
            at = i;
            break;
        }
    }
    // An empty list gives -1 above, and the point then becomes its first entry.
    if (at < 0) at = 0;
    // The ranges overlap, so memmove is required. trial_room has already made sure of the extra
    // slot at the end.
    std::memmove(record->trials + at + 1, record->trials + at,
                 static_cast<size_t>(record->trial_count - at) * sizeof(int32_t));
    record->trials[at] = trial;
    ++record->trial_count;
    *done = 1;
    return 0;
}

// Edges that meet at a point class share one trial point. Edges A-B and B-C give points 1, 2, 3
// and the lists 1, 2 and 2, 3. An edge whose two ends are in the same class gets the same number
// in both slots.
int periodicity_add_extremity_trial_points(velkor_model *model, periodicity_workspace *workspace, int32_t side)
{
    periodicity_side &s = workspace->sides[side];
    // The map lives for one call, so a class met on both sides gets one trial point on each.
    // Treating side 0 first gives side 1 the lowest numbers.
    int_map *trial_of_class = int_map_new(std::max(2 * s.count, 1), std::max(2 * s.count, 1));
    if (!trial_of_class) return -5;
    int status = 0;
    for (int32_t r = 0; status == 0 && r < s.count; ++r) {
        periodicity_side_record *record = &s.records[r];
        velkor_edge *edge = record->edge;
        for (int end = 0; status == 0 && end < 2; ++end) {
            const int32_t point_class = periodicity_point_class(model, end ? edge->end_point_id : edge->start_point_id);
            int32_t trial = 0;
            // An end without a point class cannot be recognised again, so it gets a trial point of
            // its own each time and is not put in the map.
            if (!point_class || !int_map_find(trial_of_class, point_class, &trial)) {
                periodicity_trial_point *p = periodicity_append_trial_point(workspace);
                if (!p || (point_class && !int_map_set(trial_of_class, point_class, p->index))) {
                    status = -5;
                    break;
                }
                // The position is read from the first edge met at this class. Later edges reuse
                // the number without comparing their own coordinates.
                const velkor_point &at = edge->points[end ? edge->last : edge->first];
                p->kind = PERIODICITY_EXTREMITY_POINT;
                p->point_class = point_class;
                p->edge = edge;
                p->segment = end ? edge->last : edge->first;
                p->parameter = end ? 1.0 : 0.0;
                std::copy(at.uv, at.uv + 2, p->uv);
                std::copy(at.xyz, at.xyz + 3, p->xyz);
                p->side = side == 0 ? 1 : -1;
                trial = p->index;
            }
            int32_t done = 0;
            // The start is inserted before the end, and the second insertion leaves the count at
            // exactly 2.
            status = periodicity_side_insert_trial_point(workspace, record, trial, 0, 0.0, &done,
                                                         end ? PERIODICITY_INSERT_SECOND : PERIODICITY_INSERT_FIRST);
        }
    }
    int_map_free(trial_of_class);
    return status;
}

// ---- Slot flags and association lists ----------------------------------------------------------

int periodicity_alloc_slot_flags(periodicity_workspace *workspace)
{
    for (periodicity_side &s : workspace->sides)
        for (int32_t r = 0; r < s.count; ++r) {
            periodicity_side_record &record = s.records[r];
            norvane_free(record.slot_flags);
            // At least one item is requested, because an allocation of zero items may return null
            // and would be taken for lack of memory.
            record.slot_flags =
                static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(std::max(record.trial_count, 1)), sizeof(int32_t)));
            if (!record.slot_flags) return -5;
        }
    return 0;
}

// Clears trial_count flags per record, so no trial point may have been inserted since
// periodicity_alloc_slot_flags. Records without flags are skipped.
void periodicity_clear_slot_flags(periodicity_workspace *workspace)
{
    for (periodicity_side &s : workspace->sides)
        for (int32_t r = 0; r < s.count; ++r)
            if (s.records[r].slot_flags)
                std::memset(s.records[r].slot_flags, 0, static_cast<size_t>(s.records[r].trial_count) * sizeof(int32_t));
}

periodicity_association_list *periodicity_association_list_new()
{
    constexpr int32_t kInitialCapacity = 10;
    auto *list = nv_new_record<periodicity_association_list>();
    if (!list) return nullptr;
    list->items = static_cast<periodicity_piece_association *>(
        norvane_calloc(kInitialCapacity, sizeof(periodicity_piece_association)));
    // The caller gets either a complete list or null, so the header is released when its items
    // cannot be allocated.
    if (!list->items) {
        norvane_free(list);
        return nullptr;
    }
    list->capacity = kInitialCapacity;
    return list;
}

void periodicity_association_list_free(periodicity_association_list *list)
{
    if (!list) return;
    norvane_free(list->items);
    norvane_free(list);
}

// `association` must not refer to an item of this same list, since growing may move the items
// before the copy is made.
int periodicity_association_list_append(periodicity_association_list *list,
                                        const periodicity_piece_association &association)
{
    // The initial room of 1 matters only for a list with no capacity. One made by
    // periodicity_association_list_new goes from 10 to 20.
    if (!grow_block(&list->items, &list->capacity, int64_t(list->count) + 1, 1)) return -5;
    list->items[list->count++] = association;
    return 0;
}

// ---- Sizes and release -------------------------------------------------------------------------

void periodicity_free_side_record(periodicity_side_record *record)
{
    // The edge is left alone, as it belongs to the model. The record is zeroed afterwards, so it
    // keeps no pointer to released memory.
    hash_free(record->faces);
    norvane_free(record->trials);
    norvane_free(record->slot_flags);
    *record = periodicity_side_record{};
}

int periodicity_resize_side_records(periodicity_workspace *workspace, int32_t side, int32_t n)
{
    periodicity_side &s = workspace->sides[side];
    if (n < 0) return -1;
    // Done before the block shrinks, while the pointers owned by the dropped records can still be
    // reached.
    for (int32_t r = n; r < s.count; ++r) periodicity_free_side_record(&s.records[r]);
    if (n == 0) {
        norvane_free(s.records);
        s.records = nullptr;
        s.count = s.capacity = 0;
        return 0;
    }
    void *block = norvane_realloc(s.records, static_cast<size_t>(n) * sizeof(periodicity_side_record));
    if (!block) {
        // The old block is kept, but its records beyond n were released above, so the count must
        // no longer include them.
        s.count = std::min(s.count, n);
        return -5;
    }
    s.records = static_cast<periodicity_side_record *>(block);
    if (n > s.capacity)
        std::memset(static_cast<void *>(s.records + s.capacity), 0,
                    static_cast<size_t>(n - s.capacity) * sizeof(periodicity_side_record));
    // When n is larger than before, the zeroed records gained are counted as well, with a null
    // edge until the caller fills them.
    s.count = s.capacity = n;
    return 0;
}

// Trial points own no memory, so dropping some needs no release of their contents.
int periodicity_resize_trial_points(periodicity_workspace *workspace, int32_t n)
{
    if (n < 0) return -1;
    if (n == 0) {
        norvane_free(workspace->trial_points);
        workspace->trial_points = nullptr;
        workspace->trial_count = workspace->trial_capacity = 0;
        return 0;
    }
    void *block = norvane_realloc(workspace->trial_points, static_cast<size_t>(n) * sizeof(periodicity_trial_point));
    if (!block) return -5;
    workspace->trial_points = static_cast<periodicity_trial_point *>(block);
    if (n > workspace->trial_capacity)
        std::memset(static_cast<void *>(workspace->trial_points + workspace->trial_capacity), 0,
                    static_cast<size_t>(n - workspace->trial_capacity) * sizeof(periodicity_trial_point));
    workspace->trial_capacity = n;
    // Unlike the side records, growing adds room without raising the count, so the next appended
    // point still gets the number trial_count + 1.
    workspace->trial_count = std::min(workspace->trial_count, n);
    return 0;
}

void periodicity_free_recovery_state(periodicity_workspace *workspace)
{
    if (!workspace) return;
    for (int32_t side = 0; side < 2; ++side) {
        // Resizing to 0 releases what each record owns and then the array. It allocates nothing,
        // so its status can be ignored.
        periodicity_resize_side_records(workspace, side, 0);
        periodicity_side &s = workspace->sides[side];
        int_map_free(s.edge_index);
        hash_free(s.faces);
        grid3d_free(s.grid);
        nv_array_free(&s.segment_items);
        nv_array_free(&s.end_items);
        int_map_free(s.point_class_trial);
        nv_array_free(&s.pieces);
    }
    // The scratch arrays belong to the workspace rather than to a side, so they are released
    // outside the loop above.
    for (nv_array<periodicity_xyz> &scratch : workspace->piece_vertices) nv_array_free(&scratch);
    periodicity_resize_trial_points(workspace, 0);
    norvane_free(workspace->choice);
    norvane_free(workspace->fixed);
    norvane_free(workspace->used);
    int_map_free(workspace->coupled);
    multimap_free(workspace->treated_pieces);
    periodicity_association_list_free(workspace->current_associations);
    periodicity_association_list_free(workspace->best_associations);
    *workspace = periodicity_workspace{};
}
