// Identification classes: building and releasing the four kinds, merging,
// new identifiers, dissociation, the shared-face and split tests, edge
// removal and the identifiability test.
#include <algorithm>

#include "cadprep/model/velkor_classes.h"
#include "common/parallel.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

namespace {

// Room a point or curve class table keeps for identifiers made by the repair
// steps, and the slots a table grows by when one more is needed.
constexpr int32_t kTableReserve = 112;
// Growth is a small fixed step because it is rarely needed: the curve and point class tables
// already start with kTableReserve slots beyond the identifiers numbered when they are built.
constexpr int32_t kTableGrowth = 11;
// Initial room of a member list and of a member set (tuning only).
constexpr int32_t kListCapacity = 4;
constexpr int32_t kSetBuckets = 5;
constexpr int32_t kSetCapacity = 5;
// A set is rebuilt with more buckets when it would hold more than this many
// entries per bucket, so that a class that keeps absorbing others stays
// quick to search.
constexpr int32_t kSetLoad = 4;
// Verbosity of the debugging traces and of the identification warnings.
constexpr int32_t kTraceVerbosity = 100;
constexpr int32_t kWarningVerbosity = 5;

// The faces of one range whose uv point classes are made on a thread, and
// the most ranges of that loop.  A face's classes take a couple of
// microseconds: a range of fewer faces is not worth handing to a waiting
// worker.
constexpr int32_t kFacesPerClassChunk = 128;
// The same cap serves the three threaded loops: uv classes per face, classes per identifier and
// edge entries per face.
constexpr int32_t kMaxClassChunks = 64;
// The identifiers of one range whose point or curve classes are made on a
// thread when the classes are built: a class takes well under a
// microsecond, and a range of fewer is not worth handing to a waiting
// worker (a model of a few hundred faces has a few thousand identifiers).
constexpr int32_t kIdsPerClassChunk = 1024;
// The faces of one range whose edge records are entered in their classes on
// a thread: an entry is a set insertion, a face a few of them.
constexpr int32_t kFacesPerEntryChunk = 256;

// Two-bit side fields: their shifts in an edge record's flags, in a uv-point
// class's flags and in a component's sides, in the order u-min, u-max,
// v-min, v-max.
constexpr int kEdgeSideShift[4] = {9, 11, 13, 15};
constexpr int kUvSideShift[4] = {1, 3, 5, 7};
// A component's sides word holds nothing but these four fields, so they start at bit 0, whereas
// the edge and uv-class fields start higher up in words they share with other flags.
constexpr int kComponentSideShift[4] = {0, 2, 4, 6};

velkor_session *session_of(const velkor_model *model) { return model ? model->session : nullptr; }

// False without a model or session, so a trace guarded by this test can use model->session
// directly. Levels are thresholds: at verbosity 5 the identification warnings appear and the
// traces of level 100 do not.
bool tracing(const velkor_model *model, int32_t level)
{
    const velkor_session *session = session_of(model);
    return session && session->options.verbosity >= level;
}

// Sums the edge slots, empty ones included, so the result is an upper bound on the records. It is
// used to size the identifier maps, where a little excess does no harm.
int32_t total_edge_count(const velkor_model *model)
{
    int32_t n = 0;
    for (int32_t f = 0; f < model->face_count; ++f)
        if (const velkor_face *face = velkor_model_face(model, f)) n += face->edge_count;
    return n;
}

// Calls visit(face, 1-based face position, edge, 1-based edge position) for
// every edge record of the model, faces and edges in order.
template <class Visit>
int for_each_edge(const velkor_model *model, Visit visit)
{
    // The visiting order matters: the numbering steps hand out identifiers in it, so the same
    // model gets the same identifiers each time. Empty slots are skipped but still count in the
    // positions passed on.
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face) continue;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            if (!edge) continue;
            const int status = visit(face, f + 1, edge, e + 1);
            // The first nonzero status ends the walk, and the records after it are not visited. A
            // visitor that returns 0 to skip a record therefore lets the walk go on.
            if (status != 0) return status;
        }
    }
    return 0;
}

template <class Visit>
int for_each_wire(const velkor_model *model, Visit visit)
{
    for (int32_t w = 0; w < model->wire_count; ++w) {
        velkor_wire *wire = velkor_model_wire(model, w);
        if (!wire) continue;
        const int status = visit(wire, w + 1);
        if (status != 0) return status;
    }
    return 0;
}

// ---- Member lists and sets ----------------------------------------------------

int_array *list_of(int32_t value)
{
    // The list starts with its single member. On null the caller gives up the whole class, since a
    // class must list at least its own identifier for release_table and the merges to work.
    int_array *list = int_array_new(kListCapacity);
    if (list) list->data[list->count++] = value;
    return list;
}

// Room for `extra` more entries, growing geometrically.
bool reserve_list(int_array *list, int32_t extra)
{
    // At least doubling keeps repeated merges cheap: a full list of 4 asked for 1 more needs 5 and
    // grows to max(5, 8) = 8. The count is left alone, so after a failure the list still holds its
    // old entries.
    const int32_t need = list->count + extra;
    if (need <= list->capacity) return true;
    const int32_t capacity = std::max(need, 2 * list->capacity);
    return int_array_resize(list, capacity) == capacity;
}

// Inserts every key of `from` into `into`, which has room for them.
void insert_all(int_hash *into, const int_hash *from)
{
    // Entries of a set are numbered from 1 to count. The result of the insertion is not tested,
    // because velkor_reserve_set has made room beforehand even for the case where no key is
    // shared.
    for (int32_t e = 1; e <= from->count; ++e) int_hash_insert(into, from->keys[e]);
}

// ---- Class records ------------------------------------------------------------

velkor_uv_point_class *new_uv_class(int32_t id, int32_t curve_id, int32_t live_ends)
{
    // The zeroed record leaves the flags and the split number at 0, which means no side and no
    // split. The class takes ownership of both lists, and if either is missing nothing of it
    // survives.
    auto *c = static_cast<velkor_uv_point_class *>(norvane_calloc(1, sizeof(velkor_uv_point_class)));
    if (!c) return nullptr;
    c->id = id;
    c->members = list_of(id);
    c->edges = list_of(curve_id);
    c->member_count = 1;
    c->live_end_count = live_ends;
    if (!c->members || !c->edges) {
        int_array_free(c->members);
        int_array_free(c->edges);
        norvane_free(c);
        return nullptr;
    }
    return c;
}

