// Periodic vertex ids of the classic result: every group of surface mesh
// vertices that are periodic copies of one another gets one id, from the
// session's periodic classes of faces (interior points of the patch meshes,
// copied with the same local numbers), edges (interior points of the global
// curves, paired by the orientations) and points.
#ifndef NORVANE_CLASSIC_MESH_PERIODIC_IDS_H
#define NORVANE_CLASSIC_MESH_PERIODIC_IDS_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Fills the services' `periodic_vertex_ids` (maxps entries, replacing what
// it held) and `periodic_vertex_count`.  0; -5 when memory runs out; -1 when
// the classes do not fit the mesh (a face class without members, a face
// point numbered twice, a member mesh of another size, an edge pair or an
// edge in its face without a stored orientation).
int assign_periodic_vertex_ids(tvw *w);

#endif
