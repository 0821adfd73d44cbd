// The preparation pass: face boxes, snapping onto CAD vertices and curves,
// and the derived structures every operator reads.
#include "postproc/mpp_prepare.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "common/geom.h"
#include "common/parallel.h"
#include "common/vec3.h"
#include "norvane/cad.h"
#include "postproc/mpp_internal.h"
#include "suite/nv_memory.h"

namespace {

constexpr double MPP_UV_TOLERANCE_FACTOR = 1e-8;     // of the face's uv diagonal
constexpr double MPP_DEGENERACY_FACTOR = 1e-12;      // of the xyz over the uv diagonal
constexpr int32_t MPP_MIN_MAP_SIZE = 11;             // keys of the smallest maps
// The element ranges of the quality computation: at least this many
// elements each, at most this many ranges.
constexpr int32_t MPP_QUALITY_CHUNK_MIN = 4096;
constexpr int32_t MPP_QUALITY_CHUNK_MAX = 64;
// The vertex ranges of the bucketed side scan, likewise.
constexpr int32_t MPP_SIDE_CHUNK_MIN = 4096;
constexpr int32_t MPP_SIDE_CHUNK_MAX = 64;
// The entity ranges of the adjacency pairs, likewise.
constexpr int32_t MPP_ADJACENCY_CHUNK_MIN = 4096;
constexpr int32_t MPP_ADJACENCY_CHUNK_MAX = 64;
// A side between exactly this many elements is matched.
constexpr int32_t MPP_MATCHED_SIDE_ELEMENTS = 2;
// The ranges of the pass's own loops over element locations, elements,
// edges and vertices, likewise.
constexpr int32_t MPP_PASS_CHUNK_MIN = 4096;
constexpr int32_t MPP_PASS_CHUNK_MAX = 64;

int32_t pass_chunks(int32_t n) { return nv_chunk_count(n, MPP_PASS_CHUNK_MIN, MPP_PASS_CHUNK_MAX); }

// Runs f(chunk, begin, end) (0 or a status) on the `chunks` ranges of
// [0, n) on the context's threads; the status of the first failing range in
// range order.
template <class F>
int on_ranges(const mpp_context *ctx, int32_t n, int32_t chunks, F &f)
{
    return nv_parallel_ranges(
        ctx->thread_count, n, chunks,
        [](void *argument, int32_t chunk, int32_t begin, int32_t end) {
            return (*static_cast<F *>(argument))(chunk, begin, end);
        },
        &f);
}

// Whether has(i) holds for some i in [0, n), each range of the pass's cut
// looking until it finds one.
template <class Has>
bool any_on_ranges(const mpp_context *ctx, int32_t n, Has &&has)
{
    const int32_t chunks = pass_chunks(n);
    bool found[MPP_PASS_CHUNK_MAX] = {};
    auto look = [&](int32_t chunk, int32_t begin, int32_t end) {
        bool met = false;
        for (int32_t i = begin; i < end && !met; ++i) met = has(i);
        found[chunk] = met;
        return 0;
    };
    (void)on_ranges(ctx, n, chunks, look);
    return std::any_of(found, found + chunks, [](bool met) { return met; });
}

// One growable list per range, freed with the record.
template <class T>
struct range_lists {
    nv_scratch<nv_array<T>> lists;
    ~range_lists()
    {
        for (size_t c = 0; c < lists.size(); ++c) nv_array_free(&lists[c]);
    }
};

// max(2 n / 3, 11): the keys of the maps over n entities.
int32_t map_keys(int32_t n) { return std::max(2 * n / 3, MPP_MIN_MAP_SIZE); }

// A box growing from empty: min at +infinity, max at -infinity.
template <int D>
struct growing_box {
    double lo[D], hi[D];
    growing_box()
    {
        for (int i = 0; i < D; ++i) lo[i] = std::numeric_limits<double>::infinity(), hi[i] = -lo[i];
    }
    void add(const double *p)
    {
        for (int i = 0; i < D; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
    }
    bool empty() const { return !(lo[0] <= hi[0]); }
    double diagonal() const
    {
        if (empty()) return 0.0;
        double s = 0.0;
        for (int i = 0; i < D; ++i) s += (hi[i] - lo[i]) * (hi[i] - lo[i]);
        return std::sqrt(s);
    }
};

// The quality of a live triangle or quadrangle recomputed and stored, and
// returned; the stored value of any other element.
inline double store_quality(mpp_context *ctx, mpp_element *el)
{
    if (!mpp_element_live(*el) || (el->vertex_count != 3 && el->vertex_count != 4)) return el->quality;
    const double *p[4];
    for (int k = 0; k < el->vertex_count; ++k) p[k] = mpp_vertex_of(ctx, el->vertices[k])->xyz;
    const double q = el->vertex_count == 3 ? mpp_triangle_shape_quality(p[0], p[1], p[2])
                                           : mpp_quad_shape_quality(p[0], p[1], p[2], p[3]);
    el->quality = static_cast<float>(q);
    return q;
}

// ---- 1. Face boxes ----------------------------------------------------------------

// The uv box (and, for quadratic output, the xyz box) of the support vertices
// of the face's edges, its tolerances, and its element count reset.  0, -1
// for an edge without support vertices, or the core status.
int face_boxes(mpp_context *ctx, mpp_face_info *info)
{
    int32_t edges = 0;
    int status = norvane_cad_face_get_edge_count(info->face, &edges);
    if (status) return status;
    growing_box<2> uv_box;
    growing_box<3> xyz_box;
    const bool quadratic = ctx->element_order == 2;
    for (int32_t k = 1; k <= edges; ++k) {
        norvane_cad_edge *edge = nullptr;
        if ((status = norvane_cad_face_get_edge(info->face, k, &edge))) return status;
        int32_t count = 0;
        const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
        if ((status = norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz))) return status;
        if (count < 1 || !uv) return -1;
        for (int32_t i = 0; i < count; ++i) {
            uv_box.add(uv + 2 * i);
            if (quadratic && xyz) xyz_box.add(xyz + 3 * i);
        }
    }
    const double uv_diagonal = uv_box.diagonal();
    if (!uv_box.empty()) {
        info->uv_box[0] = uv_box.lo[0], info->uv_box[1] = uv_box.lo[1];
        info->uv_box[2] = uv_box.hi[0], info->uv_box[3] = uv_box.hi[1];
    }
    if (quadratic && !xyz_box.empty()) {
        for (int i = 0; i < 3; ++i) info->xyz_box[i] = xyz_box.lo[i], info->xyz_box[3 + i] = xyz_box.hi[i];
        info->degeneracy_threshold =
            uv_diagonal > 0.0 ? MPP_DEGENERACY_FACTOR * xyz_box.diagonal() / uv_diagonal : 0.0;
    }
    info->face_element_count = 0;
    info->uv_tolerance = MPP_UV_TOLERANCE_FACTOR * uv_diagonal;
    return 0;
}

// The face records without boxes that the element locations name, each
// once, in the order in which the locations first name them (with the
// position of its first entry in the range lists, to put them in order).
struct named_face {
    mpp_face_info *info;
    int32_t first;
};

// The faces of the range lists (in range order) into *faces, each once at
// its first entry; false when memory runs out.
bool distinct_faces(const range_lists<mpp_face_info *> &met, int32_t chunks, nv_scratch<named_face> *faces,
                    int32_t *count)
{
    int32_t n = 0;
    for (int32_t c = 0; c < chunks; ++c) n += met.lists[static_cast<size_t>(c)].count;
    *count = 0;
    if (!faces->allocate_unset(static_cast<size_t>(n))) return false;
    named_face *f = faces->data();
    for (int32_t c = 0, at = 0; c < chunks; ++c) {
        const nv_array<mpp_face_info *> &list = met.lists[static_cast<size_t>(c)];
        for (int32_t k = 0; k < list.count; ++k, ++at) f[at] = named_face{list.items[k], at};
    }
    // By record, each record's first entry first; then the first entries
    // alone, back in entry order.
    std::sort(f, f + n, [](const named_face &a, const named_face &b) {
        return a.info != b.info ? std::less<const mpp_face_info *>()(a.info, b.info) : a.first < b.first;
    });
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i)
        if (i == 0 || f[i].info != f[i - 1].info) f[kept++] = f[i];
    std::sort(f, f + kept, [](const named_face &a, const named_face &b) { return a.first < b.first; });
    *count = kept;
    return true;
}

// The ranges of the named faces whose boxes are computed on the threads:
// at least this many faces each, at most this many ranges.
constexpr int32_t MPP_FACE_CHUNK_MIN = 4;
constexpr int32_t MPP_FACE_CHUNK_MAX = 64;

