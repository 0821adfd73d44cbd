// Unit normals at the points of one patch mesh of the classic result, from
// the CAD surface (`set_normals_cont`), from the assembled surface mesh
// (`set_normals_disc`) or from both (`set_normals_comb`: the surface normal
// where it agrees with the mesh normal).  The normal array of patch is holds
// three doubles per point of its 2D mesh, points 1..np - 4 in the patch's
// own numbering (normals[3 (k - 1) ..] for point k); the four box corners of
// the triangle mesher get none.  Each normal follows the patch's
// orientation (`TSMO[is].surforient` below 0: reversed); the patches are
// oriented first when patch 1 has no orientation yet.
//
// Failures go to the workspace's error record (source "tavor_m"): status 4
// without patches or, for the mesh normals, for an element other than "p1",
// "q1.0" and "q1.1"; an orientation failure ends the operation with its
// status.
#ifndef NORVANE_CLASSIC_MESH_POINT_NORMALS_H
#define NORVANE_CLASSIC_MESH_POINT_NORMALS_H

#include <cstdint>

#include "classicmodel/workspace.h"

// The surface normal at every point; 0 where the derivatives are null or
// cannot be found near a boundary point.
void set_normals_cont(tvw *w, int32_t is, double *normals);

// The normal of the patch's own elements at every point: the sum over the
// elements at the point of the corner angle times the (unscaled) cross
// product of the two unit sides, made unit; 0 when it vanishes.
void set_normals_disc(tvw *w, int32_t is, double *normals);

// The mesh normals, each replaced by the surface normal where their dot
// product is positive; a disagreement is kept and reported at verbosity 90.
void set_normals_comb(tvw *w, int32_t is, double *normals);

// result = (Su / |Su|) x (Sv / |Sv|) and *flag 0; with a null derivative
// (a message naming patch is), result 0 and *flag 1.
void crosspro_deriv(tvw *w, int32_t is, const double Su[3], const double Sv[3], double result[3], int32_t *flag);

// The angle at vertex b between the directions to c and to a (global
// vertex numbers), in radians; 0 when either direction has no length.
double vertex_angle(const tvw *w, int32_t a, int32_t b, int32_t c);

#endif
