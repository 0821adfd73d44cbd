// The collapse itself, once its tests have passed (mpp_collapse.cpp decides,
// mpp_collapse_perform.cpp changes the mesh).  Internal to the library.
#ifndef NORVANE_POSTPROC_MPP_COLLAPSE_INTERNAL_H
#define NORVANE_POSTPROC_MPP_COLLAPSE_INTERNAL_H

#include <cstdint>

#include "postproc/mpp_context.h"
#include "postproc/mpp_local.h"

namespace mpp_detail_collapse {

// The node map of one direction of a collapse in a quadratic mesh: the
// mid node of each side removed-w of a triangle that vanishes goes to the
// node of its side kept-w (pairs of from and to); the node of the side
// removed-kept.
struct node_map {
    mpp_local::id_list pairs;
    uint32_t side_node = 0;
    // The node's image (itself when it has none).
    uint32_t to(uint32_t node) const;
};

// The node map of the collapse of `removed` into `kept`; 0 or -5.
int build_node_map(mpp_context *ctx, uint32_t removed, uint32_t kept, node_map *map);

// Whether every quadratic element around `removed` that does not hold
// `kept` stays valid with its corner at `kept` and its nodes through the
// map.  0 or -5.
int p2_allows(mpp_context *ctx, uint32_t removed, uint32_t kept, const node_map &map, bool *allowed);

// Collapses `removed` into `kept` (the two ends of `pair`): the elements
// around `removed` take `kept`, the triangles that held both vanish, the
// mesh edges follow, duplicate mesh edges of `kept` become one.  With a node
// map (quadratic meshes) the quadratic nodes follow: the merged sides take
// the node of the side they join, nodes no element names any more are
// deleted, and the nodes of the sides on CAD edges at `kept` go back onto
// their curves; a mesh edge that goes takes its node (a wire edge's) with
// it.  collapsed_out 1 when
// done.  0, -5, or the status of the tag system or of a node placement (the
// collapse then stays made but is not counted).
int perform(mpp_context *ctx, const uint32_t pair[2], uint32_t removed, uint32_t kept, const node_map *map,
            int32_t *collapsed_out);

// The steps of perform for the quadratic nodes: every mid and centre node of
// the elements of `ball` (the elements around the removed vertex before the
// collapse); their update after it (`kept`: the kept vertex); the nodes of
// the mesh edges of `edges` (those of both ends before the collapse) that
// the collapse deleted.  0, -5 or a placement's status.
int collect_nodes(mpp_context *ctx, const mpp_local::id_list &ball, mpp_local::id_list *nodes);
int update_nodes(mpp_context *ctx, uint32_t kept, const mpp_local::id_list &ball, const node_map &map,
                 const mpp_local::id_list &nodes);
int drop_edge_nodes(mpp_context *ctx, const mpp_local::id_list &edges);

}  // namespace mpp_detail_collapse

#endif
