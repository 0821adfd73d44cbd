// Ghost vertex, tiny edge, sliver and bad element removal.
#include "postproc/mpp_remove.h"

#include <algorithm>

#include "common/geom.h"
#include "common/hash.h"
#include "common/int_array.h"
#include "common/parallel.h"
#include "common/vec3.h"
#include "postproc/mpp_collapse.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_local.h"
#include "suite/nv_memory.h"

using mpp_detail::any_value;
using mpp_local::id_list;

namespace {

// Room of the ghost removal's blocking-element list.
constexpr int32_t MPP_BLOCKING_ROOM = 21;
// The ghost ends are looked for on ranges of at least this many vertices,
// at most this many ranges.
constexpr int32_t MPP_GHOST_SCAN_CHUNK = 4096;
constexpr int32_t MPP_GHOST_SCAN_MAX_CHUNKS = 64;
// Share of the element count that the tiny edge candidate list starts with,
// and its least room.
constexpr double MPP_CANDIDATE_SHARE = 0.01;
constexpr int32_t MPP_CANDIDATE_ROOM = 3;
// The quality ratio of the first round of the tiny edge and sliver removal,
// and its decrease from round to round.
constexpr double MPP_TINY_FIRST_RATIO = 1.0;
constexpr double MPP_TINY_RATIO_STEP = 0.3;

const double *xyz_of(const mpp_context *ctx, uint32_t v) { return ctx->vertices[v - 1].xyz; }

bool deleted(const mpp_context *ctx, uint32_t v) { return !mpp_vertex_live(ctx->vertices[v - 1]); }

// The side of smallest squared length of the element (side i from corner i
// to corner i + 1, the last with the first; the first one on ties).
void shortest_side(const mpp_context *ctx, const mpp_element &el, uint32_t *p, uint32_t *q)
{
    const int n = el.vertex_count;
    double best = 0.0;
    for (int i = 0; i < n; ++i) {
        const uint32_t x = el.vertices[i], y = el.vertices[(i + 1) % n];
        const double d2 = vec3_dist2(xyz_of(ctx, x), xyz_of(ctx, y));
        if (i == 0 || d2 < best) {
            best = d2;
            *p = x;
            *q = y;
        }
    }
}

// Whether a live element around a holds b.
bool is_side(mpp_context *ctx, uint32_t a, uint32_t b)
{
    return any_value(ctx->vertex_elements, static_cast<int32_t>(a), [&](int32_t id) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        return mpp_element_live(el) && mpp_local::corner_of(el, b) >= 0;
    });
}

// The collapse of every caller here.
int collapse(mpp_context *ctx, uint32_t a, uint32_t b, int32_t either_end, int32_t strict, double ratio,
             int_array *bad_list, int32_t merge_locations, int32_t check_intersections, int32_t *made)
{
    return mpp_collapse_edge_periodic(ctx, a, b, either_end, strict, ratio, bad_list, merge_locations,
                                      check_intersections, made);
}

// ---- Ghost vertices --------------------------------------------------------------------

// The removal of one ghost g toward its required neighbours, phase by phase.
struct ghost_removal {
    ghost_removal(mpp_context *context, uint32_t ghost) : ctx(context), g(ghost) {}
    ghost_removal(const ghost_removal &) = delete;
    ghost_removal &operator=(const ghost_removal &) = delete;
    mpp_context *ctx;
    uint32_t g;
    id_list neighbours;
    int_array *blocking = nullptr;
    int_array *gathered = nullptr;

    ~ghost_removal()
    {
        int_array_free(blocking);
        int_array_free(gathered);
    }

    // (g, n) collapsed with the ghost table's arguments.
    int toward(uint32_t n, int32_t strict, int_array *list, int32_t *made)
    {
        return collapse(ctx, g, n, 0, strict, 0.0, list, 1, 0, made);
    }