void free_uv_class(velkor_uv_point_class *c)
{
    int_array_free(c->members);
    int_array_free(c->edges);
    norvane_free(c);
}

// Frees the class and what it owns, but does not clear the table slots that point at it. Callers
// first redirect or clear those slots, as absorb_members and release_table do.
void free_point_class(velkor_point_class *c)
{
    hash_free(c->curves);
    hash_free(c->faces);
    int_array_free(c->members);
    norvane_free(c);
}

// A point class of `id`, with `curve_id` and `face_number` entered when not 0.
velkor_point_class *new_point_class(int32_t id, int32_t curve_id, int32_t face_number)
{
    // A curve or face number of 0 stands for none and is not entered. build_point_classes relies
    // on this: it makes empty classes first and fills their sets in a later pass.
    auto *c = static_cast<velkor_point_class *>(norvane_calloc(1, sizeof(velkor_point_class)));
    if (!c) return nullptr;
    c->id = id;
    c->member_count = 1;
    c->members = list_of(id);
    c->curves = int_hash_new(kSetBuckets, kSetCapacity);
    c->faces = int_hash_new(kSetBuckets, kSetCapacity);
    if (!c->members || !c->curves || !c->faces || (curve_id && !int_hash_insert(c->curves, curve_id)) ||
        (face_number && !int_hash_insert(c->faces, face_number))) {
        free_point_class(c);
        return nullptr;
    }
    return c;
}

void free_curve_class(velkor_curve_class *c)
{
    hash_free(c->faces);
    int_array_free(c->members);
    norvane_free(c);
}

velkor_curve_class *new_curve_class(int32_t id, int32_t live_faces, int32_t face_number)
{
    auto *c = static_cast<velkor_curve_class *>(norvane_calloc(1, sizeof(velkor_curve_class)));
    if (!c) return nullptr;
    c->id = id;
    c->member_count = 1;
    // The live count is given apart from the face number because the two are set at different
    // times: the initial build passes 1 and no face, then enters the face in the set afterwards.
    c->live_face_count = live_faces;
    c->members = list_of(id);
    c->faces = int_hash_new(kSetBuckets, kSetCapacity);
    if (!c->members || !c->faces || (face_number && !int_hash_insert(c->faces, face_number))) {
        free_curve_class(c);
        return nullptr;
    }
    return c;
}

void free_component(velkor_edge_component *c)
{
    int_array_free(c->members);
    norvane_free(c);
}

velkor_edge_component *new_component(int32_t id)
{
    auto *c = static_cast<velkor_edge_component *>(norvane_calloc(1, sizeof(velkor_edge_component)));
    if (!c) return nullptr;
    c->id = id;
    c->member_count = 1;
    c->members = list_of(id);
    if (!c->members) {
        norvane_free(c);
        return nullptr;
    }
    return c;
}

// Frees the wrapper alone; the edge or wire record it points to is left untouched.
void free_entity(velkor_entity *entity) { norvane_free(entity); }

velkor_entity *new_entity(void *record, int32_t kind)
{
    auto *entity = static_cast<velkor_entity *>(norvane_calloc(1, sizeof(velkor_entity)));
    if (entity) {
        entity->record = record;
        entity->kind = kind;
    }
    return entity;
}

// Releases every class of a table once (the slots of its members are cleared
// before it goes), then the table.
template <class C>
void release_table(ptr_array **table, int32_t *count, void (*release)(C *))
{
    // Several slots can point at one class, which must be freed once. With members 2 and 5 in one
    // class, reaching slot 2 clears slots 2 and 5 before the release, so slot 5 is found empty
    // later.
    ptr_array *t = *table;
    *count = 0;
    if (!t) return;
    for (int32_t k = 0; k < t->slot_count; ++k) {
        C *c = static_cast<C *>(t->slots[k]);
        if (!c) continue;
        if (c->members)
            for (int32_t i = 0; i < c->members->count; ++i) {
                const int32_t m = c->members->data[i];
                // The comparison with c leaves alone a slot that meanwhile belongs to another
                // class; clearing it would lose that class, which would then never be released.
                if (m >= 0 && m < t->slot_count && t->slots[m] == c) t->slots[m] = nullptr;
            }
        // Clears the slot being visited even if its identifier is not in the member list, so that
        // no slot keeps a pointer to the class about to be freed.
        t->slots[k] = nullptr;
        release(c);
    }
    ptr_array_free(t);
    *table = nullptr;
}

// Slot k of a table holds `record`, the table growing to k + kTableGrowth
// slots when k has none; false when that growth fails.
bool place(ptr_array *table, int32_t k, void *record)
{
    // Example: with 212 slots, k = 212 has none, so the table grows to 212 + 11 = 223 slots. When
    // the growth fails nothing is stored, and the caller still owns the record and has to free it.
    if (!table) return false;
    if (k >= table->slot_count && ptr_array_resize(table, k + kTableGrowth) != k + kTableGrowth) return false;
    table->slots[k] = record;
    return true;
}

// ---- Merging ---------------------------------------------------------------------

// Moves the members of `gone` into `kept` (which has room for them) and
// points their slots at `kept`; frees nothing.  The absorbed member count.
template <class C>
int32_t absorb_members(ptr_array *table, C *kept, C *gone)
{
    // Each absorbed identifier is redirected at once, so a lookup reaches the current class in one
    // step with no chain to follow. Example: kept has members 1 and 4, gone has 3; slot 3 then
    // points at kept, which counts 3 members, and 1 is returned.
    for (int32_t i = 0; i < gone->members->count; ++i) {
        const int32_t m = gone->members->data[i];
        kept->members->data[kept->members->count++] = m;
        table->slots[m] = kept;
    }
    kept->member_count += gone->member_count;
    return gone->member_count;
}

// The kept one of two classes by member count: a unless it has fewer members.
template <class C>
bool keep_first(const C *a, const C *b)
{
    // A tie keeps a, so the order of the arguments decides between equal classes. Absorbing the
    // smaller class means fewer slots to redirect.
    return !(a->member_count < b->member_count);
}

