// The host's size maps and element generation map re-targeted onto the
// output model: the id wrappers, their callbacks, and the new maps.
#include <algorithm>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/output/velkor_output.h"
#include "norvane/cad.h"
#include "norvane/sizemap.h"
#include "suite/nv_memory.h"

namespace {

// Re-targets a host's size map or element generation map onto the output CAD, whose entities carry
// other ids than the input's. A transfer reads the host map's type, function and user data, picks
// a matching callback, and builds a wrapper: a multimap from output ids to the input ids behind
// them. The new map is made with that callback and has the wrapper as its user data. When it is
// asked about an output id, the callback puts the question to the host function for the input ids
// found and reduces the answers to one. The host's function and user data are borrowed, so they
// must stay valid as long as the new map is used.
constexpr int OK = 0;
constexpr int FAILED = -1;
constexpr int NO_MEMORY = -5;

// Key and bucket counts of the id sets: per face; per three curve classes
// above six of them; per eight point classes from seventeen on; at least 2.
constexpr int32_t kCurveClassesPerKey = 3;
constexpr int32_t kCurveClassesForScaledKeys = 6;
constexpr int32_t kPointClassesPerKey = 8;
constexpr int32_t kPointClassesForScaledKeys = 17;
constexpr int32_t kMinKeys = 2;
// Buckets of the set that unites the ids of one periodicity group.
constexpr int32_t kGroupSetBuckets = 10;

// The ids of the entities a wrapper answers for.
enum class id_kind { face, edge, point };

// ---- Wrappers --------------------------------------------------------------------------

velkor_id_wrapper *new_wrapper(int32_t keys, norvane_generic_function function, void *user_data)
{
    auto *wrapper = nv_new_record<velkor_id_wrapper>();
    if (!wrapper) return nullptr;
    wrapper->function = function;
    wrapper->user_data = user_data;
    // One int32_t per key and one per value: an output id leads to any number of input ids. The
    // callbacks and for_each_value index the value table with this width.
    wrapper->ids = multimap_new_sized(keys, keys, 1, 1);
    if (!wrapper->ids) {
        norvane_free(wrapper);
        return nullptr;
    }
    return wrapper;
}

// Enters one pair, output id as key and input id as value. False is treated by the callers as a
// failure of the whole fill, and wrapper_new then discards the wrapper.
bool add_id(velkor_id_wrapper *wrapper, int32_t output_id, int32_t input_id)
{
    return multimap_insert(wrapper->ids, &output_id, &input_id) != 0;
}

// The keys of a multimap (its key table), in increasing order.
bool sorted_keys(const multimap *map, nv_scratch<int32_t> *keys)
{
    // A null map or one without a key table counts as having no keys, which gives an empty list
    // and not a failure.
    const int32_t n = map && map->keys ? map->keys->count : 0;
    if (!keys->allocate(static_cast<size_t>(n))) return false;
    // Entries of the key table are numbered from 1, while the scratch array starts at 0. Reading
    // keys[r] directly holds only for keys of a single integer.
    for (int32_t r = 1; r <= n; ++r) (*keys)[static_cast<size_t>(r - 1)] = map->keys->keys[r];
    std::sort(keys->data(), keys->data() + n);
    return true;
}

// The values of key `key` in `map`, each passed to visit; false when visit
// fails.
template <class Visit>
bool for_each_value(multimap *map, int32_t key, Visit visit)
{
    multimap_iter iter{map, 0, 0, 0};
    multimap_iter_begin(&iter, &key);
    // Entry 0 marks the end of the values, which is why it can serve as the loop condition. The
    // table being walked should not be added to from visit; unite_groups gathers into a separate
    // set for that reason.
    while (const int32_t entry = multimap_iter_next(&iter))
        if (!visit(map->values[entry * map->value_width])) return false;
    return true;
}

// Every output id of a periodicity group answers with the ids of the whole
// group: `groups` maps a group to its members, `output_of` gives a member's
// output id.
template <class OutputOf>
bool unite_groups(velkor_id_wrapper *wrapper, multimap *groups, OutputOf output_of)
{
    // A model without periodicity has no groups to unite, which is a success: the ids already
    // entered stand as they are.
    if (!groups) return true;
    // Groups are taken in increasing key order because the order can matter: when an output id
    // belongs to two groups, the later one also gathers the ids the earlier one added. Sorting
    // makes the outcome independent of the order of the key table.
    nv_scratch<int32_t> keys;
    int_hash *set = int_hash_new(kGroupSetBuckets, kGroupSetBuckets);
    bool ok = set && sorted_keys(groups, &keys);
    for (size_t g = 0; ok && g < keys.size(); ++g) {
        // The set is reused from group to group, so it must be emptied first, or the ids of one
        // group would leak into the next.
        int_hash_clear(set);
        // First pass: gathers the input ids of all members before anything is written. With
        // members 1 and 2 answering for {10} and {20}, the set becomes {10, 20}, each id once even
        // if several members share it.
        ok = for_each_value(groups, keys[g], [&](int32_t member) {
            return for_each_value(wrapper->ids, output_of(member),
                                  [&](int32_t id) { return int_hash_insert(set, id) != 0; });
        });
        // Second pass: gives the complete set to every member, so in the example both 1 and 2 end
        // with 10 and 20. A member's own ids are passed to the insertion again too. Entries of the
        // set are numbered from 1 to its count.
        if (ok)
            ok = for_each_value(groups, keys[g], [&](int32_t member) {
                for (int32_t e = 1; e <= set->count; ++e)
                    if (!add_id(wrapper, output_of(member), set->keys[e])) return false;
                return true;
            });
    }
    hash_free(set);
    return ok;
}

// The output id of a live face is its index plus one. It answers for its own input id and for
// those of the faces it absorbed; the absorbed list holds numbers from 1, hence the minus one
// before the lookup. A face whose id cannot be read is left out without failing the fill, whereas
// a failed insertion ends it.
bool fill_face_ids(velkor_id_wrapper *wrapper, const velkor_model *model)
{
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        int32_t id = 0;
        if (norvane_cad_face_get_id(face->cad_face, &id) == OK && !add_id(wrapper, f + 1, id)) return false;
        for (int32_t i = 0; face->absorbed_faces && i < face->absorbed_faces->count; ++i) {
            const velkor_face *absorbed = velkor_model_face(model, face->absorbed_faces->data[i] - 1);
            if (absorbed && norvane_cad_face_get_id(absorbed->cad_face, &id) == OK && !add_id(wrapper, f + 1, id))
                return false;
        }
    }
    // The members of these groups are face numbers from 1, the same numbering as the keys entered
    // above, so they need no translation.
    multimap *groups = model->periodicity ? model->periodicity->face_link_members : nullptr;
    return unite_groups(wrapper, groups, [](int32_t face_number) { return face_number; });
}

