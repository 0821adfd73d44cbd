// The self-intersection repair pass: the detection before the rounds, the
// rounds of element and wire-edge scans over the intersection grid with the
// check that keeps or undoes each, the work budget and the stop tests, the
// final detection round, the result lists, the statistics and the warnings.
#include "postproc/mpp_repair.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/clock.h"
#include "common/interrupt.h"
#include "common/grid.h"
#include "common/int_array.h"
#include "common/multimap.h"
#include "common/parallel.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_normals.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair_scan.h"
#include "postproc/mpp_repair_undo.h"
#include "postproc/mpp_split.h"

namespace {

constexpr int32_t ROUND_LIMIT = 26;  // rounds run while r < 26
constexpr int32_t PROGRESS_DIVISOR = 27;
constexpr int32_t PROGRESS_CODE = 9001;
constexpr size_t PROGRESS_TEXT_MAX = 256;
constexpr const char *no_memory_for_message = "Unable to allocate memmory for message output !\n";
constexpr int32_t CLOCK_ELEMENT_PERIOD = 2000;
constexpr int32_t CLOCK_CANDIDATE_PERIOD = 500;
constexpr int32_t PAIRS_BUCKETS = 10;
constexpr int32_t PAIRS_KEYS = 10;
constexpr double MS_PER_SECOND = 1000.0;
// The look-ahead of the element scan (threads > 1 only): a window of the
// next examined elements is looked ahead once this many examined elements
// in a row met nothing, and holds as many of them (at most the maximum;
// the gathering reads at most the span factor times that many ids).
constexpr int32_t LOOKAHEAD_MIN = 256;
constexpr int32_t LOOKAHEAD_MAX = 32768;
constexpr int32_t LOOKAHEAD_SPAN_FACTOR = 16;
// Ids per chunk (and most chunks) of the search for the examined elements,
// and of the writing of the replayed elements' marks.
constexpr int32_t EXAMINED_CHUNK_ITEMS = 4096;
constexpr int32_t EXAMINED_MAX_CHUNKS = 64;
constexpr int32_t REPLAY_CHUNK_ITEMS = 2048;
constexpr int32_t REPLAY_MAX_CHUNKS = 64;
constexpr int32_t BALL_CHUNK_ITEMS = 512;
constexpr int32_t BALL_MAX_CHUNKS = 64;
// Outcomes ahead of its replay that the replay of a window asks the memory
// for.
constexpr int32_t REPLAY_PREFETCH_DISTANCE = 64;
// Edges per chunk (and most chunks) of the search for the wire edges.
constexpr int32_t WIRE_CHUNK_ITEMS = 1024;
constexpr int32_t WIRE_MAX_CHUNKS = 64;
// The passes over every element or edge (clears, counts, the result lists):
// items per chunk below which a pass stays on one chunk, and its most chunks.
constexpr int32_t STRIDE_CHUNK_ITEMS = 4096;
constexpr int32_t STRIDE_MAX_CHUNKS = 64;

// Settings at the pass start and their round schedule.
constexpr double START_SWAP_QUALITY_RATIO = 0.9;
constexpr double START_SWAP_GAP_RATIO = 1.0;
constexpr double RELOCATION_QUALITY_FLOOR = 0.3;
constexpr double START_DIHEDRAL_TOLERANCE = 0.00015;
constexpr double DEFAULT_SNAP_FACTOR = 0.05;
constexpr double SNAP_FACTOR_STEP = 0.1;
constexpr double SWAP_GAP_RATIO_STEP = 0.2;
constexpr double SWAP_GAP_RATIO_FLOOR = 1e-11;
constexpr int32_t INSERTION_ROUND_PERIOD = 3;
constexpr int32_t LATE_ROUND = 10;
// The quality floor of the elements that a round makes or changes: below
// min(this, the ball quality before the round) the round is undone.
constexpr double ROUND_QUALITY_FLOOR = 0.1;
// The most that the rounds may lower the mean quality of the elements from
// its value at the pass start.
constexpr double MEAN_QUALITY_DROP = 0.005;
constexpr int32_t CENTROID_ROUND = 6;
constexpr int32_t BOTH_SIDES_ROUND = 20;
constexpr int32_t PAIRS_RESET_ROUND = 21;
constexpr int32_t SIDE_SWAP_STAMP_MARGIN = 3;
constexpr int32_t SIDE_SWAP_ROUNDS[] = {6, 9, 12};
struct round_ratio {
    int32_t round;
    double swap_quality_ratio;
};
constexpr round_ratio SWAP_QUALITY_SCHEDULE[] = {{4, 0.3}, {6, 0.2}, {8, 0.1}, {10, 0.05}, {15, 0.001}};
constexpr int32_t FINE_DIHEDRAL_ROUND = 15;
constexpr double FINE_DIHEDRAL_TOLERANCE = 1e-6;
constexpr int32_t FINEST_DIHEDRAL_ROUND = 20;
constexpr double FINEST_DIHEDRAL_TOLERANCE = 1e-9;

// The work budget of the pass: pair tests and operator calls per element of
// the mesh at the pass start, and a floor for the smallest meshes, checked
// at each round start; and, within the rounds, the operator calls alone
// (each costs surface projections and searches, some hundred pair tests'
// worth), checked at every call.
constexpr uint64_t WORK_PER_ELEMENT = 400;
constexpr uint64_t WORK_FLOOR = 100000;
constexpr double OPERATOR_CALLS_PER_ELEMENT = 0.1;
constexpr uint64_t OPERATOR_CALLS_FLOOR = 1000;

// Wire contact repair thresholds.
constexpr double WIRE_STRAIGHT_RATIO = 1e-10;
constexpr double WIRE_SPLIT_RATIO = 0.5;
constexpr double WIRE_SPLIT_TOLERANCE = 0.1;

// The pass's running state.
struct repair_run {
    mpp_context *ctx;
    mpp_repair_settings *settings;
    int64_t start_ms;
    uint32_t prev;       // stamp from which an entity is examined this round
    uint32_t last_prev;  // prev of the last round that scanned
    uint32_t scan;       // scan counter
    int32_t initial_elements;
    int32_t last_progress;
    bool detect_only;  // round 25
    bool stopped;      // budget spent or interrupt
    bool examined;
    double snap_power;
    uint32_t contacts;  // tests of the scans that reported something
    // Examined elements in a row whose walk met nothing, across the rounds:
    // the look-ahead of the element scan waits for LOOKAHEAD_MIN of them.
    int32_t clean_run;
    // The ordered entries of the intersection grid at the pass start
    // (mpp_scan_ordered_entries): where a first round walk leaves a chain.
    int32_t ordered_entries;
    // The grid's entry count when its chains last held no element twice.
    int32_t unrepeated_entries;
    // The elements that carry MPP_INTERSECTING: counted at the pass start
    // and raised whenever the pass flags one.  An element that a repair
    // makes takes its flags from an existing one and is not counted: the
    // count may be short until the final round clears the flags, but it is
    // 0 only when no element carries the flag.  From the clearing on only
    // the final round's detection flags any, and the count is exact.
    uint32_t flagged_elements;
    // The edges that carry MPP_INTERSECTING_EDGE, from that clearing on.
    uint32_t flagged_edges;
    // No element carries a stamp above stamp_bound while the contacts stay
    // at bound_contacts and no side swap runs: every stamp is the sweep
    // stamp of its time, and only the repairs of a contact and the side
    // swaps stamp elements during the pass.  A scan of a round whose prev
    // is above the bound examines no element.
    uint32_t stamp_bound;
    uint32_t bound_contacts;
    // Whether the vertices' stored ball qualities are made for the pass.
    bool balls_made;
    // The elements and wire edges flagged as contacts (MPP_CONTACT,
    // MPP_CONTACT_EDGE): listed at the end, never repaired.
    uint32_t flagged_contacts;
    uint32_t flagged_contact_edges;
    // The tests that found a contact.  A walk that finds one changes
    // nothing, but the look-ahead of the threaded scan treats its element
    // as one that met something: the run of clean elements starts again, so
    // that a mesh full of contacts does not look ahead windows that each
    // contact cuts short.
    uint64_t touchings;
    // The work of the pass: its pair tests (intersection_tested_count since
    // the start) and its operator calls, against a budget in proportion to
    // the mesh, checked at each round start so that where the pass stops
    // depends on the mesh alone.
    uint32_t tested_at_start;
    uint64_t operator_calls;
    uint64_t work_budget;
    uint64_t operator_budget;
    // Set when the operator calls reached their budget within a round: the
    // round ends there and is checked as a finished one.
    bool work_stopped;
    // The crossings that the scans of the current round found: in the
    // detection before the first round, each crossing pair once.
    uint64_t round_crossings;
    // The tests of the checks after the rounds, counted in the work.
    uint64_t check_tests;
    // Set when a round was undone: the final detection then examines what
    // that round examined.
    bool undone;
    // The mean stored quality of the live triangles before the first round.
    double start_mean_quality;
    uint64_t run_tested() const { return ctx->intersection_tested_count - tested_at_start; }
};

// ---- Passes over every entity ---------------------------------------------------

// Runs f(chunk, begin, end) over the chunks of [0, n) on the context's
// threads; without threads, every chunk on this one in chunk order.  Each
// chunk writes only its own entities and its own output slot.
template <class F>
void over_chunks(const mpp_context *ctx, int32_t n, int32_t chunks, F &f)
{
    const nv_range_function run = [](void *argument, int32_t chunk, int32_t begin, int32_t end) {
        (*static_cast<F *>(argument))(chunk, begin, end);
        return 0;
    };
    nv_parallel_ranges(ctx->thread_count, n, chunks, run, &f);  // never fails
}

int32_t stride_chunks(int32_t n) { return nv_chunk_count(n, STRIDE_CHUNK_ITEMS, STRIDE_MAX_CHUNKS); }

// Clears the given bits of the flags of every element (with `elements`) or
// edge.
void clear_flags(mpp_context *ctx, bool elements, uint32_t bits)
{
    const int32_t n = elements ? ctx->element_count : ctx->edge_count;
    auto clear = [ctx, elements, bits](int32_t, int32_t begin, int32_t end) {
        if (elements)
            for (int32_t i = begin; i < end; ++i) ctx->elements[i].flags &= ~bits;
        else
            for (int32_t i = begin; i < end; ++i) ctx->edges[i].flags &= ~bits;
    };
    over_chunks(ctx, n, stride_chunks(n), clear);
}

void clear_marks(mpp_context *ctx)
{
    const int32_t n = ctx->element_count;
    auto clear = [ctx](int32_t, int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i) ctx->elements[i].intersection_mark = 0;
    };
    over_chunks(ctx, n, stride_chunks(n), clear);
}

