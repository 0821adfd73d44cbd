// Vertex relocation: the checked moves through which every pass of the
// post-processor moves an existing vertex.  A vertex moves only when the
// elements around it (its ball) stay valid: the move is short compared with
// the ball's edges, element normals do not turn too much and the shape
// quality does not fall below given ratios of what it was.  A lighter check
// serves a vertex that moves inside one CAD face (its uv triangles keep
// their orientation) and a length check a vertex on a wire.
//
// A refused move leaves the context untouched.  An accepted move changes
// the vertex's xyz and clears its MPP_EXACT_VERTEX bit; the ball's stamps,
// qualities and valid normals follow.  The vertex's locations are the
// caller's to update.
#ifndef NORVANE_POSTPROC_MPP_RELOCATE_H
#define NORVANE_POSTPROC_MPP_RELOCATE_H

#include "postproc/mpp_context.h"

// Moves v to P when its ball accepts it: with f not 0, the move is at most f
// times the shortest ball edge at v; no element normal turns by more than a
// cosine of max(0.3, cmin) (a triangle degenerate before the move accepts
// any normal, one that the move degenerates refuses it); the ball's worst
// new quality is at least qmin times its worst old one and its best new
// quality at least qmax times its best old one.  f = 0 switches the length
// limit off.  In a quadratic mesh every quadratic element that the move
// reshapes (those around v, and those that hold v as a node) must stay valid
// (mpp_element_p2_check).  moved 1 when v now lies at P.  0, or -1 for a
// ball element that is neither a triangle nor a quadrangle.
int mpp_relocate_vertex(mpp_context *ctx, uint32_t v, const double P[3], double qmin, double qmax, double cmin,
                        double f, int *moved);

// valid 1 when v may take `uv` on its face: every live element around it
// keeps its locations of the build, lies on one face with the others, and
// its uv triangle with v at uv keeps a non-zero area of the common sign.  0.
int mpp_check_uv_move(mpp_context *ctx, uint32_t v, const double uv[2], int *valid);

// Moves a wire vertex to P when |P - v| is at most f times its shortest
// wire edge (a live edge whose one location is on a wire; none: any move is
// short enough for a positive f).  moved 1 when v now lies at P.  0.
int mpp_move_wire_vertex(mpp_context *ctx, uint32_t v, const double P[3], double f, int *moved);

#endif
