// The classes of the faces, each a future CAD face.
//
// Plane classes come first: required input faces become classes of their own
// (the two halves of a required quadrangle one class), then planar regions
// bounded by ridges are grown from seed faces; a region becomes a class when
// it holds two faces or more.  The faces left are grouped into flat classes:
// connected sets of faces that the class check (class_check.h) lays out in a
// plane without folding.  Faces that no class takes at the end of the
// classification become single-face plane classes.  Also here: the frame of a
// plane, the test whether a face lies on a class's plane, the class
// statistics and the parameter coordinates of an edge in a class.
//
// Flat classes: every face gets a smooth-region number (its group: faces
// connected across edges that are neither ridges nor feature lines).  A class
// starts from a seed face and fills the seed's group; then it tries to extend
// into the neighbouring groups across feature lines, one attempt per group,
// each undone as a whole when one of its faces does not fit.  When the first
// attempt of a class fails, a new line is followed from the failing face
// (which splits the group) and the class is built again from the same seed.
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

// ---- Flat classes -------------------------------------------------------------

// Buckets and capacity of a flat class's face set, and the initial room of
// its layout (vertices and triangles) and of its vertex and edge maps (keys).
constexpr int32_t kMesh2cadFlatSetSize = 500;
// A laid-out triangle whose distortion exceeds this fails its attempt.
constexpr double kMesh2cadDistortionLimit = 2.0 * 100.0;
// A laid-out triangle that shrinks its face (flat_triangle_shrink) below
// this fails its attempt too: the layout may shrink the surface no more
// than the distortion limit lets it stretch it.  Where the fronts of a
// layout meet again around a curved surface, the gap between them is
// bridged by strips of triangles far larger in (u, v) than on the surface;
// the distortion does not see them (it stays below 1 however much a
// triangle shrinks), and in such a chart the face's mesher can keep neither
// the size nor the orientation of its triangles.
constexpr double kMesh2cadShrinkLimit = 1.0 / (1.0 + kMesh2cadDistortionLimit);
// A seed's smooth region grows over faces whose unit normal makes at least
// this dot product with the region's first face.
constexpr double kMesh2cadSeedSmoothness = 0.75;
// Buckets of the map of the faces added since a class's backup.
constexpr int32_t kMesh2cadAddedFacesBuckets = 31;
// Buckets and capacity of the set of faces used as seeds.
constexpr int32_t kMesh2cadUsedSeedsSize = 500;

// A new flat class (kind 5) with its next id, an empty face set, layout and
// maps, and the layout's uv box set empty (+inf minimum, -inf maximum).
// Null when memory runs out.
mesh2cad_class *mesh2cad_new_flat_class(mesh2cad_context *context);

// Numbers the smooth groups of all faces from 1 (group field, group_count).
// 0, -5.
int mesh2cad_number_groups(mesh2cad_context *context);

// After a line was followed inside the group G of `face`: the followed
// lines of G's faces get their feature bytes, and the part of G reached from
// the face without crossing a line becomes group group_count + 1.  0, -5.
int mesh2cad_regroup(mesh2cad_context *context, int32_t face);

// The seed of the next flat class: the first face, among the faces without
// a class, whose smooth region (faces with normals within the smoothness
// limit of it, reached across edges that are no ridge) has the largest area;
// *seed_out 0 when every face has a class.  0, -5.
int mesh2cad_flat_seed(mesh2cad_context *context, int32_t *seed_out);

// 1 when the face shares one of its edges with two or more faces of the
// class (a non-manifold fan), else 0.
int mesh2cad_class_fan_test(const mesh2cad_context *context, int32_t face, const mesh2cad_class *klass);

// Saves what an attempt to extend the flat class may change: copies of its
// vertex map, edge map, face set, layout vertices and perimeter, an empty map
// of the faces added from now on, and the backup copy of its triangulation
// (none while the class has no triangulation).  The previous copies are
// released first.  0, -5.
int mesh2cad_class_backup(mesh2cad_class *klass);

// Undoes the attempt since the backup: the faces added lose their class and
// triangle (-1), their triangles leave the layout, and the maps, face set,
// layout vertices, perimeter and triangulation are those of the backup.  0,
// -1 (no backup, or the added triangles are not the end of the layout), or
// the status of d2d_restore_backup.
int mesh2cad_class_rollback(mesh2cad_context *context, mesh2cad_class *klass);

// Groups the faces without a class into flat classes.  0, -1 (an invalid or
// ill-defined input triangle, with its message, or a class that cannot be
// split further), -5.
int mesh2cad_classify_flat(mesh2cad_context *context);

// Parameter coordinates of the ends of edge (a, b) in the class, with the
// matching point numbers (the id outputs may be null): for a plane class
// (U . p, V . p) and the vertices a and b; for a flat class the layout
// vertices of the edge's first copy in the edge map.  Nothing is written for
// other kinds, or for an edge the flat class does not hold.
void mesh2cad_edge_uv(const mesh2cad_context *context, const mesh2cad_class *klass, int32_t a, int32_t b,
                      double uv_a_out[2], double uv_b_out[2], int32_t *id_a_out, int32_t *id_b_out);

#endif
