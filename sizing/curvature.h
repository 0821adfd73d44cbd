// Regularised derivatives and principal curvatures of the faces of the
// process CAD model and of the patch mesher's surface points, the chord that
// a curvature radius and a chordal error allow, and the pull-back of a 3D
// metric or an isotropic size onto a face's parameter plane.
//
// A parametric surface is often degenerate somewhere (a pole, a collapsed
// side, a seam where the tangents become parallel, a tangent a thousand times
// longer than usual).  There the derivatives are taken at the first regular
// point of a fixed search pattern: rings k = 1..10 of eight directions at
// steps of 1 per cent of the face's uv extent, never leaving its uv box.
//
// Nothing here keeps state; the only shared object is the process's message
// buffer, which tarnel_process_messagef uses under the message lock, so that
// the face stage's worker threads may call every function concurrently.
#ifndef NORVANE_SIZING_CURVATURE_H
#define NORVANE_SIZING_CURVATURE_H

#include "process/process.h"
#include "process/process_cad.h"
#include "sizing/surface_point.h"

// The surface at uv with the outputs that are not null; when the core call
// fails, once more at a copy of uv brought into the face's parametric range.
// The status of the last core call.
int face_eval_clamped(norvane_cad_face *face, const double uv[2], double xyz[3], double su[3], double sv[3],
                      double suu[3], double suv[3], double svv[3]);
int face_xyz_clamped(norvane_cad_face *face, const double uv[2], double xyz[3]);

// 1 when the tangents cannot carry a metric (a zero or near-zero
// fundamental form, parallel tangents), else 0.
int tangents_degenerate(const double su[3], const double sv[3]);

// 1 when |su|^2 / ref_u or |sv|^2 / ref_v lies outside [0.07^2, 700^2]; a
// reference of 0 skips its test.
int tangent_norms_irregular(const double su[3], const double sv[3], double ref_u, double ref_v);

// su, sv (and the second derivatives that are not null) of the face at uv,
// or of its first regular neighbour.  *regular tells whether the derivatives
// delivered are not degenerate.  A failing evaluation during the search is
// reported ("Warning error in evaluation of the CAD\n") and not passed on;
// only the final evaluation at uv, made when no regular derivatives were
// found, can return a failure.
int face_regular_derivatives(const process_face *face, const double uv[2], double su[3], double sv[3],
                             double suu[3], double suv[3], double svv[3], int *regular);

// kappa[0] <= kappa[1], the signed principal curvatures at uv, and, when the
// metric is anisotropic and both are given, the principal directions in uv
// (dir1 for kappa[0], dir2 orthogonal to it in the first fundamental form).
// The derivative arguments are work outputs; xyz is not written.  Where no
// regular derivatives exist, both curvatures are min_curvature and the
// directions (1, 0), (0, 1).
int face_principal_curvatures(const process_face *face, const double uv[2], double xyz[3], double su[3],
                              double sv[3], double suu[3], double suv[3], double svv[3], double dir1[2],
                              double dir2[2], double kappa[2]);

// The same on a surface point, through its cache (`process` is not used).
int surface_point_principal_curvatures(const process_face *face, surface_point *point,
                                       const tarnel_process *process, double su[3], double sv[3], double suu[3],
                                       double suv[3], double svv[3], double dir1[2], double dir2[2],
                                       double kappa[2]);

// The kernel of the two above on derivatives known to be regular: the
// curvatures from the shape operator (a zero normal length or a zero
// determinant of the first form replaced by 1e-8) and, when `directions` is
// not 0 and both are given, dir1 for kappa[0] and dir2 orthogonal to it in
// the first fundamental form.  Shared with the classic road.
void principal_curvatures_from_derivatives(const double su[3], const double sv[3], const double suu[3],
                                           const double suv[3], const double svv[3], int directions, double dir1[2],
                                           double dir2[2], double kappa[2]);

// 1 / max(|kappa[0]|, |kappa[1]|, min_curvature); +infinity when that bound
// is 0 (a flat point with no curvature floor).  On failure the radius is not
// written.
int face_curvature_radius(const process_face *face, const double uv[2], double *radius);
int surface_point_curvature_radius(surface_point *point, const process_face *face, double *radius);

// The chord whose sagitta is d on a circle of radius r (max_size for d <= 0),
// times 0.75 with force_chordal_error.  An infinite r gives max_size.
double chordal_size(const tarnel_process_params *params, double r, double d);

// (m11, m12, m22) = (Su.T Su, Sv.T Su, Sv.T Sv) for the 3D tensor T (order A)
// at uv, the derivatives regularised when `regularise` is not 0; the
// unbounded metric (1e38, 0, 1e38) when they cannot be evaluated.  Always 0.
int metric_3d_to_uv(const process_face *face, int regularise, const double uv[2], const float tensor[6],
                    double m[3]);

// (E, F, G) / h^2 at uv; (1/h^2, 0, 1/h^2) when the derivatives cannot be
// evaluated; the unbounded metric for h = 0.  Always 0.
int iso_size_to_uv_metric(const process_face *face, int regularise, const double uv[2], float h, double m[3]);

#endif
