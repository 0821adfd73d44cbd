// Periodic association tables: faces and edge uses gathered into link
// classes, every two members of a class tied by a registered transformation
// each way.  Every link first computes all the maps it will register (a
// batch that owns its affine records), so that a map that cannot be
// inverted or composed leaves the tables as they were; then it enters the
// members and commits the batch.
#include <algorithm>

#include "cadprep/periodicity/periodicity_internal.h"
#include "cadprep/model/velkor_classes.h"

namespace {

// `which` of the transformation lists.
constexpr int32_t kEdgeList = 0;
// list_of tests for kEdgeList alone, so a value other than 0 selects the face list.
constexpr int32_t kFaceList = 1;

// Creation sizes of the tables.
constexpr int32_t kMemberBucketsPerKey = 20;
// Table sizes scale with the link count: 5 links give the edge-to-classes multimap a size of 15.
constexpr int32_t kEdgeClassesKeysPerLink = 3;
constexpr int32_t kSplitPieceBucketsPerKey = 4;
// Starting capacity of both lists. periodicity_grow_transform_list doubles it, so a list goes from
// 10 to 20 to 40 entries.
constexpr int32_t kTransformListCapacity = 10;
// A transformation index is rebuilt with more buckets once it holds this
// many entries per bucket: a class of k members registers k (k - 1) maps.
constexpr int32_t kIndexLoad = 4;

// ---- Transformation lists ------------------------------------------------------------

struct transform_list {
    // Each field points at the context's own variable, so growing the array or replacing the index
    // through this view is seen by the context at once, and the view stays usable afterwards.
    int32_t *count;
    int32_t *capacity;
    transform_entry **entries;
    pair_map **index;
};

transform_list list_of(periodicity_context *c, int32_t which)
{
    if (which == kEdgeList)
        return {&c->edge_transform_count, &c->edge_transform_capacity, &c->edge_transforms, &c->edge_transform_index};
    return {&c->face_transform_count, &c->face_transform_capacity, &c->face_transforms, &c->face_transform_index};
}

// Gives null when there is no context, no index, no such pair, or a position outside the list. The
// result points into the entry array, which may move when the list grows, so use it or copy it
// before registering another map.
const transform_entry *lookup(const periodicity_context *c, int32_t which, int32_t x, int32_t y)
{
    if (!c) return nullptr;
    transform_list list = list_of(const_cast<periodicity_context *>(c), which);
    if (!*list.index) return nullptr;
    const int32_t key[2] = {x, y};
    const int32_t *slot = pair_map_find(*list.index, key);
    // Freeing the lists sets their counts to zero, so this range test also rejects positions left
    // in an index whose list has been emptied.
    if (!slot || *slot < 0 || *slot >= *list.count) return nullptr;
    return &(*list.entries)[*slot];
}

// Ownership is read from the function pointer: data behind periodicity_affine_apply belongs to the
// entry and is freed, other data is borrowed and left alone. Resetting the entry makes a second
// release do nothing, which the batch destructor relies on after entries have been taken.
void release_entry(transform_entry *entry)
{
    if (entry->function == periodicity_affine_apply) norvane_free(entry->data);
    *entry = transform_entry{};
}

// Rebuilds the index with more buckets when `adding` more entries would
// load it beyond kIndexLoad per bucket; the entries keep their order.  0 or
// -5 (the index unchanged).
int make_index_room(pair_map **index, int32_t adding)
{
    const pair_map *old = *index;
    const int64_t needed = static_cast<int64_t>(old->table->count) + adding;
    // With 10 buckets, up to 40 entries fit without a rebuild. Needing 41 gives max(20, 41 / 4 +
    // 1) = 20 buckets, while needing 200 gives max(20, 51) = 51, enough for a large batch in one
    // step.
    if (needed <= static_cast<int64_t>(kIndexLoad) * old->table->buckets) return 0;
    const int64_t buckets = std::max<int64_t>(2 * static_cast<int64_t>(old->table->buckets), needed / kIndexLoad + 1);
    if (buckets > INT32_MAX || needed > INT32_MAX) return -5;
    pair_map *rebuilt = pair_map_new(static_cast<int32_t>(buckets), static_cast<int32_t>(needed));
    if (!rebuilt) return -5;
    // Table entries are numbered from 1, and the key of entry e takes the two integers at pairs +
    // 2 * e.
    for (int32_t e = 1; e <= old->table->count; ++e)
        if (!pair_map_set(rebuilt, old->table->pairs + 2 * e, old->values[e])) {
            pair_map_free(rebuilt);
            return -5;
        }
    // The old index is freed once every entry has been copied, so a failure above leaves the list
    // searchable.
    pair_map_free(*index);
    *index = rebuilt;
    return 0;
}

// ---- Owned entries and batches -------------------------------------------------------------

// An entry for a list: affine records are copied (the list owns its copy),
// other data is borrowed.  0 or -5.
int entry_copy(norvane_cad_transformation_function function, void *data, transform_entry *out)
{
    *out = {function, data};
    // A function other than the affine one is entered with the caller's data pointer as it stands,
    // so that data must stay alive as long as the registered map.
    if (function != periodicity_affine_apply) return 0;
    auto *copy = static_cast<affine_transform *>(norvane_malloc(sizeof(affine_transform)));
    if (!copy) {
        *out = transform_entry{};  // the record was only borrowed
        return -5;
    }
    *copy = *static_cast<const affine_transform *>(data);
    // From here the entry has its own record, and the caller may change or drop the one it passed,
    // such as a local variable.
    out->data = copy;
    return 0;
}

affine_transform *new_affine()
{
    return static_cast<affine_transform *>(norvane_calloc(1, sizeof(affine_transform)));
}

// The inverse as an owned affine entry.  0, -1 or -5.
int entry_inverse(velkor_model *model, norvane_cad_transformation_function function, void *data,
                  transform_entry *out)
{
    *out = transform_entry{};
    affine_transform *record = new_affine();
    if (!record) return -5;
    // Whatever function the given map uses, its inverse is stored as an affine record. Failures of
    // the call are all reported as -1, which keeps them apart from the -5 for memory.
    if (periodicity_invert_transform(model, function, data, record) != 0) {
        norvane_free(record);
        return -1;
    }
    *out = {periodicity_affine_apply, record};
    return 0;
}

// The composition (1 then 2) as an owned affine entry.  0, -1 or -5.
int entry_compose(const transform_entry &first, const transform_entry &second, transform_entry *out)
{
    *out = transform_entry{};
    affine_transform *record = new_affine();
    if (!record) return -5;
    // The order matters: `first` is applied to the point before `second`. With shifts of +2 and
    // +10 along one axis the record holds +12, and neither input entry is changed or taken over.
    if (periodicity_compose_transforms(first.function, first.data, second.function, second.data, record) != 0) {
        norvane_free(record);
        return -1;
    }
    *out = {periodicity_affine_apply, record};
    return 0;
}

// An entry owned by the code that made it, released when it goes out of
// scope unless taken.
struct owned_entry {
    transform_entry entry{};
    owned_entry() = default;
    // A copy would hold the same record pointer, and both destructors would free it.
    owned_entry(const owned_entry &) = delete;
    owned_entry &operator=(const owned_entry &) = delete;
    ~owned_entry() { release_entry(&entry); }
};

// The maps of x onto y and of y onto x, waiting to be registered.
struct pending_pair {
    // `forward` will be registered under the key (x, y) and `backward` under (y, x). The struct
    // has no destructor, so whoever holds a pair must release both entries or hand them on.
    int32_t x, y;
    transform_entry forward, backward;
};

struct pending_batch {
    periodicity_scratch<pending_pair> pairs;
    pending_batch() = default;
    pending_batch(const pending_batch &) = delete;
    pending_batch &operator=(const pending_batch &) = delete;
    // Runs on every exit path. Entries that commit moved into the list were reset there, so what
    // is released here is just what was not registered.
    ~pending_batch()
    {
        for (int32_t i = 0; i < pairs.count; ++i) {
            release_entry(&pairs[i].forward);
            release_entry(&pairs[i].backward);
        }
    }

