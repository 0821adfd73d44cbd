// The repair scan's box rejection and its look-ahead on parallel ranges.
#include "postproc/mpp_repair_scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "common/grid.h"
#include "common/parallel.h"
#include "norvane/alloc.h"
#include "postproc/mpp_intersect.h"

namespace {

// Elements per chunk below which a look-ahead stays on one chunk, and the
// most chunks of one look-ahead.
constexpr int32_t LOOKAHEAD_CHUNK_ITEMS = 32;
constexpr int32_t LOOKAHEAD_MAX_CHUNKS = 64;
constexpr int32_t SCRATCH_START = 256;
// Knuth's multiplicative hash factor (2^32 over the golden ratio).
constexpr uint32_t ID_HASH_FACTOR = 2654435761u;

// A growable list of ids of one chunk.
struct id_list {
    int32_t *data = nullptr;
    int32_t count = 0, capacity = 0;
    ~id_list() { norvane_free(data); }
    bool push(int32_t id)
    {
        if (count == capacity) {
            const int32_t grown = capacity ? 2 * capacity : SCRATCH_START;
            auto *more = static_cast<int32_t *>(norvane_realloc(data, static_cast<size_t>(grown) * sizeof(int32_t)));
            if (!more) return false;
            data = more;
            capacity = grown;
        }
        data[count++] = id;
        return true;
    }
    // Sorts and drops repeats.
    void unique()
    {
        std::sort(data, data + count);
        count = static_cast<int32_t>(std::unique(data, data + count) - data);
    }
};

// The stamp half of a slot.
constexpr uint64_t STAMP_BITS = 0xffffffff00000000u;

// Places the id into the open-addressed slots (mask: their count less one;
// key_stamp: the set's stamp << 32); whether it was not there.  There is an
// empty slot.
__attribute__((always_inline)) inline bool place_id(uint64_t *slots, uint32_t mask, uint64_t key_stamp, int32_t id)
{
    const uint64_t key = key_stamp | static_cast<uint32_t>(id);
    for (uint32_t h = (static_cast<uint32_t>(id) * ID_HASH_FACTOR) & mask;; h = (h + 1) & mask) {
        const uint64_t slot = slots[h];
        if (slot == key) return false;
        if ((slot & STAMP_BITS) != key_stamp) {
            slots[h] = key;
            return true;
        }
    }
}

// A set of positive ids by open addressing, for keeping the first of each
// id a walk meets as it meets them: a scan's outcome does not depend on the
// order of its tests.  A slot holds a stamp and an id, and a slot of
// another stamp than the set's is empty: emptying the set takes a new stamp
// instead of clearing the slots.
struct id_set {
    uint64_t *slots = nullptr;  // stamp << 32 | id
    int32_t capacity = 0;       // a power of two
    int32_t count = 0;          // the ids of the current stamp (the look-ahead's walk sets it before make_room)
    uint32_t stamp = 0;
    ~id_set() { norvane_free(slots); }
    // `wanted` slots of stamp 0; false without memory (the set is then as
    // it was).
    bool allocate(int32_t wanted)
    {
        auto *more = static_cast<uint64_t *>(norvane_calloc(static_cast<size_t>(wanted), sizeof(uint64_t)));
        if (!more) return false;
        norvane_free(slots);
        slots = more;
        capacity = wanted;
        return true;
    }
    // Empties the set; false without memory.
    bool clear()
    {
        if (!slots && !allocate(SCRATCH_START)) return false;
        count = 0;
        if (++stamp == 0) {
            // Every stamp taken: the slots back to stamp 0, which the set
            // never takes.
            std::memset(slots, 0, static_cast<size_t>(capacity) * sizeof(uint64_t));
            stamp = 1;
        }
        return true;
    }
    // Whether the id was not in the set (it is now); the set has room for
    // it.
    bool place(int32_t id)
    {
        if (!place_id(slots, static_cast<uint32_t>(capacity - 1), static_cast<uint64_t>(stamp) << 32, id)) return false;
        ++count;
        return true;
    }
    // Room for one more id at most half full: the slots doubled when the set
    // is half full, its ids (all of `members`) placed again; false without
    // memory.  A cleared set has that room.
    bool make_room(const id_list &members)
    {
        if (2 * (count + 1) <= capacity) return true;
        if (capacity > std::numeric_limits<int32_t>::max() / 2 || !allocate(2 * capacity)) return false;
        count = 0;
        for (int32_t k = 0; k < members.count; ++k) place(members.data[k]);
        return true;
    }
};

// Asks the memory for the two cache lines of an element record that the
// scan reads: the corners at its start and the flags at its end.  Always
// inlined (as the other prefetches): a call that only reads may be dropped.
__attribute__((always_inline)) inline void prefetch_element(const mpp_context *ctx, uint32_t element)
{
    const mpp_element *el = &ctx->elements[element - 1];
    __builtin_prefetch(el->vertices);
    __builtin_prefetch(&el->flags);
}

// How many candidates ahead of its pair test the corners of a candidate
// are asked for; how many elements of a range ahead of its walk the record
// of an element is asked for, and its corners one element ahead.
constexpr int32_t LOOKAHEAD_CORNER_DISTANCE = 4;
constexpr int32_t LOOKAHEAD_RECORD_DISTANCE = 2;

// Asks the memory for the coordinates of a triangle's corners (its record
// is read).
__attribute__((always_inline)) inline void prefetch_corners(const mpp_context *ctx, uint32_t element)
{
    const uint32_t *v = ctx->elements[element - 1].vertices;
    for (int k = 0; k < 3; ++k) __builtin_prefetch(ctx->vertices[v[k] - 1].xyz);
}

struct lookahead_job {
    const mpp_context *ctx;
    const int32_t *ids;
    double tolerance;
    bool first_round;
    int32_t ordered;
    bool record_contacts;
    mpp_element_lookahead *out;
};

// The scan of one element: the items its walk (mpp_scan_walk) meets, an
// element kept the first time the walk meets it, then their tests.
int look_ahead(const lookahead_job &job, uint32_t i, id_list &elements, id_list &wires, id_set &set,
               mpp_element_lookahead *out)
{
    const mpp_context *ctx = job.ctx;
    const double tol = job.tolerance;
    elements.count = 0;
    wires.count = 0;
    int32_t wire_entries = 0;
    if (!set.clear()) return NORVANE_STATUS_NOMEM;
    mpp_scan_box own, edge;
    mpp_scan_element_box(ctx, i, &own);
    bool room = true;
    // The set's slots, mask and stamp held in locals across the walk (the
    // list's stores would otherwise have them read again at every item),
    // and the new ids it takes before it is half full and grows: its room
    // for the next id is made after a new one, not before every item (most
    // items are repeats).  A cleared set has that room.
    uint64_t *slots = set.slots;
    uint32_t mask = static_cast<uint32_t>(set.capacity - 1);
    const uint64_t key_stamp = static_cast<uint64_t>(set.stamp) << 32;
    int32_t until_full = set.capacity / 2;
    mpp_scan_walk_fixed(ctx, i, own, tol, job.first_round, job.ordered, [&](int32_t x) __attribute__((always_inline)) {
        if (x > 0) {
            if (static_cast<uint32_t>(x) == i || !place_id(slots, mask, key_stamp, x)) return true;
            // The record is read by the live test and the pair test below.
            prefetch_element(ctx, static_cast<uint32_t>(x));
            if (!elements.push(x)) return room = false;
            if (--until_full == 0) {
                set.count = elements.count;
                if (!set.make_room(elements)) return room = false;
                slots = set.slots;
                mask = static_cast<uint32_t>(set.capacity - 1);
                until_full = set.capacity / 2 - set.count;
            }
            return true;
        }
        if (x < 0) {
            ++wire_entries;
            room = wires.push(-x);
        }
        return room;
    });
    if (!room) return NORVANE_STATUS_NOMEM;
    wires.unique();
    // Each live element counted, and tested until a test reports something
    // that the outcome does not hold.
    out->contact = 0;
    out->partner_count = 0;
    int32_t live = 0;
    for (int32_t k = 0; k < elements.count; ++k) {
        const uint32_t j = static_cast<uint32_t>(elements.data[k]);
        if (!mpp_element_live(ctx->elements[j - 1])) continue;
        ++live;
        if (out->contact) continue;
        if (k + LOOKAHEAD_CORNER_DISTANCE < elements.count) {
            const uint32_t ahead = static_cast<uint32_t>(elements.data[k + LOOKAHEAD_CORNER_DISTANCE]);
            if (mpp_element_live(ctx->elements[ahead - 1])) prefetch_corners(ctx, ahead);
        }
        if (mpp_scan_pair_settled(ctx, i, own, j, tol)) continue;
        if (!job.record_contacts) {
            if (mpp_element_pair_test(ctx, i, j, tol) != 0) out->contact = 1;
            continue;
        }
        const int met = mpp_classify_pair(ctx, i, j, tol);
        if (met == MPP_MEETS_NOTHING) continue;
        if (met == MPP_MEETS_CONTACT && out->partner_count < MPP_LOOKAHEAD_PARTNERS)
            out->partners[out->partner_count++] = j;
        else
            out->contact = 1;
    }
    out->tests = live + wire_entries;
    for (int32_t k = 0; k < wires.count && !out->contact; ++k) {
        const uint32_t w = static_cast<uint32_t>(wires.data[k]);
        mpp_scan_edge_box(ctx, w, &edge);
        if (mpp_scan_element_edge_apart(ctx, i, own, w, edge, tol)) continue;
        if (mpp_element_wire_edge_test(ctx, i, w, tol) != 0) out->contact = 1;
    }
    return 0;
}

// The scratch of one thread's look-aheads.
struct lookahead_scratch {
    id_list elements, wires;
    id_set set;
};

// The outcomes of positions [begin, end); 0 or -5.
int look_ahead_span(const lookahead_job &job, lookahead_scratch &scratch, int32_t begin, int32_t end)
{
    for (int32_t k = begin; k < end; ++k) {
        // The record and the corners of the next elements, which their
        // walks start with.
        if (k + LOOKAHEAD_RECORD_DISTANCE < end)
            prefetch_element(job.ctx, static_cast<uint32_t>(job.ids[k + LOOKAHEAD_RECORD_DISTANCE]));
        if (k + 1 < end) prefetch_corners(job.ctx, static_cast<uint32_t>(job.ids[k + 1]));
        if (const int status = look_ahead(job, static_cast<uint32_t>(job.ids[k]), scratch.elements, scratch.wires,
                                          scratch.set, &job.out[k]))
            return status;
    }
    return 0;
}

int look_ahead_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    lookahead_scratch scratch;
    return look_ahead_span(*static_cast<const lookahead_job *>(argument), scratch, begin, end);
}