    // Phase 3 for one neighbour: the blocking elements lose their shortest
    // side, then g tries again.
    int clear_blocking_elements(uint32_t n, int32_t *made)
    {
        for (int32_t i = 0; i < blocking->count; ++i) {
            const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(blocking->data[i]));
            if (!mpp_element_live(el)) continue;
            uint32_t p = 0, q = 0;
            shortest_side(ctx, el, &p, &q);
            int32_t side_made = 0;
            if (const int status = collapse(ctx, p, q, 1, 1, MPP_COLLAPSE_QUALITY_RATIO, nullptr, 1, 0, &side_made))
                return status;
        }
        return toward(n, 0, nullptr, made);
    }

    // Phase 4 for one neighbour: the other corners of the blocking elements
    // go into g, each followed by another try of g.
    int take_blocking_vertices(uint32_t n, int32_t *made)
    {
        gathered->count = 0;
        for (int32_t i = 0; i < blocking->count; ++i) {
            const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(blocking->data[i]));
            if (!mpp_element_live(el)) continue;
            for (int c = 0; c < el.vertex_count; ++c) {
                const uint32_t w = el.vertices[c];
                if (w == g || neighbours.contains(static_cast<int32_t>(w))) continue;
                if (!int_array_append(gathered, static_cast<int32_t>(w))) return NORVANE_STATUS_NOMEM;
            }
        }
        for (int32_t i = 0; i < gathered->count; ++i) {
            const uint32_t w = static_cast<uint32_t>(gathered->data[i]);
            if (deleted(ctx, w)) continue;
            int32_t taken = 0;
            if (const int status = collapse(ctx, w, g, 0, 0, 0.0, nullptr, 1, 0, &taken)) return status;
            if (const int status = toward(n, 0, nullptr, made)) return status;
            if (*made) return 0;
        }
        return 0;
    }

    int run(int32_t forced, int32_t *made)
    {
        *made = 0;
        id_list edges;
        if (!mpp_local::live_edges(ctx, g, &edges)) return NORVANE_STATUS_NOMEM;
        for (int32_t id : edges) {
            const mpp_edge &e = *mpp_edge_of(ctx, static_cast<uint32_t>(id));
            if (mpp_level(e.flags) != MPP_LEVEL_REQUIRED) continue;
            const uint32_t other = e.vertices[0] == g ? e.vertices[1] : e.vertices[0];
            if (!neighbours.push_unique(static_cast<int32_t>(other))) return NORVANE_STATUS_NOMEM;
        }
        for (int32_t strict = 1; strict >= 0; --strict)
            for (int32_t n : neighbours) {
                if (const int status = toward(static_cast<uint32_t>(n), strict, nullptr, made)) return status;
                if (*made) return 0;
            }
        if (neighbours.size() == 0) return 0;
        blocking = int_array_new(MPP_BLOCKING_ROOM);
        gathered = int_array_new(7);
        if (!blocking || !gathered) return NORVANE_STATUS_NOMEM;
        for (int phase = 3; phase <= 4; ++phase) {
            if (phase == 4 && !forced) break;
            for (int32_t n : neighbours) {
                blocking->count = 0;
                if (const int status = toward(static_cast<uint32_t>(n), 0, blocking, made)) return status;
                if (*made) return 0;
                const int status = phase == 3 ? clear_blocking_elements(static_cast<uint32_t>(n), made)
                                              : take_blocking_vertices(static_cast<uint32_t>(n), made);
                if (status) return status;
                if (*made) return 0;
            }
        }
        return 0;
    }
};

// ---- Tiny edges and slivers ---------------------------------------------------------------

// The candidates of one phase: (vertex pair, squared length) or (element,
// quality), sorted by increasing value.
struct candidates {
    nv_array<id_value> list{};
    ~candidates() { nv_array_free(&list); }
    bool push(int32_t id, int32_t id2, double value)
    {
        id_value record;
        record.id = id;
        record.id2 = id2;
        record.value = value;
        return nv_array_push(&list, record);
    }
    void sort() { heapsort_by_value(list.count, list.items); }
};

struct tiny_removal {
    explicit tiny_removal(mpp_context *context) : ctx(context) {}
    mpp_context *ctx;
    double r = MPP_TINY_FIRST_RATIO;
    int32_t first = 1;
    int32_t sliver_count = 0;
    int32_t tiny_refused = 0, sliver_refused = 0;
    bool stop = false;  // a sliver the duplicate triangle test refused ends the removal
    double t2 = 0.0, T2 = 0.0;

