// Support triangulations of the classic patches: per patch a linear
// triangulation of its surface, held both in its parameter plane (uv) and in
// space (xyz), whose flat triangles stay within `eps_sup3d_d` of the surface.
// The search grid of the supports and the nearest-surface search read them.
//
// The finished support of patch is lives in `TSMO[is].support`: `kind` 1
// (three points per triangle), `uv` (2 reals per point), `xyz` (3 reals per
// point), `np` points, `ne` boundary edges of the build (the edges are not
// kept), `tt` (3 point numbers from 1 per triangle, counter-clockwise in uv)
// and `nt` triangles.  A count of 0 leaves its array null.  The arrays belong
// to the patch record (`tsmo_patch_free` releases them).
//
// While a patch is built its working support lives in the triangle domain
// mesher's arrays (domainmesh/kvtms.h): the uv of point i in `msh.vx[i]`
// (x, y), its xyz at 3 (i - 1) of the driver's xyz array, the triangles in
// `msh.sx` (points `v`, and in `flag` the boundary edge under each edge k,
// from point k to point k + 1: +e along boundary edge e, -e against it, 0
// inside), and the boundary edges in `msh.ee` (points `a`, `b`, the crossing
// mark in `mid`, the curve type in `ref`) with, per edge e, its curve number
// and done flag at 3 (e - 1) of `tvs_glo.stack2_ijk` and its parameter range
// in `tvs_glo.stack2_a[e]`, `tvs_glo.stack2_b[e]`.  The counts are the
// patch's `support.np`, `support.ne` and `support.nt`.
//
// Capacities, from the setting `memory` (`tvsenv.memory`) and `jmax_stack`:
// `memory` points and 2 `memory` triangles per support, `jmax_stack`
// boundary edges and `jmax_stack` curves per patch.
//
// Failures go only to the workspace's error record (source "sharesmo"); every
// function returns at once once the record holds a non-zero status.  Messages
// are information lines (code 0) at the classic verbosity.
#ifndef NORVANE_CLASSIC_MODEL_SUPPORTS_H
#define NORVANE_CLASSIC_MODEL_SUPPORTS_H

#include <cstdint>
#include <cstdio>

#include "classicmodel/workspace.h"

// Entries of the sampling pattern of a support triangle: 43 samples (0..42)
// and the three corners (43..45), which are never sampled.
constexpr int32_t SUPPORT_PATTERN_SIZE = 46;
constexpr int32_t SUPPORT_PATTERN_LAST = SUPPORT_PATTERN_SIZE - 1;
constexpr int32_t SUPPORT_PATTERN_SAMPLES = 43;

// ---- Driver and record -------------------------------------------------------------

// Builds the supports of all patches 1..ns.  No patch: status 4
// "number of patches <= 0\n".  The scratch of the call (the xyz array, the
// pattern, `msh.ee`, `msh.bound`) is released and the mesher's
// `communication` restored on every exit.  With `intermedfile` 1 it ends by
// writing every support to "%sintermed-support-F1.mesh" under the
// workspace's directory prefix.
void build_supports(tvw *w);

// The driver's xyz array of the working support: 3 `memory` zeroed reals
// (null when that count is not positive); null with status 2 on failure.
double *alloc_support_mem(tvw *w);

// Builds the support of patch is: the boundary (six steps), its
// triangulation by the triangle domain mesher, the refinement of every
// triangle, then `store_support`.  `order_d` and `order_c` are the sampling
// pattern (`support_pattern`), `last` its last index (45).
void build_support(tvw *w, int32_t is, double *xyz, const double *order_d, const int32_t *order_c, int32_t last);

// Copies the working support of patch is (points 1..np from `msh.vx` and
// `xyz`, triangles 1..nt from `msh.sx`) into `TSMO[is].support`, replacing
// the arrays it held.
void store_support(tvw *w, int32_t is, const double *xyz);

// Writes the finished supports of all patches as one 3D mesh (mesh text
// format) to `file`: a triangle's reference is its patch.
void write_support_mesh(tvw *w, FILE *file);