    // Adds (x, y) with `forward`, taken over, and its inverse for (y, x).  0,
    // -1 (no inverse) or -5; `forward` is released on failure.
    int add(velkor_model *model, int32_t x, int32_t y, transform_entry forward)
    {
        pending_pair p{x, y, forward, {}};
        // entry_inverse clears its output before doing anything else, so after a failure
        // `backward` is empty and can be released below like a filled one.
        int status = entry_inverse(model, forward.function, forward.data, &p.backward);
        // The push copies the two pointers. Once it succeeds the batch owns the records and the
        // local pair must not release them; when it fails, the local pair is still the owner.
        if (status == 0 && !pairs.push(p)) status = -5;
        if (status != 0) {
            release_entry(&p.forward);
            release_entry(&p.backward);
        }
        return status;
    }
};

// Registers the batch: each pair's two maps are appended to the list and
// indexed.  The batch keeps what was not taken.  0 or -5.
int commit(periodicity_context *c, int32_t which, pending_batch *batch)
{
    if (batch->pairs.count == 0) return 0;
    transform_list list = list_of(c, which);
    const int64_t adding = 2 * static_cast<int64_t>(batch->pairs.count);
    const int32_t before = *list.count;
    // The sum is computed in 64 bits because `adding` is an int64_t, so the test itself cannot
    // overflow.
    if (before + adding > INT32_MAX) return -5;
    // Index and list are both enlarged before the first entry moves, so running out of memory in
    // either step registers nothing.
    int status = make_index_room(list.index, static_cast<int32_t>(adding));
    if (status != 0) return status;
    *list.count = before + static_cast<int32_t>(adding);
    // The growing function sizes the list from its count, so the count is raised to its final
    // value for this call and then put back. With 8 entries and a batch of 3 pairs it sees 14 and
    // doubles a capacity of 10 to 20.
    status = periodicity_grow_transform_list(c, which);
    *list.count = before;
    if (status != 0) return status;
    for (int32_t i = 0; i < batch->pairs.count; ++i) {
        pending_pair &p = batch->pairs[i];
        const int32_t keys[2][2] = {{p.x, p.y}, {p.y, p.x}};
        transform_entry *entries[2] = {&p.forward, &p.backward};
        for (int k = 0; k < 2; ++k) {
            // List positions start at 0, unlike the class numbers and the entry numbers of the
            // hash tables.
            const int32_t position = *list.count;
            (*list.entries)[position] = *entries[k];
            *entries[k] = transform_entry{};
            // The entry is counted before it is indexed: should indexing fail, the list already
            // owns the record and frees it with the rest.
            ++*list.count;
            if (!pair_map_set(*list.index, keys[k], position)) return -5;
        }
    }
    return 0;
}

// ---- Classes ----------------------------------------------------------------------------

int32_t class_of(const int_map *map, int32_t key)
{
    // 0 can stand for "no class" because the class counters are incremented before use, which
    // makes 1 the first class number.
    int32_t value = 0;
    return map && int_map_find(map, key, &value) ? value : 0;
}

// The key is the edge together with the face that uses it, so one edge can belong to different
// classes through different faces.
int32_t use_class_of(pair_map *map, int32_t edge, int32_t face)
{
    const int32_t key[2] = {edge, face};
    const int32_t *slot = map ? pair_map_find(map, key) : nullptr;
    return slot ? *slot : 0;
}

// The tables of one kind that the generic steps use.
struct link_kind {
    // The pointers are borrowed from the context at the time of the call. The transformation index
    // is left out because commit may replace it; it is read through list_of each time.
    int_map *class_map;
    multimap *members;
    int32_t which;
};

link_kind face_kind(periodicity_context *c) { return {c->face_link_class, c->face_link_members, kFaceList}; }
link_kind edge_kind(periodicity_context *c) { return {c->edge_link_class, c->edge_link_members, kEdgeList}; }

// The maps that bring a new member n into the class `c` of k, given T of a
// onto b (n is a or b, k the other): K of k onto n and N of n onto k, and
// for every other member m, (m, k) followed by K.  0, -1 or -5.
int join_batch(velkor_model *model, const link_kind &kind, int32_t n, int32_t k, int32_t c, bool n_is_a,
               norvane_cad_transformation_function function, void *data, pending_batch *batch)
{
    periodicity_context *context = periodicity_of(model);
    owned_entry inverse;
    // The given map is inverted once, up front. If that fails, nothing has been added to the batch
    // and no table has been touched.
    int status = entry_inverse(model, function, data, &inverse.entry);
    if (status != 0) return status;
    const transform_entry given{function, data};
    // T takes a onto b. When the new member is b, T itself is the map K from k onto n; when it is
    // a, T goes from n onto k and K is the inverse.
    const transform_entry &K = n_is_a ? inverse.entry : given;
    const transform_entry &N = n_is_a ? given : inverse.entry;
    periodicity_scratch<int32_t> members;
    if (!periodicity_multimap_values(kind.members, c, &members)) return -5;
    for (int32_t i = 0; i < members.count; ++i) {
        const int32_t m = members[i];
        // An edge can already be a member through its use by another face, and it needs no map
        // onto itself.
        if (m == n) continue;
        if (m == k) {
            // Both directions are at hand, so they are copied instead of going through add, which
            // would invert K again. This also registers T exactly as given, even when it is a
            // caller's function with borrowed data.
            pending_pair p{k, n, {}, {}};
            status = entry_copy(K.function, K.data, &p.forward);
            if (status == 0) status = entry_copy(N.function, N.data, &p.backward);
            if (status == 0 && !batch->pairs.push(p)) status = -5;
            if (status != 0) {
                release_entry(&p.forward);
                release_entry(&p.backward);
                return status;
            }
            continue;
        }
        // Nothing is registered while the batch is built, so the pointer stays valid through the
        // composition below. A pair of members without a map breaks the rule of the tables and
        // ends the link with -1.
        const transform_entry *to_k = lookup(context, kind.which, m, k);
        if (!to_k) return -1;
        transform_entry composed{};
        // If m goes onto k by +5 and k onto n by +10, m goes onto n by +15, and add derives the
        // -15 for the way back. Joining a class of 3 this way gives 3 pairs, which takes the list
        // from 6 maps to 12.
        status = entry_compose(*to_k, K, &composed);
        if (status == 0) status = batch->add(model, m, n, composed);
        if (status != 0) return status;
    }
    return 0;
}

// The maps between every member x of class ca (holding a) and every member y
// of class cb (holding b): (x, a), then T, then (b, y).  0, -1 or -5.
int merge_batch(velkor_model *model, const link_kind &kind, int32_t a, int32_t b, int32_t ca, int32_t cb,
                norvane_cad_transformation_function function, void *data, pending_batch *batch)
{
    periodicity_context *context = periodicity_of(model);
    periodicity_scratch<int32_t> xs, ys;
    if (!periodicity_multimap_values(kind.members, ca, &xs) || !periodicity_multimap_values(kind.members, cb, &ys))
        return -5;
    const transform_entry given{function, data};
    // Classes of 2 and 3 members give 6 pairs, or 12 new maps. With the 2 and 6 maps they already
    // had, the merged class of 5 reaches the full 5 * 4 = 20.
    for (int32_t i = 0; i < xs.count; ++i)
        for (int32_t j = 0; j < ys.count; ++j) {
            const int32_t x = xs[i], y = ys[j];
            // The same edge may sit in both classes through different faces; a map onto itself is
            // not registered.
            if (x == y) continue;
            // Holds the product of (x, a) and T for this one pair and frees it at the end of the
            // pass. `start` may point into it, so it must outlive the steps below.
            owned_entry head;
            const transform_entry *start = &given;
            int status = 0;
            if (x != a) {
                const transform_entry *to_a = lookup(context, kind.which, x, a);
                if (!to_a) return -1;
                status = entry_compose(*to_a, given, &head.entry);
                if (status != 0) return status;
                start = &head.entry;
            }
            transform_entry forward{};
            // No map of b onto itself can be counted on, so the end of the chain is copied instead
            // of composed. The copy gives the batch its own affine record, separate from the one
            // in `head`. For other members, +2 to a, +10 by T and +3 from b to y make +15.
            if (y == b) {
                status = entry_copy(start->function, start->data, &forward);
            } else {
                const transform_entry *from_b = lookup(context, kind.which, b, y);
                if (!from_b) return -1;
                status = entry_compose(*start, *from_b, &forward);
            }
            if (status == 0) status = batch->add(model, x, y, forward);
            if (status != 0) return status;
        }
    return 0;
}

// Compares T with the registered map of (a, b): 0 when their linear parts
// agree, 1 when not, -1 when none is registered or a call fails.
int compare_registered(velkor_model *model, int32_t which, int32_t a, int32_t b,
                       norvane_cad_transformation_function function, void *data)
{
    const transform_entry *known = lookup(periodicity_of(model), which, a, b);
    if (!known) return -1;
    return periodicity_same_linear_part(function, data, known->function, known->data, periodicity_tolerance(model));
}

// Moves every member of class `from` under class `to` in the member
// multimap and the class map (entries of the class map that named `from`).
int fold_members(link_kind kind, int32_t from, int32_t to)
{
    // The members are collected first, since the loops below change the multimap that would
    // otherwise be walked.
    periodicity_scratch<int32_t> moved;
    if (!periodicity_multimap_values(kind.members, from, &moved)) return -5;
    for (int32_t i = 0; i < moved.count; ++i) {
        if (!multimap_insert(kind.members, &to, &moved[i])) return -5;
        // The class map names one class per edge although an edge can be listed in several. An
        // entry that names a third class is left as it is.
        if (class_of(kind.class_map, moved[i]) == from && !int_map_set(kind.class_map, moved[i], to)) return -5;
    }
    // Removal waits until every insertion has succeeded, so a failure above leaves the members
    // listed under the old class.
    for (int32_t i = 0; i < moved.count; ++i) multimap_remove(kind.members, &from, &moved[i]);
    return 0;
}

// ---- Edge uses ------------------------------------------------------------------------------

// The orientation of the use in its class: +1, -1, or 0 when the class does
// not list it.
int32_t use_orientation(multimap *uses, int32_t c, int32_t edge, int32_t face)
{
    for (int32_t s : {1, -1}) {
        const int32_t triple[3] = {edge, face, s};
        if (triple_multimap_find(uses, &c, triple)) return s;
    }
    return 0;
}

// Enters the use (edge, face) with its orientation into class c: use class,
// uses, edge class, members, classes of the edge.  0 or -5.
int enter_use(periodicity_context *context, int32_t c, int32_t edge, int32_t face, int32_t orientation)
{
    // Five tables describe one use and must agree. edge_link_class holds a single class per edge,
    // the last one set, while edge_link_classes_of_edge keeps every class the edge takes part in.
    // A failure partway leaves the earlier entries in place.
    const int32_t use[2] = {edge, face};
    const int32_t triple[3] = {edge, face, orientation};
    if (!pair_map_set(context->edge_use_class, use, c) || !triple_multimap_insert(context->edge_link_uses, &c, triple) ||
        !int_map_set(context->edge_link_class, edge, c) || !multimap_insert(context->edge_link_members, &c, &edge) ||
        !multimap_insert(context->edge_link_classes_of_edge, &edge, &c))
        return -5;
    return 0;
}

// +1 when the edge is its curve class's representative, else the sign of
// its orientation against the representative's record; 0 when a record is
// missing.
int32_t representative_factor(const velkor_model *model, int32_t edge)
{
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge);
    if (!curve) return 0;
    // Settled before the entity records are looked up, so a representative gets its factor even
    // without a record.
    if (curve->id == edge) return 1;
    const velkor_entity *self = velkor_entity_of(model, edge);
    const velkor_entity *rep = velkor_entity_of(model, curve->id);
    if (!self || !rep || self->kind != VELKOR_ENTITY_EDGE || rep->kind != VELKOR_ENTITY_EDGE || !self->record ||
        !rep->record)
        return 0;
    return velkor_curve_orientation(static_cast<const velkor_edge *>(self->record),
                                    static_cast<const velkor_edge *>(rep->record)) > 0
               ? 1
               : -1;
}

