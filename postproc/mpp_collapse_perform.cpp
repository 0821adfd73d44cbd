// Edge collapse: the change of the mesh once the tests have passed.
#include <algorithm>
#include <cstring>

#include "norvane/tags.h"
#include "postproc/mpp_collapse_internal.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_local.h"
#include "postproc/mpp_prepare.h"

using mpp_local::id_list;

namespace {

// The entry of a quadrangle's second location record (corners 0, 2, 3)
// that holds corner `position`, -1 for corner 1.
int second_record_entry(int position) { return position == 0 ? 0 : (position == 2 ? 1 : (position == 3 ? 2 : -1)); }

// In one element location record, the entry `entry` (the location of the
// removed vertex) becomes the kept vertex's location on the record's face.
void relocate_corner(mpp_context *ctx, uint32_t record, int entry, uint32_t kept)
{
    mpp_element_location &loc = ctx->element_locations[record];
    if (entry < 0 || loc.kind != MPP_ELEMENT_ON_FACE || !loc.face_info) return;
    const uint32_t old = loc.corner_locations[entry];
    const uint32_t fallback = mpp_local::last_face_location(ctx, kept, old);
    loc.corner_locations[entry] = mpp_local::location_on_face(ctx, kept, loc.face_info->face,
                                                              ctx->vertex_locations[old].params, fallback);
}

bool face_records(const mpp_context *ctx, const mpp_element &el, int n)
{
    if (el.initial_location_count < n || el.location_count < n) return false;
    for (int i = 0; i < n; ++i)
        if (ctx->element_locations[el.locations[i]].kind != MPP_ELEMENT_ON_FACE) return false;
    return true;
}

// A triangle that held both ends: it vanishes, and its third corner with it
// when no other element holds that corner.
void vanish(mpp_context *ctx, uint32_t id, uint32_t r, uint32_t k)
{
    const mpp_element el = *mpp_element_of(ctx, id);
    mpp_local::delete_element(ctx, id);
    for (int c = 0; c < 3; ++c) {
        const uint32_t w = el.vertices[c];
        if (w == r || w == k) continue;
        id_list left, edges;
        if (!mpp_local::live_ball(ctx, w, &left) || left.size() > 0) continue;
        mpp_vertex_of(ctx, w)->flags |= MPP_DELETED_VERTEX;
        if (!mpp_local::live_edges(ctx, w, &edges)) continue;
        for (int32_t e : edges) mpp_local::delete_edge(ctx, static_cast<uint32_t>(e));
    }
}

// A quadrangle that held both ends becomes the triangle of its other
// corners: corner r goes (k takes its place when it comes first), the mid
// node of the side r-k goes, and its one location lists the vertex locations
// of its new corners in their new order.
void quad_to_triangle(mpp_context *ctx, uint32_t id, uint32_t r, uint32_t k)
{
    mpp_element &el = *mpp_element_of(ctx, id);
    const int side = mpp_local::side_of(el, r, k);
    const bool records = face_records(ctx, el, 2);
    uint32_t location_at[4] = {0, 0, 0, 0};
    if (records) {
        const mpp_element_location &first = ctx->element_locations[el.locations[0]];
        const mpp_element_location &second = ctx->element_locations[el.locations[1]];
        std::copy(first.corner_locations, first.corner_locations + 3, location_at);
        location_at[3] = second.corner_locations[2];
    }
    const int pk = mpp_local::corner_of(el, k);
    uint32_t corners[3], locations[3];
    int m = 0;
    bool placed = false;
    for (int c = 0; c < 4; ++c) {
        const uint32_t w = el.vertices[c] == r ? k : el.vertices[c];
        if (w == k && placed) continue;
        placed = placed || w == k;
        corners[m] = w;
        locations[m] = location_at[w == k ? pk : c];
        ++m;
    }
    std::copy(corners, corners + 3, el.vertices);
    el.vertices[3] = 0;
    for (int i = side; i < 3; ++i) el.mid_nodes[i] = el.mid_nodes[i + 1];
    el.mid_nodes[3] = 0;
    el.vertex_count = 3;
    if (!records) return;
    std::copy(locations, locations + 3, ctx->element_locations[el.locations[0]].corner_locations);
    // The second record goes; the merged part moves up one place.
    std::memmove(el.locations + 1, el.locations + 2, static_cast<size_t>(el.location_count - 2) * sizeof(uint32_t));
    --el.location_count;
    el.initial_location_count = 1;
}

// A triangle or quadrangle holding r and not k: k takes r's place, in its
// corners and in each of its location records.
void replace_corner(mpp_context *ctx, uint32_t id, uint32_t r, uint32_t k)
{
    mpp_element &el = *mpp_element_of(ctx, id);
    const int position = mpp_local::corner_of(el, r);
    el.vertices[position] = k;
    if (el.location_count < 1) return;
    if (position <= 2) relocate_corner(ctx, el.locations[0], position, k);
    if (el.vertex_count == 4 && el.initial_location_count >= 2 && el.location_count >= 2)
        relocate_corner(ctx, el.locations[1], second_record_entry(position), k);
}

// Step 18: the mesh edges of r follow it into k when the pair is a mesh
// edge (a CAD edge or a wire), and go otherwise.
int move_edges(mpp_context *ctx, uint32_t r, uint32_t k, bool on_mesh_edge)
{
    id_list edges;
    if (!mpp_local::live_edges(ctx, r, &edges)) return NORVANE_STATUS_NOMEM;
    const int32_t key_k = static_cast<int32_t>(k);
    for (int32_t id : edges) {
        const uint32_t e = static_cast<uint32_t>(id);
        if (!on_mesh_edge) {
            mpp_local::delete_edge(ctx, e);
            continue;
        }
        mpp_edge &edge = *mpp_edge_of(ctx, e);
        for (uint32_t &v : edge.vertices)
            if (v == r) v = k;
        if (edge.vertices[0] == edge.vertices[1]) {
            mpp_local::delete_edge(ctx, e);
        } else if (!multimap_insert(ctx->vertex_edges, &key_k, &id)) {
            return NORVANE_STATUS_NOMEM;
        }
    }
    return 0;
}

// Step 19: two live mesh edges of k joining the same vertices become the
// first, with the higher level and the tag of both.
int merge_duplicate_edges(mpp_context *ctx, uint32_t k)
{
    id_list edges;
    if (!mpp_local::live_edges(ctx, k, &edges)) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < edges.size(); ++i) {
        mpp_edge &first = *mpp_edge_of(ctx, static_cast<uint32_t>(edges[i]));
        if (!mpp_edge_live(first)) continue;
        for (int32_t j = i + 1; j < edges.size(); ++j) {
            mpp_edge &second = *mpp_edge_of(ctx, static_cast<uint32_t>(edges[j]));
            if (!mpp_edge_live(second) || !mpp_local::joins(second, first.vertices[0], first.vertices[1])) continue;
            mpp_raise_level(&first.flags, mpp_level(second.flags));
            if (second.tag != 0 && second.tag != first.tag) {
                if (first.tag == 0) {
                    first.tag = second.tag;
                } else if (ctx->tag_system && (ctx->option_flags & MPP_TAG_ON_COLLISION)) {
                    const int32_t tags[2] = {static_cast<int32_t>(first.tag), static_cast<int32_t>(second.tag)};
                    int32_t composite = 0;
                    if (const int status = norvane_tag_system_get_composite_tag(ctx->tag_system, tags, 2, &composite))
                        return status;
                    first.tag = static_cast<uint32_t>(composite);
                }
            }
            mpp_local::delete_edge(ctx, static_cast<uint32_t>(edges[j]));
        }
    }
    return 0;
}

}  // namespace

