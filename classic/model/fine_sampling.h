// Fine sampling of the patch boundary curves (module "sharesmo").
//
// Each curve of a patch gets a fine polyline in the patch's parameter domain
// with the matching 3D points: a list of (t, uv, xyz) that follows the curve
// within `eps_subdi_uv` in scaled uv (the u and v differences multiplied by
// the patch's `uvscale`) and within the model diagonal times `eps_subdi_xyz`
// in space.  The points go into the workspace's point stack (`stack_a`,
// `stack_uv`, `stack_xyz`, `stack_n`, capacity `jmax_stack`, allocated by
// `tvs_init`); the copy stack (`stack2_*`) keeps the sampling as it stood at
// the start of the last phase begun, from which a caller recovers after a
// failure.  Nothing here allocates.
//
// The curve evaluators `curv0`-`curv2` give a patch boundary curve in the
// patch's domain at a parameter t: through the CAD edge at position `iccad`
// of the patch's face when `iccad` is positive; for a composite curve
// (`iccad` -1 with subcurves) through subcurve i for t in [i - 1, i], whose
// edge range that interval maps onto (reversed for a negative entry); else
// as the segment between the first two points of the curve's `uv` array (t
// clamped to [0, 1]).
//
// Failures go only to the workspace's error record (source "sharesmo");
// every function returns at once once the record holds a non-zero status,
// and none clears it.  Messages are information lines (code 0) at the
// classic verbosity (`env.verb`).
#ifndef NORVANE_CLASSIC_MODEL_FINE_SAMPLING_H
#define NORVANE_CLASSIC_MODEL_FINE_SAMPLING_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Point, first and second derivative in uv of curve ic of patch is at t.
// The output is preset to (0, 0).  The face of a CAD edge is the face table
// entry at `renums[is]` when `renums` exists, else at `TSMO[is].refs`.  A
// face that is not in the table or that has no edge at `iccad` is a data
// error (status 4); a curve without CAD edge and without `uv` array too.
void curv0(tvw *w, int32_t is, int32_t ic, double t, double uv[2]);
void curv1(tvw *w, int32_t is, int32_t ic, double t, double duv[2]);
void curv2(tvw *w, int32_t is, int32_t ic, double t, double d2uv[2]);

// Appends one point to the point stack.  When the stack is full: status 2
// "push123: stack overflow (too many points) %d\n" with `jmax_stack`, and the
// count stays incremented.
void push123(tvw *w, double t, const double uv[2], const double xyz[3]);

// Push the points to be inserted strictly between A (ta, uvA, xyzA) and B,
// in increasing parameter, by deviation from the chord in scaled uv
// (`subdi_uv`) or in space (`subdi_xyz`), at the nineteen inner fractions of
// the sampling table; the two given points are not pushed.  The subdivision
// runs on an explicit stack kept at the top of the point stack, so only
// `jmax_stack` bounds its depth; a subdivision that cannot fit ends with the
// overflow error of `push123`.
void subdi_uv(tvw *w, int32_t is, int32_t ic, double ta, const double uvA[2], const double xyzA[3], double tb,
              const double uvB[2], const double xyzB[3]);
void subdi_xyz(tvw *w, int32_t is, int32_t ic, double ta, const double uvA[2], const double xyzA[3], double tb,
               const double uvB[2], const double xyzB[3]);

// Pushes the point of the curve at (ta + tb) / 2.
void subdi_middle(tvw *w, int32_t is, int32_t ic, double ta, double tb);

// Straightens the interval between an end point and its neighbour: the
// neighbour (t_near, uv_near, xyz_near, in-out) moves toward the end by at
// most five halvings of the parameter while the curve's midpoint leaves the
// chord in uv, then by at most five more while it leaves it in space.  It
// is left unchanged when the interval is straight already.
void refine_extremity(tvw *w, int32_t is, int32_t ic, double t_end, const double uv_end[2], const double xyz_end[3],
                      double *t_near, double uv_near[2], double xyz_near[3]);

// Leaves the fine sampling of curve ic of patch is in the point stack, from
// `tmin` to `tmax`: the two ends (three points, the middle added, for a
// curve that closes on itself in the domain), subdivided in uv, then in
// space (unless `eps_subdi_xyz` is 1e+38), every interval then halved in
// parameter, and the first and last intervals straightened by at most one
// point each.
void tvs_smo2d_fine(tvw *w, int32_t is, int32_t ic);

#endif
