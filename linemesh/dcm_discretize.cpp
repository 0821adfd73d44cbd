// Edge discretization: segment counts from the size integrals, points at
// equal steps of the integral, and the import of the discretizations that a
// discrete CAD model gives.  Every insertion is a group split, so all faces of
// a CAD edge receive the same points.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "linemesh/dcm.h"
#include "linemesh/dcm_internal.h"
#include "norvane/alloc.h"
#include "norvane/status.h"
#include "suite/nv_memory.h"
#include "common/parallel.h"
#include "common/vec3.h"

namespace {

// Segments asked for by an integral x: truncated, one more when the
// fraction is above 0.5 or when `round_up` holds.
int32_t segments_from_integral(double x, bool round_up)
{
    if (!(x > 0.0)) return round_up ? 1 : 0;
    int32_t n = static_cast<int32_t>(x);
    if (x - n > 0.5 || round_up) ++n;
    return n;
}

// Applies `flag` to the face edges of every member of a segment's group.
void flag_group(dcm_segment *segment, int32_t flag)
{
    if (!segment) return;
    if (!segment->group) {
        if (segment->face_edge) segment->face_edge->flags |= flag;
        return;
    }
    for (int32_t i = 0; i < segment->group_count; ++i)
        if (segment->group[i] && segment->group[i]->face_edge) segment->group[i]->face_edge->flags |= flag;
}

int mark_two_segment_edges(dcm_context *context)
{
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        if (face->edge_count <= 0) continue;
        if (face->edge_count == 2) {
            const int32_t *a = face->edges[0].uv_extremities, *b = face->edges[1].uv_extremities;
            if ((a[0] == b[0] && a[1] == b[1]) || (a[0] == b[1] && a[1] == b[0])) {
                flag_group(face->edges[0].first_segment, DCM_EDGE_TWO_SEGMENTS_MIN);
                flag_group(face->edges[1].first_segment, DCM_EDGE_TWO_SEGMENTS_MIN);
            }
            continue;
        }
        pair_map *pairs = pair_map_new(2 * face->edge_count + 1, face->edge_count);
        if (!pairs) return NORVANE_STATUS_NOMEM;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const int32_t *x = face->edges[e].uv_extremities;
            const int32_t key[2] = {std::min(x[0], x[1]), std::max(x[0], x[1])};
            const int32_t *present = pair_map_find(pairs, key);
            if (present) {
                flag_group(face->edges[*present].first_segment, DCM_EDGE_TWO_SEGMENTS_MIN);
                flag_group(face->edges[e].first_segment, DCM_EDGE_TWO_SEGMENTS_MIN);
                continue;
            }
            const int32_t entry = pair_hash_insert(pairs->table, key);
            if (!entry ||
                (pairs->table->capacity > pairs->capacity && pair_map_resize(pairs, pairs->table->capacity) != 0)) {
                pair_map_free(pairs);
                return NORVANE_STATUS_NOMEM;
            }
            pairs->values[entry] = e;
        }
        pair_map_free(pairs);
    }
    return NORVANE_STATUS_OK;
}

bool is_closed(const int32_t extremities[2]) { return extremities[0] == extremities[1]; }

// Twice a segment count, kept within the int range.
int32_t doubled(int32_t n) { return static_cast<int32_t>(std::min<int64_t>(2 * static_cast<int64_t>(n), INT32_MAX)); }

// Points at equal steps of a size integral along one chain, each inserted by
// split(current, L, &created): a group split of the current segment at arc
// length L.
template <class Split>
int subdivide_with(dcm_segment *current, int32_t N, int32_t count, const double *P, const double *I, const double *s,
                   int32_t support_count, Split split)
{
    if (N < 2 || count < 2 || !P || !I || !current) return NORVANE_STATUS_OK;
    const double step = I[count - 1] / N;
    int32_t j = 1, m = 0;
    double previous = 0.0;
    for (int32_t k = 1; k < N; ++k) {
        const double target = k * step;
        while (j < count - 1 && I[j] < target) ++j;
        const double span = I[j] - I[j - 1];
        double f = span != 0.0 ? (I[j] - target) / span : 0.0;  // a flat integral: fraction 0
        f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
        const double p = P[j] - (P[j] - P[j - 1]) * f;
        while (m < support_count && s[m] < p) ++m;
        if (m >= support_count) return NORVANE_STATUS_OK;  // beyond the last support vertex
        dcm_segment *created = nullptr;
        const int status = split(current, p - previous, &created);
        if (status != 0) return status;
        if (!created) return NORVANE_STATUS_OK;
        current = created;
        previous = p;
    }
    return NORVANE_STATUS_OK;
}