// Writes the working support of patch is (points, boundary edges with their
// curve, triangles) in dimension 2 (uv) or 3 (xyz) to the file named in the
// workspace's file-name buffer.  `degree` is 1.
void write_support_step(tvw *w, int32_t is, int32_t degree, int32_t dimension, const double *xyz);

// Places p relative to the triangle abc in space: when the projection of p
// on the triangle's plane lies inside, the squared distance to it and its
// barycentric coordinates; else (or for a triangle of no area) those of the
// nearest point of the nearest edge.
void locate_in_triangle_3d(const double p[3], const double a[3], const double b[3], const double c[3], double *d2,
                           double lambda[3]);

// ---- Boundary of a patch's support ------------------------------------------------------

// The six boundary steps, in the order `build_support` runs them: one edge
// per curve; closed curves opened into four edges; edges split until they
// follow their curve in scaled uv within `eps_support_o`, then in space
// within `eps_sup3d_d` (and `eps_sup3d_r` of their chord, down to
// `eps_sup3d_l`); crossing edges halved; edges at least twice as long as the
// shortest edge at one of their ends halved (capacity ends this one quietly).
void support_initial(tvw *w, int32_t is, double *xyz);
void split_closed_support_curves(tvw *w, int32_t is, double *xyz);
void refine_support_boundary_uv(tvw *w, int32_t is, double *xyz);
void refine_support_boundary_3d(tvw *w, int32_t is, double *xyz);
void remove_support_boundary_crossings(tvw *w, int32_t is, double *xyz);
void support_ratiomax(tvw *w, int32_t is, double *xyz);

// A parameter t and uv point halfway along the uv arc of curve ic of patch
// is between ta (uvA) and tb (uvB), from eight chords; the straight midpoint
// when the arc midpoint is not roughly halfway between the ends.
void curve_arc_midpoint(tvw *w, int32_t is, int32_t ic, double ta, double tb, const double uvA[2],
                        const double uvB[2], double *t, double uv[2]);

// ---- Triangles of a patch's support -------------------------------------------------------

// Allocates and fills the sampling pattern: `*order_d` 46 barycentric
// triples, `*order_c` 46 point numbers of a three-level subdivision of the
// reference triangle.  Uses the working support of patch 1 and the mesher's
// arrays as scratch.  Both null on failure.
void support_pattern(tvw *w, double **order_d, int32_t **order_c);

// The size of every boundary point of the working support: the mean uv
// length of its boundary edges (1/h^2 metric in m11, m22, 1/h^2 and h in the
// two size values after it).  A boundary edge of length 0: status 6.
void build_support_one_patch(tvw *w, int32_t is);

// Hands the working boundary of patch is (its points with their sizes, its
// edges) to the triangle domain mesher (`kvtms_mesh`) in memory, the mesher
// finding the sub-domains, with the support's settings: field points
// inserted, no adaptation, linear elements (the computation's `element`
// is put back after the run).
void triangulate_support(tvw *w, int32_t is);

// After the mesher: keeps the triangles of its sub-domains, numbered in
// order, evaluates the points it added and sets every triangle edge's
// boundary edge; `support.np` and `support.nt` become the mesher's counts.
void renumber_support_triangles(tvw *w, int32_t is, double *xyz);

// Splits triangle it into four, recursively, while the surface leaves the
// flat triangle by more than `eps_sup3d_d` at a sample of the pattern.
void refine_support_triangle(tvw *w, int32_t is, int32_t it, double *xyz, const double *order_d,
                             const int32_t *order_c, int32_t last);

// Splits triangle it of the working support into four: it becomes the middle
// triangle, the three corner triangles are numbered nt + 1..nt + 3.  A
// boundary edge is split on its curve.  The xyz of the three new points is
// left to the caller.  `conforming` is 0: every split makes its own points.
void make_4_subtriangles_p1(tvw *w, int32_t is, int32_t it, int32_t conforming);

// The 2D twin of `locate_in_triangle_3d`.
void locate_in_triangle_2d(const double p[2], const double a[2], const double b[2], const double c[2], double *d2,
                           double lambda[3]);

#endif
