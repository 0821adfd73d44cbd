// Edge collapse on quadratic elements: the node map of a direction, the
// validity of the reshaped elements, and the nodes after the collapse.
#include <algorithm>

#include "postproc/mpp_collapse_internal.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_split.h"

using mpp_local::id_list;

namespace {

// A mid node put back on its CAD curve after a collapse lies at this ratio
// between the side's ends, within this relative tolerance.
constexpr double MPP_COLLAPSE_NODE_RATIO = 0.5;
constexpr double MPP_COLLAPSE_NODE_TOLERANCE = 0.05;

uint32_t node_of(const mpp_element &el, uint32_t x, uint32_t y)
{
    const int i = mpp_local::side_of(el, x, y);
    return i >= 0 ? el.mid_nodes[i] : 0u;
}

// Whether a live element of the list names the node (a mid or centre node).
bool referenced(mpp_context *ctx, const id_list &elements, uint32_t node)
{
    for (int32_t id : elements) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(el)) continue;
        if (std::find(el.mid_nodes, el.mid_nodes + el.vertex_count, node) != el.mid_nodes + el.vertex_count) return true;
        if (el.vertex_count == 4 && el.centre_node == node) return true;
    }
    return false;
}

}  // namespace

namespace mpp_detail_collapse {

uint32_t node_map::to(uint32_t node) const
{
    for (int32_t i = 0; i + 1 < pairs.size(); i += 2)
        if (static_cast<uint32_t>(pairs[i]) == node) return static_cast<uint32_t>(pairs[i + 1]);
    return node;
}

int build_node_map(mpp_context *ctx, uint32_t removed, uint32_t kept, node_map *map)
{
    map->pairs.clear();
    map->side_node = 0;
    id_list ball;
    if (!mpp_local::live_ball(ctx, removed, &ball)) return NORVANE_STATUS_NOMEM;
    for (int32_t id : ball) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (mpp_local::side_of(el, removed, kept) < 0) continue;
        map->side_node = node_of(el, removed, kept);
        if (el.vertex_count != 3) continue;
        uint32_t w = 0;
        for (int c = 0; c < 3; ++c)
            if (el.vertices[c] != removed && el.vertices[c] != kept) w = el.vertices[c];
        const uint32_t from = node_of(el, removed, w), to = node_of(el, kept, w);
        if (from != 0 && to != 0 && (!map->pairs.push(static_cast<int32_t>(from)) || !map->pairs.push(static_cast<int32_t>(to))))
            return NORVANE_STATUS_NOMEM;
    }
    return 0;
}

int p2_allows(mpp_context *ctx, uint32_t removed, uint32_t kept, const node_map &map, bool *allowed)
{
    *allowed = true;
    id_list ball;
    if (!mpp_local::live_ball(ctx, removed, &ball)) return NORVANE_STATUS_NOMEM;
    for (int32_t id : ball) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!(el.flags & MPP_QUADRATIC_ELEMENT) || mpp_local::corner_of(el, kept) >= 0) continue;
        mpp_p2_points p;
        p.n = el.vertex_count;
        if (p.n != 3 && p.n != 4) continue;
        bool complete = true;
        for (int c = 0; c < p.n; ++c) {
            const uint32_t corner = el.vertices[c] == removed ? kept : el.vertices[c];
            const uint32_t node = map.to(el.mid_nodes[c]);
            complete = complete && node != 0;
            p.corners[c] = ctx->vertices[corner - 1].xyz;
            p.mids[c] = node ? ctx->vertices[node - 1].xyz : nullptr;
        }
        p.centre = p.n == 4 && el.centre_node ? ctx->vertices[el.centre_node - 1].xyz : nullptr;
        if (!complete || (p.n == 4 && !p.centre) || mpp_p2_points_check(ctx, p, nullptr, nullptr, nullptr)) {
            *allowed = false;
            return 0;
        }
    }
    return 0;
}

int collect_nodes(mpp_context *ctx, const id_list &ball, id_list *nodes)
{
    nodes->clear();
    for (int32_t id : ball) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        for (int c = 0; c < el.vertex_count; ++c)
            if (el.mid_nodes[c] && !nodes->push_unique(static_cast<int32_t>(el.mid_nodes[c]))) return NORVANE_STATUS_NOMEM;
        if (el.vertex_count == 4 && el.centre_node && !nodes->push_unique(static_cast<int32_t>(el.centre_node)))
            return NORVANE_STATUS_NOMEM;
    }
    return 0;
}

int update_nodes(mpp_context *ctx, uint32_t kept, const id_list &ball, const node_map &map, const id_list &nodes)
{
    // The nodes of the merged sides take their images.
    for (int32_t id : ball) {
        mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(el)) continue;
        for (int c = 0; c < el.vertex_count; ++c) el.mid_nodes[c] = map.to(el.mid_nodes[c]);
        if (el.vertex_count == 3) el.centre_node = 0;
    }
    // A node no live element names any more goes: the merged sides', the
    // collapsed side's, the centre of a quadrangle that became a triangle,
    // those of the sides of a vanished triangle left without elements.
    id_list around;
    if (!mpp_local::live_ball(ctx, kept, &around)) return NORVANE_STATUS_NOMEM;
    for (int32_t node : nodes)
        if (!referenced(ctx, around, static_cast<uint32_t>(node)))
            mpp_vertex_of(ctx, static_cast<uint32_t>(node))->flags |= MPP_DELETED_VERTEX;
    if (ctx->node_elements)
        for (int32_t id : around) {
            const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
            const int slots = el.vertex_count == 4 ? 5 : el.vertex_count;
            for (int c = 0; c < slots; ++c) {
                const int32_t key = static_cast<int32_t>(c < el.vertex_count ? el.mid_nodes[c] : el.centre_node);
                if (key && !multimap_insert(ctx->node_elements, &key, &id)) return NORVANE_STATUS_NOMEM;
            }
        }
    // The nodes of the sides on CAD edges at the kept vertex go back onto
    // their curve, the sides having new ends.
    for (int32_t id : around) {
        const mpp_element element = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        for (int c = 0; c < element.vertex_count; ++c) {
            const uint32_t side[2] = {element.vertices[c], element.vertices[(c + 1) % element.vertex_count]};
            const uint32_t node = element.mid_nodes[c];
            if (node == 0 || (side[0] != kept && side[1] != kept)) continue;
            const uint32_t E = mpp_find_edge_on_cad_edge(ctx, side);
            if (!E) continue;
            int done = 0;
            if (const int status = mpp_place_edge_point(ctx, E, side[0], side[1], node, MPP_COLLAPSE_NODE_RATIO,
                                                        MPP_COLLAPSE_NODE_TOLERANCE, &done))
                return status;
        }
    }
    return 0;
}

int drop_edge_nodes(mpp_context *ctx, const id_list &edges)
{
    for (int32_t id : edges) {
        mpp_edge &edge = *mpp_edge_of(ctx, static_cast<uint32_t>(id));
        if (edge.mid_node == 0 || mpp_edge_live(edge)) continue;
        mpp_vertex_of(ctx, edge.mid_node)->flags |= MPP_DELETED_VERTEX;
        edge.mid_node = 0;
    }
    return 0;
}

}  // namespace mpp_detail_collapse