// Gives a value from 0 to 3. Example: word 0x600 with shift 9 gives 3.
uint32_t side_field(uint32_t word, int shift) { return (word >> shift) & 0x3u; }

void raise_side(uint32_t *sides, int shift, uint32_t value)
{
    // A field never goes down: the larger of the old and new values stays and the other fields are
    // untouched. Example: sides 0b0100 with shift 2 and value 2 become 0b1000. The value must be
    // at most 3, or it would spill into the next field.
    if (value > side_field(*sides, shift)) *sides = (*sides & ~(0x3u << shift)) | (value << shift);
}

}  // namespace

bool velkor_reserve_set(int_hash **set, int32_t extra)
{
    // The need counts the extra keys as if none were present yet, which is an upper bound. With 5
    // buckets and 18 keys in room for 20, 3 more give need 21: the capacity becomes 40, and since
    // 21 is above 4 * 5 the set is rebuilt with 21 buckets.
    int_hash *old = *set;
    const int32_t need = old->count + extra;
    if (need <= old->capacity) return true;
    const int32_t capacity = std::max(need, 2 * old->capacity);
    if (need <= kSetLoad * old->buckets) return int_hash_resize(old, capacity) == capacity;
    int_hash *rebuilt = int_hash_new(need, capacity);
    if (!rebuilt) return false;
    for (int32_t e = 1; e <= old->count; ++e) int_hash_insert(rebuilt, old->keys[e]);
    // The old set goes only after its keys are copied, so a failed allocation leaves the caller's
    // set as it was. After a rebuild the address of the set has changed: callers pass the class's
    // own field and must not hold an earlier pointer.
    hash_free(old);
    *set = rebuilt;
    return true;
}

// ---- Checked access ------------------------------------------------------------------

velkor_point_class *velkor_point_class_of(const velkor_model *model, int32_t point_id)
{
    return model ? velkor_class_at<velkor_point_class>(model->point_classes, model->point_class_count, point_id) : nullptr;
}

velkor_curve_class *velkor_curve_class_of(const velkor_model *model, int32_t curve_id)
{
    return model ? velkor_class_at<velkor_curve_class>(model->curve_classes, model->curve_class_count, curve_id) : nullptr;
}

velkor_edge_component *velkor_edge_component_of(const velkor_face *face, int32_t component_id)
{
    return face ? velkor_class_at<velkor_edge_component>(face->edge_components, face->edge_component_count, component_id)
                : nullptr;
}

// ---- Releasing ------------------------------------------------------------------------

void velkor_face_free_uv_point_classes(velkor_face *face)
{
    if (!face) return;
    release_table(&face->uv_point_classes, &face->uv_point_class_count, free_uv_class);
    int_map_free(face->uv_id_map);
    face->uv_id_map = nullptr;
}

void velkor_free_point_classes(velkor_model *model)
{
    // Both identifier maps go with the classes, as their keys and values refer to the numbering
    // that ends here. Once the fields are null, calling this again finds nothing left to release.
    if (!model) return;
    release_table(&model->point_classes, &model->point_class_count, free_point_class);
    int_map_free(model->point_original_ids);
    int_map_free(model->original_point_ids);
    model->point_original_ids = nullptr;
    model->original_point_ids = nullptr;
}

void velkor_free_curve_classes(velkor_model *model)
{
    if (!model) return;
    // Entities are indexed by curve identifier, so they cannot outlive the curve numbering and are
    // released together with it.
    if (ptr_array *entities = model->entities) {
        for (int32_t k = 0; k < entities->slot_count; ++k) free_entity(static_cast<velkor_entity *>(entities->slots[k]));
        ptr_array_free(entities);
        model->entities = nullptr;
    }
    release_table(&model->curve_classes, &model->curve_class_count, free_curve_class);
    int_map_free(model->curve_original_ids);
    int_map_free(model->original_curve_ids);
    model->curve_original_ids = nullptr;
    model->original_curve_ids = nullptr;
}

void velkor_face_free_edge_components(velkor_face *face)
{
    if (!face) return;
    release_table(&face->edge_components, &face->edge_component_count, free_component);
}

// ---- Building ----------------------------------------------------------------------------

int velkor_face_init_uv_point_classes(velkor_face *face)
{
    // Releasing first also puts the class count back to 0, so a face that is initialised again
    // numbers its points from 1.
    velkor_face_free_uv_point_classes(face);
    const int32_t n = face->edge_count;
    const int32_t buckets = std::max(n, 1);
    face->split_counter = 0;
    face->uv_id_map = int_map_new(buckets, 2 * buckets);
    // Two ends per record plus the unused slot 0. Example: 3 records take 7 slots, the first
    // record getting identifiers 1 and 2, the second 3 and 4. An empty record uses up no
    // identifiers.
    face->uv_point_classes = ptr_array_new(2 * n + 1);
    if (!face->uv_id_map || !face->uv_point_classes) {
        velkor_face_free_uv_point_classes(face);
        return -5;
    }
    for (int32_t e = 0; e < n; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        if (!edge) continue;
        int32_t *ends[2] = {&edge->start_uv_id, &edge->end_uv_id};
        for (int32_t *end : ends) {
            const int32_t k = face->uv_point_class_count + 1;
            // The class stores the record's curve identifier, so the curve classes must have been
            // numbered before this runs. Each end starts as one live end.
            velkor_uv_point_class *c = new_uv_class(k, edge->curve_id, 1);
            if (!c) {
                velkor_face_free_uv_point_classes(face);
                return -5;
            }
            face->uv_point_classes->slots[k] = c;
            // The count is raised class by class, so the k of the next end is right. After a
            // failure the release walks the slots of the table and so finds the classes made up to
            // then.
            face->uv_point_class_count = k;
            *end = k;
        }
        if ((edge->flags & VELKOR_EDGE_INTERNAL_POINT) || !edge->cad_edge) continue;
        int32_t input[2] = {0, 0};
        // A record whose input uv extremities cannot be read is not an error: its classes stay and
        // it simply gets no entry in the map. The same holds for internal points, for records
        // without a CAD edge and for an extremity of 0.
        if (norvane_cad_edge_get_uv_extremities(edge->cad_edge, &input[0], &input[1]) != 0) continue;
        for (int i = 0; i < 2; ++i)
            if (input[i] != 0 && !int_map_set(face->uv_id_map, *ends[i], input[i])) {
                velkor_face_free_uv_point_classes(face);
                return -5;
            }
    }
    return 0;
}

