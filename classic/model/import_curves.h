// Import of user curves onto the classic model (module "sharesmo").
//
// The table of imported curves (`tvs_glo.import_input`) holds polylines in
// space, or, in the "is_ic_t" import format, lists of parameters on a patch
// curve.  Each point is placed on the model: on a patch boundary curve
// within `eps_importc` (kind 2, with its curve parameter), else inside the
// nearest patch (kind 3, with its uv); where a polyline passes from one
// patch to another without a common patch, the points where it crosses
// their common boundary curves are added (kind 4).  The placed points go to
// the imported-curve records `TI[1..nti]`, kept in the workspace until the
// classic data is freed, and insert_tsmo_points (classic/model/curve_split.h)
// then splits the boundary curves at them.
//
// Placing points in space uses the support triangulations
// (classic/model/supports.h), the search grids and the searches and descents
// of classic/model/projection.h, all built anew here.  Failures go only to
// the workspace's error record; warnings (a short edge, a far point, patches
// with no common curve) do not stop the import.
#ifndef NORVANE_CLASSIC_MODEL_IMPORT_CURVES_H
#define NORVANE_CLASSIC_MODEL_IMPORT_CURVES_H

#include <cstdint>

#include "classicmodel/workspace.h"

// The placed points of one imported curve while it is imported, in the
// layout of a `TI` record: kind, patch, curve, parameter, uv and xyz of
// points 1..count (`pcs`, `is`, `ic`, `t` 1-based; `uv`, `xyz` packed).
struct tsmo_import_work {
    int32_t *pcs;
    int32_t *is;
    int32_t *ic;
    double *t;
    double *uv;
    double *xyz;
};

// Imports every curve of the imported-curve table.  Without a table:
// "insert_tsmo_curves: TC = NULL (no action)\n" at classic verbosity 10, and
// nothing else.  An imported edge longer than `edgesizemax`: status 4; more
// placed points than 2 x (the largest point count) + 100: status 2 "stack
// overflow %d\n"; the errors of the supports, grids, searches and splits
// stop it with their status.
void insert_tsmo_curves(tvw *w);

// Called when the last two placed points of `work` (count - 1 and count) lie
// on different patches: unless the two points share a patch (through their
// curves' ends, their curves or their patches), the current point is set
// aside, the crossing points between the raw positions `previous` and
// `current` are appended, and the current point follows them.
void import_edge_check(tvw *w, const double previous[3], const double current[3], tsmo_import_work *work,
                       int32_t *count, int32_t capacity);

// Appends to `work` the points where the segment from A (on patch isA) to B
// (on patch isB) passes from patch to patch: the segment is bisected down to
// 1e-4 of the model diagonal, recursing through any third patch met, and
// each passage gives one point on the nearest boundary curve common to the
// two patches (none, with a warning at verbosity 10, when they have none).
void import_edge_crossing(tvw *w, const double A[3], int32_t isA, const double B[3], int32_t isB,
                          tsmo_import_work *work, int32_t *count, int32_t capacity);

#endif
