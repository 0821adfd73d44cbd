// The periodicity model: detection, classes of points, edges and faces, the
// relative orientation of periodic edges and its closure.
#include "driver/periodicity.h"

#include <algorithm>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/status.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "suite/nv_memory.h"

namespace {

// Groups the points, edges and faces of a CAD model that are periodic images of one another into
// numbered classes, and works out which way periodic edges run relative to their partners.
// build_periodicity counts the partners first; the totals decide whether a periodicity record is
// made and size its maps, which fill_classes and then orient_edges fill. The builder carries the
// partner list between these steps, and read_partners overwrites it on each call. Once there is a
// mesh, periodic_node_correspondence uses the finished classes to give matching nodes a common
// number.
enum entity_kind { KIND_FACE = 0, KIND_EDGE = 1, KIND_POINT = 2 };

// Indexed by entity_kind, as is builder::reported, so the order of the names must follow the
// values of the enum.
const char *const kind_names[3] = {"face", "edge", "point"};

// The verbosity from which the orientation steps are traced.
constexpr int32_t TRACE_VERBOSITY = 100;

// Clamps a count into 1..INT32_MAX for use as a map size: 0 becomes 1, and a doubled edge count of
// 3000000000 becomes 2147483647 instead of wrapping negative.
int32_t at_least_one(int64_t n) { return n < 1 ? 1 : (n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n)); }

// State of one build: the model, the lookup sets of the model's ids (made
// when first needed), the (entity, partner) pairs already reported, and the
// scratch lists.
struct builder {
    // Borrowed: the destructor leaves the model alone and frees the sets and lists below.
    tarnel_process_cad *model = nullptr;
    int_hash *face_ids = nullptr;
    int_hash *point_ids = nullptr;
    pair_hash *reported[3] = {nullptr, nullptr, nullptr};
    nv_array<int32_t> partners{};
    nv_array<int32_t> classes{};  // classes met among the partners

    builder() = default;
    // Copying is disabled because the destructor frees the sets and arrays, and two copies would
    // free them twice.
    builder(const builder &) = delete;
    builder &operator=(const builder &) = delete;
    ~builder()
    {
        hash_free(face_ids);
        hash_free(point_ids);
        for (pair_hash *set : reported) hash_free(set);
        nv_array_free(&partners);
        nv_array_free(&classes);
    }
};

// ---- Ids of the model ----------------------------------------------------------

int build_face_ids(builder &b)
{
    const tarnel_process_cad *model = b.model;
    b.face_ids = int_hash_new(at_least_one(model->face_count), at_least_one(model->face_count));
    if (!b.face_ids) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < model->face_count; ++i)
        if (!int_hash_insert(b.face_ids, model->faces[i]->id)) return NORVANE_STATUS_NOMEM;
    return NORVANE_STATUS_OK;
}

// Collects the ids of the face points and of both extremities of the face edges, the same two
// places where detect and fill_classes meet points. A vertex shared by several edges is simply
// inserted again.
int build_point_ids(builder &b)
{
    const tarnel_process_cad *model = b.model;
    const int32_t size = at_least_one(model->vertex_count);
    b.point_ids = int_hash_new(size, size);
    if (!b.point_ids) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        for (int32_t k = 0; k < face->point_count; ++k)
            if (!int_hash_insert(b.point_ids, face->points[k]->id)) return NORVANE_STATUS_NOMEM;
        for (int32_t p = 0; p < face->edge_count; ++p)
            for (int32_t id : face->edges[p]->extremities)
                if (!int_hash_insert(b.point_ids, id)) return NORVANE_STATUS_NOMEM;
    }
    return NORVANE_STATUS_OK;
}

// The key number of a CAD edge id in the model's edge -> uses map, 0 when no
// face uses it.
int32_t edge_row(const tarnel_process_cad *model, int32_t edge_id)
{
    // Without the edge -> uses map no edge counts as being in the model, so edge partners are then
    // treated as foreign.
    if (!model->edge_faces) return 0;
    return key_index_find(model->edge_faces->keys, &edge_id);
}

// Whether `id` is an entity of that kind in the model: *in set to 0 or 1.
int in_model(builder &b, entity_kind kind, int32_t id, bool *in)
{
    // The face and point sets are built on the first question about their kind and kept in the
    // builder for later ones. Edges need no set, since the model's own edge map answers for them.
    int status = NORVANE_STATUS_OK;
    switch (kind) {
    case KIND_FACE:
        if (!b.face_ids) status = build_face_ids(b);
        *in = status == NORVANE_STATUS_OK && int_hash_find(b.face_ids, id) != 0;
        break;
    case KIND_EDGE:
        *in = edge_row(b.model, id) != 0;
        break;
    case KIND_POINT:
        if (!b.point_ids) status = build_point_ids(b);
        *in = status == NORVANE_STATUS_OK && int_hash_find(b.point_ids, id) != 0;
        break;
    }
    return status;
}