// Entries per chunk of the order check, and its most chunks.
constexpr int32_t ORDER_CHUNK_ITEMS = 16384;
constexpr int32_t ORDER_MAX_CHUNKS = 64;
// The status of a chunk that found an entry out of order.
constexpr int UNORDERED = 1;

// The entries begin + 1 to end, each against the one after it in its
// chain: over the entries in their own order, not chain by chain.
int check_order(void *argument, int32_t, int32_t begin, int32_t end)
{
    const grid3d *grid = static_cast<const grid3d *>(argument);
    for (int32_t entry = begin + 1; entry <= end; ++entry) {
        const int32_t x = grid->items[entry], after = grid->next[entry];
        if (x == 0) return UNORDERED;
        if (x > 0 && after && (grid->items[after] <= 0 || grid->items[after] >= x)) return UNORDERED;
    }
    return 0;
}

// The entries begin + 1 to end against the layout of a fill that enters
// the elements in id order and the wire edges after them, each item's cells
// in consecutive entries at the chains' heads: no item 0, the element items
// first and in non-decreasing order along the entries, and the next entry
// of an element's entry before the first entry of that element (or none).
// Read in the entries' order only, with no look-up of the item at the next
// entry.  Such a layout has the order that check_order asks for:
// the next entry then lies among the element entries before those of the
// element, whose items are smaller.  Other layouts are left to check_order.
int check_fill_layout(void *argument, int32_t, int32_t begin, int32_t end)
{
    const grid3d *grid = static_cast<const grid3d *>(argument);
    const int32_t *items = grid->items, *next = grid->next;
    int32_t entry = begin + 1;
    // The first entry of the item of the range's first entry.
    int32_t first = entry;
    while (first > 1 && items[first - 1] == items[entry]) --first;
    // The item of the entry before; for entry 1 a stand-in that any item
    // may follow.
    int32_t before = entry > 1 ? items[entry - 1] : items[entry] > 0 ? 1 : -1;
    for (; entry <= end; ++entry) {
        const int32_t x = items[entry];
        if (x != before) first = entry;
        if (x > 0) {
            // An element item after a wire edge's (before <= 0) or after a
            // larger one: as unsigned, before - 1 is then at least x.  An
            // entry at the end of its chain has next 0, below any first.
            if (static_cast<uint32_t>(before) - 1u >= static_cast<uint32_t>(x) || next[entry] >= first)
                return UNORDERED;
        } else if (x == 0) {
            return UNORDERED;
        }
        before = x;
    }
    return 0;
}

