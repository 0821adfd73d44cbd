// Periodicity declarations of a model: pairs by id (faces, edges, points),
// stored symmetrically in hash tables of id -> list, and multiple
// periodicities (two id lists and a transformation).
#include <cstring>

#include "suite/cad_internal.h"

namespace {

// Overload for plain face ids, so that contains and add_entries work on all three kinds of list.
bool same(const int32_t &a, const int32_t &b) { return a == b; }
// Orientation is part of the comparison, so the same pair of edges declared again with another
// orientation becomes a further entry instead of a duplicate.
bool same(const nv_cad_edge_periodicity &a, const nv_cad_edge_periodicity &b)
{
    return a.face == b.face && a.partner_face == b.partner_face && a.partner_edge == b.partner_edge &&
           a.orientation == b.orientation;
}
bool same(const nv_cad_point_periodicity &a, const nv_cad_point_periodicity &b)
{
    return a.edge == b.edge && a.partner_edge == b.partner_edge && a.partner_point == b.partner_point;
}

// Linear search through one key's list; the element type picks the overload of same. Adding an
// entry therefore costs time in proportion to the partners already stored under its key.
template <class E>
bool contains(const nv_array<E> *list, const E &entry)
{
    for (int32_t i = 0; i < list->count; ++i)
        if (same(list->items[i], entry)) return true;
    return false;
}

// Adds entry1 under key1 and entry2 under key2, each unless it is there
// already.  All or nothing: on failure the table is as before.
template <class E>
int add_entries(nv_id_map<nv_array<E>> *table, int32_t key1, const E &entry1, int32_t key2, const E &entry2)
{
    // Room for two new keys first: the insertions below then neither fail nor
    // move existing slots.
    if (!nv_id_map_reserve(table, table->count + 2)) return -5;
    // These flags record which keys are new, so that the failure path removes just those and keeps
    // keys that already had entries.
    bool inserted1 = false;
    bool inserted2 = false;
    nv_array<E> *list1 = nv_id_map_get_or_insert(table, key1, nv_array<E>{}, &inserted1);
    // If both keys are equal, this finds the list inserted or found just above: list2 equals list1
    // and inserted2 stays false.
    nv_array<E> *list2 = nv_id_map_get_or_insert(table, key2, nv_array<E>{}, &inserted2);
    const bool need1 = !contains(list1, entry1);
    // With one shared list, contains cannot see entry1 yet because nothing has been pushed, so the
    // two entries are also compared with each other. Pairing face 7 with itself gives the entry 7
    // twice: need1 is true, need2 becomes false, and 7 is stored once.
    const bool need2 = !contains(list2, entry2) && !(list1 == list2 && need1 && same(entry1, entry2));
    bool ok;
    if (list1 == list2) {
        // A shared list needs room for both entries in one request. Two separate requests for
        // count + 1 would each ask for the same single place.
        ok = nv_array_reserve(list1, list1->count + (need1 ? 1 : 0) + (need2 ? 1 : 0));
    } else {
        ok = (!need1 || nv_array_reserve(list1, list1->count + 1)) &&
             (!need2 || nv_array_reserve(list2, list2->count + 1));
    }
    if (!ok) {
        // Keys inserted here go again (with any room reserved in their list).
        if (inserted1) nv_array_free(list1);
        // The test against list1 keeps a shared list from being freed twice. Both lists are freed
        // before the first erase, because list1 and list2 point into the table that the erase
        // changes.
        if (inserted2 && list2 != list1) nv_array_free(list2);
        if (inserted1) nv_id_map_erase(table, key1);
        if (inserted2 && key2 != key1) nv_id_map_erase(table, key2);
        return -5;
    }
    // Room was reserved above, so these pushes need no check, and either both directions are
    // stored or neither is.
    if (need1) nv_array_push(list1, entry1);
    if (need2) nv_array_push(list2, entry2);
    return 0;
}

template <class E>
void free_table(nv_id_map<nv_array<E>> *table)
{
    // Used slots may lie anywhere in the hash table, so the loop runs over the capacity and not
    // over the count. Each list's storage must go before the table that holds it.
    for (int32_t k = 0; k < table->capacity; ++k)
        if (table->slots[k].used) nv_array_free(&table->slots[k].value);
    nv_id_map_free(table);
}

// A key without entries has count 0 and is not an error, so callers can loop from 1 to the count
// without checking first that the id is known.
template <class E>
int list_count(const nv_id_map<nv_array<E>> *table, int32_t key, int32_t *count)
{
    const nv_array<E> *list = nv_id_map_find(table, key);
    if (count) *count = list ? list->count : 0;
    return 0;
}

// Returns null for an unknown key or for an index outside 1 to the count. The pointer leads into
// the table itself and can go stale with the next addition, so the getters copy the fields out at
// once.
template <class E>
const E *list_entry(const nv_id_map<nv_array<E>> *table, int32_t key, int32_t index)
{
    const nv_array<E> *list = nv_id_map_find(table, key);
    if (!list || index < 1 || index > list->count) return nullptr;
    return &list->items[index - 1];
}

// Takes copies of both id arrays, so the caller may free its own after the call; the function and
// user_data pointers are stored as given. The two lists may differ in length, and a null array is
// accepted if its count is 0.
int add_multiple(nv_array<nv_cad_multiple_periodicity> *list, const int32_t *ids1, int32_t count1,
                 const int32_t *ids2, int32_t count2, norvane_cad_transformation_function function,
                 void *user_data)
{
    if (count1 < 0 || count2 < 0 || (count1 > 0 && !ids1) || (count2 > 0 && !ids2)) return -1;
    nv_cad_multiple_periodicity entry{};
    bool ok1 = true;
    bool ok2 = true;
    // Success is reported through the flags and not by the pointers. Both copies are attempted
    // before the check, so a single failure path can release them.
    entry.ids1 = nv_dup_array(ids1, static_cast<size_t>(count1), &ok1);
    entry.ids2 = nv_dup_array(ids2, static_cast<size_t>(count2), &ok2);
    entry.count1 = count1;
    entry.count2 = count2;
    entry.function = function;
    entry.user_data = user_data;
    // The push stores the record by value, and with it the list takes over both id arrays. If it
    // fails, they still belong to this function and are freed here.
    if (!ok1 || !ok2 || !nv_array_push(list, entry)) {
        norvane_free(entry.ids1);
        norvane_free(entry.ids2);
        return -5;
    }
    return 0;
}

// Hands out fresh copies of the id arrays, which the caller releases with
// norvane_cad_free_generic_buffer. Changing them does not affect the model.
int get_multiple(norvane_cad *cad, const nv_array<nv_cad_multiple_periodicity> *list, int32_t index,
                 int32_t **ids1, int32_t *count1, int32_t **ids2, int32_t *count2,
                 norvane_cad_transformation_function *function, void **user_data)
{
    if (index < 1 || index > list->count) return -1;
    const nv_cad_multiple_periodicity &entry = list->items[index - 1];
    int32_t *copy1 = nullptr;
    int32_t *copy2 = nullptr;
    // A caller that passes null for an array gets no copy of it, yet can still read its count.
    if (ids1) {
        copy1 = static_cast<int32_t *>(
            norvane_cad_calloc_generic_buffer(cad, static_cast<size_t>(entry.count1), sizeof(int32_t)));
        if (!copy1) return -5;
        if (entry.count1) std::memcpy(copy1, entry.ids1, static_cast<size_t>(entry.count1) * sizeof(int32_t));
    }
    if (ids2) {
        copy2 = static_cast<int32_t *>(
            norvane_cad_calloc_generic_buffer(cad, static_cast<size_t>(entry.count2), sizeof(int32_t)));
        if (!copy2) {
            // The first copy has not been handed out yet, so it must be released here or nobody
            // could free it.
            norvane_cad_free_generic_buffer(copy1);
            return -5;
        }
        if (entry.count2) std::memcpy(copy2, entry.ids2, static_cast<size_t>(entry.count2) * sizeof(int32_t));
    }
    // Outputs are written only after both allocations have succeeded, so a failed call leaves all
    // the caller's variables as they were.
    if (ids1) *ids1 = copy1;
    if (count1) *count1 = entry.count1;
    if (ids2) *ids2 = copy2;
    if (count2) *count2 = entry.count2;
    if (function) *function = entry.function;
    if (user_data) *user_data = entry.user_data;
    return 0;
}

// Frees the id copies made by add_multiple. user_data is not touched, so its lifetime remains the
// caller's concern.
void free_multiple(nv_array<nv_cad_multiple_periodicity> *list)
{
    for (int32_t i = 0; i < list->count; ++i) {
        norvane_free(list->items[i].ids1);
        norvane_free(list->items[i].ids2);
    }
    nv_array_free(list);
}

}  // namespace

