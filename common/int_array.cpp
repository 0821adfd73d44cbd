// The growable integer array.
#include "common/int_array.h"

#include <cstring>

#include "norvane/alloc.h"

// Holds integers in a heap block that starts zeroed with room for at least one; growth doubles the
// capacity through the common resize, and a failed reallocation leaves the old block and capacity
// in place.
int_array *int_array_new(int32_t capacity)
{
    if (capacity < 1) return nullptr;
    auto *array = static_cast<int_array *>(norvane_calloc(1, sizeof(int_array)));
    if (!array) return nullptr;
    array->data = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(capacity), sizeof(int32_t)));
    if (!array->data) {
        norvane_free(array);
        return nullptr;
    }
    array->capacity = capacity;
    return array;
}

// Returns the capacity in force afterwards, so a refused or failed request shows as a value other
// than the one asked for.
int32_t int_array_resize(int_array *array, int32_t capacity)
{
    if (capacity < 1 || capacity == array->capacity) return array->capacity;
    void *block = norvane_realloc(array->data, static_cast<size_t>(capacity) * sizeof(int32_t));
    if (!block) return array->capacity;
    array->data = static_cast<int32_t *>(block);
    if (capacity > array->capacity)
        std::memset(array->data + array->capacity, 0,
                    static_cast<size_t>(capacity - array->capacity) * sizeof(int32_t));
    array->capacity = capacity;
    // Shrinking cuts off the tail: 10 entries resized to capacity 4 leave count at 4.
    if (array->count > capacity) array->count = capacity;
    return capacity;
}

int32_t int_array_grow(int_array *array)
{
    // 1073741823 still doubles to 2147483646; one more would overflow int32_t.
    if (array->capacity > INT32_MAX / 2) return 0;
    const int32_t doubled = array->capacity * 2;
    return int_array_resize(array, doubled) == doubled ? doubled : 0;
}

// Removes the first match only and does not keep order: taking 5 from {5, 7, 9} leaves {9, 7} and
// returns position 1, counted from 1 so that 0 can mean absent.
int32_t int_array_remove(int_array *array, int32_t value)
{
    for (int32_t i = 0; i < array->count; ++i)
        if (array->data[i] == value) {
            array->data[i] = array->data[array->count - 1];
            --array->count;
            return i + 1;
        }
    return 0;
}

void int_array_free(int_array *array)
{
    if (!array) return;
    norvane_free(array->data);
    norvane_free(array);
}