// Positions per slice of a streamed look-ahead: about the window over this
// many slices per thread, within the bounds: small enough that the threads
// end a window close together and look little ahead past an outcome that
// met something, large enough that a thread's elements stay neighbours.
constexpr int32_t STREAM_SLICES_PER_THREAD = 16;
constexpr int32_t STREAM_SLICE_MIN = 32;
constexpr int32_t STREAM_SLICE_MAX = 256;
// Looks at a slice's state between two yields of a consumer that waits for
// it with nothing else to take (its thread may wait for a processor).
constexpr uint32_t STREAM_WAIT_LOOKS = 64;

// The states of a slice.
constexpr uint8_t SLICE_OPEN = 0;    // not done (maybe being looked ahead)
constexpr uint8_t SLICE_DONE = 1;    // its outcomes written
constexpr uint8_t SLICE_FAILED = 2;  // out of scratch memory

}  // namespace

struct mpp_scan_stream {
    lookahead_job job;
    int32_t count;
    int32_t slice_items;
    int32_t slices;
    std::atomic<uint8_t> *states;  // per slice
    std::atomic<int32_t> next_slice;
    // The first position known to have met something or to lie in a slice
    // that could not be looked ahead (count while none is): a slice that
    // starts after it is not looked ahead, the consumer never reading it.
    std::atomic<int32_t> first_contact;
    std::atomic<bool> ended;  // the consumer has ended
    mpp_scan_consumer consumer;
    void *argument;
    lookahead_scratch *consumer_scratch;
    bool result;
};

