// Parallel ranges on a process-wide set of worker threads that wait between
// runs, taking chunks from a shared counter.
//
// Starting threads costs far more than most of the loops run here, and a
// computation runs a few hundred of them, so the workers stay: a run wakes
// as many as it needs, the calling thread takes chunks too, and the run ends
// when every worker that joined it has finished.  A worker that has left a
// run, and a caller whose workers are still in theirs, look at the pool for
// a short while before they sleep: runs follow one another closely, and
// waking a sleeping thread costs far more than most loops run here.  One run uses the workers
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
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// How long a thread looks for what it waits for before it sleeps.
constexpr std::chrono::nanoseconds WAIT_SPIN_TIME{200000};
// Looks between two readings of the clock.
constexpr int WAIT_SPIN_LOOKS = 64;

// Whether `ready` turned true within the spin time.
template <class Ready>
bool spin_until(Ready ready)
{
    const auto end = std::chrono::steady_clock::now() + WAIT_SPIN_TIME;
    for (;;) {
        for (int i = 0; i < WAIT_SPIN_LOOKS; ++i) {
            if (ready()) return true;
            nv_cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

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

// The waiting workers.  `use` admits one run at a time.  A run is posted by
// storing its job and the number of workers it admits, then counting a
// generation under `lock`; a worker that sees the new generation takes a
// place by counting `admitted` down, and the caller, once its own chunks
// are done, closes the run by taking the places left: the workers that got
// one are the run's, and the caller waits until as many have left.  The
// workers take no lock on that path; `lock` guards the sleeping and waking
// (`waiting`, and the generation count, so that a worker about to sleep
// cannot miss a run).  `workers` is written by the caller holding `use`.
struct worker_pool {
    std::mutex use;
    std::mutex lock;
    std::condition_variable wake;      // a run is posted
    std::condition_variable finished;  // a worker left a run
    std::condition_variable started;   // a new worker waits for runs
    pid_t owner = 0;                   // the process whose threads these are
    int32_t workers = 0;
    int32_t waiting = 0;      // workers that reached their loop
    std::atomic<uint64_t> generation{0};  // runs posted so far
    std::atomic<int32_t> sleepers{0};     // begun and not ended nv_parallel_sleep_begin calls
    range_run *job = nullptr;             // the current run's, written before `admitted`
    std::atomic<int32_t> admitted{0};     // places the current run still offers (<= 0: none)
    std::atomic<int32_t> left{0};         // workers of the current run that are done
    std::atomic<bool> caller_sleeps{false};  // the caller waits on `finished`
};

void worker_loop(worker_pool *pool)
{
    uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        seen = pool->generation.load(std::memory_order_relaxed);
        ++pool->waiting;
        pool->started.notify_all();
    }
    for (;;) {
        const auto posted = [&] { return pool->generation.load(std::memory_order_acquire) != seen; };
        if (!posted()) {
            if (pool->sleepers.load(std::memory_order_relaxed) == 0)
                spin_until([&] { return posted() || pool->sleepers.load(std::memory_order_relaxed) != 0; });
            if (!posted()) {
                std::unique_lock<std::mutex> guard(pool->lock);
                pool->wake.wait(guard, posted);
            }
        }
        seen = pool->generation.load(std::memory_order_acquire);
        // A place in the run now posted (or in a later one: the job read
        // after the place is that run's, which cannot end before this
        // worker leaves it).
        if (pool->admitted.fetch_sub(1, std::memory_order_acq_rel) <= 0) continue;
        run_chunks(pool->job);
        pool->left.fetch_add(1, std::memory_order_seq_cst);
        if (pool->caller_sleeps.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> guard(pool->lock);
            pool->finished.notify_all();
        }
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
    const unsigned hardware = nv_hardware_threads();  // 0: unknown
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
    const int32_t places = std::min(helpers, pool->workers);
    pool->job = run;
    pool->left.store(0, std::memory_order_relaxed);
    pool->admitted.store(places, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        pool->generation.fetch_add(1, std::memory_order_release);
    }
    pool->wake.notify_all();
    run_chunks(run);
    // No worker joins from now on; wait for those that did.
    const int32_t unused = pool->admitted.exchange(0, std::memory_order_acq_rel);
    const int32_t joined = places - std::max(unused, 0);
    const auto done = [&] { return pool->left.load(std::memory_order_seq_cst) == joined; };
    if (!done() && !spin_until(done)) {
        std::unique_lock<std::mutex> guard(pool->lock);
        pool->caller_sleeps.store(true, std::memory_order_seq_cst);
        pool->finished.wait(guard, done);
        pool->caller_sleeps.store(false, std::memory_order_relaxed);
    }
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

unsigned nv_hardware_threads()
{
    static const unsigned hardware = std::thread::hardware_concurrency();
    return hardware;
}

int32_t nv_at_most_hardware_threads(int32_t count)
{
    const unsigned hardware = nv_hardware_threads();  // 0: unknown
    return hardware > 0 && static_cast<uint64_t>(count) > hardware ? static_cast<int32_t>(hardware) : count;
}

void nv_parallel_sleep_begin()
{
    if (worker_pool *pool = the_pool()) pool->sleepers.fetch_add(1, std::memory_order_relaxed);
}

void nv_parallel_sleep_end()
{
    if (worker_pool *pool = the_pool()) pool->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

int32_t nv_chunk_begin(int32_t n, int32_t chunks, int32_t c)
{
    return static_cast<int32_t>(static_cast<int64_t>(n) * c / chunks);
}

int32_t nv_chunk_count(int32_t n, int32_t min_items, int32_t max_chunks)
{
    if (n <= 0 || min_items < 1) return 1;
    return std::max<int32_t>(1, std::min<int32_t>(max_chunks, n / min_items));
}

namespace {

// Chunk statuses that a loop keeps on the stack.
constexpr int32_t PARALLEL_LOCAL_STATUSES = 256;

// The stride of nv_touch_pages: the smallest page size of the platforms.
constexpr size_t TOUCH_PAGE_BYTES = 4096;
// Pages below which a block is left to fault in as it is written.
constexpr int32_t TOUCH_MIN_PAGES = 64;
// The pages of one page table (2 MB of 4 KB pages): the faults of a page
// table's pages take its one lock.  The touch cuts each table into at most
// TOUCH_TABLE_PARTS parts of consecutive pages, and at most
// TOUCH_MAX_CHUNKS parts in all, and numbers the parts table after table
// for each part in turn: the chunks that the threads take at the same time
// lie in different tables, and fault under different locks.
constexpr uintptr_t TOUCH_TABLE_PAGES = 512;
constexpr int32_t TOUCH_TABLE_PARTS = 8;
constexpr int32_t TOUCH_MAX_CHUNKS = 64;

struct page_touch {
    unsigned char *base;
    size_t bytes;
    uintptr_t first_table;  // the number of the block's first page table
    int32_t tables, parts;  // tables of the block, parts per table
    bool zero;              // zero the part's bytes instead of touching its pages
};

// One write access per page of the block in part c / tables of table
// c % tables (numbered from the block's first) for each chunk c of [begin,
// end); the atomic or of 0 keeps the byte as it is, whatever the block
// holds.
int touch_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    const page_touch &job = *static_cast<const page_touch *>(argument);
    const uintptr_t first = reinterpret_cast<uintptr_t>(job.base), last = first + job.bytes - 1;
    for (int32_t c = begin; c < end; ++c) {
        const int32_t part = c / job.tables;
        const uintptr_t table = job.first_table + static_cast<uintptr_t>(c % job.tables);
        const uintptr_t page_from = table * TOUCH_TABLE_PAGES + TOUCH_TABLE_PAGES * part / job.parts;
        const uintptr_t page_to = table * TOUCH_TABLE_PAGES + TOUCH_TABLE_PAGES * (part + 1) / job.parts;
        const uintptr_t from = std::max(first, page_from * TOUCH_PAGE_BYTES);
        const uintptr_t to = std::min(last, page_to * TOUCH_PAGE_BYTES - 1);
        if (job.zero) {
            if (from <= to) std::memset(job.base + (from - first), 0, to - from + 1);
            continue;
        }
        for (uintptr_t page = from & ~(uintptr_t{TOUCH_PAGE_BYTES} - 1); from <= to && page <= to;
             page += TOUCH_PAGE_BYTES) {
            unsigned char *byte = job.base + (page > first ? page - first : 0);
            __atomic_fetch_or(byte, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
        }
    }
    return 0;
}

}  // namespace

namespace {

// The ranges of nv_touch_pages over the block, touched or zeroed; false
// when the block is too small (or too large) to cut, nothing done then.
bool pages_on_threads(int32_t threads, void *base, size_t bytes, bool zero)
{
    if (threads < 2 || !base || bytes == 0) return false;
    const uintptr_t first = reinterpret_cast<uintptr_t>(base);
    const uintptr_t last = first + bytes - 1;
    const size_t pages = (last / TOUCH_PAGE_BYTES) - (first / TOUCH_PAGE_BYTES) + 1;
    if (pages < static_cast<size_t>(TOUCH_MIN_PAGES)) return false;
    const uintptr_t table_bytes = TOUCH_TABLE_PAGES * TOUCH_PAGE_BYTES;
    const uintptr_t tables = last / table_bytes - first / table_bytes + 1;
    if (tables > static_cast<uintptr_t>(TOUCH_MAX_CHUNKS)) {
        // Many tables: ranges of whole tables.
        if (tables > static_cast<uintptr_t>(INT32_MAX)) return false;
        const int32_t n = static_cast<int32_t>(tables);
        page_touch job{static_cast<unsigned char *>(base), bytes, first / table_bytes, n, 1, zero};
        (void)nv_parallel_ranges(threads, n, TOUCH_MAX_CHUNKS, touch_range, &job);
        return true;
    }
    const int32_t t = static_cast<int32_t>(tables);
    const int32_t parts = std::max(1, std::min(TOUCH_TABLE_PARTS, TOUCH_MAX_CHUNKS / t));
    page_touch job{static_cast<unsigned char *>(base), bytes, first / table_bytes, t, parts, zero};
    // The loop never fails: the ranges run on the calling thread when no
    // thread starts.
    (void)nv_parallel_ranges(threads, t * parts, t * parts, touch_range, &job);
    return true;
}

}  // namespace

// A block that cannot be cut is simply left to fault in later.
void nv_touch_pages(int32_t threads, void *base, size_t bytes) { (void)pages_on_threads(threads, base, bytes, false); }

void nv_zero_pages(int32_t threads, void *base, size_t bytes)
{
    if (!base || bytes == 0) return;
    if (!pages_on_threads(threads, base, bytes, true)) std::memset(base, 0, bytes);
}

int nv_parallel_ranges(int32_t threads, int32_t n, int32_t chunks, nv_range_function function, void *argument)
{
    if (!function) return -1;
    if (n <= 0) return 0;
    chunks = std::max<int32_t>(1, std::min(chunks, n));
    // The chunk statuses: on the stack for the usual chunk counts; a loop
    // whose table cannot be allocated runs on the calling thread.
    int local[PARALLEL_LOCAL_STATUSES] = {};
    std::vector<int> heap;
    int *statuses = local;
    if (threads >= 2 && chunks > PARALLEL_LOCAL_STATUSES) {
        try {
            heap.assign(static_cast<size_t>(chunks), 0);
            statuses = heap.data();
        } catch (...) {
            statuses = nullptr;
        }
    }
    if (threads < 2 || chunks == 1 || !statuses) {
        int first = 0;
        for (int32_t c = 0; c < chunks; ++c) {
            const int status = function(argument, c, nv_chunk_begin(n, chunks, c), nv_chunk_begin(n, chunks, c + 1));
            if (status && !first) first = status;
        }
        return first;
    }
    range_run run;
    run.n = n;
    run.chunks = chunks;
    run.function = function;
    run.argument = argument;
    run.statuses = statuses;
    const int32_t helpers = std::min(threads, chunks) - 1;
    if (!run_on_pool(&run, helpers)) run_on_own_threads(&run, helpers);
    for (int32_t c = 0; c < chunks; ++c)
        if (statuses[c]) return statuses[c];
    return 0;
}
