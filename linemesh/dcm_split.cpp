// Boundary point insertion: the split of one segment at an arc length along
// its support polyline, the split of a whole edge group, and the classic
// variant's wire end sizes and wire size gradation.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "linemesh/dcm.h"
#include "linemesh/dcm_internal.h"
#include "norvane/alloc.h"
#include "norvane/status.h"
#include "suite/nv_memory.h"

namespace {

// Makes room for one more segment in a pool (doubling it when full); 0 or -5.
int grow_pool(int32_t count, int32_t capacity, bool face_pool, dcm_face *face, dcm_wire *wire)
{
    if (capacity > count + 1) return NORVANE_STATUS_OK;
    const int32_t n = std::max(2 * capacity, count + 2);
    return face_pool ? dcm_face_resize_segments(face, n) : dcm_wire_resize_segments(wire, n);
}

double clamp01(double f) { return f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f); }

// The fraction of a split on [s0, s1] at distance acc - L from s1; a support
// interval of zero length gives 0.
double split_fraction(double acc, double L, double s0, double s1)
{
    const double span = s1 - s0;
    if (!(span != 0.0)) return 0.0;
    return clamp01((acc - L) / span);
}

// Grows the master array for one more entry: max(1.2 capacity, capacity + 50).
int reserve_master(dcm_context *context)
{
    if (context->edge_group_master_count < context->edge_group_master_capacity) return NORVANE_STATUS_OK;
    const int32_t capacity = context->edge_group_master_capacity;
    int64_t grown = std::max<int64_t>(static_cast<int64_t>(1.2 * capacity), static_cast<int64_t>(capacity) + 50);
    if (grown > INT32_MAX) return NORVANE_STATUS_NOMEM;
    void *block = norvane_realloc(context->edge_group_masters, static_cast<size_t>(grown) * sizeof(dcm_segment *));
    if (!block) return NORVANE_STATUS_NOMEM;
    context->edge_group_masters = static_cast<dcm_segment **>(block);
    for (int64_t i = capacity; i < grown; ++i) context->edge_group_masters[i] = nullptr;
    context->edge_group_master_capacity = static_cast<int32_t>(grown);
    return NORVANE_STATUS_OK;
}

}  // namespace

