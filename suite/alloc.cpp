// Allocation library: thin wrappers over the C allocator, with a failure
// injection hook and counters for the tests.
//
// The counters are kept per thread so that threads allocating at once do not
// fight over one cache line: each thread owns a slot it alone writes, and a
// reader sums the slots.  A thread that ends hands its slot, counts kept, to
// the next thread that starts, so the sums never lose a call.  Failure
// injection, once armed, numbers the calls with one shared counter: it is a
// test set-up, and its numbering must be exact across threads.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "norvane/alloc.h"
#include "suite/alloc_testing.h"

namespace {

constexpr size_t CACHE_LINE = 64;

// One thread's counts.  Only the owner writes them; readers load them.
struct alignas(CACHE_LINE) counter_slot {
    std::atomic<int64_t> calls{0};  // allocation calls
    std::atomic<int64_t> live{0};   // blocks handed out minus blocks freed
    counter_slot *next_slot = nullptr;  // in the list of all slots
    counter_slot *next_free = nullptr;  // in the list of slots no thread owns
};

// Adds to a counter only its owner writes: no locked instruction.
inline void bump(std::atomic<int64_t> &counter, int64_t by)
{
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

struct slot_registry {
    std::mutex lock;
    counter_slot *all = nullptr;
    counter_slot *unowned = nullptr;
};

// Never destroyed: threads may allocate while the process ends.
slot_registry &registry()
{
    static slot_registry *instance = new slot_registry;
    return *instance;
}

// Calls made after a thread's slot went back (its own thread-local clean-up,
// late in its life) are counted here, with locked additions.
alignas(CACHE_LINE) std::atomic<int64_t> g_late_calls{0};
std::atomic<int64_t> g_late_live{0};

alignas(CACHE_LINE) std::atomic<int64_t> g_calls_base{0};  // call sum at the last reset
std::atomic<int> g_armed{0};                               // failure injection on
std::atomic<int64_t> g_fail_at{0};                         // call number, counted from arming, that fails
std::atomic<int> g_fail_persistent{0};                     // every call from g_fail_at on fails
alignas(CACHE_LINE) std::atomic<int64_t> g_armed_calls{0}; // calls since arming
std::atomic<int64_t> g_failures{0};                        // injected failures since reset

counter_slot *take_slot()
{
    slot_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    counter_slot *slot = r.unowned;
    if (slot) {
        r.unowned = slot->next_free;
        return slot;
    }
    slot = new (std::nothrow) counter_slot;
    if (!slot) return nullptr;
    slot->next_slot = r.all;
    r.all = slot;
    return slot;
}

void give_back_slot(counter_slot *slot)
{
    slot_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    slot->next_free = r.unowned;
    r.unowned = slot;
}

enum class slot_state : int32_t { unset, owned, released };

// The calling thread's slot and where it stands, in one thread-local record so
// that an allocation reads the thread's storage once.  In the initial-exec
// model where the compiler has it: the record is read at a fixed offset from
// the thread pointer, without a call (its 16 bytes come from the room the
// loader keeps for libraries loaded later).
#if defined(__GNUC__) && defined(__ELF__)
#define NV_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define NV_FAST_TLS
#endif
#if defined(__GNUC__)
#define NV_COLD __attribute__((noinline, cold))
#else
#define NV_COLD
#endif
struct thread_counters {
    counter_slot *slot = nullptr;
    slot_state state = slot_state::unset;
};
thread_local thread_counters t_counters NV_FAST_TLS;

// Gives the thread's slot back when the thread ends.  Made on a thread's
// first allocation only.
struct slot_keeper {
    bool made = false;
    ~slot_keeper()
    {
        thread_counters &t = t_counters;
        if (t.slot) give_back_slot(t.slot);
        t.slot = nullptr;
        t.state = slot_state::released;
    }
};
thread_local slot_keeper t_keeper;

// The thread's first call: takes a slot, and makes the keeper that gives it
// back at thread end.
NV_COLD counter_slot *first_slot(thread_counters &t)
{
    t_keeper.made = true;
    t.slot = take_slot();
    t.state = t.slot ? slot_state::owned : slot_state::released;
    return t.slot;
}

// The calling thread's slot; null once it has gone back, or when none could
// be made.
inline counter_slot *own_slot()
{
    thread_counters &t = t_counters;
    if (t.state == slot_state::owned) return t.slot;
    if (t.state == slot_state::released) return nullptr;
    return first_slot(t);
}

// Counts on the thread's slot, or on the shared late counters without one.
inline void count(counter_slot *slot, int64_t calls, int64_t live)
{
    if (slot) {
        if (calls) bump(slot->calls, calls);
        if (live) bump(slot->live, live);
        return;
    }
    if (calls) g_late_calls.fetch_add(calls, std::memory_order_relaxed);
    if (live) g_late_live.fetch_add(live, std::memory_order_relaxed);
}

// The sums of every slot.
void sums(int64_t *calls, int64_t *live)
{
    slot_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    int64_t c = g_late_calls.load(std::memory_order_relaxed);
    int64_t l = g_late_live.load(std::memory_order_relaxed);
    for (const counter_slot *slot = r.all; slot; slot = slot->next_slot) {
        c += slot->calls.load(std::memory_order_relaxed);
        l += slot->live.load(std::memory_order_relaxed);
    }
    *calls = c;
    *live = l;
}

// Counts one allocation call; true when it must fail.
inline bool injected_failure(counter_slot *slot)
{
    count(slot, 1, 0);
    if (!g_armed.load(std::memory_order_acquire)) return false;
    const int64_t call = g_armed_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t at = g_fail_at.load(std::memory_order_relaxed);
    const bool fail = g_fail_persistent.load(std::memory_order_relaxed) ? call >= at : call == at;
    if (fail) g_failures.fetch_add(1, std::memory_order_relaxed);
    return fail;
}

}  // namespace

extern "C" {

void *norvane_malloc(size_t size)
{
    counter_slot *slot = own_slot();
    if (injected_failure(slot)) return nullptr;
    void *block = std::malloc(size ? size : 1);
    if (block) count(slot, 0, 1);
    return block;
}

void *norvane_calloc(size_t count_, size_t size)
{
    counter_slot *slot = own_slot();
    if (injected_failure(slot)) return nullptr;
    if (size && count_ > SIZE_MAX / size) return nullptr;
    void *block = (count_ && size) ? std::calloc(count_, size) : std::calloc(1, 1);
    if (block) count(slot, 0, 1);
    return block;
}

void *norvane_realloc(void *block, size_t size)
{
    counter_slot *slot = own_slot();
    if (injected_failure(slot)) return nullptr;
    void *resized = std::realloc(block, size ? size : 1);
    if (resized && !block) count(slot, 0, 1);
    return resized;
}

void norvane_free(void *block)
{
    if (!block) return;
    count(own_slot(), 0, -1);
    std::free(block);
}

void norvane_alloc_test_fail_at(int64_t n, int persistent)
{
    g_armed.store(0, std::memory_order_release);
    if (n <= 0) return;
    g_fail_persistent.store(persistent ? 1 : 0, std::memory_order_relaxed);
    // Counted from now: the n-th call after this one.
    g_armed_calls.store(0, std::memory_order_relaxed);
    g_fail_at.store(n, std::memory_order_relaxed);
    g_armed.store(1, std::memory_order_release);
}

void norvane_alloc_test_reset(void)
{
    g_armed.store(0, std::memory_order_release);
    g_fail_persistent.store(0, std::memory_order_relaxed);
    g_fail_at.store(0, std::memory_order_relaxed);
    int64_t calls = 0, live = 0;
    sums(&calls, &live);
    g_calls_base.store(calls, std::memory_order_relaxed);
    g_failures.store(0, std::memory_order_relaxed);
}

int64_t norvane_alloc_test_call_count(void)
{
    int64_t calls = 0, live = 0;
    sums(&calls, &live);
    return calls - g_calls_base.load(std::memory_order_relaxed);
}

int64_t norvane_alloc_test_failure_count(void) { return g_failures.load(std::memory_order_relaxed); }

int64_t norvane_alloc_test_live_blocks(void)
{
    int64_t calls = 0, live = 0;
    sums(&calls, &live);
    return live;
}

}  // extern "C"
