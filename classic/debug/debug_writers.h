// Debug writers of the classic mesher: intermediate meshes in the mesh text
// format ("MeshVersionFormatted 2", "Dimension", "Vertices", edges or
// elements, "End") and the patch boundary in the 2D mesher's data format.
//
// Every writer but write_intermed_smo opens the file named in the
// workspace's file-name buffer (mode "w", announced at verbosity 30) and
// closes it.  A file that cannot be opened is status 3 "fopen failed:
// filename %s (mode %s)\n"; a failed write or close is status 3 "write
// failed: filename %s (mode %s)\n".  A curve or mesh whose points are
// counted but not allocated is status 4 before anything is written.
#ifndef NORVANE_CLASSIC_DEBUG_DEBUG_WRITERS_H
#define NORVANE_CLASSIC_DEBUG_DEBUG_WRITERS_H

#include <cstdint>
#include <cstdio>

struct tvw;
struct tsmo_curve;

// The sampled curves of patch `is` of `TSMO` (every patch when `is` is 0),
// in (u, v) (`dimension` 2) or in space (3), to the open stream `file`:
// every point of every curve (a shared point is written once per curve),
// `refp1` on a curve's first point, `refp2` on its last, 0 elsewhere; one
// edge per pair of consecutive points with the curve's number in its patch.
void write_intermed_smo(tvw *w, FILE *file, int32_t is, int32_t dimension);

// The curves named by the free-curve entries list[5 (k - 1) ..] (status,
// patch, curve, two ends), k = 1..count, in space: their points with the
// entry number k as reference, their segments with the entry's status + 3.
void write_intermed_smo4(tvw *w, const int32_t *list, int32_t count);

// The boundary of patch `is` of `TSMO` in the 2D mesher's data format, with
// an isotropic size of 1/50 of the diagonal of the patch's (u, v) box at
// every curve end.
void write_kv2d_data(tvw *w, int32_t is);

// The 2D mesh of patch `is` (`TC2D[is].ms2d`): in dimension 2 all its
// points, in dimension 3 all but the four box corners evaluated on the CAD
// face, with the triangles (in 3D those clear of the corners) or, for
// quadrangle meshes, the degenerate quadrangles as triangles and the others
// as quadrilaterals.
void write_ms2d(tvw *w, int32_t is, int32_t dimension);

// The previous pass's mesh of patch `is` (`BACKTC2D[is]`) in space with the
// ellipse (16 points) of the anisotropic size frame of every point; the
// ellipse edges take reference 0 at a 2D extremity point, 1 at another
// boundary point and 2 inside.  Status 4 when the patch has no frames.
void write_patch_metric_mesh(tvw *w, int32_t is);

// The files of patch `is` after it was meshed, under the workspace's
// directory prefix: in debug mode "pm.<build>.uv.<face>.mesh" and
// "pm.<build>.xyz.<face>.mesh" (`build_counter`, the CAD face number in six
// digits); with `intermedfile` 1 and the face equal to the setting `refs`,
// "intermed-<refs>-ms-2d.mesh" and "intermed-<refs>-ms-3d.mesh".  Stops at
// the first failure (error record).
void write_patch_debug_meshes(tvw *w, int32_t is, int32_t build_counter);

// The global curves curves[1..count] as a polyline mesh in space.
void write_mc3d_mesh(tvw *w, const tsmo_curve *curves, int32_t count);

#endif