// Warns once per (entity, partner) that a partner is not in the model.
int report_foreign(builder &b, entity_kind kind, int32_t id, int32_t partner)
{
    pair_hash *&set = b.reported[kind];
    if (!set && !(set = pair_hash_new(11, 11))) return NORVANE_STATUS_NOMEM;
    const int32_t pair[2] = {id, partner};
    // Inserting a pair that is already there leaves the count as it was, so an unchanged count
    // means this pair was reported before. An edge seen from two faces thus warns once about the
    // same foreign partner.
    const int32_t before = set->count;
    if (!pair_hash_insert(set, pair)) return NORVANE_STATUS_NOMEM;
    if (set->count == before) return NORVANE_STATUS_OK;
    tarnel_process_messagef(b.model->process, 0,
                            "WARNING : %s %i is periodic with %s %i which is not in the model : periodicity "
                            "ignored\n",
                            kind_names[kind], id, kind_names[kind], partner);
    return NORVANE_STATUS_OK;
}

// ---- Periodicity queries ----------------------------------------------------------

int periodicity_count(norvane_cad *cad, entity_kind kind, int32_t id, int32_t *count)
{
    *count = 0;
    int status = NORVANE_STATUS_OK;
    switch (kind) {
    case KIND_FACE: status = norvane_cad_get_face_id_periodicity_count(cad, id, count); break;
    case KIND_EDGE: status = norvane_cad_get_edge_id_periodicity_count(cad, id, count); break;
    case KIND_POINT: status = norvane_cad_get_point_id_periodicity_count(cad, id, count); break;
    }
    if (status != NORVANE_STATUS_OK) return status;
    // A negative count is taken as no periodicity, so callers can loop from 1 to the count
    // unchecked.
    if (*count < 0) *count = 0;
    return NORVANE_STATUS_OK;
}

// The partner id of periodicity `index` (from 1).
int periodicity_partner(norvane_cad *cad, entity_kind kind, int32_t id, int32_t index, int32_t *partner)
{
    *partner = 0;
    // The sides and the orientation are read because the calls return them, then dropped;
    // orient_edge and orientation_from_points query them again where they matter.
    int32_t side = 0, partner_side = 0, orientation = 0;
    switch (kind) {
    case KIND_FACE: return norvane_cad_get_face_id_periodicity(cad, id, index, partner);
    case KIND_EDGE:
        return norvane_cad_get_edge_id_periodicity(cad, id, index, &side, &partner_side, partner, &orientation);
    case KIND_POINT: return norvane_cad_get_point_id_periodicity(cad, id, index, &side, &partner_side, partner);
    }
    return NORVANE_STATUS_ERROR;
}

// The partners of `id` that are in the model, in index order, into
// b.partners; the others are reported when `report` is set.
int read_partners(builder &b, entity_kind kind, int32_t id, bool report)
{
    // The list is emptied but keeps its storage. It is shared scratch: the partners of the
    // previous entity are gone after this line, so a caller must finish with them before the next
    // read.
    b.partners.count = 0;
    norvane_cad *cad = b.model->cad;
    int32_t count = 0;
    int status = periodicity_count(cad, kind, id, &count);
    for (int32_t k = 1; status == NORVANE_STATUS_OK && k <= count; ++k) {
        int32_t partner = 0;
        status = periodicity_partner(cad, kind, id, k, &partner);
        bool in = false;
        if (status == NORVANE_STATUS_OK) status = in_model(b, kind, partner, &in);
        if (status != NORVANE_STATUS_OK) break;
        // Classes are built from this list, so dropping foreign partners here keeps ids that the
        // model lacks out of the class maps. An entity may still be listed as its own partner.
        if (in) {
            if (!nv_array_push(&b.partners, partner)) status = NORVANE_STATUS_NOMEM;
        } else if (report) {
            status = report_foreign(b, kind, id, partner);
        }
    }
    return status;
}

// ---- Detection -----------------------------------------------------------------------

struct totals {
    // Partner counts summed over visits, not over distinct entities: an edge used by two faces
    // adds its partners twice. That is enough for a zero test and for sizing the maps.
    int64_t faces = 0;
    int64_t edges = 0;
    int64_t points = 0;
};

int add_count(builder &b, entity_kind kind, int32_t id, int64_t *total)
{
    // Reporting is switched on here and off in classify, so foreign partners are named during
    // detection and passed over silently when the classes are built.
    const int status = read_partners(b, kind, id, true);
    *total += b.partners.count;
    return status;
}

// Visits faces, their points, their edges and the edge extremities without storing any class.
// Running it to the end before the maps exist gives build_periodicity the sizes to allocate, or
// shows that no record is needed.
int detect(builder &b, totals *t)
{
    const tarnel_process_cad *model = b.model;
    int status = NORVANE_STATUS_OK;
    for (int32_t i = 0; status == NORVANE_STATUS_OK && i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        status = add_count(b, KIND_FACE, face->id, &t->faces);
        for (int32_t k = 0; status == NORVANE_STATUS_OK && k < face->point_count; ++k)
            status = add_count(b, KIND_POINT, face->points[k]->id, &t->points);
        for (int32_t p = 0; status == NORVANE_STATUS_OK && p < face->edge_count; ++p) {
            const process_face_edge *edge = face->edges[p];
            status = add_count(b, KIND_EDGE, edge->id, &t->edges);
            for (int end = 0; status == NORVANE_STATUS_OK && end < 2; ++end)
                status = add_count(b, KIND_POINT, edge->extremities[end], &t->points);
        }
    }
    return status;
}