int subdivide(dcm_segment *current, int32_t N, int32_t count, const double *P, const double *I, const double *s,
              int32_t support_count, bool classic)
{
    return subdivide_with(current, N, count, P, I, s, support_count,
                          [classic](dcm_segment *S, double L, dcm_segment **created) {
                              return dcm_split_group_variant(S, L, created, classic);
                          });
}

// The segment count a face edge is subdivided into.
int32_t face_edge_subdivisions(const dcm_face_edge *edge, bool classic)
{
    const dcm_context *context = edge->face->context;
    const bool closed = is_closed(edge->extremities) && !(edge->flags & DCM_EDGE_DEGENERATE);
    int32_t N;
    if (!classic && edge->required_point_count > 0) {
        N = closed ? edge->required_point_count : edge->required_point_count - 1;
    } else {
        N = edge->segment_count_final;
        if (closed) N = std::max(N, 3);
        if (edge->flags & DCM_EDGE_TWO_SEGMENTS_MIN) N = std::max(N, 2);
        if (dcm_element_type_is(context, "q1.1")) N = doubled(N);
    }
    return N;
}

template <class Split>
int subdivide_face_edge_with(dcm_face_edge *edge, dcm_segment *first, bool classic, Split split)
{
    return subdivide_with(first, face_edge_subdivisions(edge, classic), edge->size_integral_count,
                          edge->size_positions, edge->size_integral, edge->support_s_xyz, edge->support_count, split);
}

int subdivide_face_edge(dcm_face_edge *edge, dcm_segment *first, bool classic)
{
    if (!edge || !first) return NORVANE_STATUS_ERROR;
    return subdivide_face_edge_with(edge, first, classic,
                                    [classic](dcm_segment *S, double L, dcm_segment **created) {
                                        return dcm_split_group_variant(S, L, created, classic);
                                    });
}

int subdivide_wire(dcm_wire *wire, bool classic)
{
    if (!wire) return NORVANE_STATUS_ERROR;
    const dcm_context *context = wire->context;
    const bool closed = is_closed(wire->extremities) && !(wire->flags & DCM_WIRE_DEGENERATE);
    int32_t N;
    if (!classic && wire->required_point_count > 0) {
        N = closed ? wire->required_point_count : wire->required_point_count - 1;
    } else {
        N = wire->segment_target;
        if (closed) N = std::max(N, 3);
        if (dcm_element_type_is(context, "q1.1")) N = doubled(N);
    }
    return subdivide(wire->first_segment, N, wire->size_integral_count, wire->size_positions, wire->size_integral,
                     wire->support_s_xyz, wire->support_count, classic);
}

// The imported vertex range: 2 .. n - 1, from 1 with property 2, to n with 4.
void import_range(int32_t n, int32_t start_ghost, int32_t end_ghost, int32_t *first, int32_t *last)
{
    *first = start_ghost ? 1 : 2;
    *last = end_ghost ? n : n - 1;
}

// Splits along a support polyline at the given vertices (t, xyz).
struct import_cursor {
    dcm_segment *current;
    int32_t j;
    double previous;
};

int import_vertex(import_cursor *cursor, double t, const double xyz[3], const double *support_t,
                  const double *support_xyz, const double *s, int32_t support_count, bool classic)
{
    if (!cursor->current) return NORVANE_STATUS_OK;
    while (cursor->j < support_count - 1 && t > support_t[cursor->j]) ++cursor->j;
    const int32_t j = cursor->j;
    const double a = s[j - 1] + vec3_dist(xyz, support_xyz + 3 * (j - 1));
    dcm_segment *created = nullptr;
    const int status = dcm_split_group_variant(cursor->current, a - cursor->previous, &created, classic);
    if (status != 0) return status;
    cursor->current = created;
    cursor->previous = a;
    return NORVANE_STATUS_OK;
}

