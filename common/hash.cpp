// Chained hash tables with integer keys: the public functions, each a thin
// wrapper over the chain code written once for every record kind.
#include "common/hash.h"

#include <cstddef>
#include <type_traits>

#include "common/hash_chain.h"

using nv_chain::match;

// Turns integers, pairs, triples, corner tuples and pointers into entry numbers, and in the map
// kinds into one value per entry. Lookups and insertions fix the record type and the rule for
// equal keys at compile time, and a table must be searched with the rule it was filled with. The
// chain code yields an entry number that indexes the value array; 0 means absent or, from an
// insertion, out of memory. Maps built on a separate key table own it and keep a capacity of their
// own, so the key table may run ahead of the values until value_set_with catches up.
static_assert(offsetof(int_map, capacity) == offsetof(int_hash, capacity) &&
                  offsetof(int_map, count) == offsetof(int_hash, count) &&
                  offsetof(int_map, buckets) == offsetof(int_hash, buckets) &&
                  offsetof(int_map, heads) == offsetof(int_hash, heads) &&
                  offsetof(int_map, next) == offsetof(int_hash, next) &&
                  offsetof(int_map, keys) == offsetof(int_hash, keys),
              "an int_map starts with the fields of an int_hash");

namespace {

// The capacity-only resize of int_hash and int_map: the new capacity, or the
// old one when memory runs out or the capacity cannot hold the entries.
template <class T>
int32_t resize_capacity(T *t, int32_t capacity)
{
    // A capacity below the count would cut off live entries, and INT32_MAX leaves no 32-bit room
    // for the extra slot 0. With count 12 and capacity 33, a request for 10 returns 33 and changes
    // nothing.
    if (capacity < 1 || capacity < t->count || capacity == INT32_MAX) return t->capacity;
    if (capacity == t->capacity) return capacity;
    return nv_chain::set_capacity(t, capacity) ? capacity : t->capacity;
}

// Only the heads and the count are reset, so the cost follows the bucket count, not the number of
// entries. Old keys and links stay in the arrays, but no chain leads to them once the heads are 0.
template <class T>
void clear(T *t)
{
    for (int32_t b = 0; b < t->buckets; ++b) t->heads[b] = 0;
    t->count = 0;
}

// The value-array resize of the value tables, with the table's entry arrays
// brought to the same capacity, all or nothing.
template <class M>
int32_t value_resize(M *map, int32_t capacity)
{
    using table_type = typename std::remove_pointer<decltype(map->table)>::type;
    using tr = nv_chain::table_traits<table_type>;
    // Zero means "leave the map as it is" and counts as success, so it cannot be used to empty a
    // map.
    if (capacity == 0) return 0;
    table_type *t = map->table;
    if (capacity < 0 || capacity < t->count || capacity == INT32_MAX) return -1;
    // A missing value array counts as 0 old slots, whatever the capacity field says.
    const size_t old_values = map->values ? nv_chain::slots(map->capacity) : 0;
    const size_t new_slots = nv_chain::slots(capacity);
    // Block 0 is the value array; the other two stay empty unless the key table has to change as
    // well, and n tells how many take part.
    nv_chain::block blocks[3] = {{&map->values, old_values, new_slots}, {nullptr, 0, 0}, {nullptr, 0, 0}};
    int n = 1;
    // When value_set calls after an insertion has grown the table, the table already has this
    // capacity and only the value array is resized.
    const bool table_changes = t->capacity != capacity || !tr::data(t);
    if (table_changes) {
        const size_t old_slots = tr::data(t) ? nv_chain::slots(t->capacity) : 0;
        // Sizes are counted in integers, so the key array is scaled by the integers per key. A
        // pair_map going from capacity 5 to 10 takes its pairs from 12 to 22 integers, and its
        // links and values from 6 to 11.
        blocks[1] = {&tr::data(t), old_slots * tr::stride, new_slots * tr::stride};
        blocks[2] = {&t->next, t->next ? old_slots : 0, new_slots};
        n = 3;
    }
    // Both capacities are written only after every block has succeeded, so on failure they still
    // describe the old arrays.
    if (!nv_chain::resize_blocks(blocks, n)) return -5;
    map->capacity = capacity;
    if (table_changes) {
        // The link array may be new here, and slot 0 has to hold the 0 that ends a chain.
        t->next[0] = 0;
        t->capacity = capacity;
    }
    return 0;
}

// Also used by value_new to undo a half-built map, so the value array may still be null. The map
// record goes last because the other two pointers are read from it.
template <class M>
void value_free(M *map)
{
    if (!map) return;
    nv_chain::release(map->table);
    norvane_free(map->values);
    norvane_free(map);
}

// A value table on a new key table of that shape, values zeroed.
template <class M, class T>
M *value_new(T *table, int32_t capacity)
{
    // The map takes over the table in every case, and releases it when a later allocation fails. A
    // null table passes straight through, which lets callers nest the table's constructor in the
    // call without a check. The capacity must be the one the table was created with.
    if (!table) return nullptr;
    M *map = static_cast<M *>(norvane_calloc(1, sizeof(M)));
    if (!map) {
        nv_chain::release(table);
        return nullptr;
    }
    // The table is attached before the values are allocated, so that value_free below releases it
    // too.
    map->table = table;
    map->capacity = capacity;
    map->values = nv_chain::zeroed(nv_chain::slots(capacity));
    if (!map->values) {
        value_free(map);
        return nullptr;
    }
    return map;
}

// The value slot of a key, or null when the key is absent or has no slot.
template <match M, class Map>
int32_t *value_find(Map *map, const int32_t *key)
{
    using table_type = typename std::remove_pointer<decltype(map->table)>::type;
    const int32_t e = nv_chain::find<table_type, M>(map->table, key);
    // An entry may lie beyond the value array when the key table has grown on its own: with 5
    // value slots and entry 7 the result is null, although the key exists. The address points into
    // the value array, so a later set or resize that reallocates the array makes it stale.
    return (e && e <= map->capacity) ? map->values + e : nullptr;
}

// Inserts the key, gives the value array room up to the table's capacity
// when needed (`grow`, false when memory runs out) and stores the value: the
// entry, 0 when memory runs out (a key it added is taken back).
template <match M, class Map, class Value, class Grow>
int32_t value_set_with(Map *map, const int32_t *key, Value value, Grow &&grow)
{
    using table_type = typename std::remove_pointer<decltype(map->table)>::type;
    bool added = false;
    const int32_t e = nv_chain::insert<table_type, M>(map->table, key, &added);
    if (!e) return 0;
    // The insertion may have enlarged the key table past the value array. In a pair_map of
    // capacity 5, the sixth pair takes the table to 5 + max(5 / 17, 21) = 26; entry 6 exceeds 5,
    // so the values grow to 26 as well.
    if (e > map->capacity && !grow()) {
        // A key just added is the last entry, so dropping the last one undoes exactly this
        // insertion. A key that was there before stays.
        if (added) nv_chain::drop_last(map->table);
        return 0;
    }
    map->values[e] = value;
    return e;
}

// Growth goes through value_resize with the table's own capacity, so the key arrays are left
// alone.
template <match M, class Map>
int32_t value_set(Map *map, const int32_t *key, int32_t value)
{
    return value_set_with<M>(map, key, value, [&] { return value_resize(map, map->table->capacity) == 0; });
}

// The pointer values of a ptr_map brought to capacity + 1 slots, new ones
// null; false when memory runs out (the values are as they were).
bool pointer_values_resize(ptr_map *map, int32_t capacity)
{
    // The result is kept apart until it is known to be good, since a failed realloc leaves the old
    // block allocated and still in use by the map.
    void *grown = norvane_realloc(map->values, nv_chain::slots(capacity) * sizeof(void *));
    if (!grown) return false;
    map->values = static_cast<void **>(grown);
    // Only slots beyond the old capacity are cleared: from 5 to 26, these are slots 6 to 26. When
    // the array shrinks, the loop does not run.
    for (size_t i = nv_chain::slots(map->capacity); i < nv_chain::slots(capacity); ++i)
        map->values[i] = nullptr;
    map->capacity = capacity;
    return true;
}

}  // namespace

