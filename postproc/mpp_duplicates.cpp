// The duplicate element split, the pinch correction and the centre splits.
#include "postproc/mpp_duplicates.h"

#include <algorithm>

#include "common/hash.h"
#include "common/parallel.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "postproc/mpp_interior_split.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_split.h"
#include "suite/nv_memory.h"

namespace {

// Projection of the centre: no distance tolerance, a fresh evaluation count.
constexpr double CENTRE_PROJECTION_TOLERANCE = 0.0;
// The pinch split: at the middle of the side, within a relative tolerance.
constexpr double PINCH_SPLIT_RATIO = 0.5;
constexpr double PINCH_SPLIT_TOLERANCE = 0.2;
// Room of the set of elements already separated on one side.
constexpr int32_t SEPARATED_SET_ROOM = 2;
// Smallest bucket count of the pinch correction's maps.
constexpr int32_t PINCH_MAP_MIN_BUCKETS = 11;

// ---- Centre splits ----------------------------------------------------------------------

// The surface point of the centre: the mean xyz of the corners projected
// onto the face from the mean uv of their locations.  *found false when the
// projection fails.
int centre_point(mpp_context *ctx, norvane_cad_face *face, const uint32_t *corners, const uint32_t *locations, int n,
                 double uv[2], double xyz[3], bool *found)
{
    *found = false;
    double target[3] = {0.0, 0.0, 0.0};
    uv[0] = uv[1] = 0.0;
    for (int k = 0; k < n; ++k) {
        const double *p = mpp_vertex_of(ctx, corners[k])->xyz;
        const double *q = ctx->vertex_locations[locations[k]].params;
        for (int d = 0; d < 3; ++d) target[d] += p[d] / n;
        uv[0] += q[0] / n, uv[1] += q[1] / n;
    }
    int32_t evaluations = 0;
    if (mpp_project_point_quasi_newton(uv, face, target, CENTRE_PROJECTION_TOLERANCE, &evaluations) != 0) return 0;
    if (const int status = norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr))
        return status;
    *found = true;
    return 0;
}

// The face location of e's record r, or null when it has none.
const mpp_element_location *face_record(const mpp_context *ctx, const mpp_element &e, int r)
{
    if (e.location_count <= r) return nullptr;
    const mpp_element_location &L = ctx->element_locations[e.locations[r]];
    return L.kind == MPP_ELEMENT_ON_FACE && L.face_info ? &L : nullptr;
}

// ---- Duplicate split ------------------------------------------------------------------

// The work structures of the duplicate split.
struct duplicate_search {
    int32_t size;             // buckets and room of each map
    triangle_map *triangles;  // made at the first triangle visited
    quad_map *quads;          // made at the first quadrangle visited
    uint8_t *done;            // per element id up to the count at the start
};

void duplicate_search_free(duplicate_search *s)
{
    pair_map_free(s->triangles);
    pair_map_free(s->quads);
    norvane_free(s->done);
}

int split_at_centre(mpp_context *ctx, uint32_t e)
{
    int32_t inserted = 0;
    return mpp_element_of(ctx, e)->vertex_count == 4 ? mpp_split_quad_at_centre(ctx, e, &inserted)
                                                       : mpp_split_triangle_at_centre(ctx, e, &inserted);
}

// Splits i and its copy j, each unless done.
int split_pair(mpp_context *ctx, duplicate_search *s, uint32_t i, uint32_t j)
{
    for (uint32_t e : {i, j}) {
        if (s->done[e - 1]) continue;
        s->done[e - 1] = 1;
        if (const int status = split_at_centre(ctx, e)) return status;
    }
    return 0;
}

