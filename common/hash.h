// Chained hash tables with integer keys: the topological bookkeeping of every
// module (vertex renumbering, edges by their two end vertices, face triples,
// counters per id).
//
// All tables share one design:
// - Entries are numbered from 1 in order of first insertion; 0 is the
//   sentinel (a link of 0 ends a chain, a head of 0 marks an empty bucket),
//   so every array indexed by entry number has capacity + 1 slots and slot 0
//   of the link array is always 0.
// - The bucket of a key is |key| mod buckets; of a pair |a + b| mod buckets,
//   of a triple |a + b + c| mod buckets, sums in 32-bit wrap-around
//   arithmetic, so that (a, b) and (b, a) share a bucket.  The most negative
//   32-bit value is outside the key domain; it is hashed safely
//   (as 2^31) but has no meaning of its own.
// - Each bucket is a singly linked chain through `next`; a new entry is
//   appended after the last one of its chain, so chains list their entries in
//   insertion order.
// - The bucket count is fixed at creation.  The resize operations can set it
//   but do not rehash: change it only on an empty table.
// - All memory comes from the allocation library; no entry is allocated on
//   its own.  The caller owns every table and releases it with the release
//   function of its kind.
//
// The records are read directly by their users: the order of their fields is
// part of the interface.  Memory exhaustion never loses stored entries: an
// insertion returns 0, a resize -5 (or the old capacity), a constructor or a
// copy null, and the table stays as it was.
#ifndef NORVANE_COMMON_HASH_H
#define NORVANE_COMMON_HASH_H

#include <cstdint>

// Set of integer keys, with removal.  Growth when full: capacity +
// max(capacity / 3, 21).
struct int_hash {
    int32_t capacity;  // entries the arrays can hold
    int32_t count;     // entries 1..count are live
    int32_t buckets;   // bucket count, at least 1
    int32_t *heads;    // buckets entry numbers, 0 for an empty bucket
    int32_t *next;     // capacity + 1 links
    int32_t *keys;     // capacity + 1 keys
};

// Integer key to integer value.  Its leading fields are those of `int_hash`.
// Growth as `int_hash`.
struct int_map {
    int32_t capacity;
    int32_t count;
    int32_t buckets;
    int32_t *heads;
    int32_t *next;
    int32_t *keys;
    int32_t *values;  // capacity + 1 values
};

// Integer keys numbered from 1 in insertion order, without removal: the key
// table of the multimaps and of `int_value_index`.  Growth: capacity +
// max(capacity / 17, 21).  A capacity of 0 is allowed: the key and link
// arrays then appear at the first insertion.
struct key_index {
    int32_t count;
    int32_t capacity;
    int32_t buckets;
    int32_t *keys;   // capacity + 1 keys
    int32_t *heads;  // buckets
    int32_t *next;   // capacity + 1
};

// Set of integer pairs, compared either as ordered pairs or as unordered
// pairs (an edge by its two end vertices) at the caller's choice; a table is
// always used with one comparison.  Pairs are stored as first inserted.
// Growth as `key_index`.
struct pair_hash {
    int32_t count;
    int32_t capacity;
    int32_t buckets;
    int32_t *pairs;  // 2 (capacity + 1): entry e at 2e and 2e + 1
    int32_t *heads;
    int32_t *next;
};

// Set of ordered integer triples.  Growth as `key_index`.
struct triple_hash {
    int32_t count;
    int32_t capacity;
    int32_t buckets;
    int32_t *triples;  // 3 (capacity + 1): entry e at 3e, 3e + 1, 3e + 2
    int32_t *heads;
    int32_t *next;
};

// Records of six integers: an unordered key pair followed by four integers of
// payload that the caller fills.  With removal (the last record moves into
// the hole).  Growth as `key_index`.
struct edge_record_hash {
    int32_t count;
    int32_t capacity;
    int32_t buckets;
    int32_t *records;  // 6 (capacity + 1): record e at 6e .. 6e + 5
    int32_t *heads;
    int32_t *next;
};