// What the end of the pass lists: crossings and contacts.
constexpr uint32_t LISTED_ELEMENT = MPP_INTERSECTING | MPP_CONTACT;
constexpr uint32_t LISTED_EDGE = MPP_INTERSECTING_EDGE | MPP_CONTACT_EDGE;

// The elements flagged as listed: all of them (`flagged`), and the
// live ones per chunk (`live`, STRIDE_MAX_CHUNKS slots) with their total.
struct intersecting_count {
    int32_t chunks;
    uint32_t flagged;
    int32_t live_total;
    int32_t live[STRIDE_MAX_CHUNKS];
};

void count_intersecting(const mpp_context *ctx, intersecting_count *out)
{
    const int32_t n = ctx->element_count;
    out->chunks = stride_chunks(n);
    // Without elements no range runs: the one chunk's counts stay zero.
    uint32_t flagged[STRIDE_MAX_CHUNKS] = {};
    std::fill(out->live, out->live + STRIDE_MAX_CHUNKS, 0);
    auto count = [ctx, out, &flagged](int32_t chunk, int32_t begin, int32_t end) {
        uint32_t all = 0;
        int32_t live = 0;
        for (int32_t i = begin; i < end; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (!(el.flags & LISTED_ELEMENT)) continue;
            ++all;
            if (mpp_element_live(el)) ++live;
        }
        flagged[chunk] = all;
        out->live[chunk] = live;
    };
    over_chunks(ctx, n, out->chunks, count);
    out->flagged = 0;
    out->live_total = 0;
    for (int32_t c = 0; c < out->chunks; ++c) out->flagged += flagged[c], out->live_total += out->live[c];
}

// ---- Stop test -----------------------------------------------------------------

// The budget is spent once any time has elapsed beyond it; a budget of 0
// (or less) is spent at the first check.
bool budget_spent(repair_run *run)
{
    if (run->detect_only || run->stopped) return run->stopped;
    const double elapsed = static_cast<double>(nv_wall_clock_ms() - run->start_ms) / MS_PER_SECOND;
    if (run->ctx->intersection_budget <= 0.0 || elapsed > run->ctx->intersection_budget) {
        run->stopped = true;
        run->ctx->intersection_clock_stop = 1;
    }
    return run->stopped;
}

// The time checks due at the ids after `id` and before `until` (those of
// a scan that skips them); whether one found the budget spent.
bool budget_spent_between(repair_run *run, int32_t id, int32_t until)
{
    for (int32_t m = (id / CLOCK_ELEMENT_PERIOD + 1) * CLOCK_ELEMENT_PERIOD; m < until; m += CLOCK_ELEMENT_PERIOD)
        if (budget_spent(run)) return true;
    return false;
}

bool interrupted(repair_run *run)
{
    if (run->detect_only || run->stopped) return run->stopped;
    mpp_context *ctx = run->ctx;
    if (nv_stop_asked(ctx->interrupt_callback, ctx->interrupt_user_data)) run->stopped = true;
    // The stop ends the computation too, once the repair has left its mesh
    // consistent.
    if (run->stopped) ctx->stop_asked = 1;
    return run->stopped;
}

// ---- Progress ----------------------------------------------------------------

void send_progress(repair_run *run, int32_t r)
{
    mpp_context *ctx = run->ctx;
    const double step = (ctx->progress_end - ctx->progress_start) / PROGRESS_DIVISOR;
    const int32_t base = static_cast<int32_t>(ctx->progress_start);
    const int32_t p = static_cast<int32_t>(r * step + static_cast<double>(base));
    if (p == run->last_progress) return;
    run->last_progress = p;
    char *text = static_cast<char *>(norvane_malloc(PROGRESS_TEXT_MAX + 1));
    if (!text) {
        mpp_send_plain(ctx, -1, no_memory_for_message);
        return;
    }
    const double value = p;
    std::snprintf(text, PROGRESS_TEXT_MAX + 1, "Progress : %.2lf%%  (post processing progress : %.2lf%%)\n", value,
                  static_cast<double>((r * 100 - 100) / (MPP_REPAIR_LAST_ROUND)));
    mpp_message_with_data(ctx, PROGRESS_CODE, nullptr, 0, &value, 1, text);
    norvane_free(text);
}

// ---- Round settings -------------------------------------------------------------

void start_settings(repair_run *run)
{
    mpp_repair_settings *s = run->settings;
    s->swap_quality_ratio = START_SWAP_QUALITY_RATIO;
    s->swap_gap_ratio = START_SWAP_GAP_RATIO;
    s->relocation_quality_floor = RELOCATION_QUALITY_FLOOR;
    s->swap_dihedral_tolerance = START_DIHEDRAL_TOLERANCE;
    s->cad_side_split = 1;
    s->tolerance = MPP_INTERSECTION_TOLERANCE * run->ctx->bbox_diagonal;
    run->snap_power = 1.0;
}

void round_settings(repair_run *run, int32_t r)
{
    mpp_repair_settings *s = run->settings;
    s->round = r;
    s->centroid_round = 0;
    if (r % INSERTION_ROUND_PERIOD == 0) {
        s->insertion_round = 1;
        run->snap_power *= SNAP_FACTOR_STEP;
        s->snap_factor = run->snap_power;
    } else {
        s->insertion_round = 0;
        s->snap_factor = DEFAULT_SNAP_FACTOR;
    }
    if (r >= 2) s->swap_gap_ratio = std::max(s->swap_gap_ratio - SWAP_GAP_RATIO_STEP, SWAP_GAP_RATIO_FLOOR);
    for (const round_ratio &entry : SWAP_QUALITY_SCHEDULE)
        if (entry.round == r) s->swap_quality_ratio = entry.swap_quality_ratio;
    if (r == CENTROID_ROUND) s->centroid_round = 1;
    if (r == LATE_ROUND) s->late_round = 1;
    if (r == FINE_DIHEDRAL_ROUND) s->swap_dihedral_tolerance = FINE_DIHEDRAL_TOLERANCE;
    if (r == FINEST_DIHEDRAL_ROUND) s->swap_dihedral_tolerance = FINEST_DIHEDRAL_TOLERANCE;
    s->both_sides_round = r == BOTH_SIDES_ROUND ? 1 : 0;
}

// ---- Pass start -----------------------------------------------------------------

// The stored ball quality of the live vertices [begin, end): each chunk
// writes its own vertices and only reads the elements.
int ball_qualities(void *argument, int32_t, int32_t begin, int32_t end)
{
    mpp_context *ctx = static_cast<mpp_context *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        mpp_vertex *vertex = &ctx->vertices[i];
        if (mpp_vertex_live(*vertex))
            vertex->ball_quality = static_cast<float>(mpp_vertex_ball_quality(ctx, static_cast<uint32_t>(i + 1)));
    }
    return 0;
}

// The stored ball qualities of the pass, made before its first repair:
// only the repairs read them, and until the first one the mesh is as at
// the pass start, so they are those of the start.  A pass that repairs
// nothing does without them.  The budget leaves their time out.
void make_ball_qualities(repair_run *run)
{
    if (run->balls_made) return;
    run->balls_made = true;
    mpp_context *ctx = run->ctx;
    const int64_t since = nv_wall_clock_ms();
    const int32_t n = ctx->vertex_count;
    nv_parallel_ranges(ctx->thread_count, n, nv_chunk_count(n, BALL_CHUNK_ITEMS, BALL_MAX_CHUNKS), ball_qualities,
                       ctx);  // never fails
    run->start_ms += nv_wall_clock_ms() - since;
}

int start_pass(repair_run *run)
{
    mpp_context *ctx = run->ctx;
    multimap_free(ctx->intersection_pairs);
    ctx->intersection_pairs = multimap_new(PAIRS_BUCKETS, PAIRS_KEYS);
    if (!ctx->intersection_pairs) {
        clear_marks(ctx);
        return NORVANE_STATUS_NOMEM;
    }
    // No contact outlives an earlier pass.
    clear_flags(ctx, true, MPP_CONTACT);
    clear_flags(ctx, false, MPP_CONTACT_EDGE);
    // The marks and stamps cleared in one pass over the elements, which
    // counts the flagged ones.
    run->flagged_elements = mpp_reset_stamps_and_marks(ctx);
    run->stamp_bound = ctx->sweep_stamp;  // every stamp reset to it
    run->bound_contacts = run->contacts;
    run->balls_made = false;
    run->tested_at_start = ctx->intersection_tested_count;
    run->operator_calls = 0;
    run->work_budget = WORK_FLOOR + WORK_PER_ELEMENT * static_cast<uint64_t>(std::max(ctx->element_count, 0));
    run->operator_budget =
        OPERATOR_CALLS_FLOOR + static_cast<uint64_t>(OPERATOR_CALLS_PER_ELEMENT * std::max(ctx->element_count, 0));
    run->start_ms = nv_wall_clock_ms();
    start_settings(run);
    run->initial_elements = ctx->element_count;
    run->last_progress = static_cast<int32_t>(ctx->progress_start);
    run->last_prev = 1;
    run->clean_run = LOOKAHEAD_MIN;
    run->ordered_entries = mpp_scan_ordered_entries(ctx->intersection_grid, ctx->thread_count);
    run->unrepeated_entries = run->ordered_entries;  // a strictly decreasing chain repeats nothing
    return 0;
}

// ---- Round-specific steps ---------------------------------------------------------