// Imports the given discretization of an owner (a face edge or a wire, both
// with a support polyline and a first segment); `count`, `property` and
// `coordinates` read the given record.
template <class Owner, class Given, class Count, class Property, class Coordinates>
int import_given(const Owner *owner, Given *given, bool classic, Count count, Property property,
                 Coordinates coordinates)
{
    int32_t n = 0, start_ghost = 0, end_ghost = 0;
    int status = count(given, &n);
    if (status == 0) status = property(given, NORVANE_DCAD_PROPERTY_START_GHOST, &start_ghost);
    if (status == 0) status = property(given, NORVANE_DCAD_PROPERTY_END_GHOST, &end_ghost);
    if (status != 0 || n <= 0) return status;
    int32_t first = 0, last = 0;
    import_range(n, start_ghost, end_ghost, &first, &last);
    import_cursor cursor = {owner->first_segment, 1, 0.0};
    for (int32_t v = first; v <= last && status == 0; ++v) {
        double t = 0.0, xyz[3] = {0.0, 0.0, 0.0};
        status = coordinates(given, v, &t, xyz);
        if (status == 0)
            status = import_vertex(&cursor, t, xyz, owner->support_t, owner->support_xyz, owner->support_s_xyz,
                                   owner->support_count, classic);
    }
    return status;
}

int import_edge(dcm_face_edge *edge, bool classic)
{
    if (!edge) return NORVANE_STATUS_ERROR;
    dcm_context *context = edge->face->context;
    if (!context->dcad) return NORVANE_STATUS_ERROR;
    norvane_dcad_edge_discretization *given = nullptr;
    const int status = norvane_dcad_query_edge_discretization(context->dcad, edge->edge, &given);
    if (status != 0 || !given) return status;
    return import_given(edge, given, classic, norvane_dcad_edge_discretization_get_vertex_count,
                        norvane_dcad_edge_discretization_query_property,
                        [](norvane_dcad_edge_discretization *g, int32_t v, double *t, double xyz[3]) {
                            double uv[2] = {0.0, 0.0};
                            return norvane_dcad_edge_discretization_get_vertex_coordinates(g, v, t, uv, xyz);
                        });
}

int import_wire(dcm_wire *wire, bool classic)
{
    if (!wire) return NORVANE_STATUS_ERROR;
    dcm_context *context = wire->context;
    if (!context->dcad) return NORVANE_STATUS_ERROR;
    norvane_dcad_wire_discretization *given = nullptr;
    const int status = norvane_dcad_query_wire_discretization(context->dcad, wire->wire, &given);
    if (status != 0 || !given) return status;
    return import_given(wire, given, classic, norvane_dcad_wire_discretization_get_vertex_count,
                        norvane_dcad_wire_discretization_query_property,
                        norvane_dcad_wire_discretization_get_vertex_coordinates);
}

void set_direction(dcm_segment *segment)
{
    if (segment && segment->direction == 0) segment->direction = segment->orientation;
}

// Adds the CAD edge ids of every member of the group to the handled set.
bool add_group_ids(int_hash *handled, dcm_segment *first)
{
    if (!first->group) return int_hash_insert(handled, first->face_edge->id) != 0;
    for (int32_t i = 0; i < first->group_count; ++i) {
        dcm_segment *member = first->group[i];
        if (member && !int_hash_insert(handled, member->face_edge->id)) return false;
    }
    return true;
}

// ---- Subdivisions on several threads ---------------------------------------------
//
// The face edges of the list belong to different edge groups, so their
// subdivisions touch different segments; what they share are the counters
// that number the new records: the points, vertices, groups and masters of
// the context, and the pool entries and face vertices of each face.  The
// splits of each edge are counted first (the positions depend on the size
// integral and the support only), the numbers each split would take in list
// order are laid out from the counts, the arrays are grown as the splits
// would grow them, and then the edges are subdivided on several threads, each
// split on its own records: the result is the one of the splits made one
// after the other.

