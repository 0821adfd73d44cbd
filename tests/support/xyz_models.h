// Models for the repairs of the 3D topology (sewing, projection of points
// onto curves, overlapping curves, duplicate and non-manifold faces), built
// through the public CAD interface with the conventions of models.h.  Like
// the defect models they are not in model_table(): most of them are not
// conforming on purpose.
//
// "s" below is the pre-processor's default sewing tolerance, 0.0005 of the
// model size (the diagonal of the model box).
#ifndef NORVANE_TESTS_SUPPORT_XYZ_MODELS_H
#define NORVANE_TESTS_SUPPORT_XYZ_MODELS_H

#include <cstdint>

#include "support/models.h"

namespace nvtest {

// The box of make_box made of six separate faces: face f has edges and
// points 4f - 3 .. 4f of its own (24 edge ids, 24 point ids, none shared),
// and lies moved along its normal by -1, 0 or +1 (f mod 3 - 1) times 3e-7 of
// the size, so that the copies of an edge or a corner are apart by at most
// 1e-6 of the size.
norvane_cad *make_separate_box(norvane_context *context, const model_options &options = {});

// A T-junction: face 1 the long face [0,2] x [0,1] in z = 0 (edges and
// points 1..4, its top side y = 1 one edge 3 from point 3 (2,1) to point 4
// (0,1)); on top of it faces 2 ([0,1] x [1,2], edges and points 5..8) and 3
// ([1,2] x [1,2], edges and points 9..12), both lifted by d = offset_fraction
// x s in y, sharing nothing: the bottom edges 5 and 9 meet at (1, 1 + d) over
// the middle of edge 3.  With `shared_below`, face 4 in the plane y = 1
// (x in [0,2], z in [-1,0]) shares edge 3 with face 1 (run against it), with
// edges 13..15 and points 13, 14 of its own.
norvane_cad *make_t_junction(norvane_context *context, double offset_fraction, bool shared_below,
                             const model_options &options = {});

// Two faces meeting along two distinct curves that join the same two
// points 2 (1,0) and 3 (1,1): face 1 the unit square (edges 1..4), face 2 to
// its right with edges 5..7 and edge 8, an arc joining points 2 and 3
// (walked from 3 to 2) whose sagitta is 0.3 s, bulging into face 2.  With `lens`, face 2 is the lens
// between the straight edge 8 (from point 3 to point 2, on top of face 1's
// edge 2) and the arc 9 (from 2 to 3, sagitta 0.3 s): both its curves overlap
// face 1's.
norvane_cad *make_bowed_pair(norvane_context *context, bool lens, const model_options &options = {});

// make_box with its top face given twice: face 7 the plane z = 1 over
// [0,2] x [0,1], orientation 1, with edges 13..16 and points 9..12 of its
// own, on top of face 6 and its edges.
norvane_cad *make_box_with_twin_face(norvane_context *context, const model_options &options = {});

// One quarter-cylinder patch (radius 1, u angle in [0, pi/2], v = z in
// [0,1]) given twice: face 1 with edges and points 1..4, face 2 with edges
// and points 5..8; no shared id, only the geometry.
norvane_cad *make_twin_cylinder_patches(norvane_context *context, const model_options &options = {});

// make_box with a fin: face 7 in the plane y = 1 over x in [0,2], z in
// [1, 1.5], whose bottom edge 13 (with edges 14..16 and points 9..12 of its
// own) lies on the box's edge along x at y = 1, z = 1: three faces on one
// edge.
norvane_cad *make_box_with_fin(norvane_context *context, const model_options &options = {});

// make_cylinder whose two seam handles carry different ids: edge 3 at
// u = 2 pi, edge 4 at u = 0, both from point 1 to point 2.
norvane_cad *make_split_seam_cylinder(norvane_context *context, const model_options &options = {});

// The side of make_cylinder alone, cut along its seam: edge 1 the bottom
// circle from point 3 at u = 0 to point 1 at u = 2 pi, edge 3 the seam side
// at u = 2 pi from point 1 to point 2, edge 2 the top circle from point 4
// to point 2, edge 4 the side at u = 0 from point 3 to point 4; points 3
// and 4 lie where points 1 and 2 do.
norvane_cad *make_cut_cylinder_side(norvane_context *context, const model_options &options = {});

// The unit square with a slot 0.3 s wide from the middle of its top side
// down to y = 0.5: edges and points 1..8 counter-clockwise from (0,0); the
// tops of the slot's walls (points 4 and 7) are 0.3 s apart.
norvane_cad *make_slot_square(norvane_context *context, const model_options &options = {});

// The unit square (edges and points 1..4) and three polyline wires of three
// points, d = s / 20 being 5e-5: wire 1 (points 5, 6) ends d below the
// middle of edge 1; wire 2 (points 7, 8) ends at (1 + d, -d) next to corner
// 2; wire 3 (points 9, 10) starts d to the right of wire 1's start.
norvane_cad *make_square_with_wires(norvane_context *context, const model_options &options = {});

// n x n separate unit squares of pitch 1 in z = 0, numbered as in
// make_square_grid: neighbouring squares have coincident edges and corners
// that share no id.  Null for n < 1.
norvane_cad *make_unsewn_square_grid(norvane_context *context, int32_t n, const model_options &options = {});

// Two identical planar faces on the unit square whose loop has 8 edges:
// corners 0 .. cuts - 1 cut by an edge of legs 1e-4 (shorter than s), the
// other sides split in their middle.  The long edges carry the same ids 1..
// in both faces, the cut edges ids of their own (101.. in face 1, 201.. in
// face 2); points 1..n are shared.  Null for cuts outside [0, 4].
norvane_cad *make_cut_square_pair(norvane_context *context, int32_t cuts, const model_options &options = {});

// The unit square (face 1, plane) and the bump z = 0.1 sin(pi x) sin(pi y)
// over it (face 2), sharing their four edges and points.
norvane_cad *make_bump_over_square(norvane_context *context, const model_options &options = {});

// A quarter annulus of the plane z = 0 in polar parameters (u = r in
// [1e-5, 1], v = angle in [0, pi/2]) whose inner arc, edge 4 from point 4
// (0, 1e-5) to point 1 (1e-5, 0), is a micro curve: 3D length 1.6e-5, uv
// length pi/2.
norvane_cad *make_micro_arc_sector(norvane_context *context, const model_options &options = {});

// Face 1 the square [0,1] x [-1,0] (edges and points 1..4, its top side edge
// 3 along y = 0), face 2 above it with edges and points 5..8 from point 5
// (0.3, 0.9 s) to point 6 (0.3, 0.05 s), (0.8, 0.4) and (0.3, 0.6): its short
// edge 5 stands on edge 3, its far end point 5 within s of edge 3 but along
// edge 5 from its near end 6.
norvane_cad *make_short_edge_over_curve(norvane_context *context, const model_options &options = {});

// The unit square (face 1, edges and points 1..4) and a parallelogram (face
// 2) sharing point 1 at the origin: its edge 5 leaves point 1 at
// `angle_degrees` below face 1's edge 1 for `second_length` to point 5, edge
// 6 goes down by 1 to point 6, edge 7 back to point 7 (0, -1) and edge 8 up
// to point 1.
norvane_cad *make_fanned_squares(norvane_context *context, double angle_degrees, double second_length,
                                 const model_options &options = {});

}  // namespace nvtest

#endif