// The final round's flags, cleared; the elements' pass only when one may
// carry its flag.
void clear_intersecting_flags(repair_run *run)
{
    if (run->flagged_elements) clear_flags(run->ctx, true, MPP_INTERSECTING);
    clear_flags(run->ctx, false, MPP_INTERSECTING_EDGE);
    run->flagged_elements = 0;
    run->flagged_edges = 0;
}

// The detection's flags on an element and on a wire edge, counted.
void flag_intersecting(repair_run *run, uint32_t e)
{
    mpp_element *el = mpp_element_of(run->ctx, e);
    if (el->flags & MPP_INTERSECTING) return;
    el->flags |= MPP_INTERSECTING;
    ++run->flagged_elements;
}

void flag_contact(repair_run *run, uint32_t e)
{
    ++run->touchings;
    mpp_element *el = mpp_element_of(run->ctx, e);
    if (el->flags & MPP_CONTACT) return;
    el->flags |= MPP_CONTACT;
    ++run->flagged_contacts;
}

void flag_contact_edge(repair_run *run, uint32_t w)
{
    ++run->touchings;
    mpp_edge *edge = mpp_edge_of(run->ctx, w);
    if (edge->flags & MPP_CONTACT_EDGE) return;
    edge->flags |= MPP_CONTACT_EDGE;
    ++run->flagged_contact_edges;
}

void flag_intersecting_edge(repair_run *run, uint32_t w)
{
    mpp_edge *edge = mpp_edge_of(run->ctx, w);
    if (edge->flags & MPP_INTERSECTING_EDGE) return;
    edge->flags |= MPP_INTERSECTING_EDGE;
    ++run->flagged_edges;
}

// Every link dropped, the map kept: each key's values are removed (the
// keys keep their rows, with no value left).
void empty_pairs(mpp_context *ctx)
{
    multimap *map = ctx->intersection_pairs;
    if (!map) return;
    for (int32_t r = 1; r <= map->keys->count; ++r) {
        const int32_t key = map->keys->keys[r];
        int32_t *value = nullptr;
        while (multimap_get(map, r, 1, &value)) {
            const int32_t v = *value;
            if (!multimap_remove(map, &key, &v)) break;
        }
    }
}

int swap_touched_elements(repair_run *run)
{
    mpp_context *ctx = run->ctx;
    make_ball_qualities(run);
    const uint32_t since = run->prev > SIDE_SWAP_STAMP_MARGIN ? run->prev - SIDE_SWAP_STAMP_MARGIN : 0;
    for (int32_t i = 1; i <= ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i - 1];
        if (!mpp_element_live(el) || el.stamp < since) continue;
        if (const int status = mpp_swap_element_sides(ctx, static_cast<uint32_t>(i))) return status;
    }
    run->stamp_bound = ctx->sweep_stamp;
    return 0;
}

// ---- Wire contact repair ------------------------------------------------------------

// The distance of the surface at the element's uv centroid from its plane,
// -1 without a valid normal.
int surface_bulge(mpp_context *ctx, uint32_t e, double *h)
{
    *h = -1.0;
    const mpp_element &el = *mpp_element_of(ctx, e);
    if (!(el.flags & MPP_NORMAL_VALID) || el.location_count < 1) return 0;
    const mpp_element_location &loc = ctx->element_locations[el.locations[0]];
    if (loc.kind == MPP_ELEMENT_ON_POLYGONAL_FACE || !loc.face_info) return 0;
    double uv[2] = {0.0, 0.0};
    for (uint32_t c : loc.corner_locations) {
        uv[0] += ctx->vertex_locations[c].params[0] / 3.0;
        uv[1] += ctx->vertex_locations[c].params[1] / 3.0;
    }
    double S[3];
    if (const int status = norvane_cad_face_surface(loc.face_info->face, uv, S, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr))
        return status;
    const double *c0 = ctx->vertices[el.vertices[0] - 1].xyz;
    *h = std::fabs((S[0] - c0[0]) * el.normal[0] + (S[1] - c0[1]) * el.normal[1] + (S[2] - c0[2]) * el.normal[2]);
    return 0;
}

int enter_edge(mpp_context *ctx, uint32_t edge)
{
    double min[3], max[3];
    mpp_edge_box(ctx, edge, min, max);
    if (grid3d_insert_box(ctx->intersection_grid, min, max, -static_cast<int>(edge))) return NORVANE_STATUS_NOMEM;
    return 0;
}

int split_wire_edge(mpp_context *ctx, uint32_t w)
{
    if (const int status = mpp_reserve_entities(ctx, 1, 0, 0)) return status;
    int done = 0;
    if (const int status = mpp_split_point_on_wire(ctx, w, WIRE_SPLIT_RATIO, WIRE_SPLIT_TOLERANCE, 1, &done))
        return status;
    if (!done) return 0;
    if (const int status = enter_edge(ctx, w)) return status;
    return enter_edge(ctx, static_cast<uint32_t>(ctx->edge_count));
}

int repair_wire_contact_of(repair_run *run, uint32_t e, uint32_t w)
{
    mpp_context *ctx = run->ctx;
    double h = -1.0;
    if (const int status = surface_bulge(ctx, e, &h)) return status;
    const double dev = mpp_wire_edge_deviation(ctx, w);
    const mpp_edge &edge = *mpp_edge_of(ctx, w);
    const double *a = ctx->vertices[edge.vertices[0] - 1].xyz, *b = ctx->vertices[edge.vertices[1] - 1].xyz;
    const double len2 = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]);
    const bool straight = dev <= WIRE_STRAIGHT_RATIO * len2;
    if (mpp_level(edge.flags) >= 2 || dev < h * h || straight) {
        int32_t done = 0;
        if (const int status = mpp_repair_wire_contact(ctx, e, w, run->settings, &done)) return status;
        if (!done && !straight) {
            if (const int status = split_wire_edge(ctx, w)) return status;
        }
    } else if (const int status = split_wire_edge(ctx, w)) {
        return status;
    }
    return mpp_swap_deviating_side(ctx, e, w, run->settings);
}

// ---- Scans ------------------------------------------------------------------

// Takes out of each chain of the intersection grid the entries of an
// element that the chain already holds nearer its head.  A walk always
// skips such an entry: by then the element was tested and marked, or
// skipped as deleted (for good: ids are not reused), as marked, or as of
// smaller id in the first round; a walk that only asks whether some test
// reports something asks the same again.  The re-entries of the repairs
// pile such copies up in the cells the element stays in.  Wire edge
// entries, tested once per entry, stay.  Done between scans, and only
// when entries were added since the last time; without memory for the
// marks, not done (the walks give the same without it).
void drop_repeated_entries(repair_run *run)
{
    mpp_context *ctx = run->ctx;
    grid3d *g = ctx->intersection_grid;
    if (g->count == run->unrepeated_entries) return;
    run->unrepeated_entries = g->count;
    const int32_t n = ctx->element_count;
    // Per element, 1 + the last cell whose chain held it.
    auto *seen = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(std::max(n, 1)), sizeof(int32_t)));
    if (!seen) return;
    for (int32_t cell = 0; cell < g->cell_count; ++cell) {
        int32_t kept = 0;  // the last entry kept, 0 at the head
        for (int32_t entry = g->heads[cell]; entry; entry = g->next[entry]) {
            const int32_t x = g->items[entry];
            if (x > 0 && x <= n) {
                if (seen[x - 1] == cell + 1) {
                    (kept ? g->next[kept] : g->heads[cell]) = g->next[entry];
                    continue;
                }
                seen[x - 1] = cell + 1;
            }
            kept = entry;
        }
    }
    norvane_free(seen);
}

// Counts an operator call; once the calls reach their budget, none is made
// and the round stops (the calls come in the same order on any thread
// count: the stop is the same).
bool operators_spent(repair_run *run)
{
    if (run->operator_calls >= run->operator_budget) {
        run->work_stopped = true;
        run->stopped = true;
        return true;
    }
    ++run->operator_calls;
    return false;
}

void touch(repair_run *run, uint32_t e)
{
    mpp_element *el = mpp_element_of(run->ctx, e);
    el->stamp = run->ctx->sweep_stamp;
    el->flags |= MPP_INTERSECTION_SUSPECT;
}

void mark_first_round(repair_run *run, uint32_t e)
{
    if (run->settings->round == 1 && static_cast<int32_t>(e) <= run->initial_elements) flag_intersecting(run, e);
}

int element_meets_wire(repair_run *run, uint32_t i, uint32_t w)
{
    mpp_context *ctx = run->ctx;
    const int c = mpp_element_wire_edge_test(ctx, i, w, run->settings->tolerance);
    if (c == 0) {
        mpp_element_of(ctx, i)->flags &= ~static_cast<uint32_t>(MPP_INTERSECTION_SUSPECT);
        return 0;
    }
    if (mpp_classify_wire_contact(ctx, i, w, c) == MPP_MEETS_CONTACT) {
        flag_contact(run, i);
        flag_contact_edge(run, w);
        return 0;
    }
    ++run->round_crossings;
    ++run->contacts;
    mpp_edge_of(ctx, w)->stamp = ctx->sweep_stamp;
    touch(run, i);
    if (run->detect_only) {
        flag_intersecting(run, i);
        flag_intersecting_edge(run, w);
        return 0;
    }
    mark_first_round(run, i);
    make_ball_qualities(run);
    if (operators_spent(run)) return 0;
    return repair_wire_contact_of(run, i, w);
}