// Chunks of the split counts and of the pools: a fixed cut of the list, at
// most this many.  The splits themselves run in runs of consecutive edges
// with about equal split counts, at most kMaxSplitRuns of them, of at least
// kMinRunSplits splits: the edges' split counts differ widely.
constexpr int32_t kMaxSubdivisionChunks = 64;
constexpr int32_t kMaxSplitRuns = 256;
constexpr int64_t kMinRunSplits = 16;

struct planned_edge {
    dcm_face_edge *edge;
    int32_t splits;
    dcm_group_split_plan plan;
};

struct subdivision_job {
    planned_edge *edges;
    bool classic;
    const int32_t *run_begin;  // the first edge of each run of the splits, then the edge count
};

int count_splits(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *job = static_cast<subdivision_job *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        planned_edge *planned = &job->edges[i];
        dcm_segment *first = planned->edge->first_segment;
        int32_t splits = 0;
        if (!(first->flags & DCM_SEGMENT_ZERO_LENGTH))
            subdivide_face_edge_with(planned->edge, first, job->classic,
                                     [&splits](dcm_segment *S, double, dcm_segment **created) {
                                         ++splits;
                                         *created = S;
                                         return NORVANE_STATUS_OK;
                                     });
        planned->splits = splits;
    }
    return NORVANE_STATUS_OK;
}

// The splits of the edges of runs [begin, end).
int run_planned(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *job = static_cast<subdivision_job *>(argument);
    const bool classic = job->classic;
    for (int32_t i = job->run_begin[begin]; i < job->run_begin[end]; ++i) {
        planned_edge *planned = &job->edges[i];
        if (planned->splits == 0) continue;
        int32_t k = 0;
        const int status = subdivide_face_edge_with(
            planned->edge, planned->edge->first_segment, classic,
            [&](dcm_segment *S, double L, dcm_segment **created) {
                return dcm_split_group_planned(S, L, created, classic, &planned->plan, k++);
            });
        if (status != 0) return status;
    }
    return NORVANE_STATUS_OK;
}

// The runs of the splits over the n edges, cut by their split counts; the
// run count.
int32_t cut_split_runs(const planned_edge *edges, int32_t n, int32_t *run_begin)
{
    int64_t total = 0;
    for (int32_t i = 0; i < n; ++i) total += edges[i].splits + 1;
    const int64_t target = std::max(kMinRunSplits, (total + kMaxSplitRuns - 1) / kMaxSplitRuns);
    int32_t runs = 0;
    int64_t filled = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (filled == 0 && runs < kMaxSplitRuns) run_begin[runs++] = i;
        filled += edges[i].splits + 1;
        if (filled >= target) filled = 0;
    }
    run_begin[runs] = n;
    return runs;
}

// The pool capacity that one more entry at a time from `count` to `final`
// reaches through the split's growth (doubling when full).
int32_t grown_pool_capacity(int32_t count, int32_t capacity, int32_t final)
{
    int64_t c = capacity;
    for (;;) {
        const int64_t at = std::max<int64_t>(count, c - 1);  // the first count that grows the pool
        if (at > static_cast<int64_t>(final) - 1) break;
        c = std::max<int64_t>(2 * c, at + 2);
    }
    return static_cast<int32_t>(std::min<int64_t>(c, INT32_MAX));
}

// The face pools grown to their capacities, each face on its own (a pool's
// new segments are records of their own).
int grow_pools(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *context = static_cast<dcm_context *>(static_cast<void **>(argument)[0]);
    const auto *capacities = static_cast<const int32_t *>(static_cast<void **>(argument)[1]);
    for (int32_t f = begin; f < end; ++f) {
        dcm_face *face = &context->faces[f];
        if (capacities[f] != face->segment_capacity && dcm_face_resize_segments(face, capacities[f]) != 0)
            return NORVANE_STATUS_NOMEM;
    }
    return NORVANE_STATUS_OK;
}

// Chunks of the zeroing of new point room.
constexpr int32_t kMaxZeroChunks = 16;
// Points zeroed per chunk at least.
constexpr int32_t kMinZeroPoints = 4096;

int zero_points(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *points = static_cast<dcm_point *>(argument);
    std::memset(static_cast<void *>(points + begin), 0, static_cast<size_t>(end - begin) * sizeof(dcm_point));
    return NORVANE_STATUS_OK;
}

