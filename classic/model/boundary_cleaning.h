// Boundary cleaning and null patches.  A patch can be meshed only when its
// boundary, seen as a graph whose nodes are the patch's 2D extremity points
// (`ref2d`) and whose edges are its curves, is a set of cycles: every node
// of valency 2.  The cleaning works on the workspace's integer stacks
// (`stack_ijk`, `stack2_ijk`, `stack3_ijk`, capacity `jmax_stack`).
// Failures go to the workspace's error record (source "tavor_m"); stack
// overflows are not failures: they are reported at level 10 and the patch is
// left as it is.
#ifndef NORVANE_CLASSIC_MODEL_BOUNDARY_CLEANING_H
#define NORVANE_CLASSIC_MODEL_BOUNDARY_CLEANING_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Removes, for each node of a valency other than 0 and 2 in turn, the
// shortest closed loop of curves through it (2D lengths, the last `s2d`),
// then renumbers the nodes left.  `*ok` is 1 when every node had valency 2
// (the patch is untouched) or when the nodes do not fit the stack (overflow
// A), else 0.  Status 2 when the new curve array cannot be allocated (the
// patch keeps its curves).
void clean_boundary(tvw *w, int32_t is, int32_t *ok);

// Closes the slits of patch is: two dangling nodes (valency 1) whose curve
// ends are the same global point, and no third one there, are joined by a
// new two-point curve of number `topo_iglocmax` + 1 (incremented), `iccad`
// -1, range [0, 1], between the two curve ends.  Status 2 when memory runs
// out (the patch keeps its curves).
void clean_boundary_single(tvw *w, int32_t is);

// Counts and reports the null patches: no curve, or every curve a point
// (equal ends, 3D length at most `topo_eps1`).  The count goes to the mesh
// statistics; each is reported at level 10, and a periodic face at every
// level.  Null patches stay in the model.
void find_null_patches(tvw *w);

#endif
