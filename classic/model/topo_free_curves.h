// Free boundary curve matching of the model build (`topo_curves` 4, module
// "tavor_m").
#ifndef NORVANE_CLASSIC_MODEL_TOPO_FREE_CURVES_H
#define NORVANE_CLASSIC_MODEL_TOPO_FREE_CURVES_H

#include "classicmodel/workspace.h"

// Counts how many patch curves use each global curve number (`refc`),
// reports the census, and gathers the open curves whose number is used once
// (the free curves) into chains through their shared ends: a chain starts at
// the first free curve not yet taken and grows from its last end, each time
// with the first free curve not yet taken that has the current end.  In each
// chain two free curves with the same two ends that coincide
// (topo_identical_curves) take one number; when one, or three or more, are
// left unpaired, the ends of each are projected onto the curves of the
// chain's other patches (within `topo_eps2`): an end within `topo_eps1` of a
// curve end, on its side of the middle, merges with it (the larger point
// number replaced by the smaller everywhere); one farther inside splits the
// curve there, the new piece appended to its patch with a new number and a
// fresh fine sampling; then the chain is paired again.
//
// Failures in the workspace's error record: status 2 "malloc failed:
// %s[%d]\n", "stack overflow %d\n" (more splits than `jmax_stack`) or
// "overflow %d > %d\n" (a split in a chain that already holds every free
// curve found; the entry table grows by at most one free curve count), 4
// "*ncompo %d\n" for a split curve without its chain entry.  The model is
// left as far as it was changed.
void topo_curves_4(tvw *w);

#endif