// The uses of class `from` move to class `to`, their orientations negated
// when `negate`; the classes of their edges follow.  0 or -5.
int fold_uses(periodicity_context *context, int32_t from, int32_t to, bool negate)
{
    // Flat list of edge, face and orientation, three integers per use, taken before the multimap
    // is changed.
    periodicity_scratch<int32_t> triples;
    multimap *uses = context->edge_link_uses;
    multimap_iter it{uses, 0, 0, 0};
    multimap_iter_begin(&it, &from);
    // Entry numbers start at 1, so 0 ends the walk.
    for (int32_t e = multimap_iter_next(&it); e; e = multimap_iter_next(&it))
        for (int k = 0; k < 3; ++k)
            if (!triples.push(uses->values[3 * static_cast<size_t>(e) + k])) return -5;
    for (int32_t i = 0; i < triples.count; i += 3) {
        // With `negate`, the use (12, 4, 1) is entered in the new class as (12, 4, -1). The first
        // two integers also serve as the (edge, face) key of the use class map.
        const int32_t moved[3] = {triples[i], triples[i + 1], negate ? -triples[i + 2] : triples[i + 2]};
        if (!triple_multimap_insert(uses, &to, moved) || !pair_map_set(context->edge_use_class, moved, to)) return -5;
        if (!multimap_insert(context->edge_link_classes_of_edge, &moved[0], &to)) return -5;
    }
    for (int32_t i = 0; i < triples.count; i += 3) {
        // The old entry is removed by its original triple; the negated one would not match it.
        triple_multimap_remove(uses, &from, &triples[i]);
        multimap_remove(context->edge_link_classes_of_edge, &triples[i], &from);
    }
    return 0;
}