namespace {

// The original ids of the two ends of an edge record: its CAD point's id
// twice for an internal point (unless `by_extremities`), else the CAD edge's
// extremities.
void edge_original_ids(const velkor_edge *edge, bool by_extremities, int32_t ids[2])
{
    // 0 means that no original identifier is known, and each failing query ends with both ids at
    // 0, so a half-filled pair from a failed call is never used.
    ids[0] = ids[1] = 0;
    if (!by_extremities && (edge->flags & VELKOR_EDGE_INTERNAL_POINT)) {
        if (edge->cad_point && norvane_cad_point_get_id(edge->cad_point, &ids[0]) == 0) ids[1] = ids[0];
        else ids[0] = 0;
        return;
    }
    if (!edge->cad_edge || norvane_cad_edge_get_extremities(edge->cad_edge, &ids[0], &ids[1]) != 0)
        ids[0] = ids[1] = 0;
}

// The next two point ids for a record's ends, with their original ids in
// both point maps; false when a map cannot grow.
bool number_point_ends(velkor_model *model, int32_t *start, int32_t *end, const int32_t original[2])
{
    *start = ++model->point_class_count;
    *end = ++model->point_class_count;
    // The two ends get consecutive identifiers. Example: with the count at 6 and original ids 12
    // and 0, the ends become 7 and 8; 7 is mapped to 12 and back, and 8 has no entry in either
    // map.
    const int32_t ids[2] = {*start, *end};
    for (int i = 0; i < 2; ++i) {
        if (original[i] == 0) continue;
        if (!int_map_set(model->point_original_ids, ids[i], original[i]) ||
            !int_map_set(model->original_point_ids, original[i], ids[i]))
            return false;
    }
    return true;
}

// Point ids of the edge records with (or without) the closed-uv flag.
int number_edge_points(velkor_model *model, bool closed_uv)
{
    return for_each_edge(model, [model, closed_uv](velkor_face *, int32_t f, velkor_edge *edge, int32_t e) {
        // A record of the other kind is skipped with status 0, so the two passes together number
        // each record once. In the closed-uv pass the original ids are taken from the CAD edge's
        // extremities even for an internal point.
        if (((edge->flags & VELKOR_EDGE_CLOSED_UV) != 0) != closed_uv) return 0;
        int32_t original[2];
        edge_original_ids(edge, closed_uv, original);
        if (tracing(model, kTraceVerbosity)) {
            if (closed_uv)
                velkor_info(model->session, "face : %d, periodic edge %d : oid1 : %d, oid2 : %d\n", f, e,
                            original[0], original[1]);
            else
                velkor_info(model->session, "face : %d, edge %d : oid1 : %d, oid2 : %d\n", f, e, original[0],
                            original[1]);
        }
        return number_point_ends(model, &edge->start_point_id, &edge->end_point_id, original) ? 0 : -5;
    });
}

int number_wire_points(velkor_model *model)
{
    return for_each_wire(model, [model](velkor_wire *wire, int32_t w) {
        int32_t original[2] = {0, 0};
        // A wire without usable extremities still gets two point identifiers; it only lacks
        // original ids.
        if (!wire->cad_wire || norvane_cad_wire_get_extremities(wire->cad_wire, &original[0], &original[1]) != 0)
            original[0] = original[1] = 0;
        if (tracing(model, kTraceVerbosity))
            velkor_info(model->session, "wire %d : oid1 : %d, oid2 : %d\n", w, original[0], original[1]);
        return number_point_ends(model, &wire->start_point_id, &wire->end_point_id, original) ? 0 : -5;
    });
}

// Enters a record's curve (and face) in the classes of its two ends.
bool enter_point_ends(velkor_model *model, int32_t start, int32_t end, int32_t curve_id, int32_t face_number)
{
    // Both the class numbering and the record's curve identifier must exist before this. Wires
    // pass face number 0 and so enter only their curve, which keeps them from counting as sharing
    // a face.
    for (int32_t id : {start, end}) {
        velkor_point_class *c = velkor_point_class_of(model, id);
        if (!c) continue;
        if (!int_hash_insert(c->curves, curve_id)) return false;
        if (face_number && !int_hash_insert(c->faces, face_number)) return false;
    }
    return true;
}

// The classes of identifiers [begin + 1, end + 1) of a model's table, each
// of its own, made on the session's threads (each range fills its slots);
// -5 when one cannot be made.
template <class Make>
int make_classes(velkor_model *model, ptr_array *table, int32_t count, Make make)
{
    // The threads need no lock because each identifier writes a slot of its own and the table,
    // already allocated in full, does not grow here. Ranges count from 0 and identifiers from 1:
    // the range from 0 to 1024 makes classes 1 to 1024.
    struct work {
        ptr_array *table;
        Make make;
    } w{table, make};
    auto range = [](void *argument, int32_t, int32_t begin, int32_t end) {
        work *v = static_cast<work *>(argument);
        for (int32_t k = begin + 1; k <= end; ++k)
            if (!(v->table->slots[k] = v->make(k))) return -5;
        return 0;
    };
    // After a failure the table may be partly filled. The initialisers of the point and curve
    // classes then release the whole of it.
    const int32_t threads = model->session ? model->session->thread_count : 0;
    return nv_parallel_ranges(threads, count, nv_chunk_count(count, kIdsPerClassChunk, kMaxClassChunks), range, &w);
}

// visit(face, 1-based face position, edge) for every edge record of the
// faces, on face ranges on the session's threads: each record's visit may
// only touch the classes of its own identifiers.  The first failing range's
// status.
template <class Visit>
int for_each_edge_on_threads(velkor_model *model, Visit visit)
{
    // Faces are visited in no fixed order across threads, so this suits filling classes that exist
    // already and not handing out identifiers, which is left to for_each_edge.
    struct work {
        velkor_model *model;
        Visit visit;
    } w{model, visit};
    auto range = [](void *argument, int32_t, int32_t begin, int32_t end) {
        work *v = static_cast<work *>(argument);
        for (int32_t f = begin; f < end; ++f) {
            velkor_face *face = velkor_model_face(v->model, f);
            if (!face) continue;
            for (int32_t e = 0; e < face->edge_count; ++e)
                if (velkor_edge *edge = velkor_face_edge(face, e))
                    if (const int status = v->visit(face, f + 1, edge)) return status;
        }
        return 0;
    };
    const int32_t threads = model->session ? model->session->thread_count : 0;
    const int32_t n = model->face_count;
    return nv_parallel_ranges(threads, n, nv_chunk_count(n, kFacesPerEntryChunk, kMaxClassChunks), range, &w);
}

int build_point_classes(velkor_model *model)
{
    // Plain edge records are numbered first, then wires, then closed-uv records. With 3 plain
    // records, 1 wire and 1 closed record, the points are 1 to 6, 7 and 8, then 9 and 10.
    int status = number_edge_points(model, false);
    if (status == 0) status = number_wire_points(model);
    if (status != 0) return status;
    // Taken between the passes, so the points of the closed-uv records lie above
    // initial_point_count, as do those made later. Moving this line would shift that boundary.
    model->initial_point_count = model->point_class_count;
    status = number_edge_points(model, true);
    if (status != 0) return status;
    model->point_classes = ptr_array_new(model->point_class_count + kTableReserve);
    if (!model->point_classes) return -5;
    // Every end has an identifier of its own: the classes, and each record's
    // entries in those of its ends, are made on the session's threads.
    status = make_classes(model, model->point_classes, model->point_class_count,
                          [](int32_t k) -> void * { return new_point_class(k, 0, 0); });
    if (status != 0) return status;
    // The edge's point classes are found by the identifiers given above. The face's number must be
    // set by now, because a face still numbered 0 would not be entered.
    status = for_each_edge_on_threads(model, [model](velkor_face *face, int32_t, velkor_edge *edge) {
        return enter_point_ends(model, edge->start_point_id, edge->end_point_id, edge->curve_id, face->number) ? 0
                                                                                                           : -5;
    });
    if (status != 0) return status;
    // The wires follow on the calling thread, after the edges, and add their curve to the classes
    // of their own two ends.
    return for_each_wire(model, [model](velkor_wire *wire, int32_t) {
        return enter_point_ends(model, wire->start_point_id, wire->end_point_id, wire->curve_id, 0) ? 0 : -5;
    });
}

// The next topological id for a record, with its CAD id in both curve maps.
bool number_curve(velkor_model *model, int32_t *curve_id, int32_t *initial_id, int32_t cad_id)
{
    *curve_id = *initial_id = ++model->curve_class_count;
    // Without a CAD id the record keeps its topological identifier and has no entry in the maps.
    // Code that looks for its original id then finds none and treats it as unknown.
    if (cad_id == 0) return true;
    return int_map_set(model->curve_original_ids, *curve_id, cad_id) &&
           int_map_set(model->original_curve_ids, cad_id, *curve_id);
}

int build_curve_classes(velkor_model *model)
{
    // Edge records are numbered before wires, so wire identifiers come after those of the edges.
    // An internal point gets no CAD id here even when it has a CAD edge.
    int status = for_each_edge(model, [model](velkor_face *, int32_t, velkor_edge *edge, int32_t) {
        int32_t cad_id = 0;
        if (!(edge->flags & VELKOR_EDGE_INTERNAL_POINT) && edge->cad_edge &&
            norvane_cad_edge_get_id(edge->cad_edge, &cad_id) != 0)
            cad_id = 0;
        return number_curve(model, &edge->curve_id, &edge->initial_id, cad_id) ? 0 : -5;
    });
    if (status == 0)
        status = for_each_wire(model, [model](velkor_wire *wire, int32_t) {
            int32_t cad_id = 0;
            if (!wire->cad_wire || norvane_cad_wire_get_id(wire->cad_wire, &cad_id) != 0) cad_id = 0;
            return number_curve(model, &wire->curve_id, &wire->initial_id, cad_id) ? 0 : -5;
        });
    if (status != 0) return status;
    // The reserve lets repair steps add curves without growing this table at once. The entity
    // table has no such reserve and grows through place when a curve is added.
    model->curve_classes = ptr_array_new(model->curve_class_count + kTableReserve);
    model->entities = ptr_array_new(model->curve_class_count + 1);
    if (!model->curve_classes || !model->entities) return -5;
    // Every record has an identifier of its own: the classes and the
    // records' entries are made on the session's threads.
    status = make_classes(model, model->curve_classes, model->curve_class_count,
                          [](int32_t k) -> void * { return new_curve_class(k, 1, 0); });
    if (status != 0) return status;
    status = for_each_edge_on_threads(model, [model](velkor_face *face, int32_t, velkor_edge *edge) {
        // The class is used without a null test because make_classes has just made one for each
        // identifier, and would have returned an error otherwise.
        velkor_curve_class *c = velkor_curve_class_of(model, edge->curve_id);
        if (!int_hash_insert(c->faces, face->number)) return -5;
        model->entities->slots[edge->curve_id] = new_entity(edge, VELKOR_ENTITY_EDGE);
        return model->entities->slots[edge->curve_id] ? 0 : -5;
    });
    if (status != 0) return status;
    // A wire's curve class keeps an empty face set, although its live count starts at 1 like that
    // of an edge. The entity kind tells later code which type the record pointer has.
    return for_each_wire(model, [model](velkor_wire *wire, int32_t) {
        model->entities->slots[wire->curve_id] = new_entity(wire, VELKOR_ENTITY_WIRE);
        return model->entities->slots[wire->curve_id] ? 0 : -5;
    });
}

}  // namespace

