// Helpers shared by the local mesh operators of the post-processor (edge
// swap, edge collapse, ghost vertex, tiny edge and bad element removal).
// Internal to the library.
//
// - `id_list`: a short list of ids with inline room, on the heap beyond it
//   (a ball, a set of neighbours): no allocation for the usual sizes.
// - Deleting an element or a mesh edge flags it and takes it out of the
//   adjacency maps, so that `vertex_elements` and `vertex_edges` keep listing
//   exactly the live entities around every live vertex.
// - The intersection test of a temporary triangle against the items of
//   `intersection_grid`, as the swap and the collapse make it.
#ifndef NORVANE_POSTPROC_MPP_LOCAL_H
#define NORVANE_POSTPROC_MPP_LOCAL_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/grid.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_intersect.h"

namespace mpp_local {

class id_list {
public:
    static constexpr int32_t inline_room = 32;

    id_list() = default;
    ~id_list()
    {
        if (data_ != inline_) norvane_free(data_);
    }
    id_list(const id_list &) = delete;
    id_list &operator=(const id_list &) = delete;

    // false when memory runs out (the list is unchanged).
    bool push(int32_t value)
    {
        if (count_ == capacity_ && !grow()) return false;
        data_[count_++] = value;
        return true;
    }
    bool push_unique(int32_t value) { return contains(value) || push(value); }
    bool contains(int32_t value) const { return std::find(begin(), end(), value) != end(); }
    void clear() { count_ = 0; }
    int32_t size() const { return count_; }
    int32_t operator[](int32_t i) const { return data_[i]; }
    const int32_t *begin() const { return data_; }
    const int32_t *end() const { return data_ + count_; }

private:
    bool grow()
    {
        const int32_t capacity = capacity_ * 2;
        auto *grown = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(capacity) * sizeof(int32_t)));
        if (!grown) return false;
        std::memcpy(grown, data_, static_cast<size_t>(count_) * sizeof(int32_t));
        if (data_ != inline_) norvane_free(data_);
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

    int32_t inline_[inline_room];
    int32_t *data_ = inline_;
    int32_t count_ = 0;
    int32_t capacity_ = inline_room;
};

// Every value of `key` in the map, in the map's order (a null map has none);
// false when memory runs out.
inline bool values_of(multimap *map, uint32_t key, id_list *out)
{
    out->clear();
    if (!map) return true;
    multimap_iter it;
    it.map = map;
    const int32_t k = static_cast<int32_t>(key);
    multimap_iter_begin(&it, &k);
    while (const int32_t entry = multimap_iter_next(&it))
        if (!out->push(map->values[static_cast<size_t>(entry) * map->value_width])) return false;
    return true;
}

// The values of v in the map that `live` accepts.
template <class Live>
bool live_values(multimap *map, uint32_t v, Live &&live, id_list *out)
{
    id_list all;
    if (!values_of(map, v, &all)) return false;
    out->clear();
    for (int32_t id : all)
        if (live(static_cast<uint32_t>(id)) && !out->push(id)) return false;
    return true;
}

// The live elements around v, and the live mesh edges of v.
inline bool live_ball(mpp_context *ctx, uint32_t v, id_list *out)
{
    return live_values(ctx->vertex_elements, v, [ctx](uint32_t e) { return mpp_element_live(*mpp_element_of(ctx, e)); }, out);
}

inline bool live_edges(mpp_context *ctx, uint32_t v, id_list *out)
{
    return live_values(ctx->vertex_edges, v, [ctx](uint32_t e) { return mpp_edge_live(*mpp_edge_of(ctx, e)); }, out);
}

// Position of the vertex among the element's corners, -1 when absent.
inline int corner_of(const mpp_element &el, uint32_t vertex)
{
    for (int k = 0; k < el.vertex_count; ++k)
        if (el.vertices[k] == vertex) return k;
    return -1;
}

inline bool joins(const mpp_edge &e, uint32_t a, uint32_t b)
{
    return (e.vertices[0] == a && e.vertices[1] == b) || (e.vertices[0] == b && e.vertices[1] == a);
}

// The first mesh edge of the list that joins a and b, 0 when none does.
inline uint32_t edge_joining(mpp_context *ctx, const id_list &edges, uint32_t a, uint32_t b)
{
    for (int32_t id : edges)
        if (joins(*mpp_edge_of(ctx, static_cast<uint32_t>(id)), a, b)) return static_cast<uint32_t>(id);
    return 0;
}

// The index of the side of the element that joins x and y (side i from
// corner i to corner i + 1, cyclically), -1 when none does.
inline int side_of(const mpp_element &el, uint32_t x, uint32_t y)
{
    const int n = el.vertex_count;
    for (int i = 0; i < n; ++i) {
        const uint32_t p = el.vertices[i], q = el.vertices[(i + 1) % n];
        if ((p == x && q == y) || (p == y && q == x)) return i;
    }
    return -1;
}

