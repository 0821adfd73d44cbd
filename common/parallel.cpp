// Parallel ranges on a process-wide set of worker threads that wait between
// runs, taking chunks from a shared counter.
//
// Starting threads costs far more than most of the loops run here, and a
// computation runs a few hundred of them, so the workers stay: a run wakes
// as many as it needs, the calling thread takes chunks too, and the run ends
// when every worker that joined it has finished.  One run uses the workers
// at a time; a run that finds them busy (another host thread's, or a run
// started from inside a chunk) starts short-lived threads of its own, as
// does a run in a process forked from the one that made the workers.  The
// workers are never stopped: they wait, using nothing, until the process
// ends, and the library that holds them is never unloaded (it is linked not
// to be).
#include "common/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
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

// The waiting workers.  `use` admits one run at a time; the rest is guarded
// by `lock`.
struct worker_pool {
    std::mutex use;
    std::mutex lock;
    std::condition_variable wake;      // a run is posted
    std::condition_variable finished;  // a worker left a run
    std::condition_variable started;   // a new worker waits for runs
    pid_t owner = 0;                   // the process whose threads these are
    int32_t workers = 0;
    int32_t waiting = 0;      // workers that reached their loop
    uint64_t generation = 0;  // runs posted so far
    range_run *job = nullptr;
    int32_t wanted = 0;  // workers the current run still admits
    int32_t joined = 0;  // workers that took part in it
    int32_t left = 0;    // of those, the ones done
};

void worker_loop(worker_pool *pool)
{
    std::unique_lock<std::mutex> guard(pool->lock);
    uint64_t seen = pool->generation;
    ++pool->waiting;
    pool->started.notify_all();
    for (;;) {
        pool->wake.wait(guard, [&] { return pool->generation != seen; });
        seen = pool->generation;
        if (pool->joined >= pool->wanted) continue;  // enough workers, or the run is over
        ++pool->joined;
        range_run *job = pool->job;
        guard.unlock();
        run_chunks(job);
        guard.lock();
        ++pool->left;
        pool->finished.notify_all();
    }
}

// Made on first use and never destroyed: its workers outlive every static
// destructor.
worker_pool *the_pool()
{
    static worker_pool *pool = [] {
        worker_pool *p = new (std::nothrow) worker_pool;
        if (p) p->owner = getpid();
        return p;
    }();
    return pool;
}

// The pool keeps at most one worker per hardware thread beside the caller;
// a run that asks for more takes the chunks on fewer threads.
constexpr int32_t POOL_LIMIT_UNKNOWN_HARDWARE = 8;

int32_t pool_limit()
{
    const unsigned hardware = std::thread::hardware_concurrency();  // 0: unknown
    return hardware > 1 ? static_cast<int32_t>(std::min<unsigned>(hardware, 1024)) - 1 : POOL_LIMIT_UNKNOWN_HARDWARE;
}

// Starts workers until there are `count`, within the limit (fewer when a
// thread cannot be started); called with `use` held.
void grow_pool(worker_pool *pool, int32_t count)
{
    count = std::min(count, pool_limit());
    if (pool->workers >= count) return;
    while (pool->workers < count) {
        try {
            std::thread(worker_loop, pool).detach();
        } catch (...) {
            break;
        }
        ++pool->workers;
    }
    // The new workers are waiting before the pool is used: none is still
    // starting when the run ends, so that a process forked right after a
    // run finds no thread of the pool half made.
    std::unique_lock<std::mutex> guard(pool->lock);
    pool->started.wait(guard, [&] { return pool->waiting == pool->workers; });
}

// The run on the pool's workers, with the calling thread; false when the
// pool cannot take it (nothing has run then).
bool run_on_pool(range_run *run, int32_t helpers)
{
    worker_pool *pool = the_pool();
    if (!pool || pool->owner != getpid() || !pool->use.try_lock()) return false;
    std::lock_guard<std::mutex> in_use(pool->use, std::adopt_lock);
    grow_pool(pool, helpers);
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        pool->job = run;
        pool->wanted = std::min(helpers, pool->workers);
        pool->joined = 0;
        pool->left = 0;
        ++pool->generation;
    }
    pool->wake.notify_all();
    run_chunks(run);
    // No worker joins from now on; wait for those that did.
    std::unique_lock<std::mutex> guard(pool->lock);
    pool->wanted = 0;
    pool->finished.wait(guard, [&] { return pool->left == pool->joined; });
    pool->job = nullptr;
    return true;
}

// The run on threads started for it.
void run_on_own_threads(range_run *run, int32_t helpers)
{
    std::vector<std::thread> workers;
    try {
        workers.reserve(static_cast<size_t>(helpers));
    } catch (...) {
        helpers = 0;
    }
    for (int32_t t = 0; t < helpers; ++t) {
        try {
            workers.emplace_back(run_chunks, run);
        } catch (...) {
            break;  // fewer helpers: the calling thread takes the rest
        }
    }
    run_chunks(run);
    for (std::thread &worker : workers) worker.join();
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
    try {
        statuses.assign(static_cast<size_t>(chunks), 0);
    } catch (...) {
        return -5;
    }
    range_run run;
    run.n = n;
    run.chunks = chunks;
    run.function = function;
    run.argument = argument;
    run.statuses = statuses.data();
    const int32_t helpers = std::min(threads, chunks) - 1;
    if (!run_on_pool(&run, helpers)) run_on_own_threads(&run, helpers);
    for (int status : statuses)
        if (status) return status;
    return 0;
}