// The pointers are cleared because tables_ready tests them and periodicity_init_tables frees
// before it creates. The edge transformation entries are not released here but in
// periodicity_free_transform_lists.
void free_edge_tables(periodicity_context *c)
{
    pair_map_free(c->edge_use_class);
    multimap_free(c->edge_link_uses);
    int_map_free(c->edge_link_class);
    multimap_free(c->edge_link_members);
    multimap_free(c->edge_link_classes_of_edge);
    pair_map_free(c->edge_transform_index);
    c->edge_use_class = nullptr;
    c->edge_link_uses = nullptr;
    c->edge_link_class = nullptr;
    c->edge_link_members = nullptr;
    c->edge_link_classes_of_edge = nullptr;
    c->edge_transform_index = nullptr;
}

// Faces and edges are tested apart because the face tables are created only when face
// specifications are declared; without them face links are refused while edge links can still be
// made.
bool tables_ready(const periodicity_context *c, bool faces)
{
    if (!c) return false;
    if (faces) return c->face_link_class && c->face_link_members && c->face_transform_index && c->face_transforms;
    return c->edge_use_class && c->edge_link_uses && c->edge_link_class && c->edge_link_members &&
           c->edge_link_classes_of_edge && c->edge_transform_index && c->edge_transforms;
}

