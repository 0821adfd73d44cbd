// Multimaps: one implementation for every kind, parametrised by the key
// table (key_index or unordered pair_hash), the value width and the value
// comparison.
#include "common/multimap.h"

#include <algorithm>
#include <cstring>

#include "common/hash_chain.h"
#include "common/parallel.h"
#include "suite/nv_memory.h"

using nv_chain::match;

namespace {

key_index *&table_of(multimap *m, const key_index *) { return m->keys; }
pair_hash *&table_of(multimap *m, const pair_hash *) { return m->edge_keys; }

// How keys of each key table compare: integers exactly, edges unordered.
template <class K>
constexpr match key_match()
{
    return nv_chain::table_traits<K>::key_width == 2 ? match::unordered : match::exact;
}

// Number of the key, 0 when absent (any kind).
int32_t key_number(const multimap *m, const int32_t *key)
{
    if (m->key_width == 2) return nv_chain::find<pair_hash, match::unordered>(m->edge_keys, key);
    return nv_chain::find<key_index, match::exact>(m->keys, key);
}

int32_t *row_heads(const multimap *m, int32_t r) { return m->heads + static_cast<size_t>(r - 1) * m->buckets_per_key; }

// The value rows, values and links are zeroed, or with `unset` left as
// they come (entry 0 and link 0 zeroed still) for a map that a fill sets.
template <class K>
multimap *create(int32_t buckets, int32_t nkeys, int32_t buckets_per_key, int32_t values_per_key, int32_t width,
                 bool unset = false)
{
    if (buckets < 1 || buckets_per_key < 1 || nkeys < 0 || values_per_key < 0) return nullptr;
    const int64_t head_count = static_cast<int64_t>(nkeys) * buckets_per_key;
    const int64_t capacity = static_cast<int64_t>(nkeys) * values_per_key;
    if (head_count > INT32_MAX || capacity >= INT32_MAX || nkeys == INT32_MAX) return nullptr;
    auto *m = static_cast<multimap *>(norvane_calloc(1, sizeof(multimap)));
    if (!m) return nullptr;
    m->key_width = nv_chain::table_traits<K>::key_width;
    m->value_width = width;
    m->buckets_per_key = buckets_per_key;
    m->rows = nkeys;
    m->capacity = static_cast<int32_t>(capacity);
    K *&keys = table_of(m, static_cast<K *>(nullptr));
    keys = nv_chain::create<K>(buckets, nkeys, false);
    if (unset) {
        m->heads = nv_chain::unset(static_cast<size_t>(head_count));
        m->values = nv_chain::unset(nv_chain::slots(m->capacity) * width);
        m->next = nv_chain::unset(nv_chain::slots(m->capacity));
    } else {
        m->heads = nv_chain::zeroed(static_cast<size_t>(head_count));
        m->values = nv_chain::zeroed(nv_chain::slots(m->capacity) * width);
        m->next = nv_chain::zeroed(nv_chain::slots(m->capacity));
    }
    if (!keys || !m->heads || !m->values || !m->next) {
        multimap_free(m);
        return nullptr;
    }
    if (unset) {
        std::memset(m->values, 0, static_cast<size_t>(width) * sizeof(int32_t));
        m->next[0] = 0;
    }
    return m;
}

// Appends the blocks of the value array and its links brought to capacity +
// 1 slots; returns 2.
int value_blocks(multimap *m, int32_t capacity, nv_chain::block *blocks)
{
    const size_t width = static_cast<size_t>(m->value_width);
    blocks[0] = {&m->values, nv_chain::slots(m->capacity) * width, nv_chain::slots(capacity) * width};
    blocks[1] = {&m->next, nv_chain::slots(m->capacity), nv_chain::slots(capacity)};
    return 2;
}

int32_t resize_values(multimap *m, int32_t capacity)
{
    nv_chain::block blocks[2];
    if (!nv_chain::resize_blocks(blocks, value_blocks(m, capacity, blocks))) return -5;
    m->next[0] = 0;
    m->capacity = capacity;
    return 0;
}

// Rows (the key table's entry arrays along when its capacity differs, and
// the heads, added rows empty) and value capacity, all or nothing.
template <class K>
int32_t resize_with(multimap *m, K *keys, int32_t rows, int32_t capacity)
{
    if (rows != 0 && rows < keys->count) return -1;
    const bool key_capacity = rows != 0 && nv_chain::capacity_changes(keys, rows);
    const bool new_values = capacity != 0 && capacity != m->capacity;
    nv_chain::block blocks[5];
    int n = key_capacity ? nv_chain::capacity_blocks(keys, rows, blocks) : 0;
    if (rows != 0) {
        const size_t per_row = static_cast<size_t>(m->buckets_per_key);
        blocks[n++] = {&m->heads, static_cast<size_t>(m->rows) * per_row, static_cast<size_t>(rows) * per_row};
    }
    if (new_values) n += value_blocks(m, capacity, blocks + n);
    if (n && !nv_chain::resize_blocks(blocks, n)) return -5;
    if (key_capacity) nv_chain::commit_capacity(keys, rows);
    if (rows != 0) m->rows = rows;
    if (new_values) {
        m->next[0] = 0;
        m->capacity = capacity;
    }
    return 0;
}

int32_t resize(multimap *m, int32_t rows, int32_t capacity)
{
    if (rows < 0 || capacity < 0 || capacity == INT32_MAX) return -1;
    if (static_cast<int64_t>(rows) * m->buckets_per_key > INT32_MAX) return -1;
    if (capacity != 0 && capacity < m->count) return -1;
    return m->key_width == 2 ? resize_with(m, m->edge_keys, rows, capacity) : resize_with(m, m->keys, rows, capacity);
}

// The capacity a full value array grows to: trunc(max(1.2 capacity,
// capacity + 11)), INT32_MAX when that leaves the 32-bit range.
int64_t grown_values(int32_t capacity)
{
    const double scaled = 1.2 * capacity;
    const double stepped = capacity + 11.0;
    const double grown = scaled > stepped ? scaled : stepped;
    return grown >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(grown);
}

bool grow_values(multimap *m)
{
    const int64_t grown = grown_values(m->capacity);
    if (grown >= INT32_MAX) return false;
    return resize_values(m, static_cast<int32_t>(grown)) == 0;
}

// The value entry under row r (0 when absent); `slot` receives the bucket's
// index in heads and `before` the entry examined before the answer (the
// predecessor of a found value, the end of the chain for an absent one).
template <int W, match VM>
int32_t find_value(const multimap *m, int32_t r, const int32_t *value, size_t *slot, int32_t *before)
{
    *slot = static_cast<size_t>(r - 1) * m->buckets_per_key + nv_chain::bucket_of<W>(value, m->buckets_per_key);
    int32_t last = 0;
    int32_t e = m->heads[*slot];
    for (; e; e = m->next[e]) {
        if (nv_chain::equal<W, VM>(m->values + static_cast<size_t>(e) * W, value)) break;
        last = e;
    }
    *before = last;
    return e;
}

template <class K, int W, match VM>
int32_t insert(multimap *m, const int32_t *key, const int32_t *value)
{
    K *keys = table_of(m, static_cast<K *>(nullptr));
    bool added = false;
    const int32_t r = nv_chain::insert<K, key_match<K>()>(keys, key, &added);
    if (!r) return 0;
    if (r > m->rows && resize(m, keys->capacity, 0) != 0) {
        if (added) nv_chain::drop_last(keys);
        return 0;
    }
    size_t slot = 0;
    int32_t tail = 0;
    const int32_t found = find_value<W, VM>(m, r, value, &slot, &tail);
    if (found) return found;
    if (m->count >= m->capacity && !grow_values(m)) {
        if (added) nv_chain::drop_last(keys);
        return 0;
    }
    const int32_t e = m->count + 1;
    std::memcpy(m->values + static_cast<size_t>(e) * W, value, W * sizeof(int32_t));
    m->next[e] = 0;
    if (tail)
        m->next[tail] = e;
    else
        m->heads[slot] = e;
    m->count = e;
    return e;
}

template <int W, match VM>
int32_t find(const multimap *m, const int32_t *key, const int32_t *value)
{
    const int32_t r = key_number(m, key);
    if (r < 1 || r > m->rows) return 0;
    size_t slot = 0;
    int32_t tail = 0;
    return find_value<W, VM>(m, r, value, &slot, &tail);
}

template <int W>
int32_t remove(multimap *m, const int32_t *key, const int32_t *value)
{
    const int32_t r = key_number(m, key);
    if (r < 1 || r > m->rows) return 0;
    size_t slot = 0;
    int32_t before = 0;
    const int32_t e = find_value<W, match::exact>(m, r, value, &slot, &before);
    if (!e) return 0;
    if (before)
        m->next[before] = m->next[e];
    else
        m->heads[slot] = m->next[e];
    m->next[e] = 0;
    if (e == m->count) --m->count;
    return e;
}

}  // namespace

