// The orientation of the classic surface mesh and its counts.
//
// `tvs_surforient` gives every patch a `surforient` of 1 (keep) or -1
// (reverse) so that two patches sharing a curve run through it in opposite
// directions once reversed, the first patch of every connected group taking
// the sign of the setting `surforient` (nothing when the setting is 0).
// `assign_tvs_mesh_num` fills the workspace's mesh statistics from the
// assembled patch meshes.  Failures go to the workspace's error record
// (source "tavor_m").
#ifndef NORVANE_CLASSIC_MESH_SURFACE_ORIENTATION_H
#define NORVANE_CLASSIC_MESH_SURFACE_ORIENTATION_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Orients every patch; a patch reached from no oriented neighbour starts a
// new group with a warning.  Status 2 when memory runs out.
void tvs_surforient(tvw *w);

// `surforient` of patch is2 from that of is1 across the global curve igloc
// that both use, through the first side of each patch mesh joining the two
// ends of the curve's first element edge (its first two points; first and
// third for quadratic elements).  Sides whose ends are one point join
// nothing.  Status 5 when the first edge is
// degenerate or missing from one of the meshes.
void set_surforient(tvw *w, int32_t is1, int32_t is2, int32_t igloc);

// The mesh statistics of the workspace (`mesh_statistics`): nodes, curve
// edges, triangles and quadrangles of the domain elements (an element whose
// corners repeat a global point collapses to a triangle or counts for
// nothing), unmeshed patches.  Status 4 without patches or for an unknown
// element name.
void assign_tvs_mesh_num(tvw *w);

#endif