// ---- Classes -----------------------------------------------------------------------

// The maps of one kind of class.
struct class_maps {
    int_map *of;        // id -> class
    multimap *members;  // class -> ids
    // Classes are numbered from 1 by incrementing this before use. Merging does not lower it, so
    // loops up to the counter must expect classes with no members left.
    int32_t *counter;   // classes opened
};

int add_member(const class_maps &maps, int32_t c, int32_t id)
{
    return multimap_insert(maps.members, &c, &id) ? NORVANE_STATUS_OK : NORVANE_STATUS_NOMEM;
}

// Replaces the class recorded for the id but leaves the member lists untouched. Callers pair it
// with add_member, and merge_class also takes the id out of its old list.
int map_to(const class_maps &maps, int32_t id, int32_t c)
{
    return int_map_set(maps.of, id, c) ? NORVANE_STATUS_OK : NORVANE_STATUS_NOMEM;
}

int32_t class_of(const class_maps &maps, int32_t id)
{
    // 0 stands for no class, which cannot clash with a real one since the loops over classes start
    // at 1.
    int32_t c = 0;
    return int_map_find(maps.of, id, &c) ? c : 0;
}

// Moves every member of class `from` into class `into`, first member first;
// the row of `from` stays, empty.
int merge_class(const class_maps &maps, int32_t from, int32_t into)
{
    if (from == into) return NORVANE_STATUS_OK;
    // The row must exist even for a class that an earlier merge has emptied; a missing row means
    // the number was never given members and is an error.
    const int32_t row = key_index_find(maps.members->keys, &from);
    if (!row) return NORVANE_STATUS_ERROR;
    // Removing the member just moved brings the next one to position 1, so the loop reads position
    // 1 until the row is empty. With class 2 = {7, 9} merged into class 1, 7 moves first, then 9,
    // and class 2 stays as an empty row.
    while (multimap_count(maps.members, row) > 0) {
        int32_t *value = nullptr;
        if (!multimap_get(maps.members, row, 1, &value)) return NORVANE_STATUS_ERROR;
        // Copied out before the insertions and the removal, because value points into the storage
        // of the map that they change.
        const int32_t v = *value;
        int status = map_to(maps, v, into);
        if (status == NORVANE_STATUS_OK) status = add_member(maps, into, v);
        if (status != NORVANE_STATUS_OK) return status;
        multimap_remove(maps.members, &from, &v);
    }
    return NORVANE_STATUS_OK;
}

// Notes a class to be merged later, without looking for duplicates. A class noted twice is
// harmless, as its second merge finds an empty row.
int note_class(builder &b, int32_t c)
{
    if (b.classes.capacity == 0 && !nv_array_reserve(&b.classes, 20)) return NORVANE_STATUS_NOMEM;
    return nv_array_push(&b.classes, c) ? NORVANE_STATUS_OK : NORVANE_STATUS_NOMEM;
}

int merge_noted(builder &b, const class_maps &maps, int32_t c)
{
    for (int32_t i = 0; i < b.classes.count; ++i) {
        const int status = merge_class(maps, b.classes.items[i], c);
        if (status != NORVANE_STATUS_OK) return status;
    }
    return NORVANE_STATUS_OK;
}

// Gives point or edge `x` a class with its partners (in b.partners).
int join_class(builder &b, const class_maps &maps, int32_t x)
{
    const int32_t n = b.partners.count;
    // An entity with no partner in the model gets no class, so looking it up later gives 0.
    if (n == 0) return NORVANE_STATUS_OK;
    b.classes.count = 0;
    int32_t c = class_of(maps, x);
    const bool classed = c != 0;
    // For an unclassed x the partners' classes are gathered before a class is chosen, because
    // their number decides the choice. For a classed x the class is already fixed, and foreign
    // classes are noted in the loop below instead.
    if (!classed) {
        for (int32_t k = 0; k < n; ++k) {
            const int32_t cp = class_of(maps, b.partners.items[k]);
            if (cp) {
                const int status = note_class(b, cp);
                if (status != NORVANE_STATUS_OK) return status;
            }
        }
        // A single noted class is reused; none, or two and more, opens a new one. If partners 5
        // and 8 both belong to class 3, it is noted twice, so a new class is opened and 3 is
        // merged into it.
        c = b.classes.count == 1 ? b.classes.items[0] : ++*maps.counter;
        // With a single note, c is that very class, so the list is cleared to leave merge_noted
        // without work.
        if (b.classes.count < 2) b.classes.count = 0;  // nothing to merge
    }
    for (int32_t k = 0; k < n; ++k) {
        const int32_t p = b.partners.items[k];
        int status = add_member(maps, c, x);
        if (status == NORVANE_STATUS_OK) status = add_member(maps, c, p);
        if (status == NORVANE_STATUS_OK && k == 0) status = map_to(maps, x, c);
        if (status == NORVANE_STATUS_OK && classed) {
            // A partner already in another class brings that class along.
            const int32_t cp = class_of(maps, p);
            if (cp && cp != c) status = note_class(b, cp);
        }
        // This overwrites the partner's former class, so that class has to be noted above first.
        // In the reverse order its other members could no longer be reached through p and would
        // stay behind in the old class.
        if (status == NORVANE_STATUS_OK) status = map_to(maps, p, c);
        if (status != NORVANE_STATUS_OK) return status;
    }
    // Merging waits until x and its partners are in class c, so the members of the noted classes
    // join a class that is already set up.
    return merge_noted(b, maps, c);
}