int element_meets_element(repair_run *run, uint32_t i, uint32_t j)
{
    mpp_context *ctx = run->ctx;
    const int c = mpp_classify_pair(ctx, i, j, run->settings->tolerance);
    mpp_element_of(ctx, j)->intersection_mark = run->scan;
    if (c == MPP_MEETS_NOTHING) {
        mpp_element_of(ctx, i)->flags &= ~static_cast<uint32_t>(MPP_INTERSECTION_SUSPECT);
        return 0;
    }
    if (c == MPP_MEETS_CONTACT) {
        flag_contact(run, i);
        flag_contact(run, j);
        return 0;
    }
    ++run->round_crossings;
    ++run->contacts;
    mpp_element_of(ctx, j)->stamp = ctx->sweep_stamp;
    touch(run, i);
    if (run->detect_only) {
        flag_intersecting(run, i);
        flag_intersecting(run, j);
        return 0;
    }
    mark_first_round(run, i);
    mark_first_round(run, j);
    make_ball_qualities(run);
    if (operators_spent(run)) return 0;
    if (const int status = mpp_repair_by_projection(ctx, i, j, run->settings)) return status;
    if (run->settings->round >= LATE_ROUND) {
        if (const int status = mpp_split_deviating_cad_side(ctx, i, j, run->settings)) return status;
    }
    return mpp_swap_crossing_side(ctx, i, j, run->settings);
}

// The walk over the cells of a box widened by the tests' tolerance: the
// grid entries are not widened, and two entities that touch within the
// tolerance across a cell boundary would otherwise never meet.
void begin_walk(const repair_run *run, grid3d_box_iter *it, double min[3], double max[3])
{
    const double tol = run->settings->tolerance;
    for (int d = 0; d < 3; ++d) min[d] -= tol, max[d] += tol;
    it->grid = run->ctx->intersection_grid;
    grid3d_box_iter_begin(it, min, max);
}

// A test that the rejection settles: what the test reporting nothing does.
void element_meets_nothing(repair_run *run, uint32_t i, int32_t x)
{
    mpp_context *ctx = run->ctx;
    if (x > 0) mpp_element_of(ctx, static_cast<uint32_t>(x))->intersection_mark = run->scan;
    mpp_element_of(ctx, i)->flags &= ~static_cast<uint32_t>(MPP_INTERSECTION_SUSPECT);
}

// The walk of element i with its tests and their repairs (mpp_scan_walk).
// Inlined into both scans (and the box rejection into it): on one thread
// the walks are the scan's whole work.
__attribute__((always_inline)) inline int scan_element(repair_run *run, uint32_t i)
{
    mpp_context *ctx = run->ctx;
    const double tol = run->settings->tolerance;
    int32_t candidates = 0;
    int status = 0;
    // The corner box of the element for the rejection, made again after a
    // test that reported something (a repair may have moved its corners).
    mpp_scan_box own, edge;
    mpp_scan_element_box(ctx, i, &own);
    mpp_scan_walk(ctx, i, own, tol, run->settings->round == 1, run->ordered_entries,
                  [&](int32_t x) __attribute__((always_inline)) {
        if (x > 0) {
            const mpp_element &other_element = ctx->elements[x - 1];
            if (!mpp_element_live(other_element) || other_element.intersection_mark == run->scan) return true;
        } else if (x == 0) {
            return true;
        }
        if (++candidates % CLOCK_CANDIDATE_PERIOD == 0 && budget_spent(run)) return false;
        ++ctx->intersection_tested_count;
        bool settled;
        if (x > 0) {
            settled = mpp_scan_pair_settled(ctx, i, own, static_cast<uint32_t>(x), tol);
        } else {
            mpp_scan_edge_box(ctx, static_cast<uint32_t>(-x), &edge);
            settled = mpp_scan_element_edge_apart(ctx, i, own, static_cast<uint32_t>(-x), edge, tol);
        }
        if (settled) {
            element_meets_nothing(run, i, x);
            return true;
        }
        const uint32_t contacts = run->contacts;
        status = x > 0 ? element_meets_element(run, i, static_cast<uint32_t>(x))
                       : element_meets_wire(run, i, static_cast<uint32_t>(-x));
        if (status || !mpp_element_live(*mpp_element_of(ctx, i))) return false;
        if (run->contacts != contacts) mpp_scan_element_box(ctx, i, &own);
        return true;
    });
    return status;
}

// The tests of an element whose look-ahead met nothing, with the time
// checks of its walk: those made before a check found the budget spent.
int32_t replayed_tests(repair_run *run, int32_t tests)
{
    for (int32_t k = CLOCK_CANDIDATE_PERIOD; k <= tests; k += CLOCK_CANDIDATE_PERIOD)
        if (budget_spent(run)) return k - 1;
    return tests;
}

// The same, counted.  Returns that count.
int32_t replay_tests(repair_run *run, int32_t tests)
{
    const int32_t done = replayed_tests(run, tests);
    run->ctx->intersection_tested_count += static_cast<uint32_t>(done);
    return done;
}

bool examined_element(const repair_run *run, int32_t id)
{
    const mpp_element &el = run->ctx->elements[id - 1];
    return mpp_element_live(el) && el.stamp >= run->prev;
}

// One walk after the other, in id order: the scan on one thread.
int element_scan_serial(repair_run *run)
{
    mpp_context *ctx = run->ctx;
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        if (id % CLOCK_ELEMENT_PERIOD == 0 && budget_spent(run)) return 0;
        if (interrupted(run)) return 0;
        mpp_element *el = mpp_element_of(ctx, static_cast<uint32_t>(id));
        // The mark of an element only keeps its own walk from testing it: a
        // mark never equals the scan number of a later walk, and an element
        // not examined is left as it is.
        if (!mpp_element_live(*el) || el->stamp < run->prev) continue;
        el->intersection_mark = ++run->scan;
        run->examined = true;
        const uint32_t contacts = run->contacts;
        const uint64_t touchings = run->touchings;
        if (const int status = scan_element(run, static_cast<uint32_t>(id))) return status;
        run->clean_run = run->contacts != contacts || run->touchings != touchings ? 0 : run->clean_run + 1;
        if (run->stopped) return 0;
    }
    return 0;
}

// The examined elements of the ids [from, to], in id order, found on the
// context's threads.  Valid while the mesh stays as it is: only a walk that
// meets something changes which elements are examined, and it drops the
// block.
struct examined_block {
    int32_t *ids = nullptr;
    int32_t count = 0, capacity = 0;
    int32_t from = 1, to = 0;  // to < from: no block
    int32_t pos = 0;           // the first of ids not below the scan's id
    ~examined_block() { norvane_free(ids); }
    bool covers(int32_t id) const { return id >= from && id <= to; }
    void drop()
    {
        from = 1;
        to = 0;
        count = pos = 0;
    }
};

struct examined_job {
    const repair_run *run;
    int32_t first;  // the id of offset 0
    int32_t *out;   // room for an id per offset
    int32_t found[EXAMINED_MAX_CHUNKS];
};

// Chunk [begin, end) of offsets: its examined ids written from `begin` on.
int find_examined(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    examined_job &job = *static_cast<examined_job *>(argument);
    int32_t *out = job.out + begin;
    int32_t found = 0;
    for (int32_t k = begin; k < end; ++k)
        if (examined_element(job.run, job.first + k)) out[found++] = job.first + k;
    job.found[chunk] = found;
    return 0;
}

// Adds to the block the examined elements of the ids after its last one up
// to `to`; false without memory (the block is then dropped).
bool extend_block(const repair_run *run, examined_block *b, int32_t to)
{
    const int32_t n = to - b->to;
    if (n <= 0) return true;
    if (b->count + n > b->capacity) {
        const int32_t grown = std::max(b->count + n, 2 * b->capacity);
        auto *more = static_cast<int32_t *>(norvane_realloc(b->ids, static_cast<size_t>(grown) * sizeof(int32_t)));
        if (!more) {
            b->drop();
            return false;
        }
        b->ids = more;
        b->capacity = grown;
    }
    examined_job job;
    job.run = run;
    job.first = b->to + 1;
    job.out = b->ids + b->count;
    const int32_t chunks = nv_chunk_count(n, EXAMINED_CHUNK_ITEMS, EXAMINED_MAX_CHUNKS);
    nv_parallel_ranges(run->ctx->thread_count, n, chunks, find_examined, &job);  // never fails
    // The chunks' ids moved together, in chunk order.
    int32_t kept = 0;
    for (int32_t c = 0; c < chunks; ++c) {
        std::memmove(job.out + kept, job.out + nv_chunk_begin(n, chunks, c),
                     static_cast<size_t>(job.found[c]) * sizeof(int32_t));
        kept += job.found[c];
    }
    b->count += kept;
    b->to = to;
    return true;
}

bool start_block(const repair_run *run, examined_block *b, int32_t from, int32_t to)
{
    b->drop();
    b->from = from;
    b->to = from - 1;
    return extend_block(run, b, to);
}

// The look-ahead window of an element scan: outcomes of consecutive ids of
// the examined block.
struct scan_window {
    const int32_t *ids = nullptr;  // in the block
    mpp_element_lookahead *outcomes = nullptr;
    int32_t count = 0, next = 0;
    int32_t capacity = 0;  // the most outcomes it holds
    // The contacts of the replayed outcomes not yet flagged, two elements
    // per contact (room for a window's worth).
    uint32_t *touching = nullptr;
    int32_t touching_count = 0;
    ~scan_window()
    {
        norvane_free(outcomes);
        norvane_free(touching);
    }
    // Room for the outcomes of up to LOOKAHEAD_MAX elements, and no more
    // than the mesh's `elements` (a larger window only saves a few
    // look-aheads once the repairs have added elements).
    bool open(int32_t elements)
    {
        capacity = std::max(1, std::min(elements, LOOKAHEAD_MAX));
        const size_t room = static_cast<size_t>(capacity);
        outcomes = static_cast<mpp_element_lookahead *>(norvane_malloc(room * sizeof(mpp_element_lookahead)));
        touching = static_cast<uint32_t *>(norvane_malloc(room * 2 * MPP_LOOKAHEAD_PARTNERS * sizeof(uint32_t)));
        return outcomes != nullptr && touching != nullptr;
    }
    // The contacts of the replayed outcome of element `id`, to be flagged
    // with the replays (a walk flags each contact's two elements).
    void hold_contacts(int32_t id, const mpp_element_lookahead &outcome)
    {
        for (int32_t k = 0; k < outcome.partner_count; ++k) {
            touching[touching_count++] = static_cast<uint32_t>(id);
            touching[touching_count++] = outcome.partners[k];
        }
    }
    void drop() { count = next = 0; }
    bool holds_next(int32_t id) const { return next < count && ids[next] == id; }
};

