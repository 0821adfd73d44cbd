// Models for the clean-ups that follow the topology passes (edge merging,
// degenerated curves, nano entities, tangent ratio), built through the
// public CAD interface with the conventions of models.h.
#ifndef NORVANE_TESTS_SUPPORT_CLEANUP_MODELS_H
#define NORVANE_TESTS_SUPPORT_CLEANUP_MODELS_H

#include <array>
#include <cstdint>

#include "support/models.h"

namespace nvtest {

// The unit cube of make_planar_polygons (points 1..8 as in make_cut_top_box)
// with its edge from point 1 (0,0,0) to point 2 (1,0,0) split at point 9
// (0.5, 0, 0) into two collinear CAD edges (planar_polygon_edge (1, 9) and
// (9, 2) of box_with_split_edge_faces()), shared by the faces y = 0 and
// z = 0.  The handles of the two halves carry extremity tag 0 at point 9
// (an untagged split vertex); with `one_tag` both halves carry tag 1, else
// their own ids.
norvane_cad *make_box_with_split_edge(norvane_context *context, bool one_tag, const model_options &options = {});
const std::vector<std::vector<int32_t>> &box_with_split_edge_faces();

// The unit square z = 0 with its top side bent at point 5 (0.5, 1 + h) so
// that its two halves meet at `angle_degrees` (180: straight): one face of
// five straight edges, points 1 (0,0), 2 (1,0), 3 (1,1), 5, 4 (0,1).
norvane_cad *make_bent_square(norvane_context *context, double angle_degrees, const model_options &options = {});

// The plane S(u, v) = u su + v sv over the uv box [0, du] x [0, dv], trimmed
// by four straight edges 1..4 from points 1..4 (counter-clockwise from
// (0, 0)): its stretch is |su| per unit of u and |sv| per unit of v (a zero
// vector makes the surface flat along that parameter).
norvane_cad *make_stretched_rectangle(norvane_context *context, const std::array<double, 3> &su,
                                     const std::array<double, 3> &sv, double du, double dv,
                                     const model_options &options = {});

// The unit square of make_planar_polygons with its corner (0, 1) cut by an
// edge of length `cut` along x = 0: points 1 (0,0), 2 (1,0), 3 (1,1), 4
// (0,1), 5 (0, 1 - cut).
norvane_cad *make_square_with_nano_edge(norvane_context *context, double cut, const model_options &options = {});

// The unit cube of make_planar_polygons (points 1..8 as in make_cut_top_box,
// faces 1 x = 0, 2 x = 1, 3 y = 0, 4 y = 1, 5 z = 0, 6 z = 1, outward
// normals) whose top side from point 8 (0, 1, 1) to point 7 (1, 1, 1) is two
// CAD edges meeting at point 9 (length - overshoot, 1, 1): the short one from
// point 9 to point 8, `length` long, whose curve runs on beyond point 8 by
// `overshoot` (it ends at (-overshoot, 1, 1)), and the long one from 9 to 7.
// All ids are moved up by id_offset.
norvane_cad *make_box_with_overshooting_edge(norvane_context *context, double length, double overshoot,
                                             int32_t id_offset = 0, const model_options &options = {});
const std::vector<std::vector<int32_t>> &box_with_overshooting_edge_faces();

// The unit square (face 1, edges and points 1..4) and, on its right, the
// lens of face 2 between the straight edge 5 from point 3 (1,1) to point 2
// (1,0) and the arc 6 of sagitta h from point 2 to point 3, in z = 0.
// Nothing is shared: with h below the nano tolerance face 2 is a sliver.
norvane_cad *make_square_with_lens(norvane_context *context, double h, const model_options &options = {});

// The disc of centre (0.5, 0.5) and radius 0.5 in z = 0 trimmed by two half
// circles: edge 1 from point 1 (1, 0.5) over the top to point 2 (0, 0.5),
// edge 2 back under the bottom.  At both points the two curves continue
// smoothly, and they join the same two points.
norvane_cad *make_split_disc(norvane_context *context, const model_options &options = {});

}  // namespace nvtest

#endif