int velkor_init_point_classes(velkor_model *model)
{
    // Starting from a released state brings the count back to 0, so numbering begins again at 1.
    // If any step fails everything is released, and the model is left with no point classes
    // instead of incomplete ones.
    velkor_free_point_classes(model);
    const int32_t n = std::max(total_edge_count(model), 1);
    model->point_original_ids = int_map_new(n, 2 * n);
    model->original_point_ids = int_map_new(n, 2 * n);
    const int status = model->point_original_ids && model->original_point_ids ? build_point_classes(model) : -5;
    if (status != 0) velkor_free_point_classes(model);
    return status;
}

int velkor_init_curve_classes(velkor_model *model)
{
    velkor_free_curve_classes(model);
    // A starting size only. Example: 10 edge slots and 1 wire give m = 5, hence room for 10
    // entries; the lower bound of 2 covers an empty model.
    const int32_t m = std::max(2, (model->wire_count + total_edge_count(model)) / 2);
    model->curve_original_ids = int_map_new(m, 2 * m);
    model->original_curve_ids = int_map_new(m, 2 * m);
    const int status = model->curve_original_ids && model->original_curve_ids ? build_curve_classes(model) : -5;
    if (status != 0) velkor_free_curve_classes(model);
    return status;
}

// The uv point classes of the face should be ready before this, since each component also takes
// over the sides of the classes at its record's ends. An end without a class adds nothing.
int velkor_face_init_edge_components(velkor_face *face)
{
    velkor_face_free_edge_components(face);
    face->edge_components = ptr_array_new(face->edge_count + 1);
    if (!face->edge_components) return -5;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        if (!edge) continue;
        const int32_t k = face->edge_component_count + 1;
        velkor_edge_component *c = new_component(k);
        if (!c) {
            velkor_face_free_edge_components(face);
            return -5;
        }
        face->edge_components->slots[k] = c;
        face->edge_component_count = k;
        edge->component_id = k;
        const velkor_uv_point_class *ends[2] = {velkor_uv_point_class_of(face, edge->start_uv_id),
                                                velkor_uv_point_class_of(face, edge->end_uv_id)};
        for (int side = 0; side < 4; ++side) {
            // Each side keeps the largest value among the edge and its two ends. Example: u-min is
            // 0 on the edge, 1 at the start and 2 at the end, so the component gets 2.
            raise_side(&c->sides, kComponentSideShift[side], side_field(edge->flags, kEdgeSideShift[side]));
            for (const velkor_uv_point_class *end : ends)
                if (end) raise_side(&c->sides, kComponentSideShift[side], side_field(end->flags, kUvSideShift[side]));
        }
    }
    return 0;
}