// Gives face `f` a class with its partners (in b.partners).
int join_face_class(builder &b, const class_maps &maps, int32_t f)
{
    const int32_t n = b.partners.count;
    if (n == 0) return NORVANE_STATUS_OK;
    b.classes.count = 0;
    int32_t c = class_of(maps, f);
    // The face's own class wins, then the first class found among its partners. Unlike join_class,
    // two differently classed partners do not open a new class: the later one is merged into the
    // first.
    for (int32_t k = 0; !c && k < n; ++k) c = class_of(maps, b.partners.items[k]);
    if (!c) c = ++*maps.counter;
    int status = add_member(maps, c, f);
    if (status == NORVANE_STATUS_OK) status = map_to(maps, f, c);
    for (int32_t k = 0; status == NORVANE_STATUS_OK && k < n; ++k) {
        const int32_t p = b.partners.items[k];
        const int32_t cp = class_of(maps, p);
        // A partner classed elsewhere brings its class along.
        if (cp && cp != c) status = note_class(b, cp);
        // The partner's former class was read into cp before this line replaces it, which is what
        // lets merge_noted bring over the rest of that class.
        if (status == NORVANE_STATUS_OK) status = map_to(maps, p, c);
        if (status == NORVANE_STATUS_OK) status = add_member(maps, c, p);
    }
    if (status == NORVANE_STATUS_OK) status = merge_noted(b, maps, c);
    return status;
}

int classify(builder &b, entity_kind kind, const class_maps &maps, int32_t id)
{
    const int status = read_partners(b, kind, id, false);
    if (status != NORVANE_STATUS_OK) return status;
    return kind == KIND_FACE ? join_face_class(b, maps, id) : join_class(b, maps, id);
}

int fill_classes(builder &b, periodicity_model *pm)
{
    const tarnel_process_cad *model = b.model;
    const class_maps points{pm->point_class, pm->point_class_members, &pm->point_class_count};
    const class_maps edges{pm->edge_class, pm->edge_class_members, &pm->edge_class_count};
    const class_maps faces{pm->face_class, pm->face_class_members, &pm->face_class_count};
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        // Maps the face id to its position in the model, so that code holding a class member's id
        // can reach the face itself.
        if (!int_value_index_set(pm->face_index, &face->id, &i)) return NORVANE_STATUS_NOMEM;
        int status = NORVANE_STATUS_OK;
        for (int32_t k = 0; status == NORVANE_STATUS_OK && k < face->point_count; ++k)
            status = classify(b, KIND_POINT, points, face->points[k]->id);
        // Edges are classed by their own periodicities here, and their end points in the loop
        // after. The two loops cannot be interleaved without care, as both kinds share the partner
        // list and the class notes.
        for (int32_t p = 0; status == NORVANE_STATUS_OK && p < face->edge_count; ++p)
            status = classify(b, KIND_EDGE, edges, face->edges[p]->id);
        for (int32_t p = 0; status == NORVANE_STATUS_OK && p < face->edge_count; ++p)
            for (int end = 0; status == NORVANE_STATUS_OK && end < 2; ++end)
                status = classify(b, KIND_POINT, points, face->edges[p]->extremities[end]);
        if (status == NORVANE_STATUS_OK) status = classify(b, KIND_FACE, faces, face->id);
        if (status != NORVANE_STATUS_OK) return status;
    }
    return NORVANE_STATUS_OK;
}

// ---- Orientations ----------------------------------------------------------------------

// Stores orient_per(e, p) = value; 0 or -5 (the map is then unchanged).
int store_orientation(pair_map *map, int32_t e, int32_t p, int32_t value)
{
    // The key is ordered: (e, p) and (p, e) are separate entries, and storing one does not store
    // the other.
    const int32_t key[2] = {e, p};
    // An existing entry is overwritten in place, so storing a pair again neither uses capacity nor
    // changes its entry number.
    int32_t *slot = pair_map_find(map, key);
    if (slot) {
        *slot = value;
        return NORVANE_STATUS_OK;
    }
    // The value array is indexed by entry number, so room must be made before the insertion. The
    // step is a seventeenth of the capacity but at least 21: 10000 grows by 588 to 10588, while
    // 100 grows by 21 to 121.
    if (map->table->count >= map->capacity) {
        const int32_t step = map->capacity / 17 > 21 ? map->capacity / 17 : 21;
        if (map->capacity > INT32_MAX - step || pair_map_resize(map, map->capacity + step) != 0)
            return NORVANE_STATUS_NOMEM;
    }
    const int32_t entry = pair_hash_insert(map->table, key);
    // An entry number beyond the capacity would make the next line write past the value array.
    if (!entry || entry > map->capacity) return NORVANE_STATUS_NOMEM;
    map->values[entry] = value;
    return NORVANE_STATUS_OK;
}