// ---- int_hash ----------------------------------------------------------

int_hash *int_hash_new(int32_t buckets, int32_t capacity)
{
    if (capacity < 1) return nullptr;
    return nv_chain::create<int_hash>(buckets, capacity, true);
}

// The twelfth distinct key makes such a table grow to 11 + max(11 / 3, 21) = 32.
int_hash *int_hash_new_default(int32_t buckets) { return int_hash_new(buckets, 11); }

// There is no error code: a caller detects failure by comparing the result with the capacity it
// asked for.
int32_t int_hash_resize(int_hash *table, int32_t capacity) { return resize_capacity(table, capacity); }

int32_t int_hash_find(const int_hash *table, int32_t key) { return nv_chain::find<int_hash, match::exact>(table, &key); }

int32_t int_hash_insert(int_hash *table, int32_t key) { return nv_chain::insert<int_hash, match::exact>(table, &key); }

// Entry numbers held by the caller can change here. With keys 10, 20, 30 at entries 1, 2, 3,
// removing 10 leaves 30 at entry 1 and a count of 2.
int32_t int_hash_remove(int_hash *table, int32_t key) { return nv_chain::remove<int_hash, match::exact>(table, &key); }

void int_hash_clear(int_hash *table) { clear(table); }

// The values are not reset. That does no harm to later counting, because int_map_increment stores
// 1 for an added key instead of reading its slot.
void int_hash_clear(int_map *map) { clear(map); }

