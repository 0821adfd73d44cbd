// Uniform bucket grids of the classic model, for the searches of the curve
// and point import: per patch a 2D grid over the uv polylines of its curves,
// one 3D grid over the 3D polylines of all patch curves, and one 3D grid
// over the triangles of all support triangulations.  Also the dump of a
// regular grid over the parametric box of patches as a quadrilateral mesh.
//
// One layout for the three grids: the cell counts per axis (at most 64),
// `head` of ncells + 1 entries (the records of cell c at positions head[c]
// to head[c + 1] - 1 of `list`, head[0] = 0), `list` of records of 2 or 3
// ints (patch grid (ic, k), curve grid (is, ic, k), support grid (is, it)),
// the minimum and maximum corners and the inverse of the cell size (cells
// are squares or cubes).  Cells are numbered c = nu iv + iu in 2D and
// c = (ny k + j) nx + i in 3D, from 0.  An item goes into every cell of the
// range of its bounding box; within a cell the records follow the order of
// the items (patches, curves, then segments or triangles by increasing
// index).  The grid reaches 10 per cent beyond its box along the box's
// longest axis; a box of no extent (a single point, or nothing) gets one
// cell of unit size per axis.
//
// Each build frees the grid it replaces.  Failures go only to the
// workspace's error record (source "sharesmo"); messages are information
// lines at the classic verbosity (`env.verb`).
#ifndef NORVANE_CLASSIC_MODEL_SEARCH_GRIDS_H
#define NORVANE_CLASSIC_MODEL_SEARCH_GRIDS_H

#include <cstdint>
#include <cstdio>

#include "classicmodel/workspace.h"

// The patch grid of every patch (`TSMO[is].grid_*`) over its uv box
// (`uvmin`, `uvmax`), items the segments of the curves' `uv` polylines.  No
// patch: status 4 "number of patches <= 0\n".
void build_smo2d_grid(tvw *w);

// The curve grid (`tvs_glo.smo3d_grid_*`) over the model's box (`bb_min`,
// `bb_max`), items the segments of every patch curve's `xyz` polyline
// (curves without one are skipped).
void build_smo3d_grid(tvw *w);

// The support grid (`tvs_glo.support_grid_*`) over the box of all support
// vertices, items the support triangles of every patch.
void build_support_grid(tvw *w);

// Writes to `file` in the mesh text format a grid of `gridnu` x `gridnv`
// quadrilaterals over the parametric box of each patch first..last: in
// dimension 2 its (u, v) points, in dimension 3 their points on the patch's
// face; a vertex's reference is its u column, a quadrilateral's the patch's
// face reference.  The caller opens and closes the file.
void export_grid(tvw *w, FILE *file, int32_t first, int32_t last, int32_t dimension);

#endif