// The boxes of the face records without them that the element locations
// name.  Each range of locations lists, in location order, the records
// without boxes that it names, a record named by consecutive such
// locations once; the lists in range order give the records in location
// order, each kept at its first entry.  A record's box reads its face's
// edges only and writes the record only, so the records take theirs on
// ranges of them; the status is that of the first failing record in that
// order.
int compute_face_boxes(mpp_context *ctx)
{
    const int32_t n = ctx->element_location_count, chunks = pass_chunks(n);
    range_lists<mpp_face_info *> met;
    if (!met.lists.allocate(static_cast<size_t>(chunks))) return -5;
    auto scan = [&](int32_t chunk, int32_t begin, int32_t end) {
        nv_array<mpp_face_info *> &list = met.lists[static_cast<size_t>(chunk)];
        const mpp_face_info *previous = nullptr;
        for (int32_t i = begin; i < end; ++i) {
            const mpp_element_location &loc = ctx->element_locations[i];
            if (loc.kind == MPP_ELEMENT_ON_POLYGONAL_FACE || !loc.face_info || loc.face_info->uv_tolerance >= 0.0 ||
                loc.face_info == previous)
                continue;
            previous = loc.face_info;
            if (!nv_array_push(&list, loc.face_info)) return -5;
        }
        return 0;
    };
    if (const int status = on_ranges(ctx, n, chunks, scan)) return status;
    nv_scratch<named_face> faces;
    int32_t count = 0;
    if (!distinct_faces(met, chunks, &faces, &count)) return -5;
    auto boxes = [&](int32_t, int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i)
            if (const int status = face_boxes(ctx, faces[static_cast<size_t>(i)].info)) return status;
        return 0;
    };
    return on_ranges(ctx, count, nv_chunk_count(count, MPP_FACE_CHUNK_MIN, MPP_FACE_CHUNK_MAX), boxes);
}

// ---- 2. Face element counts ------------------------------------------------------

// A run of consecutive counted elements on one face record.
struct face_run {
    mpp_face_info *info;
    uint32_t elements;
};

// The elements [begin, end) with their location counts kept as their
// initial ones, and their runs of live elements with a location on one
// face record (that of their first location) listed in *list, the last
// one left in *run to go on in the next block (and listed by the caller);
// 0 or -5.
int list_face_block(mpp_context *ctx, int32_t begin, int32_t end, nv_array<face_run> *list, face_run *carried)
{
    face_run &run = *carried;
    for (int32_t i = begin; i < end; ++i) {
        mpp_element &el = ctx->elements[i];
        el.initial_location_count = el.location_count;
        if (!mpp_element_live(el) || el.location_count < 1) continue;
        const mpp_element_location &loc = ctx->element_locations[el.locations[0]];
        if (loc.kind == MPP_ELEMENT_ON_POLYGONAL_FACE || !loc.face_info) continue;
        if (loc.face_info != run.info) {
            if (run.info && !nv_array_push(list, run)) return -5;
            run = face_run{loc.face_info, 0};
        }
        ++run.elements;
    }
    return 0;
}

// The elements [begin, end) with their location counts kept as their
// initial ones, and their runs listed in *list; 0 or -5.
int list_face_runs(mpp_context *ctx, int32_t begin, int32_t end, nv_array<face_run> *list)
{
    face_run run{nullptr, 0};
    if (const int status = list_face_block(ctx, begin, end, list, &run)) return status;
    return run.info && !nv_array_push(list, run) ? -5 : 0;
}

// The runs of the ranges added to their records in range order.
void add_face_runs(const range_lists<face_run> &runs, int32_t chunks)
{
    for (int32_t c = 0; c < chunks; ++c) {
        const nv_array<face_run> &list = runs.lists[static_cast<size_t>(c)];
        for (int32_t k = 0; k < list.count; ++k) list.items[k].info->face_element_count += list.items[k].elements;
    }
}

// Every element's location count kept as its initial one, and each live
// element with a location counted on the face record of its first location,
// in one pass on ranges of elements: each range lists its runs of elements
// on one record, added to the records in range order.
int count_face_elements(mpp_context *ctx)
{
    const int32_t n = ctx->element_count, chunks = pass_chunks(n);
    range_lists<face_run> runs;
    if (!runs.lists.allocate(static_cast<size_t>(chunks))) return -5;
    auto count = [&](int32_t chunk, int32_t begin, int32_t end) {
        return list_face_runs(ctx, begin, end, &runs.lists[static_cast<size_t>(chunk)]);
    };
    if (const int status = on_ranges(ctx, n, chunks, count)) return status;
    add_face_runs(runs, chunks);
    return 0;
}

// The edges' location counts kept as their initial ones, on ranges of
// edges.
int snapshot_edge_location_counts(mpp_context *ctx)
{
    const int32_t n = ctx->edge_count;
    auto snapshot = [&](int32_t, int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i) ctx->edges[i].initial_location_count = ctx->edges[i].location_count;
        return 0;
    };
    return on_ranges(ctx, n, pass_chunks(n), snapshot);
}

// ---- 3. Snapping ----------------------------------------------------------------

// The vertex moved to its first CAD vertex location, or to its first edge
// location on an edge with a 3D curve, whichever comes first.
int snap_vertex(mpp_context *ctx, mpp_vertex *v)
{
    for (int16_t k = 0; k < v->location_count; ++k) {
        const mpp_vertex_location &loc = ctx->vertex_locations[v->locations[k]];
        if (loc.kind == MPP_LOCATION_VERTEX) {
            double xyz[3];
            if (const int status = norvane_cad_vertex_get_coordinates(static_cast<norvane_cad_vertex *>(loc.entity), xyz))
                return status;
            std::copy(xyz, xyz + 3, v->xyz);
            return 0;
        }
        if (loc.kind != MPP_LOCATION_EDGE) continue;
        auto *edge = static_cast<norvane_cad_edge *>(loc.entity);
        int32_t has_curve = 0;
        if (const int status = norvane_cad_edge_has_curve3d(edge, &has_curve)) return status;
        if (!has_curve) continue;
        double xyz[3];
        if (const int status = norvane_cad_edge_curve3d(edge, loc.params[0], xyz)) return status;
        std::copy(xyz, xyz + 3, v->xyz);
        return 0;
    }
    return 0;
}

// What the snapping gathers over each range of vertices, each vertex once
// it is snapped, for the later steps of the pass that read the vertices
// (none of them moves a vertex or changes its flags, level or periodic
// id): whether a live vertex is required (level 2 or more), the number of
// the live vertices with a periodic id, and the box of the live vertices.
struct vertex_survey {
    int32_t chunks = 0;
    nv_scratch<growing_box<3>> boxes;
    nv_scratch<int32_t> with_id;
    nv_scratch<uint8_t> required;

    // Room for `range_count` ranges, set as for ranges without a live
    // vertex (no range runs without vertices); false when memory runs out.
    bool prepare(int32_t range_count)
    {
        chunks = range_count;
        const size_t n = static_cast<size_t>(range_count);
        if (!boxes.allocate_unset(n) || !with_id.allocate(n) || !required.allocate(n)) return false;
        std::fill(boxes.data(), boxes.data() + n, growing_box<3>());
        return true;
    }
    bool any_required() const
    {
        return std::any_of(required.data(), required.data() + chunks, [](uint8_t r) { return r != 0; });
    }
    int32_t periodic_count() const { return std::accumulate(with_id.data(), with_id.data() + chunks, 0); }
};

// Every vertex snapped on ranges of vertices: a vertex reads its own
// locations and the model (thread-safe CAD evaluations) and writes its own
// record only; with the survey of each range when given.
int snap_vertices(mpp_context *ctx, vertex_survey *survey)
{
    const int32_t n = ctx->vertex_count, chunks = pass_chunks(n);
    if (survey && !survey->prepare(chunks)) return -5;
    auto snap = [&](int32_t chunk, int32_t begin, int32_t end) {
        growing_box<3> part;
        int32_t with_id = 0;
        bool required = false;
        for (int32_t i = begin; i < end; ++i) {
            mpp_vertex &v = ctx->vertices[i];
            if (const int status = snap_vertex(ctx, &v)) return status;
            if ((v.flags & MPP_DISCRETIZATION_END) && mpp_level(v.flags) == MPP_LEVEL_REQUIRED)
                v.flags &= ~MPP_DISCRETIZATION_END;
            if (!mpp_vertex_live(v)) continue;
            part.add(v.xyz);
            with_id += v.periodic_id != 0;
            required = required || mpp_level(v.flags) >= 2;
        }
        if (survey) {
            const size_t c = static_cast<size_t>(chunk);
            survey->boxes[c] = part, survey->with_id[c] = with_id, survey->required[c] = required ? 1 : 0;
        }
        return 0;
    };
    return on_ranges(ctx, n, chunks, snap);
}

