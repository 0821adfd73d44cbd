// Analytic test models, built on a context through the public CAD interface
// only, and the checkers that tests run on them.
//
// Every builder returns a new CAD model attached to the context, or null when
// an allocation (or any call of the CAD interface) fails; it then leaves
// nothing allocated.  Builders are deterministic: the same options give the
// same model, bit for bit.
//
// Conventions shared by every model:
// - Surfaces and pcurves are analytic, with exact first and second
//   derivatives.  Their parameters live in records from norvane_malloc owned
//   by the face (edge) through its delete and clone functions.
// - Every face declares its parametric range (the uv box of its loops); the
//   faces of revolution (cylinder, sphere, cone, torus) declare their periodic
//   directions with period 2 pi.
// - Loops.  Walking each handle of a face in its own t direction when its
//   orientation is 1 and against it when it is -1, the outer loop runs
//   counter-clockwise in (u, v) and holes run clockwise: the trimmed domain is
//   on the left.  This holds whatever the face's orientation.
// - Normals.  The face's normal is orientation * (Su x Sv).  Every closed
//   model has outward normals; the planar models have normal +z (the crossing
//   faces: +z and +x).
// - One CAD edge (one id) has one 3D parametrisation shared by its handles:
//   a handle with coorientation 1 gives the CAD edge's point at t, a handle
//   with coorientation -1 the point at tmin + tmax - t (same range).  Most
//   handles have coorientation 1; the second face of the two-squares model
//   runs its shared edge against it.
// - Extremities are the CAD point ids at the handle's own tmin and tmax, and
//   every point id has a CAD vertex (tag = id).  Extremity tags are the point
//   ids.  Face, edge and wire tags are their ids.  uv extremities number the
//   distinct (u, v) end points of each face's handles from 1; a handle whose
//   two ends are one (u, v) point carries NORVANE_CAD_EDGE_PROPERTY_CLOSED_UV.
// - Pole and apex edges are degenerated (one 3D point, explicit constant 3D
//   curve); seams are two handles of one id on one face.
// - Support vertices (options.support_vertices): each CAD edge is sampled
//   once, uniformly in t, on its first handle (norvane_cad_edge_curve3d):
//   max(2, ceil(length / size) + 1) vertices for a straight edge, at least 8
//   for a curved one (options.curve_support_count instead, when set), 2 for
//   a degenerated one; a model may sample one edge more densely (the copy of
//   make_unsewn_patches).  Every handle gets the same t
//   and bitwise the same xyz (reversed, with mirrored t, for a handle of the
//   other coorientation) with its own uv, its pcurve at t.  Analytic wires are
//   sampled the same way.  Polyline (newton1) edges and wires always carry
//   their polyline as support vertices; without the option no other edge or
//   wire has any (segments lose the two ends the CAD gives them).
#ifndef NORVANE_TESTS_SUPPORT_MODELS_H
#define NORVANE_TESTS_SUPPORT_MODELS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/dcad.h"

