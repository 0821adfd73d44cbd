/*
 * Allocation library.
 *
 * Every block that a Norvane object owns is obtained and released through these
 * four functions, always with the matching pair.
 */
#ifndef NORVANE_ALLOC_H
#define NORVANE_ALLOC_H

#include <stddef.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A block of at least `size` bytes, or null when memory runs out.  A size of 0
 * gives a valid, unique block. */
NORVANE_CORE_API void *norvane_malloc(size_t size);

/* A zero-filled block of `count` * `size` bytes, or null when memory runs out or
 * the product overflows. */
NORVANE_CORE_API void *norvane_calloc(size_t count, size_t size);

/* Resizes `block` (null: a new block) to `size` bytes and returns the resized
 * block, or null when memory runs out; on failure `block` is left untouched and
 * still valid.  Bytes beyond the old size are not initialised. */
NORVANE_CORE_API void *norvane_realloc(void *block, size_t size);

/* Releases a block from the three functions above; null is accepted. */
NORVANE_CORE_API void norvane_free(void *block);

#ifdef __cplusplus
}
#endif

#endif