// The entries start out zeroed, and a failed allocation leaves a capacity of 0 to match the null
// array.
int new_transform_list(transform_entry **entries, int32_t *count, int32_t *capacity)
{
    *entries = static_cast<transform_entry *>(norvane_calloc(kTransformListCapacity, sizeof(transform_entry)));
    *count = 0;
    *capacity = *entries ? kTransformListCapacity : 0;
    return *entries ? 0 : -5;
}

}  // namespace

// ---- Tables ---------------------------------------------------------------------------------

int periodicity_init_tables(velkor_model *model, int full)
{
    periodicity_context *c = periodicity_of(model);
    if (!c) return -1;
    // Existing links are dropped first, so the function can be called again, but class numbers and
    // transformation pointers obtained earlier no longer hold.
    periodicity_free_tables(model);
    const int32_t n = c->face_spec_declared, m = c->link_capacity;
    bool ok = true;
    if (n > 0) {
        c->face_link_class = int_map_new(n, n);
        c->face_link_members = multimap_new_sized(n, n, kMemberBucketsPerKey, kMemberBucketsPerKey);
        c->face_transform_index = pair_map_new(n, n);
        ok = c->face_link_class && c->face_link_members && c->face_transform_index;
    }
    // Edge tables are also needed when just faces are declared. The link capacity may then be 0,
    // so the sizes are raised to at least 1.
    if (ok && (m > 0 || n > 0)) {
        const int32_t links = std::max(m, 1);
        c->edge_use_class = pair_map_new(links, links);
        c->edge_transform_index = pair_map_new(links, links);
        c->edge_link_uses = triple_multimap_new(links, links);
        c->edge_link_classes_of_edge = multimap_new(kEdgeClassesKeysPerLink * links, kEdgeClassesKeysPerLink * links);
        c->edge_link_members = multimap_new_sized(links, links, kMemberBucketsPerKey, kMemberBucketsPerKey);
        c->edge_link_class = int_map_new(links, links);
        ok = c->edge_use_class && c->edge_transform_index && c->edge_link_uses && c->edge_link_classes_of_edge &&
             c->edge_link_members && c->edge_link_class;
    }
    ok = ok && new_transform_list(&c->face_transforms, &c->face_transform_count, &c->face_transform_capacity) == 0 &&
         new_transform_list(&c->edge_transforms, &c->edge_transform_count, &c->edge_transform_capacity) == 0;
    // Split pieces, split origins and association distances are rebuilt on a full call alone.
    // periodicity_free_tables does not touch them, so they survive a call with `full` at 0.
    if (ok && full) {
        multimap_free(c->split_pieces);
        int_map_free(c->split_origin);
        norvane_free(c->association_distances);
        const int32_t links = std::max(m, 1);
        c->split_pieces = multimap_new_sized(links, links, kSplitPieceBucketsPerKey, kSplitPieceBucketsPerKey);
        c->split_origin = int_map_new(links, links);
        // Two distances for each declared face specification and each link: 3 and 4 give 14 slots,
        // and none at all still gives 1. The sum is formed in size_t to avoid 32-bit overflow.
        const size_t slots = std::max<size_t>(2 * (static_cast<size_t>(n) + static_cast<size_t>(m)), 1);
        c->association_distances = static_cast<double *>(norvane_calloc(slots, sizeof(double)));
        c->association_capacity = c->association_distances ? static_cast<int32_t>(slots) : 0;
        c->association_distance_max = 0.0;
        c->association_count = 0;
        ok = c->split_pieces && c->split_origin && c->association_distances;
    }
    // A failure leaves the tables created so far in the context, for the caller to free.
    return ok ? 0 : -5;
}

