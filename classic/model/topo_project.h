// Projection steps of the model build (module "tavor_m"): curve ends of one
// patch that lie on the curves of another patch are merged with the curve's
// end when they fall near it, and split the curve when they fall inside it.
//
// Both steps work on the fine samplings of the curves (`xyz`, `t`, `s3d`);
// the pieces of a split curve get `refc` 0 and a fresh fine sampling over
// their own parameter range, and their global curve numbers are set by the
// curve step that follows.  Failures go to the workspace's error record; a
// failure leaves the model as far as it was changed.
#ifndef NORVANE_CLASSIC_MODEL_TOPO_PROJECT_H
#define NORVANE_CLASSIC_MODEL_TOPO_PROJECT_H

#include "classicmodel/workspace.h"

// `topo_project` 1: every curve end, taken once per point, is projected onto
// every curve of every other patch.  Within `topo_eps2` of a curve, at arc
// length at most `topo_eps1` from one of its ends, its point merges with
// that end's (the smaller point number of the two
// replaces the larger); farther inside, it splits
// the curve, unless a split of the same curve already recorded lies within
// `topo_eps1` of it along the curve, with whose point it merges.  The pieces
// of a split curve follow each other in place, in increasing parameter.
// Needs `topo_points` not 0 (status 4 "topo_project = 1 => topo_points
// should be different from 0\n"); more splits than `jmax_stack`, status 2
// "stack overflow (too many points) %d\n".
void topo_project_1(tvw *w);

// `topo_project` 5: for every target patch, the curve ends of the other
// patches are projected onto its curves (strictly within `topo_eps2`); an
// end near an end of the target curve (within `topo_eps1` on its side of the
// middle) merges with it, the larger point number replaced by the smaller
// everywhere; one inside splits the target curve.  The first piece of a
// split curve stays in place, the others are appended after the patch's
// curves, last first.  More splits than `jmax_stack`: status 2 "stack
// overflow %d\n".  At level 10 the lengths of fprintf_lengths go first.
void topo_project_5(tvw *w);

// Three information lines that help choosing `topo_eps2`: the model
// diagonal and the tolerances, the shortest curve longer than `topo_eps1`
// (1e+38 and patch and curve 0 when there is none), diag / 10000 and half the
// shortest length.
void fprintf_lengths(tvw *w);

#endif