// The last id that a window opened at id may hold, for a window of `size`.
int32_t span_end(const mpp_context *ctx, int32_t id, int32_t size)
{
    return static_cast<int32_t>(std::min<int64_t>(
        ctx->element_count, static_cast<int64_t>(id) + static_cast<int64_t>(size) * LOOKAHEAD_SPAN_FACTOR));
}

// Places a new window at examined element id: the next examined elements
// from id on up to its span, at most as many as the clean run (and the
// maximum); false without memory for the block (the window is then empty).
bool place_window(const repair_run *run, scan_window *w, examined_block *b, int32_t id)
{
    w->drop();
    const mpp_context *ctx = run->ctx;
    const int32_t size = std::min({run->clean_run, LOOKAHEAD_MAX, w->capacity});
    const int32_t end = span_end(ctx, id, size);
    if (!b->covers(id)) {
        if (!start_block(run, b, id, end)) return false;
    } else {
        b->pos = static_cast<int32_t>(std::lower_bound(b->ids + b->pos, b->ids + b->count, id) - b->ids);
        if (b->to < end && b->count - b->pos < size && !extend_block(run, b, end)) return false;
    }
    const int32_t *first = b->ids + b->pos;
    const int32_t *last = std::upper_bound(first, first + std::min(size, b->count - b->pos), end);
    w->ids = first;
    w->count = static_cast<int32_t>(last - first);
    return true;
}

// A new window at examined element id (place_window) and its look-ahead;
// the outcome of id, null when the scan must walk it (too few clean
// elements in a row, or no memory).
const mpp_element_lookahead *look_ahead(repair_run *run, scan_window *w, examined_block *b, int32_t id)
{
    w->drop();
    if (run->clean_run < LOOKAHEAD_MIN || !place_window(run, w, b, id)) return nullptr;
    const mpp_context *ctx = run->ctx;
    if (mpp_scan_lookahead(ctx, ctx->thread_count, w->ids, w->count, run->settings->tolerance,
                           run->settings->round == 1, run->ordered_entries, run->detect_only, w->outcomes)) {
        w->drop();
        return nullptr;
    }
    return &w->outcomes[w->next++];
}

// The marks and suspect flags of the replayed elements at the window's
// positions [begin, end), not yet written: position begin took scan number
// first_scan, each next one the next number.
struct pending_replays {
    int32_t begin = 0, end = 0;
    uint32_t first_scan = 0;
};

struct replay_job {
    mpp_context *ctx;
    const scan_window *window;
    const pending_replays *replays;
};

int write_replays(void *argument, int32_t, int32_t begin, int32_t end)
{
    const replay_job &job = *static_cast<const replay_job *>(argument);
    const int32_t first = job.replays->begin;
    for (int32_t k = begin; k < end; ++k) {
        mpp_element &el = job.ctx->elements[job.window->ids[first + k] - 1];
        el.intersection_mark = job.replays->first_scan + static_cast<uint32_t>(k);
        // A replay that counted any test other than a contact cleared the
        // flag (one stopped by the budget had counted at least a period's
        // worth less one).
        const mpp_element_lookahead &outcome = job.window->outcomes[first + k];
        if (outcome.tests > outcome.partner_count) el.flags &= ~static_cast<uint32_t>(MPP_INTERSECTION_SUSPECT);
    }
    return 0;
}

// Writes the pending replays, on the context's threads (each writes its own
// elements: the window's ids differ).
void write_pending(repair_run *run, scan_window &w, pending_replays *p)
{
    const int32_t n = p->end - p->begin;
    if (n > 0) {
        replay_job job{run->ctx, &w, p};
        nv_parallel_ranges(run->ctx->thread_count, n, nv_chunk_count(n, REPLAY_CHUNK_ITEMS, REPLAY_MAX_CHUNKS),
                           write_replays, &job);  // never fails
        p->begin = p->end = 0;
    }
    // The held contacts, flagged here in the order the walks would have
    // flagged them (the flags and their counts do not depend on it).
    for (int32_t k = 0; k < w.touching_count; ++k) flag_contact(run, w.touching[k]);
    w.touching_count = 0;
}

// With a new window at the scan's id (the id's time and interrupt checks
// made) and no interrupt to ask, as the consumer of the window's streamed
// look-ahead: the outcomes, each waited for, up to one that met something,
// replayed one after the other as the id by id scan replays them, with the
// time checks of the ids between them.  The window then ends after the
// outcome that met something (the threads look ahead nothing after it),
// or before one that could not be made, and `id` is left at the id before
// the one the scan goes on with.  Whether the scan stops.  The counters
// are kept in locals (no time check reads them) and stored at the end;
// not inlined into the scan, whose walks leave a loop this short few
// registers.
__attribute__((noinline)) bool replay_clean_outcomes(repair_run *run, scan_window &w, pending_replays *p,
                                                     int32_t *id, mpp_scan_stream *stream)
{
    const int32_t start = w.next;
    int32_t k = start;
    // The end of the outcomes known to be done.
    int32_t ready = start;
    int32_t at = *id;  // the id of position k
    // The next id whose time check is due (the first id's is made).
    int32_t clock = (at / CLOCK_ELEMENT_PERIOD + 1) * CLOCK_ELEMENT_PERIOD;
    uint32_t scan = run->scan, tested = 0;
    int32_t clean_run = run->clean_run;
    bool stopped = false;
    for (;;) {
        if (k == ready && (ready = mpp_scan_stream_ready(stream, k)) == k) {
            w.count = k;
            *id = at - 1;
            break;
        }
        const mpp_element_lookahead &outcome = w.outcomes[k];
        if (outcome.contact) {
            w.count = k + 1;
            *id = at - 1;
            break;
        }
        w.hold_contacts(at, outcome);
        if (k > start && at == clock) {
            clock += CLOCK_ELEMENT_PERIOD;
            if ((stopped = budget_spent(run))) break;
        }
        // Other threads wrote the outcomes and the ids: asked for ahead.
        if (k + REPLAY_PREFETCH_DISTANCE < w.count) {
            __builtin_prefetch(&w.outcomes[k + REPLAY_PREFETCH_DISTANCE]);
            __builtin_prefetch(&w.ids[k + REPLAY_PREFETCH_DISTANCE]);
        }
        ++scan;
        ++k;
        ++clean_run;
        if (outcome.tests < CLOCK_CANDIDATE_PERIOD) {
            tested += static_cast<uint32_t>(outcome.tests);
        } else {
            tested += static_cast<uint32_t>(replayed_tests(run, outcome.tests));
            if ((stopped = run->stopped)) break;
        }
        if (k == w.count) {
            *id = at;
            break;
        }
        // The ids between this position's and the next one's are not
        // examined: only their time checks remain.
        const int32_t to = w.ids[k];
        for (; clock < to && !stopped; clock += CLOCK_ELEMENT_PERIOD) stopped = budget_spent(run);
        if (stopped) break;
        at = to;
    }
    w.next = k;
    if (k > start) {
        if (p->begin == p->end) {
            p->begin = start;
            p->first_scan = run->scan + 1;
        }
        p->end = k;
    }
    run->scan = scan;
    run->examined = true;
    run->clean_run = clean_run;
    run->ctx->intersection_tested_count += tested;
    return stopped;
}

// The replay of a window as the consumer of its streamed look-ahead.
struct window_replay {
    repair_run *run;
    scan_window *window;
    pending_replays *pending;
    int32_t id;
};

bool replay_streamed(void *argument, mpp_scan_stream *stream)
{
    window_replay &r = *static_cast<window_replay *>(argument);
    return replay_clean_outcomes(r.run, *r.window, r.pending, &r.id, stream);
}

// What replay_window did.
enum window_result { WINDOW_REPLAYED, WINDOW_STOPPED, WINDOW_WALK };

// With no interrupt to ask and the pending replays written: a new window
// at examined element id (its checks made), its look-ahead on the threads
// and, while it runs, the replay of its outcomes as they come, up to one
// that met something.  WINDOW_REPLAYED with `id` left at the id before the
// one the scan goes on with; WINDOW_STOPPED when the replay stopped the
// scan; WINDOW_WALK when nothing was replayed and the scan must walk id:
// its outcome met something (the window then holds it), or no memory (the
// window is then empty).
window_result replay_window(repair_run *run, scan_window *w, examined_block *b, pending_replays *p, int32_t *id)
{
    if (!place_window(run, w, b, *id)) return WINDOW_WALK;
    const mpp_context *ctx = run->ctx;
    window_replay replay{run, w, p, *id};
    bool stopped = false;
    if (mpp_scan_lookahead_streamed(ctx, ctx->thread_count, w->ids, w->count, run->settings->tolerance,
                                    run->settings->round == 1, run->ordered_entries, run->detect_only, w->outcomes,
                                    replay_streamed,
                                    &replay, &stopped)) {
        w->drop();
        return WINDOW_WALK;
    }
    if (stopped) return WINDOW_STOPPED;
    if (w->next == 0) return WINDOW_WALK;
    *id = replay.id;
    return WINDOW_REPLAYED;
}