// ---- constructors ----------------------------------------------------------

multimap *multimap_new_sized(int32_t buckets, int32_t nkeys, int32_t buckets_per_key, int32_t values_per_key)
{
    return create<key_index>(buckets, nkeys, buckets_per_key, values_per_key, 1);
}

multimap *multimap_new_for_fill(int32_t buckets, int32_t nkeys, int32_t buckets_per_key, int32_t values_per_key)
{
    return create<key_index>(buckets, nkeys, buckets_per_key, values_per_key, 1, true);
}

multimap *pair_multimap_new_sized(int32_t buckets, int32_t nkeys, int32_t buckets_per_key, int32_t values_per_key)
{
    return create<key_index>(buckets, nkeys, buckets_per_key, values_per_key, 2);
}

multimap *multimap_new(int32_t buckets, int32_t nkeys) { return create<key_index>(buckets, nkeys, 2, 2, 1); }

multimap *pair_multimap_new(int32_t buckets, int32_t nkeys) { return create<key_index>(buckets, nkeys, 2, 2, 2); }

multimap *quadruple_multimap_new(int32_t buckets, int32_t nkeys) { return create<key_index>(buckets, nkeys, 2, 2, 4); }

multimap *edge_multimap_new(int32_t buckets, int32_t nkeys) { return create<pair_hash>(buckets, nkeys, 2, 2, 2); }

