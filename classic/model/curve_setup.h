// Curve set-up and boundary sampling of the model build: every patch curve
// gets its parameter range on its CAD edge, a coarse sampling of five points
// that only measures the model (the boxes of the patches and of the model,
// and the model's diagonal, from which the absolute tolerances and sizes are
// derived), and the fine sampling in 2D and 3D that the topology steps, the
// size maps and the curve discretization work on.
//
// A patch's CAD face is the face table entry at `renums[is]` when `renums`
// exists, else at the patch's `refs`; a curve's CAD edge is the face's edge
// at the curve's position `iccad`.  Failures go to the workspace's error
// record (source "tavor_m"); messages are information lines at the classic
// verbosity (`env.verb`).
#ifndef NORVANE_CLASSIC_MODEL_CURVE_SETUP_H
#define NORVANE_CLASSIC_MODEL_CURVE_SETUP_H

#include <cstdint>

#include "classicmodel/workspace.h"

// For every patch and curve: `igloccad` := `refc`, `iccad` := the curve's
// position, then `tmin`, `tmax` from curv_param.  Stops at the first error.
void tsmo_curve_setup(tvw *w);

// The parameter range of curve ic of patch is as one segment: [0, 1] without
// CAD edge (`iccad` 0), the curve's own range for a negative `iccad`, else
// the range of its CAD edge.  An empty range (tmin >= tmax) is status 4
// "gen_curvparam: don't have tmin < tmax: ...", a face or edge that is not
// there status 4 too.  `*count` is 1 and `range` the segment's (tmin, tmax).
void curv_param(tvw *w, int32_t is, int32_t ic, int32_t *count, double range[2]);

// Five points of the curve (`np`, `uv`, `xyz`): at tmin, at the three
// quarters of the range and at tmax itself; the arrays it held are released
// first.  Status 2 when memory runs out.
void create_smo_coarse(tvw *w, int32_t is, int32_t ic);

// The uv and xyz boxes of every patch (with `uvscale`), the model's box
// (`bb_min`, `bb_max`) over the patches' xyz points and its diagonal.  A
// patch without curves gets uv (0, 0) to (0, 0), scale 1e38 and a zero xyz
// box, and leaves the model's box alone.  No patch: status 4
// "compute_bb: number of patches %d\n".
void compute_bb(tvw *w);

// The fine sampling of the curve (tvs_smo2d_fine) as its points: `np`, `t`,
// `s2d`, `s3d` (0 at the first point, then cumulated distances), `uv`,
// `xyz`; the arrays it held are released first.  When the sampler fails,
// "create_smo_fine: recovering from error:\n%s\n" is sent, the error is
// cleared and the last complete sampling (the copy stack) is taken.  Status
// 2 when memory runs out.
void create_smo_fine(tvw *w, int32_t is, int32_t ic);

#endif