// The output edge id of a topological id: the id of its curve class.
int32_t output_edge_id(const velkor_model *model, int32_t curve_id)
{
    // An id without a class stands for itself, so an entity outside the classes still gets a key.
    const velkor_curve_class *c = velkor_curve_class_of(model, curve_id);
    return c ? c->id : curve_id;
}

// Several records can share a curve class, and their input ids then gather under the one class id.
// For a class with id 3 whose edge was joined from pieces with input ids 5 and 8, key 3 leads to
// both 5 and 8. Pieces without a CAD edge, or whose id cannot be read, are passed over.
bool fill_edge_ids(velkor_id_wrapper *wrapper, const velkor_model *model)
{
    for (int32_t k = 1; k <= model->curve_class_count; ++k) {
        const velkor_entity *entity = velkor_entity_of(model, k);
        if (!entity || entity->kind != VELKOR_ENTITY_EDGE || !entity->record) continue;
        const auto *edge = static_cast<const velkor_edge *>(entity->record);
        if (edge->flags & VELKOR_EDGE_REMOVED) continue;
        for (int32_t p = 0; p < edge->piece_count; ++p) {
            int32_t id = 0;
            if (edge->pieces[p].cad_edge && norvane_cad_edge_get_id(edge->pieces[p].cad_edge, &id) == OK &&
                !add_id(wrapper, output_edge_id(model, edge->curve_id), id))
                return false;
        }
    }
    // Wires are entered under the same kind of key as edges, the id of their curve class, so a
    // question about an output edge can also reach the input wires behind it.
    for (int32_t w = 0; w < model->wire_count; ++w) {
        const velkor_wire *wire = velkor_model_wire(model, w);
        for (int32_t p = 0; wire && p < wire->piece_count; ++p) {
            int32_t id = 0;
            if (wire->pieces[p].cad_wire && norvane_cad_wire_get_id(wire->pieces[p].cad_wire, &id) == OK &&
                !add_id(wrapper, output_edge_id(model, wire->curve_id), id))
                return false;
        }
    }
    // Group members are topological ids here, not output ids, so they go through output_edge_id to
    // meet the keys used in the two loops above.
    multimap *groups = model->periodicity ? model->periodicity->edge_link_members : nullptr;
    return unite_groups(wrapper, groups, [model](int32_t edge) { return output_edge_id(model, edge); });
}