namespace {

// Where one segment split puts what it creates: the pool entry of the new
// segment, the index of the new point, the face vertex number of the point
// (face segments) and its vertex number.
struct split_slots {
    int32_t pool_slot;
    int32_t point;
    int32_t face_vertex;
    int32_t vertex;
};

// The split of S at arc length L from its `direction` end: a new segment
// after S and a new point between them.  The records and numbers come from
// the counters of the context, face and pool, which the split advances, or,
// when `planned` is given, from there (the caller has made room for them),
// no counter touched.  Touches S, the new segment and point, and S's face
// edge or wire.  0, -1, or -5.
int split_segment(dcm_segment *S, int32_t direction, double L, dcm_segment **out, int32_t new_vertex, bool classic,
                  const split_slots *planned)
{
    if (!S || (!S->face_edge && !S->wire)) return NORVANE_STATUS_ERROR;
    dcm_face_edge *fe = S->face_edge;
    dcm_wire *wire = fe ? nullptr : S->wire;
    dcm_context *context = dcm_segment_context(S);

    // 1. A new pool entry and room for the point; then the numbers the
    // split takes from the counters.
    dcm_segment *N = nullptr;
    split_slots slots = {};
    if (planned) {
        slots = *planned;
        N = fe ? fe->face->segments[slots.pool_slot] : wire->segments[slots.pool_slot];
    } else if (fe) {
        dcm_face *face = fe->face;
        int status = grow_pool(face->segment_count, face->segment_capacity, true, face, nullptr);
        if (status != 0) return status;
        if (dcm_classic_reserve_points(context, 1) != 0) return NORVANE_STATUS_NOMEM;
        slots.pool_slot = face->segment_count++;
        N = face->segments[slots.pool_slot];
        slots.face_vertex = ++face->uv_vertex_count;
        ++face->edit_count;
    } else {
        int status = grow_pool(wire->segment_count, wire->segment_capacity, false, nullptr, wire);
        if (status != 0) return status;
        if (dcm_classic_reserve_points(context, 1) != 0) return NORVANE_STATUS_NOMEM;
        slots.pool_slot = wire->segment_count++;
        N = wire->segments[slots.pool_slot];
    }
    if (!planned) {
        if (new_vertex == 1) {
            ++context->vertex_count;
            if (classic && wire) ++context->free_vertex_count;
        }
        slots.vertex = context->vertex_count;
        slots.point = context->point_count++;
    }
    std::memset(static_cast<void *>(N), 0, sizeof *N);
    N->edge_index = slots.pool_slot;
    N->face_edge = S->face_edge;
    N->wire = S->wire;
    N->orientation = S->orientation;
    N->direction = S->direction;
    N->point_b = S->point_b;

    // 2. The support polyline.
    const double *s = fe ? fe->support_s_xyz : wire->support_s_xyz;
    const double *st = fe ? fe->support_t : wire->support_t;
    const double *sxyz = fe ? fe->support_xyz : wire->support_xyz;
    const double *suv = fe ? fe->support_uv : nullptr;
    const double *ssuv = fe ? fe->support_s_uv : nullptr;
    const int32_t lo = S->support_first, hi = S->support_last;
    const double a_s = context->points[S->point_a].s_xyz;
    const double b_s = context->points[S->point_b].s_xyz;

    // 3-4. Where the point falls, and the interpolation weights.
    int32_t k0, k1;  // the support interval [k0, k1]
    double w1;       // weight of k1 (the other end has 1 - w1)
    const bool forward = S->direction == direction;
    if (forward) {
        int32_t k = lo + 1;
        while (k < hi && s[k] - a_s < L) ++k;
        const double f = split_fraction(s[k] - a_s, L, s[k - 1], s[k]);
        k0 = k - 1;
        k1 = k;
        w1 = 1.0 - f;  // v[k] - (v[k] - v[k-1]) f
        N->support_first = k - 1;
        N->support_last = hi;
        S->support_last = k;
    } else {
        // The search stops at the segment's own first support vertex, so that
        // an arc length beyond the segment puts the point on its first end
        // instead of before it.
        int32_t k = hi - 1;
        const int32_t floor = std::max(lo, 0);
        while (k > floor && b_s - s[k] < L) --k;
        const double f = split_fraction(b_s - s[k], L, s[k], s[k + 1]);
        k0 = k;
        k1 = k + 1;
        w1 = f;  // v[k] + (v[k+1] - v[k]) f
        N->support_first = k;
        N->support_last = hi;
        S->support_last = k + 1;
    }
    auto lerp = [&](const double *v, int32_t width, int32_t c) {
        const double x0 = v[width * k0 + c], x1 = v[width * k1 + c];
        return forward ? x1 - (x1 - x0) * (1.0 - w1) : x0 + (x1 - x0) * w1;
    };

    // 5. The new point.
    const int32_t index = slots.point;
    dcm_point *p = &context->points[index];
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->t = lerp(st, 1, 0);
    if (fe) {
        p->uv[0] = lerp(suv, 2, 0);
        p->uv[1] = lerp(suv, 2, 1);
        p->s_uv = lerp(ssuv, 1, 0);
    }
    for (int c = 0; c < 3; ++c) p->xyz[c] = lerp(sxyz, 3, c);
    p->s_xyz = lerp(s, 1, 0);
    if (fe) p->face_vertex = slots.face_vertex;
    p->vertex = slots.vertex;

    // 6. Lengths.
    const double old_length = S->length;
    if (forward) {
        S->length = p->s_xyz - a_s;
        N->length = old_length - S->length;
    } else {
        N->length = b_s - p->s_xyz;
        S->length = old_length - N->length;
    }

    // 7-8. Counts and links.
    if (fe)
        ++fe->point_count;
    else
        ++wire->point_count;
    S->point_b = index;
    N->point_a = index;
    N->prev = S;
    N->next = S->next;
    if (S->next) S->next->prev = N;
    S->next = N;
    if (fe) N->reference_uv_length2 = S->reference_uv_length2;
    N->backmap_value = S->backmap_value;
    S->stamp = context->stamp;
    N->stamp = context->stamp;

    // 9. The line of this edge or wire is made anew in this pass.
    if (!classic) {
        if (fe)
            fe->flags |= DCM_EDGE_ACTIVE;
        else
            wire->flags |= DCM_WIRE_ACTIVE;
    }
    *out = N;
    return NORVANE_STATUS_OK;
}

}  // namespace

int dcm_split_segment_variant(dcm_segment *S, int32_t direction, double L, dcm_segment **out, int32_t new_vertex,
                              bool classic)
{
    return split_segment(S, direction, L, out, new_vertex, classic, nullptr);
}

