// Edge split with projection: every operator that needs a new vertex on an
// existing mesh edge goes through these functions.  The new vertex P is
// never put on the straight chord: it lies on the geometry of the process
// CAD model (the CAD edge curves when the side lies on CAD edges, the wire
// curve for a wire edge, the CAD face surface otherwise) at a wanted ratio
// r = |PA| / (|PA| + |PB|) of its 3D distances to the two end vertices A
// and B, within the relative tolerance tol: r in [(1 - tol) t, (1 + tol) t].
// P receives the locations (uv on a face, parameter on a CAD edge or wire)
// that the rest of the post-processor and the result queries read.
//
// A new vertex is appended as the last vertex of the context.  The point
// functions expect room for it (mpp_reserve_entities); the split and the
// edge-point functions reserve their own.  A point that is given up is
// removed again: its location list is freed and `vertex_count` goes back
// (the location records it got stay unreferenced in the location array).
// Every function returns 0, -1, -5 or a status of the core library, and
// reports its outcome through its out-flags; geometric failures are status
// 0 with the flag at 0.
#ifndef NORVANE_POSTPROC_MPP_SPLIT_H
#define NORVANE_POSTPROC_MPP_SPLIT_H

#include "postproc/mpp_context.h"

// Splits the side (a, b) of element e, and every live triangle that shares
// it, at a new vertex P on the geometry; inserted 1 when P was made (the
// last vertex).  No split when e lies on a polygonal face, when a or b is
// not a corner location of e's first element location, when the side is a
// CAD-edge mesh edge of level 2 or more or a seam (two locations on CAD
// edges of one face), when a quadrangle has both a and b, or when no point
// is found.  refused 1 when a triangle would fold in its face's uv domain.
// The mesh edge on the side, when there is one, is split too.
int mpp_split_edge(mpp_context *ctx, uint32_t e, uint32_t a, uint32_t b, double t, double tol, int32_t *inserted,
                   int32_t *refused);

// P between a and b on the geometry, touching no element (a quadratic
// mid-edge node): on the CAD edges of the CAD-edge mesh edge (a, b) when
// there is one, else, with the degenerate search on, through the surface
// midpoint search near a degenerate point of the face, else on the face
// surface between the vertex locations (la, lb) of a and b.
int mpp_create_edge_point(mpp_context *ctx, uint32_t e, uint32_t a, uint32_t b, const uint32_t locations[2], double t,
                          double tol, int *created, int degenerate_search);

// The split point of the mesh edge E on its CAD curves, moved with its
// locations into the existing vertex s; the temporary vertex is removed.
// done 1 when s was placed.
int mpp_place_edge_point(mpp_context *ctx, uint32_t edge, uint32_t a, uint32_t b, uint32_t s, double t, double tol,
                         int *done);

// `to` takes the xyz and a copy of the location list of `from` (its own
// list is freed); the location records are shared and now name `to` as
// their owner.  0 or -5.
int mpp_vertex_copy(mpp_context *ctx, uint32_t from, uint32_t to);

// P on the face of location lb (the vertex locations la, lb of a and b)
// by a bisection along the uv segment, accepted in the window or, failing
// that, when 0.33 < r < 0.66, and rejected when it lies more than 10 |AB|
// from B.  -1 when location lb has no face.
int mpp_split_point_on_face(mpp_context *ctx, uint32_t a, uint32_t b, const uint32_t locations[2], double t, double tol,
                            int *created);

// P on the CAD edge curves of mesh edge E: mode 0 on all its locations with
// A and B the xyz of a and b (the point of the location whose ends match A
// and B best), mode 1 on its locations first to end - 1 with the given A
// and B.  P gets an edge location and a face location per CAD edge.
int mpp_split_point_on_edge(mpp_context *ctx, uint32_t edge, uint32_t a, uint32_t b, int mode, int first, int end,
                            const double A[3], const double B[3], double t, double tol, int *created);

// mpp_split_point_on_edge in mode 1 on each group of E's merged locations in
// turn, until one makes P.
int mpp_split_point_on_edge_groups(mpp_context *ctx, uint32_t edge, uint32_t a, uint32_t b, double t, double tol,
                                   int *created);

// P on the wire curve of mesh edge E (it reserves its own vertex): mode 0
// makes P E's mid node, mode 1 splits E in two at P.  done 1 on success.
int mpp_split_point_on_wire(mpp_context *ctx, uint32_t edge, double t, double tol, int mode, int *done);

#endif