multimap *edge_multimap_new3(int32_t buckets, int32_t nkeys) { return create<pair_hash>(buckets, nkeys, 3, 3, 2); }

multimap *triple_multimap_new(int32_t buckets, int32_t nkeys) { return create<key_index>(buckets, nkeys, 20, 20, 3); }

multimap *pair_multimap_new_single(int32_t buckets, int32_t nkeys) { return create<key_index>(buckets, nkeys, 1, 1, 2); }

multimap *quadruple_multimap_new_single(int32_t buckets, int32_t nkeys)
{
    return create<key_index>(buckets, nkeys, 1, 1, 4);
}

multimap *upair_multimap_new(int32_t buckets, int32_t nkeys) { return create<pair_hash>(buckets, nkeys, 2, 2, 1); }

// ---- resize ----------------------------------------------------------------

int32_t multimap_resize(multimap *map, int32_t rows, int32_t capacity) { return resize(map, rows, capacity); }
int32_t pair_multimap_resize(multimap *map, int32_t rows, int32_t capacity) { return resize(map, rows, capacity); }
int32_t triple_multimap_resize(multimap *map, int32_t rows, int32_t capacity) { return resize(map, rows, capacity); }
int32_t quadruple_multimap_resize(multimap *map, int32_t rows, int32_t capacity)
{
    return resize(map, rows, capacity);
}
int32_t edge_multimap_resize(multimap *map, int32_t rows, int32_t capacity) { return resize(map, rows, capacity); }
int32_t upair_multimap_resize(multimap *map, int32_t rows, int32_t capacity) { return resize(map, rows, capacity); }

// ---- insertion, lookup, removal --------------------------------------------

int32_t multimap_insert(multimap *map, const int32_t *key, const int32_t *value)
{
    return insert<key_index, 1, match::exact>(map, key, value);
}

int32_t pair_multimap_insert(multimap *map, const int32_t *key, const int32_t value[2])
{
    return insert<key_index, 2, match::exact>(map, key, value);
}

int32_t triple_multimap_insert(multimap *map, const int32_t *key, const int32_t value[3])
{
    return insert<key_index, 3, match::exact>(map, key, value);
}

int32_t quadruple_multimap_insert(multimap *map, const int32_t *key, const int32_t value[4])
{
    return insert<key_index, 4, match::exact>(map, key, value);
}

int32_t edge_multimap_insert(multimap *map, const int32_t key[2], const int32_t value[2])
{
    return insert<pair_hash, 2, match::exact>(map, key, value);
}

int32_t edge_multimap_insert_unordered(multimap *map, const int32_t key[2], const int32_t value[2])
{
    return insert<pair_hash, 2, match::unordered>(map, key, value);
}

int32_t upair_multimap_insert(multimap *map, const int32_t key[2], int32_t value)
{
    return insert<pair_hash, 1, match::exact>(map, key, &value);
}

int32_t multimap_find_value(const multimap *map, int32_t key, int32_t value)
{
    return find<1, match::exact>(map, &key, &value);
}