// ---- Unmatched sides ----------------------------------------------------------------

// Vertex pairs of the live edges -> the first edge of each pair.
pair_map *edges_by_pair(mpp_context *ctx, int32_t keys)
{
    pair_map *map = pair_map_new(keys + keys / 2, keys);
    if (!map) return nullptr;
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (!mpp_edge_live(e)) continue;
        const int32_t pair[2] = {static_cast<int32_t>(e.vertices[0]), static_cast<int32_t>(e.vertices[1])};
        const int32_t known = map->table->count;
        const int32_t entry = pair_hash_insert_unordered(map->table, pair);
        if (!entry || (entry > map->capacity && pair_map_resize(map, map->table->capacity) != 0)) {
            pair_map_free(map);
            return nullptr;
        }
        if (entry > known) map->values[entry] = i + 1;
    }
    return map;
}

// Element sides -> the elements on them.
multimap *sides_of_elements(mpp_context *ctx, int32_t keys)
{
    multimap *sides = upair_multimap_new(keys + keys / 2, keys);
    if (!sides) return nullptr;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        const int n = el.vertex_count;
        if (n == 0 || !mpp_element_live(el)) continue;
        for (int k = 0; k < n; ++k) {
            const int32_t side[2] = {static_cast<int32_t>(el.vertices[k]), static_cast<int32_t>(el.vertices[(k + 1) % n])};
            if (!upair_multimap_insert(sides, side, i + 1)) {
                multimap_free(sides);
                return nullptr;
            }
        }
    }
    return sides;
}

void count_unmatched(mpp_context *ctx, const multimap *sides, pair_map *edges)
{
    const pair_hash *keys = sides->edge_keys;
    for (int32_t r = 1; r <= keys->count; ++r) {
        const int32_t *side = keys->pairs + 2 * r;
        const int32_t entry = pair_hash_find_unordered(edges->table, side);
        mpp_edge *edge = entry ? mpp_edge_of(ctx, static_cast<uint32_t>(edges->values[entry])) : nullptr;
        if (edge && mpp_level(edge->flags) != 0) continue;
        if (multimap_count(sides, r) == 2) continue;
        if (!edge) {
            if (ctx->unmatched_side_count < std::numeric_limits<uint32_t>::max()) ++ctx->unmatched_side_count;
        } else {
            edge->flags |= MPP_UNPAIRED_EDGE;
        }
    }
}

// The same marks through buckets of sides by their smaller vertex, in
// contiguous arrays: a side with its larger vertex and its element, an edge
// with its larger vertex; the edges in entity order within a bucket.  A
// side counts the distinct elements on it and meets the first live edge of
// its pair, as through the hash tables; the marks depend neither on the
// order of the elements' entries within a bucket nor on the order in which
// the sides are visited.
struct side_buckets {
    // Per smaller vertex (ids from 1; a vertex group's from its first id):
    // its first entry; one more at the end.
    nv_scratch<int32_t> start;
    nv_scratch<int32_t> other;  // the larger vertex of each entry
    nv_scratch<int32_t> owner;  // the entity of each entry (0-based); empty for a vertex group's elements

    // Buckets the sides that `each(add)` gives as add(a, b, entity), with
    // the vertex ids in [1, vertices], fewer than 2^31 of them; `each`
    // returns false when it meets an entity that cannot be bucketed, in
    // its first run, which counts the sides.  0, 1 for such an entity
    // (nothing bucketed) or -5.
    template <class Each>
    int fill(int32_t vertices, Each &&each)
    {
        if (!start.allocate(static_cast<size_t>(vertices) + 2)) return -5;
        int32_t *s = start.data();
        if (!each([&](uint32_t a, uint32_t b, int32_t) { ++s[std::min(a, b) + 1]; })) return 1;
        for (int32_t v = 1; v <= vertices + 1; ++v) s[v] += s[v - 1];
        // Every entry is written below.
        const size_t n = static_cast<size_t>(s[vertices + 1]);
        if (!other.allocate_unset(n) || !owner.allocate_unset(n)) return -5;
        // s[v] is now the first entry of bucket v; it moves on as entries go in.
        each([&](uint32_t a, uint32_t b, int32_t entity) {
            const int32_t at = s[std::min(a, b)]++;
            other[static_cast<size_t>(at)] = static_cast<int32_t>(std::max(a, b));
            owner[static_cast<size_t>(at)] = entity;
        });
        // Back to the first entries.
        for (int32_t v = vertices + 1; v >= 1; --v) s[v] = s[v - 1];
        s[0] = 0;
        return 0;
    }
};

// The most vertex groups of the bucket fill on threads.
constexpr int32_t MPP_SIDE_GROUPS_MAX = 64;

// The distinct sides of entity i of one kind, the vertex ids checked
// against [1, last]: add(a, b) for each in turn (a side that comes back in
// the entity is given once); false when the entity cannot be bucketed
// (then some of its sides may have been given).  Nothing for a deleted
// entity.  `Entry` is what the staging keeps of a side: the elements on a
// side are counted, the edges found.
struct element_side_kind {
    static constexpr int32_t MAX_SIDES = 4;  // per entity
    struct Entry {
        int32_t key, other;
    };
    static Entry entry(uint32_t key, uint32_t other, int32_t) { return {int32_t(key), int32_t(other)}; }
    static int32_t count(const mpp_context *ctx) { return ctx->element_count; }
    template <class Add>
    static bool sides(const mpp_context *ctx, int32_t i, uint32_t last, Add &&add)
    {
        const mpp_element &el = ctx->elements[i];
        const int n = el.vertex_count;
        if (n == 0 || !mpp_element_live(el)) return true;
        if (n > MAX_SIDES) return false;
        for (int k = 0; k < n; ++k)
            if (el.vertices[k] < 1 || el.vertices[k] > last) return false;
        uint32_t lo[MAX_SIDES], hi[MAX_SIDES];
        for (int k = 0; k < n; ++k) {
            const uint32_t a = el.vertices[k], b = el.vertices[k + 1 < n ? k + 1 : 0];
            lo[k] = std::min(a, b), hi[k] = std::max(a, b);
            bool again = false;
            for (int q = 0; q < k && !again; ++q) again = lo[q] == lo[k] && hi[q] == hi[k];
            if (!again) add(lo[k], hi[k]);
        }
        return true;
    }
};

struct edge_side_kind {
    static constexpr int32_t MAX_SIDES = 1;
    struct Entry {
        int32_t key, other, owner;
    };
    static Entry entry(uint32_t key, uint32_t other, int32_t i) { return {int32_t(key), int32_t(other), i}; }
    static int32_t count(const mpp_context *ctx) { return ctx->edge_count; }
    template <class Add>
    static bool sides(const mpp_context *ctx, int32_t i, uint32_t last, Add &&add)
    {
        const mpp_edge &e = ctx->edges[i];
        if (!mpp_edge_live(e)) return true;
        const uint32_t a = e.vertices[0], b = e.vertices[1];
        if (a < 1 || a > last || b < 1 || b > last) return false;
        add(a, b);
        return true;
    }
};

// The sides of the live entities of one kind staged on ranges of entities
// for the marking on vertex groups: the vertex ids cut into groups of
// 2^shift consecutive ids, each range writes its sides into its own block
// of the list (MAX_SIDES places per entity), sorted by group and in entity
// order within a group: the smaller vertex (`key`), the larger one and, for
// the edges, the edge (0-based).  A group then finds its sides range after
// range, in entity order, whatever the thread count.
template <class Kind>
struct staged_sides {
    const mpp_context *ctx = nullptr;
    int32_t chunks = 1, groups = 1, shift = 0;
    uint32_t last = 0;
    using staged_side = typename Kind::Entry;
    static constexpr bool OWNED = sizeof(staged_side) > 2 * sizeof(int32_t);
    nv_scratch<staged_side> list;
    nv_scratch<int32_t> first;   // per range, groups + 1 each: the first side of each group in its block
    nv_scratch<uint8_t> apart;   // per range: 1 when an entity there cannot be bucketed
    nv_scratch<int32_t> begins;  // per range: its first entity; one more at the end
    nv_scratch<int32_t> outer;   // for a cut into blocks: per outer range, its first range
    bool bucketable = false;

    const int32_t *row(int32_t chunk) const { return first.data() + static_cast<size_t>(chunk) * (groups + 1); }
    const staged_side *block(int32_t chunk) const
    {
        return list.data() + static_cast<size_t>(begins[static_cast<size_t>(chunk)]) * Kind::MAX_SIDES;
    }

