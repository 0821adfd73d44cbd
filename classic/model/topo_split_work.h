// Shared work of the projection and free-curve steps of the model build:
// the nearest segment of a curve's 3D polyline, the replacement of a point
// number in every patch curve, the copy of a curve record into a split piece
// and the fresh sampling of the pieces.  Failures go to the workspace's
// error record (source "tavor_m").
#ifndef NORVANE_CLASSIC_MODEL_TOPO_SPLIT_WORK_H
#define NORVANE_CLASSIC_MODEL_TOPO_SPLIT_WORK_H

#include <cstdint>

#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"

// The projection of a point on a polyline: squared distance, the segment k
// (1..np - 1) and the parameter along it in [0, 1].
struct polyline_foot {
    double d2;
    int32_t k;
    double lambda;
};

// The segment of the curve's `xyz` nearest to x, the first one on ties (a
// later segment must be strictly nearer; the search starts at 1e38).  A
// curve of fewer than two points gives d2 1e38 and k 0.
polyline_foot nearest_segment(const tsmo_curve &c, const double x[3]);

// The curve parameter and the 3D arc length of a foot (`t`, `s3d` at k and
// k + 1 interpolated by lambda); a curve without `t` gives tmin.
double foot_parameter(const tsmo_curve &c, const polyline_foot &f);
double foot_arc_length(const tsmo_curve &c, const polyline_foot &f);

// The curve's 3D length (`s3d` at its last point; 0 without points).
double curve_length(const tsmo_curve &c);

// The squared distance from x to the curve's box of points (0 inside):
// a lower bound of nearest_segment's d2, used to skip far curves.
struct curve_box {
    double lo[3];
    double hi[3];
};
curve_box polyline_box(const tsmo_curve &c);
double box_distance2(const curve_box &b, const double x[3]);

// Position of the first (end 0) or last end of the curve's polyline.
const double *curve_end_point(const tsmo_curve &c, int end);

// Every `refp1` or `refp2` equal to `from` in every patch curve becomes `to`.
void replace_point_number(tvw *w, int32_t from, int32_t to);

// A copy of `from` into `to`, with its own copy of the `subcurves` entries
// when `from` is composite (`iccad` -1); the point arrays are not copied (the
// caller releases them first).  False, with status 2 "malloc failed: %s[%d]\n"
// naming `field`, when memory runs out; `to` then has no subcurves.
bool copy_piece(tvw *w, const tsmo_curve &from, tsmo_curve *to, const char *field);

// Samples again (create_smo_fine) every patch curve whose `t` is null; stops
// at the first error.
void resample_split_curves(tvw *w);

#endif

// A uniform 3D bucket grid over items with boxes (curves, padded) or points
// (curve ends): item k (1..count) is listed in every cell its box meets.
// About one cell per item over the box of all items.
struct item_grid {
    double lo[3];
    double inv_cell;
    int32_t n[3];
    int32_t *head;   // cells + 1 offsets into `items`
    int32_t *items;
    int32_t *found;  // scratch of `count` entries for box queries
    int32_t count;
};

// Builds the grid over count boxes (lo[k], hi[k] of item k + 1, widened by
// pad); false with status 2 when memory runs out (the grid is then empty).
bool item_grid_build(tvw *w, item_grid *g, const curve_box *boxes, int32_t count, double pad);
void item_grid_free(item_grid *g);
// The items of the cell that holds x (a pointer into the grid and a count).
const int32_t *item_grid_at(const item_grid *g, const double x[3], int32_t *count);
// For a grid of points (each item in one cell): the items of every cell the
// box meets, increasing, in the grid's scratch array `found`; the count.
int32_t item_grid_in_box(item_grid *g, const curve_box &box);