// Goes through the point ids and enters the original id of each under the id of its class, so
// points merged into one class answer together. Points without an original id, such as those not
// taken from the input, get no entry. Unlike faces and edges, points are not united across
// periodicity groups.
bool fill_point_ids(velkor_id_wrapper *wrapper, const velkor_model *model)
{
    for (int32_t p = 1; p <= model->point_class_count; ++p) {
        int32_t original = 0;
        const velkor_point_class *c = velkor_point_class_of(model, p);
        if (!c || !model->point_original_ids || !int_map_find(model->point_original_ids, p, &original)) continue;
        if (!add_id(wrapper, c->id, original)) return false;
    }
    return true;
}

// The thresholds keep a divided count from falling under the minimum: 7 curve classes give 7 / 3 =
// 2 keys and 17 point classes give 17 / 8 = 2, while 6 and 16 take kMinKeys directly. Integer
// division rounds down, so 23 point classes still give 2 and 24 give 3.
int32_t key_count(const velkor_model *model, id_kind kind)
{
    switch (kind) {
    case id_kind::face: return std::max(kMinKeys, model->face_count);
    case id_kind::edge:
        return model->curve_class_count > kCurveClassesForScaledKeys ? model->curve_class_count / kCurveClassesPerKey
                                                                      : kMinKeys;
    case id_kind::point:
        return model->point_class_count >= kPointClassesForScaledKeys
                   ? model->point_class_count / kPointClassesPerKey
                   : kMinKeys;
    }
    return kMinKeys;
}

// Builds the wrapper and fills it completely before handing it out; a fill that fails part way
// frees it, so a caller never gets one with some ids lacking for want of memory. Null therefore
// means no model or a failed allocation or insertion.
velkor_id_wrapper *wrapper_new(const velkor_model *model, id_kind kind, norvane_generic_function function,
                               void *user_data)
{
    if (!model) return nullptr;
    velkor_id_wrapper *wrapper = new_wrapper(key_count(model, kind), function, user_data);
    if (!wrapper) return nullptr;
    const bool filled = kind == id_kind::face   ? fill_face_ids(wrapper, model)
                        : kind == id_kind::edge ? fill_edge_ids(wrapper, model)
                                                : fill_point_ids(wrapper, model);
    if (!filled) {
        velkor_id_wrapper_free(wrapper);
        return nullptr;
    }
    return wrapper;
}

// ---- Callbacks ----------------------------------------------------------------------------

