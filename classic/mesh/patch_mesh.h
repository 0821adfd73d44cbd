// Meshing one patch of the classic model in its parameter domain with the
// triangle domain mesher: the patch's boundary discretization (`TC2D[is]`)
// and its sizes go into the mesher's arrays, the mesher runs with a point
// capacity that may grow (automatic capacity), and its result becomes the
// patch's 2D mesh `TC2D[is].ms2d`, made quad-dominant ("q1.0") or all
// quadrangles ("q1.1", with the triangles of a box run between the domain
// and its box) by the quadrilateral mesher.  A later pass adapts to the
// previous pass's mesh of the patch and its sizes.  The domain meshers run
// in memory; the quadratic quadrangles are not available in this version
// (code 4).
//
// Failures go to the workspace's error record (source "tavor_m"); a failing
// patch keeps the code, its caller records it.
#ifndef NORVANE_CLASSIC_MESH_PATCH_MESH_H
#define NORVANE_CLASSIC_MESH_PATCH_MESH_H

#include <cstdint>

#include "classicmodel/workspace.h"

struct kvtms_classic_hooks;  // domainmesh/kvtms_sizes.h

// The classic model's answers to the triangle mesher about its patches: the
// patch's CAD face and face index, its boundary point count, its uv scale,
// the 3D point of a boundary point from `C3D`, and the size hooks.
void tvs_fill_patch_hooks(kvtms_classic_hooks *hooks);

// The 3D point of boundary point ip (1..npb) of patch is, from the global
// curves; 0, or -1 (code 4) when ip is not a boundary point.
int tvs_boundary_point_xyz(tvw *w, int32_t is, int32_t ip, double xyz[3]);

// The point budget of a patch: with m the largest point count of a curve
// that is not degenerated and d the number of degenerated curves, e = m d +
// npb (doubled when d > 1) and the budget e^2 / 12, computed in 64 bits and
// saturated to the 32-bit range.
int32_t tvs_patch_point_budget(const tvw *w, int32_t is);

// Hands the boundary of `TC2D[is]` to the triangle mesher: points, edges cut
// into sub-edges of the element's nodes, the pinch points and edges, the
// sub-domain edge.  Code 2 when the capacity is too small, 4 for a curve
// whose point count does not fit the sub-edges.
void put_dc(tvw *w, int32_t is);

// The isotropic size and its parameter-plane metric at every point handed
// by put_dc; with `hgeo_flag` 10 or more the anisotropic metrics instead.
void boundary_sizes(tvw *w, int32_t is);

// The 3D metric (xx, xy, xz, yy, yz, zz) of every point handed by put_dc,
// numbered as put_dc numbers them, into metrics[6 (k - 1) ..]: the frame of
// `TSMO[is].backmap_aniso` at the 2D extremity points, the anisotropic
// geometric size elsewhere; in a later pass from the previous pass's frames
// of the patch (the curve points interpolated by arc length along the
// previous discretization of their global curve).
void boundary_metrics_aniso(tvw *w, int32_t is, double *metrics);

// The anisotropic metric and its parameter-plane metric at every point
// handed by put_dc (six terms per point).
void boundary_sizes_aniso(tvw *w, int32_t is);

// The triangle mesher's result into `TC2D[is].ms2d` ("p1" or "p2").
void ms2d_from_kvtms(tvw *w, int32_t is);

// The quadrilateral mesher's result into `TC2D[is].ms2d`: quad-dominant
// (four vertices per element, a triangle's third repeated) or, for "q1.1",
// all quadrangles.  Code 4 for an
// element whose nodes do not fit.
void get_ms2d_from_kvqms(tvw *w, int32_t is);

// Meshes patch is with the sizes of the first pass: settings, boundary,
// sizes, the triangle mesher with capacity retries, the result.
void create_ms2d_cont(tvw *w, int32_t is);

// The previous pass's mesh of patch is (`BACKTC2D[is].ms2d`) as the triangle
// mesher's background: its points as background vertices, its element name;
// the elements reach the mesher through the classic hooks.
void put_background_mesh(tvw *w, int32_t is);

// The size of the background map `backmap` at every background point (by
// its global vertex of the previous pass) with its parameter-plane metric;
// with `hgeo_flag` 10 or more the metric of its frame instead.
void background_sizes(tvw *w, int32_t is);
void background_sizes_aniso(tvw *w, int32_t is);

// Meshes patch is in a later pass: as create_ms2d_cont, adapted to the
// previous pass's mesh of the patch and its sizes; code 4 when that patch
// was not meshed.
void create_ms2d_disc(tvw *w, int32_t is);

#endif