namespace {

// The serial group split: every record and number comes from the counters
// of the context and of the pools, in the order of the splits.
struct counted_split {
    int reserve(dcm_context *context, const dcm_segment *S)
    {
        return S->face_edge ? reserve_master(context) : NORVANE_STATUS_OK;
    }
    int split(dcm_segment *member, int32_t, int32_t d, double L, dcm_segment **created, int32_t new_vertex,
              bool classic)
    {
        return dcm_split_segment_variant(member, d, L, created, new_vertex, classic);
    }
    // The number of the new group; its master entry comes next in the array.
    int32_t number(dcm_context *context, int32_t *master_count)
    {
        const int32_t new_number = ++context->edge_group_count;
        context->edge_group_masters[context->edge_group_master_count++] = nullptr;
        *master_count = context->edge_group_master_count;
        return new_number;
    }
};

// The group split of a plan: split k of the plan's chain, every record and
// number given by the plan, no counter touched.
struct planned_split {
    const dcm_group_split_plan *plan;
    int32_t k;
    int reserve(dcm_context *, const dcm_segment *) { return NORVANE_STATUS_OK; }
    int split(dcm_segment *member, int32_t i, int32_t d, double L, dcm_segment **created, int32_t, bool classic)
    {
        const dcm_split_member_slots &m = plan->members[i];
        const int32_t on_face = k * m.face_stride + m.face_rank;
        split_slots slots;
        slots.pool_slot = m.pool_base + on_face;
        slots.point = plan->point_base + k * plan->point_stride + m.point_rank;
        slots.face_vertex = m.face_vertex_base + on_face + 1;
        slots.vertex = plan->vertex_base + k + 1;
        return split_segment(member, d, L, created, 0, classic, &slots);
    }
    int32_t number(dcm_context *context, int32_t *master_count)
    {
        context->edge_group_masters[plan->master_base + k] = nullptr;
        *master_count = plan->master_base + k + 1;
        return plan->group_base + k + 1;
    }
};

void place_in_group(dcm_context *context, dcm_segment *segment, int32_t number, int32_t master_count)
{
    if (!segment) return;
    segment->group_number = number;
    if (number > 0 && number <= master_count) context->edge_group_masters[number - 1] = segment;
}

template <class Splitter>
int split_group(dcm_segment *S, double L, dcm_segment **out, bool classic, Splitter &splitter)
{
    if (!S) return NORVANE_STATUS_ERROR;
    *out = nullptr;
    if (S->flags & DCM_SEGMENT_ZERO_LENGTH) return NORVANE_STATUS_OK;
    dcm_context *context = dcm_segment_context(S);
    const int32_t d = S->direction;

    // A segment outside any group is split as a group of one.
    dcm_segment *alone[1] = {S};
    dcm_segment **old_group = S->group ? S->group : alone;
    const int32_t n = S->group ? S->group_count : 1;

    // Everything that can fail before the first split: the new group array
    // and, for face segments, room for its master.
    nv_scratch<dcm_segment *> new_members(static_cast<size_t>(n));
    if (!new_members.ok()) return NORVANE_STATUS_NOMEM;
    dcm_segment **new_group = static_cast<dcm_segment **>(norvane_calloc(static_cast<size_t>(n), sizeof(dcm_segment *)));
    if (!new_group) return NORVANE_STATUS_NOMEM;
    if (splitter.reserve(context, S) != 0) {
        norvane_free(new_group);
        return NORVANE_STATUS_NOMEM;
    }

    // S first with a new vertex number, then the others with the same one.
    int32_t at_S = 0;
    while (at_S < n && old_group[at_S] != S) ++at_S;
    dcm_segment *created_S = nullptr;
    int status = splitter.split(S, at_S, d, L, &created_S, 1, classic);
    if (status != 0) {
        norvane_free(new_group);
        return status;
    }
    for (int32_t i = 0; i < n; ++i) {
        dcm_segment *member = old_group[i];
        if (!member) continue;
        if (member == S) {
            new_members[i] = created_S;
            continue;
        }
        status = splitter.split(member, i, d, L, &new_members[i], 0, classic);
        if (status != 0) {
            norvane_free(new_group);
            return status;
        }
    }

    // The near parts stay in the old group, the far parts form the new one.
    for (int32_t i = 0; i < n; ++i) {
        dcm_segment *member = old_group[i];
        if (!member) continue;
        if (member->direction == d) {
            new_group[i] = new_members[i];
        } else {
            new_group[i] = member;
            old_group[i] = new_members[i];
        }
    }
    if (old_group == alone) {
        // S had no group: both parts get a group of one.
        dcm_segment **own = static_cast<dcm_segment **>(norvane_calloc(1, sizeof(dcm_segment *)));
        if (!own) {
            norvane_free(new_group);
            return NORVANE_STATUS_NOMEM;
        }
        own[0] = alone[0];
        old_group = own;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (old_group[i]) {
            old_group[i]->group = old_group;
            old_group[i]->group_count = n;
            old_group[i]->group_capacity = n;
        }
        if (new_group[i]) {
            new_group[i]->group = new_group;
            new_group[i]->group_count = n;
            new_group[i]->group_capacity = n;
        }
    }

    // Face segments: the new group is numbered and gets its master.
    if (S->face_edge) {
        const int32_t old_number = S->group_number;
        int32_t master_count = 0;
        const int32_t new_number = splitter.number(context, &master_count);
        for (int32_t i = 0; i < n; ++i) {
            place_in_group(context, old_group[i], old_number, master_count);
            place_in_group(context, new_group[i], new_number, master_count);
        }
    }
    *out = created_S;
    return NORVANE_STATUS_OK;
}

}  // namespace