    int32_t room() const
    {
        return std::max(static_cast<int32_t>(MPP_CANDIDATE_SHARE * ctx->element_count), MPP_CANDIDATE_ROOM);
    }
    double length2(uint32_t a, uint32_t b) const { return vec3_dist2(xyz_of(ctx, a), xyz_of(ctx, b)); }

    int first_sides(candidates *c);
    int tiny_pass(candidates *c, int32_t *made);
    int tiny_phase();
    int sliver_pass(int32_t *made);
    int sliver_phase();
    int run();
};

// Element counts from which the scans of the tiny edge and sliver removal
// (short sides, sliver candidates) run on several threads, in chunks of at
// least this many elements.
constexpr int32_t MPP_ELEMENT_SCAN_MIN = 8192;
constexpr int32_t MPP_ELEMENT_SCAN_CHUNK = 4096;
constexpr int32_t MPP_ELEMENT_SCAN_MAX_CHUNKS = 64;

// The records that a scan finds in the elements of one chunk, in element
// order.
struct element_scan {
    const mpp_context *ctx;
    double bound;               // the short side scan's squared length, the bad element scan's quality
    nv_array<id_value> *found;  // one per chunk
};

bool scans_on_threads(const mpp_context *ctx)
{
    return ctx->thread_count >= 2 && ctx->element_count >= MPP_ELEMENT_SCAN_MIN;
}

// Runs the scan over the elements by chunks on the context's threads, then
// gives every record to take in chunk order: the records of one walk over
// the elements, in its order.  0, or -5 (also when take fails).
template <class Take>
int scan_elements(const mpp_context *ctx, double bound, nv_range_function scan, Take take)
{
    const int32_t chunks = nv_chunk_count(ctx->element_count, MPP_ELEMENT_SCAN_CHUNK, MPP_ELEMENT_SCAN_MAX_CHUNKS);
    auto *found = static_cast<nv_array<id_value> *>(norvane_calloc(static_cast<size_t>(chunks), sizeof(nv_array<id_value>)));
    if (!found) return NORVANE_STATUS_NOMEM;
    element_scan job = {ctx, bound, found};
    int status = nv_parallel_ranges(ctx->thread_count, ctx->element_count, chunks, scan, &job);
    for (int32_t k = 0; k < chunks && !status; ++k)
        for (int32_t i = 0; i < found[k].count && !status; ++i)
            if (!take(found[k].items[i])) status = NORVANE_STATUS_NOMEM;
    for (int32_t k = 0; k < chunks; ++k) nv_array_free(&found[k]);
    norvane_free(found);
    return status;
}

bool push_record(nv_array<id_value> *out, int32_t id, int32_t id2, double value)
{
    id_value record;
    record.id = id;
    record.id2 = id2;
    record.value = value;
    return nv_array_push(out, record);
}

// The sides no longer than T of a live element, in side order (side k from
// corner k to corner k + 1, the last to the first), each given to take(a, b,
// squared length); false as soon as take fails.  Each corner's coordinates
// are looked up once.
template <class Take>
bool take_short_sides(const mpp_context *ctx, const mpp_element &el, double T2, Take take)
{
    const uint32_t *v = el.vertices;
    if (el.vertex_count == 3) {
        const double *a = xyz_of(ctx, v[0]), *b = xyz_of(ctx, v[1]), *c = xyz_of(ctx, v[2]);
        const double ab = vec3_dist2(a, b), bc = vec3_dist2(b, c), ca = vec3_dist2(c, a);
        return (ab > T2 || take(v[0], v[1], ab)) && (bc > T2 || take(v[1], v[2], bc)) &&
               (ca > T2 || take(v[2], v[0], ca));
    }
    const int m = el.vertex_count;
    const double *p[4];
    for (int k = 0; k < m; ++k) p[k] = xyz_of(ctx, v[k]);
    for (int k = 0; k < m; ++k) {
        const int next = k + 1 < m ? k + 1 : 0;
        const double d2 = vec3_dist2(p[k], p[next]);
        if (!(d2 > T2) && !take(el.vertices[k], el.vertices[next], d2)) return false;
    }
    return true;
}

