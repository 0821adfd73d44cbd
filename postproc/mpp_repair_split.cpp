// The stored ball quality of vertices and the vertex links of the repair.
#include <cmath>
#include <cstdio>

#include "common/int_array.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair.h"

namespace {

constexpr int32_t LINK_LIST_START = 3;

}  // namespace

// Starts at 1.0 and only goes down, so a vertex without live elements gives 1.0. It reads the
// quality stored in each element and computes none, so a stale stored value would show here.
double mpp_vertex_ball_quality(mpp_context *ctx, uint32_t vertex)
{
    double q = 1.0;
    mpp_detail::any_value(ctx->vertex_elements, static_cast<int32_t>(vertex), [&](int32_t id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (mpp_element_live(el) && el.quality < q) q = el.quality;
        // False keeps the walk going, since the smallest value needs every element of the vertex.
        return false;
    });
    return q;
}

// Replaces a's links by b's links plus b itself, in both directions. With a linked to 5 and b
// linked to 7 and 8, a ends up linked to 7, 8 and b, and 5 loses its link to a. Without a map, or
// when a already links to b, nothing changes.
int mpp_link_vertices(mpp_context *ctx, uint32_t a, uint32_t b)
{
    multimap *map = ctx->intersection_pairs;
    if (!map) return 0;
    const int32_t ka = static_cast<int32_t>(a), kb = static_cast<int32_t>(b);
    if (multimap_find_value(map, ka, kb)) return 0;
    int_array *list = int_array_new(LINK_LIST_START);
    if (!list) return 0;
    int status = 0;
    // Values are gathered into the list first, so the map is not changed while it is being walked.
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
        // When a equals b the list holds a itself; the skip keeps a vertex from being linked to
        // itself.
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
               // The range test comes before the id is used as an index; ids start at 1, array
               // slots at 0.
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