    // Range `chunk`, the entities [begin, end), staged: its sides counted
    // by group, then written, the entities read again in the cache.
    static int stage_range(void *argument, int32_t chunk, int32_t begin, int32_t end)
    {
        auto &staged = *static_cast<staged_sides *>(argument);
        int32_t *row = staged.first.data() + static_cast<size_t>(chunk) * (staged.groups + 1);
        const int shift = staged.shift, groups = staged.groups;
        std::fill(row, row + groups + 1, 0);
        bool ok = true;
        for (int32_t i = begin; i < end && ok; ++i)
            ok = Kind::sides(staged.ctx, i, staged.last,
                             [&](uint32_t a, uint32_t b) { ++row[(std::min(a, b) >> shift) + 1]; });
        staged.apart[static_cast<size_t>(chunk)] = ok ? 0 : 1;
        if (!ok) return 0;
        int32_t at[MPP_SIDE_GROUPS_MAX];
        for (int32_t g = 0; g < groups; ++g) row[g + 1] += row[g], at[g] = row[g];
        staged_side *out = staged.list.data() + static_cast<size_t>(begin) * Kind::MAX_SIDES;
        for (int32_t i = begin; i < end; ++i)
            (void)Kind::sides(staged.ctx, i, staged.last, [&](uint32_t a, uint32_t b) {
                const uint32_t v = std::min(a, b);
                out[at[v >> shift]++] = Kind::entry(v, std::max(a, b), i);
            });
        return 0;
    }

    // The groups and the room of the staging of the entities cut into
    // `range_count` ranges, or with `block` > 0 each of those cut again
    // into ranges of `block` entities (the last one shorter), whose
    // stage_range calls follow; `bucketable` false (nothing allocated)
    // when the sides cannot take 32-bit positions.  0 or -5.
    int lay_out(const mpp_context *context, int32_t range_count, int32_t block)
    {
        ctx = context;
        last = static_cast<uint32_t>(ctx->vertex_count);
        while ((static_cast<int64_t>(last) >> shift) >= MPP_SIDE_GROUPS_MAX) ++shift;
        groups = static_cast<int32_t>(static_cast<int64_t>(last) >> shift) + 1;
        const int32_t n = Kind::count(ctx);
        bucketable = static_cast<int64_t>(n) * Kind::MAX_SIDES <= std::numeric_limits<int32_t>::max();
        if (!bucketable) return 0;
        auto blocks_of = [&](int32_t c) {
            const int32_t length = nv_chunk_begin(n, range_count, c + 1) - nv_chunk_begin(n, range_count, c);
            return block > 0 ? std::max<int32_t>(1, (length + block - 1) / block) : 1;
        };
        if (block > 0 && !outer.allocate_unset(static_cast<size_t>(range_count) + 1)) return -5;
        chunks = 0;
        for (int32_t c = 0; c < range_count; ++c) {
            if (block > 0) outer[static_cast<size_t>(c)] = chunks;
            chunks += blocks_of(c);
        }
        if (!list.allocate_unset(static_cast<size_t>(n) * Kind::MAX_SIDES) ||
            !first.allocate_unset(static_cast<size_t>(chunks) * (groups + 1)) ||
            !apart.allocate_unset(static_cast<size_t>(chunks)) || !begins.allocate_unset(static_cast<size_t>(chunks) + 1))
            return -5;
        for (int32_t c = 0, k = 0; c < range_count; ++c) {
            const int32_t begin = nv_chunk_begin(n, range_count, c), end = nv_chunk_begin(n, range_count, c + 1);
            for (int32_t b = 0; b < blocks_of(c); ++b, ++k)
                begins[static_cast<size_t>(k)] = block > 0 ? std::min(end, begin + b * block) : begin;
        }
        begins[static_cast<size_t>(chunks)] = n;
        // No range runs over an empty kind: its one row is set here, all
        // zeros, rather than left as allocated.
        if (n == 0) (void)stage_range(this, 0, 0, 0);
        return 0;
    }
    // `bucketable` set once every range is staged: every entity's vertices
    // in [1, vertex_count] as well.
    void finish()
    {
        for (int32_t c = 0; c < chunks; ++c) bucketable = bucketable && !apart[static_cast<size_t>(c)];
    }
    // Stages the sides on the context's threads and sets `bucketable`: the
    // sides in 32-bit positions and every entity's vertices in [1,
    // vertex_count]; 0 or -5.
    int stage(const mpp_context *context)
    {
        const int32_t n = Kind::count(context);
        if (const int status = lay_out(context, nv_chunk_count(n, MPP_SIDE_CHUNK_MIN, MPP_SIDE_CHUNK_MAX), 0))
            return status;
        if (!bucketable) return 0;
        if (n > 0)
            if (const int status = nv_parallel_ranges(ctx->thread_count, n, chunks, stage_range, this)) return status;
        finish();
        return 0;
    }

    // Room in *into for the buckets of the vertices lo .. hi - 1 of group
    // g (their owners for the edges only), the vertex starts zeroed; false
    // when memory runs out.
    bool reserve(int32_t g, int32_t lo, int32_t hi, side_buckets *into) const
    {
        int64_t run = 0;
        for (int32_t c = 0; c < chunks; ++c) run += row(c)[g + 1] - row(c)[g];
        const size_t n = static_cast<size_t>(run);
        return into->start.allocate(static_cast<size_t>(hi - lo) + 1) && into->other.allocate_unset(n) &&
               (!OWNED || into->owner.allocate_unset(n));
    }
    // Those buckets filled in the reserved room, the start of vertex v at
    // v - lo.
    void gather(int32_t g, int32_t lo, int32_t hi, side_buckets *into) const
    {
        int32_t *s = into->start.data();
        for (int32_t c = 0; c < chunks; ++c) {
            const staged_side *b = block(c);
            for (int32_t p = row(c)[g]; p < row(c)[g + 1]; ++p) ++s[b[p].key - lo + 1];
        }
        for (int32_t v = 1; v <= hi - lo; ++v) s[v] += s[v - 1];
        // s[v] is now the first entry of bucket v; it moves on as entries
        // go in.
        for (int32_t c = 0; c < chunks; ++c) {
            const staged_side *b = block(c);
            for (int32_t p = row(c)[g]; p < row(c)[g + 1]; ++p) {
                const int32_t at = s[b[p].key - lo]++;
                into->other[static_cast<size_t>(at)] = b[p].other;
                if constexpr (OWNED) into->owner[static_cast<size_t>(at)] = b[p].owner;
            }
        }
        // Back to the first entries.
        for (int32_t v = hi - lo; v >= 1; --v) s[v] = s[v - 1];
        s[0] = 0;
    }
};

// The side scan of the bucketed marking: the sides of the vertices of
// one range, their edges marked unpaired, their unmatched sides counted.
struct side_scan {
    mpp_context *ctx;
    const side_buckets *sides, *edges;
    nv_scratch<uint64_t> unmatched;  // per range
};

// The sides of the buckets [begin, end) scanned: their edges marked
// unpaired, their unmatched sides counted (the count returned).  An
// element's entries of one side follow each other in the bucket (the
// buckets hold their entries in element order), so the distinct elements
// are the changes of element along the side's entries; without `Owned`
// the buckets hold no elements but an element's side once, and the
// entries are the elements.
template <bool Owned>
uint64_t scan_buckets(mpp_context *ctx, const side_buckets &sides, const side_buckets &edges, int32_t begin,
                      int32_t end)
{
    const int32_t *ss = sides.start.data(), *so = sides.other.data(), *sw = sides.owner.data();
    const int32_t *es = edges.start.data(), *eo = edges.other.data(), *ew = edges.owner.data();
    uint64_t unmatched = 0;
    for (int32_t v = begin; v < end; ++v) {
        for (int32_t j = ss[v]; j < ss[v + 1]; ++j) {
            const int32_t b = so[j];
            bool seen = false;
            for (int32_t i = ss[v]; i < j && !seen; ++i) seen = so[i] == b;
            if (seen) continue;  // the side's first entry stands for it
            int32_t elements = 0, last = -1;
            for (int32_t i = j; i < ss[v + 1]; ++i)
                if (so[i] == b && (!Owned || sw[i] != last)) ++elements, last = Owned ? sw[i] : 0;
            mpp_edge *edge = nullptr;
            for (int32_t i = es[v]; i < es[v + 1] && !edge; ++i)
                if (eo[i] == b) edge = &ctx->edges[ew[i]];
            if (edge && mpp_level(edge->flags) != 0) continue;
            if (elements == MPP_MATCHED_SIDE_ELEMENTS) continue;
            if (!edge)
                ++unmatched;
            else
                edge->flags |= MPP_UNPAIRED_EDGE;
        }
    }
    return unmatched;
}

int scan_side_range(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    side_scan &scan = *static_cast<side_scan *>(argument);
    scan.unmatched[static_cast<size_t>(chunk)] =
        scan_buckets<true>(scan.ctx, *scan.sides, *scan.edges, begin + 1, end + 1);
    return 0;
}