// Over the elements in id order, with several threads.  The examined
// elements come from the examined block once a window may open, the walks
// of those that the look-ahead found meeting nothing are replayed from
// their outcomes, and what such replays write to their elements is written
// for a whole stretch of them at once, before anything reads it: before a
// walk, a new block or window, and at the end.  A walk that meets something
// changes the mesh, and the window and the block are dropped.  The time
// and interrupt checks are made per id as in the walk-by-walk scan.
int element_scan_threaded(repair_run *run, scan_window &window)
{
    mpp_context *ctx = run->ctx;
    examined_block block;
    pending_replays pending;
    int status = 0;
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        if (id % CLOCK_ELEMENT_PERIOD == 0 && budget_spent(run)) break;
        if (interrupted(run)) break;
        bool in_window = window.holds_next(id);
        bool examined = in_window;
        if (!in_window) {
            if (run->clean_run >= LOOKAHEAD_MIN && !block.covers(id)) {
                write_pending(run, window, &pending);
                window.drop();
                start_block(run, &block, id, span_end(ctx, id, std::min(run->clean_run, LOOKAHEAD_MAX)));
            }
            if (block.covers(id)) {
                while (block.pos < block.count && block.ids[block.pos] < id) ++block.pos;
                examined = block.pos < block.count && block.ids[block.pos] == id;
            } else {
                examined = examined_element(run, id);
            }
        }
        if (!examined) {
            // Up to the block's next examined id, with no interrupt to ask,
            // only the time checks of the ids between remain.
            if (!ctx->interrupt_callback && block.covers(id)) {
                const int32_t next = block.pos < block.count ? block.ids[block.pos] : block.to + 1;
                const int32_t until = std::min(next, ctx->element_count + 1);
                if (budget_spent_between(run, id, until)) break;
                id = until - 1;
            }
            continue;
        }
        // A window that may open, with no interrupt to ask: replayed while
        // its look-ahead runs.
        bool looked = in_window;
        if (!in_window && !ctx->interrupt_callback && run->clean_run >= LOOKAHEAD_MIN) {
            write_pending(run, window, &pending);
            const window_result replayed = replay_window(run, &window, &block, &pending, &id);
            if (replayed == WINDOW_STOPPED) break;
            if (replayed == WINDOW_REPLAYED) continue;
            in_window = window.holds_next(id);
            looked = true;
        }
        const uint32_t scan = ++run->scan;
        run->examined = true;
        const mpp_element_lookahead *outcome = nullptr;
        if (in_window) {
            outcome = &window.outcomes[window.next++];
        } else if (!looked) {
            write_pending(run, window, &pending);
            outcome = look_ahead(run, &window, &block, id);
        }
        if (outcome && !outcome->contact) {
            window.hold_contacts(id, *outcome);
            if (pending.begin == pending.end) {
                pending.begin = window.next - 1;
                pending.first_scan = scan;
            }
            pending.end = window.next;
            replay_tests(run, outcome->tests);
            ++run->clean_run;
        } else {
            write_pending(run, window, &pending);
            mpp_element_of(ctx, static_cast<uint32_t>(id))->intersection_mark = scan;
            const uint32_t contacts = run->contacts;
            const uint64_t touchings = run->touchings;
            if ((status = scan_element(run, static_cast<uint32_t>(id)))) break;
            if (run->contacts != contacts) {
                window.drop();
                block.drop();
                run->clean_run = 0;
            } else if (run->touchings != touchings) {
                run->clean_run = 0;
            } else {
                ++run->clean_run;
            }
        }
        if (run->stopped) break;
    }
    write_pending(run, window, &pending);
    return status;
}

// The scan of a round that examines no element (its prev above the stamp
// bound): the time and interrupt checks of the ids alone, as the scans
// make them.
int element_scan_idle(repair_run *run)
{
    mpp_context *ctx = run->ctx;
    const int32_t n = ctx->element_count;
    if (!ctx->interrupt_callback) {
        (void)budget_spent_between(run, 0, n + 1);
        return 0;
    }
    for (int32_t id = 1; id <= n; ++id) {
        if (id % CLOCK_ELEMENT_PERIOD == 0 && budget_spent(run)) return 0;
        if (interrupted(run)) return 0;
    }
    return 0;
}

// Over the elements in id order; with several threads (and memory for the
// look-ahead), the walks of the elements that the look-ahead found meeting
// nothing are replayed from their outcomes.
int element_scan(repair_run *run)
{
    // The contacts since the bound was taken stamped nothing above the
    // sweep stamp.
    if (run->contacts != run->bound_contacts) {
        run->stamp_bound = run->ctx->sweep_stamp;
        run->bound_contacts = run->contacts;
    }
    if (run->stamp_bound < run->prev) return element_scan_idle(run);
    if (run->ctx->thread_count >= 2) {
        scan_window window;
        if (window.open(run->ctx->element_count)) return element_scan_threaded(run, window);
    }
    return element_scan_serial(run);
}

bool is_wire_edge(const mpp_context *ctx, const mpp_edge &edge)
{
    return mpp_edge_live(edge) && edge.location_count >= 1 &&
           ctx->edge_locations[edge.locations[0]].kind == MPP_EDGE_ON_WIRE;
}

int scan_wire_edge(repair_run *run, uint32_t w)
{
    mpp_context *ctx = run->ctx;
    double min[3], max[3];
    mpp_edge_box(ctx, w, min, max);
    grid3d_box_iter it;
    begin_walk(run, &it, min, max);
    int32_t candidates = 0;
    // The edge's box for the rejection, made again after a contact.
    mpp_scan_box own, other;
    mpp_scan_edge_box(ctx, w, &own);
    while (const int entry = grid3d_box_iter_next(&it)) {
        const int32_t x = ctx->intersection_grid->items[entry];
        if (x <= 0) continue;
        mpp_element *el = mpp_element_of(ctx, static_cast<uint32_t>(x));
        if (!mpp_element_live(*el) || el->intersection_mark == run->scan) continue;
        if (++candidates % CLOCK_CANDIDATE_PERIOD == 0 && budget_spent(run)) return 0;
        ++ctx->intersection_tested_count;
        mpp_scan_element_box(ctx, static_cast<uint32_t>(x), &other);
        const int c = mpp_scan_element_edge_apart(ctx, static_cast<uint32_t>(x), other, w, own, run->settings->tolerance)
                          ? 0
                          : mpp_element_wire_edge_test(ctx, static_cast<uint32_t>(x), w, run->settings->tolerance);
        el->intersection_mark = run->scan;
        if (c == 0) {
            el->flags &= ~static_cast<uint32_t>(MPP_INTERSECTION_SUSPECT);
            continue;
        }
        if (mpp_classify_wire_contact(ctx, static_cast<uint32_t>(x), w, c) == MPP_MEETS_CONTACT) {
            flag_contact(run, static_cast<uint32_t>(x));
            flag_contact_edge(run, w);
            continue;
        }
        ++run->round_crossings;
        ++run->contacts;
        mpp_edge_of(ctx, w)->stamp = ctx->sweep_stamp;
        touch(run, static_cast<uint32_t>(x));
        if (run->detect_only) {
            flag_intersecting(run, static_cast<uint32_t>(x));
            flag_intersecting_edge(run, w);
            continue;
        }
        mark_first_round(run, static_cast<uint32_t>(x));
        make_ball_qualities(run);
        if (operators_spent(run)) return 0;
        if (const int status = repair_wire_contact_of(run, static_cast<uint32_t>(x), w)) return status;
        mpp_scan_edge_box(ctx, w, &own);
    }
    return 0;
}

// The wire edges in id order, found on the context's threads.  Valid while
// the mesh stays as it is: only a scan that meets something changes it.
struct wire_list {
    int32_t *ids = nullptr;
    int32_t count = 0;
    int32_t found[WIRE_MAX_CHUNKS];
    const mpp_context *ctx = nullptr;
    ~wire_list() { norvane_free(ids); }
};

// Chunk [begin, end) of the edges: its wire edges' ids written from `begin`
// on.
int find_wire_edges(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    wire_list &list = *static_cast<wire_list *>(argument);
    int32_t *out = list.ids + begin;
    int32_t found = 0;
    for (int32_t i = begin; i < end; ++i)
        if (is_wire_edge(list.ctx, list.ctx->edges[i])) out[found++] = i + 1;
    list.found[chunk] = found;
    return 0;
}

// The list of the wire edges; false without memory.
bool list_wire_edges(const mpp_context *ctx, wire_list *list)
{
    const int32_t n = ctx->edge_count;
    list->ctx = ctx;
    list->ids = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(std::max(n, 1)) * sizeof(int32_t)));
    if (!list->ids) return false;
    const int32_t chunks = nv_chunk_count(n, WIRE_CHUNK_ITEMS, WIRE_MAX_CHUNKS);
    list->found[0] = 0;  // without edges no range runs
    nv_parallel_ranges(ctx->thread_count, n, chunks, find_wire_edges, list);  // never fails
    // The chunks' ids moved together, in chunk order.
    for (int32_t c = 0; c < chunks; ++c) {
        std::memmove(list->ids + list->count, list->ids + nv_chunk_begin(n, chunks, c),
                     static_cast<size_t>(list->found[c]) * sizeof(int32_t));
        list->count += list->found[c];
    }
    return true;
}

// Over the edges in id order.  With several threads and no interrupt to ask,
// the wire edges come from a list made at the start, and between them only
// the time checks of the ids remain; after a scan that met something, each
// id is looked at again.
int wire_edge_scan(repair_run *run)
{
    mpp_context *ctx = run->ctx;
    wire_list list;
    bool listed = ctx->thread_count >= 2 && !ctx->interrupt_callback && list_wire_edges(ctx, &list);
    int32_t pos = 0;  // the first listed edge not below the id
    for (int32_t id = 1; id <= ctx->edge_count; ++id) {
        if (id % CLOCK_ELEMENT_PERIOD == 0 && budget_spent(run)) return 0;
        if (interrupted(run)) return 0;
        const mpp_edge &edge = ctx->edges[id - 1];
        if (listed) {
            const int32_t next = pos < list.count ? list.ids[pos] : ctx->edge_count + 1;
            if (next != id) {
                if (budget_spent_between(run, id, next)) return 0;
                id = next - 1;
                continue;
            }
            ++pos;
        } else if (!is_wire_edge(ctx, edge)) {
            continue;
        }
        ++run->scan;
        if (edge.stamp < run->prev) continue;
        run->examined = true;
        const uint32_t contacts = run->contacts;
        if (const int status = scan_wire_edge(run, static_cast<uint32_t>(id))) return status;
        if (run->contacts != contacts) listed = false;
        if (run->stopped) return 0;
    }
    return 0;
}

// ---- Rounds -----------------------------------------------------------------

