// The meshing passes of the classic core mesher: `tvs_mesh` runs one pass
// (or the first pass and the gradation passes sized on the previous one);
// `generate_mesh` makes a pass: the model, the global curves and the patch
// boundaries, every patch meshed in its parameter domain one after the
// other, the global numbering of the patch mesh points and the assembly of
// the surface mesh's vertex table by `MapMeshes`.
//
// Failures go to the workspace's error record (source "tavor_m").  A patch
// that fails to mesh does not end the pass: it is reported (message 8001
// with the CAD face as its datum), kept empty with its error code as its
// `status`, and the pass goes on.  On a periodic model the first patch of
// each class of faces is meshed and the others take copies of its mesh.
// With `coincident` set (and no periodicity) the coincident edges of the
// patch meshes are repaired after the meshing.  The curves come from the
// line mesher context of the services (tarnel_line_mesher_curves) unless the
// classic mesher discretizes them itself (`use_deprecated_lineic_mesher`).
// Not available in this version (code 4 "%s is not available in this
// version\n"): the boundary check rounds of the classic mesher's own curves
// at positive counts; the curves of the line mesher without a line mesher
// context (code 1).
#ifndef NORVANE_CLASSIC_MESH_MESH_PASS_H
#define NORVANE_CLASSIC_MESH_MESH_PASS_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Marks a position of `vertices_xyz` that no curve or face gave yet.
constexpr double tvs_unset_position = 1e38;

// The vertex table of the surface mesh from the numbered patch meshes:
// `vertices_xyz` (curve points from `C3D`, so that patches sharing a curve
// share its vertices exactly; the other points evaluated on their face),
// `vertices_refp` (the model points' references, the imposed interior
// points' references, else 0) and, with the setting `decim`, `sizemap`.
// The vertex of a degenerate quadrangle group is placed again on its face.
void MapMeshes(tvw *w);

// Meshes patch is (the boundary counts already set): its 2D mesh in
// `TC2D[is].ms2d` and `status` 0, or, on failure, reported, emptied, with
// the error code as `status`, the error cleared; an interruption (code 8)
// stays in the error record.
void generate_mesh_patch(tvw *w, int32_t is);

// One meshing pass (above).
void generate_mesh(tvw *w);

// The meshing passes and the progress messages (code 9001); then, on a
// periodic model, the periodic vertex ids, else with the setting
// `coincident` the repair of coincident edges and the vertex table again.
void tvs_mesh(tvw *w);

#endif
