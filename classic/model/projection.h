// Placing a 3D point on the classic model (module "sharesmo"): the nearest
// patch boundary curve and the nearest support triangle from the search
// grids (classic/model/search_grids.h), refined on the exact geometry by a
// derivative-free descent along a curve and a conjugate-gradient descent in
// a patch's parameter domain that never leaves the domain.
//
// Both searches walk the cell layers around the point's cell, each layer's
// cells inside the grid in set_cube_layer's order (walked directly: no layer
// is too large), up to the first non-empty cell, then every cell of the
// layers within the first candidate's distance; the strictly nearest item
// wins, so among items at one distance the first met stays.  With no item
// in 64 layers: status 6 "...: maximum level reached 64\n".
//
// The face of patch is is the face table entry at `renums[is]` when
// `renums` exists, else at `TSMO[is].refs`; surface points that fail to
// evaluate are evaluated once more at the uv clamped to the face's range.
// Failures go only to the workspace's error record; the descents never
// fail: they stop at their limits and leave their best point.
#ifndef NORVANE_CLASSIC_MODEL_PROJECTION_H
#define NORVANE_CLASSIC_MODEL_PROJECTION_H

#include <cstdint>

#include "classicmodel/workspace.h"

// The nearest segment of the 3D polylines of all patch curves (the curve
// grid): its patch, curve, the curve parameter of the nearest point
// (interpolated in the curve's `t`) and the squared distance.  Status 4
// "ilist %d is %d ic %d: null pointer xyz\n" for a grid record whose curve
// lost its points (or no longer has that segment); 4 without a curve grid.
void find_nearest_curve(tvw *w, const double P[3], int32_t *is, int32_t *ic, double *t, double *d2);

// The nearest support triangle (the support grid): its patch, the uv of the
// nearest point (the triangle's vertex uv weighted by its barycentric
// coordinates) and the squared distance.  Each triangle is measured once:
// the triangles of the searched cells are collected in `stack_ijk`, marked
// by negating their first vertex number, and unmarked again before the
// search returns, also on failure.  More triangles than `jmax_stack`:
// status 2 "stack overflow %d\n"; 4 without a support grid.
void find_nearest_surface(tvw *w, const double P[3], int32_t *is, double uv[2], double *d2);

// Minimises the distance from P to the surface point of curve ic of patch
// is (curv0) from t0 within [tmin, tmax]: steps of at most 0.001 of the
// range, halved until they descend, with a parabolic refinement; it stops
// when no neighbour at 1e-6 of the range is nearer or when the distance
// changes by less than 1e-6 of the model diagonal.  Returns the iterations
// made (101 when the limit of 100 was reached).
int32_t steepest_dsc_curve(tvw *w, const double P[3], int32_t is, int32_t ic, double t0, double *t, double uv[2],
                           double xyz[3]);

// Minimises the distance from P to the surface of patch is from uv0 by
// Polak-Ribiere conjugate gradients, each step at most 0.001 of the patch's
// parametric box and cut where it would cross a boundary segment of the
// patch grid (a thousandth of the step before it), so the iterate stays in
// the domain.  Returns the iterations
// made (0 when uv0 is on P, 501 when the limit of 500 was reached).
int32_t steepest_dsc_surface(tvw *w, const double P[3], int32_t is, const double uv0[2], double uv[2],
                             double xyz[3]);

#endif