// The first recorded use of a CAD edge, or null.
const process_face_edge *first_use(const tarnel_process_cad *model, int32_t edge_id)
{
    const int32_t row = edge_row(model, edge_id);
    int32_t *value = nullptr;
    if (!row || !pair_multimap_get(model->edge_faces, row, 1, &value)) return nullptr;
    // The stored pair is the face's position in the model and the edge's position in that face.
    // Since an edge's direction is read from this same use throughout, the orientations computed
    // for different partners refer to one start point.
    return model->faces[value[0]]->edges[value[1]];
}

// The orientation of p relative to e from the point periodicities of p's
// start: +1 when its image on e is e's start, -1 otherwise.
int orientation_from_points(tarnel_process_cad *model, int32_t e, int32_t s, int32_t p, int32_t ps,
                            int32_t *value)
{
    norvane_cad *cad = model->cad;
    int32_t count = 0;
    int status = periodicity_count(cad, KIND_POINT, ps, &count);
    if (status != NORVANE_STATUS_OK) return status;
    for (int32_t j = 1; j <= count; ++j) {
        int32_t own = 0, other = 0, q = 0;
        status = norvane_cad_get_point_id_periodicity(cad, ps, j, &own, &other, &q);
        if (status != NORVANE_STATUS_OK) return status;
        // A point can be periodic through several edges, so the entry is accepted when it links
        // exactly p to e and names both edges. Example: with e from 10 to 11 and p from 20 to 21,
        // image 10 for point 20 gives +1 and image 11 gives -1.
        if (own != 0 && other != 0 && own == p && other == e) {
            *value = q == s ? 1 : -1;
            return NORVANE_STATUS_OK;
        }
    }
    // Reached when no periodicity of the start point names both edges. The error goes up through
    // orient_edge and ends the whole orientation step.
    tarnel_process_messagef(model->process, 0, "ERROR, misses some periodicity information\n");
    return NORVANE_STATUS_ERROR;
}

// Stores the orientation of edge e against each of its partners in the model. An orientation given
// by the CAD model is taken as it is; a value of 0 means it is not given and is derived from the
// periodicity of the partner's start point.
int orient_edge(builder &b, periodicity_model *pm, int32_t e)
{
    tarnel_process_cad *model = b.model;
    norvane_cad *cad = model->cad;
    const process_face_edge *use = first_use(model, e);
    if (!use) return NORVANE_STATUS_ERROR;
    // Start point of e, against which the image of a partner's start point is compared.
    const int32_t s = use->extremities[0];
    int32_t count = 0;
    int status = periodicity_count(cad, KIND_EDGE, e, &count);
    for (int32_t k = 1; status == NORVANE_STATUS_OK && k <= count; ++k) {
        int32_t side = 0, partner_side = 0, p = 0, o = 0;
        status = norvane_cad_get_edge_id_periodicity(cad, e, k, &side, &partner_side, &p, &o);
        if (status != NORVANE_STATUS_OK) break;
        bool in = false;
        status = in_model(b, KIND_EDGE, p, &in);
        if (status != NORVANE_STATUS_OK) break;
        if (!in || p == e) continue;  // a foreign partner was reported by the detection
        const process_face_edge *partner = first_use(model, p);
        if (!partner) return NORVANE_STATUS_ERROR;
        const int32_t ps = partner->extremities[0], pe = partner->extremities[1];
        if (o != 0) {
            status = store_orientation(pm->orient_per, e, p, o);
            continue;
        }
        // On a closed edge both ends are the same point, so the image of the start says nothing
        // about the direction. The orientation then has to come from the CAD model, and the step
        // fails without it.
        if (ps == pe) {
            tarnel_process_messagef(model->process, 0, "WARNING : misses orientation between closed edges %i and %i\n",
                                    p, e);
            return NORVANE_STATUS_ERROR;
        }
        int32_t value = 0;
        status = orientation_from_points(model, e, s, p, ps, &value);
        if (status == NORVANE_STATUS_OK) status = store_orientation(pm->orient_per, e, p, value);
        if (status == NORVANE_STATUS_OK && model->process->verbose >= TRACE_VERBOSITY)
            tarnel_process_messagef(model->process, 0, "orient_per between (%d, %d) : %d\n", e, p, value);
    }
    return status;
}