// Element i: entered into its map, or split with the copy found there.
int visit_element(mpp_context *ctx, duplicate_search *s, uint32_t i)
{
    const mpp_element &el = *mpp_element_of(ctx, i);
    if (!mpp_element_live(el) || mpp_level(el.flags) >= MPP_LEVEL_REQUIRED) return 0;
    int32_t corners[4];
    for (int k = 0; k < 4; ++k) corners[k] = static_cast<int32_t>(el.vertices[k]);
    if (el.vertex_count != 3 && el.vertex_count != 4) return 0;
    // A mesh of one kind of element makes no map for the other.
    if (el.vertex_count == 3 && !s->triangles && !(s->triangles = triangle_map_new(s->size, s->size)))
        return NORVANE_STATUS_NOMEM;
    if (el.vertex_count == 4 && !s->quads && !(s->quads = quad_map_new(s->size, s->size)))
        return NORVANE_STATUS_NOMEM;
    int32_t *found = el.vertex_count == 3 ? triangle_map_find(s->triangles, corners) : quad_map_find(s->quads, corners);
    if (found) return split_pair(ctx, s, i, static_cast<uint32_t>(*found));
    const int32_t entry = el.vertex_count == 3 ? triangle_map_set(s->triangles, corners, static_cast<int32_t>(i))
                                               : quad_map_set(s->quads, corners, static_cast<int32_t>(i));
    return entry ? 0 : NORVANE_STATUS_NOMEM;
}

// ---- Copies first looked for on the context's threads ----------------------------------

// Elements per chunk of the search (at least), and its most chunks.
constexpr int32_t DUPLICATE_KEY_CHUNK_MIN = 4096;
constexpr int32_t DUPLICATE_KEY_CHUNK_MAX = 64;
// The table of the search has at least this many slots per visited
// element (a power of two), so that probes stay short.
constexpr size_t DUPLICATE_TABLE_ROOM = 2;
constexpr int DUPLICATE_TABLE_MIN_BITS = 4;
constexpr size_t DUPLICATE_TABLE_MIN = size_t{1} << DUPLICATE_TABLE_MIN_BITS;
// The partitions of the keys by hash (a power of two) that the threads
// search each in a table of its own.
constexpr int DUPLICATE_PARTITION_BITS = 6;
constexpr int32_t DUPLICATE_PARTITIONS = 1 << DUPLICATE_PARTITION_BITS;
// The odd multiplier that spreads a key hash over the slots.
constexpr uint64_t DUPLICATE_SLOT_MIX = 0x9e3779b97f4a7c15ull;

// An element's corners in a form that two elements share exactly when the
// maps of the split see them as copies: a triangle's corners sorted, a
// quadrangle's smallest of its rotations and of those of its reversal;
// count 0 for an element that the split does not visit.
struct corner_key {
    int32_t v[4];
    int32_t count;
    bool operator==(const corner_key &o) const
    {
        return count == o.count && v[0] == o.v[0] && v[1] == o.v[1] && v[2] == o.v[2] && v[3] == o.v[3];
    }
    uint32_t hash() const
    {
        uint64_t h = static_cast<uint64_t>(count) * 0x9e3779b97f4a7c15ull;
        for (int32_t x : v) h = (h ^ static_cast<uint32_t>(x)) * 0x100000001b3ull;
        return static_cast<uint32_t>(h ^ (h >> 29));
    }
};

corner_key key_of(const mpp_element &el)
{
    corner_key k = {{0, 0, 0, 0}, 0};
    if (!mpp_element_live(el) || mpp_level(el.flags) >= MPP_LEVEL_REQUIRED) return k;
    if (el.vertex_count == 3) {
        // The corners sorted by three compare-exchanges (no branches).
        const int32_t a = static_cast<int32_t>(el.vertices[0]), b = static_cast<int32_t>(el.vertices[1]),
                      c = static_cast<int32_t>(el.vertices[2]);
        const int32_t low = std::min(a, b), high = std::max(a, b);
        const int32_t middle = std::min(high, c);
        k.v[0] = std::min(low, middle);
        k.v[1] = std::max(low, middle);
        k.v[2] = std::max(high, c);
        k.count = 3;
    } else if (el.vertex_count == 4) {
        int32_t c[4];
        for (int i = 0; i < 4; ++i) c[i] = static_cast<int32_t>(el.vertices[i]);
        bool first = true;
        for (int start = 0; start < 4; ++start)
            for (int step : {1, 3}) {
                int32_t r[4];
                for (int i = 0; i < 4; ++i) r[i] = c[(start + step * i) % 4];
                if (first || std::lexicographical_compare(r, r + 4, k.v, k.v + 4)) std::copy(r, r + 4, k.v);
                first = false;
            }
        k.count = 4;
    }
    return k;
}