int_hash *int_hash_copy(const int_hash *table) { return nv_chain::copy(table); }

// ---- int_map -----------------------------------------------------------

int_map *int_map_new(int32_t buckets, int32_t capacity)
{
    if (capacity < 1) return nullptr;
    return nv_chain::create<int_map>(buckets, capacity, true);
}

int32_t int_map_resize(int_map *map, int32_t capacity) { return resize_capacity(map, capacity); }

int32_t int_map_find(const int_map *map, int32_t key, int32_t *value_out)
{
    const int32_t e = nv_chain::find<int_map, match::exact>(map, &key);
    // Callers that only want to know whether the key is present may pass null for value_out.
    if (e && value_out) *value_out = map->values[e];
    return e;
}

int32_t int_map_set(int_map *map, int32_t key, int32_t value)
{
    const int32_t e = nv_chain::insert<int_map, match::exact>(map, &key);
    // The value array is read from the map after the insertion, which may have reallocated it.
    if (e) map->values[e] = value;
    return e;
}

int32_t int_map_increment(int_map *map, int32_t key)
{
    bool added = false;
    const int32_t e = nv_chain::insert<int_map, match::exact>(map, &key, &added);
    if (!e) return 0;
    // The slot of a new entry may hold anything, so it is set rather than incremented. The result
    // alone does not tell a new key from one counted once: three calls on a new key return 1, 1, 2
    // and leave the value at 3.
    if (added) {
        map->values[e] = 1;
        return 1;
    }
    const int32_t before = map->values[e];
    // Adding as unsigned avoids signed overflow, which is undefined; INT32_MAX wraps to the most
    // negative value.
    map->values[e] = static_cast<int32_t>(static_cast<uint32_t>(before) + 1u);
    return before;
}

void int_map_free(int_map *map) { nv_chain::release(map); }

// ---- key tables ------------------------------------------------------------

key_index *key_index_new(int32_t buckets, int32_t capacity)
{
    return nv_chain::create<key_index>(buckets, capacity, false);
}

pair_hash *pair_hash_new(int32_t buckets, int32_t capacity)
{
    return nv_chain::create<pair_hash>(buckets, capacity, false);
}