// The sides no longer than T of the live elements of one chunk, in element
// and side order (a, b, squared length), with repeats.
int gather_short_sides(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    const element_scan &g = *static_cast<const element_scan *>(argument);
    nv_array<id_value> *out = &g.found[chunk];
    const auto push = [out](uint32_t a, uint32_t b, double d2) {
        return push_record(out, static_cast<int32_t>(a), static_cast<int32_t>(b), d2);
    };
    for (int32_t i = begin; i < end; ++i) {
        const mpp_element &el = g.ctx->elements[i];
        if (mpp_element_live(el) && !take_short_sides(g.ctx, el, g.bound, push)) return NORVANE_STATUS_NOMEM;
    }
    return 0;
}

// The sliver candidates of one chunk: its live elements of quality at most
// the sliver ratio (element, 0, quality), in element order.
int gather_slivers(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    const element_scan &g = *static_cast<const element_scan *>(argument);
    const double ratio = g.ctx->sliver_ratio;
    for (int32_t i = begin; i < end; ++i) {
        const mpp_element &el = g.ctx->elements[i];
        if (mpp_element_live(el) && el.quality <= ratio && !push_record(&g.found[chunk], i + 1, 0, el.quality))
            return NORVANE_STATUS_NOMEM;
    }
    return 0;
}

// The live elements whose quality is below the bound, in element order.
int gather_bad_elements(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    const element_scan &g = *static_cast<const element_scan *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        const mpp_element &el = g.ctx->elements[i];
        if (mpp_element_live(el) && el.quality < g.bound && !push_record(&g.found[chunk], i + 1, 0, el.quality))
            return NORVANE_STATUS_NOMEM;
    }
    return 0;
}

// Every element side no longer than T, each vertex pair once, in the order
// of a walk over the elements and their sides (on several threads, gathered
// by chunks and taken in chunk order).
int tiny_removal::first_sides(candidates *c)
{
    const int32_t n = room();
    if (!nv_array_reserve(&c->list, n)) return NORVANE_STATUS_NOMEM;
    pair_hash *seen = pair_hash_new(n, n);
    if (!seen) return NORVANE_STATUS_NOMEM;
    const auto take_new = [&](uint32_t a, uint32_t b, double d2) {
        const int32_t side[2] = {static_cast<int32_t>(a), static_cast<int32_t>(b)};
        if (pair_hash_find_unordered(seen, side)) return true;
        return pair_hash_insert_unordered(seen, side) && c->push(side[0], side[1], d2);
    };
    int status = 0;
    if (scans_on_threads(ctx)) {
        status = scan_elements(ctx, T2, gather_short_sides, [&](const id_value &x) {
            return take_new(static_cast<uint32_t>(x.id), static_cast<uint32_t>(x.id2), x.value);
        });
    } else {
        for (int32_t i = 0; i < ctx->element_count && !status; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (mpp_element_live(el) && !take_short_sides(ctx, el, T2, take_new)) status = NORVANE_STATUS_NOMEM;
        }
    }
    hash_free(seen);
    return status;
}

int tiny_removal::tiny_pass(candidates *c, int32_t *made)
{
    *made = 0;
    int32_t refused = 0;
    if (ctx->mode_flags & MPP_VALID) {
        mpp_send_statistic(ctx, "small_edges.candidat.count", static_cast<uint32_t>(c->list.count));
        mpp_send_statistic(ctx, "face.count", static_cast<uint32_t>(ctx->element_count));
    }
    c->sort();
    for (int32_t i = 0; i < c->list.count; ++i) {
        const uint32_t a = static_cast<uint32_t>(c->list.items[i].id), b = static_cast<uint32_t>(c->list.items[i].id2);
        if (deleted(ctx, a) || deleted(ctx, b)) continue;
        const double d2 = length2(a, b);
        if (d2 > T2 || !is_side(ctx, a, b)) continue;
        if (ctx->option_flags & MPP_TINY_EDGE_RESPECT_GEOMETRY) {
            int32_t ok = 1;
            if (const int status = mpp_collapse_duplicate_triangle_check(ctx, a, b, &ok)) return status;
            if (!ok) {
                ++refused;
                continue;
            }
        }
        int32_t done = 0;
        if (d2 < t2) {
            if (const int status = collapse(ctx, a, b, 1, first, r, nullptr, 1, 1, &done)) return status;
        } else if ((ctx->option_flags & MPP_OPTIMISE_TINY_EDGES) && (sliver_count == 0 || first == 0)) {
            if (const int status = collapse(ctx, a, b, 1, first, MPP_COLLAPSE_QUALITY_RATIO, nullptr, 1, 1, &done))
                return status;
        }
        done ? ++*made : ++refused;
    }
    tiny_refused = refused;
    return 0;
}

