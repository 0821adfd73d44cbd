// Defective CAD models for the pre-processor's repair steps, built through
// the public CAD interface with the conventions of models.h (support
// vertices, uv extremities, tags), each with the defects it is made to have
// and nothing else.  They are not in model_table(): the topology checkers of
// models.h reject them by design.
#ifndef NORVANE_TESTS_SUPPORT_DEFECT_MODELS_H
#define NORVANE_TESTS_SUPPORT_DEFECT_MODELS_H

#include <vector>

#include "support/models.h"

namespace nvtest {

// The box of make_box ([0,2] x [0,1] x [0,1], size sqrt 6) whose top face is
// lifted to z = 1 + g, g = gap_fraction x sqrt 6, and trimmed by edges 15,
// 16, 19, 20 and points 13..16 of its own (the ids of its edges and corners
// in make_box plus 12 and plus 8).
// Defects: the side faces' top edges 3, 4, 7, 8 and the top face's edges are
// all used once (8 free edges), in parallel pairs g apart; points 5..8 and
// 13..16 are pairwise g apart.
norvane_cad *make_gap_box(norvane_context *context, double gap_fraction, const model_options &options = {});
// make_gap_box with 1e-6 and 0.005 of the size.
norvane_cad *make_gap_box_tight(norvane_context *context, const model_options &options = {});
norvane_cad *make_gap_box_wide(norvane_context *context, const model_options &options = {});

// The unit square (face 1, points 1..4, edges 1..4) whose loop lists edge 2
// twice: handles 1, 2, 2, 3, 4, the two handles of edge 2 identical (same
// range, pcurve, orientation, coorientation and extremities 2 -> 3).
// Defect: a duplicated edge, which is not a seam.
norvane_cad *make_duplicated_edge_square(norvane_context *context, const model_options &options = {});

// The unit square whose corner (1, 1) is cut by edge 5, of length 1e-7 of
// the size (sqrt 2), from point 3 at (1, 1 - 1e-7) to point 5 at
// (1 - 1e-7, 1): handles 1, 2, 5, 3, 4.
// Defect: a tiny edge (far below the sewing and nano tolerances).
norvane_cad *make_tiny_edge_square(norvane_context *context, const model_options &options = {});

// The unit square with handles 1, 2, 5, 3, 4, where edge 5 has zero length:
// its pcurve stays at (1, 1) over [0, 1], on point 3 at both ends.
// Defects: a degenerated edge that is not flagged degenerated and has no
// explicit 3D curve; its two ends are one uv point, so it carries
// NORVANE_CAD_EDGE_PROPERTY_CLOSED_UV (16).
norvane_cad *make_zero_length_edge_square(norvane_context *context, const model_options &options = {});

// make_two_squares with every handle of face 2 at orientation -1: the loop
// of face 2 runs clockwise.
// Defect: wrong orientation; the shared edge 2 is walked upwards by both
// faces.
norvane_cad *make_clockwise_two_squares(norvane_context *context, const model_options &options = {});

// The unit square (face 1, edges 1..4, points 1..4), built without support
// vertices whatever the options, whose edge 1 over t in [0, 1] carries an
// explicit 3D curve (t, 0, z(t)) and a pcurve from (0, 0) to (1, 0):
// - pcurve_miss: the pcurve is (t, 0.01 (1 - t / 0.05)) up to t = 0.05, then
//   (t, 0); the 3D curve is (t, 0, 0), on the surface.  Defect: near tmin the
//   pcurve misses the 3D curve by up to 0.01 (7e-3 of the size).
// - curve_lift: the pcurve is (t, 0); the 3D curve rises to z = 0.01 at
//   t = 0 (z = 0.01 (1 - t / 0.0005)^2 up to t = 0.0005, then 0).  Defect:
//   near tmin the 3D curve leaves the surface.
// - curve_far: the pcurve is (t, 0); the 3D curve is at z = 0.01 sqrt 2 (0.01
//   of the size) everywhere.  Defect: the 3D curve is nowhere on the surface.
// - curve_cut: the pcurve is (t, 0); the 3D curve (t, 0, 0) fails for t in
//   (0.3, 0.7).  Defect: a 3D curve that cannot be evaluated on part of its
//   range.
// - curve_near: the pcurve is (t, 0); the 3D curve is at z = 5e-5 (3.5e-5 of
//   the size) everywhere.  Defect: the 3D curve is off the surface by more
//   than the precision of a new point, less than the precision of the ends.
norvane_cad *make_pcurve_miss_square(norvane_context *context, const model_options &options = {});
norvane_cad *make_curve_lift_square(norvane_context *context, const model_options &options = {});
norvane_cad *make_curve_far_square(norvane_context *context, const model_options &options = {});
norvane_cad *make_curve_cut_square(norvane_context *context, const model_options &options = {});
norvane_cad *make_curve_near_square(norvane_context *context, const model_options &options = {});

// ---- Defect models of the UV stage --------------------------------------------------
//
// Faces whose loops do not close, lie on several periods or run along
// degenerate sides.  Some are made of given support vertices only (their
// pcurves do not say everything): they are in a table of their own.

// The unit square whose edge 1 ends gap x sqrt 2 beyond (1, 0) (on point 2;
// on its own point 5 at (1 + gap, 0) for two_vertices), its face's range
// reaching it: gaps of 1e-9 (touch), 1e-6 (near) and 0.005 (wide) of the uv
// size.
norvane_cad *make_uv_gap_square_touch(norvane_context *context, const model_options &options = {});
norvane_cad *make_uv_gap_square_near(norvane_context *context, const model_options &options = {});
norvane_cad *make_uv_gap_square_wide(norvane_context *context, const model_options &options = {});
norvane_cad *make_uv_gap_square_two_vertices(norvane_context *context, const model_options &options = {});
// The lateral face of the cylinder of radius 1 and height 2 (u angle
// periodic, v = z) with its seam at u = 2 pi only: bottom circle 1 on point 1,
// seam 3 from 1 to 2, top circle 2 on point 2.
norvane_cad *make_cylinder_one_sided_seam(norvane_context *context, const model_options &options = {});
// make_cylinder with its seam at u = 2 pi only (its caps as there): bottom
// circle 1 on point 1, seam 3 from 1 to 2, top circle 2 on point 2.
norvane_cad *make_capped_cylinder_one_sided_seam(norvane_context *context, const model_options &options = {});
// A capped cylinder of radius 1 and height 2 (size S = sqrt 12) with several
// defects at once.  Face 1 the lateral face, u the angle over [pi, 3 pi], its
// seam 3 (from point 1 at (-1, 0, 0) to point 2 at (-1, 0, 2)) at u = 3 pi
// and u = pi; face 2 the bottom cap (orientation -1), face 3 the top cap,
// faces and circles parametrised from the angle pi.  Defects:
// - the bottom circle is the tiny edge 5 (arc length 1e-7 S, from point 1 to
//   point 3) and edge 1 (from point 3 back to point 1);
// - on the lateral face, edge 1's pcurve is given modulo 2 pi (u in
//   [0, 2 pi)): it jumps from 2 pi back to 0 half-way round and ends at
//   u = pi, a period away from the seam at u = 3 pi that follows it;
// - the seam's handle at u = pi starts at (pi + 1e-6 S, 2): that loop end is
//   1e-6 S away from the top circle's;
// - the top cap is given twice: face 4, the same as face 3, also trimmed by
//   the top circle 2 (three handles of edge 2).
norvane_cad *make_cylinder_with_defects(norvane_context *context, const model_options &options = {});
// make_sphere without its pole edges (face 1: the seam 2 twice); make_cone
// without its apex edge (face 1: the base circle 1 and the seam 2 twice).
norvane_cad *make_sphere_without_poles(norvane_context *context, const model_options &options = {});
norvane_cad *make_cone_without_apex(norvane_context *context, const model_options &options = {});
// Patches of that lateral face: u in [3 pi / 2, 5 pi / 2], v in [0, 1], with
// its edges given in [0, 2 pi) (edges 1, 2 bottom, 3 at u = pi / 2, 4, 5 top,
// 6 at u = 3 pi / 2; points 1..6); u in [pi / 4, 3 pi / 4] with edge 2 (at
// u = 3 pi / 4) given at 3 pi / 4 + 2 pi.
norvane_cad *make_cylinder_patch_across_period(norvane_context *context, const model_options &options = {});
norvane_cad *make_cylinder_patch_period_away(norvane_context *context, const model_options &options = {});
// The lateral face bounded by its bottom circle 1 (on point 1 at u = pi) and
// top circle 2 (point 2), each one edge whose pcurve runs from u = pi to 2 pi
// and jumps back to 0 mid-way; no seam edge.
norvane_cad *make_cylinder_band_jumping(norvane_context *context, const model_options &options = {});
// The lateral face declared not periodic (0, 0) with its seam 3 on both sides;
// the bottom circle's support vertices start at (2 pi, 0) and jump to (0, 0)
// on one 3D point.  Null without support vertices.
norvane_cad *make_hidden_period_revolution(norvane_context *context, const model_options &options = {});
// The polar quarter disc (x, y) = u (cos v, sin v), range u in [0, 1], v in
// [0, pi / 2] (the side u = 0 is degenerate): edges 1 (v = 0), 2 (u = 1), 3
// (v = pi / 2) and edge 4 from (0, pi / 2) to (0, 0), closed on point 1 at the
// centre, bulging to u = -0.001 (explicit 3D curve).
norvane_cad *make_uv_loops_below_umin(norvane_context *context, const model_options &options = {});
// The unit sphere face bounded by one circle of radius 0.3 around (pi, 0) in
// uv, run clockwise (edge 1 on point 1).
norvane_cad *make_sphere_minus_disk(norvane_context *context, const model_options &options = {});
// The unit square without its edge 4; its CAD face has the original ids 11
// and 12.
norvane_cad *make_open_square(norvane_context *context, const model_options &options = {});
// The unit square in a face of range [0, 2] x [0, 1] with face points 5 at
// (1.5, 0.5), outside its loop, and 6 at (1, 0.5), on it.
norvane_cad *make_square_with_stray_points(norvane_context *context, const model_options &options = {});

struct defect_model {
    const char *name;
    model_builder build;
    const char *defects;  // what the model is made to get wrong
};

// Every defect model above but those of the UV stage, in a fixed order.
const std::vector<defect_model> &defect_model_table();
// The defect models of the UV stage, in a fixed order.
const std::vector<defect_model> &uv_defect_model_table();

}  // namespace nvtest

#endif