// Room for `count` points: the capacity that one point at a time reaches
// through dcm_classic_reserve_points, made in one step, the new room zeroed
// in consecutive ranges on the threads.  0 or -5.
int reserve_planned_points(dcm_context *context, int64_t count)
{
    int64_t capacity = context->point_capacity;
    for (;;) {
        const int64_t need = std::max<int64_t>(context->point_count + 1, capacity + 1);
        if (need > count) break;
        const int64_t step = std::max<int64_t>(capacity / 2, 11);
        capacity = std::min<int64_t>(std::max(need, capacity + step), INT32_MAX);
    }
    if (capacity == context->point_capacity) return NORVANE_STATUS_OK;
    void *block = norvane_realloc(context->points, static_cast<size_t>(capacity) * sizeof(dcm_point));
    if (!block) return NORVANE_STATUS_NOMEM;
    context->points = static_cast<dcm_point *>(block);
    const int32_t fresh = static_cast<int32_t>(capacity - context->point_capacity);
    nv_parallel_ranges(context->thread_count, fresh, nv_chunk_count(fresh, kMinZeroPoints, kMaxZeroChunks), zero_points,
                       context->points + context->point_capacity);
    context->point_capacity = static_cast<int32_t>(capacity);
    return NORVANE_STATUS_OK;
}