int tiny_removal::tiny_phase()
{
    const double t = ctx->tiny_edge_length, T = ctx->tiny_edge_optimisation_length;
    t2 = t * t;
    T2 = std::max(t2, T * T);
    candidates c;
    if (const int status = first_sides(&c)) return status;
    for (bool first_pass = true;; first_pass = false) {
        if (!first_pass) {
            // The candidates left: both vertices live, still short enough.
            int32_t kept = 0;
            for (int32_t i = 0; i < c.list.count; ++i) {
                id_value &x = c.list.items[i];
                const uint32_t a = static_cast<uint32_t>(x.id), b = static_cast<uint32_t>(x.id2);
                if (deleted(ctx, a) || deleted(ctx, b)) continue;
                x.value = length2(a, b);
                if (x.value <= T2) c.list.items[kept++] = x;
            }
            c.list.count = kept;
        }
        int32_t made = 0;
        if (const int status = tiny_pass(&c, &made)) return status;
        if (made == 0) return 0;
    }
}

int tiny_removal::sliver_pass(int32_t *made)
{
    *made = 0;
    int32_t refused = 0;
    candidates c;
    if (scans_on_threads(ctx)) {
        const int status =
            scan_elements(ctx, 0.0, gather_slivers, [&c](const id_value &x) { return c.push(x.id, x.id2, x.value); });
        if (status) return status;
    } else {
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (mpp_element_live(el) && el.quality <= ctx->sliver_ratio && !c.push(i + 1, 0, el.quality))
                return NORVANE_STATUS_NOMEM;
        }
    }
    c.sort();
    for (int32_t i = 0; i < c.list.count; ++i) {
        const uint32_t e = static_cast<uint32_t>(c.list.items[i].id);
        const mpp_element &el = *mpp_element_of(ctx, e);
        if (!mpp_element_live(el) || !(el.quality < ctx->sliver_ratio)) continue;
        uint32_t p = 0, q = 0;
        shortest_side(ctx, el, &p, &q);
        if (ctx->option_flags & MPP_TINY_EDGE_RESPECT_GEOMETRY) {
            int32_t ok = 1;
            if (const int status = mpp_collapse_duplicate_triangle_check(ctx, p, q, &ok)) return status;
            if (!ok) {
                stop = true;
                return 0;
            }
        }
        int32_t done = 0;
        if (const int status = collapse(ctx, p, q, 1, first, r, nullptr, 1, 1, &done)) return status;
        done ? ++*made : ++refused;
    }
    sliver_refused = refused;
    return 0;
}

int tiny_removal::sliver_phase()
{
    for (;;) {
        int32_t made = 0;
        if (const int status = sliver_pass(&made)) return status;
        if (stop) return 0;
        sliver_count = made;
        if (made == 0) return 0;
    }
}

int tiny_removal::run()
{
    if (const int status = mpp_ensure_intersection_grid(ctx)) return status;
    const uint32_t options = ctx->option_flags;
    for (;;) {
        if (first || (options & (MPP_REMOVE_TINY_EDGES | MPP_OPTIMISE_TINY_EDGES)))
            if (const int status = tiny_phase()) return status;
        if (first || (options & MPP_REMOVE_SLIVERS)) {
            if (const int status = sliver_phase()) return status;
            if (stop) return 0;
        }
        r -= MPP_TINY_RATIO_STEP;
        sliver_count = 1;
        if (tiny_refused + sliver_refused == 0) return 0;
        if (r > 0.0) {
            first = 1;
        } else if (first == 1) {
            r = 0.0;
            first = 0;
        } else {
            return 0;
        }
    }
}

}  // namespace

