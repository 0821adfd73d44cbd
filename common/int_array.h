// A growable array of integers, stored from index 0; positions are reported
// from 1.  Callers read and write `count` and `data` directly (emptying the
// array by setting count to 0).
#ifndef NORVANE_COMMON_INT_ARRAY_H
#define NORVANE_COMMON_INT_ARRAY_H

#include <cstdint>

struct int_array {
    int32_t capacity;
    int32_t count;
    int32_t *data;  // capacity integers
};

// A new empty array of that capacity, zero-filled; null when capacity < 1 or
// memory runs out.
int_array *int_array_new(int32_t capacity);
// Reallocates the data to exactly `capacity` integers (the slots added
// zeroed; a count beyond the new capacity is cut to it) and returns the new
// capacity; when memory runs out, or for a capacity below 1, returns the old
// capacity and nothing changes.
int32_t int_array_resize(int_array *array, int32_t capacity);
// Doubles the capacity of a full array; the new capacity, 0 when memory runs
// out or the capacity cannot double (nothing changes then).
int32_t int_array_grow(int_array *array);
// Appends the value, doubling the capacity first when the array is full; the
// new count, 0 when memory runs out.  Inline: it sits in the inner loops of
// the meshers, and only the growth is a call.
inline int32_t int_array_append(int_array *array, int32_t value)
{
    if (array->count >= array->capacity && !int_array_grow(array)) return 0;
    array->data[array->count++] = value;
    return array->count;
}
// Removes the first occurrence of the value by moving the last element into
// its place; its former position (from 1), 0 when absent.
int32_t int_array_remove(int_array *array, int32_t value);
// Releases the array; null is accepted.
void int_array_free(int_array *array);

#endif
