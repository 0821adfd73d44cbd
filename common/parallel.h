// Parallel ranges: a loop over [0, n) cut into fixed consecutive ranges
// ("chunks") that run on up to `threads` threads, the calling one included.
//
// The cut depends only on n and the chunk count the caller asks, never on the
// thread count or on timing, so a caller that gives each chunk its own output
// and merges the outputs in chunk order gets the same result on any number of
// threads.  The function must only read what other chunks may read and write
// what its chunk owns.
#ifndef NORVANE_COMMON_PARALLEL_H
#define NORVANE_COMMON_PARALLEL_H

#include <cstddef>
#include <cstdint>

#include "norvane/alloc.h"

// One chunk: [begin, end) of chunk number `chunk`; 0, or a status that the
// loop reports.
typedef int (*nv_range_function)(void *argument, int32_t chunk, int32_t begin, int32_t end);

// The ranges of chunk c of `chunks` over n: begin = n * c / chunks.
int32_t nv_chunk_begin(int32_t n, int32_t chunks, int32_t c);

// Runs every chunk of [0, n) cut into `chunks` ranges (at least 1, at most n
// when n > 0); with threads < 2, or when no thread can be started or the
// loop's chunk statuses cannot be allocated, on the calling thread in chunk
// order: a loop never fails for want of threads or of memory of its own.
// Every chunk runs even when one fails; the result is the status of the
// first failing chunk in chunk order, 0 when none fails.
int nv_parallel_ranges(int32_t threads, int32_t n, int32_t chunks, nv_range_function function, void *argument);

// Lowers *slot to value unless it holds a lower one (0: none yet), for
// threads that may offer values to the same slot at once; relaxed: the
// slots are read after the loop that offers them.
template <class T>
void nv_lower_nonzero(T *slot, T value)
{
    T seen = 0;
    while (!__atomic_compare_exchange_n(slot, &seen, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        if (seen != 0 && seen <= value) break;
}

// A pause for a thread that spins on what another thread is to write: it
// lets the processor's sibling thread run and saves power meanwhile.
inline void nv_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Between a begin and its end (they nest), the workers that wait for the
// next loop sleep at once instead of looking for it a short while first:
// for a caller whose own threads have the processors meanwhile.
void nv_parallel_sleep_begin();
void nv_parallel_sleep_end();

// The hardware threads of the machine, 0 when unknown: read once per
// process (each reading costs a few system calls, and every loop on the
// pool asks).
unsigned nv_hardware_threads();

// `count` threads, but at most one per hardware thread (`count` itself when
// the machine's count is unknown).
int32_t nv_at_most_hardware_threads(int32_t count);

// The chunk count for a loop of n items on `threads` threads: 1 below
// `min_items` items per chunk, else a few chunks per thread for balance,
// but a function of n and threads only through the given figures.
int32_t nv_chunk_count(int32_t n, int32_t min_items, int32_t max_chunks);

// Faults in the memory pages of [base, base + bytes) for writing, in ranges
// of consecutive pages on up to `threads` threads, without changing a byte;
// the ranges that run at the same time lie in different page tables (2 MB),
// whose locks the faults take.
// Threads that are about to write scattered over a fresh block call it
// first: the pages then come in without the threads contending for the
// same page tables, and a page that is read before it is written is not
// mapped read-only first and copied on the write.  Does nothing when the
// block is small or on one thread.
void nv_touch_pages(int32_t threads, void *base, size_t bytes);

// Zeroes [base, base + bytes) in the ranges of nv_touch_pages on up to
// `threads` threads, each range written by one thread: a fresh block's
// pages come in contiguous per thread and in different page tables at the
// same time.  On the calling thread when the block is small or on one
// thread (and when no thread can be started).
void nv_zero_pages(int32_t threads, void *base, size_t bytes);

// An array of n zeroed T (one when n < 1), or null when memory runs out or
// the size does not fit.  On one thread it comes zeroed from the allocator (a
// fresh block, without touching the pages that the records do not reach
// yet); on several, a reused block would be cleared by the allocator on this
// thread alone: the threads zero it instead, each its own ranges of pages
// (nv_zero_pages), so that threads that then write it scattered do not
// contend for the same page tables.
template <class T>
T *nv_zeroed_array(int32_t threads, int64_t n)
{
    const size_t count = n > 0 ? static_cast<size_t>(n) : 1;
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    if (threads < 2) return static_cast<T *>(norvane_calloc(count, sizeof(T)));
    auto *block = static_cast<T *>(norvane_malloc(count * sizeof(T)));
    if (block) nv_zero_pages(threads, block, count * sizeof(T));
    return block;
}

#endif