int32_t pair_multimap_find(const multimap *map, const int32_t *key, const int32_t value[2])
{
    return find<2, match::exact>(map, key, value);
}

int32_t triple_multimap_find(const multimap *map, const int32_t *key, const int32_t value[3])
{
    return find<3, match::exact>(map, key, value);
}

int32_t edge_multimap_find_unordered(const multimap *map, const int32_t key[2], const int32_t value[2])
{
    return find<2, match::unordered>(map, key, value);
}

int32_t multimap_remove(multimap *map, const int32_t *key, const int32_t *value) { return remove<1>(map, key, value); }

int32_t pair_multimap_remove(multimap *map, const int32_t *key, const int32_t value[2])
{
    return remove<2>(map, key, value);
}

int32_t triple_multimap_remove(multimap *map, const int32_t *key, const int32_t value[3])
{
    return remove<3>(map, key, value);
}

namespace {

// The threaded fill links the values of at most this many ranges of rows
// on the threads, after the threaded numbering.
constexpr int32_t FILL_MAX_ROW_RANGES = 8;
// The entry ranges of the counts and links: at least this many values
// each, at most this many ranges.
constexpr int32_t FILL_ENTRY_CHUNK_MIN = 16384;
constexpr int32_t FILL_ENTRY_CHUNK_MAX = 64;

// The keys of a fill numbered on ranges of value entries, in order of
// first appearance as the sequential numbering numbers them.  Each range
// lowers number[key] (0 for none yet) to the entry of each of its keys met
// first; then each range counts the entries that are their key's first;
// after the prefix sums of the counts in range order, each range numbers
// its first entries from its first number on, storing the key in the key
// table's entry and minus the number in number[key] (never an entry, so
// that a range still comparing entries with number[key] takes it for none
// of them); last, each value's link slot takes its key's number (in the
// threaded linking when it runs).  The
// same numbers on any cut of the entries and any number of threads.
//
// The threaded linking follows on ranges of rows: the rows of the keys
// first met in consecutive entry ranges (from range_entry[t] on), so that
// the range of a value's row is that of its key's first entry.  The count
// of the first entries also sorts each entry range's values by row range
// into its own part of `list`, each row range's from the highest entry
// down, with their counts in `at`.  Then each row range takes its values
// entry range after entry range from the last one back, and prepends each
// to its bucket's chain, from the highest entry down as the sequential
// linking does (a chain lies in one row, so the chains are the same), the
// value's row from its key's number and its link written in its slot.
// The values of a row range lie mostly in its own entry ranges, near its
// keys' first entries, so that the threads seldom write the same lines.
struct fill_numbers {
    int32_t *next;        // per value entry: its key, then its key's number
    int32_t *number;      // per key: 0, its first entry, then minus its number
    key_index *table;     // the key table, its entries set by number_range
    bool direct;          // every key alone in its key table bucket
    int32_t n;
    int32_t chunks;       // of entries
    int32_t key_limit;
    int32_t first[FILL_ENTRY_CHUNK_MAX + 1];  // per entry range: the numbers before its own; the key count at the end
    bool out_of_range[FILL_ENTRY_CHUNK_MAX];  // per entry range: a key outside [1, key_limit]
    // The values by row range, which the count pass sorts for the threaded
    // linking.
    multimap *map;
    int32_t ranges;                                // of rows
    int32_t range_entry[FILL_MAX_ROW_RANGES + 1];  // per row range: the first entry of its first entry range
    int32_t range_first[FILL_MAX_ROW_RANGES + 1];  // per row range: its first row; one more at the end
    int32_t *at;                                   // per entry range and row range: its values
    int32_t *list;                                 // per entry range: its values by row range

    int32_t entry_begin(int32_t chunk) const { return nv_chunk_begin(n, chunks, chunk) + 1; }
    // The row range of the keys first met at entry f.
    int32_t range_of_first(int32_t f) const
    {
        int32_t t = 0;
        for (int32_t k = 1; k < ranges; ++k) t += f >= range_entry[k];
        return t;
    }