// The vertex's location on the CAD face nearest in uv to `near` (the later
// one on a tie, each location of a seam vertex naming one side of the seam);
// `fallback` when the vertex has none on that face.
inline uint32_t location_on_face(const mpp_context *ctx, uint32_t vertex, const void *face, const double near[2],
                                 uint32_t fallback)
{
    const mpp_vertex &v = ctx->vertices[vertex - 1];
    uint32_t best = fallback;
    double best_d2 = 0.0;
    bool found = false;
    for (int16_t k = 0; k < v.location_count; ++k) {
        const mpp_vertex_location &loc = ctx->vertex_locations[v.locations[k]];
        if (loc.kind != MPP_LOCATION_FACE || loc.entity != face) continue;
        const double du = loc.params[0] - near[0], dv = loc.params[1] - near[1];
        const double d2 = du * du + dv * dv;
        if (!found || d2 <= best_d2) {
            best = v.locations[k];
            best_d2 = d2;
            found = true;
        }
    }
    return best;
}

// The vertex's last location on a CAD face, else its first location of any
// kind, else `fallback`.
inline uint32_t last_face_location(const mpp_context *ctx, uint32_t vertex, uint32_t fallback)
{
    const mpp_vertex &v = ctx->vertices[vertex - 1];
    for (int16_t k = v.location_count; k-- > 0;)
        if (ctx->vertex_locations[v.locations[k]].kind == MPP_LOCATION_FACE) return v.locations[k];
    return v.location_count > 0 ? v.locations[0] : fallback;
}

// Flags the element deleted and takes it out of the balls of its corners.
inline void delete_element(mpp_context *ctx, uint32_t id)
{
    mpp_element &el = *mpp_element_of(ctx, id);
    el.flags |= MPP_DELETED_ELEMENT;
    const int32_t value = static_cast<int32_t>(id);
    for (int k = 0; k < el.vertex_count; ++k) {
        const int32_t key = static_cast<int32_t>(el.vertices[k]);
        multimap_remove(ctx->vertex_elements, &key, &value);
    }
}

// Flags the mesh edge deleted and takes it out of the edge lists of its ends.
inline void delete_edge(mpp_context *ctx, uint32_t id)
{
    mpp_edge &e = *mpp_edge_of(ctx, id);
    e.flags |= MPP_DELETED_EDGE;
    const int32_t value = static_cast<int32_t>(id);
    for (uint32_t v : e.vertices) {
        const int32_t key = static_cast<int32_t>(v);
        multimap_remove(ctx->vertex_edges, &key, &value);
    }
}

// Merged locations (the element locations beyond an element's first
// `initial_location_count`, shared by index between the elements merged
// together).  An element without a merged part gets a copy of its own
// locations as its merged part; `into` takes every merged location of
// `from` that it does not hold yet; `to`'s merged part becomes a copy of
// `from`'s.  0 or -5.
int start_merged_part(mpp_context *ctx, uint32_t element);
int unite_merged_parts(mpp_context *ctx, uint32_t into, uint32_t from);
int copy_merged_part(mpp_context *ctx, uint32_t from, uint32_t to);

// The element's new box entered into `intersection_grid` when there is one,
// so that later walks find it where it now lies.  0 or -5.
inline int enter_in_grid(mpp_context *ctx, uint32_t element)
{
    if (!ctx->intersection_grid) return 0;
    double lo[3], hi[3];
    mpp_element_box(ctx, element, lo, hi);
    return grid3d_insert_box(ctx->intersection_grid, lo, hi, static_cast<int32_t>(element)) ? NORVANE_STATUS_NOMEM : 0;
}

// The triangle (corners) as a temporary element appended after the last
// one (the caller reserved room for it), with its normal, against every
// item of the grid cells its box covers: elements that are live and that
// `skip_element` does not leave out go through mpp_element_pair_test, live
// wire mesh edges that `skip_edge` does not leave out through
// mpp_element_wire_edge_test.  true when one of them answers non-zero.  The
// element count and the record after it are as they were on return.
template <class SkipElement, class SkipEdge>
bool temporary_triangle_hits(mpp_context *ctx, const uint32_t corners[3], SkipElement &&skip_element,
                             SkipEdge &&skip_edge)
{
    const uint32_t temp = static_cast<uint32_t>(ctx->element_count + 1);
    mpp_element &el = ctx->elements[temp - 1];
    el = mpp_element{};
    std::copy(corners, corners + 3, el.vertices);
    el.vertex_count = 3;
    ++ctx->element_count;
    mpp_element_normal(ctx, temp);
    const double tol = MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal;
    double lo[3], hi[3];
    mpp_element_box(ctx, temp, lo, hi);
    const grid3d *grid = ctx->intersection_grid;
    grid3d_box_iter it;
    it.grid = grid;
    grid3d_box_iter_begin(&it, lo, hi);
    bool hit = false;
    while (!hit) {
        const int32_t entry = grid3d_box_iter_next(&it);
        if (!entry) break;
        const int32_t item = grid->items[entry];
        if (item > 0) {
            const uint32_t other = static_cast<uint32_t>(item);
            if (other == temp || !mpp_element_live(*mpp_element_of(ctx, other)) || skip_element(other)) continue;
            hit = mpp_element_pair_test(ctx, other, temp, tol) != 0;
        } else if (item < 0) {
            const uint32_t edge = static_cast<uint32_t>(-item);
            if (!mpp_edge_live(*mpp_edge_of(ctx, edge)) || skip_edge(edge)) continue;
            hit = mpp_element_wire_edge_test(ctx, temp, edge, tol) != 0;
        }
    }
    --ctx->element_count;
    ctx->elements[temp - 1] = mpp_element{};
    return hit;
}

}  // namespace mpp_local

#endif
