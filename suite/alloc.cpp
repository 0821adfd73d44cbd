// Allocation library: thin wrappers over the C allocator, with a failure
// injection hook for the tests.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "norvane/alloc.h"
#include "suite/alloc_testing.h"

namespace {

std::atomic<int64_t> g_calls{0};        // allocation calls since reset
std::atomic<int64_t> g_failures{0};     // injected failures since reset
std::atomic<int64_t> g_fail_at{0};      // call number that fails (0: none)
std::atomic<int> g_fail_persistent{0};  // every call from g_fail_at on fails
std::atomic<int64_t> g_live{0};         // blocks handed out, not freed

// Counts one allocation call; true when it must fail.
bool injected_failure()
{
    const int64_t call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t at = g_fail_at.load(std::memory_order_relaxed);
    if (at <= 0) return false;
    const bool fail = g_fail_persistent.load(std::memory_order_relaxed) ? call >= at : call == at;
    if (fail) g_failures.fetch_add(1, std::memory_order_relaxed);
    return fail;
}

}  // namespace

extern "C" {

void *norvane_malloc(size_t size)
{
    if (injected_failure()) return nullptr;
    void *block = std::malloc(size ? size : 1);
    if (block) g_live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void *norvane_calloc(size_t count, size_t size)
{
    if (injected_failure()) return nullptr;
    if (size && count > SIZE_MAX / size) return nullptr;
    void *block = (count && size) ? std::calloc(count, size) : std::calloc(1, 1);
    if (block) g_live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void *norvane_realloc(void *block, size_t size)
{
    if (injected_failure()) return nullptr;
    void *resized = std::realloc(block, size ? size : 1);
    if (resized && !block) g_live.fetch_add(1, std::memory_order_relaxed);
    return resized;
}

void norvane_free(void *block)
{
    if (!block) return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void norvane_alloc_test_fail_at(int64_t n, int persistent)
{
    g_fail_persistent.store(persistent ? 1 : 0, std::memory_order_relaxed);
    // Counted from now: the n-th call after this one.
    g_fail_at.store(n > 0 ? g_calls.load(std::memory_order_relaxed) + n : 0, std::memory_order_relaxed);
}

void norvane_alloc_test_reset(void)
{
    g_fail_at.store(0, std::memory_order_relaxed);
    g_fail_persistent.store(0, std::memory_order_relaxed);
    g_calls.store(0, std::memory_order_relaxed);
    g_failures.store(0, std::memory_order_relaxed);
}

int64_t norvane_alloc_test_call_count(void) { return g_calls.load(std::memory_order_relaxed); }

int64_t norvane_alloc_test_failure_count(void) { return g_failures.load(std::memory_order_relaxed); }

int64_t norvane_alloc_test_live_blocks(void) { return g_live.load(std::memory_order_relaxed); }

}  // extern "C"
