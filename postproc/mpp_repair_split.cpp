// The interior-point splits of a triangle and of a quadrangle, the stored
// ball quality of vertices and the vertex links of the repair.
#include <cmath>
#include <cstdio>

#include "common/int_array.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair.h"

namespace {

constexpr int32_t TRACE_SPLITS = 100;
constexpr int32_t LINK_LIST_START = 3;

double signed_uv_area(const double p[2], const double q[2], const double r[2])
{
    return 0.5 * ((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]));
}

const double *uv_of(const mpp_context *ctx, uint32_t location) { return ctx->vertex_locations[location].params; }

// Whether uv lies inside the uv polygon of the corner locations, away from
// its first side by the face's tolerance.
bool inside_uv(const mpp_context *ctx, const uint32_t *corners, int n, const double uv[2], double tolerance,
               bool every_side)
{
    const double first = signed_uv_area(uv_of(ctx, corners[0]), uv_of(ctx, corners[1]), uv);
    if (std::fabs(first) < tolerance) return false;
    for (int k = 1; k < n; ++k) {
        const double a = signed_uv_area(uv_of(ctx, corners[k]), uv_of(ctx, corners[(k + 1) % n]), uv);
        if (every_side && std::fabs(a) < tolerance) return false;
        if (a * first < 0.0) return false;
    }
    return true;
}

// The new vertex at xyz with one face location at uv.
int append_point(mpp_context *ctx, norvane_cad_face *face, const double uv[2], const double xyz[3], uint32_t *vertex,
                 uint32_t *location)
{
    const uint32_t id = static_cast<uint32_t>(ctx->vertex_count + 1);
    mpp_vertex &v = ctx->vertices[ctx->vertex_count];
    v = mpp_vertex{};
    v.xyz[0] = xyz[0], v.xyz[1] = xyz[1], v.xyz[2] = xyz[2];
    ++ctx->vertex_count;
    *location = static_cast<uint32_t>(ctx->vertex_location_count);
    if (const int status = mpp_vertex_add_face_location(ctx, id, face, uv)) {
        --ctx->vertex_count;
        mpp_vertex_clear_locations(&ctx->vertices[id - 1]);
        return status;
    }
    *vertex = id;
    return 0;
}

int enter_ball(mpp_context *ctx, uint32_t vertex, uint32_t element)
{
    const int32_t key = static_cast<int32_t>(vertex), value = static_cast<int32_t>(element);
    return multimap_insert(ctx->vertex_elements, &key, &value) ? 0 : NORVANE_STATUS_NOMEM;
}

void leave_ball(mpp_context *ctx, uint32_t vertex, uint32_t element)
{
    const int32_t key = static_cast<int32_t>(vertex), value = static_cast<int32_t>(element);
    multimap_remove(ctx->vertex_elements, &key, &value);
}

// A new triangle (a, b, V) made from e with the uv locations of its corners.
int append_triangle(mpp_context *ctx, uint32_t e, const uint32_t corners[3], const uint32_t locations[3])
{
    const uint32_t id = static_cast<uint32_t>(ctx->element_count + 1);
    mpp_element &fresh = ctx->elements[ctx->element_count];
    fresh = mpp_element{};
    ++ctx->element_count;
    if (const int status = mpp_element_copy_locations(ctx, id, e)) {
        --ctx->element_count;
        norvane_free(ctx->elements[id - 1].locations);
        ctx->elements[id - 1] = mpp_element{};
        return status;
    }
    mpp_element &t = *mpp_element_of(ctx, id);
    const mpp_element &source = *mpp_element_of(ctx, e);
    t.location_count = source.location_count;
    t.initial_location_count = source.initial_location_count;
    for (uint16_t k = 0; k < t.location_count; ++k) ctx->element_locations[t.locations[k]].element = id;
    mpp_element_location &first = ctx->element_locations[t.locations[0]];
    for (int k = 0; k < 3; ++k) {
        t.vertices[k] = corners[k];
        first.corner_locations[k] = locations[k];
    }
    t.vertex_count = 3;
    t.tag = source.tag;
    t.stamp = ctx->sweep_stamp;
    t.quality = static_cast<float>(mpp_element_quality(ctx, id));
    for (int k = 0; k < 3; ++k)
        if (const int status = enter_ball(ctx, corners[k], id)) return status;
    return 0;
}

void trace(mpp_context *ctx, const char *format)
{
    if (ctx->trace_level >= TRACE_SPLITS) mpp_report(ctx, 0, ctx->element_count, format, ctx->element_count);
}

// The uv location of each corner of a quadrangle: the first of its first
// two element locations' corner locations that belongs to it.
bool quad_corner_locations(const mpp_context *ctx, const mpp_element &el, uint32_t out[4])
{
    for (int k = 0; k < 4; ++k) {
        out[k] = UINT32_MAX;
        for (uint16_t r = 0; r < el.location_count && r < 2 && out[k] == UINT32_MAX; ++r)
            for (uint32_t c : ctx->element_locations[el.locations[r]].corner_locations)
                if (ctx->vertex_locations[c].vertex == el.vertices[k]) {
                    out[k] = c;
                    break;
                }
        if (out[k] == UINT32_MAX) return false;
    }
    return true;
}