namespace {

// Safe to run on several threads at once because a face writes its own records, table and map, and
// merely reads the curve identifiers numbered earlier.
int init_uv_class_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    const velkor_model *model = static_cast<const velkor_model *>(argument);
    for (int32_t f = begin; f < end; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face) continue;
        if (const int status = velkor_face_init_uv_point_classes(face)) return status;
    }
    return 0;
}

}  // namespace

int velkor_initialise_classes(velkor_model *model)
{
    // The numbers come first because the face sets of the curve and point classes store them. They
    // start at 1, as 0 means no face in those sets.
    for (int32_t f = 0; f < model->face_count; ++f)
        if (velkor_face *face = velkor_model_face(model, f)) face->number = f + 1;
    // Curves must precede points and uv points, since both of the latter store the curve
    // identifier that is given here.
    int status = velkor_init_curve_classes(model);
    if (status != 0) return status;
    status = velkor_init_point_classes(model);
    if (status != 0) return status;
    // Each face makes its own uv point classes: on the session's threads.
    const int32_t threads = model->session ? model->session->thread_count : 0;
    status = nv_parallel_ranges(threads, model->face_count,
                                nv_chunk_count(model->face_count, kFacesPerClassChunk, kMaxClassChunks),
                                init_uv_class_range, model);
    if (status != 0) return status;
    for_each_edge(model, [model](velkor_face *, int32_t, velkor_edge *edge, int32_t) {
        if (velkor_curve_class *c = velkor_curve_class_of(model, edge->curve_id)) c->flags = 0;
        for (int32_t id : {edge->start_point_id, edge->end_point_id})
            if (velkor_point_class *p = velkor_point_class_of(model, id)) p->flags = 0;
        return 0;
    });
    // Marks where the initial numbering ends: a curve identifier above this value was added later
    // by velkor_new_curve_class.
    model->initial_entity_count = model->curve_class_count;
    return 0;
}

// ---- Merging --------------------------------------------------------------------------------

int32_t velkor_merge_uv_point_classes(velkor_face *face, int32_t a, int32_t b)
{
    velkor_uv_point_class *ca = velkor_uv_point_class_of(face, a);
    velkor_uv_point_class *cb = velkor_uv_point_class_of(face, b);
    // Two identifiers already in one class, or one without a class, give 0. A real merge returns
    // at least 1, so a caller can tell a change from nothing to do, and from -5 when memory runs
    // out.
    if (!ca || !cb || ca == cb) return 0;
    velkor_uv_point_class *kept = keep_first(ca, cb) ? ca : cb;
    velkor_uv_point_class *gone = kept == ca ? cb : ca;
    // All the room is reserved before anything moves. If a reservation fails both classes still
    // hold what they held, and at most a list has more capacity than before.
    if (!reserve_list(kept->members, gone->members->count) || !reserve_list(kept->edges, gone->edges->count))
        return -5;
    // Curve identifiers are appended without looking for duplicates, one per end. If both ends of
    // curve 3 fall into one class, 3 is listed twice. Removing or swapping an edge works on these
    // entries.
    for (int32_t i = 0; i < gone->edges->count; ++i) kept->edges->data[kept->edges->count++] = gone->edges->data[i];
    const int32_t absorbed = absorb_members(face->uv_point_classes, kept, gone);
    kept->live_end_count += gone->live_end_count;
    kept->flags |= gone->flags & VELKOR_UV_DEGENERATE_TRIM_END;
    // A split number is inherited only by a class that has none; when both have one, the kept
    // class's own number stays.
    if (gone->split_number != 0 && kept->split_number == 0) kept->split_number = gone->split_number;
    free_uv_class(gone);
    return absorbed;
}

