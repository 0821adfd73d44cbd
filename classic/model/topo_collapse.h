// Two operations of the model build on the global numbering of the patch
// curves, before the renumbering: the collapse of short curves and the
// largest curve and extremity numbers.  Failures go to the workspace's error
// record (source "tavor_m").
#ifndef NORVANE_CLASSIC_MODEL_TOPO_COLLAPSE_H
#define NORVANE_CLASSIC_MODEL_TOPO_COLLAPSE_H

#include "classicmodel/workspace.h"

// Removes every global curve shorter (3D length, the last `s3d`) than
// `eps_collapse` from all the patches that use it and merges its two end
// points into one: the end kept is the one where two incident curves leave
// closest to one direction (largest dot product of unit tangents; an end
// with fewer than two incident curves counts -1, ties keep the first end).
// The patch-local numbers of the merged ends become one and stay contiguous.
// Status 2 "stack overflow (too many curves) %d\n" when the short or
// incident curves do not fit the stack, 5 when a copy of a short curve names
// neither end as the kept point, 2 when memory runs out.
void topo_collapse(tvw *w);

// `topo_iglocmax` := the largest `refc`, `topo_iglopemax` := the largest
// `refp1` or `refp2` over all patch curves (0 when there is none); when a
// topology step is switched on (`topo_points`, `topo_project`, `topo_curves`
// or a `skeleton` file), every curve's `igloccad` takes its `refc` first.
void set_topo_max(tvw *w);

#endif
