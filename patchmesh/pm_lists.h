// The integer lists the patch mesher works with.
#ifndef NORVANE_PATCHMESH_PM_LISTS_H
#define NORVANE_PATCHMESH_PM_LISTS_H

// TEMPORARY until the foundations' int_array is merged.
#include <cstdint>
#include <cstring>
#include "norvane/alloc.h"
// A growable list of integers that owns its data: the first count slots are in use, and appending
// doubles the storage when it is full.
struct int_array {
    int32_t capacity;
    int32_t count;
    int32_t *data;
};
inline int_array *int_array_new(int32_t capacity)
{
    int_array *a = static_cast<int_array *>(norvane_calloc(1, sizeof(int_array)));
    if (!a) return nullptr;
    a->data = static_cast<int32_t *>(norvane_calloc(capacity > 0 ? capacity : 1, sizeof(int32_t)));
    if (!a->data) { norvane_free(a); return nullptr; }
    // At least 1, because doubling a capacity of 0 would give no room.
    a->capacity = capacity > 0 ? capacity : 1;
    return a;
}
// Returns the new count, or 0 when memory runs out, in which case the list is unchanged.
inline int32_t int_array_append(int_array *a, int32_t value)
{
    if (a->count >= a->capacity) {
        void *d = norvane_realloc(a->data, sizeof(int32_t) * 2 * static_cast<size_t>(a->capacity));
        if (!d) return 0;
        a->data = static_cast<int32_t *>(d);
        a->capacity *= 2;
    }
    a->data[a->count++] = value;
    return a->count;
}
inline void int_array_free(int_array *a)
{
    if (!a) return;
    norvane_free(a->data);
    norvane_free(a);
}

#endif