// The search: the visited elements' key hashes (odd, 0 for an element not
// visited) and their partition by hash on ranges of elements, the elements
// listed by partition in id order, then each partition's elements in an
// open-addressing table of its own.  A slot holds 0 (empty) or a hash in
// its high half and an element index + 1 in its low half: a probe compares
// the keys themselves only when the hashes agree.
struct copy_search {
    const mpp_context *ctx;
    int32_t chunks;
    nv_scratch<uint32_t> hashes;  // per element
    nv_scratch<int32_t> counts;   // per chunk and partition, then the chunk's first list position there
    nv_scratch<int32_t> starts;   // per partition + 1: its first list position
    nv_scratch<int32_t> members;  // element indices by partition, each in id order
    nv_scratch<uint8_t> found;    // per partition: two equal keys
};

// The mixed hash whose top bits give the partition and the next ones the
// first slot: the key hash's low bits follow the corner numbers too closely
// to spread neighbouring elements.
inline uint64_t mixed_hash(uint32_t h) { return h * DUPLICATE_SLOT_MIX; }
inline int32_t partition_of(uint32_t h) { return static_cast<int32_t>(mixed_hash(h) >> (64 - DUPLICATE_PARTITION_BITS)); }

int hash_keys(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    copy_search &s = *static_cast<copy_search *>(argument);
    int32_t *counts = s.counts.data() + static_cast<size_t>(chunk) * DUPLICATE_PARTITIONS;
    for (int32_t i = begin; i < end; ++i) {
        const corner_key k = key_of(s.ctx->elements[i]);
        const uint32_t h = k.count ? k.hash() | 1u : 0u;
        s.hashes[static_cast<size_t>(i)] = h;
        if (h) ++counts[partition_of(h)];
    }
    return 0;
}

int list_members(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    copy_search &s = *static_cast<copy_search *>(argument);
    int32_t *next = s.counts.data() + static_cast<size_t>(chunk) * DUPLICATE_PARTITIONS;
    for (int32_t i = begin; i < end; ++i) {
        const uint32_t h = s.hashes[static_cast<size_t>(i)];
        if (h) s.members[static_cast<size_t>(next[partition_of(h)]++)] = i;
    }
    return 0;
}

int search_partition(void *argument, int32_t partition, int32_t, int32_t)
{
    copy_search &s = *static_cast<copy_search *>(argument);
    const int32_t first = s.starts[static_cast<size_t>(partition)], last = s.starts[static_cast<size_t>(partition) + 1];
    size_t size = DUPLICATE_TABLE_MIN;
    int bits = DUPLICATE_TABLE_MIN_BITS;
    while (size < DUPLICATE_TABLE_ROOM * static_cast<size_t>(last - first)) size *= 2, ++bits;
    nv_scratch<uint64_t> slots;
    if (!slots.allocate_unset(size)) return NORVANE_STATUS_NOMEM;
    std::fill(slots.data(), slots.data() + size, 0);
    const mpp_element *elements = s.ctx->elements;
    const size_t mask = size - 1;
    for (int32_t m = first; m < last; ++m) {
        const int32_t i = s.members[static_cast<size_t>(m)];
        const uint32_t h = s.hashes[static_cast<size_t>(i)];
        size_t at = static_cast<size_t>(mixed_hash(h) << DUPLICATE_PARTITION_BITS >> (64 - bits));
        for (; slots[at]; at = (at + 1) & mask) {
            const uint64_t seen = slots[at];
            if (static_cast<uint32_t>(seen >> 32) == h &&
                key_of(elements[static_cast<uint32_t>(seen) - 1u]) == key_of(elements[i])) {
                s.found[static_cast<size_t>(partition)] = 1;
                return 0;
            }
        }
        slots[at] = static_cast<uint64_t>(h) << 32 | (static_cast<uint32_t>(i) + 1u);
    }
    return 0;
}