edge_record_hash *edge_record_hash_new(int32_t buckets, int32_t capacity)
{
    return nv_chain::create<edge_record_hash>(buckets, capacity, false);
}

int32_t key_index_resize(key_index *table, int32_t buckets, int32_t capacity)
{
    return nv_chain::resize(table, buckets, capacity);
}

int32_t pair_hash_resize(pair_hash *table, int32_t buckets, int32_t capacity)
{
    return nv_chain::resize(table, buckets, capacity);
}

int32_t triple_hash_resize(triple_hash *table, int32_t buckets, int32_t capacity)
{
    return nv_chain::resize(table, buckets, capacity);
}

int32_t edge_record_hash_resize(edge_record_hash *table, int32_t buckets, int32_t capacity)
{
    return nv_chain::resize(table, buckets, capacity);
}

int32_t int_hash_rehash(int_hash *table, int32_t buckets) { return nv_chain::rehash(table, buckets); }

int32_t key_index_rehash(key_index *table, int32_t buckets) { return nv_chain::rehash(table, buckets); }

int32_t pair_hash_rehash(pair_hash *table, int32_t buckets) { return nv_chain::rehash(table, buckets); }

int32_t edge_record_hash_rehash(edge_record_hash *table, int32_t buckets)
{
    return nv_chain::rehash(table, buckets);
}

// A bucket count of 0 means "keep the present one", so the chains stay valid and this can be
// called on a filled table.
int32_t key_index_set_capacity(key_index *table, int32_t capacity) { return nv_chain::resize(table, 0, capacity); }

int32_t pair_hash_set_capacity(pair_hash *table, int32_t capacity) { return nv_chain::resize(table, 0, capacity); }

int32_t key_index_insert(key_index *table, const int32_t *key)
{
    return nv_chain::insert<key_index, match::exact>(table, key);
}

int32_t pair_hash_insert(pair_hash *table, const int32_t pair[2])
{
    return nv_chain::insert<pair_hash, match::exact>(table, pair);
}

// (3, 7) and (7, 3) share a bucket because only the sum 10 is hashed. Here they are one entry,
// while pair_hash_insert gives them two; mixing both on one table makes the entry found depend on
// chain order.
int32_t pair_hash_insert_unordered(pair_hash *table, const int32_t pair[2])
{
    return nv_chain::insert<pair_hash, match::unordered>(table, pair);
}

int32_t triple_hash_insert(triple_hash *table, const int32_t triple[3])
{
    return nv_chain::insert<triple_hash, match::exact>(table, triple);
}

int32_t edge_record_hash_insert(edge_record_hash *table, const int32_t record[6])
{
    return nv_chain::insert<edge_record_hash, match::unordered>(table, record);
}

int32_t key_index_find(const key_index *table, const int32_t *key)
{
    return nv_chain::find<key_index, match::exact>(table, key);
}

int32_t pair_hash_find_unordered(const pair_hash *table, const int32_t pair[2])
{
    return nv_chain::find<pair_hash, match::unordered>(table, pair);
}

// Only the two key integers are compared, so the payload is not needed here, whereas an insertion
// passes all six integers.
int32_t edge_record_hash_remove(edge_record_hash *table, const int32_t pair[2])
{
    return nv_chain::remove<edge_record_hash, match::unordered>(table, pair);
}

key_index *key_index_copy(const key_index *table) { return nv_chain::copy(table); }

pair_hash *pair_hash_copy(const pair_hash *table) { return nv_chain::copy(table); }

edge_record_hash *edge_record_hash_copy(const edge_record_hash *table) { return nv_chain::copy(table); }

void hash_free(int_hash *table) { nv_chain::release(table); }
void hash_free(key_index *table) { nv_chain::release(table); }
void hash_free(pair_hash *table) { nv_chain::release(table); }
void hash_free(triple_hash *table) { nv_chain::release(table); }
void hash_free(edge_record_hash *table) { nv_chain::release(table); }

// ---- value tables --------------------------------------------------------