// Calls `ask` with every input id of the output id, in the set's order (none
// without a host function).
template <class Ask>
void ask_each(const velkor_id_wrapper *wrapper, int32_t output_id, Ask ask)
{
    multimap *ids = wrapper->ids;
    // Without a host function or an id table the callback asks nothing and keeps its initial
    // zeros.
    if (!wrapper->function || !ids) return;
    multimap_iter iter{ids, 0, 0, 0};
    multimap_iter_begin(&iter, &output_id);
    while (const int32_t entry = multimap_iter_next(&iter)) ask(ids->values[entry * ids->value_width]);
}

// The smaller positive of the kept value and an answer (0 keeps nothing).
void keep_smallest_positive(double *kept, double answer)
{
    // Zero and negative answers count as no answer, and a kept value of 0 means nothing kept yet.
    // Answers 2.0, 0.0 and 1.5 leave 2.0, 2.0 and 1.5 in turn. A NaN fails the first comparison
    // and is ignored.
    if (answer > 0.0 && (*kept <= 0.0 || answer < *kept)) *kept = answer;
}

// Turns the stored pointer back into its real signature. F must be the signature that belongs to
// the host map's type, since a call through another one is undefined; the pairing of types and
// callbacks in carried_sizemap_type ensures this.
template <class F>
F host_function(const velkor_id_wrapper *wrapper)
{
    return reinterpret_cast<F>(wrapper->function);
}

// Smallest positive answer of each of N values of an id.
template <int N, class Call>
void smallest_positive_values(const velkor_id_wrapper *wrapper, int32_t id, double *const outputs[N], Call call)
{
    // The N values are reduced independently, so a result can combine several input ids: answers
    // (1, 5) and (3, 2) give (1, 2). A failed call contributes nothing, and with no positive
    // answer the output is 0.
    double kept[N] = {};
    ask_each(wrapper, id, [&](int32_t input) {
        double answer[N] = {};
        if (call(input, answer) != OK) return;
        for (int k = 0; k < N; ++k) keep_smallest_positive(&kept[k], answer[k]);
    });
    // Outputs are written even when no input id was found, and a caller may pass null for a value
    // it does not need.
    for (int k = 0; k < N; ++k)
        if (outputs[k]) *outputs[k] = kept[k];
}

// ---- Maps -------------------------------------------------------------------------------------

struct carried_type {
    int32_t type;
    id_kind kind;
    norvane_generic_function callback;
};

template <class F>
norvane_generic_function generic(F function)
{
    return reinterpret_cast<norvane_generic_function>(function);
}

// Ties each size map type to the kind of ids it is asked with and to the callback of the same
// signature. A new entry needs all three to agree, as the casts hide a mismatch from the compiler.
// Null for a type that is not carried over. The table is static, so the returned pointer stays
// valid.
const carried_type *carried_sizemap_type(int32_t type)
{
    static const carried_type table[] = {
        {NORVANE_SIZEMAP_ISO_CAD_FACE, id_kind::face, generic(velkor_face_size_callback)},
        {NORVANE_SIZEMAP_ISO_CAD_EDGE, id_kind::edge, generic(velkor_edge_size_callback)},
        {NORVANE_SIZEMAP_ISO_CAD_POINT, id_kind::point, generic(velkor_point_size_callback)},
        {NORVANE_SIZEMAP_GEOMETRIC_CAD_FACE, id_kind::face, generic(velkor_four_values_callback)},
        {NORVANE_SIZEMAP_GEOMETRIC_CAD_EDGE, id_kind::edge, generic(velkor_four_values_callback)},
        {NORVANE_SIZEMAP_GEOMETRIC_CAD_POINT, id_kind::point, generic(velkor_point_two_values_callback)},
        {NORVANE_SIZEMAP_ANISO_CAD_EDGE, id_kind::edge, generic(velkor_edge_two_values_callback)},
        {NORVANE_SIZEMAP_SIZE_SOURCE, id_kind::edge, generic(velkor_edge_value_set_callback)},
        {NORVANE_SIZEMAP_CAD_EDGE_POINT_COUNT, id_kind::edge, generic(velkor_edge_integer_callback)},
    };
    for (const carried_type &entry : table)
        if (entry.type == type) return &entry;
    return nullptr;
}

