// An intrusive hash table of records keyed by a pointer.
//
// The records R carry their own `key` (a pointer) and `bucket_next` fields and
// stay owned by the caller; the table holds only the bucket heads, on the
// allocation library.  Buckets are chained, their count a power of two that
// doubles when the table is full.  Only the first bucket array is required: a
// failed growth keeps the old table, which still works with longer chains.
// Lookups only read, so they may run from several threads while nothing is
// inserted or removed.
#ifndef NORVANE_SUITE_NV_PTR_TABLE_H
#define NORVANE_SUITE_NV_PTR_TABLE_H

#include <cstdint>

#include "norvane/alloc.h"

template <class R>
struct nv_ptr_table {
    R **buckets;  // bucket_count heads (null before the first insertion)
    uint32_t bucket_count;
    uint32_t entry_count;
};

inline uint32_t nv_ptr_bucket(const void *key, uint32_t bucket_count)
{
    // Fibonacci hashing of the address: the high bits of the product are well
    // mixed even though allocations are aligned.
    const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
    const uint64_t mixed = (bits ^ (bits >> 29)) * UINT64_C(0x9E3779B97F4A7C15);
    return static_cast<uint32_t>(mixed >> 32) & (bucket_count - 1);
}

template <class R>
R *nv_ptr_table_find(const nv_ptr_table<R> *table, const void *key)
{
    if (!table->buckets) return nullptr;
    for (R *entry = table->buckets[nv_ptr_bucket(key, table->bucket_count)]; entry; entry = entry->bucket_next)
        if (entry->key == key) return entry;
    return nullptr;
}

// Makes room for one more entry; false when memory runs out.
template <class R>
bool nv_ptr_table_reserve(nv_ptr_table<R> *table)
{
    constexpr uint32_t first_bucket_count = 16;
    if (!table->buckets) {
        auto **buckets = static_cast<R **>(norvane_calloc(first_bucket_count, sizeof(R *)));
        if (!buckets) return false;
        table->buckets = buckets;
        table->bucket_count = first_bucket_count;
        return true;
    }
    if (table->entry_count == UINT32_MAX) return false;
    if ((table->entry_count < table->bucket_count) || table->bucket_count > (UINT32_MAX >> 2)) return true;
    const uint32_t grown_count = table->bucket_count * 2;
    auto **grown = static_cast<R **>(norvane_calloc(grown_count, sizeof(R *)));
    if (!grown) return true;
    for (uint32_t b = 0; b < table->bucket_count; ++b) {
        R *entry = table->buckets[b];
        while (entry) {
            R *next = entry->bucket_next;
            const uint32_t target = nv_ptr_bucket(entry->key, grown_count);
            entry->bucket_next = grown[target];
            grown[target] = entry;
            entry = next;
        }
    }
    norvane_free(table->buckets);
    table->buckets = grown;
    table->bucket_count = grown_count;
    return true;
}

// Inserts a record whose key is not in the table; false when memory runs out
// (the table is then unchanged).
template <class R>
bool nv_ptr_table_insert(nv_ptr_table<R> *table, R *entry)
{
    if (!nv_ptr_table_reserve(table)) return false;
    R **head = &table->buckets[nv_ptr_bucket(entry->key, table->bucket_count)];
    entry->bucket_next = *head;
    *head = entry;
    ++table->entry_count;
    return true;
}

// Takes the record of `key` out of the table and returns it (null when there
// is none).
template <class R>
R *nv_ptr_table_remove(nv_ptr_table<R> *table, const void *key)
{
    if (!table->buckets) return nullptr;
    for (R **link = &table->buckets[nv_ptr_bucket(key, table->bucket_count)]; *link; link = &(*link)->bucket_next) {
        if ((*link)->key == key) {
            R *entry = *link;
            *link = entry->bucket_next;
            --table->entry_count;
            return entry;
        }
    }
    return nullptr;
}

// Calls `release` on every record, then frees the buckets.
template <class R, class Release>
void nv_ptr_table_free(nv_ptr_table<R> *table, Release release)
{
    for (uint32_t b = 0; table->buckets && b < table->bucket_count; ++b) {
        R *entry = table->buckets[b];
        while (entry) {
            R *next = entry->bucket_next;
            release(entry);
            entry = next;
        }
    }
    norvane_free(table->buckets);
    table->buckets = nullptr;
    table->bucket_count = 0;
    table->entry_count = 0;
}

#endif