pair_map *pair_map_new(int32_t buckets, int32_t capacity)
{
    return value_new<pair_map>(pair_hash_new(buckets, capacity), capacity);
}

int_value_index *int_value_index_new(int32_t buckets, int32_t capacity)
{
    return value_new<int_value_index>(key_index_new(buckets, capacity), capacity);
}

triple_map *triple_map_new(int32_t buckets)
{
    // The two capacities have to agree, since value_new sizes the value array from its own
    // argument and does not look at the table's.
    return value_new<triple_map>(nv_chain::create<triple_hash>(buckets, 5, false), 5);
}

int32_t pair_map_resize(pair_map *map, int32_t capacity) { return value_resize(map, capacity); }

int32_t triple_map_resize(triple_map *map, int32_t capacity) { return value_resize(map, capacity); }

int32_t int_value_index_resize(int_value_index *map, int32_t capacity) { return value_resize(map, capacity); }

int32_t *pair_map_find(pair_map *map, const int32_t pair[2]) { return value_find<match::exact>(map, pair); }

int32_t *int_value_index_find(int_value_index *map, const int32_t *key) { return value_find<match::exact>(map, key); }

int32_t int_value_index_set(int_value_index *map, const int32_t *key, const int32_t *value)
{
    // The value is read before the insertion starts, so the argument may point into this map's own
    // value array even if growth then moves that array.
    return value_set<match::exact>(map, key, *value);
}

int32_t pair_map_set(pair_map *map, const int32_t pair[2], int32_t value)
{
    return value_set<match::exact>(map, pair, value);
}

void pair_map_free(pair_map *map) { value_free(map); }
void pair_map_free(triple_map *map) { value_free(map); }
void pair_map_free(int_value_index *map) { value_free(map); }

// ---- keys of the post-processor -------------------------------------------

triangle_set *triangle_set_new(int32_t buckets, int32_t capacity)
{
    return nv_chain::create<triangle_set>(buckets, capacity, true);
}

quad_set *quad_set_new(int32_t buckets, int32_t capacity) { return nv_chain::create<quad_set>(buckets, capacity, true); }

ptr_hash *ptr_hash_new(int32_t buckets, int32_t capacity) { return nv_chain::create<ptr_hash>(buckets, capacity, true); }

int32_t quad_set_resize(quad_set *set, int32_t buckets, int32_t capacity)
{
    return nv_chain::resize(set, buckets, capacity);
}

int32_t ptr_hash_resize(ptr_hash *hash, int32_t buckets, int32_t capacity)
{
    return nv_chain::resize(hash, buckets, capacity);
}

// (1, 2, 3) and (3, 1, 2) give the same entry, and the corners stay stored in the order of the
// first insertion.
int32_t triangle_set_insert(triangle_set *set, const int32_t corners[3])
{
    return nv_chain::insert<triangle_set, match::any_order>(set, corners);
}

// (1, 2, 3, 4) matches (3, 4, 1, 2) and (4, 3, 2, 1), but not (1, 3, 2, 4): that one has the same
// sum 10 and so the same bucket, yet its corners are joined differently and it gets its own entry.
int32_t quad_set_insert(quad_set *set, const int32_t corners[4])
{
    return nv_chain::insert<quad_set, match::cyclic>(set, corners);
}

int32_t ptr_hash_insert(ptr_hash *hash, const void *handle)
{
    int32_t key[2];
    // The handle is compared by address, not by what it points to. 0x100000010 becomes low half
    // 0x10 and high half 1; it shares a bucket with 0x10 and is told apart by the high half.
    nv_chain::pointer_key(handle, key);
    return nv_chain::insert<ptr_hash, match::exact>(hash, key);
}

int32_t triangle_set_find(const triangle_set *set, const int32_t corners[3])
{
    return nv_chain::find<triangle_set, match::any_order>(set, corners);
}

int32_t quad_set_find(const quad_set *set, const int32_t corners[4])
{
    return nv_chain::find<quad_set, match::cyclic>(set, corners);
}

