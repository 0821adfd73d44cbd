// What the files of classic/sizes/ share and nothing else reads.
#ifndef NORVANE_CLASSIC_SIZES_SIZES_INTERNAL_H
#define NORVANE_CLASSIC_SIZES_SIZES_INTERNAL_H

#include <cstdint>

#include "classicmodel/workspace.h"

// The periodic equalisation of the background map: the largest relative
// change of a size into *change.  Failures through the error record.
void tvs_periodic_equalise(tvw *w, double *change);

// The global vertex of point j of global curve c of `BACKC3D` (its
// `iglopc`, or its ends' CAD points when it has none), 0 when none.
int32_t tvs_curve_vertex(const tsmo_curve &c, int32_t j);

// The anisotropic volume gradation: the records of the background patches
// graded along the volume edges (pairs[2e], pairs[2e + 1] for e = 1..count,
// background vertices), tied to the curve sizes of `BACKC3D`; then the
// curve-end scaling of every patch.
void tvs_gradate_vol_aniso(tvw *w, const int32_t *pairs, int32_t count);

#endif