// false when a live edge names a vertex outside [1, vertex_count] (the
// elements are checked as their sides are counted).
bool edges_bucketable(const mpp_context *ctx)
{
    const uint32_t last = static_cast<uint32_t>(ctx->vertex_count);
    auto in = [&](uint32_t v) { return v >= 1 && v <= last; };
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (mpp_edge_live(e) && (!in(e.vertices[0]) || !in(e.vertices[1]))) return false;
    }
    return true;
}

// Before the marking: the unmatched side count and, unless required levels
// are respected, the levels of the live edges reset.
void reset_levels(mpp_context *ctx)
{
    ctx->unmatched_side_count = 0;
    if (ctx->option_flags & MPP_RESPECT_REQUIRED) return;
    auto reset = [&](int32_t, int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i)
            if (mpp_edge_live(ctx->edges[i])) mpp_set_level(&ctx->edges[i].flags, 0);
        return 0;
    };
    (void)on_ranges(ctx, ctx->edge_count, pass_chunks(ctx->edge_count), reset);
}

// After the marking: the unmatched side count from those of n ranges, in
// range order.
void set_unmatched(mpp_context *ctx, const uint64_t *counts, int32_t n)
{
    uint64_t unmatched = 0;
    for (int32_t c = 0; c < n; ++c) unmatched += counts[c];
    ctx->unmatched_side_count =
        static_cast<uint32_t>(std::min<uint64_t>(unmatched, std::numeric_limits<uint32_t>::max()));
    ctx->option_flags |= MPP_SIDES_READY;
}

// The levels reset, then the marks and the unmatched side count from the
// filled buckets; 0 or -5 (nothing marked).
int mark_from_buckets(mpp_context *ctx, const side_buckets &sides, const side_buckets &edges)
{
    // Each side and each edge sits in the bucket of its smaller vertex, so
    // the ranges of vertices read and mark disjoint sides and edges; the
    // unmatched sides are counted per range and summed in range order.
    side_scan scan{ctx, &sides, &edges, {}};
    const int32_t chunks = nv_chunk_count(ctx->vertex_count, MPP_SIDE_CHUNK_MIN, MPP_SIDE_CHUNK_MAX);
    if (!scan.unmatched.allocate(static_cast<size_t>(chunks))) return -5;
    reset_levels(ctx);
    const int status = nv_parallel_ranges(ctx->thread_count, ctx->vertex_count, chunks, scan_side_range, &scan);
    if (status) return status;
    set_unmatched(ctx, scan.unmatched.data(), chunks);
    return 0;
}

// The buckets filled in element and edge order on the calling thread, the
// elements checked as their sides are counted: every live element has at
// most 4 vertices, all in [1, vertex_count]; 0, 1 when the mesh cannot be
// bucketed (nothing marked) or -5 (nothing marked).
int mark_unmatched_serially(mpp_context *ctx)
{
    if (static_cast<int64_t>(ctx->element_count) * element_side_kind::MAX_SIDES > std::numeric_limits<int32_t>::max())
        return 1;
    if (!edges_bucketable(ctx)) return 1;
    const uint32_t last = static_cast<uint32_t>(ctx->vertex_count);
    side_buckets sides, edges;
    int status = sides.fill(ctx->vertex_count, [&](auto &&add) {
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            const int n = el.vertex_count;
            if (n == 0 || !mpp_element_live(el)) continue;
            if (n > element_side_kind::MAX_SIDES) return false;
            for (int k = 0; k < n; ++k)
                if (el.vertices[k] < 1 || el.vertices[k] > last) return false;
            for (int k = 0; k < n; ++k) add(el.vertices[k], el.vertices[k + 1 < n ? k + 1 : 0], i);
        }
        return true;
    });
    if (status) return status;
    status = edges.fill(ctx->vertex_count, [&](auto &&add) {
        for (int32_t i = 0; i < ctx->edge_count; ++i) {
            const mpp_edge &e = ctx->edges[i];
            if (mpp_edge_live(e)) add(e.vertices[0], e.vertices[1], i);
        }
        return true;
    });
    return status ? status : mark_from_buckets(ctx, sides, edges);
}

// The marking on vertex groups from the staged sides and edges, with the
// room for each group's buckets.
struct group_scan {
    mpp_context *ctx;
    const staged_sides<element_side_kind> *sides;
    const staged_sides<edge_side_kind> *edges;
    side_buckets side_room[MPP_SIDE_GROUPS_MAX], edge_room[MPP_SIDE_GROUPS_MAX];
    uint64_t unmatched[MPP_SIDE_GROUPS_MAX];  // per group

    // The vertex ids of group g: [*lo, *hi).
    void group_vertices(int32_t g, int32_t *lo, int32_t *hi) const
    {
        const int32_t shift = sides->shift;
        const int64_t vertex_end = static_cast<int64_t>(ctx->vertex_count) + 1;
        *lo = static_cast<int32_t>(static_cast<int64_t>(g) << shift);
        *hi = static_cast<int32_t>(std::min(static_cast<int64_t>(g + 1) << shift, vertex_end));
    }
};

// The room of the groups' buckets, taken on the threads; 0 or -5.
int reserve_group(void *argument, int32_t, int32_t begin, int32_t end)
{
    group_scan &scan = *static_cast<group_scan *>(argument);
    for (int32_t g = begin; g < end; ++g) {
        int32_t lo, hi;
        scan.group_vertices(g, &lo, &hi);
        if (!scan.sides->reserve(g, lo, hi, &scan.side_room[g]) || !scan.edges->reserve(g, lo, hi, &scan.edge_room[g]))
            return -5;
    }
    return 0;
}

int scan_group(void *argument, int32_t, int32_t begin, int32_t end)
{
    group_scan &scan = *static_cast<group_scan *>(argument);
    for (int32_t g = begin; g < end; ++g) {
        int32_t lo, hi;
        scan.group_vertices(g, &lo, &hi);
        side_buckets &sides = scan.side_room[g], &edges = scan.edge_room[g];
        scan.sides->gather(g, lo, hi, &sides);
        scan.edges->gather(g, lo, hi, &edges);
        scan.unmatched[g] = scan_buckets<false>(scan.ctx, sides, edges, 0, hi - lo);
    }
    return 0;
}

// The marking on the context's threads: the sides and the edges staged on
// entity ranges (the sides of the elements already when `staged` is not
// null), then the vertex groups each gathering its buckets and scanning
// them; as mark_unmatched_serially.
int mark_unmatched_threaded(mpp_context *ctx, const staged_sides<element_side_kind> *staged)
{
    staged_sides<element_side_kind> staging;
    const staged_sides<element_side_kind> &sides = staged ? *staged : staging;
    staged_sides<edge_side_kind> edges;
    if (!staged)
        if (const int status = staging.stage(ctx)) return status;
    if (!sides.bucketable) return 1;
    if (const int status = edges.stage(ctx)) return status;
    if (!edges.bucketable) return 1;
    // All the room is taken before anything is marked.
    group_scan scan{ctx, &sides, &edges, {}, {}, {}};
    if (const int status = nv_parallel_ranges(ctx->thread_count, sides.groups, sides.groups, reserve_group, &scan))
        return status;
    reset_levels(ctx);
    if (const int status = nv_parallel_ranges(ctx->thread_count, sides.groups, sides.groups, scan_group, &scan))
        return status;
    set_unmatched(ctx, scan.unmatched, sides.groups);
    return 0;
}

// ---- Adjacency ------------------------------------------------------------------

// The vertices of entity i of one kind in its order: their number, 0 for a
// deleted entity (or an element without vertices), -1 for one that the bulk
// fill does not take (more than 4 vertices).
struct edge_vertices {
    static int32_t count(const mpp_context *ctx) { return ctx->edge_count; }
    static int of(const mpp_context *ctx, int32_t i, uint32_t v[4])
    {
        const mpp_edge &e = ctx->edges[i];
        if (!mpp_edge_live(e)) return 0;
        v[0] = e.vertices[0], v[1] = e.vertices[1];
        return 2;
    }
};

struct element_vertices {
    static int32_t count(const mpp_context *ctx) { return ctx->element_count; }
    static int of(const mpp_context *ctx, int32_t i, uint32_t v[4])
    {
        const mpp_element &el = ctx->elements[i];
        if (el.vertex_count == 0 || !mpp_element_live(el)) return 0;
        if (el.vertex_count > 4) return -1;
        std::copy(el.vertices, el.vertices + el.vertex_count, v);
        return el.vertex_count;
    }
};

// The elements of the blocks of the adjacency's count pass: a block of
// them stays in the cache from the count to its extras.
constexpr int32_t MPP_EXTRAS_BLOCK = 256;

