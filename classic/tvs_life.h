// Life cycle of the classic core mesher on the workspace: `tvs_init`
// prepares the global block `tvs_glo` (the random sequence, the sampling
// table, the work stacks, the empty global curve records) and normalises the
// gradation settings; `tvs_free` releases everything the classic mesher
// holds in the block.  Both report failures only through the workspace's
// error record (source "tavor_m").
#ifndef NORVANE_CLASSIC_TVS_LIFE_H
#define NORVANE_CLASSIC_TVS_LIFE_H

#include "classicmodel/workspace.h"

// Prepares `tvs_glo` for a computation: seeds the workspace's random sequence
// with 1, fills the sampling table, releases and clears what the block held
// (every table, grid, background and 2D boundary array, the imported curves
// and the global curve records, which become empty records of 0 curves; the
// `TSMO` array and `ns` stay: they come from the session's input
// preparation), allocates the work stacks of capacity `jmax_stack` =
// max(kv2d memory / 2, 1000), prepares the triangle domain mesher's work
// arrays when the domain meshers work in memory (kv2d `communication` not 1)
// and releases any input arrays they kept, sets the count of null patches to 0 and
// normalises the gradation settings and the aspect ratio.  A failed
// allocation leaves status 2 "malloc failed: tvw->tvs_glo.<field>[count]" and
// stops; what was allocated stays for `tvs_free`.
void tvs_init(tvw *w);

// Releases what the classic mesher holds in `tvs_glo`: the tables and grids,
// the records of every patch (`TSMO`, `TC2D`, `BACKTC2D`) and the arrays
// `TC2D` and `BACKTC2D` (not `TSMO`, which the session releases), the global
// curve records, the sampling table, the work stacks, the triangle domain
// mesher's work arrays (in memory mode) and the imported curves; `ns` and every count of a freed array become 0.  Safe on a block
// that `tvs_init` never prepared (a zeroed workspace) and when called twice;
// null is accepted.  Cannot fail.
void tvs_free(tvw *w);

#endif
