// Listings of the classic patch model while it is built: the numbering
// listing (information lines), the patch listing (a text stream) and the
// diagram of one patch's parametric domain (a 2D mesh file at the
// workspace's file name, every curve an edge between its two ends).
#ifndef NORVANE_CLASSIC_DEBUG_MODEL_LISTINGS_H
#define NORVANE_CLASSIC_DEBUG_MODEL_LISTINGS_H

#include <cstdint>
#include <cstdio>

struct tvw;

// Sends, through the workspace's message function, the local patch, curve
// and end numbers against the global surface, curve and point numbers:
// two lines per curve (first end `refp1`, last end `refp2`).
void tvs_numbering_listing(tvw *w);

// Writes the patches of `TSMO` with their curves and interior points to
// `file` (opened and closed by the caller).  A failed write is status 3.
void write_pardom(tvw *w, FILE *file);

// Writes the diagram of patch `is` to the file named in the workspace's
// file-name buffer: vertex slots for at most ten curve ends per extremity
// point (further ends take vertex 1), one edge per curve with the curve
// number as reference.  Status 3 when the file cannot be opened or written,
// 2 when the work arrays cannot be allocated.
void write_pardom_diagram(tvw *w, int32_t is);

// The intermediate files of the model build (setting `intermedfile` 1),
// names under the workspace's directory prefix.  `after_import` 0: the
// sampled curves ("intermed-all-smo-3d.mesh" when the setting `refs` is 0,
// else "intermed-<refs>-smo-<2|3>d.mesh" for the first patch of that face);
// 1: the same with "-smo-import-", then "intermed-pardom.txt" and, for the
// `refs` patch, "intermed-<refs>-pardom-diagram.mesh".  Nothing when no
// patch has the face `refs`.  Failures in the error record.
void write_model_files(tvw *w, int32_t after_import);

#endif