// Whether two visited elements are copies of each other; 0 or -5.
int any_copies(const mpp_context *ctx, bool *any)
{
    *any = false;
    const int32_t n = ctx->element_count;
    copy_search s{ctx, nv_chunk_count(n, DUPLICATE_KEY_CHUNK_MIN, DUPLICATE_KEY_CHUNK_MAX), {}, {}, {}, {}, {}};
    // hash_keys writes every hash, list_members every member.
    if (!s.hashes.allocate_unset(static_cast<size_t>(n)) ||
        !s.counts.allocate(static_cast<size_t>(s.chunks) * DUPLICATE_PARTITIONS) ||
        !s.starts.allocate(DUPLICATE_PARTITIONS + 1) || !s.found.allocate(DUPLICATE_PARTITIONS))
        return NORVANE_STATUS_NOMEM;
    nv_parallel_ranges(ctx->thread_count, n, s.chunks, hash_keys, &s);  // never fails
    // The list positions: partition after partition, each by chunk.
    int32_t total = 0;
    for (int32_t p = 0; p < DUPLICATE_PARTITIONS; ++p) {
        s.starts[static_cast<size_t>(p)] = total;
        for (int32_t c = 0; c < s.chunks; ++c) {
            int32_t &count = s.counts[static_cast<size_t>(c) * DUPLICATE_PARTITIONS + static_cast<size_t>(p)];
            const int32_t mine = count;
            count = total;
            total += mine;
        }
    }
    s.starts[DUPLICATE_PARTITIONS] = total;
    if (!s.members.allocate_unset(static_cast<size_t>(std::max(total, 1)))) return NORVANE_STATUS_NOMEM;
    nv_parallel_ranges(ctx->thread_count, n, s.chunks, list_members, &s);  // never fails
    const int status =
        nv_parallel_ranges(ctx->thread_count, DUPLICATE_PARTITIONS, DUPLICATE_PARTITIONS, search_partition, &s);
    for (int32_t p = 0; p < DUPLICATE_PARTITIONS; ++p) *any = *any || s.found[static_cast<size_t>(p)];
    return status;
}

// ---- Pinch correction -----------------------------------------------------------------

// The maps of one round: element sides to their elements, live mesh edges
// by their vertex pair, and the set of elements separated on the current
// side.
struct pinch_round {
    multimap *sides;
    pair_map *edges;
    int_hash *separated;
    bool changed;
};

void pinch_round_free(pinch_round *r)
{
    multimap_free(r->sides);
    pair_map_free(r->edges);
    hash_free(r->separated);
}

// The side map from every live element with corners (deleted elements are
// left out: their sides are not in the mesh any more).
int build_side_map(mpp_context *ctx, pinch_round *r)
{
    const int32_t buckets = std::max(2 * ctx->element_count / 3, PINCH_MAP_MIN_BUCKETS);
    r->sides = upair_multimap_new(buckets, buckets * 3 / 2);
    if (!r->sides) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        const int n = el.vertex_count;
        if (n == 0 || !mpp_element_live(el)) continue;
        for (int k = 0; k < n; ++k) {
            const int32_t side[2] = {static_cast<int32_t>(el.vertices[k]), static_cast<int32_t>(el.vertices[(k + 1) % n])};
            if (!upair_multimap_insert(r->sides, side, i + 1)) return NORVANE_STATUS_NOMEM;
        }
    }
    return 0;
}

// The mesh-edge map from every live mesh edge, either order.
int build_edge_map(mpp_context *ctx, pinch_round *r)
{
    const int32_t buckets = std::max(2 * ctx->edge_count / 3, PINCH_MAP_MIN_BUCKETS);
    r->edges = pair_map_new(buckets, buckets * 3 / 2);
    if (!r->edges) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (!mpp_edge_live(e)) continue;
        const int32_t pair[2] = {static_cast<int32_t>(e.vertices[0]), static_cast<int32_t>(e.vertices[1])};
        const int32_t known = r->edges->table->count;
        const int32_t entry = pair_hash_insert_unordered(r->edges->table, pair);
        if (!entry || (entry > r->edges->capacity && pair_map_resize(r->edges, r->edges->table->capacity) != 0))
            return NORVANE_STATUS_NOMEM;
        if (entry > known) r->edges->values[entry] = i + 1;
    }
    return 0;
}