int split_at_point(mpp_context *ctx, uint32_t e, const double uv[2], const double xyz[3], int32_t *inserted, int n)
{
    *inserted = 0;
    const mpp_element &el = *mpp_element_of(ctx, e);
    if (mpp_level(el.flags) == MPP_LEVEL_REQUIRED || el.location_count < 1 || el.vertex_count != n) return 0;
    const mpp_element_location &loc = ctx->element_locations[el.locations[0]];
    if (loc.kind == MPP_ELEMENT_ON_POLYGONAL_FACE || !loc.face_info) return 0;
    uint32_t locations[4];
    if (n == 3) {
        for (int k = 0; k < 3; ++k) locations[k] = loc.corner_locations[k];
    } else if (!quad_corner_locations(ctx, el, locations)) {
        return 0;
    }
    if (!inside_uv(ctx, locations, n, uv, loc.face_info->uv_tolerance, n == 4)) return 0;
    if (const int status = mpp_reserve_entities(ctx, 1, 0, n - 1)) return status;
    if (const int status = mpp_reserve_locations(ctx, 1, 0, 2 * (n - 1))) return status;
    uint32_t V = 0, lv = 0;
    norvane_cad_face *face = loc.face_info->face;
    if (const int status = append_point(ctx, face, uv, xyz, &V, &lv)) return status;
    uint32_t corners[4];
    for (int k = 0; k < n; ++k) corners[k] = mpp_element_of(ctx, e)->vertices[k];
    // New triangles first (they copy e's locations as they are), then e.
    for (int k = 1; k < n; ++k) {
        const uint32_t c[3] = {corners[k], corners[(k + 1) % n], V};
        const uint32_t l[3] = {locations[k], locations[(k + 1) % n], lv};
        if (const int status = append_triangle(ctx, e, c, l)) return status;
        if (n == 4) {
            mpp_element &t = *mpp_element_of(ctx, static_cast<uint32_t>(ctx->element_count));
            t.location_count = 1;
            t.initial_location_count = 1;
        }
    }
    mpp_element &changed = *mpp_element_of(ctx, e);
    for (int k = 2; k < n; ++k) leave_ball(ctx, corners[k], e);
    changed.vertices[2] = V;
    changed.vertices[3] = 0;
    changed.vertex_count = 3;
    mpp_element_location &first = ctx->element_locations[changed.locations[0]];
    first.corner_locations[0] = locations[0];
    first.corner_locations[1] = locations[1];
    first.corner_locations[2] = lv;
    if (n == 4) {
        changed.location_count = 1;
        changed.initial_location_count = 1;
    }
    changed.stamp = ctx->sweep_stamp;
    changed.quality = static_cast<float>(mpp_element_quality(ctx, e));
    if (const int status = enter_ball(ctx, V, e)) return status;
    *inserted = 1;
    trace(ctx, n == 3 ? "nb triangle : %d\n" : "nb faces : %d\n");
    return 0;
}

}  // namespace

double mpp_vertex_ball_quality(mpp_context *ctx, uint32_t vertex)
{
    double q = 1.0;
    mpp_detail::any_value(ctx->vertex_elements, static_cast<int32_t>(vertex), [&](int32_t id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (mpp_element_live(el) && el.quality < q) q = el.quality;
        return false;
    });
    return q;
}

int mpp_link_vertices(mpp_context *ctx, uint32_t a, uint32_t b)
{
    multimap *map = ctx->intersection_pairs;
    if (!map) return 0;
    const int32_t ka = static_cast<int32_t>(a), kb = static_cast<int32_t>(b);
    if (multimap_find_value(map, ka, kb)) return 0;
    int_array *list = int_array_new(LINK_LIST_START);
    if (!list) return 0;
    int status = 0;
    const auto collect = [&](int32_t key) {
        mpp_detail::any_value(map, key, [&](int32_t v) {
            if (!int_array_append(list, v)) status = NORVANE_STATUS_NOMEM;
            return status != 0;
        });
    };
    // a's current links go, in both directions.
    collect(ka);
    for (int32_t i = 0; !status && i < list->count; ++i) {
        const int32_t v = list->data[i];
        multimap_remove(map, &ka, &v);
        multimap_remove(map, &v, &ka);
    }
    list->count = 0;
    if (!status) collect(kb);
    if (!status && !int_array_append(list, kb)) status = NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; !status && i < list->count; ++i) {
        const int32_t v = list->data[i];
        if (v == ka) continue;
        if (!multimap_insert(map, &ka, &v) || !multimap_insert(map, &v, &ka)) status = NORVANE_STATUS_NOMEM;
    }
    int_array_free(list);
    return status;
}

int mpp_vertex_linked_on_face(mpp_context *ctx, uint32_t vertex, const void *face)
{
    if (!ctx->intersection_pairs) return 0;
    return mpp_detail::any_value(ctx->intersection_pairs, static_cast<int32_t>(vertex), [&](int32_t v) {
               if (v == static_cast<int32_t>(vertex) || v < 1 || v > ctx->vertex_count) return false;
               const mpp_vertex &linked = ctx->vertices[v - 1];
               if (!mpp_vertex_live(linked)) return false;
               for (int16_t k = 0; k < linked.location_count; ++k) {
                   const mpp_vertex_location &l = ctx->vertex_locations[linked.locations[k]];
                   if (l.kind == MPP_LOCATION_FACE && l.entity == face) return true;
               }
               return false;
           })
               ? 1
               : 0;
}

int mpp_split_triangle_at_point(mpp_context *ctx, uint32_t element, const double uv[2], const double xyz[3],
                                int32_t *inserted)
{
    return split_at_point(ctx, element, uv, xyz, inserted, 3);
}

int mpp_split_quad_at_point(mpp_context *ctx, uint32_t element, const double uv[2], const double xyz[3],
                            int32_t *inserted)
{
    return split_at_point(ctx, element, uv, xyz, inserted, 4);
}
