// The two size rules that look through the volume the surface encloses,
// both through the volume mesher library, each on a private core context
// whose messages are dropped.
//
// Volume gradation: the nodes of the current mesh are filled with
// tetrahedra (before any boundary recovery, the nodes being only vertices),
// and every tetrahedron edge between two nodes that is not a surface mesh
// edge becomes a gradation edge through the volume.
//
// Volume proximity: the current surface mesh goes to a proximity session,
// whose size per vertex, scaled by volume_proximity_ratio (and never below
// min_size), lowers the node sizes.  A failing computation is a warning, not
// a failure.
//
// Node numbers handed to the volume mesher count from 1 (vertex k + 1 is
// node k).  Everything runs on the thread that calls the meshing driver.
#ifndef NORVANE_SIZING_VOLUME_SIZES_H
#define NORVANE_SIZING_VOLUME_SIZES_H

#include <cstdint>

#include "common/hash.h"
#include "norvane/kelvo.h"
#include "norvane/mesh.h"
#include "norvane/proximity.h"
#include "process/process.h"
#include "process/process_cad.h"

// A private core context whose messages are dropped (banner off), and what
// lives on it; the destructor deletes everything.  open: 0 or -5.
struct volume_private_context {
    norvane_context *context = nullptr;
    norvane_mesh *meshes[2] = {nullptr, nullptr};
    norvane_kelvo_session *volume = nullptr;
    norvane_proximity_session *proximity = nullptr;
    ~volume_private_context();
    int open();
};

// n points (xyz packed) as a surface mesh of vertices only, with the three
// unit points after them and one triangle on those: 0, a core status or -5.
int point_cloud_mesh(norvane_context *context, const double *xyz, int32_t n, norvane_mesh **mesh);

// The node pairs (unordered, numbered from 1) joined through the volume:
// 0, the volume mesher's status after "UNABLE TO PROCESS VOLUMIC
// GRADATION\n", a core status, or -5.  *pairs (the caller releases it with
// hash_free) is null after a failure.
int volume_gradation_edges(tarnel_process_cad *model, pair_hash **pairs);

// The nodes as a surface mesh of vertices only, with the three unit points
// after them and one triangle on those: 0 or -5.
int volume_point_mesh(tarnel_process_cad *model, norvane_context *context, norvane_mesh **mesh);

// The pairs of the volume mesh's tetrahedron edges (A, B), (B, C), (C, D),
// (D, A) between nodes that are not surface mesh edges (sides of face
// elements and polygonal faces, wire segments): 0, a core status or -5.
int volume_gradation_pairs(tarnel_process_cad *model, norvane_mesh *volume, pair_hash **pairs);

// Lowers the node sizes to the proximity sizes: 0 (also when the
// computation fails, with a warning), a core status or -5.
int model_volume_proximity(tarnel_process_cad *model);

// The current surface mesh: the nodes, the wires' segments as edges, the
// faces' own elements as triangles (quadrangles split, reversed on a face of
// negative orientation, degenerate ones left out) and the polygonal faces.
// 0, a core status or -5.
int proximity_surface_mesh(tarnel_process_cad *model, norvane_mesh *mesh);

// What the proximity size p (<= 0: halve) makes of a node's record, with
// ratio r and floor m (model_volume_proximity's rule).  0 or an
// intersection's status.
int proximity_lower_size(const tarnel_process_params *params, double p, aniso_size *record);

#endif