int run_round(repair_run *run, int32_t r)
{
    mpp_context *ctx = run->ctx;
    send_progress(run, r);
    run->settings->round = r;
    if (interrupted(run) || budget_spent(run)) return 0;
    run->prev = ctx->sweep_stamp;
    ++ctx->sweep_stamp;
    run->last_prev = run->prev;
    round_settings(run, r);
    if (r == PAIRS_RESET_ROUND) empty_pairs(ctx);
    if (std::find(std::begin(SIDE_SWAP_ROUNDS), std::end(SIDE_SWAP_ROUNDS), r) != std::end(SIDE_SWAP_ROUNDS)) {
        if (const int status = swap_touched_elements(run)) return status;
        if (run->stopped) return 0;
    }
    run->examined = false;
    drop_repeated_entries(run);
    if (const int status = element_scan(run)) return status;
    if (run->stopped) return 0;
    return wire_edge_scan(run);
}

// Round 25: detection only, with no time check, over what the last two
// rounds touched.
int final_round(repair_run *run)
{
    mpp_context *ctx = run->ctx;
    send_progress(run, MPP_REPAIR_LAST_ROUND);
    run->detect_only = true;
    // After a stop, what the stopped round had still to examine and what
    // the round before it touched; otherwise what the last round touched.
    run->prev = run->stopped || run->undone ? run->last_prev : ctx->sweep_stamp;
    run->stopped = false;
    ++ctx->sweep_stamp;
    round_settings(run, MPP_REPAIR_LAST_ROUND);
    clear_intersecting_flags(run);
    drop_repeated_entries(run);
    if (const int status = element_scan(run)) return status;
    return wire_edge_scan(run);
}

// The elements flagged after round 1, counted only when one may be.
int32_t count_first(repair_run *run)
{
    if (!run->flagged_elements && !run->flagged_contacts) return 0;
    intersecting_count count;
    count_intersecting(run->ctx, &count);
    run->flagged_elements = count.flagged;
    return static_cast<int32_t>(count.flagged);
}

// ---- End of the pass ----------------------------------------------------------

// The list of the ids in [1, n] that pass `live`, `found` of them, chunk c
// of `chunks` holding per_chunk[c]: each chunk writes its ids from the sum
// of the counts before it, so the list is in id order.
template <class Live>
int fill_list(const mpp_context *ctx, int32_t n, int32_t chunks, const int32_t *per_chunk, int32_t found, Live live,
              int32_t *count, int_array **list)
{
    int_array_free(*list);
    *list = nullptr;
    *count = 0;
    if (!found) return 0;
    int_array *array = int_array_new(found);
    if (!array) return NORVANE_STATUS_NOMEM;
    int32_t offsets[STRIDE_MAX_CHUNKS];
    for (int32_t c = 0, at = 0; c < chunks; ++c) offsets[c] = at, at += per_chunk[c];
    auto fill = [array, &offsets, &live](int32_t chunk, int32_t begin, int32_t end) {
        int32_t *out = array->data + offsets[chunk];
        for (int32_t id = begin + 1; id <= end; ++id)
            if (live(id)) *out++ = id;
    };
    over_chunks(ctx, n, chunks, fill);
    array->count = found;
    *list = array;
    *count = found;
    return 0;
}

// Whether the element still meets some element or wire edge of the grid.
bool still_meets(repair_run *run, uint32_t e)
{
    mpp_context *ctx = run->ctx;
    const double tol = run->settings->tolerance;
    double min[3], max[3];
    mpp_element_box(ctx, e, min, max);
    grid3d_box_iter it;
    begin_walk(run, &it, min, max);
    while (const int entry = grid3d_box_iter_next(&it)) {
        const int32_t x = ctx->intersection_grid->items[entry];
        if (x > 0) {
            if (static_cast<uint32_t>(x) == e || !mpp_element_live(ctx->elements[x - 1])) continue;
            if (mpp_classify_pair(ctx, e, static_cast<uint32_t>(x), tol) != MPP_MEETS_NOTHING) return true;
        } else if (x < 0 && mpp_edge_live(ctx->edges[-x - 1])) {
            if (mpp_element_wire_edge_test(ctx, e, static_cast<uint32_t>(-x), tol) != 0) return true;
        }
    }
    return false;
}

bool edge_still_meets(repair_run *run, uint32_t w)
{
    mpp_context *ctx = run->ctx;
    double min[3], max[3];
    mpp_edge_box(ctx, w, min, max);
    grid3d_box_iter it;
    begin_walk(run, &it, min, max);
    while (const int entry = grid3d_box_iter_next(&it)) {
        const int32_t x = ctx->intersection_grid->items[entry];
        if (x > 0 && mpp_element_live(ctx->elements[x - 1]) &&
            mpp_element_wire_edge_test(ctx, static_cast<uint32_t>(x), w, run->settings->tolerance) != 0)
            return true;
    }
    return false;
}

// The contacts found by earlier rounds, checked again: a repair around an
// element may have taken it off what it touched.  Only the contacts are
// walked.
void verify_contacts(repair_run *run)
{
    mpp_context *ctx = run->ctx;
    if (run->flagged_contacts)
        for (int32_t id = 1; id <= ctx->element_count; ++id) {
            mpp_element &el = ctx->elements[id - 1];
            if ((el.flags & MPP_CONTACT) && mpp_element_live(el) && !still_meets(run, static_cast<uint32_t>(id)))
                el.flags &= ~static_cast<uint32_t>(MPP_CONTACT);
        }
    if (run->flagged_contact_edges)
        for (int32_t id = 1; id <= ctx->edge_count; ++id) {
            mpp_edge &edge = ctx->edges[id - 1];
            if ((edge.flags & MPP_CONTACT_EDGE) && mpp_edge_live(edge) && !edge_still_meets(run, static_cast<uint32_t>(id)))
                edge.flags &= ~static_cast<uint32_t>(MPP_CONTACT_EDGE);
        }
}

int end_pass(repair_run *run, int32_t first)
{
    mpp_context *ctx = run->ctx;
    // Contacts are verified only when the repairs changed the mesh.
    if (run->operator_calls) verify_contacts(run);
    // Without a flagged element or edge, the counts and lists of nothing,
    // with no pass over them.
    intersecting_count elements;
    if (run->flagged_elements || run->flagged_contacts) {
        count_intersecting(ctx, &elements);
    } else {
        elements.chunks = 1;
        elements.flagged = 0;
        elements.live_total = 0;
        elements.live[0] = 0;
    }
    ctx->intersection_count = elements.flagged;
    send_progress(run, ROUND_LIMIT);
    if (ctx->mode_flags & MPP_VALID) {
        mpp_send_statistic(ctx, "intersection_tested.count", ctx->intersection_tested_count);
        mpp_send_statistic(ctx, "intersection_first.count", static_cast<uint32_t>(first));
        mpp_send_statistic(ctx, "intersection.count", ctx->intersection_count);
    }
    int status = fill_list(
        ctx, ctx->element_count, elements.chunks, elements.live, elements.live_total,
        [ctx](int32_t id) {
            const mpp_element &el = ctx->elements[id - 1];
            return mpp_element_live(el) && (el.flags & LISTED_ELEMENT);
        },
        &ctx->intersecting_element_count, &ctx->intersecting_elements);
    if (status) return status;
    auto edge_live = [ctx](int32_t id) {
        const mpp_edge &e = ctx->edges[id - 1];
        return mpp_edge_live(e) && (e.flags & LISTED_EDGE);
    };
    const int32_t edge_count = ctx->edge_count, edge_chunks = stride_chunks(edge_count);
    // Zeroed: without edges no range runs, and the one chunk counts none.
    int32_t edges[STRIDE_MAX_CHUNKS] = {};
    auto count_edges = [&edges, &edge_live](int32_t chunk, int32_t begin, int32_t end) {
        int32_t found = 0;
        for (int32_t id = begin + 1; id <= end; ++id)
            if (edge_live(id)) ++found;
        edges[chunk] = found;
    };
    if (run->flagged_edges || run->flagged_contact_edges) over_chunks(ctx, edge_count, edge_chunks, count_edges);
    int32_t edges_found = 0;
    for (int32_t c = 0; c < edge_chunks; ++c) edges_found += edges[c];
    status = fill_list(ctx, edge_count, edge_chunks, edges, edges_found, edge_live, &ctx->intersecting_edge_count,
                       &ctx->intersecting_edges);
    if (status) return status;
    const int32_t left = ctx->intersecting_element_count + ctx->intersecting_edge_count;
    if (left)
        mpp_report(ctx, MPP_INTERSECTIONS_LEFT_WARNING, left,
                   "Warning : %d intersection(s) may be still present in the resulting mesh\n", left);
    if (ctx->intersection_clock_stop)
        mpp_report(ctx, MPP_REPAIR_CLOCK_STOP_WARNING, 0,
                   "Warning : the intersection repair stopped on its time limit "
                   "(surface_intersections_processing_max_cost); its result depends on the machine's speed\n");
    return 0;
}

// The work budget, spent once the tests and operator calls of the pass
// reach it.
bool work_spent(const repair_run *run)
{
    const uint64_t tested = run->run_tested();
    return tested + run->operator_calls + run->check_tests >= run->work_budget;
}

// ---- Never worse -----------------------------------------------------------------

// What a round left, against the copy taken before it: the crossing pairs
// of the mesh, and whether it made or changed an element that is inverted
// (turned against every neighbour of its tag) or of a quality below the
// floor.
struct round_outcome {
    uint64_t crossings = 0;
    bool worse = false;
    bool changed = false;  // some element made, changed or deleted
};

bool corner_moved(const mpp_context *ctx, const mpp_mesh_snapshot *snap, uint32_t v)
{
    if (static_cast<int32_t>(v) > snap->vertex_count) return true;
    const double *now = ctx->vertices[v - 1].xyz, *then = snap->vertices[v - 1].xyz;
    return now[0] != then[0] || now[1] != then[1] || now[2] != then[2];
}

