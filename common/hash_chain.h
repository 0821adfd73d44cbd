// The chain code shared by every table of hash.h and multimap.h.
//
// A table record T has the fields count, capacity, buckets, heads and next
// under those names, and one entry array whose member is given by
// table_traits<T>: `stride` integers per entry, of which the first
// `key_width` are the key.  The functions here are written once for every
// record; the public functions of hash.cpp and multimap.cpp wrap them.
// Internal to the foundations library.
#ifndef NORVANE_COMMON_HASH_CHAIN_H
#define NORVANE_COMMON_HASH_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/hash.h"
#include "norvane/alloc.h"

namespace nv_chain {

// How two keys compare: component by component; as unordered pairs; as
// triples holding the same three integers in any order (a triangle by its
// corners); as quadruples one of which is a cyclic rotation of the other or
// of its reversal (a quadrangle by its corners, whatever the start and the
// direction of the walk).
enum class match { exact, unordered, any_order, cyclic };

// |sum of the key's integers| mod buckets, the sum in 32-bit wrap-around
// arithmetic and its absolute value taken as unsigned, so that the most
// negative value gives 2^31 rather than an overflow.
template <int W>
inline int32_t bucket_of(const int32_t *key, int32_t buckets)
{
    uint32_t sum = 0;
    for (int i = 0; i < W; ++i) sum += static_cast<uint32_t>(key[i]);
    const uint32_t magnitude = (sum & 0x80000000u) ? 0u - sum : sum;
    return static_cast<int32_t>(magnitude % static_cast<uint32_t>(buckets));
}

// The three integers of a triple in increasing order.
inline void sort3(const int32_t *t, int32_t out[3])
{
    int32_t a = t[0], b = t[1], c = t[2];
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    out[0] = a, out[1] = b, out[2] = c;
}

// Whether b, read from position `start` in direction `step` (1 or -1),
// is the sequence a.
inline bool cyclic_match(const int32_t *a, const int32_t *b, int start, int step)
{
    for (int i = 0; i < 4; ++i)
        if (a[i] != b[(start + step * i + 8) % 4]) return false;
    return true;
}

template <int W, match M>
inline bool equal(const int32_t *a, const int32_t *b)
{
    if (M == match::unordered) {
        static_assert(M != match::unordered || W == 2, "unordered keys are pairs");
        return (a[0] == b[0] && a[1] == b[1]) || (a[0] == b[1] && a[1] == b[0]);
    }
    if (M == match::any_order) {
        static_assert(M != match::any_order || W == 3, "any-order keys are triples");
        int32_t x[3], y[3];
        sort3(a, x);
        sort3(b, y);
        return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
    }
    if (M == match::cyclic) {
        static_assert(M != match::cyclic || W == 4, "cyclic keys are quadruples");
        for (int start = 0; start < 4; ++start)
            if (b[start] == a[0] && (cyclic_match(a, b, start, 1) || cyclic_match(a, b, start, -1))) return true;
        return false;
    }
    for (int i = 0; i < W; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Buckets of the key tables: the summed integers of the key (bucket_of), or,
// for a 64-bit handle stored as its low and high 32 bits, the low half
// shifted right by 3 (handles are at least 8-byte aligned), unsigned, mod
// the bucket count.  The comparison of a handle always takes both halves.
template <int W>
struct summed_keys {
    static int32_t bucket(const int32_t *key, int32_t buckets) { return bucket_of<W>(key, buckets); }
};
struct pointer_keys {
    static int32_t bucket(const int32_t *key, int32_t buckets)
    {
        return static_cast<int32_t>((static_cast<uint32_t>(key[0]) >> 3) % static_cast<uint32_t>(buckets));
    }
};

// The key of a handle: its low 32 bits, then its high 32 bits.
inline void pointer_key(const void *handle, int32_t key[2])
{
    const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    key[0] = static_cast<int32_t>(static_cast<uint32_t>(bits));
    key[1] = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
}

// Layout of each record kind: the entry array, its stride, the key width,
// the growth divisor (capacity + max(capacity / divisor, 21)) and the bucket
// of a key (summed_keys or pointer_keys).
template <class T>
struct table_traits;

template <>
struct table_traits<int_hash> : summed_keys<1> {
    static constexpr int stride = 1, key_width = 1, divisor = 3;
    static int32_t *&data(int_hash *t) { return t->keys; }
    static const int32_t *data(const int_hash *t) { return t->keys; }
    static int32_t **values(int_hash *) { return nullptr; }
};
template <>
struct table_traits<int_map> : summed_keys<1> {
    static constexpr int stride = 1, key_width = 1, divisor = 3;
    static int32_t *&data(int_map *t) { return t->keys; }
    static const int32_t *data(const int_map *t) { return t->keys; }
    static int32_t **values(int_map *t) { return &t->values; }
};
template <>
struct table_traits<key_index> : summed_keys<1> {
    static constexpr int stride = 1, key_width = 1, divisor = 17;
    static int32_t *&data(key_index *t) { return t->keys; }
    static const int32_t *data(const key_index *t) { return t->keys; }
    static int32_t **values(key_index *) { return nullptr; }
};
template <>
struct table_traits<pair_hash> : summed_keys<2> {
    static constexpr int stride = 2, key_width = 2, divisor = 17;
    static int32_t *&data(pair_hash *t) { return t->pairs; }
    static const int32_t *data(const pair_hash *t) { return t->pairs; }
    static int32_t **values(pair_hash *) { return nullptr; }
};
template <>
struct table_traits<triple_hash> : summed_keys<3> {
    static constexpr int stride = 3, key_width = 3, divisor = 17;
    static int32_t *&data(triple_hash *t) { return t->triples; }
    static const int32_t *data(const triple_hash *t) { return t->triples; }
    static int32_t **values(triple_hash *) { return nullptr; }
};
template <>
struct table_traits<edge_record_hash> : summed_keys<2> {
    static constexpr int stride = 6, key_width = 2, divisor = 17;
    static int32_t *&data(edge_record_hash *t) { return t->records; }
    static const int32_t *data(const edge_record_hash *t) { return t->records; }
    static int32_t **values(edge_record_hash *) { return nullptr; }
};
template <>
struct table_traits<triangle_set> : summed_keys<3> {
    static constexpr int stride = 3, key_width = 3, divisor = 17;
    static int32_t *&data(triangle_set *t) { return t->triples; }
    static const int32_t *data(const triangle_set *t) { return t->triples; }
    static int32_t **values(triangle_set *) { return nullptr; }
};
template <>
struct table_traits<quad_set> : summed_keys<4> {
    static constexpr int stride = 4, key_width = 4, divisor = 17;
    static int32_t *&data(quad_set *t) { return t->quads; }
    static const int32_t *data(const quad_set *t) { return t->quads; }
    static int32_t **values(quad_set *) { return nullptr; }
};
template <>
struct table_traits<ptr_hash> : pointer_keys {
    static constexpr int stride = 2, key_width = 2, divisor = 17;
    static int32_t *&data(ptr_hash *t) { return t->keys; }
    static const int32_t *data(const ptr_hash *t) { return t->keys; }
    static int32_t **values(ptr_hash *) { return nullptr; }
};

// ---- arrays --------------------------------------------------------------

// One integer array to bring from `old_ints` to `new_ints` slots.
struct block {
    int32_t **array;
    size_t old_ints;
    size_t new_ints;
};

// Resizes all the blocks or none: false when memory runs out, with every
// array still holding its old content.  Slots beyond the old size are zeroed.
// Growth reallocates in place (a block that grew before a later one failed
// is merely larger than needed); shrinking copies into new blocks first, so
// that no array is cut before all of them can be.
constexpr int max_blocks = 8;

inline bool resize_blocks(block *blocks, int n)
{
    bool shrink = false;
    for (int i = 0; i < n; ++i) shrink = shrink || blocks[i].new_ints < blocks[i].old_ints;
    if (!shrink) {
        for (int i = 0; i < n; ++i) {
            block &b = blocks[i];
            if (b.new_ints == b.old_ints && *b.array) continue;
            void *grown = norvane_realloc(*b.array, b.new_ints * sizeof(int32_t));
            if (!grown) return false;
            *b.array = static_cast<int32_t *>(grown);
            std::memset(*b.array + b.old_ints, 0, (b.new_ints - b.old_ints) * sizeof(int32_t));
        }
        return true;
    }
    int32_t *fresh[max_blocks] = {};
    for (int i = 0; i < n; ++i) {
        const block &b = blocks[i];
        fresh[i] = static_cast<int32_t *>(norvane_malloc(b.new_ints * sizeof(int32_t)));
        if (!fresh[i]) {
            for (int j = 0; j < i; ++j) norvane_free(fresh[j]);
            return false;
        }
        const size_t kept = b.old_ints < b.new_ints ? b.old_ints : b.new_ints;
        if (kept && *b.array) std::memcpy(fresh[i], *b.array, kept * sizeof(int32_t));
        if (b.new_ints > kept) std::memset(fresh[i] + kept, 0, (b.new_ints - kept) * sizeof(int32_t));
    }
    for (int i = 0; i < n; ++i) {
        norvane_free(*blocks[i].array);
        *blocks[i].array = fresh[i];
    }
    return true;
}

// A zeroed array of n integers (n may be 0), or null.
inline int32_t *zeroed(size_t n) { return static_cast<int32_t *>(norvane_calloc(n ? n : 1, sizeof(int32_t))); }

// An array of n integers (n may be 0) left unset, or null.
inline int32_t *unset(size_t n) { return static_cast<int32_t *>(norvane_malloc((n ? n : 1) * sizeof(int32_t))); }

// A copy of n integers of `from` (null stays null: nothing to copy); false
// when memory runs out.
inline bool duplicate(const int32_t *from, size_t n, int32_t **to)
{
    *to = nullptr;
    if (!from) return true;
    *to = static_cast<int32_t *>(norvane_malloc((n ? n : 1) * sizeof(int32_t)));
    if (!*to) return false;
    if (n) std::memcpy(*to, from, n * sizeof(int32_t));
    return true;
}

// ---- tables --------------------------------------------------------------

inline size_t slots(int32_t capacity) { return static_cast<size_t>(capacity) + 1; }

// Appends to `blocks` the entry arrays (entries, links, values) of the table
// brought to capacity + 1 slots; returns the number of blocks added (2 or 3).
template <class T>
int capacity_blocks(T *t, int32_t capacity, block *blocks)
{
    using tr = table_traits<T>;
    const size_t old_slots = tr::data(t) ? slots(t->capacity) : 0;
    const size_t new_slots = slots(capacity);
    blocks[0] = {&tr::data(t), old_slots * tr::stride, new_slots * tr::stride};
    blocks[1] = {&t->next, t->next ? old_slots : 0, new_slots};
    if (int32_t **values = tr::values(t)) {
        blocks[2] = {values, *values ? old_slots : 0, new_slots};
        return 3;
    }
    return 2;
}

// Records a capacity whose arrays capacity_blocks has brought to size.
template <class T>
void commit_capacity(T *t, int32_t capacity)
{
    t->next[0] = 0;
    t->capacity = capacity;
}

// Brings the entry arrays (entries, links, values) to capacity + 1 slots;
// link 0 stays 0.  False when memory runs out (table unchanged).
template <class T>
bool set_capacity(T *t, int32_t capacity)
{
    block blocks[3];
    if (!resize_blocks(blocks, capacity_blocks(t, capacity, blocks))) return false;
    commit_capacity(t, capacity);
    return true;
}

// The capacity that a full table of `capacity` entries grows to by its rule.
template <class T>
int64_t grown_capacity(int32_t capacity)
{
    const int64_t step = capacity / table_traits<T>::divisor;
    return static_cast<int64_t>(capacity) + (step > 21 ? step : 21);
}

// Grows a full table by its rule; false when memory runs out or the capacity
// would leave the 32-bit range.
template <class T>
bool grow(T *t)
{
    const int64_t grown = grown_capacity<T>(t->capacity);
    if (grown >= INT32_MAX) return false;
    return set_capacity(t, static_cast<int32_t>(grown));
}

// Whether a resize to `capacity` (0: keep) has entry arrays to change.
template <class T>
bool capacity_changes(const T *t, int32_t capacity)
{
    return capacity != 0 && (capacity != t->capacity || !table_traits<T>::data(t));
}

// The resize of the key tables: the entry arrays to capacity + 1 slots and
// the heads to the bucket count (new heads zeroed, existing chains left where
// they are), all or nothing; 0, -5 or -1 (see hash.h).
template <class T>
int32_t resize(T *t, int32_t buckets, int32_t capacity)
{
    if (buckets < 0 || capacity < 0 || (capacity != 0 && capacity < t->count)) return -1;
    const bool new_capacity = capacity_changes(t, capacity);
    const bool new_buckets = buckets != 0 && (buckets != t->buckets || !t->heads);
    block blocks[4];
    int n = new_capacity ? capacity_blocks(t, capacity, blocks) : 0;
    if (new_buckets)
        blocks[n++] = {&t->heads, t->heads ? static_cast<size_t>(t->buckets) : 0, static_cast<size_t>(buckets)};
    if (n && !resize_blocks(blocks, n)) return -5;
    if (new_capacity) commit_capacity(t, capacity);
    if (new_buckets) t->buckets = buckets;
    return 0;
}

// Where a lookup ended: the key's bucket and the entry examined before the
// answer (the predecessor of a found entry, the end of the chain for an
// absent key; 0 when there is none).
struct probe {
    int32_t bucket = 0;
    int32_t before = 0;
};

// Entry of the key, or 0; `where` (when not null) receives the probe.
template <class T, match M>
int32_t find(const T *t, const int32_t *key, probe *where = nullptr)
{
    using tr = table_traits<T>;
    if (!t->heads || t->buckets < 1) return 0;
    const int32_t b = tr::bucket(key, t->buckets);
    const int32_t *data = tr::data(t);
    int32_t last = 0;
    int32_t e = t->heads[b];
    for (; e; e = t->next[e]) {
        if (equal<tr::key_width, M>(data + static_cast<size_t>(e) * tr::stride, key)) break;
        last = e;
    }
    if (where) *where = {b, last};
    return e;
}

// Entry of the key, appended at the end of its chain as count + 1 when
// absent (the whole stride is copied from `key`); 0 when memory runs out.
// `added` (when not null) tells whether the entry is new.
template <class T, match M>
int32_t insert(T *t, const int32_t *key, bool *added = nullptr)
{
    using tr = table_traits<T>;
    if (added) *added = false;
    if (!t->heads || t->buckets < 1) return 0;
    probe where;
    const int32_t found = find<T, M>(t, key, &where);
    if (found) return found;
    if (t->count >= t->capacity && !grow(t)) return 0;
    const int32_t e = t->count + 1;
    std::memcpy(tr::data(t) + static_cast<size_t>(e) * tr::stride, key, tr::stride * sizeof(int32_t));
    t->next[e] = 0;
    if (where.before)
        t->next[where.before] = e;
    else
        t->heads[where.bucket] = e;
    t->count = e;
    if (added) *added = true;
    return e;
}

// Points whatever links to entry `from` in the chain of bucket `b` (the head
// or a predecessor) to `to`.
template <class T>
void relink(T *t, int32_t b, int32_t from, int32_t to)
{
    if (t->heads[b] == from) {
        t->heads[b] = to;
        return;
    }
    for (int32_t e = t->heads[b]; e; e = t->next[e])
        if (t->next[e] == from) {
            t->next[e] = to;
            return;
        }
}

// Takes back the last insertion: entry `count` is the end of its chain.
template <class T>
void drop_last(T *t)
{
    using tr = table_traits<T>;
    const int32_t e = t->count;
    if (e < 1) return;
    const int32_t *key = tr::data(t) + static_cast<size_t>(e) * tr::stride;
    relink(t, tr::bucket(key, t->buckets), e, 0);
    t->count = e - 1;
}

// Removal with relocation: unlink the key's entry; when it was not the last
// one, the last entry moves into its slot (re-pointed from its own chain,
// found after the unlink so the walk never passes through the hole).  1 when
// removed, 0 when absent.
template <class T, match M>
int32_t remove(T *t, const int32_t *key)
{
    using tr = table_traits<T>;
    if (!t->heads || t->count < 1) return 0;
    probe where;
    const int32_t e = find<T, M>(t, key, &where);
    if (!e) return 0;
    int32_t *data = tr::data(t);
    if (where.before)
        t->next[where.before] = t->next[e];
    else
        t->heads[where.bucket] = t->next[e];
    const int32_t last = t->count;
    if (e != last) {
        int32_t *moved = data + static_cast<size_t>(last) * tr::stride;
        relink(t, tr::bucket(moved, t->buckets), last, e);
        std::memcpy(data + static_cast<size_t>(e) * tr::stride, moved, tr::stride * sizeof(int32_t));
        t->next[e] = t->next[last];
        if (int32_t **values = tr::values(t)) (*values)[e] = (*values)[last];
    }
    t->count = last - 1;
    return 1;
}

// Releases the record and its arrays; null is accepted.
template <class T>
void release(T *t)
{
    if (!t) return;
    norvane_free(t->heads);
    norvane_free(t->next);
    norvane_free(table_traits<T>::data(t));
    if (int32_t **values = table_traits<T>::values(t)) norvane_free(*values);
    norvane_free(t);
}

// A new empty table: heads zeroed, entry arrays of capacity + 1 zeroed slots
// (none when capacity is 0 and `arrays_when_empty` is false); null when
// buckets < 1, capacity < 0 or memory runs out.
template <class T>
T *create(int32_t buckets, int32_t capacity, bool arrays_when_empty)
{
    using tr = table_traits<T>;
    if (buckets < 1 || capacity < 0 || capacity == INT32_MAX) return nullptr;
    T *t = static_cast<T *>(norvane_calloc(1, sizeof(T)));
    if (!t) return nullptr;
    t->buckets = buckets;
    t->capacity = capacity;
    t->heads = zeroed(static_cast<size_t>(buckets));
    bool ok = t->heads != nullptr;
    if (ok && (capacity > 0 || arrays_when_empty)) {
        tr::data(t) = zeroed(slots(capacity) * tr::stride);
        t->next = zeroed(slots(capacity));
        ok = tr::data(t) && t->next;
        if (int32_t **values = tr::values(t)) {
            *values = zeroed(slots(capacity));
            ok = ok && *values;
        }
    }
    if (!ok) {
        release(t);
        return nullptr;
    }
    return t;
}

// Gives the table `buckets` buckets and links every entry into its new
// chain, entries in increasing number (which is insertion order for the
// tables without removal); entry numbers and keys are unchanged.  0, -1 for
// buckets < 1, -5 when memory runs out (the table is unchanged).
template <class T>
int32_t rehash(T *t, int32_t buckets)
{
    using tr = table_traits<T>;
    if (buckets < 1) return -1;
    int32_t *heads = zeroed(static_cast<size_t>(buckets));
    if (!heads) return -5;
    const int32_t *data = tr::data(t);
    // Prepending from the last entry down leaves each chain in increasing
    // entry order.
    for (int32_t e = t->count; e >= 1; --e) {
        const int32_t b = tr::bucket(data + static_cast<size_t>(e) * tr::stride, buckets);
        t->next[e] = heads[b];
        heads[b] = e;
    }
    norvane_free(t->heads);
    t->heads = heads;
    t->buckets = buckets;
    return 0;
}

// A deep copy, or null.
template <class T>
T *copy(const T *t)
{
    using tr = table_traits<T>;
    T *c = static_cast<T *>(norvane_calloc(1, sizeof(T)));
    if (!c) return nullptr;
    *c = *t;
    c->heads = nullptr;
    c->next = nullptr;
    tr::data(c) = nullptr;
    if (int32_t **values = tr::values(c)) *values = nullptr;
    const size_t n = slots(t->capacity);
    bool ok = duplicate(t->heads, static_cast<size_t>(t->buckets), &c->heads) &&
              duplicate(t->next, n, &c->next) && duplicate(tr::data(t), n * tr::stride, &tr::data(c));
    if (ok)
        if (int32_t **values = tr::values(c))
            ok = duplicate(*tr::values(const_cast<T *>(t)), n, values);
    if (!ok) {
        release(c);
        return nullptr;
    }
    return c;
}

}  // namespace nv_chain

#endif