int32_t velkor_merge_point_classes(velkor_model *model, int32_t a, int32_t b)
{
    velkor_point_class *ca = velkor_point_class_of(model, a);
    velkor_point_class *cb = velkor_point_class_of(model, b);
    if (!ca || !cb || ca == cb) return 0;
    // The test uses the identifiers of the classes, not a and b, which may be mere members of
    // them.
    const bool a_original = int_map_find(model->point_original_ids, ca->id, nullptr) != 0;
    const bool b_original = int_map_find(model->point_original_ids, cb->id, nullptr) != 0;
    // A class whose identifier has an original id wins whatever its size, so the link to the input
    // survives the merge. Example: 9 with 3 members and no original id is absorbed by 2 with 1
    // member and an original id. Size decides only when both or neither have one.
    const bool keep_a = a_original != b_original ? a_original : keep_first(ca, cb);
    velkor_point_class *kept = keep_a ? ca : cb;
    velkor_point_class *gone = keep_a ? cb : ca;
    if (!reserve_list(kept->members, gone->members->count) || !velkor_reserve_set(&kept->curves, gone->curves->count) ||
        !velkor_reserve_set(&kept->faces, gone->faces->count))
        return -5;
    insert_all(kept->curves, gone->curves);
    insert_all(kept->faces, gone->faces);
    const int32_t absorbed = absorb_members(model->point_classes, kept, gone);
    free_point_class(gone);
    return absorbed;
}

int32_t velkor_merge_curve_classes(velkor_model *model, int32_t a, int32_t b)
{
    velkor_curve_class *ca = velkor_curve_class_of(model, a);
    velkor_curve_class *cb = velkor_curve_class_of(model, b);
    if (!ca || !cb || ca == cb) return 0;
    velkor_curve_class *kept = keep_first(ca, cb) ? ca : cb;
    velkor_curve_class *gone = kept == ca ? cb : ca;
    if (!reserve_list(kept->members, gone->members->count) || !velkor_reserve_set(&kept->faces, gone->faces->count))
        return -5;
    insert_all(kept->faces, gone->faces);
    const int32_t absorbed = absorb_members(model->curve_classes, kept, gone);
    // Live uses add up record by record, so two records of a single face give a live count of 2
    // while the set needs that face only once.
    kept->live_face_count += gone->live_face_count;
    free_curve_class(gone);
    return absorbed;
}

int32_t velkor_merge_edge_components(velkor_face *face, int32_t a, int32_t b)
{
    velkor_edge_component *ca = velkor_edge_component_of(face, a);
    velkor_edge_component *cb = velkor_edge_component_of(face, b);
    if (!ca || !cb || ca == cb) return 0;
    velkor_edge_component *kept = keep_first(ca, cb) ? ca : cb;
    velkor_edge_component *gone = kept == ca ? cb : ca;
    if (!reserve_list(kept->members, gone->members->count)) return -5;
    // The sides are combined before the absorbed component is freed, each field keeping the larger
    // value, so the merged component touches a side if either part did.
    for (int shift : kComponentSideShift) raise_side(&kept->sides, shift, side_field(gone->sides, shift));
    const int32_t absorbed = absorb_members(face->edge_components, kept, gone);
    free_component(gone);
    return absorbed;
}

// ---- One more identifier --------------------------------------------------------------------

int32_t velkor_new_uv_point_class(velkor_edge *edge)
{
    velkor_face *face = edge->face;
    // 0 is the failure value, which cannot be mistaken for an identifier because they start at 1.
    // The caller has to store the returned identifier in the record; the edge is not changed here.
    if (!face->uv_point_classes) return 0;
    const int32_t k = face->uv_point_class_count + 1;
    // The live end count starts at 0, unlike in the initial build where each end counts 1, so the
    // new end is not counted here.
    velkor_uv_point_class *c = new_uv_class(k, edge->curve_id, 0);
    if (!c) return 0;
    if (!place(face->uv_point_classes, k, c)) {
        free_uv_class(c);
        return 0;
    }
    // Raised only after the class has its slot, so a failed call uses up no identifier and the
    // next one tries the same k.
    face->uv_point_class_count = k;
    return k;
}

int32_t velkor_new_point_class(velkor_model *model, velkor_edge *edge)
{
    if (!model->point_classes) return 0;
    const int32_t k = model->point_class_count + 1;
    // Neither original-id map gets an entry for the new point, so in a merge with a point that has
    // an original id the new one is absorbed.
    velkor_point_class *c = new_point_class(k, edge->curve_id, edge->face->number);
    if (!c) return 0;
    if (!place(model->point_classes, k, c)) {
        free_point_class(c);
        return 0;
    }
    model->point_class_count = k;
    return k;
}

int32_t velkor_new_curve_class(velkor_model *model, velkor_edge *edge)
{
    if (!model->curve_classes || !model->entities) return 0;
    const int32_t k = model->curve_class_count + 1;
    // A record already flagged removed starts with no live use, which agrees with
    // velkor_remove_edge having taken its use away.
    const int32_t live = (edge->flags & VELKOR_EDGE_REMOVED) ? 0 : 1;
    velkor_curve_class *c = new_curve_class(k, live, edge->face->number);
    velkor_entity *entity = c ? new_entity(edge, VELKOR_ENTITY_EDGE) : nullptr;
    if (!entity || !place(model->curve_classes, k, c) || !place(model->entities, k, entity)) {
        // The class may already sit in slot k when the entity table fails to grow. The slot is
        // emptied before the class is freed, or it would point at released memory. The size test
        // covers the case where the curve table itself could not grow.
        if (k < model->curve_classes->slot_count) model->curve_classes->slots[k] = nullptr;
        if (c) free_curve_class(c);
        free_entity(entity);
        return 0;
    }
    model->curve_class_count = k;
    return k;
}

// ---- Other operations -----------------------------------------------------------------------

int32_t velkor_uv_point_class_swap_edge(velkor_edge *new_edge, velkor_edge *old_edge, int32_t uv_id)
{
    velkor_uv_point_class *c = velkor_uv_point_class_of(old_edge->face, uv_id);
    // Room is made before the old curve is taken out, so a failure returns 0 with the list
    // unchanged. Members and live ends are not touched: one curve is merely replaced by another in
    // the class.
    if (!c || !reserve_list(c->edges, 1)) return 0;
    int_array_remove(c->edges, old_edge->curve_id);
    c->edges->data[c->edges->count++] = new_edge->curve_id;
    return uv_id;
}