    static int first_range(void *argument, int32_t chunk, int32_t, int32_t)
    {
        fill_numbers &job = *static_cast<fill_numbers *>(argument);
        const int32_t end = job.entry_begin(chunk + 1);
        for (int32_t e = job.entry_begin(chunk); e < end; ++e) {
            const int32_t key = job.next[e];
            if (key < 1 || key > job.key_limit) {
                job.out_of_range[chunk] = true;
                return 0;
            }
            nv_lower_nonzero(job.number + key, e);
        }
        return 0;
    }
    static int count_range(void *argument, int32_t chunk, int32_t, int32_t)
    {
        fill_numbers &job = *static_cast<fill_numbers *>(argument);
        const int32_t begin = job.entry_begin(chunk), end = job.entry_begin(chunk + 1);
        const int32_t *next = job.next, *number = job.number;
        int32_t count = 0;
        // Counted on the stack: the rows of neighbouring entry ranges share
        // cache lines.
        int32_t values[FILL_MAX_ROW_RANGES] = {};
        for (int32_t e = begin; e < end; ++e) {
            const int32_t f = number[next[e]];
            count += f == e;
            ++values[job.range_of_first(f)];
        }
        std::copy(values, values + job.ranges, job.at + static_cast<size_t>(chunk) * job.ranges);
        // The values again, in the cache: list[e - 1] is entry e's place in
        // the entry range's part.
        int32_t place[FILL_MAX_ROW_RANGES];
        place[0] = begin - 1;
        for (int32_t t = 1; t < job.ranges; ++t) place[t] = place[t - 1] + values[t - 1];
        for (int32_t e = end - 1; e >= begin; --e) job.list[place[job.range_of_first(number[next[e]])]++] = e;
        job.first[chunk + 1] = count;
        return 0;
    }
    static int number_range(void *argument, int32_t chunk, int32_t, int32_t)
    {
        fill_numbers &job = *static_cast<fill_numbers *>(argument);
        key_index *table = job.table;
        const int32_t end = job.entry_begin(chunk + 1);
        int32_t r = job.first[chunk];
        for (int32_t e = job.entry_begin(chunk); e < end; ++e) {
            const int32_t key = job.next[e];
            int32_t *slot = job.number + key;
            if (__atomic_load_n(slot, __ATOMIC_RELAXED) != e) continue;
            __atomic_store_n(slot, -++r, __ATOMIC_RELAXED);
            table->keys[r] = key;
            if (job.direct) {
                table->next[r] = 0;
                table->heads[nv_chain::bucket_of<1>(&key, table->buckets)] = r;
            }
        }
        return 0;
    }
    static int link_range(void *argument, int32_t t, int32_t, int32_t)
    {
        fill_numbers &job = *static_cast<fill_numbers *>(argument);
        const multimap *map = job.map;
        const int32_t per_row = map->buckets_per_key, first = job.range_first[t], last = job.range_first[t + 1];
        int32_t *heads = map->heads, *next = job.next;
        const int32_t *values = map->values, *number = job.number;
        // The range's own heads (the last range's reaching the end of the
        // rows) are written first here: the thread that links them faults
        // their pages in, one contiguous block per thread (and they are
        // set even when the map came with its rows unset).
        const size_t clear_end = static_cast<size_t>(t + 1 == job.ranges ? map->rows : last - 1) * per_row;
        const size_t clear_begin = static_cast<size_t>(first - 1) * per_row;
        std::memset(heads + clear_begin, 0, (clear_end - clear_begin) * sizeof(int32_t));
        for (int32_t c = job.chunks - 1; c >= 0; --c) {
            const int32_t *counts = job.at + static_cast<size_t>(c) * job.ranges;
            int32_t k = job.entry_begin(c) - 1;
            for (int32_t u = 0; u < t; ++u) k += counts[u];
            for (const int32_t end = k + counts[t]; k < end; ++k) {
                const int32_t e = job.list[k];
                const int32_t r = -number[next[e]];
                const size_t slot =
                    static_cast<size_t>(r - 1) * per_row + nv_chain::bucket_of<1>(values + e, per_row);
                next[e] = heads[slot];
                heads[slot] = e;
            }
        }
        return 0;
    }
    static int rewrite_range(void *argument, int32_t chunk, int32_t, int32_t)
    {
        fill_numbers &job = *static_cast<fill_numbers *>(argument);
        const int32_t end = job.entry_begin(chunk + 1);
        for (int32_t e = job.entry_begin(chunk); e < end; ++e) job.next[e] = -job.number[job.next[e]];
        return 0;
    }
    // The first entries of the keys; false for a key out of range.  Never
    // fails otherwise: the ranges run on the calling thread when no thread
    // starts.
    bool find_first(int32_t threads)
    {
        nv_parallel_ranges(threads, chunks, chunks, first_range, this);
        for (int32_t c = 0; c < chunks; ++c)
            if (out_of_range[c]) return false;
        nv_parallel_ranges(threads, chunks, chunks, count_range, this);
        first[0] = 0;
        for (int32_t c = 0; c < chunks; ++c) first[c + 1] += first[c];
        return true;
    }
    int32_t key_count() const { return first[chunks]; }
    // The key table's entries (its chains too when direct), the key table
    // holding key_count() entries; with `links` the links' key numbers too
    // (else the threaded linking takes them from number[]).
    void assign(int32_t threads, bool links)
    {
        nv_parallel_ranges(threads, chunks, chunks, number_range, this);
        if (links) nv_parallel_ranges(threads, chunks, chunks, rewrite_range, this);
    }
    // The threaded linking, the map's rows in place; never fails.
    void link(int32_t threads)
    {
        for (int32_t t = 0; t <= ranges; ++t) range_first[t] = first[nv_chunk_begin(chunks, ranges, t)] + 1;
        nv_parallel_ranges(threads, ranges, ranges, link_range, this);
    }
};

}  // namespace

