// Point inversion onto a CAD face: the parameters at which the face's
// surface passes closest to a 3D point, by quasi-Newton steps on the tangent
// matrix (Su, Sv) of the surface.  Two forms: a damped inversion kept inside
// a widened parameter box that returns its best iterate, and a lighter one
// whose tangent matrix the caller keeps from one call to the next.  They need
// only the CAD interface, so every module that places points on faces can
// use them.
#ifndef NORVANE_COMMON_FACE_INVERT_H
#define NORVANE_COMMON_FACE_INVERT_H

#include <cstdint>

#include "norvane/cad.h"

// Finds (a, b) with a Su + b Sv as close as possible to w, the tangent matrix
// holding three rows (Su_i, Sv_i): by the normal equations, else from two of
// the rows.  1, or 0 when it cannot be solved or a component is not finite
// (infinite or NaN).
int solve_tangent_least_squares(const double tangent[6], double ab[2], const double w[3]);

// The parameters at which the face's surface passes closest to `target`,
// from the start `uv`, by quasi-Newton steps limited to the parameter box
// widened by 0.3 of its width on each side (the box is the surface's range
// when uv_min is null).  The best iterate is written to uv and xyz, its
// squared distance to *best and the squared distance gained since the start
// to *gain (either may be null).  The iteration stops at the squared
// `tolerance`, after max_steps steps, or, with stop_when_worse, at the first
// step that does not come closer.  0 (also when the tolerance is missed);
// -1 when a step cannot be solved, or the status of a failing surface
// evaluation: then nothing is written.
int velkor_face_invert_point(norvane_cad_face *face, const double target[3], double uv[2], double xyz[3],
                             double tolerance, const double *uv_min, const double *uv_max, double *best,
                             double *gain, int32_t max_steps, int stop_when_worse);

// A lighter inversion whose tangent matrix is the caller's and is updated in
// place for its next call; `tolerance` is a distance.  uv, brought into the
// face's range before each evaluation, ends at the last iterate; *counter
// gets the evaluations made, 1000 when the limit stopped it.  0 (converged or
// stopped by the limit), -1 when a step cannot be solved, or the status of a
// failing surface evaluation.
int invert_face_point(double uv[2], norvane_cad_face *face, const double target[3], double tangent[6],
                      double tolerance, int32_t *counter);

#endif