void periodicity_free_transform_lists(periodicity_context *c)
{
    if (!c) return;
    for (int32_t which : {kEdgeList, kFaceList}) {
        transform_list list = list_of(c, which);
        // The entries own their affine records, so these must be released before the array that
        // points to them. The indexes are left to the caller.
        for (int32_t i = 0; *list.entries && i < *list.count; ++i) release_entry(&(*list.entries)[i]);
        norvane_free(*list.entries);
        *list.entries = nullptr;
        *list.count = *list.capacity = 0;
    }
}

void periodicity_free_tables(velkor_model *model)
{
    periodicity_context *c = periodicity_of(model);
    if (!c) return;
    int_map_free(c->face_link_class);
    multimap_free(c->face_link_members);
    pair_map_free(c->face_transform_index);
    c->face_link_class = nullptr;
    c->face_link_members = nullptr;
    c->face_transform_index = nullptr;
    free_edge_tables(c);
    periodicity_free_transform_lists(c);
    // Class numbering restarts, so the next class created is number 1 again.
    c->link_counter = c->edge_link_class_count = c->face_link_class_count = 0;
}

int periodicity_grow_transform_list(periodicity_context *c, int32_t which)
{
    if (!c) return -1;
    transform_list list = list_of(c, which);
    // Starting from at least 1 lets the doubling end for a list without capacity, and 64 bits keep
    // it from overflowing before the INT32_MAX test.
    int64_t capacity = std::max(*list.capacity, 1);
    while (capacity < *list.count) capacity *= 2;
    if (capacity == *list.capacity) return 0;
    if (capacity > INT32_MAX) return -5;
    void *grown = norvane_realloc(*list.entries, static_cast<size_t>(capacity) * sizeof(transform_entry));
    if (!grown) return -5;
    *list.entries = static_cast<transform_entry *>(grown);
    // Slots past the old capacity come back uninitialized from a reallocation, so they are set to
    // empty entries.
    for (int64_t i = *list.capacity; i < capacity; ++i) (*list.entries)[i] = transform_entry{};
    *list.capacity = static_cast<int32_t>(capacity);
    return 0;
}

velkor_face *periodicity_find_face(const velkor_model *model, int32_t cad_face_id)
{
    const periodicity_context *c = periodicity_of(model);
    // The index stores face numbers counted from 1, which leaves 0 for an unknown id; the model's
    // faces are addressed from 0, hence the subtraction below.
    const int32_t number = c ? class_of(c->face_index, cad_face_id) : 0;
    return number ? velkor_model_face(model, number - 1) : nullptr;
}

const transform_entry *periodicity_face_transform(const periodicity_context *context, int32_t x, int32_t y)
{
    return lookup(context, kFaceList, x, y);
}

const transform_entry *periodicity_edge_transform(const periodicity_context *context, int32_t x, int32_t y)
{
    return lookup(context, kEdgeList, x, y);
}

// ---- Faces -----------------------------------------------------------------------------------

int periodicity_link_faces(velkor_model *model, int32_t a, int32_t b, norvane_cad_transformation_function function,
                           void *data)
{
    periodicity_context *c = periodicity_of(model);
    if (!tables_ready(c, true) || !function || a == b) return -1;
    const link_kind kind = face_kind(c);
    // The two class numbers choose the case: two different classes are merged, one shared class is
    // checked for agreement, no class starts a new one, and a single class takes in the other
    // face.
    const int32_t ca = class_of(c->face_link_class, a), cb = class_of(c->face_link_class, b);
    if (ca && cb && ca != cb) return periodicity_merge_face_classes(model, a, b, ca, cb, function, data);
    if (ca && cb) {
        // Both faces are already tied, directly or through other members, so nothing is
        // registered. The link succeeds when the new map agrees with the known one and is refused
        // otherwise.
        const int same = compare_registered(model, kFaceList, a, b, function, data);
        if (same == 1) periodicity_note(model, kPeriodicityRefusalVerbosity, "cyclic face periodicity : not allowed\n");
        return same == 0 ? 0 : -1;
    }
    pending_batch batch;
    int status = 0;
    int32_t joined = 0, target = 0;
    if (!ca && !cb) {
        transform_entry forward{};
        status = entry_copy(function, data, &forward);
        // The batch is completed before the class counter moves, so a map without an inverse uses
        // up no class number.
        if (status == 0) status = batch.add(model, a, b, forward);
        if (status != 0) return status;
        target = ++c->face_link_class_count;
        if (!int_map_set(c->face_link_class, a, target) || !multimap_insert(c->face_link_members, &target, &a)) return -5;
        joined = b;
    } else {
        // Exactly one of the two faces has a class here. After a link of 1 and 2 has made class 1,
        // linking 1 to 3 gives `joined` 3 and `target` 1, and the batch holds (1, 3) from T and
        // (2, 3) from the map of 2 onto 1 followed by T.
        const bool n_is_a = ca == 0;
        joined = n_is_a ? a : b;
        target = n_is_a ? cb : ca;
        status = join_batch(model, kind, joined, n_is_a ? b : a, target, n_is_a, function, data, &batch);
        if (status != 0) return status;
    }
    if (!int_map_set(c->face_link_class, joined, target) || !multimap_insert(c->face_link_members, &target, &joined))
        return -5;
    return commit(c, kFaceList, &batch);
}