int32_t velkor_dissociate_uv_point(velkor_edge *edge, int32_t uv_id)
{
    velkor_face *face = edge->face;
    velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv_id);
    // A point that is alone in its class has nothing to leave, so 0 is returned. The rest may
    // therefore rely on at least one member staying behind.
    if (!c || c->member_count == 1) return 0;
    velkor_uv_point_class *alone = new_uv_class(uv_id, edge->curve_id, 0);
    if (!alone) return 0;
    if (int_array_remove(c->members, uv_id) == 0) {  // not a member: nothing to take out
        free_uv_class(alone);
        return 0;
    }
    int_array_remove(c->edges, edge->curve_id);
    c->member_count -= 1;
    // The departing identifier may have been the one naming the class, so the class is named after
    // a remaining member. Example: class 4 with members 4 and 7 loses 4, becomes class 7, slot 4
    // gets the new class and 7 is returned.
    c->id = c->members->data[0];
    face->uv_point_classes->slots[uv_id] = alone;
    return c->id;
}

int velkor_uv_points_same_split(velkor_face *face, int32_t a, int32_t b)
{
    const velkor_uv_point_class *ca = velkor_uv_point_class_of(face, a);
    const velkor_uv_point_class *cb = velkor_uv_point_class_of(face, b);
    const int32_t split_a = ca ? ca->split_number : 0, split_b = cb ? cb->split_number : 0;
    if (tracing(face->model, kTraceVerbosity)) velkor_info(face->model->session, " splt # %i %i \n", split_a, split_b);
    // 0 means the class comes from no split, so two classes with 0 do not match. Example: 2 and 2
    // give 1, while 0 and 0 or 2 and 3 give 0.
    return split_a != 0 && split_a == split_b ? 1 : 0;
}

namespace {

int share_face(const int_hash *a, const int_hash *b)
{
    // Each key of a is looked up in b until one is found, so the cost follows the size of a. An
    // empty or absent set shares nothing.
    if (!a || !b) return 0;
    for (int32_t e = 1; e <= a->count; ++e)
        if (int_hash_find(b, a->keys[e])) return 1;
    return 0;
}

}  // namespace

int velkor_point_classes_share_face(const velkor_model *model, int32_t a, int32_t b)
{
    const velkor_point_class *ca = velkor_point_class_of(model, a);
    const velkor_point_class *cb = velkor_point_class_of(model, b);
    // An identifier without a class gives 0. Two identifiers of the same class share a face as
    // soon as that class has one.
    return ca && cb ? share_face(ca->faces, cb->faces) : 0;
}

int velkor_curve_classes_share_face(const velkor_model *model, int32_t a, int32_t b)
{
    const velkor_curve_class *ca = velkor_curve_class_of(model, a);
    const velkor_curve_class *cb = velkor_curve_class_of(model, b);
    return ca && cb ? share_face(ca->faces, cb->faces) : 0;
}

int32_t velkor_remove_edge(velkor_edge *edge)
{
    // A second removal must not lower the counts again, so it stops here. The 0 returned then is
    // the same value as for a curve with no live use left.
    if (edge->flags & VELKOR_EDGE_REMOVED) return 0;
    velkor_face *face = edge->face;
    velkor_model *model = face->model;
    velkor_uv_point_class *start = velkor_uv_point_class_of(face, edge->start_uv_id);
    velkor_uv_point_class *end = velkor_uv_point_class_of(face, edge->end_uv_id);
    if (tracing(model, kTraceVerbosity))
        velkor_info(model->session, "ermv @%i (%i %i) (%i %i)\n", face->number, edge->end_uv_id, edge->start_uv_id,
                    end ? end->id : 0, start ? start->id : 0);
    edge->flags |= VELKOR_EDGE_REMOVED;
    // If both ends belong to one class its count drops by 2, which matches how the two ends were
    // added when the classes merged.
    if (start) start->live_end_count -= 1;
    if (end) end->live_end_count -= 1;
    velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
    if (!curve) return 0;
    // Only the count changes: the members and the face set of the curve class still include the
    // removed record, so the shared-face test goes on seeing its face. Example: a curve with 2
    // live uses returns 1 after the first removal and 0 after the second.
    curve->live_face_count -= 1;
    return curve->live_face_count;
}

int velkor_edges_identifiable(const velkor_edge *a, const velkor_edge *b)
{
    const velkor_model *model = a->face->model;
    velkor_session *session = model->session;
    const uint32_t entity_flags = session ? session->options.entity_flags : VELKOR_ENTITY_DEFAULT;
    // One required edge of the pair is enough to refuse, but only while the entity flags ask for
    // required edges to be respected. Without a session the default flags apply.
    if ((entity_flags & VELKOR_ENTITY_REQUIRED_RESPECT) && ((a->flags | b->flags) & VELKOR_EDGE_REQUIRED)) return 0;
    // The original ids matter only when both edges carry a required discretization. If just one
    // does, or neither, the pair is accepted here.
    if (!((a->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION) && (b->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION)))
        return 1;
    int32_t id_a = 0, id_b = 0;
    // The lookup uses initial_id, the identifier given when the curves were numbered, which is the
    // key the map was filled with. If either original id is unknown or both are equal there is no
    // conflict, and the pair is accepted.
    if (!model->curve_original_ids || !int_map_find(model->curve_original_ids, a->initial_id, &id_a) ||
        !int_map_find(model->curve_original_ids, b->initial_id, &id_b) || id_a == 0 || id_b == 0 || id_a == id_b)
        return 1;
    const bool discard = session && (session->topology_flags & VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY);
    if (tracing(model, kWarningVerbosity)) {
        if (discard)
            velkor_info(session,
                        " Warning : identification of two discretized edges with different original ids between %i "
                        "and %i \n",
                        a->face->number, b->face->number);
        else
            velkor_info(session,
                        " Rejecting identification of two discretized edges with different original ids between %i "
                        "and %i \n",
                        a->face->number, b->face->number);
    }
    // Two different known original ids reach this point. They are refused unless the input
    // topology is discarded; in that case the pair is accepted, with the message above as a
    // warning from verbosity 5 on.
    return discard ? 1 : 0;
}
