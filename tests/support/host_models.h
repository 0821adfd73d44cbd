// Models as a new host builds them through the public CAD interface: the
// README's unit square, and squares with the mistakes a host makes (ends
// without CAD point ids, an open loop, edge ids used over and over, point ids
// that contradict the loop, a surface that answers NaN), each built exactly
// as the host would and handed to the library unrepaired.
#ifndef NORVANE_TESTS_SUPPORT_HOST_MODELS_H
#define NORVANE_TESTS_SUPPORT_HOST_MODELS_H

#include <cstdint>
#include <functional>
#include <vector>

#include "norvane/cad.h"
#include "norvane/context.h"

namespace nvtest {

// The README's example: the unit square of the plane z = 0, four straight
// edges with CAD point extremities 1..4 and no (u, v) extremities, no
// vertices, no support vertices besides the segments' own ends.
norvane_cad *make_readme_square(norvane_context *context);

// One square face of a host model: the plane z = 0 scaled by `scale` and
// moved by `offset` in x and `offset_y` in y, over [0, 1]^2 in (u, v), bounded by `edge_count`
// (3 or 4) straight edges running counter-clockwise from (0, 0).
struct host_square {
    int32_t face_id = 1;
    int32_t edge_count = 4;
    int32_t edge_ids[4] = {1, 2, 3, 4};
    int32_t points[4][2] = {{1, 2}, {2, 3}, {3, 4}, {4, 1}};  // CAD point ids of each edge's ends
    int32_t uv_points[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};  // (u, v) ids; 0: left to the library
    double scale = 1.0;
    double offset = 0.0;
    double offset_y = 0.0;
    bool nan_inside = false;  // the surface answers NaN on the defect box
    bool fails_inside = false;  // the surface answers -1 on the defect box
    double defect_box[4] = {0.4, 0.6, 0.4, 0.6};  // umin, umax, vmin, vmax (open)
    int32_t support_count = 11;  // support vertices sampled along each edge (2: ends only)
};

// A model of the given faces (with their CAD vertices at the corners of the
// first face that names each point id); null on failure.
norvane_cad *make_host_squares(norvane_context *context, const std::vector<host_square> &faces);

// A square of its own: face `face_id` moved by `offset` in x, its edges and
// CAD points numbered from `first_id`.
host_square separate_square(int32_t face_id, double offset, int32_t first_id);

// Calls `visit` with every edge handle of every face of the model, in order.
void for_each_handle(norvane_cad *cad, const std::function<void(norvane_cad_face *, norvane_cad_edge *)> &visit);

}  // namespace nvtest

#endif