int orient_edges(builder &b)
{
    tarnel_process_cad *model = b.model;
    periodicity_model *pm = model->periodicity;
    if (!pm) return NORVANE_STATUS_ERROR;
    multimap *members = pm->edge_class_members;
    // Classes emptied by merging still have a row, with a count of 0, so the inner loop passes
    // over them. The member lists are not changed during this walk, which keeps n and the
    // positions valid.
    for (int32_t c = 1; c <= pm->edge_class_count; ++c) {
        const int32_t row = key_index_find(members->keys, &c);
        if (!row) continue;
        const int32_t n = multimap_count(members, row);
        for (int32_t i = 1; i <= n; ++i) {
            int32_t *value = nullptr;
            if (!multimap_get(members, row, i, &value)) return NORVANE_STATUS_ERROR;
            const int status = orient_edge(b, pm, *value);
            if (status != NORVANE_STATUS_OK) return status;
        }
    }
    // The closure comes last because it combines the pairs stored above; pairs of edges that are
    // linked through a common partner get their orientation there.
    return periodic_orient_closure(model);
}

int32_t product(int32_t a, int32_t b)
{
    // Multiplied in 64 bits and clamped, so unusual orientation values cannot overflow: 50000
    // times 50000 gives 2147483647. For values of +1 and -1 this is the plain sign product.
    const int64_t v = static_cast<int64_t>(a) * b;
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

}  // namespace

// ---- Record ------------------------------------------------------------------------------

periodicity_model *periodicity_model_new(int32_t nF, int32_t nE, int32_t face_count)
{
    nF = at_least_one(nF);
    nE = at_least_one(nE);
    // Room for two end points per counted edge partner, computed in 64 bits so that doubling
    // cannot overflow before the clamp.
    const int32_t nP = at_least_one(2 * static_cast<int64_t>(nE));
    const int32_t nFaces = at_least_one(face_count);
    auto *pm = nv_new_record<periodicity_model>();
    if (!pm) return nullptr;
    pm->point_class = int_map_new(nP, nP);
    pm->point_class_members = multimap_new_sized(nP, nP, 20, 20);
    pm->edge_class = int_map_new(nE, nE);
    pm->orient_per = pair_map_new(10000, 10000);
    pm->edge_class_members = multimap_new_sized(nE, nE, 20, 20);
    pm->face_class = int_map_new(nF, nF);
    pm->face_class_source = int_map_new(nF, nF);
    pm->face_class_members = multimap_new_sized(nF, nF, nF, nF);
    pm->face_index = int_value_index_new(nFaces, nFaces);
    // A record is handed out with its nine maps present or not at all, so the rest of the code
    // uses them without testing each one.
    if (!pm->point_class || !pm->point_class_members || !pm->edge_class || !pm->orient_per ||
        !pm->edge_class_members || !pm->face_class || !pm->face_class_source || !pm->face_class_members ||
        !pm->face_index) {
        periodicity_model_free(pm);
        return nullptr;
    }
    return pm;
}

void periodicity_model_free(periodicity_model *pm)
{
    if (!pm) return;
    int_map_free(pm->point_class);
    multimap_free(pm->point_class_members);
    int_map_free(pm->edge_class);
    pair_map_free(pm->orient_per);
    multimap_free(pm->edge_class_members);
    int_map_free(pm->face_class);
    int_map_free(pm->face_class_source);
    multimap_free(pm->face_class_members);
    pair_map_free(pm->face_index);
    // The node numbers belong to the record although periodic_node_correspondence allocates them
    // later.
    norvane_free(pm->node_periodic_id);
    norvane_free(pm);
}

int32_t periodic_orientation(const periodicity_model *pm, int32_t e, int32_t p)
{
    // 0 means that no orientation is known. It cannot be confused with a stored value, because
    // orient_edge skips a CAD orientation of 0 and products of nonzero values stay nonzero.
    if (!pm || !pm->orient_per) return 0;
    const int32_t key[2] = {e, p};
    const int32_t *slot = pair_map_find(const_cast<pair_map *>(pm->orient_per), key);
    return slot ? *slot : 0;
}

// ---- Build ---------------------------------------------------------------------------------

int build_periodicity(tarnel_process_cad *model)
{
    if (!model || !model->process || !model->cad) return NORVANE_STATUS_ERROR;
    // The old record is released through the function stored with it, and pointer, function and
    // flag are reset before anything can fail. An early return then leaves a model without
    // periodicity rather than one pointing to freed memory.
    if (model->periodicity && model->periodicity_free) model->periodicity_free(model->periodicity);
    model->periodicity = nullptr;
    model->periodicity_free = nullptr;
    model->flags &= ~static_cast<uint32_t>(PROCESS_CAD_PERIODIC);

    builder b;
    b.model = model;
    totals t;
    int status = detect(b, &t);
    if (status != NORVANE_STATUS_OK) return status;
    // A model with no partner of its own is a success without a record: the flag stays clear and
    // the periodicity pointer null.
    if (t.faces == 0 && t.edges == 0 && t.points == 0) return NORVANE_STATUS_OK;
    model->flags |= PROCESS_CAD_PERIODIC;

    periodicity_model *pm = periodicity_model_new(at_least_one(t.faces), at_least_one(t.edges), model->face_count);
    if (!pm) return NORVANE_STATUS_NOMEM;
    // The model takes ownership before the maps are filled. If a later step fails, the partly
    // filled record stays attached and is freed by the next build.
    model->periodicity = pm;
    model->periodicity_free = periodicity_model_free;
    status = fill_classes(b, pm);
    if (status != NORVANE_STATUS_OK) return status;
    return orient_edges(b);
}