// Lays out the numbers of the splits of every edge of the list in list
// order, and grows the points, the masters and the face pools to hold them.
// *planned false (status 0) when the list does not fit the plan: the caller
// then subdivides one edge after the other.
int plan_subdivisions(dcm_context *context, planned_edge *edges, int32_t n, nv_array<dcm_split_member_slots> *slots,
                      bool *planned)
{
    *planned = false;
    if (context->edge_group_count != context->edge_group_master_count) return NORVANE_STATUS_OK;
    int64_t members_total = 0;
    for (int32_t i = 0; i < n; ++i) {
        const dcm_segment *S = edges[i].edge->first_segment;
        members_total += S->group ? S->group_count : 1;
    }
    if (members_total > INT32_MAX) return NORVANE_STATUS_OK;
    if (!nv_array_reserve(slots, static_cast<int32_t>(members_total))) return NORVANE_STATUS_NOMEM;
    const int32_t faces = context->face_count;
    nv_scratch<int64_t> pool_next(static_cast<size_t>(faces)), vertex_next(static_cast<size_t>(faces));
    nv_scratch<unsigned char> numbered(static_cast<size_t>(context->edge_group_count) + 1);
    if (!pool_next.ok() || !vertex_next.ok() || !numbered.ok()) return NORVANE_STATUS_NOMEM;
    for (int32_t f = 0; f < faces; ++f) {
        pool_next[f] = context->faces[f].segment_count;
        vertex_next[f] = context->faces[f].uv_vertex_count;
    }
    std::memset(numbered.data(), 0, static_cast<size_t>(context->edge_group_count) + 1);
    int64_t points = context->point_count, vertices = context->vertex_count, groups = context->edge_group_count;
    slots->count = 0;
    for (int32_t i = 0; i < n; ++i) {
        planned_edge *planned = &edges[i];
        dcm_segment *S = planned->edge->first_segment;
        dcm_segment *alone[1] = {S};
        dcm_segment **group = S->group ? S->group : alone;
        const int32_t size = S->group ? S->group_count : 1;
        int32_t at_S = 0;
        while (at_S < size && group[at_S] != S) ++at_S;
        const int32_t number = S->group_number;
        if (at_S == size || number < 0 || number > context->edge_group_count || (number > 0 && numbered[number]))
            return NORVANE_STATUS_OK;
        if (number > 0) numbered[number] = 1;
        dcm_split_member_slots *members = slots->items + slots->count;
        slots->count += size;
        // The split order: S, then the other members in group order.
        int32_t rank = 0;
        auto face_of = [&](int32_t j) { return group[j]->face_edge->face; };
        auto ordered = [&](int32_t r) { return r == 0 ? at_S : (r <= at_S ? r - 1 : r); };
        for (int32_t r = 0; r < size; ++r) {
            const int32_t j = ordered(r);
            members[j] = dcm_split_member_slots{};
            if (!group[j]) continue;
            if (!group[j]->face_edge) return NORVANE_STATUS_OK;
            members[j].point_rank = rank++;
        }
        for (int32_t r = 0; r < size; ++r) {
            const int32_t j = ordered(r);
            if (!group[j]) continue;
            const dcm_face *face = face_of(j);
            for (int32_t q = 0; q < size; ++q) {
                const int32_t o = ordered(q);
                if (!group[o] || face_of(o) != face) continue;
                ++members[j].face_stride;
                if (q < r) ++members[j].face_rank;
            }
            const int32_t f = static_cast<int32_t>(face - context->faces);
            if (f < 0 || f >= faces) return NORVANE_STATUS_OK;
            members[j].pool_base = static_cast<int32_t>(pool_next[f]);
            members[j].face_vertex_base = static_cast<int32_t>(vertex_next[f]);
        }
        const int64_t splits = planned->splits;
        for (int32_t r = 0; r < size; ++r) {
            const int32_t j = ordered(r);
            if (!group[j] || members[j].face_rank != 0) continue;
            const int32_t f = static_cast<int32_t>(face_of(j) - context->faces);
            pool_next[f] += splits * members[j].face_stride;
            vertex_next[f] += splits * members[j].face_stride;
            if (pool_next[f] > INT32_MAX || vertex_next[f] > INT32_MAX) return NORVANE_STATUS_OK;
        }
        planned->plan.members = members;
        planned->plan.point_base = static_cast<int32_t>(points);
        planned->plan.point_stride = rank;
        planned->plan.vertex_base = static_cast<int32_t>(vertices);
        planned->plan.group_base = static_cast<int32_t>(groups);
        planned->plan.master_base = static_cast<int32_t>(groups);
        points += splits * rank;
        vertices += splits;
        groups += splits;
        if (points > INT32_MAX || vertices > INT32_MAX || groups > INT32_MAX) return NORVANE_STATUS_OK;
    }

    // Room for everything, grown as the splits would grow it.
    const int status = reserve_planned_points(context, points);
    if (status != 0) return status;
    if (dcm_reserve_group_masters(context, static_cast<int32_t>(groups)) != 0) return NORVANE_STATUS_NOMEM;
    nv_scratch<int32_t> capacities(static_cast<size_t>(faces));
    if (!capacities.ok()) return NORVANE_STATUS_NOMEM;
    for (int32_t f = 0; f < faces; ++f) {
        const dcm_face *face = &context->faces[f];
        capacities[f] = pool_next[f] == face->segment_count
                            ? face->segment_capacity
                            : grown_pool_capacity(face->segment_count, face->segment_capacity,
                                                  static_cast<int32_t>(pool_next[f]));
    }
    void *argument[2] = {context, capacities.data()};
    if (nv_parallel_ranges(context->thread_count, faces, nv_chunk_count(faces, 1, kMaxSubdivisionChunks), grow_pools,
                           argument) != 0)
        return NORVANE_STATUS_NOMEM;
    *planned = true;
    return NORVANE_STATUS_OK;
}