// What the adjacency's count pass also does over each range of elements,
// right after counting its pairs (the elements then in the cache): for
// the preparation pass, the elements' location-count snapshot and their
// runs on the face records (added once the pass is over, as
// count_face_elements does); for the later steps that are to run, the
// elements' qualities and the count of the live elements with a periodic
// id per range.  The pass runs after the snapping, whose vertex moves the
// qualities read; the face counts do not depend on the snapping, and none
// of them on what the steps in between change (edges and the unmatched side
// count).
struct element_extras {
    mpp_context *ctx = nullptr;
    bool face_counts = false;     // the location-count snapshot and the face element counts
    bool qualities = false;       // compute them
    bool periodic = false;        // count the elements with a periodic id
    nv_scratch<int32_t> with_id;  // per range, for `periodic`
    range_lists<face_run> runs;   // per range, for `face_counts`
    staged_sides<element_side_kind> *sides = nullptr;  // the elements' sides staged for the marking, or null
    int32_t chunks = 0;

    // The zeroed counts of `range_count` ranges (no range runs without
    // elements); false when memory runs out.
    bool prepare(int32_t range_count)
    {
        chunks = range_count;
        if ((periodic && !with_id.allocate(static_cast<size_t>(range_count))) ||
            (face_counts && !runs.lists.allocate(static_cast<size_t>(range_count))))
            return false;
        // Sides that cannot take 32-bit positions are staged by nobody.
        if (sides && sides->lay_out(ctx, range_count, MPP_EXTRAS_BLOCK) != 0) return false;
        if (sides && !sides->bucketable) sides = nullptr;
        return true;
    }
    // Once every range has run: the face runs added to their records.
    void finish()
    {
        if (face_counts) add_face_runs(runs, chunks);
        if (sides) sides->finish();
    }
    // A range in steps, as the count walks it: started, then its
    // consecutive blocks (each still in the cache from the count, and
    // staged as one range of the staging's cut), then finished (its last
    // face run listed, its periodic count kept); 0 or -5.
    struct walk {
        face_run run{nullptr, 0};
        int32_t with_id = 0;
        int32_t staged = 0;  // the staging's range of the next block
    };
    void start_range(int32_t chunk, walk *w)
    {
        if (sides) w->staged = sides->outer[static_cast<size_t>(chunk)];
    }
    int block(int32_t chunk, int32_t begin, int32_t end, walk *w)
    {
        if (face_counts)
            if (const int status = list_face_block(ctx, begin, end, &runs.lists[static_cast<size_t>(chunk)], &w->run))
                return status;
        if (sides) (void)staged_sides<element_side_kind>::stage_range(sides, w->staged++, begin, end);
        int32_t counted = 0;
        for (int32_t i = begin; i < end; ++i) {
            mpp_element &el = ctx->elements[i];
            if (qualities) (void)store_quality(ctx, &el);
            counted += mpp_element_live(el) && el.periodic_id != 0;
        }
        w->with_id += counted;
        return 0;
    }
    int finish_range(int32_t chunk, const walk &w)
    {
        if (face_counts && w.run.info && !nv_array_push(&runs.lists[static_cast<size_t>(chunk)], w.run)) return -5;
        if (periodic) with_id[static_cast<size_t>(chunk)] = w.with_id;
        return 0;
    }
    // The count of the elements with a periodic id, in range order.
    int32_t periodic_count() const { return std::accumulate(with_id.data(), with_id.data() + chunks, 0); }
};

// The (vertex, entity id) pairs that the inserts of the adjacency build
// add, in their order: per live entity its distinct vertices (a vertex
// repeated in an entity adds nothing the second time).  Written on entity
// ranges: each range counts its pairs, then writes them from its first
// position, so the list is the same on any number of threads.  `fits` tells
// whether every vertex lies in [1, vertex_count] and no entity was refused.
template <class Kind>
struct adjacency_pairs {
    const mpp_context *ctx = nullptr;
    int32_t threads = 1;
    int32_t chunks = 1;
    nv_scratch<int64_t> first;  // per range: its first pair; one more at the end
    nv_scratch<uint8_t> apart;  // per range: 1 when an entity there does not fit
    int32_t *keys = nullptr, *values = nullptr;  // where write_range puts the pairs
    element_extras *extras = nullptr;            // the elements' extras, or null
    bool fits = false;
    int64_t count() const { return first[static_cast<size_t>(chunks)]; }

    // The distinct vertices of entity i into v, their number (0 or -1 as
    // Kind::of).
    static int distinct(const mpp_context *ctx, int32_t i, uint32_t v[4])
    {
        const int n = Kind::of(ctx, i, v);
        int kept = 0;
        for (int k = 0; k < n; ++k) {
            bool seen = false;
            for (int j = 0; j < kept && !seen; ++j) seen = v[j] == v[k];
            if (!seen) v[kept++] = v[k];
        }
        return n < 0 ? n : kept;
    }
    // The range's pairs counted block by block, each block's extras
    // following its count.
    static int count_range(void *argument, int32_t chunk, int32_t begin, int32_t end)
    {
        auto &list = *static_cast<adjacency_pairs *>(argument);
        const uint32_t last = static_cast<uint32_t>(list.ctx->vertex_count);
        element_extras *extras = list.extras;
        element_extras::walk walk;
        if (extras) extras->start_range(chunk, &walk);
        int64_t n = 0;
        bool fits = true;
        for (int32_t block = begin; block < end; block += MPP_EXTRAS_BLOCK) {
            const int32_t block_end = std::min(end, block + MPP_EXTRAS_BLOCK);
            for (int32_t i = block; i < block_end && fits; ++i) {
                uint32_t v[4];
                const int m = distinct(list.ctx, i, v);
                fits = m >= 0;
                for (int k = 0; k < m && fits; ++k) fits = v[k] >= 1 && v[k] <= last;
                n += m;
            }
            if (extras)
                if (const int status = extras->block(chunk, block, block_end, &walk)) return status;
        }
        list.first[static_cast<size_t>(chunk) + 1] = n;
        list.apart[static_cast<size_t>(chunk)] = fits ? 0 : 1;
        return extras ? extras->finish_range(chunk, walk) : 0;
    }
    static int write_range(void *argument, int32_t chunk, int32_t begin, int32_t end)
    {
        auto &list = *static_cast<adjacency_pairs *>(argument);
        size_t at = static_cast<size_t>(list.first[static_cast<size_t>(chunk)]);
        for (int32_t i = begin; i < end; ++i) {
            uint32_t v[4];
            const int m = distinct(list.ctx, i, v);
            for (int k = 0; k < m; ++k, ++at) {
                list.keys[at] = static_cast<int32_t>(v[k]);
                list.values[at] = i + 1;
            }
        }
        return 0;
    }
    // multimap_fill_threaded's writer.
    static int write(void *argument, int32_t *keys, int32_t *values)
    {
        auto &list = *static_cast<adjacency_pairs *>(argument);
        list.keys = keys, list.values = values;
        return nv_parallel_ranges(list.threads, Kind::count(list.ctx), list.chunks, write_range, argument);
    }
    // Counts the pairs and sets `fits` (also false when they do not fit in
    // 32-bit positions); 0 or -5.
    int count_pairs()
    {
        const int32_t n = Kind::count(ctx);
        chunks = nv_chunk_count(n, MPP_ADJACENCY_CHUNK_MIN, MPP_ADJACENCY_CHUNK_MAX);
        if (!first.allocate(static_cast<size_t>(chunks) + 1) || !apart.allocate(static_cast<size_t>(chunks)) ||
            (extras && !extras->prepare(chunks)))
            return -5;
        if (const int status = nv_parallel_ranges(threads, n, chunks, count_range, this)) return status;
        if (extras) extras->finish();
        fits = true;
        for (int32_t c = 1; c <= chunks; ++c) {
            first[static_cast<size_t>(c)] += first[static_cast<size_t>(c) - 1];
            fits = fits && !apart[static_cast<size_t>(c) - 1];
        }
        fits = fits && count() <= std::numeric_limits<int32_t>::max();
        return 0;
    }
};