namespace nvtest {

struct model_options {
    double size = 0.1;             // target element size: decides the support sampling density
    bool support_vertices = true;  // sample support vertices along every edge (t, uv, xyz)
    bool thread_safe = true;       // norvane_cad_set_thread_safety
    bool uv_extremities = true;    // number the (u, v) ends of every face's edges (off: left at 0)
    int32_t curve_support_count = 0;  // >= 2: the support vertex count of every curved edge instead
};

// A short list of ids.
struct id_list {
    int32_t count;
    int32_t ids[12];
    bool contains(int32_t id) const
    {
        for (int32_t i = 0; i < count; ++i)
            if (ids[i] == id) return true;
        return false;
    }
};

// What a test may expect of a model.
struct model_info {
    int32_t face_count;            // parametric faces
    int32_t edge_count;            // distinct CAD edge ids
    int32_t vertex_count;          // CAD vertices
    int32_t wire_count;
    int32_t polygonal_face_count;
    double area;                   // total area of the parametric and polygonal faces
    double volume;                 // enclosed volume of a closed model, else 0
    bool closed;                   // no boundary edge: every edge is shared, a seam or degenerated
    id_list boundary_edges;        // edge ids used by one handle only
    id_list seam_edges;            // edge ids used twice by one face
    id_list degenerated_edges;     // pole and apex edges
    id_list polyline_edges;        // edge ids built as polylines (newton1)
    id_list polyline_wires;        // wire ids built as polylines (newton1)
};

using model_builder = norvane_cad *(*)(norvane_context *context, const model_options &options);

// ---- Models -------------------------------------------------------------

// Face 1: the plane z = 0 over [0, 1]^2; points 1..4 at (0,0), (1,0), (1,1),
// (0,1); edges 1..4 from point k to point k % 4 + 1.
norvane_cad *make_unit_square(norvane_context *context, const model_options &options = {});
// The unit square on the bump z = a sin(pi u) sin(pi v), (u, v) in [0, 1]^2
// (x = u, y = v): its boundary lies in z = 0; points and edges as for the
// unit square.
norvane_cad *make_bump_square(norvane_context *context, double amplitude, const model_options &options = {});
// The same on z = -depth exp(-(u - 0.5)^2 / 0.01) (1 - v)^8: flat but for a
// dent that reaches `depth` in the middle of the side v = 0.
norvane_cad *make_dented_square(norvane_context *context, double depth, const model_options &options = {});
// The cylinder of radius r about z, u (angle) in [0, angle], v = z in
// [0, r], trimmed by edges 1..4 along v = 0, u = angle, v = r and u = 0, from
// point k to point k % 4 + 1.
norvane_cad *make_cylinder_patch(norvane_context *context, double radius, double angle,
                                 const model_options &options = {});
// The disc of centre (0.5, 0.5) and radius 0.5 in z = 0, trimmed by one
// circle edge 1 closed on point 1 at (1, 0.5).
norvane_cad *make_disc(norvane_context *context, const model_options &options = {});
// The same disc trimmed by four quarter arcs, edges 1..4 counter-clockwise
// from point 1 at (1, 0.5) through points 2 (0.5, 1), 3 (0, 0.5), 4 (0.5, 0).
norvane_cad *make_quartered_disc(norvane_context *context, const model_options &options = {});
// The unit square with two embedded face points: 5 at (0.25, 0.25) and 6 at
// (0.75, 0.5), required, tags 5 and 6, with CAD vertices.
norvane_cad *make_square_with_points(norvane_context *context, const model_options &options = {});
// The unit square with a circular hole of centre (0.5, 0.5) and radius 0.25:
// edge 5, closed on point 5 at (0.75, 0.5), run clockwise (orientation -1).
norvane_cad *make_square_with_hole(norvane_context *context, const model_options &options = {});
// The same square with a hole of radius 0.25 whose lowest point is `gap`
// above the side v = 0: centre (0.5, 0.25 + gap), point 5 at (0.75, 0.25 +
// gap).
norvane_cad *make_square_with_near_hole(norvane_context *context, double gap, const model_options &options = {});
// [0, 2]^2 minus (1, 2]^2 in z = 0; points 1..6 at (0,0), (2,0), (2,1),
// (1,1), (1,2), (0,2); edges 1..6 are straight segments
// (norvane_cad_edge_new_segment).
norvane_cad *make_l_shape(norvane_context *context, const model_options &options = {});
// [0, 100] x [0, 0.5] in z = 0; points and edges as for the unit square.
norvane_cad *make_thin_strip(norvane_context *context, const model_options &options = {});
// Faces 1 ([0,1] x [0,1]) and 2 ([1,2] x [0,1], parameters (x - 1, y)) in
// z = 0, sharing edge 2 (x = 1, from point 2 at (1,0) to point 3 at (1,1)):
// face 1 runs it upwards (coorientation 1), face 2 downwards
// (coorientation -1, extremities 3 -> 2).  Face 1: edges 1..4, face 2:
// edges 5, 6, 7 and 2; points 5 (2,0) and 6 (2,1).
norvane_cad *make_two_squares(norvane_context *context, const model_options &options = {});
// The box [0,2] x [0,1] x [0,1]: faces 1..6 on x = 0, x = 2, y = 0, y = 1,
// z = 0, z = 1 (the faces at the lower bounds have orientation -1); vertex
// 1 + i + 2j + 4k at corner (i, j, k); edge 1 + 4d + a + 2b along axis d,
// where a and b are the corner indices along the other two axes in
// increasing axis order.
norvane_cad *make_box(norvane_context *context, const model_options &options = {});
// 121 separate unit squares in z = 0 on an 11 x 11 grid of pitch 1.5:
// face k + 1 (k = 11 i + j) at (1.5 i, 1.5 j), its edges 4k + 1 ... 4k + 4
// and points 4k + 1 ... 4k + 4 counter-clockwise from its lower left corner.
norvane_cad *make_square_grid(norvane_context *context, const model_options &options = {});
// n^3 separate unit squares on a lattice of pitch 1.5 (layers at z = 1.5 l,
// each the n x n grid of make_square_grid's layout): face k + 1 (k = (l n + i)
// n + j) at (1.5 i, 1.5 j, 1.5 l), edges and points numbered as there.  Null
// for n < 1.
norvane_cad *make_square_lattice(norvane_context *context, int32_t n, const model_options &options = {});
// n separate unit squares in z = 0 in a row of pitch 2: face k at (2 (k -
// 1), 0), its edges and points 4k - 3 ... 4k counter-clockwise from its
// lower left corner (face k + 1 is face k translated by (2, 0, 0)).  No
// periodicity is declared.  Null for n < 1.
norvane_cad *make_square_row(norvane_context *context, int32_t n, const model_options &options = {});
// Cylinder of radius 1 and height 2 about the z axis: face 1 lateral
// (u angle, v = z, seam edge 3 from point 1 (1,0,0) to point 2 (1,0,2)),
// face 2 the bottom cap (z = 0, orientation -1), face 3 the top cap;
// edge 1 the bottom circle, edge 2 the top circle.
norvane_cad *make_cylinder(norvane_context *context, const model_options &options = {});
// The same cylinder with radius r and height h.
norvane_cad *make_cylinder_of(norvane_context *context, double r, double h, const model_options &options = {});
// Unit sphere: face 1 with u longitude in [0, 2 pi], v latitude in
// [-pi/2, pi/2]; edge 1 the south pole (point 1), edge 3 the north pole
// (point 2), both degenerated; edge 2 the seam from 1 to 2.
norvane_cad *make_sphere(norvane_context *context, const model_options &options = {});
// Cone with base radius 1 at z = 0 and apex (0, 0, 1.5): face 1 lateral
// (u angle, v from the base (0) to the apex (1)), face 2 the base cap
// (orientation -1); edge 1 the base circle on point 1 (1,0,0), edge 2 the
// seam from 1 to the apex point 2, edge 3 the apex (degenerated).
norvane_cad *make_cone(norvane_context *context, const model_options &options = {});
// Torus of radii 2 and 0.5 about z: one face, u and v angles in [0, 2 pi];
// edge 1 the outer equator (seam at v = 0 and v = 2 pi), edge 2 the meridian
// (seam at u = 0 and u = 2 pi), both closed on point 1 (2.5, 0, 0).
norvane_cad *make_torus(norvane_context *context, const model_options &options = {});
// Two unit squares in z = 0, face 2 = face 1 translated by (2, 0, 0): edges
// 5..8 and points 5..8 are the images of 1..4.  Declares the face, edge
// (orientation 1) and point periodicities and a face multiple periodicity
// {1} -> {2} with a translation function.
norvane_cad *make_periodic_squares(norvane_context *context, const model_options &options = {});
// Two unit squares facing each other 0.1 apart: face 1 in z = 0 (edges and
// points 1..4), face 2 in z = 0.1 (edges and points 5..8, the images of
// 1..4), both of normal +z, sharing nothing.
norvane_cad *make_parallel_squares(norvane_context *context, const model_options &options = {});
// Two annular sectors r in [1, 2] of 60 degrees in z = 0 (face 1: angles
// 0..60, face 2: 60..120), parameters (r, angle from the sector's start),
// sharing the ray edge 3 at 60 degrees (face 2's edges 3, 5, 6, 7 are the
// images of face 1's 1, 2, 3, 4; edge 6 is the ray at 120 degrees).
// Declares face periodicity (1, 2), the four edge periodicities with their
// points, and multiple periodicities {1} -> {2} (faces) and {1, 2, 3, 4} ->
// {3, 5, 6, 7} (edges) with a rotation of 60 degrees about z.
norvane_cad *make_sector_pair(norvane_context *context, const model_options &options = {});
// Polygonal faces only, in z = 0: quadrangle 1 (points 1 2 3 4 of the unit
// square), triangles 2 (points 2 5 6) and 3 (points 2 6 3) on [1,2] x [0,1];
// point k has id k and tag 10 + k, sides carry edge ids (shared sides share
// ids) and tags 20 + id; point 5 and edge 6 are required.
norvane_cad *make_polygonal(norvane_context *context, const model_options &options = {});
// Wires only: 1 a unit circle in z = 0 closed on point 1, 2 a helix of
// radius 0.5 over two turns (pitch 0.25) from point 2 to point 3, 3 a
// polyline (norvane_cad_wire_new_newton1) from point 4 to point 5.
norvane_cad *make_wires(norvane_context *context, const model_options &options = {});
// The unit square on a surface callback that is not reentrant (it counts its
// calls in its user data); the model declares itself not thread-safe
// whatever the options say.
norvane_cad *make_not_thread_safe(norvane_context *context, const model_options &options = {});
// Two squares crossing along a segment without sharing an edge: face 1 is
// [-1,1]^2 in z = 0 (edges 1..4, points 1..4), face 2 is y in [-0.5, 0.5],
// z in [-1, 1] in x = 0 (edges 5..8, points 5..8).
norvane_cad *make_crossing_faces(norvane_context *context, const model_options &options = {});
// A strip folded back on itself: face 1 the cylinder patch of radius 1
// about z (u angle in [0, 1], v = z in [0, 1], edges 1..4, points 1..4),
// face 2 the coaxial patch of radius 1 + gap over the same range with the
// opposite orientation (edges 5..8, points 5..8), and face 3 the narrow
// ribbon y = 0, x in [1, 1 + gap], z in [0, 1] that joins them along u = 0
// (edges 9..12, points 9..12).  The faces share no edge.
norvane_cad *make_folded_strip(norvane_context *context, double gap, const model_options &options = {});
// The unit square on the bump z = amplitude sin(pi u) sin(pi v) (edges 1..4,
// points 1..4 as for the bump square) with an embedded face point 5 at
// (u, v) = (0.15, 0.15) and two polyline wires: 9 from point 1 to point 5
// through the middle of their chord lifted by `lift` in z (a wire meshed
// with one edge at sizes above 0.22 lies on the triangle side 1-5), and 10
// the straight segment from point 6 (0.6, 0.6, -0.5) to point 7
// (0.6, 0.6, 0.5) that pierces the surface.
norvane_cad *make_wired_bump(norvane_context *context, double amplitude, double lift,
                             const model_options &options = {});
// A quarter cylinder (radius 1, u angle in [0, pi/2], v = z in [0, 1])
// trimmed by four polyline edges (norvane_cad_edge_new_newton1) whose
// points are sampled on the surface by `size` (at least 5 per edge).
norvane_cad *make_polyline_patch(norvane_context *context, const model_options &options = {});

// Two quarter-cylinder patches of radius 1 about the z axis (u angle in
// [0, pi/2]), face 1 for z in [0, 1], face 2 for z in [1, 2].  Face 1: edge 1
// the bottom arc (points 1 (1,0,0) -> 2 (0,1,0)), 2 the line u = pi/2
// (2 -> 3 (0,1,1)), 3 the top arc (3 -> 4 (1,0,1)), 4 the line u = 0 (4 -> 1).
// Face 2: its bottom arc, edges 5 (up at u = pi/2 to point 5 (0,1,2)), 6 the
// top arc (5 -> 6 (1,0,2)) and 7 (down at u = 0).
// Sewn: face 2 runs edge 3 against it (coorientation -1, points 4 -> 3).
norvane_cad *make_sewn_patches(norvane_context *context, const model_options &options = {});
// Unsewn, as an import without sewing gives it: face 2's bottom arc is its
// own edge 8 from its own point 7 (1,0,1) to point 8 (0,1,1), coincident in
// space with edge 3 and sampled with 1.5 times as many support vertices.
norvane_cad *make_unsewn_patches(norvane_context *context, const model_options &options = {});
// Two closed solids: the box of make_box and, standing on its top face, a
// pin of radius 0.067 and height 0.1 about a vertical axis through
// (cx, 0.5): face 7 its side (bottom circle 13 on point 9 at (cx + 0.067,
// 0.5, 1), top circle 14 on point 10 above it, seam 15 from 9 to 10), face 8
// its top disk (z = 1.1), face 9 its bottom disk (z = 1, orientation -1),
// lying on the box's top face.  The pin shares nothing with the box.
// Centred on the top face, cx = 1.
norvane_cad *make_pin_on_box(norvane_context *context, const model_options &options = {});
// Two unit boxes side by side as separate solids: [0, 1]^3 with make_box's
// numbering (faces 1..6, edges 1..12, points 1..8), and [1, 2] x [0, 1]^2
// numbered the same from face 7, edge 13 and point 9.  Their faces x = 1
// lie on each other; nothing crosses.
norvane_cad *make_boxes_side_by_side(norvane_context *context, const model_options &options = {});
// The cube [0, side]^3 with make_box's numbering.
norvane_cad *make_scaled_cube(norvane_context *context, double side, const model_options &options = {});
// A shaft in a bore: two open coaxial cylinder sides of radius 0.5 about z
// (u the angle, outward), face 1 for z in [0, 1] (bottom circle 1 on point
// 1, top circle 2 on point 2, seam 3) and face 2 for z in [0.3, 1.5]
// (circles 4 and 5 on points 3 and 4, seam 6).  They coincide over
// [0.3, 1]: their meshes, made apart, cross there.
norvane_cad *make_shaft_in_bore(norvane_context *context, const model_options &options = {});
// At the top face's edge x = 2 (edge 8): cx = 2 - 0.067, so that the bottom
// circle touches edge 8 at point 9 and the seam runs up the plane x = 2.
norvane_cad *make_pin_touching_box_edge(norvane_context *context, const model_options &options = {});
// Over that edge: cx = 2 - 0.4 * 0.067, the bottom circle crosses edge 8
// twice.
norvane_cad *make_pin_over_box_edge(norvane_context *context, const model_options &options = {});

// An n x n plate [0, n] x [0, n] x [0, 0.5] (the faces, edges and points of
// make_box's numbering) with a through-hole in every unit cell, about the
// vertical axis through the cell's centre (i + 0.5, j + 0.5): hole
// h = i n + j has, from the bottom face up, a chamfer from radius 0.25 at
// z = 0 to 0.2 at z = 0.05 (face 7 + 3h), the bore of radius 0.2 up to
// z = 0.35 (face 8 + 3h) and a countersink to radius 0.35 at z = 0.5 (face
// 9 + 3h).  Its circles 13 + 7h ... 16 + 7h (z = 0, 0.05, 0.35, 0.5) are
// closed on points 9 + 4h ... 12 + 4h at angle 0; the walls are cones and a
// cylinder (u the angle, v the height above their lower circle, orientation
// -1: normals towards the axis) with the seams 17 + 7h ... 19 + 7h from
// each lower point to the one above.  The bottom face (5) and the top face
// (6) run their hole circles clockwise.  6 + 3 n^2 faces.  Null for n < 1.
norvane_cad *make_holed_plate(norvane_context *context, int32_t n, const model_options &options = {});

// A pin-fin heat sink: the base plate [0, n] x [0, n] x [0, 0.5] (the faces,
// edges and points of make_box's numbering) with a pin of radius 0.25
// standing on its top face in every unit cell, about the vertical axis
// through (i + 0.5, j + 0.5), up to z = 5.5.  Pin k = i n + j, numbered in
// that order, takes the next ids: faces, from 7, its side (cylinder, u the
// angle, v = z - 0.5) and its end; edges, from 13, its bottom circle (on the
// top face, which runs it clockwise), its top circle and its seam, then for a
// pointed pin its tip's seam and apex; points, from 9, the low and high ends
// of its seam at angle 0, then for a pointed pin its apex.  The pins of the
// row j = 0 are pointed: their side stops at z = 5 and a cone (u the angle,
// v from 0 at its base circle to 1 at the apex, with the degenerated apex
// edge) ends them at (i + 0.5, 0.5, 5.5); the others end in a flat disk
// (z = 5.5) on their top circle.  Outward normals.  6 + 2 n^2 faces,
// 12 + 3 n^2 + 2 n edges, 8 + 2 n^2 + n points; at n = 10 no face holds more
// than a tenth of the surface.  Null for n < 1 or n > 32.
norvane_cad *make_pin_fin_sink(norvane_context *context, int32_t n, const model_options &options = {});
// Its dimensions: the base's thickness, the pins' radius, the height of
// their tops and of the base circle of the pointed pins' cones.
struct pin_fin_sink_dimensions {
    double thickness, radius, top, tip_base;
};
constexpr pin_fin_sink_dimensions pin_fin_sink_shape = {0.5, 0.25, 5.5, 5.0};
// Its area and enclosed volume.
double pin_fin_sink_area(int32_t n);
double pin_fin_sink_volume(int32_t n);

// Planar polygon faces sharing straight edges, as a host builds a faceted
// model: point k at points[k - 1] with its CAD vertex; face f the polygon
// faces[f - 1] of point ids on its own plane (origin at its first vertex, u
// along its first side), its normal by the right-hand rule of the vertex
// order (list the faces of a closed model counter-clockwise seen from
// outside), its range the uv box of the polygon.  Every two consecutive
// vertices are joined by a straight edge; a side used by two faces is one
// CAD edge, run with coorientation 1 by its first face and -1 by the other.
// Edge ids are 1, 2, ... in the order the sides first appear (faces in order,
// each from its first vertex): planar_polygon_edge gives them.  The point
// ids of face_points[f - 1] are CAD points inside face f.
norvane_cad *make_planar_polygons(norvane_context *context, const std::vector<std::array<double, 3>> &points,
                                  const std::vector<std::vector<int32_t>> &faces,
                                  const std::vector<std::vector<int32_t>> &face_points = {},
                                  const model_options &options = {});
// The same model with the end at `point` of side (a, b) (either way round)
// placed at xyz instead of at its point, on both handles: the curve then
// ends away from the CAD point that it names (place xyz on the planes of the
// faces of that side).
struct planar_polygon_moved_end {
    int32_t a, b, point;
    std::array<double, 3> xyz;
};
// Every face, edge and point id (and tag) of such a model is moved up by
// `id_offset`, as a host numbers the faces of a part inside an assembly.
struct planar_polygons_model {
    std::vector<std::array<double, 3>> points;
    std::vector<std::vector<int32_t>> faces;
    std::vector<std::vector<int32_t>> face_points;
    std::vector<planar_polygon_moved_end> moved_ends;
    int32_t id_offset = 0;
};
norvane_cad *make_planar_polygons(norvane_context *context, const planar_polygons_model &model,
                                  const model_options &options = {});
// The edge id of the side between points a and b of such a model, 0 when no
// face has that side.
int32_t planar_polygon_edge(const std::vector<std::vector<int32_t>> &faces, int32_t a, int32_t b);
// The unit cube [0, 1]^3 as planar polygons whose top face is cut in two by
// the segment from the middle of its x = 0 top side (point 9 at (0, 0.5, 1))
// to the corner (1, 1, 1): points 1..8 at (0,0,0), (1,0,0), (1,1,0), (0,1,0),
// (0,0,1), (1,0,1), (1,1,1), (0,1,1); faces 1 (x = 0, five sides: its top
// side is two edges meeting at point 9), 2 (x = 1), 3 (y = 0), 4 (y = 1), 5
// (z = 0), 6 and 7 the two parts of the top; outward normals.  No
// periodicity is declared.
norvane_cad *make_cut_top_box(norvane_context *context, const model_options &options = {});
// The faces of that model, for planar_polygon_edge.
const std::vector<std::vector<int32_t>> &cut_top_box_faces();

// A discrete CAD model on `cad`, attached to its context, with given
// discretizations of `vertex_count` (>= 2) vertices graded towards the start
// of the CAD edge, on every handle of edges 1, 2 and 3 (those that exist) and
// on wire 1 (when it exists).  Handles of one edge get bitwise the same t and
// xyz (mirrored for the other coorientation).  Properties: edge 1 required +
// start ghost, edge 2 required + end ghost, edge 3 required, wire 1 required
// + both ghosts.  Vertex tags: the extremity point ids at both ends, the edge
// (wire) id inside.  Null on failure (nothing left allocated).
norvane_dcad *make_discretized(norvane_cad *cad, int32_t vertex_count = 6);

// ---- The table of models -------------------------------------------------

struct model_entry {
    const char *name;
    model_builder build;
    model_info info;
};

// Every model above, in a fixed order.
const std::vector<model_entry> &model_table();
// The entry of that name (the test fails loudly on a wrong name: null).
const model_entry *find_model(const std::string &name);

// ---- Checkers ------------------------------------------------------------

// One edge handle with the face it belongs to (1-based positions).
struct handle_ref {
    norvane_cad_face *face;
    norvane_cad_edge *edge;
    int32_t face_index;
    int32_t edge_index;
};

// Every handle of the model, face by face, in order.
std::vector<handle_ref> all_handles(norvane_cad *cad);
// The handles of the CAD edge `id`, in face order.
std::vector<handle_ref> edge_handles(norvane_cad *cad, int32_t id);
// The handle of CAD edge `id` on face f (1-based), or null.
norvane_cad_edge *handle_of(norvane_cad *cad, int32_t f, int32_t id);

// Samples of one CAD edge on one handle: parameters, (u, v) and xyz.
struct edge_samples {
    std::vector<double> t, uv, xyz;
};

// `count` >= 2 parameters over [tmin, tmax], both ends exact: uniform, or
// graded towards tmin (t = tmin + (tmax - tmin) s^2).
std::vector<double> sample_parameters(double tmin, double tmax, int32_t count, bool graded);

// Samples the CAD edge of `handles` (all handles of one id, one range) in 3D
// once, at the parameters `t` of the first handle, and gives every handle its
// samples: the same t and bitwise the same xyz for a handle of the first
// one's coorientation, mirrored (t -> tmin + tmax - t, order reversed)
// otherwise, with the handle's own pcurve uv.  False when an evaluation
// fails or the ranges differ.
bool sample_edge(const std::vector<handle_ref> &handles, const std::vector<double> &t,
                 std::vector<edge_samples> *out);

// Watertightness in the declared topology: every edge id that is not in
// `boundary`, not degenerated and not an internal curve is either a seam
// (exactly two handles, on one face) or used by exactly two handles on two
// different faces; every id of `boundary` is used by exactly one handle; an
// internal curve (NORVANE_CAD_EDGE_PROPERTY_INTERNAL on every handle) bounds
// nothing and is used by one handle.  On failure `problem` (may be
// null) says which edge is wrong.
bool check_watertight(norvane_cad *cad, const id_list &boundary, std::string *problem = nullptr);

// Topological consistency: every extremity id has a CAD vertex, handles of
// one id join the same points (reversed for the other coorientation), with
// coorientations 1 or -1, ranges and degenerated flags alike; every face's
// handles but its internal curves chain into closed loops in (u, v); the
// shared and seam edges of a consistently oriented model are walked in
// opposite 3D directions by the two uses (sum of orientation x face
// orientation x coorientation is 0).
bool check_topology(norvane_cad *cad, std::string *problem = nullptr);

// Central finite differences against the analytic derivatives.  `step` is
// the parameter step; the result is the largest relative difference
// |fd - exact| / max(|exact|, scale), where `scale` is the largest norm of
// the derivatives of that order at the point (so a vanishing component does
// not divide by zero).  First derivatives are differenced from the point,
// second ones from the analytic first derivatives.  A failing evaluation
// gives +infinity.
double surface_derivative_error(norvane_cad_face *face, const double uv[2], double step);
double pcurve_derivative_error(norvane_cad_edge *edge, double t, double step);
double wire_derivative_error(norvane_cad_wire *wire, double t, double step);

}  // namespace nvtest

#endif