namespace {

// Lowers the first position known to end the consumer's replay to k.
void lower_first_contact(mpp_scan_stream *s, int32_t k)
{
    int32_t known = s->first_contact.load(std::memory_order_relaxed);
    while (k < known && !s->first_contact.compare_exchange_weak(known, k, std::memory_order_relaxed)) {
    }
}

// Takes the next slice and looks it ahead; false when no slice is left to
// take (all taken, the consumer ended, or the rest after a contact).
bool take_slice(mpp_scan_stream *s, lookahead_scratch &scratch)
{
    if (s->ended.load(std::memory_order_relaxed)) return false;
    // With every slice taken the counter is not raised again: a consumer
    // waiting for a slice asks here on every look, and a long wait would
    // carry the counter past its range.
    if (s->next_slice.load(std::memory_order_relaxed) >= s->slices) return false;
    const int32_t slice = s->next_slice.fetch_add(1, std::memory_order_relaxed);
    if (slice >= s->slices) return false;
    const int32_t begin = slice * s->slice_items;
    if (begin > s->first_contact.load(std::memory_order_relaxed)) return false;
    const int32_t end = std::min(s->count, begin + s->slice_items);
    if (look_ahead_span(s->job, scratch, begin, end)) {
        // The replay ends at this slice: the ones after it are not needed.
        lower_first_contact(s, begin);
        s->states[slice].store(SLICE_FAILED, std::memory_order_release);
        return true;
    }
    for (int32_t k = begin; k < end; ++k) {
        if (!s->job.out[k].contact) continue;
        lower_first_contact(s, k);
        break;
    }
    s->states[slice].store(SLICE_DONE, std::memory_order_release);
    return true;
}

// One thread of a streamed look-ahead: chunk 0 runs the consumer, every
// thread looks ahead slices until none is left.
int stream_range(void *argument, int32_t chunk, int32_t, int32_t)
{
    mpp_scan_stream *s = static_cast<mpp_scan_stream *>(argument);
    lookahead_scratch scratch;
    if (chunk == 0) {
        s->consumer_scratch = &scratch;
        s->result = s->consumer(s->argument, s);
        s->ended.store(true, std::memory_order_relaxed);
        return 0;
    }
    while (take_slice(s, scratch)) {
    }
    return 0;
}

}  // namespace

