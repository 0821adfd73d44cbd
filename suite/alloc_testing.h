// Test support of the allocation library: failure injection and counters.
// Not part of the public interface.
#ifndef NORVANE_SUITE_ALLOC_TESTING_H
#define NORVANE_SUITE_ALLOC_TESTING_H

#include <cstdint>

#include "norvane/export.h"

extern "C" {

// Makes the n-th allocation from now fail (n = 1: the next one), once; with
// `persistent` set, that allocation and every later one fail.  n <= 0
// switches failure injection off.  An allocation is a call of norvane_malloc,
// norvane_calloc or norvane_realloc.
NORVANE_CORE_API void norvane_alloc_test_fail_at(int64_t n, int persistent);

// Switches failure injection off and resets the counters below to 0.
NORVANE_CORE_API void norvane_alloc_test_reset(void);

// Allocation calls made since the last reset, failed ones included.
NORVANE_CORE_API int64_t norvane_alloc_test_call_count(void);

// Allocations made to fail since the last reset.
NORVANE_CORE_API int64_t norvane_alloc_test_failure_count(void);

// Blocks handed out and not yet released (not reset by
// norvane_alloc_test_reset).
NORVANE_CORE_API int64_t norvane_alloc_test_live_blocks(void);
}

#endif