bool element_changed(const mpp_context *ctx, const mpp_mesh_snapshot *snap, int32_t id)
{
    if (id > snap->element_count) return true;
    const mpp_element &now = ctx->elements[id - 1], &then = snap->elements[id - 1];
    if (!mpp_element_live(then) || std::memcmp(now.vertices, then.vertices, sizeof now.vertices) != 0) return true;
    for (int k = 0; k < now.vertex_count; ++k)
        if (corner_moved(ctx, snap, now.vertices[k])) return true;
    return false;
}

bool unit_normal_of(const mpp_context *ctx, uint32_t e, double n[3])
{
    const mpp_element &el = ctx->elements[e - 1];
    return mpp_triangle_unit_normal(ctx->vertices[el.vertices[0] - 1].xyz, ctx->vertices[el.vertices[1] - 1].xyz,
                                    ctx->vertices[el.vertices[2] - 1].xyz, n) != 0;
}

// Turned against every neighbour of its tag across a side (and against at
// least one).
bool inverted(mpp_context *ctx, uint32_t e)
{
    const mpp_element &el = ctx->elements[e - 1];
    double n[3];
    if (!unit_normal_of(ctx, e, n)) return false;
    int against = 0, along = 0;
    for (int k = 0; k < 3; ++k) {
        const uint32_t a = el.vertices[k], b = el.vertices[(k + 1) % 3];
        mpp_detail::any_value(ctx->vertex_elements, static_cast<int32_t>(a), [&](int32_t f) {
            const mpp_element &other = ctx->elements[f - 1];
            if (static_cast<uint32_t>(f) == e || !mpp_element_live(other) || other.tag != el.tag ||
                other.vertex_count != 3)
                return false;
            if (other.vertices[0] != b && other.vertices[1] != b && other.vertices[2] != b) return false;
            double m[3];
            if (unit_normal_of(ctx, static_cast<uint32_t>(f), m)) ++(vec3_dot(n, m) < 0.0 ? against : along);
            return false;
        });
    }
    return against > 0 && along == 0;
}

bool below_floor(mpp_context *ctx, const mpp_mesh_snapshot *snap, uint32_t e)
{
    const mpp_element &el = ctx->elements[e - 1];
    double floor = ROUND_QUALITY_FLOOR;
    for (int k = 0; k < 3; ++k) {
        const uint32_t v = el.vertices[k];
        if (static_cast<int32_t>(v) <= snap->vertex_count) floor = std::min(floor, double(snap->ball_quality[v - 1]));
    }
    return mpp_element_quality(ctx, e) < floor;
}

// The crossing pairs after the round.  Every crossing pair left has an
// element that the round stamped or changed: the pairs that crossed before
// it were all stamped when its scans found them, and a new one needs a
// change.  So only those elements are walked, each pair counted once; the
// elements of the crossings found are stamped for the next round.
int check_round(repair_run *run, const mpp_mesh_snapshot *snap, round_outcome *out)
{
    mpp_context *ctx = run->ctx;
    const int32_t n = ctx->element_count;
    auto *walked = static_cast<uint8_t *>(norvane_calloc(static_cast<size_t>(std::max(n, 1)), 1));
    if (!walked) return NORVANE_STATUS_NOMEM;
    const uint32_t stamp = ctx->sweep_stamp;
    double quality_sum = 0.0;
    int32_t live = 0;
    for (int32_t id = 1; id <= n; ++id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (!mpp_element_live(el) || el.vertex_count != 3) {
            if (id <= snap->element_count && mpp_element_live(snap->elements[id - 1])) out->changed = true;
            continue;
        }
        const bool changed = element_changed(ctx, snap, id);
        out->changed = out->changed || changed;
        walked[id - 1] = changed || el.stamp >= stamp;
        ++live;
        quality_sum += changed ? mpp_element_quality(ctx, static_cast<uint32_t>(id)) : el.quality;
        if (changed && !out->worse)
            out->worse = inverted(ctx, static_cast<uint32_t>(id)) || below_floor(ctx, snap, static_cast<uint32_t>(id));
    }
    if (live > 0 && quality_sum / live < run->start_mean_quality - MEAN_QUALITY_DROP) out->worse = true;
    const double tol = run->settings->tolerance;
    bool stamped = false;
    for (int32_t id = 1; id <= n; ++id) {
        if (!walked[id - 1]) continue;
        const uint32_t i = static_cast<uint32_t>(id);
        const uint32_t scan = ++run->scan;
        ctx->elements[id - 1].intersection_mark = scan;
        double min[3], max[3];
        mpp_element_box(ctx, i, min, max);
        grid3d_box_iter it;
        begin_walk(run, &it, min, max);
        while (const int entry = grid3d_box_iter_next(&it)) {
            const int32_t x = ctx->intersection_grid->items[entry];
            bool crossing = false;
            if (x > 0) {
                mpp_element &other = ctx->elements[x - 1];
                if (!mpp_element_live(other) || other.intersection_mark == scan || (walked[x - 1] && x < id)) continue;
                other.intersection_mark = scan;
                ++run->check_tests;
                crossing = mpp_classify_pair(ctx, i, static_cast<uint32_t>(x), tol) == MPP_MEETS_CROSSING;
                if (crossing) other.stamp = stamp;
            } else if (x < 0 && mpp_edge_live(ctx->edges[-x - 1])) {
                const uint32_t w = static_cast<uint32_t>(-x);
                ++run->check_tests;
                const int c = mpp_element_wire_edge_test(ctx, i, w, tol);
                crossing = mpp_classify_wire_contact(ctx, i, w, c) == MPP_MEETS_CROSSING;
                if (crossing) ctx->edges[w - 1].stamp = stamp;
            }
            if (crossing) {
                ++out->crossings;
                ctx->elements[id - 1].stamp = stamp;
                stamped = true;
            }
        }
    }
    norvane_free(walked);
    // What the check stamped counts as touched for the scans' stamp bound.
    if (stamped) ++run->contacts;
    return 0;
}

// Undoes the round: the mesh as the copy holds it, the grid made anew.
int undo_round(repair_run *run, mpp_mesh_snapshot *snap)
{
    run->undone = true;
    const int status = mpp_snapshot_restore(run->ctx, snap);
    if (status) return status;
    run->ordered_entries = mpp_scan_ordered_entries(run->ctx->intersection_grid, run->ctx->thread_count);
    run->unrepeated_entries = run->ordered_entries;
    return 0;
}

// The detection before the first round: every pair tested once, the
// crossings flagged and stamped, the contacts flagged, nothing repaired.
int detect_first(repair_run *run)
{
    mpp_context *ctx = run->ctx;
    run->settings->round = 1;
    run->detect_only = true;
    run->prev = ctx->sweep_stamp;
    ++ctx->sweep_stamp;
    run->last_prev = run->prev;
    run->round_crossings = 0;
    run->examined = false;
    clear_intersecting_flags(run);
    const int status = element_scan(run);
    run->detect_only = false;
    return status;
}

// The repair rounds, each kept only when it lowers the number of crossing
// pairs and makes no inverted element and none below the quality floor;
// otherwise undone, and the rounds end.
int repair_rounds(repair_run *run, uint64_t crossings)
{
    make_ball_qualities(run);
    double sum = 0.0;
    int32_t live = 0;
    for (int32_t id = 1; id <= run->ctx->element_count; ++id) {
        const mpp_element &el = run->ctx->elements[id - 1];
        if (mpp_element_live(el) && el.vertex_count == 3) sum += el.quality, ++live;
    }
    run->start_mean_quality = live > 0 ? sum / live : 0.0;
    for (int32_t r = 1; r < MPP_REPAIR_LAST_ROUND && crossings > 0;) {
        if (r > 1 && work_spent(run)) break;
        mpp_mesh_snapshot *snap = mpp_snapshot_take(run->ctx);
        if (!snap) return NORVANE_STATUS_NOMEM;
        if (const int status = run_round(run, r)) {
            mpp_snapshot_free(snap);
            return status;
        }
        // A round stopped by the clock or the host is undone: its changes
        // are what the stop left.  One stopped by the operators' budget is
        // checked as a finished one, and the rounds end after it.
        if (run->stopped && !run->work_stopped) return undo_round(run, snap);
        round_outcome outcome;
        if (const int status = check_round(run, snap, &outcome)) {
            mpp_snapshot_free(snap);
            return status;
        }
        // A round that changed nothing has nothing to undo: the next, with
        // its more aggressive settings, is tried.
        if (outcome.worse || (outcome.changed && outcome.crossings >= crossings)) return undo_round(run, snap);
        mpp_snapshot_free(snap);
        if (run->work_stopped) return 0;
        crossings = outcome.crossings;
        r = run->examined ? r + 1 : MPP_REPAIR_LAST_ROUND;
    }
    return 0;
}

int run_pass(repair_run *run)
{
    if (const int status = start_pass(run)) return status;
    send_progress(run, 1);
    if (const int status = detect_first(run)) return status;
    const uint64_t crossings = run->round_crossings;
    const int32_t first = count_first(run);
    // Nothing crosses: what the detection found is all there is to list.
    if (crossings == 0) return end_pass(run, first);
    // The rounds' operators refuse at once what would turn a triangle over
    // or make a new crossing pair; the final detection repairs nothing.
    run->ctx->guard_repair_changes = 1;
    const int status = repair_rounds(run, crossings);
    run->ctx->guard_repair_changes = 0;
    if (status) return status;
    if (const int status = final_round(run)) return status;
    return end_pass(run, first);
}

}  // namespace

int mpp_repair_intersections(mpp_context *ctx)
{
    if (!ctx) return NORVANE_STATUS_ERROR;
    auto *settings = static_cast<mpp_repair_settings *>(norvane_calloc(1, sizeof(mpp_repair_settings)));
    int status = NORVANE_STATUS_NOMEM;
    if (settings) {
        ctx->intersection_count = 0;
        status = NORVANE_STATUS_ERROR;
        if (ctx->intersection_grid) {
            repair_run run = {};
            run.ctx = ctx;
            run.settings = settings;
            status = run_pass(&run);
        }
    }
    norvane_free(settings);
    mpp_keep_intersection_grid(ctx);
    return status;
}
