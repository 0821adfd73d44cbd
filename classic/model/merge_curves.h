// Curve merging at smooth junctions: in every patch, each chain of curves
// joined only at points where the boundary continues within
// `angle_merge_curves` degrees of straight on, and that no third curve end
// touches in any patch, becomes one composite curve (`iccad` -1) that keeps
// its pieces as subcurves.
//
// A composite curve of L pieces copies the record of its first piece, runs
// from the chain's first point to its last, has `tmin` 0 and `tmax` L, the
// parameter reaching i at the end of piece i, and cumulated `s2d`, `s3d`;
// subcurve i holds the piece's `iccad` (negated for a piece traversed
// reversed) and its `tmin`, `tmax`.  `iglopc` and `carte` are left null.  The
// composite curves come after the unmerged curves of their patch.
//
// The chain list is kept in the workspace stack `stack_ijk`: signed curve
// numbers (+c forward from `refp1`, -c reversed), each chain closed by 0.
// Failures go to the workspace's error record (source "tavor_m"); the step
// stops at the first one, the patches already merged staying merged and the
// patch being merged left as it was.
#ifndef NORVANE_CLASSIC_MODEL_MERGE_CURVES_H
#define NORVANE_CLASSIC_MODEL_MERGE_CURVES_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Classifies every point (flag 1 a corner, 0 a smooth junction) and merges
// the chains of every patch with a smooth junction.  Status 2 "malloc
// failed: %s[%d]\n" (memory) or "stack overflow %d %d\n" (a patch with more
// curves than the work stack holds).
void topo_merge_curves(tvw *w);

// Replaces the chains of patch `is` by composite curves; `angular` holds the
// point flags, indexed by point number.
void topo_merge_patch_curves(tvw *w, int32_t is, const int32_t *angular);

// Appends to the chain list (`*length` entries of `stack_ijk` so far) the
// chain that starts with curve `ic` of patch `is`, closed by 0, clearing the
// marks (`marks[ic]` non-zero: not yet in a chain) of its curves.
void topo_merge_chain(tvw *w, int32_t is, int32_t ic, const int32_t *angular, int32_t *marks, int32_t *length);

#endif
