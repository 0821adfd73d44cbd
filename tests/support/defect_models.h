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

struct defect_model {
    const char *name;
    model_builder build;
    const char *defects;  // what the model is made to get wrong
};

// Every defect model above, in a fixed order.
const std::vector<defect_model> &defect_model_table();

}  // namespace nvtest

#endif