// The core functions of one kind of map: size maps, element generation maps.
template <class Map>
struct map_kind {
    // With the core functions held as pointers, read_host_map and make_retargeted are written once
    // for both kinds of map. The initialisers below fill these members by position, so their order
    // must match.
    int (*get_type)(Map *, int32_t *);
    int (*get_function)(Map *, norvane_generic_function *);
    int (*get_user_data)(Map *, void **);
    Map *(*make)(void *, int32_t, norvane_generic_function, void *);
    int (*set_delete_function)(Map *, norvane_delete_function);
    int (*destroy)(Map *);
};

const map_kind<norvane_sizemap> kSizemapKind = {
    norvane_sizemap_get_type, norvane_sizemap_get_function,       norvane_sizemap_get_user_data,
    norvane_sizemap_new,      norvane_sizemap_set_delete_function, norvane_sizemap_delete,
};

const map_kind<norvane_element_generation_map> kElementMapKind = {
    norvane_element_generation_map_get_type,
    norvane_element_generation_map_get_function,
    norvane_element_generation_map_get_user_data,
    norvane_element_generation_map_new,
    norvane_element_generation_map_set_delete_function,
    norvane_element_generation_map_delete,
};

// What a host map holds.
struct host_map {
    int32_t type = 0;
    norvane_generic_function function = nullptr;
    void *user_data = nullptr;
};

template <class Map>
int read_host_map(const map_kind<Map> &kind, Map *map, host_map *host)
{
    int status = kind.get_type(map, &host->type);
    if (status == OK) status = kind.get_function(map, &host->function);
    if (status == OK) status = kind.get_user_data(map, &host->user_data);
    return status;
}

// A new map of the host map's type on `cad` whose callback answers through a
// wrapper of `ids`, which the map frees.  0, -5, or the core's status when
// the delete function cannot be set (nothing is left then).
template <class Map>
int make_retargeted(const map_kind<Map> &kind, const velkor_model *model, id_kind ids, norvane_cad *cad,
                    const host_map &host, norvane_generic_function callback, Map **out)
{
    velkor_id_wrapper *wrapper = wrapper_new(model, ids, host.function, host.user_data);
    if (!wrapper) return NO_MEMORY;
    // The wrapper takes the place of the host's user data in the new map; the host's own pointer
    // travels inside the wrapper.
    Map *made = kind.make(cad, host.type, callback, wrapper);
    if (!made) {
        velkor_id_wrapper_free(wrapper);
        return NO_MEMORY;
    }
    const int status = kind.set_delete_function(made, velkor_id_wrapper_free);
    if (status != OK) {
        // The map did not accept the delete function, so the wrapper is still owned here and is
        // freed separately. The map goes first, so that it never refers to a freed wrapper.
        kind.destroy(made);
        velkor_id_wrapper_free(wrapper);
        return status;
    }
    *out = made;
    return OK;
}

}  // namespace

// ---- Interface ------------------------------------------------------------------------------------

velkor_id_wrapper *velkor_face_id_wrapper_new(const velkor_model *model, norvane_generic_function function,
                                              void *user_data)
{
    return wrapper_new(model, id_kind::face, function, user_data);
}

velkor_id_wrapper *velkor_edge_id_wrapper_new(const velkor_model *model, norvane_generic_function function,
                                              void *user_data)
{
    return wrapper_new(model, id_kind::edge, function, user_data);
}

velkor_id_wrapper *velkor_point_id_wrapper_new(const velkor_model *model, norvane_generic_function function,
                                               void *user_data)
{
    return wrapper_new(model, id_kind::point, function, user_data);
}

