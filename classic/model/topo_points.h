// Curve end-point numbering of the classic model: the global point numbers
// `refp1`, `refp2` of the patch curves rebuilt from the 3D positions of the
// curve ends or from the order of the curves, and the topology cache files
// ("<prefix><setting prefix>-pnt1.tconf", "-prj1.tconf").
//
// End numbers: the curves of all patches, patch by patch and in curve order,
// get running numbers j = 1..M; the first end of curve j is end 2j - 1, its
// last end 2j (N = 2M ends).  An end's position is point 1 or point `np` of
// the curve's `xyz`.
//
// Cache file (text, white-space separated when read): N, the N labels, an
// empty line, K, then K entries "patch curve end parameter arc-length".
//
// The steps change only `refp1` and `refp2`.  Failures go to the workspace's
// error record (source "tavor_m"); messages are information lines.
#ifndef NORVANE_CLASSIC_MODEL_TOPO_POINTS_H
#define NORVANE_CLASSIC_MODEL_TOPO_POINTS_H

#include <cstdint>
#include <cstdio>

#include "classicmodel/workspace.h"

// Merges curve ends closer than the tolerances (`topo_eps1` within a patch,
// `topo_eps2` between patches; with `topo_points` 2 only within a patch): two
// ends get one number exactly when a chain of pairs at a distance of at most
// the tolerance joins them, the number being the smallest end number of the
// chain (numbers have gaps).  `tconf` 1 reads the labels from the "-pnt1"
// cache file instead, 2 writes them after merging.  Status 2 (memory), 3 (the
// file cannot be opened, or its name is too long), 4 (a malformed file); the
// curves then hold the end numbers.
void topo_points_1(tvw *w);

// Every curve end a point of its own: `refp1` 2j - 1, `refp2` 2j.
void topo_points_3(tvw *w);

// Each patch boundary one closed loop through its curves in order, numbered
// consecutively over the patches; a patch without curves is left alone.
void topo_points_4(tvw *w);

// Per patch: pairs every end with the nearest end not yet numbered (the
// first in search order among equals), then merges the points of ends
// strictly closer than `topo_eps1`.  No point is shared between patches.
void topo_points_5(tvw *w);

// Reads a cache file: the count (it must equal `expected`, else status 4
// "read_tconf: imax_tconf %d != %d\n"), `expected` labels into
// labels[1..expected], each in 1..`label_max`, then K in 0..`jmax_stack`
// entries, each with its patch in 1..ns, its curve in 1..`nc` of that patch,
// its end number in 1..`expected`, a finite parameter within the curve's
// [`tmin`, `tmax`] and a finite arc length; entry k goes to the k-th triple
// of `stack_ijk` (from position 3 (k - 1)), `stack_a[k]` and `stack_b[k]`,
// and K to `*entry_count`.  A file that ends early, holds a token that is not
// a number or a value out of range is status 4 "read_tconf: %s\n" naming the
// fault, and nothing of it is written (labels, stacks and the count keep
// their values).  Status 2 when its scratch arrays cannot be allocated.
void read_tconf(tvw *w, FILE *file, int32_t *labels, int32_t expected, int32_t label_max, int32_t *entry_count);

#endif