int periodicity_merge_face_classes(velkor_model *model, int32_t a, int32_t b, int32_t class_a, int32_t class_b,
                                   norvane_cad_transformation_function function, void *data)
{
    periodicity_context *c = periodicity_of(model);
    if (!tables_ready(c, true) || !function || class_a == class_b) return -1;
    const link_kind kind = face_kind(c);
    pending_batch batch;
    // The maps are computed while the two classes are still apart, because merge_batch pairs the
    // members of one with those of the other.
    int status = merge_batch(model, kind, a, b, class_a, class_b, function, data, &batch);
    if (status == 0) status = commit(c, kFaceList, &batch);
    // The smaller class number survives: merging 2 and 5 moves the members of 5 into 2. Number 5
    // is not handed out again, since the counter stays where it is.
    if (status == 0) status = fold_members(kind, std::max(class_a, class_b), std::min(class_a, class_b));
    return status;
}

// ---- Edges -----------------------------------------------------------------------------------

int periodicity_link_edges(velkor_model *model, int32_t edge_a, int32_t face_a, int32_t edge_b, int32_t face_b,
                           norvane_cad_transformation_function function, void *data, int32_t orientation,
                           int32_t correct_orientation)
{
    periodicity_context *c = periodicity_of(model);
    if (!tables_ready(c, false) || !function) return -1;
    if (edge_a == edge_b && face_a == face_b) return 0;  // a use with itself: nothing to tie
    // Any value other than 1 counts as reversed.
    int32_t o = orientation == 1 ? 1 : -1;
    if (correct_orientation) {
        const int32_t fa = representative_factor(model, edge_a), fb = representative_factor(model, edge_b);
        if (!fa || !fb) return -1;
        // Turns the orientation between the two edges into one between the representatives of
        // their curves. If edge_a runs against its representative and edge_b along its own,
        // factors of -1 and 1 turn a given 1 into -1.
        o = fa * fb * o;
    }
    const int32_t ua = use_class_of(c->edge_use_class, edge_a, face_a);
    const int32_t ub = use_class_of(c->edge_use_class, edge_b, face_b);
    if (ua && ub && ua != ub)
        return periodicity_merge_edge_classes(model, edge_a, face_a, edge_b, face_b, o, ua, ub, function, data);
    if (ua && ub) {
        const int same = compare_registered(model, kEdgeList, edge_a, edge_b, function, data);
        // Agreement (0) and a failed comparison (-1) are returned as they are; only a real
        // difference goes on to the cyclic case.
        if (same != 1) return same;
        // In recovery mode the difference is tolerated with a warning, and the map registered
        // first stays in force.
        if (c->recovery_mode) {
            periodicity_note(model, kPeriodicityWarningVerbosity, "warning, may have a cyclic periodicity\n");
            return 0;
        }
        periodicity_note(model, kPeriodicityRefusalVerbosity, "cyclic edge periodicity : not allowed\n");
        return -1;
    }
    pending_batch batch;
    int status = 0;
    if (!ua && !ub) {
        transform_entry forward{};
        status = entry_copy(function, data, &forward);
        if (status == 0) status = batch.add(model, edge_a, edge_b, forward);
        if (status != 0) return status;
        const int32_t target = ++c->edge_link_class_count;
        // The first use sets the reference direction of the class with +1, and the orientations of
        // later uses are relative to it.
        status = enter_use(c, target, edge_a, face_a, 1);
        if (status == 0) status = enter_use(c, target, edge_b, face_b, o);
        return status == 0 ? commit(c, kEdgeList, &batch) : status;
    }
    const bool n_is_a = ua == 0;
    const int32_t target = n_is_a ? ub : ua;
    const int32_t linked_edge = n_is_a ? edge_b : edge_a, linked_face = n_is_a ? face_b : face_a;
    const int32_t new_edge = n_is_a ? edge_a : edge_b, new_face = n_is_a ? face_a : face_b;
    const int32_t linked_orientation = use_orientation(c->edge_link_uses, target, linked_edge, linked_face);
    if (!linked_orientation) return -1;
    // The batch is computed before the new use is entered, because join_batch reads the members of
    // the class as they stand and needs their maps onto the linked edge.
    status = join_batch(model, edge_kind(c), new_edge, linked_edge, target, n_is_a, function, data, &batch);
    // `o` relates the new use to the linked one, not to the class, so the two signs are
    // multiplied: a linked use of -1 and an `o` of -1 enter the new use as +1.
    if (status == 0) status = enter_use(c, target, new_edge, new_face, linked_orientation * o);
    return status == 0 ? commit(c, kEdgeList, &batch) : status;
}

int periodicity_merge_edge_classes(velkor_model *model, int32_t edge_a, int32_t face_a, int32_t edge_b,
                                   int32_t face_b, int32_t orientation, int32_t class_a, int32_t class_b,
                                   norvane_cad_transformation_function function, void *data)
{
    periodicity_context *c = periodicity_of(model);
    if (!tables_ready(c, false) || !function || class_a == class_b) return -1;
    const int32_t sa = use_orientation(c->edge_link_uses, class_a, edge_a, face_a);
    const int32_t sb = use_orientation(c->edge_link_uses, class_b, edge_b, face_b);
    if (!sa || !sb) return -1;
    const link_kind kind = edge_kind(c);
    pending_batch batch;
    int status = merge_batch(model, kind, edge_a, edge_b, class_a, class_b, function, data, &batch);
    if (status == 0) status = commit(c, kEdgeList, &batch);
    const int32_t from = std::max(class_a, class_b), to = std::min(class_a, class_b);
    // In the merged class the product of the two signs must equal the link's orientation. With sa
    // = 1, sb = -1 and orientation 1 the product is -1, so the uses of the class that moves are
    // negated. Flipping either class changes the product's sign, so it does not matter which of
    // them moves.
    const bool negate = sa * sb != (orientation == 1 ? 1 : -1);
    if (status == 0) status = fold_uses(c, from, to, negate);
    if (status == 0) status = fold_members(kind, from, to);
    return status;
}

