// Tag systems: base tags and the composite tags that name sets of them.
//
// Every known tag is an entry; a composite entry refers to its sorted base
// tags in a shared pool.  Two open-addressing tables (linear probing, sizes
// that are powers of two, at most half full) find an entry by its tag and a
// composite entry by its base set.  Nothing is ever removed.  Every function
// makes room for all it may add before changing anything, so a failure leaves
// the system as it was.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "norvane/tags.h"
#include "suite/nv_memory.h"

namespace {

struct nv_tag_entry {
    int32_t tag;
    int32_t composite;   // 1 for a composite tag
    int32_t base_first;  // composite: position of its base tags in the pool
    int32_t base_count;  // composite: number of base tags (at least 2)
};

// Slots hold an entry index + 1; 0 is an empty slot.
struct nv_tag_table {
    int32_t *slots;
    uint32_t capacity;
};

constexpr uint32_t NV_TAG_TABLE_MIN = 16;
constexpr uint32_t NV_TAG_TABLE_MAX_HINT = 1u << 20;
constexpr int32_t NV_TAG_STACK_SET = 16;

}  // namespace

struct norvane_tag_system {
    std::mutex lock;
    nv_array<nv_tag_entry> entries;
    nv_array<int32_t> pool;      // base tags of the composite entries
    nv_tag_table by_tag;         // every entry
    nv_tag_table by_set;         // composite entries
    int32_t composite_count;
    int32_t max_tag;             // the largest tag known, 0 when none is positive
};

