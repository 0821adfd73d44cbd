// 2D point references of a patch: the extremities of a patch's curves carry
// the global 3D point (`refp1`, `refp2`) and the point of the patch's
// parameter domain (`ref2d`).  They differ where one 3D point is met at
// several places of the domain: the ends of a seam, a pole.
#ifndef NORVANE_CLASSIC_MODEL_POINT_REFS_H
#define NORVANE_CLASSIC_MODEL_POINT_REFS_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Gives every curve end of patch is its `ref2d` unless the input did (the
// first curve's first `ref2d` is not 0: then only `nref2d` and `npb` are
// recomputed).  A 3D point met by fewer than 4 curve ends is one 2D point,
// numbered by its rank among those points; where 4 or more ends meet, ends
// within `eps_pardom` of an earlier end (in the patch's scaled uv) share its
// number and the others get new ones.  Curves that are points in both
// spaces (equal `ref2d`, 3D length at most `topo_eps1`) are removed.  Sets
// `nref2d` and `npb` = `nref2d` + the curves' interior points.  Lists the 3D
// points that are images of several 2D points at level 30 (all of them at
// 100).  More curve ends than the integer stack can sort: status 2 "stack
// overflow %d %d\n" and the patch is unchanged.
void set_ref2dpe(tvw *w, int32_t is);

#endif
