// CAD models whose pcurves cross in a face's (u, v) plane, for the
// agreement of the uv and 3D geometry, and models for the adjustment of the
// imported topology.  Built through the public CAD interface only.
#ifndef NORVANE_TESTS_SUPPORT_CROSSING_MODELS_H
#define NORVANE_TESTS_SUPPORT_CROSSING_MODELS_H

#include "norvane/cad.h"
#include "norvane/context.h"

namespace nvtest {

// The thin strip [0, 100] x [0, 0.5] of make_thin_strip (plane z = 0, u = x,
// v = y) sampled at size 10: 11 support vertices per long edge, at t = x
// (edge 1, along y = 0) and t = 100 - x (edge 3, along y = 0.5).  Edge 1's
// support vertex at x = 50 keeps its xyz (50, 0, 0) but gets the uv
// (50, 0.8): the two segments of edge 1 on either side of it cross edge 3's
// segments around x = 46.25 and x = 53.75.  The surface's parametric range
// is [0, 100] x [-1, 1.5], so that the bumped point lies on it.
// - with_curve3d: edge 1 carries the explicit 3D curve (t, 0, 0); the local
//   support enhancement moves the point back to (50, 0).
// - without: the enhancement has nothing to go by and the crossing stays.
norvane_cad *make_bumped_strip(norvane_context *context, bool with_curve3d);
// That strip (without the 3D curve) as face 1, and face 2 the square
// [0, 10] x [-20, -10] in z = 0 (u = x, v = y) apart from it: edges 11..14
// from points 11..14 at its corners, counterclockwise from (0, -20), without
// support vertices.
norvane_cad *make_bumped_strip_beside_square(norvane_context *context);

// A plane face (z = 0, u = x, v = y) bounded by: edge 1 the ray y = 0 from
// (0.5, 0) to (1, 0); edge 2 the arc of radius 1 about the origin from 0 to
// 90 degrees, without support vertices; edge 3 the ray x = 0 from (0, 1) to
// (0, 0.5); edge 4 the segment from (0, 0.5) to Q1, the point of radius
// 1 - gap at 60 degrees; edge 5 the arc of radius 1 - gap from 60 down to 30
// degrees (to Q0) with `inner_supports` exact support vertices; edge 6 the
// segment from Q0 to (0.5, 0).  Between 30 and 60 degrees the face is a
// channel `gap` wide, along which a coarse polyline of edge 2 cuts edge 5.
// Only edge 5 carries support vertices.  Points 1..6: (0.5, 0), (1, 0),
// (0, 1), (0, 0.5), Q1, Q0.
norvane_cad *make_channel_sector(norvane_context *context, double gap, int inner_supports);

// A face without edges (the plane z = 0, id 1, original ids 11 and 12) next
// to the unit square (id 2, edges 1..4).
norvane_cad *make_square_with_empty_face(norvane_context *context);

}  // namespace nvtest

#endif