// The subdivisions of the list's edges.  *done false (status 0) when they
// are left to the caller: one thread, or a list the plan does not fit.
int subdivide_planned(dcm_context *context, const nv_array<dcm_face_edge *> &list, bool classic, bool *done)
{
    *done = false;
    const int32_t n = list.count;
    if (context->thread_count < 2 || n < 2) return NORVANE_STATUS_OK;
    nv_scratch<planned_edge> edges(static_cast<size_t>(n));
    if (!edges.ok()) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < n; ++i) edges[i] = planned_edge{list.items[i], 0, {}};
    int32_t run_begin[kMaxSplitRuns + 1];
    subdivision_job job = {edges.data(), classic, run_begin};
    const int32_t chunks = nv_chunk_count(n, 1, kMaxSubdivisionChunks);
    int status = nv_parallel_ranges(context->thread_count, n, chunks, count_splits, &job);
    if (status != 0) return status;
    nv_array<dcm_split_member_slots> slots = {};
    struct release {
        nv_array<dcm_split_member_slots> *p;
        ~release() { nv_array_free(p); }
    } guard{&slots};
    bool planned = false;
    status = plan_subdivisions(context, edges.data(), n, &slots, &planned);
    if (status != 0 || !planned) return status;
    const int32_t runs = cut_split_runs(edges.data(), n, run_begin);
    status = nv_parallel_ranges(context->thread_count, runs, runs, run_planned, &job);
    if (status != 0) return status;

    // The counters as the splits one after the other leave them.
    int64_t splits = 0;
    for (int32_t i = 0; i < n; ++i) {
        const planned_edge *planned_i = &edges[i];
        splits += planned_i->splits;
        if (planned_i->splits > 0)
            context->point_count = planned_i->plan.point_base + planned_i->splits * planned_i->plan.point_stride;
        const dcm_segment *S = planned_i->edge->first_segment;
        dcm_segment *const *group = S->group;
        const int32_t size = group ? S->group_count : 1;
        for (int32_t j = 0; j < size && planned_i->splits > 0; ++j) {
            const dcm_split_member_slots &m = planned_i->plan.members[j];
            if ((group && !group[j]) || m.face_rank != 0) continue;
            dcm_face *face = (group ? group[j] : S)->face_edge->face;
            const int32_t added = planned_i->splits * m.face_stride;
            face->segment_count = m.pool_base + added;
            face->uv_vertex_count = m.face_vertex_base + added;
            face->edit_count += added;
        }
    }
    context->vertex_count += static_cast<int32_t>(splits);
    context->edge_group_count += static_cast<int32_t>(splits);
    context->edge_group_master_count += static_cast<int32_t>(splits);
    *done = true;
    return NORVANE_STATUS_OK;
}

int discretize(dcm_context *context, bool classic)
{
    if (!context) return NORVANE_STATUS_ERROR;
    auto considered = [&](const dcm_face_edge *fe) {
        return fe->first_segment && (classic || (fe->flags & DCM_EDGE_ACTIVE));
    };
    // 1. Edges that need two segments.
    int status = 0;
    if (classic || context->run == 1) {
        status = mark_two_segment_edges(context);
        if (status != 0) return status;
    }
    const int32_t n = std::max(4 * context->face_count, 2);
    int_hash *handled = int_hash_new(n, n);
    if (!handled) return NORVANE_STATUS_NOMEM;
    nv_array<dcm_face_edge *> list = {};
    auto finish = [&](int result) {
        hash_free(handled);
        nv_array_free(&list);
        return result;
    };

    // 2. Given discretizations.
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        for (int32_t e = 0; e < face->edge_count; ++e) {
            dcm_face_edge *fe = &face->edges[e];
            if (!considered(fe)) continue;
            dcm_segment *first = fe->first_segment;
            set_direction(first);
            if ((fe->flags & DCM_EDGE_DEGENERATE) || !(fe->flags & DCM_EDGE_GIVEN_DISCRETIZATION)) continue;
            if (int_hash_find(handled, fe->id)) {
                dcm_messagef(context, 0, "Warning : two discretized edge for the same curve\n");
                continue;
            }
            if (!add_group_ids(handled, first)) return finish(NORVANE_STATUS_NOMEM);
            dcm_segment *reference = first;
            for (int32_t i = 0; first->group && i < first->group_count; ++i) set_direction(first->group[i]);
            if (first->group && first->group[0]) reference = first->group[0];
            status = import_edge(reference->face_edge, classic);
            if (status != 0) return finish(status);
        }
    }

    // 3. Segment counts from the integrals.
    const bool round_up = !classic && (context->round_up_point_counts != 0.0 || context->forced_max_size != 0.0);
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        for (int32_t e = 0; e < face->edge_count; ++e) {
            dcm_face_edge *fe = &face->edges[e];
            if (!considered(fe)) continue;
            dcm_segment *first = fe->first_segment;
            set_direction(first);
            if ((fe->flags & (DCM_EDGE_DEGENERATE | DCM_EDGE_GIVEN_DISCRETIZATION)) || !fe->size_positions ||
                !fe->size_integral || fe->size_integral_count < 1 || (first->flags & DCM_SEGMENT_ZERO_LENGTH) ||
                int_hash_find(handled, fe->id))
                continue;
            if (!add_group_ids(handled, first)) return finish(NORVANE_STATUS_NOMEM);
            const double x = fe->size_integral[fe->size_integral_count - 1];
            // A count rounded up from the largest integral would not fit
            // an int either.
            if (!classic && (x > 2147483647.0 || (round_up && x >= 2147483647.0))) {
                dcm_messagef(context, 4202, "WARNING: incoherent size specification\n");
                return finish(NORVANE_STATUS_ERROR);
            }
            int32_t target = segments_from_integral(x, round_up);
            if (is_closed(fe->extremities)) target = std::max(target, 3);
            if (fe->flags & DCM_EDGE_TWO_SEGMENTS_MIN) target = std::max(target, 2);
            fe->segment_target = target;
            if (!nv_array_push(&list, fe)) return finish(NORVANE_STATUS_NOMEM);
        }
    }

    // 4-5. Final counts and subdivisions.
    for (int32_t i = 0; i < list.count; ++i) list.items[i]->segment_count_final = list.items[i]->segment_target;
    bool done = false;
    status = subdivide_planned(context, list, classic, &done);
    if (status != 0) return finish(status);
    int32_t polls = 0;
    for (int32_t i = 0; i < list.count && !done; ++i) {
        if (dcm_interrupted_every(context, &polls)) return finish(NORVANE_STATUS_ERROR);
        status = subdivide_face_edge(list.items[i], list.items[i]->first_segment, classic);
        if (status != 0) return finish(status);
    }

    // 6. Wires.
    for (int32_t j = 0; j < context->wire_count; ++j) {
        dcm_wire *wire = &context->wires[j];
        if (!wire->first_segment || (!classic && !(wire->flags & DCM_WIRE_ACTIVE))) continue;
        if (dcm_interrupted_every(context, &polls)) return finish(NORVANE_STATUS_ERROR);
        const double x = (wire->size_integral && wire->size_integral_count > 0)
                             ? wire->size_integral[wire->size_integral_count - 1]
                             : 0.0;
        int32_t target = segments_from_integral(x, false);
        if (is_closed(wire->extremities) && !(wire->flags & DCM_WIRE_DEGENERATE)) target = std::max(target, 3);
        wire->segment_target = target;
        status = (wire->flags & DCM_WIRE_GIVEN_DISCRETIZATION) ? import_wire(wire, classic)
                                                                : subdivide_wire(wire, classic);
        if (status != 0) return finish(status);
    }
    return finish(NORVANE_STATUS_OK);
}

}  // namespace