int dcm_split_group_variant(dcm_segment *S, double L, dcm_segment **out, bool classic)
{
    counted_split splitter;
    return split_group(S, L, out, classic, splitter);
}

int dcm_split_group_planned(dcm_segment *S, double L, dcm_segment **out, bool classic,
                            const dcm_group_split_plan *plan, int32_t k)
{
    if (!S || !S->face_edge || !plan) return NORVANE_STATUS_ERROR;
    planned_split splitter = {plan, k};
    return split_group(S, L, out, classic, splitter);
}

int dcm_reserve_group_masters(dcm_context *context, int32_t count)
{
    // The capacities the split's own growth would reach, one step at a time.
    while (context->edge_group_master_capacity < count) {
        const int32_t saved = context->edge_group_master_count;
        context->edge_group_master_count = context->edge_group_master_capacity;
        const int status = reserve_master(context);
        context->edge_group_master_count = saved;
        if (status != 0) return status;
    }
    return NORVANE_STATUS_OK;
}

int dcm_classic_split_segment(dcm_segment *segment, int32_t direction, double L, dcm_segment **out,
                              int32_t new_vertex)
{
    return dcm_split_segment_variant(segment, direction, L, out, new_vertex, true);
}

int dcm_split_segment(dcm_segment *segment, int32_t direction, double L, dcm_segment **out, int32_t new_vertex)
{
    return dcm_split_segment_variant(segment, direction, L, out, new_vertex, false);
}

int dcm_classic_split_group(dcm_segment *segment, double L, dcm_segment **out)
{
    return dcm_split_group_variant(segment, L, out, true);
}

int dcm_split_group(dcm_segment *segment, double L, dcm_segment **out)
{
    return dcm_split_group_variant(segment, L, out, false);
}

// ---- Wire sizes (classic variant) ---------------------------------------------

int dcm_unify_wire_end_sizes(dcm_context *context)
{
    if (!context) return NORVANE_STATUS_ERROR;
    if (context->wire_count <= 0) return NORVANE_STATUS_OK;
    const int32_t n = 2 * context->wire_count;
    multimap *ends = pair_multimap_new_sized(n, n, 2, 2);
    if (!ends) return NORVANE_STATUS_NOMEM;
    for (int32_t w = 0; w < context->wire_count; ++w) {
        const dcm_wire *wire = &context->wires[w];
        if (wire->size_count < 1 || !wire->sizes) continue;
        const int32_t first[2] = {w, 0};
        const int32_t last[2] = {w, wire->size_count - 1};
        if (!pair_multimap_insert(ends, &wire->extremities[0], first) ||
            !pair_multimap_insert(ends, &wire->extremities[1], last)) {
            multimap_free(ends);
            return NORVANE_STATUS_NOMEM;
        }
    }
    for (int32_t r = 1; r <= ends->keys->count; ++r) {
        const int32_t k = multimap_count(ends, r);
        double smallest = 0.0;
        for (int32_t i = 1; i <= k; ++i) {
            int32_t *value = nullptr;
            pair_multimap_get(ends, r, i, &value);
            const double h = context->wires[value[0]].sizes[value[1]];
            if (i == 1 || h < smallest) smallest = h;
        }
        for (int32_t i = 1; i <= k; ++i) {
            int32_t *value = nullptr;
            pair_multimap_get(ends, r, i, &value);
            context->wires[value[0]].sizes[value[1]] = smallest;
        }
    }
    multimap_free(ends);
    return NORVANE_STATUS_OK;
}

int dcm_gradate_wire(dcm_wire *wire, double g)
{
    if (!wire || !wire->sizes || !wire->segment_lengths || wire->size_count < 2 || !(g > 0.0)) return 0;
    const double lambda = std::log(g);
    double *h = wire->sizes;
    const double *l = wire->segment_lengths;
    const int32_t n = wire->size_count;
    auto relax = [&](int32_t i, double *largest) {
        const double a = h[i - 1], b = h[i];
        const double a2 = std::min(a, b + l[i] * lambda);
        const double b2 = std::min(b, a + l[i] * lambda);
        if (a > 0.0 && b > 0.0) {
            h[i - 1] = a2;
            h[i] = b2;
            *largest = std::max(*largest, std::max((a - a2) / a, (b - b2) / b));
        }
    };
    for (int sweep = 0; sweep < 100; ++sweep) {
        double largest = 0.0;
        for (int32_t i = 1; i < n; ++i) relax(i, &largest);
        for (int32_t i = n - 1; i >= 1; --i) relax(i, &largest);
        if (largest < 0.1) break;
    }
    return 0;
}
