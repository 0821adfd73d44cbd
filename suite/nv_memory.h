// Memory helpers of the core library, all on the allocation library.
//
// `nv_scratch<T>`: a zeroed scratch array owned by one function (RAII).
// `nv_array<T>`: a growable array of trivially copyable values, for records
//   that own a list; its growth keeps the old block when memory runs out.
// Neither throws: failures are reported as false / null, and the callers turn
// them into status -5.
#ifndef NORVANE_SUITE_NV_MEMORY_H
#define NORVANE_SUITE_NV_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "norvane/alloc.h"

// Allocates one zeroed record of type T (a plain struct), or null.
template <class T>
inline T *nv_new_record()
{
    static_assert(std::is_trivially_destructible<T>::value, "records are plain structs");
    return static_cast<T *>(norvane_calloc(1, sizeof(T)));
}

// Duplicates a text into a new block (null text: an empty one), or null.
inline char *nv_strdup(const char *text)
{
    const size_t length = text ? std::strlen(text) : 0;
    char *copy = static_cast<char *>(norvane_malloc(length + 1));
    if (!copy) return nullptr;
    if (length) std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Duplicates `count` values into a new block (count 0: null, which is not a
// failure), or null on failure; `ok` tells the two apart.
template <class T>
inline T *nv_dup_array(const T *values, size_t count, bool *ok)
{
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    *ok = true;
    if (count == 0) return nullptr;
    T *copy = static_cast<T *>(norvane_malloc(count * sizeof(T)));
    if (!copy) {
        *ok = false;
        return nullptr;
    }
    std::memcpy(copy, values, count * sizeof(T));
    return copy;
}

template <class T>
class nv_scratch {
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");

public:
    nv_scratch() = default;
    explicit nv_scratch(size_t count) { allocate(count); }
    ~nv_scratch() { norvane_free(data_); }
    nv_scratch(const nv_scratch &) = delete;
    nv_scratch &operator=(const nv_scratch &) = delete;

    // Replaces the content by `count` zeroed values; false when memory runs
    // out (the array is then empty).
    bool allocate(size_t count)
    {
        norvane_free(data_);
        size_ = 0;
        data_ = static_cast<T *>(norvane_calloc(count ? count : 1, sizeof(T)));
        if (!data_) return false;
        size_ = count;
        return true;
    }
    // Replaces the content by `count` values left unset, for a caller that
    // writes every value before reading it (the writers, not a clear, touch
    // the block first); false when memory runs out (the array is then
    // empty).
    bool allocate_unset(size_t count)
    {
        norvane_free(data_);
        size_ = 0;
        data_ = nullptr;
        if (count > SIZE_MAX / sizeof(T)) return false;
        data_ = static_cast<T *>(norvane_malloc((count ? count : 1) * sizeof(T)));
        if (!data_) return false;
        size_ = count;
        return true;
    }
    bool ok() const { return data_ != nullptr; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    size_t size() const { return size_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    // Hands the block over to the caller, who frees it with norvane_free.
    T *release()
    {
        T *block = data_;
        data_ = nullptr;
        size_ = 0;
        return block;
    }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
};

// A growable array embedded in a record: zero-initialise it (all fields 0),
// release it with nv_array_free.
template <class T>
struct nv_array {
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    T *items;
    int32_t count;
    int32_t capacity;
};

template <class T>
inline void nv_array_free(nv_array<T> *array)
{
    norvane_free(array->items);
    array->items = nullptr;
    array->count = 0;
    array->capacity = 0;
}

// Makes room for at least `capacity` items; false (array unchanged) when
// memory runs out.
template <class T>
inline bool nv_array_reserve(nv_array<T> *array, int32_t capacity)
{
    if (capacity <= array->capacity) return true;
    int64_t grown = array->capacity < 4 ? 4 : static_cast<int64_t>(array->capacity) * 2;
    if (grown < capacity) grown = capacity;
    if (grown > INT32_MAX) grown = INT32_MAX;
    // A first block comes zeroed from the allocator, which need not touch
    // fresh pages to clear them.
    const size_t bytes = static_cast<size_t>(grown) * sizeof(T);
    void *block = array->items ? norvane_realloc(array->items, bytes) : norvane_calloc(1, bytes);
    if (!block) return false;
    if (array->items)
        std::memset(static_cast<char *>(block) + static_cast<size_t>(array->capacity) * sizeof(T), 0,
                    static_cast<size_t>(grown - array->capacity) * sizeof(T));
    array->items = static_cast<T *>(block);
    array->capacity = static_cast<int32_t>(grown);
    return true;
}

// Appends a value; false (array unchanged) when memory runs out.
template <class T>
inline bool nv_array_push(nv_array<T> *array, const T &value)
{
    if (array->count == INT32_MAX) return false;
    if (!nv_array_reserve(array, array->count + 1)) return false;
    array->items[array->count++] = value;
    return true;
}

// Removes item `index` (0-based), keeping the order of the others.
template <class T>
inline void nv_array_remove(nv_array<T> *array, int32_t index)
{
    if (index < 0 || index >= array->count) return;
    std::memmove(static_cast<void *>(array->items + index), array->items + index + 1,
                 static_cast<size_t>(array->count - index - 1) * sizeof(T));
    --array->count;
}

#endif