// Runs the orientation step again on classes that already exist. Orientations of direct partners
// are overwritten in place, and without a periodicity record the call fails.
int periodic_orient_edges(tarnel_process_cad *model)
{
    if (!model || !model->cad || !model->process) return NORVANE_STATUS_ERROR;
    builder b;
    b.model = model;
    return orient_edges(b);
}

// ---- Periodic node correspondence ------------------------------------------------------

namespace {

// Numbering state: the ids, the counter, the scratch maps.
struct numbering {
    // Borrowed from the periodicity record, hence not freed by the destructor. Entries start at 0,
    // meaning no number.
    int32_t *id = nullptr;
    int32_t node_count = 0;
    // Starts at 1 because 0 marks a node without a number. It runs on through faces, edges and
    // vertices, so the three kinds never share a number.
    int32_t counter = 1;
    int_map *face_first = nullptr;    // face class -> its first number
    int_map *point_number = nullptr;  // point class -> its number
    ~numbering()
    {
        int_map_free(face_first);
        int_map_free(point_number);
    }
};

// Faces whose mesh is their class's shared one, in model order: the k-th node
// after the boundary of every such face of a class gets the class's k-th
// number.
int number_faces(const tarnel_process_cad *model, numbering &n)
{
    const periodicity_model *pm = model->periodicity;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const process_face *face = model->faces[f];
        int32_t c = 0;
        if (!(face->flags & PROCESS_FACE_PERIODIC_MESH) || !int_map_find(pm->face_class, face->id, &c)) continue;
        const face_mesh_store &store = face->mesh_store;
        const int32_t first = store.boundary_node_count;
        // The smaller of the two counts bounds the loop, so it stays inside the face's node list.
        const int32_t last = std::min(store.node_count, face->node_index_count);
        int32_t base = 0;
        if (!int_map_find(n.face_first, c, &base)) {
            base = n.counter;
            if (!int_map_set(n.face_first, c, base)) return NORVANE_STATUS_NOMEM;
            // The counter moves on once per class, by the interior size of the first face met.
            // With 10 boundary nodes out of 15 and base 1, that face uses numbers 1 to 5, a later
            // copy reuses them, and the next class starts at 6.
            n.counter += std::max(last - first, 0);
        }
        for (int32_t i = first; i < last; ++i) {
            const int32_t node = face->node_indices[i];
            // The number depends on the local position past the boundary, which works because a
            // copied mesh keeps its source's local numbers for interior nodes.
            if (node >= 0 && node < n.node_count) n.id[node] = base + (i - first);
        }
    }
    return NORVANE_STATUS_OK;
}

// The interior line nodes of the members of every edge class, position by
// position along the first member's line mesh (reversed for a member whose
// line mesh runs the other way): one number per position.
int number_edges(const tarnel_process_cad *model, numbering &n)
{
    const periodicity_model *pm = model->periodicity;
    const multimap *members = pm->edge_class_members;
    for (int32_t c = 1; c <= pm->edge_class_count; ++c) {
        const int32_t row = key_index_find(members->keys, &c);
        const int32_t count = row ? multimap_count(members, row) : 0;
        if (count == 0) continue;
        int32_t *value = nullptr;
        if (!multimap_get(members, row, 1, &value)) return NORVANE_STATUS_ERROR;
        const process_face_edge *reference = first_use(model, *value);
        if (!reference) return NORVANE_STATUS_ERROR;
        // The first member's node count sets the number of positions for the whole class. With
        // fewer than three nodes there is no interior position and the class uses no number.
        const int32_t nodes = reference->node_count;
        for (int32_t j = 1; j + 1 < nodes; ++j) {
            for (int32_t i = 1; i <= count; ++i) {
                if (!multimap_get(members, row, i, &value)) return NORVANE_STATUS_ERROR;
                const process_face_edge *use = i == 1 ? reference : first_use(model, *value);
                if (!use) return NORVANE_STATUS_ERROR;
                // A line mesh that does not match the first member's has no
                // node for the position.
                if (use->node_count != nodes || !use->node_indices) continue;
                // With 5 nodes, position 1 is node 1 on a line mesh running the same way and node
                // 3 on one running the other way; the middle position 2 is the same for both.
                const int32_t k = use->line_direction == reference->line_direction ? j : nodes - 1 - j;
                const int32_t node = use->node_indices[k];
                // A node that already has a number keeps it, so an edge appearing again in the
                // class changes nothing.
                if (node >= 0 && node < n.node_count && n.id[node] == 0) n.id[node] = n.counter;
            }
            // Moved on after all members were visited, so matching nodes share the number. It
            // advances even when no member supplied a node, which can leave gaps in the numbering.
            ++n.counter;
        }
    }
    return NORVANE_STATUS_OK;
}