int periodicity_relink_edge_class(velkor_model *model, int32_t link_class, const int_map *curve_class_map)
{
    periodicity_context *c = periodicity_of(model);
    if (!tables_ready(c, false) || !curve_class_map) return -1;
    // The edges of the class can also belong to other classes through other faces. All of those
    // are gathered without repeats, so that each one is linked again for the current edges.
    periodicity_scratch<int32_t> members, classes;
    if (!periodicity_multimap_values(c->edge_link_members, link_class, &members)) return -5;
    for (int32_t i = 0; i < members.count; ++i) {
        periodicity_scratch<int32_t> of_edge;
        if (!periodicity_multimap_values(c->edge_link_classes_of_edge, members[i], &of_edge)) return -5;
        for (int32_t k = 0; k < of_edge.count; ++k)
            if (std::find(classes.items, classes.items + classes.count, of_edge[k]) == classes.items + classes.count &&
                !classes.push(of_edge[k]))
                return -5;
    }
    for (int32_t i = 0; i < classes.count; ++i) {
        // The uses as they stand before any of them is linked again.
        periodicity_scratch<int32_t> uses;
        multimap_iter it{c->edge_link_uses, 0, 0, 0};
        multimap_iter_begin(&it, &classes[i]);
        for (int32_t e = multimap_iter_next(&it); e; e = multimap_iter_next(&it))
            for (int k = 0; k < 3; ++k)
                if (!uses.push(c->edge_link_uses->values[3 * static_cast<size_t>(e) + k])) return -5;
        if (uses.count == 0) continue;
        // The first use serves as the hub: every other use of the class is linked to it, and the
        // linking functions derive the remaining maps.
        const int32_t a = uses[0], face_a = uses[1], sa = uses[2];
        const velkor_curve_class *class_a = velkor_curve_class_of(model, a);
        int32_t a_now = 0;
        // The map is keyed by the id of the curve class of the old edge. A curve without an entry
        // ends the call with -1, and links made before that point remain.
        if (!class_a || !int_map_find(curve_class_map, class_a->id, &a_now)) return -1;
        for (int32_t u = 3; u < uses.count; u += 3) {
            const int32_t b = uses[u], face_b = uses[u + 1], sb = uses[u + 2];
            // The map is looked up under the old edge numbers, while the new link below is made
            // under the current ones with the same faces.
            const transform_entry *registered = lookup(c, kEdgeList, a, b);
            const velkor_curve_class *class_b = velkor_curve_class_of(model, b);
            int32_t b_now = 0;
            if (!registered || !class_b || !int_map_find(curve_class_map, class_b->id, &b_now)) return -1;
            // The list may move while the link registers: take the entry by value.
            const transform_entry map = *registered;
            // Both signs are relative to the class, so their product is the orientation of b
            // against a. The 0 turns the correction by curve representatives off, so the product
            // is used as it is.
            const int status = periodicity_link_edges(model, a_now, face_a, b_now, face_b, map.function, map.data,
                                                      sa * sb, 0);
            if (status != 0) return status;
        }
    }
    return 0;
}

// ---- First association -----------------------------------------------------------------------

int periodicity_associate_faces(velkor_model *model)
{
    if (!model) return -1;
    periodicity_context *c = periodicity_of(model);
    // A model without a periodicity context has nothing to associate, which counts as success.
    if (!c) return 0;
    int status = periodicity_init_tables(model, 0);
    affine_transform identity;
    // A local record is enough, since the link copies affine data into entries of its own.
    affine_transform_set_identity(&identity);
    for (int32_t r = 0; status == 0 && r < c->face_record_count; ++r) {
        const periodicity_record &record = c->face_records[r];
        if (!record.valid) continue;
        const int_hash *side1 = record.side_ids[0], *side2 = record.side_ids[1];
        // The hash keys are numbered from 1. The first face of side 1 becomes the hub to which the
        // other faces of the record are linked.
        const velkor_face *first = side1 && side1->count ? periodicity_find_face(model, side1->keys[1]) : nullptr;
        if (!first) {
            status = -1;
            break;
        }
        // The transformation carries side 1 onto side 2, so it serves unchanged for each face of
        // side 2. If it is not an affine record, its data stays borrowed from the face record.
        for (int32_t i = 1; status == 0 && i <= side2->count; ++i) {
            const velkor_face *face = periodicity_find_face(model, side2->keys[i]);
            status = face ? periodicity_link_faces(model, first->number, face->number, record.transform,
                                                   record.transform_data)
                          : -1;
        }
        // Other faces of side 1 lie on the same side as the hub, so the identity ties them to it,
        // and their maps onto side 2 follow by composition. With faces 1 and 2 on side 1 and 3 and
        // 4 on side 2, the links (1, 3), (1, 4) and (1, 2) bring a new class to 2, 6 and then 12
        // maps.
        for (int32_t i = 2; status == 0 && i <= side1->count; ++i) {
            const velkor_face *face = periodicity_find_face(model, side1->keys[i]);
            status = face ? periodicity_link_faces(model, first->number, face->number, periodicity_affine_apply,
                                                   &identity)
                          : -1;
        }
    }
    // One failing record discards the links of the earlier ones too, so the caller finds either
    // the whole association or empty tables.
    if (status != 0) periodicity_free_tables(model);
    return status;
}