int32_t multimap_fill(multimap *map, int32_t n, int32_t key_limit,
                      int (*write)(void *argument, int32_t *keys, int32_t *values), void *argument)
{
    return multimap_fill_threaded(map, n, key_limit, 1, write, argument);
}

int32_t multimap_fill_threaded(multimap *map, int32_t n, int32_t key_limit, int32_t threads,
                               int (*write)(void *argument, int32_t *keys, int32_t *values), void *argument)
{
    if (!map || map->key_width != 1 || map->value_width != 1 || map->count != 0 || map->keys->count != 0) return -1;
    // Every value row is written by the fill, and emptied when it fails: the
    // map may come from multimap_new_for_fill.
    auto clear_rows = [map] {
        std::memset(map->heads, 0, static_cast<size_t>(map->rows) * map->buckets_per_key * sizeof(int32_t));
    };
    if (n < 0 || key_limit < 0 || key_limit == INT32_MAX || !write) {
        clear_rows();
        return -1;
    }
    key_index *table = map->keys;
    // The values grow when a new value finds them full.
    int64_t value_capacity = map->capacity;
    while (value_capacity < n)
        if ((value_capacity = grown_values(static_cast<int32_t>(value_capacity))) >= INT32_MAX) return -5;
    if (value_capacity != map->capacity && resize_values(map, static_cast<int32_t>(value_capacity)) != 0) {
        clear_rows();
        return -5;
    }
    // The keys numbered in order of first appearance, as the key table
    // numbers them; each key's link slot holds its number until the chains
    // are linked.  On ranges of entries for many values on threads.
    const int32_t entry_chunks = nv_chunk_count(n, FILL_ENTRY_CHUNK_MIN, FILL_ENTRY_CHUNK_MAX);
    const bool threaded_numbers = threads > 1 && entry_chunks > 1;
    // The threaded numbering sorts the values for the threaded linking
    // that follows it: their room is taken first (each slot written before
    // it is read).  The sequential numbering writes the keys in `order` as
    // it numbers them, and reads no others.  The key numbers are read
    // before they are written: for the threaded numbering they are cleared
    // on the threads, so that their pages come in for writing at once, in
    // contiguous ranges; else they come zeroed from the allocator (a fresh
    // block's untouched pages then never come in).
    const int32_t numbered_ranges = std::min(std::min(threads, FILL_MAX_ROW_RANGES), entry_chunks);
    nv_scratch<int32_t> number, order, at, sorted;
    const size_t number_slots = static_cast<size_t>(key_limit) + 1;
    if (!(threaded_numbers ? number.allocate_unset(number_slots) : number.allocate(number_slots)) ||
        (!threaded_numbers && !order.allocate_unset(static_cast<size_t>(n < key_limit ? n : key_limit) + 1)) ||
        (threaded_numbers && (!at.allocate_unset(static_cast<size_t>(entry_chunks) * numbered_ranges) ||
                              !sorted.allocate_unset(static_cast<size_t>(n))))) {
        clear_rows();
        return -5;
    }
    if (threaded_numbers) nv_zero_pages(threads, number.data(), number_slots * sizeof(int32_t));
    int32_t *next = map->next;
    auto clear = [&] {
        std::memset(next + 1, 0, static_cast<size_t>(n) * sizeof(int32_t));
        std::memset(map->values + 1, 0, static_cast<size_t>(n) * sizeof(int32_t));
        clear_rows();
    };
    // The slots after the values hold zeros, as after the inserts.  The
    // writer and the row ranges write their parts of the arrays, which may
    // be fresh, on the threads: their pages come in first, without the
    // threads contending for the same page tables, and the slots after the
    // values are zeroed on the threads too.
    const size_t tail = static_cast<size_t>(map->capacity - n) * sizeof(int32_t);
    if (threaded_numbers) {
        const size_t used = (static_cast<size_t>(n) + 1) * sizeof(int32_t);
        nv_touch_pages(threads, next, used);
        nv_touch_pages(threads, map->values, used);
        nv_zero_pages(threads, next + n + 1, tail);
        nv_zero_pages(threads, map->values + n + 1, tail);
        nv_touch_pages(threads, map->heads, static_cast<size_t>(map->rows) * map->buckets_per_key * sizeof(int32_t));
    } else {
        std::memset(next + n + 1, 0, tail);
        std::memset(map->values + n + 1, 0, tail);
    }
    if (n && write(argument, next + 1, map->values + 1) != 0) {
        clear();
        return -5;
    }
    fill_numbers numbering{};
    int32_t key_count = 0;
    if (threaded_numbers) {
        numbering.next = next;
        numbering.number = number.data();
        numbering.table = table;
        numbering.n = n;
        numbering.chunks = entry_chunks;
        numbering.key_limit = key_limit;
        numbering.ranges = numbered_ranges;
        for (int32_t t = 0; t <= numbered_ranges; ++t)
            numbering.range_entry[t] = numbering.entry_begin(nv_chunk_begin(entry_chunks, numbered_ranges, t));
        numbering.at = at.data();
        numbering.list = sorted.data();
        numbering.map = map;
        std::fill(numbering.out_of_range, numbering.out_of_range + entry_chunks, false);
        if (!numbering.find_first(threads)) {
            clear();
            return -1;
        }
        key_count = numbering.key_count();
    } else {
        for (int32_t e = 1; e <= n; ++e) {
            const int32_t key = next[e];
            if (key < 1 || key > key_limit) {
                clear();
                return -1;
            }
            int32_t &r = number[static_cast<size_t>(key)];
            if (!r) {
                r = ++key_count;
                order[static_cast<size_t>(r)] = key;
            }
            next[e] = r;
        }
    }
    // The threaded linking follows the threaded numbering (its room taken
    // already) for more than one key.
    const bool threaded = threaded_numbers && key_count > 1;
    // The key table grows when a new key finds it full, and a new key beyond
    // the rows brings the rows to the key table's capacity.
    const int32_t per_row = map->buckets_per_key;
    int64_t key_capacity = table->capacity, row_count = map->rows;
    bool fits = true;
    for (int64_t r = 1; r <= key_count && fits;) {
        if (r > key_capacity) key_capacity = nv_chain::grown_capacity<key_index>(static_cast<int32_t>(key_capacity));
        fits = key_capacity < INT32_MAX;
        if (r > row_count) row_count = key_capacity;
        // Nothing changes before the next key that finds the key table or
        // the rows full.
        r = std::max(r + 1, std::min(key_capacity, row_count) + 1);
    }
    fits = fits && row_count * per_row <= INT32_MAX;
    const bool new_keys = key_capacity != table->capacity;
    const bool new_rows = row_count != map->rows;
    nv_chain::block blocks[3];
    int count = new_keys && fits ? nv_chain::capacity_blocks(table, static_cast<int32_t>(key_capacity), blocks) : 0;
    if (new_rows && fits)
        blocks[count++] = {&map->heads, static_cast<size_t>(map->rows) * per_row, static_cast<size_t>(row_count) * per_row};
    if (!fits || (count && !nv_chain::resize_blocks(blocks, count))) {
        clear();
        return -5;
    }
    if (new_keys) nv_chain::commit_capacity(table, static_cast<int32_t>(key_capacity));
    map->rows = static_cast<int32_t>(row_count);

    // The key table: entries in order of first appearance, each bucket's
    // chain in increasing entry order.  Keys in [1, key_limit] lie alone in
    // their buckets when there are at least key_limit of them: the
    // threaded numbering then sets the chains too, the buckets' heads
    // (empty until then) written only.
    bool chained = false;
    if (threaded_numbers) {
        numbering.direct = table->buckets >= key_limit;
        if (numbering.direct)
            nv_touch_pages(threads, table->heads, static_cast<size_t>(table->buckets) * sizeof(int32_t));
        numbering.assign(threads, !threaded);
        chained = numbering.direct;
    } else if (key_count) {
        std::memcpy(table->keys + 1, order.data() + 1, static_cast<size_t>(key_count) * sizeof(int32_t));
    }
    for (int32_t r = chained ? 0 : key_count; r >= 1; --r) {
        const int32_t b = nv_chain::bucket_of<1>(table->keys + r, table->buckets);
        table->next[r] = table->heads[b];
        table->heads[b] = r;
    }
    table->count = key_count;
    // The values, each prepended to its bucket's chain from the highest
    // entry down, so that every chain lists its entries in increasing order
    // as appending them one by one does.
    if (threaded) {
        numbering.link(threads);
        map->count = n;
        return 0;
    }
    clear_rows();
    for (int32_t e = n; e >= 1; --e) {
        const int32_t r = next[e];
        const size_t slot = static_cast<size_t>(r - 1) * per_row + nv_chain::bucket_of<1>(map->values + e, per_row);
        next[e] = map->heads[slot];
        map->heads[slot] = e;
    }
    map->count = n;
    return 0;
}