int mpp_remove_ghost_vertex(mpp_context *ctx, uint32_t vertex, int32_t forced, int32_t *removed_out)
{
    *removed_out = 0;
    ghost_removal removal(ctx, vertex);
    int32_t made = 0;
    if (const int status = removal.run(forced, &made)) return status;
    if (made) {
        *removed_out = 1;
        ++ctx->ghost_removed_count;
    }
    return 0;
}

namespace {

bool live_ghost(const mpp_vertex &v) { return (v.flags & MPP_DISCRETIZATION_END) && mpp_vertex_live(v); }

// The live ghost ends among the vertices, found on ranges of vertices on
// the context's threads: each range lists its own from its first slot on.
struct ghost_listing {
    const mpp_context *ctx;
    int32_t *ids;                              // per vertex slot
    int32_t found[MPP_GHOST_SCAN_MAX_CHUNKS];  // per range

    static int list_range(void *argument, int32_t chunk, int32_t begin, int32_t end)
    {
        ghost_listing &job = *static_cast<ghost_listing *>(argument);
        int32_t k = begin;
        for (int32_t i = begin; i < end; ++i)
            if (live_ghost(job.ctx->vertices[i])) job.ids[k++] = i;
        job.found[chunk] = k - begin;
        return 0;
    }
};

// One round's removal attempt at vertex i when it is a live ghost end;
// `left` counts the ghosts that stay.
int ghost_round_at(mpp_context *ctx, int32_t i, int round, int32_t *left)
{
    if (!live_ghost(ctx->vertices[i])) return 0;
    int32_t removed = 0;
    if (const int status =
            mpp_remove_ghost_vertex(ctx, static_cast<uint32_t>(i + 1), round >= MPP_GHOST_FORCED_ROUND, &removed))
        return status;
    *left += !removed;
    return 0;
}

}  // namespace

int mpp_remove_ghost_vertices(mpp_context *ctx)
{
    if (ctx->vertex_count < 2) return 0;
    // On several threads each round looks at the ghost ends that a scan of
    // the vertices on the threads found, in id order, and then at the
    // vertices made meanwhile: no removal makes a vertex a ghost end, so
    // the round visits the vertices that the scan in id order would visit
    // (each is looked at again when its turn comes).  Without room for the
    // list, the round scans in id order.
    const int32_t scanned = ctx->vertex_count;  // the room of the list
    nv_scratch<int32_t> listed;
    const bool on_threads = ctx->thread_count > 1 &&
                            nv_chunk_count(scanned, MPP_GHOST_SCAN_CHUNK, MPP_GHOST_SCAN_MAX_CHUNKS) > 1 &&
                            listed.allocate_unset(static_cast<size_t>(scanned));
    for (int round = 1; round <= MPP_GHOST_ROUNDS; ++round) {
        int32_t left = 0, from = 0;
        const int32_t n = std::min(scanned, ctx->vertex_count);
        const int32_t chunks = nv_chunk_count(n, MPP_GHOST_SCAN_CHUNK, MPP_GHOST_SCAN_MAX_CHUNKS);
        if (on_threads && chunks > 1) {
            ghost_listing job{ctx, listed.data(), {}};
            (void)nv_parallel_ranges(ctx->thread_count, n, chunks, ghost_listing::list_range, &job);  // never fails
            for (int32_t c = 0; c < chunks; ++c) {
                const int32_t begin = nv_chunk_begin(n, chunks, c);
                for (int32_t k = begin; k < begin + job.found[c]; ++k)
                    if (const int status = ghost_round_at(ctx, job.ids[k], round, &left)) return status;
            }
            from = n;
        }
        for (int32_t i = from; i < ctx->vertex_count; ++i)
            if (const int status = ghost_round_at(ctx, i, round, &left)) return status;
        if (left == 0) break;
    }
    return 0;
}

int mpp_remove_tiny_edges(mpp_context *ctx)
{
    tiny_removal removal(ctx);
    return removal.run();
}

