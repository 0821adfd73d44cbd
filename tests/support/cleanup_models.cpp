/*
 * Builds unit boxes and squares with one split, bent, very short or overshooting edge. Point
 * tables and the faces' corner lists go to make_planar_polygons, where a face names its points by
 * position counted from 1. The split box is then edited through its edge handles, and the face
 * tables handed out by reference let a caller find a CAD edge from its two points with
 * planar_polygon_edge.
 */
#include "support/cleanup_models.h"

#include <cmath>

namespace nvtest {

namespace {

const std::vector<std::array<double, 3>> split_box_points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1},
                                                             {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0.5, 0, 0}};
// Face 3 passes 1, 9, 2 and face 5 passes 2, 9, 1, so the two faces share both halves and run
// along them in opposite directions.
const std::vector<std::vector<int32_t>> split_box_faces = {{1, 5, 8, 4}, {2, 3, 7, 6}, {1, 9, 2, 6, 5},
                                                           {4, 8, 7, 3}, {1, 4, 3, 2, 9}, {5, 6, 7, 8}};

// Gives the handles of CAD edge `id` the tag `tag` (when not 0) and
// extremity tag 0 at point `point`.  False when a call fails.
bool retag(norvane_cad *cad, int32_t id, int32_t tag, int32_t point)
{
    for (const handle_ref &h : edge_handles(cad, id)) {
        int32_t start = 0, end = 0, start_tag = 0, end_tag = 0;
        if (tag != 0 && norvane_cad_edge_set_tag(h.edge, tag) != 0) return false;
        if (norvane_cad_edge_get_extremities(h.edge, &start, &end) != 0) return false;
        if (norvane_cad_edge_get_extremities_tag(h.edge, &start_tag, &end_tag) != 0) return false;
        // Point ids decide which end is cleared, since point 9 ends one half and starts the other;
        // the other end's tag is written back as it was read.
        if (start == point) start_tag = 0;
        if (end == point) end_tag = 0;
        if (norvane_cad_edge_set_extremities_tag(h.edge, start_tag, end_tag) != 0) return false;
    }
    return true;
}

}  // namespace

const std::vector<std::vector<int32_t>> &box_with_split_edge_faces() { return split_box_faces; }

norvane_cad *make_box_with_split_edge(norvane_context *context, bool one_tag, const model_options &options)
{
    norvane_cad *cad = make_planar_polygons(context, split_box_points, split_box_faces, {}, options);
    if (!cad) return nullptr;
    const int32_t a = planar_polygon_edge(split_box_faces, 1, 9), b = planar_polygon_edge(split_box_faces, 9, 2);
    if (!retag(cad, a, one_tag ? 1 : 0, 9) || !retag(cad, b, one_tag ? 1 : 0, 9)) {
        norvane_cad_delete(cad);
        return nullptr;
    }
    return cad;
}

norvane_cad *make_bent_square(norvane_context *context, double angle_degrees, const model_options &options)
{
    // The slope of each half of the top. For 90 degrees it is 45, so h = 0.5 and point 5 is (0.5,
    // 1.5); for 180 it is 0 and the top stays straight.
    const double half_turn = (180.0 - angle_degrees) / 2.0 * M_PI / 180.0;
    const double h = 0.5 * std::tan(half_turn);
    const std::vector<std::array<double, 3>> points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 1 + h, 0}};
    return make_planar_polygons(context, points, {{1, 2, 3, 5, 4}}, {}, options);
}

norvane_cad *make_square_with_nano_edge(norvane_context *context, double cut, const model_options &options)
{
    // A cut strictly between 0 and 1 keeps point 5 apart from points 4 and 1.
    const std::vector<std::array<double, 3>> points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1 - cut, 0}};
    return make_planar_polygons(context, points, {{1, 2, 3, 4, 5}}, {}, options);
}

namespace {

const std::vector<std::vector<int32_t>> overshooting_edge_faces = {{1, 5, 8, 4},    {2, 3, 7, 6}, {1, 2, 6, 5},
                                                                   {4, 8, 9, 7, 3}, {1, 4, 3, 2}, {5, 6, 7, 9, 8}};

}  // namespace

norvane_cad *make_box_with_overshooting_edge(norvane_context *context, double length, double overshoot,
                                             int32_t id_offset, const model_options &options)
{
    planar_polygons_model model;
    model.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                    {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {length - overshoot, 1, 1}};
    model.faces = overshooting_edge_faces;
    // With length 0.01 and overshoot 0.002, point 9 is at x = 0.008 and the curve ends at x =
    // -0.002: the curve spans 0.01, but its vertices are 0.008 apart.
    model.moved_ends = {{8, 9, 8, {-overshoot, 1, 1}}};
    model.id_offset = id_offset;
    return make_planar_polygons(context, model, options);
}

const std::vector<std::vector<int32_t>> &box_with_overshooting_edge_faces() { return overshooting_edge_faces; }

}  // namespace nvtest
