// The 3D discretization of the global curves of the classic model: every
// global curve is discretized once, in space, so that the patches sharing it
// see the same points (`C3D`).  The discretization integrates the requested
// size along the arc length of the curve's representative patch curve
// (`curv_head`), places the edges evenly in size units, sizes the points,
// refines edges still too long, interpolates the 3D points and numbers the
// interior points as new global points.  Also the small workspace stack
// operations the curve checks share.
//
// Failures go to the workspace's error record (source "tavor_m"): 2 memory
// and stack overflow, 4 an inconsistent representative or an unknown
// element, 1 a missing periodic orientation or a periodic master of length
// 0.  On a periodic model the curves of a class follow its master
// (classic/checks/periodic_curves.h).
#ifndef NORVANE_CLASSIC_MESH_CURVE_DISCRETIZATION_H
#define NORVANE_CLASSIC_MESH_CURVE_DISCRETIZATION_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Deepest subdivision of one interval by integrate_size_interval.
constexpr int32_t tvs_size_integration_depth_max = 64;

// Builds `C3D` (one curve per global curve, replacing what it held) for all
// global curves of the model built by init_mesh_cont.  Stops at the first
// error.
void create_mc3d(tvw *w);

// The representative patch curve (is, ic) of global curve igloc (its first
// use in the curve lists of the model build); false when it has none.
bool representative(const tvw *w, int32_t igloc, int32_t *is, int32_t *ic);

// The walk (s, L) of the patch curve (is, ic) in size units on the
// workspace's point stack (emptied first): its fine sampling, or the
// previous pass's curve with the setting `background`; one pair (0, 0) for
// a degenerate curve.
void sample_curve_length(tvw *w, int32_t is, int32_t ic);

// Arc lengths `s3d` and `np` of `C3D.TC[refc]` from the representative patch
// curve (is, ic), placed evenly in size units; leaves the walk (s, L) on the
// workspace's point stack.
void discretize1(tvw *w, int32_t is, int32_t ic);

// L at s2 from L1 at s1 by the trapezoid rule on 1 / h, halving the interval
// (and pushing the midpoints on the point stack, in order) while an increment
// exceeds `LSS`, at most tvs_size_integration_depth_max times deep.  The
// sizes come from the size at a curve point of igloc.
void integrate_size_interval(tvw *w, int32_t igloc, double t1, double h1, double s1, double L1, double t2, double h2,
                             double s2, double *L2, int32_t depth);

// The size at parameter t of the global curve igloc whose representative is
// patch is: the physical size, replaced by the geometric size when smaller
// (above `hgeomin`).  A size that is not positive or not finite becomes
// `hgeomin` (1e-6 of the model's diagonal when `hgeomin` is not positive).
double tvs_curve_point_size(tvw *w, int32_t is, int32_t igloc, double t);

// `carte` of `C3D.TC[refc]` of the representative (is, ic).
void set_carte_c3d(tvw *w, int32_t is, int32_t ic);

// Splits the edges of `C3D.TC[refc]` longer than `edgesizemax` or longer than
// `edgelengthmax` in size units into equal parts, until none is; nothing with
// a constant physical size.
void refine_c3d_edges(tvw *w, int32_t is, int32_t ic);

// The two-point discretization (0, length of the representative).
void set_s3d_two_points(tvw *w, int32_t is, int32_t ic);

// `xyz` of every global curve, interpolated on its representative's points.
void set_xyz_c3d(tvw *w);

// `iglopc` of every global curve: ends the curve's ends, interior points new
// numbers after `npglo`, curve by curve (a degenerate curve's points all its
// first end); `iglopmax` of `C3D` the last number.
void set_iglopc_c3d(tvw *w);

// Appends (s, L) to the point stack (`stack_a`, `stack_b`); a full stack is
// status 2 "stack overflow (too many points) %d\n".
void point_stack_push(tvw *w, double s, double L);

// Records the curve edge (igloc, min(p1, p2), max(p1, p2)) in `PilAretes`
// unless present; a full stack is status 2 "stack overflow (too many edges)
// %d\n".
void edge_stack_push(tvw *w, int32_t igloc, int32_t p1, int32_t p2);

// 1 when segment PQ touches or crosses the border of the rectangle of half
// width |w (B - A)| around segment AB, else 0.
int segment_crosses_strip(const double A[2], const double B[2], const double P[2], const double Q[2], double w);

#endif
