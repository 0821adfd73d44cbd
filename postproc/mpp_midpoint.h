// Surface midpoint search: a point halfway between two vertices of one CAD
// face along a shortest path over the surface, for new vertices near
// degenerate points of the surface (a pole, where a whole side of the uv
// domain maps to one point and the uv midpoint is a poor choice).
//
// The path is searched on a uv grid around the two points: Dijkstra's
// shortest path from the first point to the second over the grid nodes that
// lie in the face's uv box, each link as long as the 3D distance between its
// ends' surface points; the result is the first node of the path, walked
// from the second point, that lies within half the 3D distance of the two
// points from the first one.
#ifndef NORVANE_POSTPROC_MPP_MIDPOINT_H
#define NORVANE_POSTPROC_MPP_MIDPOINT_H

#include "postproc/mpp_context.h"

// Between the vertex locations a and b, both with uv on the face of b:
// degenerate 1 when the surface's u or v derivative at either point is
// below the face's degeneracy threshold (the sum of the absolute
// components); then the search, and on success a new vertex (the next
// vertex id: the caller reserved room for it) at the found surface point
// with its face location, created 1.  not_found 1 when the search found no
// grid nodes to walk.  0; -1 when location b has no entity; -5; the status
// of a failing surface evaluation at a or b or of the location adder.
int mpp_surface_midpoint_vertex(mpp_context *ctx, const uint32_t locations[2], int *degenerate, int *created,
                                int *not_found);

// The search on its own between uv points a and b of the face: 0 with uv
// (not_found 0), 0 with not_found 1 when the grid has no nodes or the path
// cannot start, end or get through; -1 when a and b coincide or no node of
// the path qualifies; -5; the status of a failing surface evaluation at a
// or b.
int surface_midpoint_search(const mpp_face_info *info, const double a[2], const double b[2], double uv[2],
                            int *not_found);

#endif