int32_t mpp_scan_stream_ready(mpp_scan_stream *s, int32_t k)
{
    const int32_t slice = k / s->slice_items;
    for (uint32_t looks = 1;; ++looks) {
        const uint8_t state = s->states[slice].load(std::memory_order_acquire);
        if (state == SLICE_DONE) return std::min(s->count, (slice + 1) * s->slice_items);
        if (state == SLICE_FAILED) return k;
        // Not done: another slice looked ahead here meanwhile, or, with none
        // left to take, the one being looked ahead waited for.
        if (take_slice(s, *s->consumer_scratch)) continue;
        nv_cpu_relax();
        if (looks % STREAM_WAIT_LOOKS == 0) std::this_thread::yield();
    }
}

int mpp_scan_lookahead_streamed(const mpp_context *ctx, int32_t threads, const int32_t *ids, int32_t count,
                                double tolerance, bool first_round, int32_t ordered, bool record_contacts,
                                mpp_element_lookahead *out, mpp_scan_consumer consumer, void *argument,
                                bool *result)
{
    mpp_scan_stream s;
    s.job = lookahead_job{ctx, ids, tolerance, first_round, ordered, record_contacts, out};
    s.count = count;
    s.slice_items = std::clamp(count / (std::max(threads, 1) * STREAM_SLICES_PER_THREAD), STREAM_SLICE_MIN,
                               STREAM_SLICE_MAX);
    s.slices = (count + s.slice_items - 1) / s.slice_items;
    s.next_slice.store(0, std::memory_order_relaxed);
    s.first_contact.store(count, std::memory_order_relaxed);
    s.ended.store(false, std::memory_order_relaxed);
    s.consumer = consumer;
    s.argument = argument;
    s.consumer_scratch = nullptr;
    s.result = false;
    auto *states = static_cast<std::atomic<uint8_t> *>(
        norvane_malloc(static_cast<size_t>(std::max(s.slices, 1)) * sizeof(std::atomic<uint8_t>)));
    if (!states) return NORVANE_STATUS_NOMEM;
    for (int32_t k = 0; k < s.slices; ++k) new (&states[k]) std::atomic<uint8_t>(SLICE_OPEN);
    s.states = states;
    const int32_t helpers = std::max<int32_t>(1, std::min(threads, s.slices));
    nv_parallel_ranges(helpers, helpers, helpers, stream_range, &s);  // never fails
    norvane_free(states);
    *result = s.result;
    return 0;
}

int32_t mpp_scan_ordered_entries(const grid3d *grid, int32_t threads)
{
    const int32_t n = grid->count;
    void *argument = const_cast<grid3d *>(grid);
    const int32_t chunks = nv_chunk_count(n, ORDER_CHUNK_ITEMS, ORDER_MAX_CHUNKS);
    // The layout of a fresh fill is checked first: it is read in sequence,
    // where the order check looks up the item of every next entry.
    if (nv_parallel_ranges(threads, n, chunks, check_fill_layout, argument) == 0) return n;
    const int status = nv_parallel_ranges(threads, n, chunks, check_order, argument);
    return status ? 0 : n;
}

int mpp_scan_lookahead(const mpp_context *ctx, int32_t threads, const int32_t *ids, int32_t count, double tolerance,
                       bool first_round, int32_t ordered, bool record_contacts, mpp_element_lookahead *out)
{
    lookahead_job job{ctx, ids, tolerance, first_round, ordered, record_contacts, out};
    const int32_t chunks = nv_chunk_count(count, LOOKAHEAD_CHUNK_ITEMS, LOOKAHEAD_MAX_CHUNKS);
    return nv_parallel_ranges(threads, count, chunks, look_ahead_range, &job);
}
