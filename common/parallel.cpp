// Parallel ranges on short-lived std::threads taking chunks from a shared
// counter.
#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

struct range_run {
    int32_t n;
    int32_t chunks;
    nv_range_function function;
    void *argument;
    std::atomic<int32_t> next{0};
    int *statuses;  // one per chunk
};

void run_chunks(range_run *run)
{
    for (;;) {
        const int32_t c = run->next.fetch_add(1, std::memory_order_relaxed);
        if (c >= run->chunks) return;
        run->statuses[c] = run->function(run->argument, c, nv_chunk_begin(run->n, run->chunks, c),
                                         nv_chunk_begin(run->n, run->chunks, c + 1));
    }
}

}  // namespace

int32_t nv_chunk_begin(int32_t n, int32_t chunks, int32_t c)
{
    return static_cast<int32_t>(static_cast<int64_t>(n) * c / chunks);
}

int32_t nv_chunk_count(int32_t n, int32_t min_items, int32_t max_chunks)
{
    if (n <= 0 || min_items < 1) return 1;
    return std::max<int32_t>(1, std::min<int32_t>(max_chunks, n / min_items));
}

int nv_parallel_ranges(int32_t threads, int32_t n, int32_t chunks, nv_range_function function, void *argument)
{
    if (!function) return -1;
    if (n <= 0) return 0;
    chunks = std::max<int32_t>(1, std::min(chunks, n));
    if (threads < 2 || chunks == 1) {
        int first = 0;
        for (int32_t c = 0; c < chunks; ++c) {
            const int status = function(argument, c, nv_chunk_begin(n, chunks, c), nv_chunk_begin(n, chunks, c + 1));
            if (status && !first) first = status;
        }
        return first;
    }
    std::vector<int> statuses;
    std::vector<std::thread> workers;
    try {
        statuses.assign(static_cast<size_t>(chunks), 0);
        workers.reserve(static_cast<size_t>(std::min(threads, chunks) - 1));
    } catch (...) {
        return -5;
    }
    range_run run;
    run.n = n;
    run.chunks = chunks;
    run.function = function;
    run.argument = argument;
    run.statuses = statuses.data();
    for (int32_t t = 1; t < std::min(threads, chunks); ++t) {
        try {
            workers.emplace_back(run_chunks, &run);
        } catch (...) {
            break;  // fewer helpers: the calling thread takes the rest
        }
    }
    run_chunks(&run);
    for (std::thread &worker : workers) worker.join();
    for (int status : statuses)
        if (status) return status;
    return 0;
}