// Takes a void pointer so that it can serve as the delete function of a map. The host's user data
// is left alone, since the wrapper does not own it. Null is accepted.
void velkor_id_wrapper_free(void *object)
{
    auto *wrapper = static_cast<velkor_id_wrapper *>(object);
    if (!wrapper) return;
    multimap_free(wrapper->ids);
    norvane_free(wrapper);
}

// Reads the host map without changing or deleting it; on success the new map is the caller's
// through `out`. From the second check on, a failure leaves `*out` null. A type absent from the
// table gives -1, a failed read the core's own status.
int velkor_transfer_cad_sizemap(const velkor_model *model, norvane_sizemap *sizemap, norvane_cad *cad,
                                norvane_sizemap **out)
{
    if (!out) return FAILED;
    *out = nullptr;
    if (!model || !sizemap || !cad) return FAILED;
    host_map host;
    const int status = read_host_map(kSizemapKind, sizemap, &host);
    if (status != OK) return status;
    const carried_type *carried = carried_sizemap_type(host.type);
    if (!carried) return FAILED;
    return make_retargeted(kSizemapKind, model, carried->kind, cad, host, carried->callback, out);
}

int velkor_transfer_cad_element_generation_map(const velkor_model *model, norvane_element_generation_map *map,
                                               norvane_cad *cad, norvane_element_generation_map **out)
{
    if (!out) return FAILED;
    *out = nullptr;
    if (!model || !map || !cad) return FAILED;
    host_map host;
    const int status = read_host_map(kElementMapKind, map, &host);
    if (status != OK) return status;
    // Only the per-face type is carried over, because the callback passed below has the signature
    // of that type alone.
    if (host.type != NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE) return FAILED;
    return make_retargeted(kElementMapKind, model, id_kind::face, cad, host, generic(velkor_face_element_type_callback),
                           out);
}

// ---- Callbacks --------------------------------------------------------------------------------------

int velkor_point_size_callback(int32_t point_id, double *size, void *user_data)
{
    // As in the other callbacks, user_data must be the wrapper the map was made with: it is
    // dereferenced without a null check.
    const auto *w = static_cast<const velkor_id_wrapper *>(user_data);
    auto host = host_function<norvane_sizemap_iso_cad_point_function>(w);
    double *const outputs[1] = {size};
    smallest_positive_values<1>(w, point_id, outputs,
                                [&](int32_t id, double *answer) { return host(id, &answer[0], w->user_data); });
    return OK;
}

int velkor_edge_size_callback(int32_t edge_id, double t, double *size, void *user_data)
{
    const auto *w = static_cast<const velkor_id_wrapper *>(user_data);
    auto host = host_function<norvane_sizemap_iso_cad_edge_function>(w);
    double *const outputs[1] = {size};
    smallest_positive_values<1>(w, edge_id, outputs,
                                [&](int32_t id, double *answer) { return host(id, t, &answer[0], w->user_data); });
    return OK;
}

int velkor_face_size_callback(int32_t face_id, const double uv[2], double *size, void *user_data)
{
    const auto *w = static_cast<const velkor_id_wrapper *>(user_data);
    auto host = host_function<norvane_sizemap_iso_cad_face_function>(w);
    double *const outputs[1] = {size};
    smallest_positive_values<1>(w, face_id, outputs, [&](int32_t id, double *answer) {
        // A null uv is passed on as (0, 0), so the host function gets a valid pointer in either
        // case.
        const double point[2] = {uv ? uv[0] : 0.0, uv ? uv[1] : 0.0};
        return host(id, point, &answer[0], w->user_data);
    });
    return OK;
}

// Serves both the face and the edge geometric types, which share one signature; the wrapper's ids
// decide which kind of entity is meant.
int velkor_four_values_callback(int32_t id, double *first, double *second, double *third, double *fourth,
                                void *user_data)
{
    const auto *w = static_cast<const velkor_id_wrapper *>(user_data);
    auto host = host_function<norvane_sizemap_geometric_function>(w);
    double *const outputs[4] = {first, second, third, fourth};
    smallest_positive_values<4>(w, id, outputs, [&](int32_t input, double *answer) {
        return host(input, &answer[0], &answer[1], &answer[2], &answer[3], w->user_data);
    });
    return OK;
}