// The vertex nodes: one number per point class.
int number_vertices(const tarnel_process_cad *model, numbering &n)
{
    const periodicity_model *pm = model->periodicity;
    // The index serves both as vertex and as node number, relying on the vertex nodes coming first
    // among the model's nodes.
    for (int32_t i = 0; i < model->vertex_count && i < n.node_count; ++i) {
        int32_t c = 0;
        if (!int_map_find(pm->point_class, model->vertices[i].point_id, &c)) continue;
        int32_t number = 0;
        // The first vertex of a point class draws a new number and records it; later vertices of
        // that class find it here.
        if (!int_map_find(n.point_number, c, &number)) {
            number = n.counter++;
            if (!int_map_set(n.point_number, c, number)) return NORVANE_STATUS_NOMEM;
        }
        n.id[i] = number;
    }
    return NORVANE_STATUS_OK;
}

}  // namespace

int periodic_node_correspondence(tarnel_process_cad *model)
{
    if (!model || !model->periodicity) return NORVANE_STATUS_ERROR;
    periodicity_model *pm = model->periodicity;
    // Earlier results are dropped first, so the function can be called again. The array is sized
    // by the present node count, so a mesh that gains nodes later needs a new call.
    norvane_free(pm->node_periodic_id);
    pm->node_periodic_id = nullptr;
    numbering n;
    n.node_count = std::max(model->node_count, 0);
    // At least one entry is requested, so a null result means that memory ran out and not that the
    // model has no nodes.
    pm->node_periodic_id =
        static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(std::max(n.node_count, 1)), sizeof(int32_t)));
    if (!pm->node_periodic_id) return NORVANE_STATUS_NOMEM;
    n.id = pm->node_periodic_id;
    int32_t classed = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        int32_t c = 0;
        // Counts faces that have a class, which is an upper limit on the number of face classes
        // that number_faces can record.
        classed += int_map_find(pm->face_class, model->faces[f]->id, &c) != 0;
    }
    n.face_first = int_map_new(at_least_one(classed), 1);
    n.point_number = int_map_new(at_least_one(model->vertex_count), at_least_one(model->vertex_count));
    if (!n.face_first || !n.point_number) return NORVANE_STATUS_NOMEM;
    // The order fixes the numbers: interior face nodes come first, then edge nodes, then vertices.
    // If a stage fails, the array stays attached with what was filled so far.
    int status = number_faces(model, n);
    if (status == NORVANE_STATUS_OK) status = number_edges(model, n);
    if (status == NORVANE_STATUS_OK) status = number_vertices(model, n);
    return status;
}

int periodic_orient_closure(tarnel_process_cad *model)
{
    if (!model || !model->process || !model->periodicity) return NORVANE_STATUS_ERROR;
    pair_map *map = model->periodicity->orient_per;
    tarnel_process *process = model->process;
    for (int32_t iteration = 1;; ++iteration) {
        if (process->verbose >= TRACE_VERBOSITY) tarnel_process_messagef(process, 0, "closure iteration : %d\n", iteration);
        // Pairs added during a pass are not visited until the next one, so the loop limits stay
        // fixed while the table grows.
        const int32_t n = map->table->count;
        bool added = false;
        for (int32_t a = 1; a <= n; ++a) {
            for (int32_t bb = 1; bb <= n; ++bb) {
                if (a == bb) continue;
                // Re-read: a store may move the arrays.
                const int32_t *pairs = map->table->pairs;
                const int32_t e1 = pairs[2 * a], e2 = pairs[2 * a + 1];
                const int32_t f1 = pairs[2 * bb], f2 = pairs[2 * bb + 1];
                int32_t key[2];
                // Two pairs that share an edge relate their other two edges. With (1,2) = -1 and
                // (1,3) = +1, this branch gives (2,3) = -1, and the same two pairs taken in the
                // other order give (3,2) = -1. The inequality in each branch prevents a pair of an
                // edge with itself, so (1,2) and (2,1) together yield nothing.
                if (e1 == f1 && e2 != f2) {
                    key[0] = e2, key[1] = f2;
                } else if (e2 == f2 && e1 != f1) {
                    key[0] = f1, key[1] = e1;
                } else if (e1 == f2 && e2 != f1) {
                    key[0] = e2, key[1] = f1;
                } else if (e2 == f1 && e1 != f2) {
                    key[0] = f2, key[1] = e1;
                } else {
                    continue;
                }
                // A known orientation is never replaced by a derived one, so the values stored by
                // orient_edge take precedence.
                if (pair_map_find(map, key)) continue;
                const int32_t value = product(map->values[a], map->values[bb]);
                const int status = store_orientation(map, key[0], key[1], value);
                if (status != NORVANE_STATUS_OK) return status;
                added = true;
            }
        }
        // Ends once a full pass finds nothing new. That must happen, since new pairs are built
        // from edges already in the table and there are finitely many of those. Chains may need
        // several passes, because a pair found in one can combine with others in the next.
        if (!added) return NORVANE_STATUS_OK;
    }
}
