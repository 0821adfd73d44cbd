// The classes of the faces, each a future CAD face.
//
// Plane classes come first: required input faces become classes of their own
// (the two halves of a required quadrangle one class), then planar regions
// bounded by ridges are grown from seed faces; a region becomes a class when
// it holds two faces or more.  Faces that no class takes at the end of the
// classification become single-face plane classes.  Also here: the frame of a
// plane, the test whether a face lies on a class's plane, the class
// statistics and the parameter coordinates of an edge in a class.
#ifndef NORVANE_MESH2CAD_MESH2CAD_CLASSES_H
#define NORVANE_MESH2CAD_MESH2CAD_CLASSES_H

#include <cstdint>

#include "mesh2cad/mesh2cad.h"

// A face lies on a plane when each vertex is within this fraction of the
// input's bounding-box diagonal from it.
constexpr double kMesh2cadPlanarity = 1e-6;
// Faces of a worse shape measure never seed a plane class.
constexpr double kMesh2cadPlaneSeedShape = 300.0;
// Faces of a worse shape measure join a growing plane class wherever they
// lie.
constexpr double kMesh2cadPlaneAbsorbShape = 1000.0;
// Buckets and capacity of a plane class's face set at creation.
constexpr int32_t kMesh2cadPlaneFaceSetSize = 21;

// The frame of the plane of (p0, p1, p2): N = (p1 - p0) x (p2 - p0)
// normalised, d = N . p0, U = (N.y, -N.x, 0) and V = N x U normalised (U =
// (1, 0, 0), V = (0, 1, 0) when N lies along z).  0, or -1 when the triangle
// is degenerate (nothing written then).
int plane_frame_from_triangle(const double p0[3], const double p1[3], const double p2[3], double U_out[3],
                              double V_out[3], double N_out[3], double *d_out);

// A new plane class holding the face (not yet given to it): the frame from
// its vertices (p, q, r), else (q, r, p), else (r, p, q); when all three are
// degenerate the class has kind MESH2CAD_CLASS_DEGENERATE and no frame.
// Null when memory runs out.
mesh2cad_class *mesh2cad_new_plane_class(mesh2cad_context *context, int32_t face);

// 1 when every vertex of the face is within the planarity tolerance of the
// class's plane, else 0.
int mesh2cad_face_on_plane(const mesh2cad_context *context, int32_t face, const mesh2cad_class *klass);

// Counts the class in the statistics: 1 when it holds 2 faces or more (its
// faces count in plane_face_count), else 0 (single_face_plane_count grows).
int mesh2cad_class_stats(mesh2cad_context *context, const mesh2cad_class *klass);

// Every required face without a class gets a class of its own (the halves of
// a required quadrangle share one, owned by the lower half) and its vertices
// become corners; required_face_edges gets the edges of the required faces.
// 0, -5.
int mesh2cad_required_classes(mesh2cad_context *context);

// Grows the plane classes from the faces in order.  0, -5.
int mesh2cad_plane_classes(mesh2cad_context *context);

// Every face still without a class gets a single-face plane class.  0, -5.
int mesh2cad_unclassified(mesh2cad_context *context);

// Parameter coordinates of the ends of edge (a, b) in the class, with the
// matching point numbers (the id outputs may be null): for a plane class
// (U . p, V . p) and the vertices a and b; for a flat class the layout
// vertices of the edge's first copy in the edge map.  Nothing is written for
// other kinds, or for an edge the flat class does not hold.
void mesh2cad_edge_uv(const mesh2cad_context *context, const mesh2cad_class *klass, int32_t a, int32_t b,
                      double uv_a_out[2], double uv_b_out[2], int32_t *id_a_out, int32_t *id_b_out);

#endif
