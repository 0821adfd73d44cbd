// Removal of the points of imported curves (red points) from a finished
// hand-over record, and the restoration of the longest edge size after it.
//
// A red point is a point of an imported curve marked 4 (5 once removed).
// `remove_redpts` swaps the edges around each red point until only the
// curve segments through it remain, then collapses it onto one of its curve
// neighbours: a triangle fewer per side, the curve running past it.  A red
// point that cannot be reduced stays and is reported with its case (1 to
// 6).  When the tavor setting `edgesizemax` is set, `restore_edgesizemax`
// then shortens the edges longer than it by swaps and, where that does not
// suffice, by moving an inner vertex of a patch towards the other end.
// Status in the workspace's error record (2: work stack overflow).
#ifndef NORVANE_CLASSIC_HANDOVER_RED_POINTS_H
#define NORVANE_CLASSIC_HANDOVER_RED_POINTS_H

#include <cstdint>

#include "classic/handover/lumora.h"
#include "classicmodel/workspace.h"

void remove_redpts(tvw *w, lumora *record);
void restore_edgesizemax(tvw *w, lumora *record);

// 1 when the normal (p2 - p1) x (p3 - p1) of the triangle has a strictly
// positive dot product with the average normal of each of its vertices.
int triangle_valid(const lumora *record, int32_t p1, int32_t p2, int32_t p3);

#endif
