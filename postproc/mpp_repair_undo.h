// The copy of a post-processing context's mesh that lets the intersection
// repair undo a round: the vertices, edges and elements with their location
// lists and locations, the incidence maps, the vertex links and the
// operators' counters, and the stored ball quality of every vertex at the
// copy.  Internal to the library.
#ifndef NORVANE_POSTPROC_MPP_REPAIR_UNDO_H
#define NORVANE_POSTPROC_MPP_REPAIR_UNDO_H

#include <cstdint>

#include "postproc/mpp_context.h"

struct mpp_mesh_snapshot {
    int32_t vertex_count, vertex_location_count;
    int32_t edge_count, edge_location_count;
    int32_t element_count, element_location_count;
    mpp_vertex *vertices;  // each with a location list of its own (owned)
    mpp_vertex_location *vertex_locations;
    mpp_edge *edges;  // each with its own lists (owned)
    mpp_edge_location *edge_locations;
    mpp_element *elements;  // each with its own location list (owned)
    mpp_element_location *element_locations;
    multimap *vertex_edges, *vertex_elements, *intersection_pairs;
    uint32_t swap_count, collapse_count, ghost_removed_count, inserted_vertex_count, folding_count, pinch_count;
    // The smallest stored quality of the live elements around each vertex
    // (1 when none is smaller), per vertex id - 1.
    float *ball_quality;
};

// A copy of the context's mesh, or null without memory.
mpp_mesh_snapshot *mpp_snapshot_take(const mpp_context *ctx);

// Puts the context's mesh back as it was at the copy, which it consumes
// (freed in every case).  The intersection grid is emptied and filled
// anew, on its own cells, and the faces' uv search grids are dropped (made
// again on first use): the grids held entries of what the undone changes
// made.  0, or -5 when the fill runs out of memory (the mesh is put back
// all the same; the context has no intersection grid then).
int mpp_snapshot_restore(mpp_context *ctx, mpp_mesh_snapshot *snapshot);

void mpp_snapshot_free(mpp_mesh_snapshot *snapshot);

#endif