int32_t side_element(const multimap *sides, int32_t key, int32_t k)
{
    int32_t *value = nullptr;
    multimap_get(sides, key, k, &value);
    return *value;
}

// Whether the side's elements make a candidate: more than two, none a
// quadrangle.
bool candidate_side(mpp_context *ctx, const pinch_round *r, int32_t key)
{
    const int32_t count = multimap_count(r->sides, key);
    if (count <= 2) return false;
    for (int32_t k = 1; k <= count; ++k)
        if (mpp_element_of(ctx, static_cast<uint32_t>(side_element(r->sides, key, k)))->vertex_count == 4) return false;
    return true;
}

bool periodic_element(mpp_context *ctx, int32_t e)
{
    if (!(ctx->option_flags & MPP_PERIODIC_IDS) || !ctx->periodic_elements) return false;
    return key_index_find(ctx->periodic_elements->keys, &e) != 0;
}

// The vertex locations at which element e holds the pair, in corner order;
// false when it does not hold both vertices or has no face record.
bool side_locations(mpp_context *ctx, int32_t e, const int32_t pair[2], uint32_t out[2])
{
    const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(e));
    const mpp_element_location *L = face_record(ctx, el, 0);
    if (!L || el.vertex_count != 3) return false;
    int found = 0;
    for (int k = 0; k < 3 && found < 2; ++k) {
        const int32_t c = static_cast<int32_t>(el.vertices[k]);
        if (c == pair[0] || c == pair[1]) out[found++] = L->corner_locations[k];
    }
    return found == 2;
}

bool same_locations(const uint32_t a[2], const uint32_t b[2])
{
    return (a[0] == b[0] && a[1] == b[1]) || (a[0] == b[1] && a[1] == b[0]);
}

bool separated(const pinch_round *r, int32_t e) { return int_hash_find(r->separated, e) != 0; }

// Splits the side through e_i when e_i and e_j hold it at the same
// locations.  A memory failure of the split ends the correction.
int try_pair(mpp_context *ctx, pinch_round *r, const int32_t pair[2], int32_t ei, int32_t ej, bool *counted)
{
    uint32_t li[2], lj[2];
    if (!side_locations(ctx, ei, pair, li) || !side_locations(ctx, ej, pair, lj) || !same_locations(li, lj)) return 0;
    int32_t inserted = 0, refused = 0;
    const int status = mpp_split_edge(ctx, static_cast<uint32_t>(ei), static_cast<uint32_t>(pair[0]),
                                      static_cast<uint32_t>(pair[1]), PINCH_SPLIT_RATIO, PINCH_SPLIT_TOLERANCE, &inserted,
                                      &refused);
    if (status == NORVANE_STATUS_NOMEM) return status;
    r->changed = true;
    if (!inserted || *counted) return 0;
    *counted = true;
    ++ctx->pinch_count;
    if (!int_hash_insert(r->separated, ei) || !int_hash_insert(r->separated, ej)) return NORVANE_STATUS_NOMEM;
    return 0;
}

// Step 3 on one candidate side: the pairs of its elements, in value order.
int correct_side(mpp_context *ctx, pinch_round *r, int32_t key)
{
    const int32_t *p = r->sides->edge_keys->pairs + 2 * key;
    const int32_t pair[2] = {p[0], p[1]};
    const int32_t count = multimap_count(r->sides, key);
    int_hash_clear(r->separated);
    bool counted = false;
    for (int32_t i = 1; i <= count; ++i) {
        const int32_t ei = side_element(r->sides, key, i);
        if (periodic_element(ctx, ei) || separated(r, ei)) continue;
        for (int32_t j = i + 1; j <= count && !separated(r, ei); ++j) {
            const int32_t ej = side_element(r->sides, key, j);
            if (separated(r, ej)) continue;
            if (const int status = try_pair(ctx, r, pair, ei, ej, &counted)) return status;
        }
    }
    return 0;
}