// ---- reading ---------------------------------------------------------------

int32_t multimap_count(const multimap *map, int32_t r)
{
    if (r < 1 || r > map->rows) return 0;
    const int32_t *heads = row_heads(map, r);
    int32_t n = 0;
    for (int32_t b = 0; b < map->buckets_per_key; ++b)
        for (int32_t e = heads[b]; e; e = map->next[e]) ++n;
    return n;
}

int32_t multimap_get(const multimap *map, int32_t r, int32_t i, int32_t **value_out)
{
    if (r < 1 || r > map->rows || i < 1) return 0;
    const int32_t *heads = row_heads(map, r);
    int32_t seen = 0;
    for (int32_t b = 0; b < map->buckets_per_key; ++b)
        for (int32_t e = heads[b]; e; e = map->next[e])
            if (++seen == i) {
                if (value_out) *value_out = map->values + static_cast<size_t>(e) * map->value_width;
                return e;
            }
    return 0;
}

int32_t pair_multimap_get(const multimap *map, int32_t r, int32_t i, int32_t **value_out)
{
    return multimap_get(map, r, i, value_out);
}

int32_t quadruple_multimap_first(const multimap *map, int32_t r, int32_t **value_out)
{
    return multimap_get(map, r, 1, value_out);
}

int32_t multimap_iter_begin(multimap_iter *iter, const int32_t *key)
{
    iter->row = key_number(iter->map, key);
    iter->bucket = 0;
    iter->current = 0;
    return 0;
}

