// The 2D boundaries of the patches (`TC2D`) and the numbering of their mesh
// points.  A patch's boundary curves are discretized exactly like their
// global curves in `C3D`, read in the patch's direction, and placed in the
// patch's parameter domain through its own fine sampling; once a patch is
// meshed, every point of its 2D mesh gets its global point number.
//
// Numbering of a patch mesh: the `nref2d` extremity points, the interior
// points of the boundary curves in curve order (`npb` boundary points in
// all), the imposed interior points, then the points the mesher created; the
// mesher's four box corners are the last four points and get no number.
//
// Failures go to the workspace's error record (source "tavor_m").
#ifndef NORVANE_CLASSIC_MESH_PATCH_BOUNDARY_H
#define NORVANE_CLASSIC_MESH_PATCH_BOUNDARY_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Builds `TC2D` (ns + 1 records, replacing what it held) from `C3D`; the
// running number of global points (`maxps`) starts at the `iglopmax` of
// `C3D`.
void create_tc2d(tvw *w);

// `iglopc`, `uv` and `carte` of every curve of `TC2D[is]`.
void set_iglopc_tc2d(tvw *w, int32_t is);
void set_uv_tc2d(tvw *w, int32_t is);
void set_carte_tc2d(tvw *w, int32_t is);

// The expected point count (`np`) and boundary edge count (`nedge`) of the
// 2D mesh of `TC2D[is]`, with room for a pinch when the setting `pinch` is
// on; `ipinch` of the block is the pinch curve (0 none).
void set_patch_boundary_counts(tvw *w, int32_t is);

// The degenerate curve at which a linear triangle patch is pinched (its two
// points next to the pole closer than three sizes), or 0.
int32_t find_pinch_curve(tvw *w, int32_t is);

// The number in the patch mesh of point k (1..np) of curve ic of patch P:
// its extremity point's for the first and last, else after the extremity
// points and the interior points of the curves before it.
int32_t patch_curve_point_number(const tsmo_patch &P, int32_t ic, int32_t k);

// `TC2D[is].iglops` from the finished 2D mesh: boundary points from the
// curves, imposed and created points new numbers after the running number
// (`maxps`).  Positions past the mesh are never written.
void SetIglops(tvw *w, int32_t is);

// For the degenerate element of three quadrangles e1, e2, e3 of the mesh of
// `TC2D[is]`: their common vertex and its three neighbours, with the kind of
// each (0 the common vertex, 1 interior, 2 boundary, 3 the last interior
// point of a degenerate curve).  Code 4 when the three do not fit.
void get_degelem_vertices(tvw *w, int32_t is, const int32_t e[3], int32_t vertices[4], int32_t kinds[4]);

#endif