// One round on fresh maps; *changed when a split was tried.
int pinch_round_run(mpp_context *ctx, bool *changed)
{
    pinch_round r{};
    int status = build_side_map(ctx, &r);
    if (!status) status = build_edge_map(ctx, &r);
    if (!status && !(r.separated = int_hash_new(SEPARATED_SET_ROOM, SEPARATED_SET_ROOM))) status = NORVANE_STATUS_NOMEM;
    // The side map's keys stay as built: the splits of this round do not
    // enter it.
    const int32_t keys = status ? 0 : r.sides->edge_keys->count;
    for (int32_t key = 1; key <= keys && !status; ++key) {
        const int32_t *pair = r.sides->edge_keys->pairs + 2 * key;
        if (pair_hash_find_unordered(r.edges->table, pair)) continue;
        if (!candidate_side(ctx, &r, key)) continue;
        status = correct_side(ctx, &r, key);
    }
    *changed = r.changed;
    pinch_round_free(&r);
    return status;
}

}  // namespace

int mpp_split_triangle_at_centre(mpp_context *ctx, uint32_t e, int32_t *inserted)
{
    *inserted = 0;
    const mpp_element &el = *mpp_element_of(ctx, e);
    const mpp_element_location *L = face_record(ctx, el, 0);
    if (!L || el.vertex_count != 3) return 0;
    double uv[2], xyz[3];
    bool found = false;
    if (const int status = centre_point(ctx, L->face_info->face, el.vertices, L->corner_locations, 3, uv, xyz, &found))
        return status;
    if (!found) return 0;
    return mpp_split_triangle_at_point(ctx, e, uv, xyz, inserted);
}

int mpp_split_quad_at_centre(mpp_context *ctx, uint32_t e, int32_t *inserted)
{
    *inserted = 0;
    const mpp_element &el = *mpp_element_of(ctx, e);
    const mpp_element_location *L0 = face_record(ctx, el, 0), *L1 = face_record(ctx, el, 1);
    if (!L0 || !L1 || el.vertex_count != 4) return 0;
    // Corner k's location: the first of the two records' corner locations
    // that belongs to it.
    uint32_t locations[4];
    for (int k = 0; k < 4; ++k) {
        bool found = false;
        for (const mpp_element_location *L : {L0, L1})
            for (int c = 0; c < 3 && !found; ++c)
                if (ctx->vertex_locations[L->corner_locations[c]].vertex == el.vertices[k]) {
                    locations[k] = L->corner_locations[c];
                    found = true;
                }
        if (!found) return 0;
    }
    double uv[2], xyz[3];
    bool found = false;
    if (const int status = centre_point(ctx, L0->face_info->face, el.vertices, locations, 4, uv, xyz, &found))
        return status;
    if (!found) return 0;
    return mpp_split_quad_at_point(ctx, e, uv, xyz, inserted);
}

int mpp_split_duplicate_elements(mpp_context *ctx)
{
    if (!ctx) return NORVANE_STATUS_ERROR;
    const int32_t n = ctx->element_count;
    if (n == 0) return 0;
    // Without two copies among the elements the sweep would visit, it
    // would split nothing: on several threads, a search of the copies
    // spares it.
    if (ctx->thread_count > 1) {
        bool any = true;
        if (const int status = any_copies(ctx, &any)) return status;
        if (!any) return 0;
    }
    const int32_t size = std::max(n, 1);
    duplicate_search s{size, nullptr, nullptr, static_cast<uint8_t *>(norvane_calloc(static_cast<size_t>(n), 1))};
    int status = s.done ? 0 : NORVANE_STATUS_NOMEM;
    for (int32_t i = 1; i <= n && !status; ++i) status = visit_element(ctx, &s, static_cast<uint32_t>(i));
    duplicate_search_free(&s);
    return status;
}

int mpp_correct_pinches(mpp_context *ctx)
{
    if (!ctx) return NORVANE_STATUS_ERROR;
    bool changed = true;
    for (int round = 0; round < MPP_PINCH_ROUNDS && changed; ++round)
        if (const int status = pinch_round_run(ctx, &changed)) return status;
    return 0;
}
