// Interior-point splits of triangles and quadrangles.
#include "postproc/mpp_interior_split.h"

#include <cmath>
#include <cstdio>

#include "norvane/alloc.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair_guard.h"

namespace {

// Longest text of a trace message (a terminator follows).
constexpr size_t TRACE_TEXT_MAX = 256;
// Trace level from which every split reports the element count.
constexpr int32_t SPLIT_TRACE_LEVEL = 100;
constexpr const char *no_memory_for_message = "Unable to allocate memmory for message output !\n";

// Corners of an element split into a fan: the vertex ids and their
// vertex location indices, in the element's order.
struct fan_corners {
    int n;
    uint32_t vertex[4];
    uint32_t location[4];
};

// Signed uv area of (p, q, r): half the cross product of q - p and r - p.
double uv_area(const double *p, const double *q, const double *r)
{
    return 0.5 * ((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]));
}

// Whether uv lies inside the fan's uv polygon: the area of every side at
// least `tolerance` in magnitude, all of one sign.  (A point on a side of a
// triangle would make one of its fan triangles flat, so the triangle's
// sides are all held to the tolerance, as the quadrangle's are.)
bool inside(const mpp_context *ctx, const fan_corners &f, const double uv[2], double tolerance)
{
    auto at = [&](int k) { return ctx->vertex_locations[f.location[k % f.n]].params; };
    const double first = uv_area(at(0), at(1), uv);
    if (!(std::fabs(first) >= tolerance)) return false;
    for (int k = 1; k < f.n; ++k) {
        const double area = uv_area(at(k), at(k + 1), uv);
        if (area * first < 0.0) return false;
        if (!(std::fabs(area) >= tolerance)) return false;
    }
    return true;
}

void trace_count(mpp_context *ctx, const char *format, int32_t count)
{
    char *buffer = static_cast<char *>(norvane_malloc(TRACE_TEXT_MAX + 1));
    if (!buffer) {
        mpp_send_plain(ctx, -1, no_memory_for_message);
        return;
    }
    std::snprintf(buffer, TRACE_TEXT_MAX + 1, format, count);
    mpp_send_plain(ctx, 0, buffer);
    norvane_free(buffer);
}

// Appends V at xyz with its face location; 0 with its id, or -5 with
// nothing left behind.
int append_point(mpp_context *ctx, norvane_cad_face *face, const double uv[2], const double xyz[3], uint32_t *vertex)
{
    mpp_vertex &v = ctx->vertices[ctx->vertex_count];
    v = mpp_vertex{};
    v.xyz[0] = xyz[0], v.xyz[1] = xyz[1], v.xyz[2] = xyz[2];
    ++ctx->vertex_count;
    const uint32_t id = static_cast<uint32_t>(ctx->vertex_count);
    if (const int status = mpp_vertex_add_face_location(ctx, id, face, uv)) {
        mpp_vertex_clear_locations(&ctx->vertices[id - 1]);
        --ctx->vertex_count;
        return status;
    }
    *vertex = id;
    return 0;
}

// Removes the last `count` elements again (their location lists freed).
void drop_last_elements(mpp_context *ctx, int32_t count)
{
    for (int32_t k = 0; k < count; ++k) {
        mpp_element &el = ctx->elements[--ctx->element_count];
        mpp_element_free_locations(ctx, &el);
        el = mpp_element{};
    }
}

// Appends the fan's n - 1 new triangles, each with a copy of e's first
// `copied` element locations; -5 with them removed again.
int append_fan_elements(mpp_context *ctx, uint32_t e, int n, uint16_t copied)
{
    mpp_element &source = *mpp_element_of(ctx, e);
    const uint16_t counts[2] = {source.location_count, source.initial_location_count};
    source.location_count = copied;
    int status = 0;
    int32_t made = 0;
    for (; made < n - 1 && status == 0; ++made) {
        ctx->elements[ctx->element_count] = mpp_element{};
        ++ctx->element_count;
        status = mpp_element_copy_locations(ctx, static_cast<uint32_t>(ctx->element_count), e);
    }
    mpp_element_of(ctx, e)->location_count = counts[0];
    mpp_element_of(ctx, e)->initial_location_count = counts[1];
    if (status) drop_last_elements(ctx, made);
    return status;
}

// Fan triangle k (corners k, k + 1, V) in element `id`: corners, the
// corner locations of its first location, owner of its copied locations.
void set_fan_triangle(mpp_context *ctx, uint32_t id, const fan_corners &f, int k, uint32_t v, uint32_t v_location)
{
    mpp_element &el = *mpp_element_of(ctx, id);
    el.vertices[0] = f.vertex[k];
    el.vertices[1] = f.vertex[(k + 1) % f.n];
    el.vertices[2] = v;
    el.vertices[3] = 0;
    el.vertex_count = 3;
    for (uint16_t j = 0; j < el.location_count; ++j) ctx->element_locations[el.locations[j]].element = id;
    mpp_element_location &first = ctx->element_locations[el.locations[0]];
    first.corner_locations[0] = f.location[k];
    first.corner_locations[1] = f.location[(k + 1) % f.n];
    first.corner_locations[2] = v_location;
    el.stamp = ctx->sweep_stamp;
}

int adjacency_add(mpp_context *ctx, uint32_t vertex, uint32_t element)
{
    const int32_t key = static_cast<int32_t>(vertex), value = static_cast<int32_t>(element);
    if (!ctx->vertex_elements) return 0;
    return multimap_insert(ctx->vertex_elements, &key, &value) ? 0 : NORVANE_STATUS_NOMEM;
}