// Keys of the mesh post-processor.  A triangle by its three corners, equal
// whatever their order; a quadrangle by its four corners, equal to any
// cyclic rotation of them and of their reversal; a 64-bit handle (a CAD
// entity), stored as its low then its high 32 bits, bucketed by its low half
// shifted right by 3 and compared on all 64 bits.  Buckets of the corner keys
// are |sum of the corners| mod buckets.  Growth as `key_index`.
struct triangle_set {
    int32_t count;
    int32_t capacity;
    int32_t buckets;
    int32_t *triples;  // 3 (capacity + 1), as first inserted
    int32_t *heads;
    int32_t *next;
};

struct quad_set {
    int32_t count;
    int32_t capacity;
    int32_t buckets;
    int32_t *quads;  // 4 (capacity + 1), as first inserted
    int32_t *heads;
    int32_t *next;
};

struct ptr_hash {
    int32_t count;
    int32_t capacity;
    int32_t buckets;
    int32_t *keys;  // 2 (capacity + 1): low and high halves of each handle
    int32_t *heads;
    int32_t *next;
};

// The value tables hang one integer on each entry of a key table; the value
// of entry e is values[e].  `capacity` is the number of value slots less one.
struct pair_map {  // on an ordered pair_hash
    pair_hash *table;
    int32_t capacity;
    int32_t *values;
};

struct triple_map {
    triple_hash *table;
    int32_t capacity;
    int32_t *values;
};

struct int_value_index {  // one value per key number
    key_index *table;
    int32_t capacity;
    int32_t *values;
};

struct triangle_map {
    triangle_set *table;
    int32_t capacity;
    int32_t *values;
};

struct quad_map {
    quad_set *table;
    int32_t capacity;
    int32_t *values;
};

// A handle to a pointer (not owned by the map).
struct ptr_map {
    ptr_hash *table;
    int32_t capacity;
    void **values;  // capacity + 1
};

// ---- int_hash ----------------------------------------------------------

// A new empty set, or null when buckets < 1, capacity < 1 or memory runs out.
int_hash *int_hash_new(int32_t buckets, int32_t capacity);
// The same with capacity 11.
int_hash *int_hash_new_default(int32_t buckets);
// Sets the capacity (keys and links reallocated to capacity + 1 slots) and
// returns it; when memory runs out, or when capacity is below max(count, 1),
// returns the old capacity and nothing changes.
int32_t int_hash_resize(int_hash *table, int32_t capacity);
// Entry number of the key, or 0.
int32_t int_hash_find(const int_hash *table, int32_t key);
// Entry of the key, added as count + 1 when absent; 0 when memory runs out.
int32_t int_hash_insert(int_hash *table, int32_t key);
// 1 when the key was removed, 0 when absent.  When the removed entry was not
// the last one, the last entry takes its number.
int32_t int_hash_remove(int_hash *table, int32_t key);
// Empties the table (bucket heads and count); capacity and arrays stay.
void int_hash_clear(int_hash *table);
void int_hash_clear(int_map *map);
// A deep copy (same bucket count and capacity), or null.
int_hash *int_hash_copy(const int_hash *table);

// ---- int_map -----------------------------------------------------------

// A new empty map, or null when buckets < 1, capacity < 1 or memory runs out.
int_map *int_map_new(int32_t buckets, int32_t capacity);
// As int_hash_resize, with the values.
int32_t int_map_resize(int_map *map, int32_t capacity);
// Entry of the key with its value through value_out, or 0 (value_out is then
// not written).
int32_t int_map_find(const int_map *map, int32_t key, int32_t *value_out);
// Stores the value, adding the key when absent; the entry, 0 when memory runs
// out.
int32_t int_map_set(int_map *map, int32_t key, int32_t value);
// A new key gets 1 and 1 is returned; a present key gets value + 1 and the
// value it had is returned.  0 when the key is new and memory runs out.
int32_t int_map_increment(int_map *map, int32_t key);
// Releases the map with its arrays; null is accepted.
void int_map_free(int_map *map);