int dcm_classic_discretize(dcm_context *context) { return discretize(context, true); }
int dcm_discretize(dcm_context *context) { return discretize(context, false); }
int dcm_classic_mark_two_segment_edges(dcm_context *context) { return context ? mark_two_segment_edges(context) : -1; }
int dcm_mark_two_segment_edges(dcm_context *context) { return context ? mark_two_segment_edges(context) : -1; }
int dcm_classic_subdivide_face_edge(dcm_face_edge *edge, dcm_segment *first) { return subdivide_face_edge(edge, first, true); }
int dcm_subdivide_face_edge(dcm_face_edge *edge, dcm_segment *first) { return subdivide_face_edge(edge, first, false); }
int dcm_classic_subdivide_wire(dcm_wire *wire) { return subdivide_wire(wire, true); }
int dcm_subdivide_wire(dcm_wire *wire) { return subdivide_wire(wire, false); }
int dcm_classic_import_edge(dcm_face_edge *edge) { return import_edge(edge, true); }
int dcm_import_edge(dcm_face_edge *edge) { return import_edge(edge, false); }
int dcm_classic_import_wire(dcm_wire *wire) { return import_wire(wire, true); }
int dcm_import_wire(dcm_wire *wire) { return import_wire(wire, false); }

void dcm_sort_face_edges_by_length(int32_t count, dcm_face_edge **edges)
{
    if (count < 2 || !edges) return;
    auto length = [](const dcm_face_edge *e) {
        return e->support_count > 0 && e->support_s_xyz ? e->support_s_xyz[e->support_count - 1] : 0.0;
    };
    auto less = [&](const dcm_face_edge *a, const dcm_face_edge *b) { return length(a) < length(b); };
    std::make_heap(edges, edges + count, less);
    std::sort_heap(edges, edges + count, less);
}