namespace {

uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

uint32_t hash_tag(int32_t tag) { return mix(static_cast<uint32_t>(tag)); }

uint32_t hash_set(const int32_t *bases, int32_t count)
{
    uint32_t h = 0x9e3779b9u ^ static_cast<uint32_t>(count);
    for (int32_t i = 0; i < count; ++i) h = mix(h ^ static_cast<uint32_t>(bases[i])) + 0x9e3779b9u;
    return h;
}

const int32_t *bases_of(const norvane_tag_system *ts, const nv_tag_entry &entry)
{
    return ts->pool.items + entry.base_first;
}

// The entry index of `tag`, or -1.
int32_t find_tag(const norvane_tag_system *ts, int32_t tag)
{
    const nv_tag_table &t = ts->by_tag;
    const uint32_t mask = t.capacity - 1;
    for (uint32_t s = hash_tag(tag) & mask;; s = (s + 1) & mask) {
        const int32_t slot = t.slots[s];
        if (slot == 0) return -1;
        if (ts->entries.items[slot - 1].tag == tag) return slot - 1;
    }
}

// The entry index of the composite tag of the sorted set, or -1.
int32_t find_set(const norvane_tag_system *ts, const int32_t *bases, int32_t count)
{
    const nv_tag_table &t = ts->by_set;
    const uint32_t mask = t.capacity - 1;
    for (uint32_t s = hash_set(bases, count) & mask;; s = (s + 1) & mask) {
        const int32_t slot = t.slots[s];
        if (slot == 0) return -1;
        const nv_tag_entry &entry = ts->entries.items[slot - 1];
        if (entry.base_count == count &&
            std::memcmp(bases_of(ts, entry), bases, static_cast<size_t>(count) * sizeof(int32_t)) == 0)
            return slot - 1;
    }
}

void table_put(nv_tag_table *t, uint32_t hash, int32_t index)
{
    const uint32_t mask = t->capacity - 1;
    uint32_t s = hash & mask;
    while (t->slots[s] != 0) s = (s + 1) & mask;
    t->slots[s] = index + 1;
}

uint32_t table_capacity_for(int64_t count)
{
    uint32_t capacity = NV_TAG_TABLE_MIN;
    while (static_cast<int64_t>(capacity) < 2 * count && capacity < (1u << 31)) capacity *= 2;
    return capacity;
}

// Makes the table able to hold `count` entries at most half full, rebuilding
// it from the entries selected by `composites_only`; false (table unchanged)
// when memory runs out.
bool table_reserve(norvane_tag_system *ts, nv_tag_table *t, int64_t count, bool composites_only)
{
    if (2 * count <= static_cast<int64_t>(t->capacity)) return true;
    if (count > (INT64_C(1) << 30)) return false;
    const uint32_t capacity = table_capacity_for(count);
    auto *slots = static_cast<int32_t *>(norvane_calloc(capacity, sizeof(int32_t)));
    if (!slots) return false;
    norvane_free(t->slots);
    t->slots = slots;
    t->capacity = capacity;
    for (int32_t i = 0; i < ts->entries.count; ++i) {
        const nv_tag_entry &entry = ts->entries.items[i];
        if (composites_only && !entry.composite) continue;
        table_put(t, composites_only ? hash_set(bases_of(ts, entry), entry.base_count) : hash_tag(entry.tag), i);
    }
    return true;
}

// Makes room for `new_bases` new base entries and, if `new_composite`, one
// composite entry of `set_count` base tags.
bool reserve(norvane_tag_system *ts, int32_t new_bases, bool new_composite, int32_t set_count)
{
    const int64_t entries = static_cast<int64_t>(ts->entries.count) + new_bases + (new_composite ? 1 : 0);
    if (entries > INT32_MAX) return false;
    if (!nv_array_reserve(&ts->entries, static_cast<int32_t>(entries))) return false;
    if (!table_reserve(ts, &ts->by_tag, entries, false)) return false;
    if (!new_composite) return true;
    const int64_t pool = static_cast<int64_t>(ts->pool.count) + set_count;
    if (pool > INT32_MAX) return false;
    if (!nv_array_reserve(&ts->pool, static_cast<int32_t>(pool))) return false;
    return table_reserve(ts, &ts->by_set, static_cast<int64_t>(ts->composite_count) + 1, true);
}

// Adds a base entry (room was reserved).
void put_base(norvane_tag_system *ts, int32_t tag)
{
    const int32_t index = ts->entries.count;
    nv_array_push(&ts->entries, nv_tag_entry{tag, 0, 0, 0});
    table_put(&ts->by_tag, hash_tag(tag), index);
    if (tag > ts->max_tag) ts->max_tag = tag;
}

// Adds a composite entry for the sorted set (room was reserved).
int32_t put_composite(norvane_tag_system *ts, const int32_t *bases, int32_t count)
{
    const int32_t tag = ts->max_tag + 1;
    const int32_t first = ts->pool.count;
    for (int32_t i = 0; i < count; ++i) nv_array_push(&ts->pool, bases[i]);
    const int32_t index = ts->entries.count;
    nv_array_push(&ts->entries, nv_tag_entry{tag, 1, first, count});
    table_put(&ts->by_tag, hash_tag(tag), index);
    table_put(&ts->by_set, hash_set(bases, count), index);
    ++ts->composite_count;
    ts->max_tag = tag;
    return tag;
}

norvane_tag_system *new_system(uint32_t table_capacity)
{
    void *block = norvane_calloc(1, sizeof(norvane_tag_system));
    if (!block) return nullptr;
    auto *ts = new (block) norvane_tag_system();
    ts->by_tag.slots = static_cast<int32_t *>(norvane_calloc(table_capacity, sizeof(int32_t)));
    ts->by_set.slots = static_cast<int32_t *>(norvane_calloc(NV_TAG_TABLE_MIN, sizeof(int32_t)));
    ts->by_tag.capacity = table_capacity;
    ts->by_set.capacity = NV_TAG_TABLE_MIN;
    if (!ts->by_tag.slots || !ts->by_set.slots) {
        norvane_tag_system_delete(ts);
        return nullptr;
    }
    return ts;
}

// Copies `count` values of `from` into `to`, which is empty; false when
// memory runs out.
template <class T>
bool copy_array(nv_array<T> *to, const nv_array<T> &from)
{
    if (from.count == 0) return true;
    if (!nv_array_reserve(to, from.count)) return false;
    std::memcpy(static_cast<void *>(to->items), from.items, static_cast<size_t>(from.count) * sizeof(T));
    to->count = from.count;
    return true;
}

bool copy_table(nv_tag_table *to, const nv_tag_table &from)
{
    auto *slots = static_cast<int32_t *>(norvane_malloc(from.capacity * sizeof(int32_t)));
    if (!slots) return false;
    std::memcpy(slots, from.slots, from.capacity * sizeof(int32_t));
    norvane_free(to->slots);
    to->slots = slots;
    to->capacity = from.capacity;
    return true;
}

}  // namespace