// ---- key tables: key_index, pair_hash, triple_hash, edge_record_hash -----
// Keys are passed by address: one integer, two or three consecutive
// integers, or a six-integer record.

// New empty tables (capacity 0 allowed), or null when buckets < 1, capacity
// < 0 or memory runs out.
key_index *key_index_new(int32_t buckets, int32_t capacity);
pair_hash *pair_hash_new(int32_t buckets, int32_t capacity);
edge_record_hash *edge_record_hash_new(int32_t buckets, int32_t capacity);

// When capacity is not 0 and differs from the current one, the entry arrays
// are brought to capacity + 1 slots; then, when buckets is not 0 and differs,
// the heads are reallocated (the new ones zeroed, chains not rehashed).  0,
// -5 when memory runs out (neither the capacity nor the bucket count
// changed), -1 for a negative argument or a capacity below the count.  A
// zeroed record becomes a working table this way.
int32_t key_index_resize(key_index *table, int32_t buckets, int32_t capacity);
int32_t pair_hash_resize(pair_hash *table, int32_t buckets, int32_t capacity);
int32_t triple_hash_resize(triple_hash *table, int32_t buckets, int32_t capacity);
int32_t edge_record_hash_resize(edge_record_hash *table, int32_t buckets, int32_t capacity);
// The capacity half of the resize alone.
int32_t key_index_set_capacity(key_index *table, int32_t capacity);
int32_t pair_hash_set_capacity(pair_hash *table, int32_t capacity);

// The existing entry of the key, or a new one; 0 when memory runs out.  A new
// edge record is copied whole; an existing one is left as it is.
int32_t key_index_insert(key_index *table, const int32_t *key);
int32_t pair_hash_insert(pair_hash *table, const int32_t pair[2]);            // ordered
int32_t pair_hash_insert_unordered(pair_hash *table, const int32_t pair[2]);  // (a, b) = (b, a)
int32_t triple_hash_insert(triple_hash *table, const int32_t triple[3]);
int32_t edge_record_hash_insert(edge_record_hash *table, const int32_t record[6]);

// Entry number, or 0.
int32_t key_index_find(const key_index *table, const int32_t *key);
int32_t pair_hash_find_unordered(const pair_hash *table, const int32_t pair[2]);

// 1 when the record of that unordered key was removed, 0 when absent.  When
// it was not the last record, the last record takes its number.
int32_t edge_record_hash_remove(edge_record_hash *table, const int32_t pair[2]);

// Gives the table a new bucket count and relinks every entry into the new
// buckets; entry numbers, keys and the order of insertion within each chain
// are kept, so the table reads as before and only its lookups get shorter.
// 0, -1 for buckets < 1, -5 when memory runs out (the table is unchanged).
int32_t int_hash_rehash(int_hash *table, int32_t buckets);
int32_t key_index_rehash(key_index *table, int32_t buckets);
int32_t pair_hash_rehash(pair_hash *table, int32_t buckets);
int32_t edge_record_hash_rehash(edge_record_hash *table, int32_t buckets);

// Deep copies, or null.
key_index *key_index_copy(const key_index *table);
pair_hash *pair_hash_copy(const pair_hash *table);
edge_record_hash *edge_record_hash_copy(const edge_record_hash *table);

// Releases any of the chained hash records with its arrays; null is
// accepted.
void hash_free(int_hash *table);
void hash_free(key_index *table);
void hash_free(pair_hash *table);
void hash_free(triple_hash *table);
void hash_free(edge_record_hash *table);

// ---- keys of the post-processor -----------------------------------------

