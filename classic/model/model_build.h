// The model build of the classic core mesher: `init_mesh_cont` turns the
// patch model the session's input preparation handed over (one patch per CAD
// face, one curve per face edge, their references, ends and interior
// points) into the finished topology the curve discretization and the patch
// meshing work on.
#ifndef NORVANE_CLASSIC_MODEL_MODEL_BUILD_H
#define NORVANE_CLASSIC_MODEL_MODEL_BUILD_H

#include "classicmodel/workspace.h"

// In order, stopping at the first status left in the error record: curve
// set-up, coarse sampling, boxes and absolute settings, fine sampling (a CAD
// edge that carries support vertices gives them; the others get the fine
// sampling, written back onto the host's CAD edge as support vertices), the
// topology steps the settings select (`topo_points`, `merge_curves`,
// `topo_project`, `topo_curves`, `skeleton`), the topology maxima, the 2D
// point references, the boundary cleaning (`clean_boundary`), the short
// curve collapse (`topo_collapse` 1), the null patches, the import of the
// user curves, the renumbering, the curve cycles, the input check, the curve
// lists, the boxes and settings again, the curve directions and the point
// sizes.
//
// Failures: no patch, status 4 "init_mesh_cont: no surface must be
// meshed\n"; a switch value out of range, status 4 "init_mesh_cont:
// topo_points = %d\n" (topo_project, topo_curves); a topology step of a
// later version (topo_points 1 to 5, curve merging, topo_curves 3), status
// 4 "%s is not available in this version\n" naming it (also sent as a
// message); a skeleton file that cannot be opened, status 3; an
// intermediate file (`intermedfile` 1) that cannot be written, status 3; the
// failures of the topology steps (classic/model/topo_project.h,
// topo_free_curves.h, skeleton.h); no curve or point numbered, status 4
// "topology is not defined: ..."; memory, status 2.  The model is left as
// far as it was built; tvs_free releases it.
void init_mesh_cont(tvw *w);

#endif