// The split of element e into the fan around (uv, xyz): the steps common
// to the triangle and the quadrangle.
int split_into_fan(mpp_context *ctx, uint32_t e, const fan_corners &f, const double uv[2], const double xyz[3],
                   int32_t *inserted)
{
    const mpp_element &el = *mpp_element_of(ctx, e);
    const mpp_element_location &L = ctx->element_locations[el.locations[0]];
    mpp_face_info *info = L.face_info;
    if (!inside(ctx, f, uv, info->uv_tolerance)) return 0;
    if (const int status = mpp_reserve_entities(ctx, 1, 0, f.n - 1)) return status;
    uint32_t v = 0;
    if (const int status = append_point(ctx, info->face, uv, xyz, &v)) return status;
    const uint16_t copied = f.n == 4 ? 1 : mpp_element_of(ctx, e)->location_count;
    if (const int status = append_fan_elements(ctx, e, f.n, copied)) {
        mpp_vertex_clear_locations(mpp_vertex_of(ctx, v));
        --ctx->vertex_count;
        return status;
    }
    const uint32_t v_location = mpp_vertex_of(ctx, v)->locations[0];
    const uint32_t first_new = static_cast<uint32_t>(ctx->element_count - (f.n - 1) + 1);
    mpp_element &kept = *mpp_element_of(ctx, e);
    if (f.n == 4) kept.location_count = kept.initial_location_count = 1;
    set_fan_triangle(ctx, e, f, 0, v, v_location);
    for (int k = 1; k < f.n; ++k) {
        const uint32_t id = first_new + static_cast<uint32_t>(k - 1);
        mpp_element &piece = *mpp_element_of(ctx, id);
        const mpp_element &from = *mpp_element_of(ctx, e);
        piece.location_count = from.location_count;
        piece.initial_location_count = from.initial_location_count;
        piece.tag = from.tag;
        mpp_set_level(&piece.flags, mpp_level(from.flags));
        set_fan_triangle(ctx, id, f, k, v, v_location);
    }
    // e leaves the corners it no longer has.
    if (ctx->vertex_elements) {
        const int32_t value = static_cast<int32_t>(e);
        for (int k = 2; k < f.n; ++k) {
            const int32_t key = static_cast<int32_t>(f.vertex[k]);
            multimap_remove(ctx->vertex_elements, &key, &value);
        }
    }
    if (const int status = adjacency_add(ctx, v, e)) return status;
    for (int k = 1; k < f.n; ++k) {
        const uint32_t id = first_new + static_cast<uint32_t>(k - 1);
        for (int c = 0; c < 3; ++c)
            if (const int status = adjacency_add(ctx, mpp_element_of(ctx, id)->vertices[c], id)) return status;
    }
    mpp_element_quality(ctx, e);
    mpp_element_normal(ctx, e);
    for (int k = 1; k < f.n; ++k) {
        const uint32_t id = first_new + static_cast<uint32_t>(k - 1);
        mpp_element_quality(ctx, id);
        mpp_element_normal(ctx, id);
    }
    *inserted = 1;
    if (ctx->trace_level >= SPLIT_TRACE_LEVEL)
        trace_count(ctx, f.n == 4 ? "nb faces : %d\n" : "nb triangle : %d\n", ctx->element_count);
    return 0;
}

// Whether e can be split: not required, with a face location, of n corners.
bool splittable(const mpp_context *ctx, uint32_t e, int n, int locations)
{
    const mpp_element &el = ctx->elements[e - 1];
    if (mpp_level(el.flags) >= MPP_LEVEL_REQUIRED || el.vertex_count != n || el.location_count < locations) return false;
    for (int k = 0; k < locations; ++k) {
        const mpp_element_location &L = ctx->element_locations[el.locations[k]];
        if (L.kind != MPP_ELEMENT_ON_FACE || !L.face_info) return false;
    }
    return true;
}

}  // namespace

int mpp_split_triangle_at_point(mpp_context *ctx, uint32_t e, const double uv[2], const double xyz[3],
                                int32_t *inserted)
{
    *inserted = 0;
    if (!splittable(ctx, e, 3, 1)) return 0;
    if (ctx->guard_repair_changes) {
        int32_t guarded = 1;
        if (const int status = mpp_repair_guard_point(ctx, e, xyz, &guarded)) return status;
        if (!guarded) return 0;
    }
    const mpp_element &el = *mpp_element_of(ctx, e);
    const mpp_element_location &L = ctx->element_locations[el.locations[0]];
    fan_corners f{3, {el.vertices[0], el.vertices[1], el.vertices[2], 0},
                  {L.corner_locations[0], L.corner_locations[1], L.corner_locations[2], 0}};
    return split_into_fan(ctx, e, f, uv, xyz, inserted);
}

int mpp_split_quad_at_point(mpp_context *ctx, uint32_t e, const double uv[2], const double xyz[3], int32_t *inserted)
{
    *inserted = 0;
    if (!splittable(ctx, e, 4, 2)) return 0;
    const mpp_element &el = *mpp_element_of(ctx, e);
    fan_corners f{4, {el.vertices[0], el.vertices[1], el.vertices[2], el.vertices[3]}, {}};
    for (int k = 0; k < 4; ++k) {
        bool found = false;
        for (int r = 0; r < 2 && !found; ++r) {
            const mpp_element_location &L = ctx->element_locations[el.locations[r]];
            for (int c = 0; c < 3 && !found; ++c)
                if (ctx->vertex_locations[L.corner_locations[c]].vertex == f.vertex[k]) {
                    f.location[k] = L.corner_locations[c];
                    found = true;
                }
        }
        if (!found) return 0;
    }
    return split_into_fan(ctx, e, f, uv, xyz, inserted);
}