// New empty tables, or null when buckets < 1, capacity < 0 or memory runs
// out.
triangle_set *triangle_set_new(int32_t buckets, int32_t capacity);
quad_set *quad_set_new(int32_t buckets, int32_t capacity);
ptr_hash *ptr_hash_new(int32_t buckets, int32_t capacity);
// As key_index_resize.
int32_t quad_set_resize(quad_set *set, int32_t buckets, int32_t capacity);
int32_t ptr_hash_resize(ptr_hash *hash, int32_t buckets, int32_t capacity);
// The existing entry of the key, or a new one appended at the end of its
// chain; 0 when memory runs out.
int32_t triangle_set_insert(triangle_set *set, const int32_t corners[3]);
int32_t quad_set_insert(quad_set *set, const int32_t corners[4]);
int32_t ptr_hash_insert(ptr_hash *hash, const void *handle);
// Entry number, or 0.
int32_t triangle_set_find(const triangle_set *set, const int32_t corners[3]);
int32_t quad_set_find(const quad_set *set, const int32_t corners[4]);
int32_t ptr_hash_find(const ptr_hash *hash, const void *handle);
void hash_free(triangle_set *set);
void hash_free(quad_set *set);
void hash_free(ptr_hash *hash);

// ---- value tables --------------------------------------------------------

// An ordered pair_hash (or a key_index) with that bucket count and capacity
// and a value array of capacity + 1; null when buckets < 1, capacity < 0 or
// memory runs out.
pair_map *pair_map_new(int32_t buckets, int32_t capacity);
int_value_index *int_value_index_new(int32_t buckets, int32_t capacity);
triangle_map *triangle_map_new(int32_t buckets, int32_t capacity);
quad_map *quad_map_new(int32_t buckets, int32_t capacity);
ptr_map *ptr_map_new(int32_t buckets, int32_t capacity);
// A triple_hash and a value array, both of capacity 5.
triple_map *triple_map_new(int32_t buckets);

// Nothing when capacity is 0; otherwise the value array gets capacity + 1
// slots and the table's entry arrays the same capacity.  0, -5 when memory
// runs out (nothing changed), -1 for a negative capacity or one below the
// table's count.
int32_t pair_map_resize(pair_map *map, int32_t capacity);
int32_t triple_map_resize(triple_map *map, int32_t capacity);
int32_t int_value_index_resize(int_value_index *map, int32_t capacity);
int32_t quad_map_resize(quad_map *map, int32_t capacity);
int32_t ptr_map_resize(ptr_map *map, int32_t capacity);

// Address of the value slot of the key (ordered pair), or null when the key
// is absent or has no value slot yet.
int32_t *pair_map_find(pair_map *map, const int32_t pair[2]);
int32_t *int_value_index_find(int_value_index *map, const int32_t *key);
int32_t *triangle_map_find(triangle_map *map, const int32_t corners[3]);
int32_t *quad_map_find(quad_map *map, const int32_t corners[4]);
void **ptr_map_find(ptr_map *map, const void *handle);

// Inserts the key, gives the value array room up to the key table's capacity
// when needed and stores the value; the key number, 0 when memory runs out
// (the key is then not added).
int32_t int_value_index_set(int_value_index *map, const int32_t *key, const int32_t *value);
int32_t triangle_map_set(triangle_map *map, const int32_t corners[3], int32_t value);
int32_t quad_map_set(quad_map *map, const int32_t corners[4], int32_t value);
int32_t ptr_map_set(ptr_map *map, const void *handle, void *value);
int32_t pair_map_set(pair_map *map, const int32_t pair[2], int32_t value);  // ordered pair

// Releases a value table with its key table; null is accepted.
void pair_map_free(pair_map *map);
void pair_map_free(triple_map *map);
void pair_map_free(int_value_index *map);
void pair_map_free(triangle_map *map);
void pair_map_free(quad_map *map);
void ptr_map_free(ptr_map *map);

#endif