// Called by norvane_cad_delete while the model record still exists. It releases the storage of all
// periodicity declarations but not the record itself.
void nv_cad_periodicity_free(norvane_cad *cad)
{
    free_table(&cad->face_periodicity);
    free_table(&cad->edge_periodicity);
    free_table(&cad->point_periodicity);
    free_multiple(&cad->face_multiple_periodicity);
    free_multiple(&cad->edge_multiple_periodicity);
}

extern "C" {

int norvane_cad_add_face_periodicity(norvane_cad *cad, int32_t face1, int32_t face2)
{
    if (!nv_cad_valid(cad)) return -1;
    // Declaring faces 3 and 8 stores 8 under 3 and 3 under 8, so the partner is found from either
    // side. Declaring 8 and 3 afterwards adds nothing. The ids are not checked against the model's
    // faces.
    return add_entries(&cad->face_periodicity, face1, face2, face2, face1);
}

int norvane_cad_add_edge_periodicity(norvane_cad *cad, int32_t face1, int32_t edge1, int32_t face2, int32_t edge2,
                                     int32_t orientation)
{
    if (!nv_cad_valid(cad)) return -1;
    // Each entry is written as seen from its own edge. With face 1, edge 10, face 2, edge 20 and
    // orientation 1, edge 10 gets {1, 2, 20, 1} and edge 20 gets {2, 1, 10, 1}; orientation is the
    // same in both directions.
    const nv_cad_edge_periodicity entry1{face1, face2, edge2, orientation};
    const nv_cad_edge_periodicity entry2{face2, face1, edge1, orientation};
    return add_entries(&cad->edge_periodicity, edge1, entry1, edge2, entry2);
}

int norvane_cad_add_point_periodicity(norvane_cad *cad, int32_t edge1, int32_t point1, int32_t edge2,
                                      int32_t point2)
{
    if (!nv_cad_valid(cad)) return -1;
    // The entries mirror each other as for edges: point 11 on edge 4 paired with point 12 on edge
    // 9 stores {4, 9, 12} under 11 and {9, 4, 11} under 12.
    const nv_cad_point_periodicity entry1{edge1, edge2, point2};
    const nv_cad_point_periodicity entry2{edge2, edge1, point1};
    return add_entries(&cad->point_periodicity, point1, entry1, point2, entry2);
}

int norvane_cad_get_face_id_periodicity_count(norvane_cad *cad, int32_t face_id, int32_t *count)
{
    if (!nv_cad_valid(cad)) return -1;
    return list_count(&cad->face_periodicity, face_id, count);
}

// The index starts at 1 and follows the order in which partners were added. An unknown face and an
// index past the end both return -1.
int norvane_cad_get_face_id_periodicity(norvane_cad *cad, int32_t face_id, int32_t index, int32_t *partner_face_id)
{
    if (!nv_cad_valid(cad)) return -1;
    const int32_t *entry = list_entry(&cad->face_periodicity, face_id, index);
    if (!entry) return -1;
    if (partner_face_id) *partner_face_id = *entry;
    return 0;
}

int norvane_cad_get_edge_id_periodicity_count(norvane_cad *cad, int32_t edge_id, int32_t *count)
{
    if (!nv_cad_valid(cad)) return -1;
    return list_count(&cad->edge_periodicity, edge_id, count);
}

int norvane_cad_get_edge_id_periodicity(norvane_cad *cad, int32_t edge_id, int32_t index, int32_t *face_id,
                                        int32_t *partner_face_id, int32_t *partner_edge_id, int32_t *orientation)
{
    if (!nv_cad_valid(cad)) return -1;
    const nv_cad_edge_periodicity *entry = list_entry(&cad->edge_periodicity, edge_id, index);
    if (!entry) return -1;
    // This is the face on the side of the edge that was asked for, which tells entries apart when
    // the same edge was declared with several faces.
    if (face_id) *face_id = entry->face;
    if (partner_face_id) *partner_face_id = entry->partner_face;
    if (partner_edge_id) *partner_edge_id = entry->partner_edge;
    if (orientation) *orientation = entry->orientation;
    return 0;
}

int norvane_cad_get_point_id_periodicity_count(norvane_cad *cad, int32_t point_id, int32_t *count)
{
    if (!nv_cad_valid(cad)) return -1;
    return list_count(&cad->point_periodicity, point_id, count);
}

int norvane_cad_get_point_id_periodicity(norvane_cad *cad, int32_t point_id, int32_t index, int32_t *edge_id,
                                         int32_t *partner_edge_id, int32_t *partner_point_id)
{
    if (!nv_cad_valid(cad)) return -1;
    const nv_cad_point_periodicity *entry = list_entry(&cad->point_periodicity, point_id, index);
    if (!entry) return -1;
    // This edge belongs to the point that was asked for; the next two outputs describe the partner
    // side.
    if (edge_id) *edge_id = entry->edge;
    if (partner_edge_id) *partner_edge_id = entry->partner_edge;
    if (partner_point_id) *partner_point_id = entry->partner_point;
    return 0;
}

int norvane_cad_add_face_multiple_periodicity(norvane_cad *cad, const int32_t *ids1, int32_t count1,
                                              const int32_t *ids2, int32_t count2,
                                              norvane_cad_transformation_function function, void *user_data)
{
    if (!nv_cad_valid(cad)) return -1;
    // Unlike the pairs, these declarations are not mirrored or checked for duplicates: the same
    // call made twice stores two records.
    return add_multiple(&cad->face_multiple_periodicity, ids1, count1, ids2, count2, function, user_data);
}

int norvane_cad_add_edge_multiple_periodicity(norvane_cad *cad, const int32_t *ids1, int32_t count1,
                                              const int32_t *ids2, int32_t count2,
                                              norvane_cad_transformation_function function, void *user_data)
{
    if (!nv_cad_valid(cad)) return -1;
    return add_multiple(&cad->edge_multiple_periodicity, ids1, count1, ids2, count2, function, user_data);
}

int norvane_cad_get_face_multiple_periodicity_count(norvane_cad *cad, int32_t *count)
{
    if (!nv_cad_valid(cad)) return -1;
    // Counts declarations, not the ids inside them; it is the upper limit of the index in the
    // matching getter.
    if (count) *count = cad->face_multiple_periodicity.count;
    return 0;
}

int norvane_cad_get_edge_multiple_periodicity_count(norvane_cad *cad, int32_t *count)
{
    if (!nv_cad_valid(cad)) return -1;
    if (count) *count = cad->edge_multiple_periodicity.count;
    return 0;
}

int norvane_cad_get_face_multiple_periodicity(norvane_cad *cad, int32_t index, int32_t **ids1, int32_t *count1,
                                              int32_t **ids2, int32_t *count2,
                                              norvane_cad_transformation_function *function, void **user_data)
{
    if (!nv_cad_valid(cad)) return -1;
    // An index outside 1 to the count gives -1 and a failed allocation gives -5, both without
    // writing any output.
    return get_multiple(cad, &cad->face_multiple_periodicity, index, ids1, count1, ids2, count2, function,
                        user_data);
}

int norvane_cad_get_edge_multiple_periodicity(norvane_cad *cad, int32_t index, int32_t **ids1, int32_t *count1,
                                              int32_t **ids2, int32_t *count2,
                                              norvane_cad_transformation_function *function, void **user_data)
{
    if (!nv_cad_valid(cad)) return -1;
    return get_multiple(cad, &cad->edge_multiple_periodicity, index, ids1, count1, ids2, count2, function,
                        user_data);
}

}  // extern "C"