extern "C" {

norvane_tag_system *norvane_tag_system_new(int32_t capacity)
{
    const int64_t hint = capacity > 0 ? std::min<int64_t>(capacity, NV_TAG_TABLE_MAX_HINT) : 0;
    return new_system(table_capacity_for(hint));
}

norvane_tag_system *norvane_tag_system_clone(norvane_tag_system *tag_system)
{
    if (!tag_system) return nullptr;
    std::lock_guard<std::mutex> guard(tag_system->lock);
    norvane_tag_system *copy = new_system(NV_TAG_TABLE_MIN);
    if (!copy) return nullptr;
    if (!copy_array(&copy->entries, tag_system->entries) || !copy_array(&copy->pool, tag_system->pool) ||
        !copy_table(&copy->by_tag, tag_system->by_tag) || !copy_table(&copy->by_set, tag_system->by_set)) {
        norvane_tag_system_delete(copy);
        return nullptr;
    }
    copy->composite_count = tag_system->composite_count;
    copy->max_tag = tag_system->max_tag;
    return copy;
}

int norvane_tag_system_delete(norvane_tag_system *tag_system)
{
    if (!tag_system) return NORVANE_STATUS_OK;
    nv_array_free(&tag_system->entries);
    nv_array_free(&tag_system->pool);
    norvane_free(tag_system->by_tag.slots);
    norvane_free(tag_system->by_set.slots);
    tag_system->~norvane_tag_system();
    norvane_free(tag_system);
    return NORVANE_STATUS_OK;
}

int norvane_tag_system_add_base_tag(norvane_tag_system *tag_system, int32_t tag)
{
    if (!tag_system || tag == 0) return NORVANE_STATUS_ERROR;
    std::lock_guard<std::mutex> guard(tag_system->lock);
    const int32_t index = find_tag(tag_system, tag);
    if (index >= 0) return tag_system->entries.items[index].composite ? NORVANE_STATUS_ERROR : NORVANE_STATUS_OK;
    if (!reserve(tag_system, 1, false, 0)) return NORVANE_STATUS_NOMEM;
    put_base(tag_system, tag);
    return NORVANE_STATUS_OK;
}

int norvane_tag_system_get_composite_tag(norvane_tag_system *tag_system, const int32_t *tags, int32_t count,
                                         int32_t *composite_tag)
{
    if (!tag_system || !composite_tag || count < 0 || (count > 0 && !tags)) return NORVANE_STATUS_ERROR;
    std::lock_guard<std::mutex> guard(tag_system->lock);

    // Expand the composite tags of the list into their base tags; tag 0 is
    // the empty set.
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (tags[i] == 0) continue;
        const int32_t index = find_tag(tag_system, tags[i]);
        total += index >= 0 && tag_system->entries.items[index].composite
                     ? tag_system->entries.items[index].base_count
                     : 1;
    }
    if (total > INT32_MAX) return NORVANE_STATUS_NOMEM;
    int32_t stack_set[NV_TAG_STACK_SET];
    nv_scratch<int32_t> heap_set;
    int32_t *set = stack_set;
    if (total > NV_TAG_STACK_SET) {
        if (!heap_set.allocate(static_cast<size_t>(total))) return NORVANE_STATUS_NOMEM;
        set = heap_set.data();
    }
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (tags[i] == 0) continue;
        const int32_t index = find_tag(tag_system, tags[i]);
        if (index >= 0 && tag_system->entries.items[index].composite) {
            const nv_tag_entry &entry = tag_system->entries.items[index];
            const int32_t *bases = bases_of(tag_system, entry);
            for (int32_t k = 0; k < entry.base_count; ++k) set[n++] = bases[k];
        } else {
            set[n++] = tags[i];
        }
    }
    std::sort(set, set + n);
    n = static_cast<int32_t>(std::unique(set, set + n) - set);

    if (n == 0) {
        *composite_tag = 0;
        return NORVANE_STATUS_OK;
    }
    int32_t unknown = 0;
    int32_t largest = tag_system->max_tag;
    for (int32_t i = 0; i < n; ++i) {
        if (find_tag(tag_system, set[i]) < 0) {
            ++unknown;
            largest = std::max(largest, set[i]);
        }
    }
    if (n >= 2 && unknown == 0) {
        const int32_t index = find_set(tag_system, set, n);
        if (index >= 0) {
            *composite_tag = tag_system->entries.items[index].tag;
            return NORVANE_STATUS_OK;
        }
    }
    // A new composite tag is numbered above every known tag.
    if (n >= 2 && largest == INT32_MAX) return NORVANE_STATUS_ERROR;
    if (!reserve(tag_system, unknown, n >= 2, n)) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < n; ++i)
        if (find_tag(tag_system, set[i]) < 0) put_base(tag_system, set[i]);
    *composite_tag = n >= 2 ? put_composite(tag_system, set, n) : set[0];
    return NORVANE_STATUS_OK;
}

