// Multimaps: each key carries a set of values without duplicates (the
// elements around a vertex, the (element, side) pairs around an edge, the
// faces of a class).
//
// A key table (hash.h) numbers the keys; key number r owns a row of
// `buckets_per_key` value buckets, heads[(r - 1) * buckets_per_key + b].  All
// values live in one flat array with integer chains, entries numbered from 1
// (entry 0 is all zeros and link 0 is 0).  A value goes to bucket |sum of its
// integers| mod buckets_per_key of its key's row (32-bit wrap-around sum) and
// is appended at the end of that bucket's chain.  The values of a key are
// listed bucket by bucket in increasing order, each chain in insertion order.
//
// Kinds (one record for all of them):
//   multimap            integer key, one-integer values
//   pair_multimap       integer key, ordered pairs
//   triple_multimap     integer key, ordered triples
//   quadruple_multimap  integer key, ordered quadruples
//   edge_multimap       unordered pair key (an edge), pairs compared ordered,
//                       or unordered through the *_unordered functions
//   upair_multimap      unordered pair key, one-integer values (the elements
//                       on each side of a mesh)
// Keys and values are passed by address.  Memory exhaustion never loses a
// stored value: an insertion returns 0 (and a key it would have added is not
// added), a resize -5, a constructor or a copy null.
#ifndef NORVANE_COMMON_MULTIMAP_H
#define NORVANE_COMMON_MULTIMAP_H

#include <cstdint>

#include "common/hash.h"

struct multimap {
    union {
        key_index *keys;       // key table of the integer-keyed kinds (owned)
        pair_hash *edge_keys;  // key table of the edge_multimap: unordered pairs (owned)
    };
    int32_t rows;             // key rows allocated; the key table's capacity after a resize
    int32_t *heads;           // rows * buckets_per_key value entry numbers, 0 when empty
    int32_t *values;          // value_width * (capacity + 1) integers
    int32_t *next;            // capacity + 1 links
    int32_t buckets_per_key;  // at least 1
    int32_t count;            // highest value entry in use
    int32_t capacity;         // value capacity
    int32_t value_width;      // integers per value: 1, 2, 3 or 4
    int32_t key_width;        // 1: `keys` is the key table, 2: `edge_keys` is
};

// Walks the values of one key: set `map`, then multimap_iter_begin.
struct multimap_iter {
    multimap *map;    // not owned
    int32_t row;      // the key number, 0 when the key is absent
    int32_t bucket;   // next value bucket of the row to open
    int32_t current;  // current value entry, 0 before the first value and at the end
};

// Constructors: `buckets` is the key table's bucket count, `nkeys` its
// initial capacity and the initial number of rows.  Null when buckets or the
// buckets per key are below 1, a size is negative, or memory runs out.
multimap *multimap_new_sized(int32_t buckets, int32_t nkeys, int32_t buckets_per_key, int32_t values_per_key);
multimap *pair_multimap_new_sized(int32_t buckets, int32_t nkeys, int32_t buckets_per_key, int32_t values_per_key);
// As multimap_new_sized, with the value rows, the values and the links left
// unset (entry 0 cleared), for a map that multimap_fill or
// multimap_fill_threaded fills next: the fill sets every value row and
// value slot, and empties the rows when it fails (unless the map was not
// empty); before that the map must not be used otherwise.  Saves the
// clearing of arrays that the fill writes anyway.
multimap *multimap_new_for_fill(int32_t buckets, int32_t nkeys, int32_t buckets_per_key, int32_t values_per_key);
// 2 buckets per key, room for 2 * nkeys values.
multimap *multimap_new(int32_t buckets, int32_t nkeys);
multimap *pair_multimap_new(int32_t buckets, int32_t nkeys);
multimap *quadruple_multimap_new(int32_t buckets, int32_t nkeys);
multimap *edge_multimap_new(int32_t buckets, int32_t nkeys);
// 3 buckets per key, room for 3 * nkeys values.
multimap *edge_multimap_new3(int32_t buckets, int32_t nkeys);
// 20 buckets per key, room for 20 * nkeys values.
multimap *triple_multimap_new(int32_t buckets, int32_t nkeys);
// 1 bucket per key (a key's values listed in insertion order), room for
// nkeys values.
multimap *pair_multimap_new_single(int32_t buckets, int32_t nkeys);
multimap *quadruple_multimap_new_single(int32_t buckets, int32_t nkeys);
// 2 buckets per key (a value goes to |value| mod 2), room for 2 * nkeys
// values.
multimap *upair_multimap_new(int32_t buckets, int32_t nkeys);

