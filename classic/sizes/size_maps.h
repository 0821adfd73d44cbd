// The size maps of the classic road.
//
// Sizes live in three places: at the CAD points (`tvs_glo.carte_extrem`),
// along the global curves (their `carte`) and, on every pass after the
// first, at the vertices of the background mesh built from the previous
// pass's patch meshes (`tvs_glo.backmap`, with `backflags` marking the sizes
// that gradation keeps).  1e38 is the absence of a size; the host's size
// functions answer -1e38 when they have none.  Every function reports its
// failures through the workspace's error record (source "tavor_m"): 2 memory,
// 3 file, 4 data, 1 a failing routine or a missing service (named in the
// text), 97 the curve-size transfer of the surface gradation.
#ifndef NORVANE_CLASSIC_SIZES_SIZE_MAPS_H
#define NORVANE_CLASSIC_SIZES_SIZE_MAPS_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Absence of a size, and the host's answer when it has none.
constexpr double tvs_no_size = 1e38;
constexpr double tvs_host_no_size = -1e38;

// ---- Settings ------------------------------------------------------------------

// Turns the relative and unset size settings into absolute ones once the
// model's box (`tvs_glo.diagonal`, `bb_min`, `bb_max`) is known, and derives
// `lambdac`, `lambdas`, `kappamin` and the angle terms (`w->sizes`).  Values
// already set win.  Never fails.
void compute_env(tvw *w);

#endif