int norvane_tag_system_is_composite_tag(norvane_tag_system *tag_system, int32_t tag, int32_t *composite)
{
    if (!tag_system || !composite) return NORVANE_STATUS_ERROR;
    std::lock_guard<std::mutex> guard(tag_system->lock);
    const int32_t index = find_tag(tag_system, tag);
    *composite = index >= 0 && tag_system->entries.items[index].composite ? 1 : 0;
    return NORVANE_STATUS_OK;
}

int norvane_tag_system_get_base_tag_count(norvane_tag_system *tag_system, int32_t tag, int32_t *count)
{
    if (!tag_system || !count) return NORVANE_STATUS_ERROR;
    if (tag == 0) {
        *count = 0;
        return NORVANE_STATUS_OK;
    }
    std::lock_guard<std::mutex> guard(tag_system->lock);
    const int32_t index = find_tag(tag_system, tag);
    if (index < 0) return NORVANE_STATUS_ERROR;
    const nv_tag_entry &entry = tag_system->entries.items[index];
    *count = entry.composite ? entry.base_count : 1;
    return NORVANE_STATUS_OK;
}

int norvane_tag_system_get_base_tags(norvane_tag_system *tag_system, int32_t tag, int32_t *tags)
{
    if (!tag_system) return NORVANE_STATUS_ERROR;
    if (tag == 0) return NORVANE_STATUS_OK;
    if (!tags) return NORVANE_STATUS_ERROR;
    std::lock_guard<std::mutex> guard(tag_system->lock);
    const int32_t index = find_tag(tag_system, tag);
    if (index < 0) return NORVANE_STATUS_ERROR;
    const nv_tag_entry &entry = tag_system->entries.items[index];
    if (!entry.composite) {
        tags[0] = tag;
        return NORVANE_STATUS_OK;
    }
    std::memcpy(tags, bases_of(tag_system, entry), static_cast<size_t>(entry.base_count) * sizeof(int32_t));
    return NORVANE_STATUS_OK;
}

}  // extern "C"