// When rows is not 0: the key table gets capacity rows (when it differs) and
// the heads rows * buckets_per_key slots (the added rows empty).  When
// capacity is not 0: the values and links get capacity + 1 slots.  0, -5 when
// memory runs out (nothing changed), -1 for a negative size or one below what
// is stored.
int32_t multimap_resize(multimap *map, int32_t rows, int32_t capacity);
int32_t pair_multimap_resize(multimap *map, int32_t rows, int32_t capacity);
int32_t triple_multimap_resize(multimap *map, int32_t rows, int32_t capacity);
int32_t quadruple_multimap_resize(multimap *map, int32_t rows, int32_t capacity);
int32_t edge_multimap_resize(multimap *map, int32_t rows, int32_t capacity);
int32_t upair_multimap_resize(multimap *map, int32_t rows, int32_t capacity);

// Adds the key when new and the value to the key's set when absent; the
// value's entry (the existing one for a value already there), 0 when memory
// runs out.  Value growth when full: trunc(max(1.2 capacity, capacity + 11)).
int32_t multimap_insert(multimap *map, const int32_t *key, const int32_t *value);
int32_t pair_multimap_insert(multimap *map, const int32_t *key, const int32_t value[2]);
int32_t triple_multimap_insert(multimap *map, const int32_t *key, const int32_t value[3]);
int32_t quadruple_multimap_insert(multimap *map, const int32_t *key, const int32_t value[4]);
int32_t edge_multimap_insert(multimap *map, const int32_t key[2], const int32_t value[2]);
// As edge_multimap_insert, (a, b) and (b, a) being the same value.
int32_t edge_multimap_insert_unordered(multimap *map, const int32_t key[2], const int32_t value[2]);
int32_t upair_multimap_insert(multimap *map, const int32_t key[2], int32_t value);

// Fills an empty map of integer keys and one-integer values with n values at
// once, exactly as the inserts of (keys[i], values[i]) for i = 0 .. n - 1 in
// that order would fill it: the same key table, rows, chains and
// capacities.  `write(argument, keys, values)` stores the n pairs into the
// two arrays it is given (the map's own value and link arrays, so that no
// other room is needed); every key must lie in [1, key_limit] and no
// (key, value) pair may come twice.  0, -5 when memory runs out, -1 for a
// map of another kind or not empty, or a key out of range (the map then
// holds no value).
int32_t multimap_fill(multimap *map, int32_t n, int32_t key_limit,
                      int (*write)(void *argument, int32_t *keys, int32_t *values), void *argument);
// As multimap_fill, linking the value chains on up to `threads` threads:
// the same tables on any number of threads.
int32_t multimap_fill_threaded(multimap *map, int32_t n, int32_t key_limit, int32_t threads,
                               int (*write)(void *argument, int32_t *keys, int32_t *values), void *argument);

// Value entry of an ordered pair under the key, 0 when the key or the value
// is absent; the edge form compares the key and the value unordered.
int32_t pair_multimap_find(const multimap *map, const int32_t *key, const int32_t value[2]);
int32_t multimap_find_value(const multimap *map, int32_t key, int32_t value);
int32_t triple_multimap_find(const multimap *map, const int32_t *key, const int32_t value[3]);
int32_t edge_multimap_find_unordered(const multimap *map, const int32_t key[2], const int32_t value[2]);

// Unlinks the value from its key's set and returns its entry, 0 when absent.
// count drops by one only when the entry was the highest one in use;
// otherwise the slot is not reused.  The key keeps its row.
int32_t multimap_remove(multimap *map, const int32_t *key, const int32_t *value);
int32_t pair_multimap_remove(multimap *map, const int32_t *key, const int32_t value[2]);
int32_t triple_multimap_remove(multimap *map, const int32_t *key, const int32_t value[3]);

// Number of values of key number r (any kind); 0 for a number out of range.
int32_t multimap_count(const multimap *map, int32_t r);
// The i-th value (from 1) of key number r in iteration order: its entry, with
// value_out set to the value's address; 0 when the key has fewer values.
int32_t multimap_get(const multimap *map, int32_t r, int32_t i, int32_t **value_out);
int32_t pair_multimap_get(const multimap *map, int32_t r, int32_t i, int32_t **value_out);
int32_t quadruple_multimap_first(const multimap *map, int32_t r, int32_t **value_out);

// Positions the iterator (its `map` set) on a key, found through the key
// table (row 0 when absent); returns 0.
int32_t multimap_iter_begin(multimap_iter *iter, const int32_t *key);
// The next value entry of the row, 0 at the end; the value is at
// values[entry * value_width] of the map.
int32_t multimap_iter_next(multimap_iter *iter);

// Deep copies, or null.
multimap *multimap_copy(const multimap *map);
multimap *edge_multimap_copy(const multimap *map);

// Releases a multimap of any kind with its key table; null is accepted.
void multimap_free(multimap *map);

#endif