// Makes the map of the vertices of the live entities of one kind (vertex ->
// entity ids) into *map, `keys` keys with the given buckets and values per
// key, filled as `insert_each` fills an empty map entity by entity and
// vertex by vertex: in bulk when every vertex lies in [1, vertex_count]
// (into a map whose arrays the fill sets, uncleared), else through
// `insert_each` itself; 0 or -5.
template <class Kind, class InsertEach>
int fill_adjacency(mpp_context *ctx, multimap **map, int32_t keys, int32_t buckets_per_key, int32_t values_per_key,
                   InsertEach &&insert_each, element_extras *extras = nullptr)
{
    adjacency_pairs<Kind> list;
    list.ctx = ctx;
    list.threads = ctx->thread_count;
    list.extras = extras;
    if (const int status = list.count_pairs()) return status;
    *map = list.fits ? multimap_new_for_fill(keys, keys, buckets_per_key, values_per_key)
                     : multimap_new_sized(keys, keys, buckets_per_key, values_per_key);
    if (!*map) return -5;
    if (!list.fits) return insert_each();
    return multimap_fill_threaded(*map, static_cast<int32_t>(list.count()), ctx->vertex_count, list.threads,
                                  adjacency_pairs<Kind>::write, &list);
}

// ---- Periodic maps ----------------------------------------------------------------

// Links every entity of one kind to every entity of its kind with the same
// periodic id (itself included): the first entity met with an id is its
// representative, and each later one is linked both ways to all entities
// listed under the representative.  `id_of(i)` gives the periodic id of
// entity i + 1, 0 for a deleted entity or one without.
template <class IdOf>
int link_periodic_kind(multimap *map, int32_t count, int_map *representatives, int_array *listed, IdOf &&id_of)
{
    int_hash_clear(representatives);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t p = static_cast<int32_t>(id_of(i));
        if (p == 0) continue;
        const int32_t x = i + 1;
        int32_t r = 0;
        if (!int_map_find(representatives, p, &r)) {
            if (!int_map_set(representatives, p, x)) return -5;
            r = x;
        }
        listed->count = 0;
        const bool ok = !mpp_detail::any_value(map, r, [&](int32_t y) { return int_array_append(listed, y) == 0; });
        if (!ok) return -5;
        for (int32_t k = 0; k < listed->count; ++k) {
            const int32_t y = listed->data[k];
            if (!multimap_insert(map, &y, &x) || !multimap_insert(map, &x, &y)) return -5;
        }
        if (!multimap_insert(map, &x, &x)) return -5;
    }
    return 0;
}

// The number of the n entities whose id_of(i) is not 0 into *count,
// counted on ranges; 0 or -5.
template <class IdOf>
int count_with_id(const mpp_context *ctx, int32_t n, IdOf &id_of, int32_t *count)
{
    const int32_t chunks = pass_chunks(n);
    nv_scratch<int32_t> counted;  // per range
    if (!counted.allocate(static_cast<size_t>(chunks))) return -5;
    auto count_range = [&](int32_t chunk, int32_t begin, int32_t end) {
        int32_t with_id = 0;
        for (int32_t i = begin; i < end; ++i) with_id += id_of(i) != 0;
        counted[static_cast<size_t>(chunk)] = with_id;
        return 0;
    };
    if (const int status = on_ranges(ctx, n, chunks, count_range)) return status;
    *count = std::accumulate(counted.data(), counted.data() + chunks, 0);
    return 0;
}

void free_periodic_maps(mpp_context *ctx)
{
    multimap_free(ctx->periodic_vertices);
    multimap_free(ctx->periodic_edges);
    multimap_free(ctx->periodic_elements);
    ctx->periodic_vertices = ctx->periodic_edges = ctx->periodic_elements = nullptr;
}

}  // namespace

// ---- The pass ---------------------------------------------------------------------

namespace {

int build_adjacency(mpp_context *ctx, element_extras *extras);
int mark_unmatched_sides(mpp_context *ctx, const staged_sides<element_side_kind> *staged);
int check_required(mpp_context *ctx, const vertex_survey *survey);
int build_periodic_maps(mpp_context *ctx, const int32_t *vertex_ids, const int32_t *element_ids);
int compute_bounding_box(mpp_context *ctx, const vertex_survey *survey);

// The steps after the location-count snapshot, each while its bit is
// clear; with `face_counts`, the elements' snapshot and face counts first.
// When the adjacency is built, its pass over the elements also does those,
// and takes the elements' qualities, counts those with a periodic id and
// stages their sides for the marking on threads, for the steps that are to
// run later, which then take them as they are; so do the required check,
// the periodic maps and the box with the vertex survey when given.
int derived_steps(mpp_context *ctx, const vertex_survey *survey, bool face_counts)
{
    element_extras extras;
    extras.ctx = ctx;
    staged_sides<element_side_kind> staged;
    int status = 0;
    if (!(ctx->option_flags & MPP_ADJACENCY_READY)) {
        extras.face_counts = face_counts;
        extras.qualities = !(ctx->option_flags & MPP_QUALITY_READY);
        extras.periodic = !(ctx->option_flags & MPP_PERIODIC_READY);
        if (ctx->thread_count > 1 && !(ctx->option_flags & MPP_SIDES_READY)) extras.sides = &staged;
        status = build_adjacency(ctx, &extras);
    } else if (face_counts) {
        status = count_face_elements(ctx);
    }
    if (!status && !(ctx->option_flags & MPP_SIDES_READY))
        status = mark_unmatched_sides(ctx, extras.sides);
    if (!status && !(ctx->option_flags & MPP_QUALITY_READY)) {
        if (extras.qualities)
            ctx->option_flags |= MPP_QUALITY_READY;
        else
            status = mpp_compute_qualities(ctx);
    }
    if (!status && !(ctx->option_flags & MPP_REQUIRED_READY)) status = check_required(ctx, survey);
    if (!status && !(ctx->option_flags & MPP_PERIODIC_READY)) {
        const int32_t vertices = survey ? survey->periodic_count() : 0;
        const int32_t elements = extras.periodic ? extras.periodic_count() : 0;
        status = build_periodic_maps(ctx, survey ? &vertices : nullptr, extras.periodic ? &elements : nullptr);
    }
    if (!status && !(ctx->option_flags & MPP_BOX_READY)) status = compute_bounding_box(ctx, survey);
    return status;
}

}  // namespace

int mpp_prepare(mpp_context *ctx)
{
    if (!ctx) return -1;
    // The steps take the elements' location-count snapshot with their face
    // counts; the snapping surveys the vertices for the steps.
    vertex_survey survey;
    int status = compute_face_boxes(ctx);
    if (!status) status = snap_vertices(ctx, &survey);
    if (!status) status = snapshot_edge_location_counts(ctx);
    return status ? status : derived_steps(ctx, &survey, true);
}

int mpp_prepare_steps(mpp_context *ctx)
{
    if (!ctx) return -1;
    const int status = mpp_snapshot_location_counts(ctx);
    return status ? status : derived_steps(ctx, nullptr, false);
}

int mpp_snapshot_location_counts(mpp_context *ctx)
{
    const int32_t n = ctx->element_count;
    auto snapshot = [&](int32_t, int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i)
            ctx->elements[i].initial_location_count = ctx->elements[i].location_count;
        return 0;
    };
    const int status = on_ranges(ctx, n, pass_chunks(n), snapshot);
    return status ? status : snapshot_edge_location_counts(ctx);
}

int mpp_build_adjacency(mpp_context *ctx) { return build_adjacency(ctx, nullptr); }

namespace {

// The adjacency, the elements' pass doing the extras too when given.
int build_adjacency(mpp_context *ctx, element_extras *extras)
{
    multimap_free(ctx->vertex_edges);
    multimap_free(ctx->vertex_elements);
    ctx->vertex_edges = ctx->vertex_elements = nullptr;
    const int32_t nel = map_keys(ctx->element_count), ne = map_keys(ctx->edge_count);
    int status = fill_adjacency<edge_vertices>(ctx, &ctx->vertex_edges, ne, 3, 3, [&] {
        for (int32_t i = 0; i < ctx->edge_count; ++i) {
            const mpp_edge &e = ctx->edges[i];
            if (!mpp_edge_live(e)) continue;
            const int32_t id = i + 1;
            for (uint32_t v : e.vertices) {
                const int32_t key = static_cast<int32_t>(v);
                if (!multimap_insert(ctx->vertex_edges, &key, &id)) return -5;
            }
        }
        return 0;
    });
    if (status) return status;
    status = fill_adjacency<element_vertices>(ctx, &ctx->vertex_elements, nel, 5, 6, [&] {
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (el.vertex_count == 0 || !mpp_element_live(el)) continue;
            const int32_t id = i + 1;
            for (int k = 0; k < el.vertex_count; ++k) {
                const int32_t key = static_cast<int32_t>(el.vertices[k]);
                if (!multimap_insert(ctx->vertex_elements, &key, &id)) return -5;
            }
        }
        return 0;
    }, extras);
    if (status) return status;
    ctx->option_flags |= MPP_ADJACENCY_READY;
    return 0;
}

}  // namespace

int mpp_mark_unmatched_sides(mpp_context *ctx) { return mark_unmatched_sides(ctx, nullptr); }

