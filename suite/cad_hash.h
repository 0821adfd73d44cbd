// Hash map from 32-bit ids to plain values, on the allocation library.
//
// Open addressing with linear probing in a power-of-two table kept at most
// half full; erasing shifts the following entries back, so there are no
// tombstones.  Values must be trivially copyable; a value that owns memory is
// released by its owner before erasing or freeing the map.
//
// Growth happens only in nv_id_map_reserve, so a caller that reserved room
// first can insert without any failure path.
#ifndef NORVANE_SUITE_CAD_HASH_H
#define NORVANE_SUITE_CAD_HASH_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "norvane/alloc.h"

template <class V>
struct nv_id_slot {
    int32_t key;
    int32_t used;
    V value;
};

// Zero-initialise it; release with nv_id_map_free.
template <class V>
struct nv_id_map {
    static_assert(std::is_trivially_copyable<V>::value, "plain values only");
    nv_id_slot<V> *slots;
    int32_t count;
    int32_t capacity;  // 0 or a power of two
};

inline uint32_t nv_id_hash(int32_t key)
{
    uint32_t x = static_cast<uint32_t>(key);
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

template <class V>
inline void nv_id_map_free(nv_id_map<V> *map)
{
    norvane_free(map->slots);
    map->slots = nullptr;
    map->count = 0;
    map->capacity = 0;
}

template <class V>
inline V *nv_id_map_find(const nv_id_map<V> *map, int32_t key)
{
    if (map->count == 0) return nullptr;
    const uint32_t mask = static_cast<uint32_t>(map->capacity) - 1;
    for (uint32_t i = nv_id_hash(key) & mask;; i = (i + 1) & mask) {
        nv_id_slot<V> *slot = &map->slots[i];
        if (!slot->used) return nullptr;
        if (slot->key == key) return &slot->value;
    }
}

// Makes room for `count` entries in all; false (map unchanged) when memory
// runs out.
template <class V>
inline bool nv_id_map_reserve(nv_id_map<V> *map, int32_t count)
{
    if (count < 0 || count > (1 << 29)) return false;
    if (2 * static_cast<int64_t>(count) <= map->capacity) return true;
    int32_t capacity = map->capacity ? map->capacity : 16;
    while (capacity < 2 * count) capacity *= 2;
    auto *slots = static_cast<nv_id_slot<V> *>(norvane_calloc(static_cast<size_t>(capacity), sizeof(nv_id_slot<V>)));
    if (!slots) return false;
    const uint32_t mask = static_cast<uint32_t>(capacity) - 1;
    for (int32_t k = 0; k < map->capacity; ++k) {
        const nv_id_slot<V> &old = map->slots[k];
        if (!old.used) continue;
        uint32_t i = nv_id_hash(old.key) & mask;
        while (slots[i].used) i = (i + 1) & mask;
        slots[i] = old;
    }
    norvane_free(map->slots);
    map->slots = slots;
    map->capacity = capacity;
    return true;
}

// The value of `key`, inserted as `initial` when absent; null only when the
// table must grow and memory runs out.
template <class V>
inline V *nv_id_map_get_or_insert(nv_id_map<V> *map, int32_t key, const V &initial, bool *inserted)
{
    if (inserted) *inserted = false;
    if (V *found = nv_id_map_find(map, key)) return found;
    if (!nv_id_map_reserve(map, map->count + 1)) return nullptr;
    const uint32_t mask = static_cast<uint32_t>(map->capacity) - 1;
    uint32_t i = nv_id_hash(key) & mask;
    while (map->slots[i].used) i = (i + 1) & mask;
    map->slots[i].key = key;
    map->slots[i].used = 1;
    map->slots[i].value = initial;
    ++map->count;
    if (inserted) *inserted = true;
    return &map->slots[i].value;
}

// Removes `key` when present.
template <class V>
inline void nv_id_map_erase(nv_id_map<V> *map, int32_t key)
{
    if (map->count == 0) return;
    const uint32_t mask = static_cast<uint32_t>(map->capacity) - 1;
    uint32_t i = nv_id_hash(key) & mask;
    for (;; i = (i + 1) & mask) {
        if (!map->slots[i].used) return;
        if (map->slots[i].key == key) break;
    }
    // Backward-shift deletion: move up every following entry whose home slot
    // does not lie cyclically in (i, j].
    uint32_t j = i;
    for (;;) {
        map->slots[i].used = 0;
        for (;;) {
            j = (j + 1) & mask;
            if (!map->slots[j].used) {
                --map->count;
                return;
            }
            const uint32_t home = nv_id_hash(map->slots[j].key) & mask;
            const bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
            if (!stays) break;
        }
        map->slots[i] = map->slots[j];
        i = j;
    }
}

#endif