int mpp_collapse_duplicate_triangle_check(mpp_context *ctx, uint32_t a, uint32_t b, int32_t *ok_out)
{
    *ok_out = 1;
    // The first two corners of an element other than the vertex, as an
    // unordered pair.
    const auto other_two = [&](const mpp_element &el, uint32_t v, uint32_t pair[2]) {
        int m = 0;
        for (int c = 0; c < el.vertex_count && m < 2; ++c)
            if (el.vertices[c] != v) pair[m++] = el.vertices[c];
        if (m < 2) return false;
        if (pair[0] > pair[1]) std::swap(pair[0], pair[1]);
        return true;
    };
    id_list around_a, around_b, pairs;
    if (!mpp_local::live_ball(ctx, a, &around_a) || !mpp_local::live_ball(ctx, b, &around_b))
        return NORVANE_STATUS_NOMEM;
    for (int32_t id : around_a) {
        uint32_t pair[2];
        if (!other_two(*mpp_element_of(ctx, static_cast<uint32_t>(id)), a, pair)) continue;
        if (!pairs.push(static_cast<int32_t>(pair[0])) || !pairs.push(static_cast<int32_t>(pair[1])))
            return NORVANE_STATUS_NOMEM;
    }
    for (int32_t id : around_b) {
        uint32_t pair[2];
        if (!other_two(*mpp_element_of(ctx, static_cast<uint32_t>(id)), b, pair)) continue;
        for (int32_t i = 0; i + 1 < pairs.size(); i += 2)
            if (pairs[i] == static_cast<int32_t>(pair[0]) && pairs[i + 1] == static_cast<int32_t>(pair[1])) {
                *ok_out = 0;
                return 0;
            }
    }
    return 0;
}

int mpp_collapse_bad_elements(mpp_context *ctx, int32_t second_run)
{
    if (ctx->option_flags & MPP_FULL_QUAD) return 0;
    double limit = MPP_BAD_ELEMENT_QUALITY;
    if (ctx->option_flags & MPP_ANISOTROPIC) {
        const double scaled = MPP_BAD_ELEMENT_QUALITY * ctx->anisotropy_factor;
        limit = ctx->anisotropy_factor > 0.0 && scaled >= MPP_BAD_ELEMENT_ANISOTROPIC_FLOOR
                    ? scaled
                    : MPP_BAD_ELEMENT_ANISOTROPIC_FLOOR;
    }
    // The collapse of a bad element at index i: the shortest side, either end.
    int32_t made = 0, refused = 0;
    const auto collapse_at = [&](int32_t i, int32_t *done) {
        uint32_t p = 0, q = 0;
        shortest_side(ctx, ctx->elements[i], &p, &q);
        *done = 0;
        if (const int status =
                collapse(ctx, p, q, 1, 1, MPP_COLLAPSE_QUALITY_RATIO, nullptr, second_run, second_run, done))
            return status;
        *done ? ++made : ++refused;
        return 0;
    };
    for (;;) {
        made = refused = 0;
        int32_t i = 0;
        if (scans_on_threads(ctx)) {
            // The bad elements as a scan on the threads finds them.  Until a
            // collapse is made the mesh is as the scan saw it (a refused
            // collapse leaves the context untouched), so the walk visits
            // exactly these; after the first one it goes on element by
            // element.
            candidates c;
            const int status = scan_elements(ctx, limit, gather_bad_elements,
                                             [&c](const id_value &x) { return c.push(x.id, x.id2, x.value); });
            if (status) return status;
            int32_t done = 0;
            for (int32_t k = 0; k < c.list.count && !done; ++k) {
                i = c.list.items[k].id - 1;
                if (const int collapse_status = collapse_at(i, &done)) return collapse_status;
            }
            i = done ? i + 1 : ctx->element_count;
        }
        for (; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (!mpp_element_live(el) || !(el.quality < limit)) continue;
            int32_t done = 0;
            if (const int status = collapse_at(i, &done)) return status;
        }
        if (ctx->mode_flags & MPP_DEBUG) mpp_report(ctx, 0, 0, "!!!ncsopt : %i | %i / %i\n", 0, made, refused);
        if (made == 0) return 0;
    }
}