namespace {

// The marking, from the elements' sides staged already when `staged` is
// not null (on several threads only).
int mark_unmatched_sides(mpp_context *ctx, const staged_sides<element_side_kind> *staged)
{
    // The buckets take every mesh whose live entities name vertices in
    // [1, vertex_count], with elements of at most 4 vertices; the hash
    // tables the others.
    const int bucketed =
        ctx->thread_count > 1 ? mark_unmatched_threaded(ctx, staged) : mark_unmatched_serially(ctx);
    if (bucketed != 1) return bucketed;
    multimap *sides = sides_of_elements(ctx, map_keys(ctx->element_count));
    pair_map *edges = sides ? edges_by_pair(ctx, map_keys(ctx->edge_count)) : nullptr;
    if (!edges) {
        multimap_free(sides);
        return -5;
    }
    reset_levels(ctx);
    count_unmatched(ctx, sides, edges);
    ctx->option_flags |= MPP_SIDES_READY;
    multimap_free(sides);
    pair_map_free(edges);
    return 0;
}

}  // namespace

int mpp_compute_qualities(mpp_context *ctx)
{
    // Each element's quality from its corners alone: ranges of elements on
    // the context's threads.
    const int32_t n = ctx->element_count;
    const int status = nv_parallel_ranges(
        ctx->thread_count, n, nv_chunk_count(n, MPP_QUALITY_CHUNK_MIN, MPP_QUALITY_CHUNK_MAX),
        [](void *argument, int32_t, int32_t begin, int32_t end) {
            auto *c = static_cast<mpp_context *>(argument);
            for (int32_t i = begin; i < end; ++i) mpp_element_quality(c, static_cast<uint32_t>(i + 1));
            return 0;
        },
        ctx);
    if (status) return status;
    ctx->option_flags |= MPP_QUALITY_READY;
    return 0;
}

int mpp_check_required(mpp_context *ctx) { return check_required(ctx, nullptr); }

int mpp_build_periodic_maps(mpp_context *ctx) { return build_periodic_maps(ctx, nullptr, nullptr); }

int mpp_compute_bounding_box(mpp_context *ctx) { return compute_bounding_box(ctx, nullptr); }

namespace {

// The required check, the vertices' part from the survey when given.
int check_required(mpp_context *ctx, const vertex_survey *survey)
{
    ctx->mode_flags &= ~MPP_HAS_REQUIRED;
    const bool found =
        any_on_ranges(ctx, ctx->edge_count,
                      [&](int32_t i) { return mpp_edge_live(ctx->edges[i]) && mpp_level(ctx->edges[i].flags) >= 2; }) ||
        (survey ? survey->any_required() : any_on_ranges(ctx, ctx->vertex_count, [&](int32_t i) {
            return mpp_vertex_live(ctx->vertices[i]) && mpp_level(ctx->vertices[i].flags) >= 2;
        }));
    if (found) ctx->mode_flags |= MPP_HAS_REQUIRED;
    ctx->option_flags |= MPP_REQUIRED_READY;
    return 0;
}

// The periodic maps, with the counts of the vertices and of the elements
// with an id when given.
int build_periodic_maps(mpp_context *ctx, const int32_t *vertex_ids, const int32_t *element_ids)
{
    auto vertex_id = [&](int32_t i) { return mpp_vertex_live(ctx->vertices[i]) ? ctx->vertices[i].periodic_id : 0u; };
    auto edge_id = [&](int32_t i) { return mpp_edge_live(ctx->edges[i]) ? ctx->edges[i].periodic_id : 0u; };
    auto element_id = [&](int32_t i) {
        return mpp_element_live(ctx->elements[i]) ? ctx->elements[i].periodic_id : 0u;
    };
    // The entities with an id of each kind counted on ranges, summed in
    // range order.
    int32_t nv = 0, ne = 0, nel = 0;
    int status = 0;
    if (vertex_ids)
        nv = *vertex_ids;
    else
        status = count_with_id(ctx, ctx->vertex_count, vertex_id, &nv);
    if (!status) status = count_with_id(ctx, ctx->edge_count, edge_id, &ne);
    if (!status) {
        if (element_ids)
            nel = *element_ids;
        else
            status = count_with_id(ctx, ctx->element_count, element_id, &nel);
    }
    if (status) return status;
    if (nv == 0 && ne == 0 && nel == 0) {
        ctx->option_flags &= ~MPP_PERIODIC_IDS;
        return 0;
    }
    free_periodic_maps(ctx);
    const int32_t mv = std::max(nv, MPP_MIN_MAP_SIZE), me = std::max(ne, MPP_MIN_MAP_SIZE),
                  mel = std::max(nel, MPP_MIN_MAP_SIZE);
    ctx->periodic_vertices = multimap_new_sized(mv, mv, 2, 2);
    ctx->periodic_edges = multimap_new_sized(me, me, 2, 2);
    ctx->periodic_elements = multimap_new_sized(mel, mel, 2, 2);
    const int32_t ids = std::max(mv, std::max(me, mel)) + MPP_MIN_MAP_SIZE;
    int_map *representatives = int_map_new(ids, ids);
    int_array *listed = int_array_new(MPP_MIN_MAP_SIZE);
    status = (ctx->periodic_vertices && ctx->periodic_edges && ctx->periodic_elements && representatives && listed)
                 ? 0
                 : -5;
    if (!status) status = link_periodic_kind(ctx->periodic_vertices, ctx->vertex_count, representatives, listed, vertex_id);
    if (!status) status = link_periodic_kind(ctx->periodic_edges, ctx->edge_count, representatives, listed, edge_id);
    if (!status)
        status = link_periodic_kind(ctx->periodic_elements, ctx->element_count, representatives, listed, element_id);
    int_map_free(representatives);
    int_array_free(listed);
    if (status) return status;
    ctx->option_flags |= MPP_PERIODIC_READY | MPP_PERIODIC_IDS;
    return 0;
}

}  // namespace

namespace {

// The box, from the survey's range boxes when given.
int compute_bounding_box(mpp_context *ctx, const vertex_survey *survey)
{
    // The boxes of ranges of vertices, merged in range order (the bounds
    // are exact, so the merge gives the box of the whole).
    const int32_t n = ctx->vertex_count;
    const int32_t chunks = survey ? survey->chunks : pass_chunks(n);
    nv_scratch<growing_box<3>> grown;
    if (!survey) {
        if (!grown.allocate(static_cast<size_t>(chunks))) return -5;
        auto grow = [&](int32_t chunk, int32_t begin, int32_t end) {
            growing_box<3> part;
            for (int32_t i = begin; i < end; ++i)
                if (mpp_vertex_live(ctx->vertices[i])) part.add(ctx->vertices[i].xyz);
            grown[static_cast<size_t>(chunk)] = part;
            return 0;
        };
        if (const int status = on_ranges(ctx, n, chunks, grow)) return status;
    }
    const growing_box<3> *boxes = survey ? survey->boxes.data() : grown.data();
    growing_box<3> box;
    for (int32_t c = 0; c < chunks; ++c)
        if (!boxes[c].empty()) {
            box.add(boxes[c].lo);
            box.add(boxes[c].hi);
        }
    // Without a live vertex the box is the origin.
    for (int i = 0; i < 3; ++i) {
        ctx->bbox_min[i] = box.empty() ? 0.0 : box.lo[i];
        ctx->bbox_max[i] = box.empty() ? 0.0 : box.hi[i];
        ctx->bbox_extent[i] = ctx->bbox_max[i] - ctx->bbox_min[i];
    }
    ctx->bbox_diagonal = vec3_norm(ctx->bbox_extent);
    ctx->option_flags |= MPP_BOX_READY;
    return 0;
}

}  // namespace

// ---- Quality ----------------------------------------------------------------------

double mpp_triangle_shape_quality(const double a[3], const double b[3], const double c[3])
{
    const double l1 = vec3_dist(a, b), l2 = vec3_dist(b, c), l3 = vec3_dist(c, a);
    const double denominator = (l1 + l2 + l3) * std::max(l1, std::max(l2, l3));
    if (denominator == 0.0) return 0.0;
    return MPP_TRIANGLE_QUALITY_FACTOR * triangle_area_3d(a, b, c) / denominator;
}

double mpp_quad_shape_quality(const double a[3], const double b[3], const double c[3], const double d[3])
{
    const double q = std::min(std::min(mpp_triangle_shape_quality(a, b, c), mpp_triangle_shape_quality(b, c, d)),
                              std::min(mpp_triangle_shape_quality(c, d, a), mpp_triangle_shape_quality(d, a, b)));
    return q * MPP_QUAD_QUALITY_FACTOR;
}

double mpp_element_quality(mpp_context *ctx, uint32_t element)
{
    return store_quality(ctx, mpp_element_of(ctx, element));
}
