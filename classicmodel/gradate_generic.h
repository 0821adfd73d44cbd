// Size gradation on a graph of points: along every edge of the workspace's
// edge stack (`share_glo`, filled by `stock_a`), the ratio of the two end
// sizes must not exceed what the gradation g allows over the edge's length
// measured in the size field (a geometric size variation between the ends).
// The larger end of an offending edge shrinks (or, when it is fixed, the
// smaller end grows), iteration after iteration, until no edge exceeds the
// goal or 500 iterations have passed.
//
// Sizes h[1..n] (a size not above 0 disables the edges at its point), edge
// lengths L[1..edges] in stack order, and optionally fixed[1..n]: 0 free, 1
// fixed, 2 enlarged by an earlier pass (set here).  Memory exhaustion is
// status 2 in the error record; the sizes then keep their values.
#ifndef NORVANE_CLASSICMODEL_GRADATE_GENERIC_H
#define NORVANE_CLASSICMODEL_GRADATE_GENERIC_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Grades h with `env.gradation` as goal (raised to 1.01 in `env` when
// below), unless `tvsenv.gradation_iterations` is 0.  A fixed larger end
// enlarges the smaller one unless `sizes.prioritize_small_edges` is on.
// Returns the number of completed iterations.
int32_t gradate_generic(tvw *w, double *h, int32_t *fixed, int32_t n, const double *L);

// The same with `sizes.volume_gradation` as goal on n workspace points
// followed by `extra` points (h has n + extra sizes; the caller gathers and
// writes back the sizes of the extra points, which are never fixed).  A
// fixed larger end always enlarges the smaller one.  *change receives the
// largest |factor - 1| applied.
int32_t gradate_generic_edges(tvw *w, double *h, int32_t n, int32_t extra, int32_t *fixed, const double *L,
                              double *change);

// Reports the gradation that a field of per-edge values already has, as a
// histogram of the ratio of the smallest to the largest value at each point.
void gradate_print(tvw *w, const double *values, int32_t n);

#endif
