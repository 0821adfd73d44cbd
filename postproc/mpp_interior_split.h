// Interior-point splits: a triangle or a quadrangle split into a fan of
// triangles around a new vertex placed inside it, on its face.  The centre
// split of the duplicate element pass and of the overconstrained pass goes
// through them.
//
// The new vertex V is appended at the given xyz with one location on the
// face of the element's first element location, at the given uv.  The
// element keeps its first fan triangle (corners 0, 1, V) and the others
// (corners k, k + 1, V) follow at the end of the element array, with copies
// of its element locations, its tag and its constraint level, the current
// sweep stamp, their quality and normal, and their entries in
// `vertex_elements`.
#ifndef NORVANE_POSTPROC_MPP_INTERIOR_SPLIT_H
#define NORVANE_POSTPROC_MPP_INTERIOR_SPLIT_H

#include <cstdint>

#include "postproc/mpp_context.h"

// Splits triangle e at the point (uv, xyz) into three triangles; inserted 1
// when V was made.  Nothing is done for a required element (level 3), an
// element without a face location, or a uv that does not lie strictly
// inside the element's uv triangle: the signed uv areas of (c0, c1, uv),
// (c1, c2, uv) and (c2, c0, uv) must be at least the face's `uv_tolerance`
// in magnitude and of one sign.  0, -5 (nothing changed), or the
// reservation's status.
int mpp_split_triangle_at_point(mpp_context *ctx, uint32_t e, const double uv[2], const double xyz[3],
                                int32_t *inserted);

// The same for quadrangle e into four triangles; the uv of corner k is the
// first location, among the corner locations of e's first two element
// locations, whose vertex is that corner, and all four areas (c_k, c_k+1,
// uv) must be at least `uv_tolerance` in magnitude and of one sign.  e keeps
// one element location.
int mpp_split_quad_at_point(mpp_context *ctx, uint32_t e, const double uv[2], const double xyz[3], int32_t *inserted);

#endif