int32_t ptr_hash_find(const ptr_hash *hash, const void *handle)
{
    int32_t key[2];
    // The key must be split exactly as in ptr_hash_insert, or stored handles would not be found.
    nv_chain::pointer_key(handle, key);
    return nv_chain::find<ptr_hash, match::exact>(hash, key);
}

void hash_free(triangle_set *set) { nv_chain::release(set); }
void hash_free(quad_set *set) { nv_chain::release(set); }
void hash_free(ptr_hash *hash) { nv_chain::release(hash); }

triangle_map *triangle_map_new(int32_t buckets, int32_t capacity)
{
    return value_new<triangle_map>(triangle_set_new(buckets, capacity), capacity);
}

quad_map *quad_map_new(int32_t buckets, int32_t capacity)
{
    return value_new<quad_map>(quad_set_new(buckets, capacity), capacity);
}

int32_t quad_map_resize(quad_map *map, int32_t capacity) { return value_resize(map, capacity); }

int32_t *triangle_map_find(triangle_map *map, const int32_t corners[3])
{
    return value_find<match::any_order>(map, corners);
}

int32_t *quad_map_find(quad_map *map, const int32_t corners[4]) { return value_find<match::cyclic>(map, corners); }

int32_t triangle_map_set(triangle_map *map, const int32_t corners[3], int32_t value)
{
    return value_set<match::any_order>(map, corners, value);
}

int32_t quad_map_set(quad_map *map, const int32_t corners[4], int32_t value)
{
    return value_set<match::cyclic>(map, corners, value);
}

void pair_map_free(triangle_map *map) { value_free(map); }
void pair_map_free(quad_map *map) { value_free(map); }

// Built by hand rather than through value_new, whose value array holds 32-bit integers and could
// not take pointers.
ptr_map *ptr_map_new(int32_t buckets, int32_t capacity)
{
    ptr_hash *table = ptr_hash_new(buckets, capacity);
    if (!table) return nullptr;
    auto *map = static_cast<ptr_map *>(norvane_calloc(1, sizeof(ptr_map)));
    if (map) {
        map->table = table;
        map->values = static_cast<void **>(norvane_calloc(nv_chain::slots(capacity), sizeof(void *)));
        map->capacity = capacity;
    }
    // One branch handles both failures. The table is released through the local pointer because
    // the map that would own it may itself be null.
    if (!map || !map->values) {
        norvane_free(map);
        hash_free(table);
        return nullptr;
    }
    return map;
}

int32_t ptr_map_resize(ptr_map *map, int32_t capacity)
{
    if (capacity == 0) return 0;
    if (capacity < 0 || capacity < map->table->count || capacity == INT32_MAX) return -1;
    // The key table is touched only when it is too small for the new capacity; otherwise just the
    // pointer array is resized.
    if (capacity > map->table->capacity && nv_chain::resize(map->table, 0, capacity) != 0) return -5;
    return pointer_values_resize(map, capacity) ? 0 : -5;
}

void **ptr_map_find(ptr_map *map, const void *handle)
{
    const int32_t e = ptr_hash_find(map->table, handle);
    // Null means that there is no slot. A stored null pointer looks different: the result is then
    // the address of a slot that holds null.
    return (e && e <= map->capacity) ? map->values + e : nullptr;
}

int32_t ptr_map_set(ptr_map *map, const void *handle, void *value)
{
    int32_t key[2];
    nv_chain::pointer_key(handle, key);
    // Shares the insert, grow and take-back steps with the integer maps; only the growth step
    // differs, as it has to resize an array of pointers.
    return value_set_with<match::exact>(map, key, value,
                                        [&] { return pointer_values_resize(map, map->table->capacity); });
}

// Frees the pointer array but not the objects its entries point to; those remain the caller's.
void ptr_map_free(ptr_map *map)
{
    if (!map) return;
    hash_free(map->table);
    norvane_free(map->values);
    norvane_free(map);
}