int32_t multimap_iter_next(multimap_iter *iter)
{
    const multimap *m = iter->map;
    if (iter->row < 1 || iter->row > m->rows) return 0;
    if (iter->current) iter->current = m->next[iter->current];
    const int32_t *heads = row_heads(m, iter->row);
    while (!iter->current && iter->bucket < m->buckets_per_key) iter->current = heads[iter->bucket++];
    return iter->current;
}

// ---- copy and release ------------------------------------------------------

multimap *multimap_copy(const multimap *map)
{
    auto *c = static_cast<multimap *>(norvane_calloc(1, sizeof(multimap)));
    if (!c) return nullptr;
    *c = *map;
    c->keys = nullptr;
    c->heads = c->values = c->next = nullptr;
    bool ok = true;
    if (map->key_width == 2)
        ok = (c->edge_keys = nv_chain::copy(map->edge_keys)) != nullptr;
    else
        ok = (c->keys = nv_chain::copy(map->keys)) != nullptr;
    const size_t n = nv_chain::slots(map->capacity);
    ok = ok &&
                    nv_chain::duplicate(map->heads, static_cast<size_t>(map->rows) * map->buckets_per_key,
                                        &c->heads) &&
                    nv_chain::duplicate(map->values, n * map->value_width, &c->values) &&
                    nv_chain::duplicate(map->next, n, &c->next);
    if (!ok) {
        multimap_free(c);
        return nullptr;
    }
    return c;
}

multimap *edge_multimap_copy(const multimap *map) { return multimap_copy(map); }

void multimap_free(multimap *map)
{
    if (!map) return;
    if (map->key_width == 2)
        nv_chain::release(map->edge_keys);
    else
        nv_chain::release(map->keys);
    norvane_free(map->heads);
    norvane_free(map->values);
    norvane_free(map->next);
    norvane_free(map);
}