namespace mpp_detail_collapse {

int perform(mpp_context *ctx, const uint32_t pair[2], uint32_t r, uint32_t k, const node_map *map,
            int32_t *collapsed_out)
{
    id_list edges;
    if (!mpp_local::live_edges(ctx, r, &edges)) return NORVANE_STATUS_NOMEM;
    const bool on_mesh_edge = mpp_local::edge_joining(ctx, edges, pair[0], pair[1]) != 0;
    id_list ball;
    if (!mpp_local::live_ball(ctx, r, &ball)) return NORVANE_STATUS_NOMEM;
    // The quadratic nodes and the mesh edges of both ends, before the change.
    id_list nodes, both_edges;
    if (map) {
        if (const int status = collect_nodes(ctx, ball, &nodes)) return status;
        if (!mpp_local::live_edges(ctx, k, &both_edges)) return NORVANE_STATUS_NOMEM;
        for (int32_t e : edges)
            if (!both_edges.push_unique(e)) return NORVANE_STATUS_NOMEM;
    }
    // Step 17.
    for (int32_t id : ball) {
        const uint32_t e = static_cast<uint32_t>(id);
        const mpp_element &el = *mpp_element_of(ctx, e);
        const bool with_k = mpp_local::corner_of(el, k) >= 0;
        if (with_k && el.vertex_count == 3) {
            vanish(ctx, e, r, k);
            continue;
        }
        if (with_k)
            quad_to_triangle(ctx, e, r, k);
        else
            replace_corner(ctx, e, r, k);
        mpp_element_quality(ctx, e);
        mpp_element_normal(ctx, e);
    }
    // Step 18.
    mpp_vertex_of(ctx, r)->flags |= MPP_DELETED_VERTEX;
    if (const int status = move_edges(ctx, r, k, on_mesh_edge)) return status;
    if (const int status = merge_duplicate_edges(ctx, k)) return status;
    // Step 20: the moved elements join the ball of k and the next sweep.
    const int32_t key_k = static_cast<int32_t>(k);
    for (int32_t id : ball) {
        mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(el)) continue;
        el.stamp = ctx->sweep_stamp;
        if (!multimap_insert(ctx->vertex_elements, &key_k, &id)) return NORVANE_STATUS_NOMEM;
        if (const int status = mpp_local::enter_in_grid(ctx, static_cast<uint32_t>(id))) return status;
    }
    // Step 21.
    if (map) {
        if (const int status = update_nodes(ctx, k, ball, *map, nodes)) return status;
        if (const int status = drop_edge_nodes(ctx, both_edges)) return status;
    }
    ++ctx->collapse_count;
    *collapsed_out = 1;
    return 0;
}

}  // namespace mpp_detail_collapse