int velkor_point_two_values_callback(int32_t point_id, double *first, double *second, void *user_data)
{
    const auto *w = static_cast<const velkor_id_wrapper *>(user_data);
    auto host = host_function<norvane_sizemap_geometric_cad_point_function>(w);
    double *const outputs[2] = {first, second};
    smallest_positive_values<2>(w, point_id, outputs, [&](int32_t input, double *answer) {
        return host(input, &answer[0], &answer[1], w->user_data);
    });
    return OK;
}

// Unlike the size callbacks, this keeps the last successful answer whole, zeros included, so the
// two values come from one input edge. Answers (1, 5) then (3, 2) give (3, 2), not (1, 2).
int velkor_edge_two_values_callback(int32_t edge_id, double *first, double *second, void *user_data)
{
    const auto *w = static_cast<const velkor_id_wrapper *>(user_data);
    auto host = host_function<norvane_sizemap_aniso_cad_edge_function>(w);
    double kept[2] = {0.0, 0.0};
    ask_each(w, edge_id, [&](int32_t input) {
        double answer[2] = {0.0, 0.0};
        if (host(input, &answer[0], &answer[1], w->user_data) == OK) std::copy(answer, answer + 2, kept);
    });
    if (first) *first = kept[0];
    if (second) *second = kept[1];
    return OK;
}

int velkor_edge_value_set_callback(int32_t edge_id, int32_t *count, double *first, double *second, double *third,
                                   void *user_data)
{
    const auto *w = static_cast<const velkor_id_wrapper *>(user_data);
    auto host = host_function<norvane_sizemap_size_source_function>(w);
    int32_t kept_count = 0;
    double kept[3] = {0.0, 0.0, 0.0};
    ask_each(w, edge_id, [&](int32_t input) {
        int32_t n = 0;
        double answer[3] = {0.0, 0.0, 0.0};
        if (host(input, &n, &answer[0], &answer[1], &answer[2], w->user_data) != OK) return;
        // The count and its values are replaced together, so they come from the same host call; a
        // failed call leaves the previous set untouched.
        kept_count = n;
        std::copy(answer, answer + 3, kept);
    });
    if (count) *count = kept_count;
    if (first) *first = kept[0];
    if (second) *second = kept[1];
    if (third) *third = kept[2];
    return OK;
}

// The last successful answer wins, in the order of the id table; 0 is returned when no host call
// succeeds.
int velkor_edge_integer_callback(int32_t edge_id, int32_t *value, void *user_data)
{
    const auto *w = static_cast<const velkor_id_wrapper *>(user_data);
    auto host = host_function<norvane_sizemap_cad_edge_point_count_function>(w);
    int32_t kept = 0;
    ask_each(w, edge_id, [&](int32_t input) {
        int32_t answer = 0;
        if (host(input, &answer, w->user_data) == OK) kept = answer;
    });
    if (value) *value = kept;
    return OK;
}

int velkor_face_element_type_callback(int32_t face_id, int32_t *element_type, void *user_data)
{
    const auto *w = static_cast<const velkor_id_wrapper *>(user_data);
    auto host = host_function<norvane_element_generation_cad_face_function>(w);
    int32_t kept = 0;
    int status = OK;
    ask_each(w, face_id, [&](int32_t input) {
        int32_t answer = 0;
        // The status is overwritten by each call, so the callback returns that of the last one,
        // where the other callbacks return 0. If the first input face answers 2 and the second
        // fails with -1, the type is 2 and the result -1. Without a call, both are 0.
        status = host(input, &answer, w->user_data);
        if (status == OK) kept = answer;
    });
    if (element_type) *element_type = kept;
    return status;
}
