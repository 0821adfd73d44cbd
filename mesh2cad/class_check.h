// The class check of a flat class: whether one more input face can join the
// class's layout, and its placement there.
//
// A flat class is laid out in a (u, v) plane one face after the other, each
// new triangle keeping the 3D lengths of the face's edges as far as the
// layout allows.  Beside the layout (the class's flat_surface) the check
// keeps a planar triangulation (common/d2d.h) of the layout vertices in
// which every edge of a laid-out triangle is a constrained edge: a face
// joins when its triangle can be made part of that triangulation, a new
// vertex inserted without meeting an existing one and the new edges made
// present without crossing existing ones, which is exactly when the face
// does not overlap the layout.
//
// A face can be placed in several ways (candidates): closing, when it shares
// two edges with the layout at a common vertex (only the third edge is
// added); attaching to one shared edge with its third vertex already in the
// layout; attaching with a new vertex, unfolded from the face's 3D shape.
// The candidates are tried in the order of the layout perimeter they leave,
// shortest first.
//
// Layout vertices and triangles are numbered from 1 (flat_surface.h); the
// triangulation vertex of layout vertex k is d2d_vertex_of[k - 1].
#ifndef NORVANE_MESH2CAD_CLASS_CHECK_H
#define NORVANE_MESH2CAD_CLASS_CHECK_H

#include <cstdint>

#include "mesh2cad/mesh2cad.h"

// Candidate kinds and the kind of the perimeter of a first face.
enum : int32_t {
    CLASS_CANDIDATE_CLOSING = 1,    // the face shares two edges with the layout
    CLASS_CANDIDATE_ATTACHING = 2,  // the face shares one edge with the layout
    CLASS_PERIMETER_FIRST = 3,      // the three sides of a first face
};

// Results of class_check_add_face.
enum : int32_t {
    CLASS_CHECK_JOINED = 1,
    CLASS_CHECK_NO_FIT = 0,            // no candidate fits (also a first face that cannot be laid out)
    CLASS_CHECK_WRONG_SIDE = -1,       // refused by the orientation rule
    CLASS_CHECK_INVALID_MESH = -2,     // the unfolded face cannot be put on the outer side of its edge
    CLASS_CHECK_ILL_DEFINED = -3,      // the face's three vertices coincide
};

// Retries of the triangulation of a first face before it is given up.
constexpr int32_t kClassCheckSeedRetries = 10001;
// The triangulation's box around a first face: at most this many times its
// longest edge on each side.
constexpr double kClassCheckBoxEdges = 2000.0;
// Growth factor of the triangulation's vertex capacity.
constexpr double kClassCheckVertexGrowth = 1.5;
// Step 4 of the check: two candidates whose first adds a vertex exchange
// places when the second lengthens the perimeter less than twice as much.
constexpr double kClassCheckNewVertexPreference = 1.0;

// A placement of the face being checked.
struct class_candidate {
    int32_t a, b, c;  // layout vertices, counter-clockwise; c = -1 for a new vertex
    int32_t input_a, input_b, input_c;  // their input vertices
    int32_t kind;     // CLASS_CANDIDATE_CLOSING or CLASS_CANDIDATE_ATTACHING
    int32_t slot;     // the edge the perimeter update counts: 0 (a, b), 1 (b, c), 2 (c, a)
    double uv[2];     // layout position of a new third vertex
    double foot[2];   // foot of the height from the new vertex onto the shared edge
    double height2;   // squared 3D height of the new vertex over the shared edge, -1 otherwise
    double perimeter_after;  // the layout perimeter if the candidate is taken
    int32_t unused;   // always 0
};

// Checks face f for the class (its flat_surface must exist): *result_out is
// one of CLASS_CHECK_*.  When the face joins, its triangle is appended to
// the layout (its triangle field set, its distortion stored and its mark
// set when it shrinks the face beyond kMesh2cadShrinkLimit), the face
// enters the class's face set, vertex map, edge map and map of the faces
// added since the backup, and the triangulation takes the new vertex and
// edges.  A first face is laid out by class_check_seed.  0, -1 (a degenerate
// first face, or inconsistent data), -5.
int class_check_add_face(mesh2cad_context *context, mesh2cad_class *klass, int32_t face, int32_t *result_out);

// Lays out the first face of the class at (0, 0), (|AB|, 0) and its
// unfolded third vertex, enters it in the class's maps and creates the
// class's triangulation; *accepted_out is 1 when the triangulation holds the
// triangle, 0 when it could not be made (after kClassCheckSeedRetries
// retries).  -1 with a line on the standard output when the three vertices
// coincide; -5.
int class_check_seed(mesh2cad_context *context, mesh2cad_class *klass, int32_t face, int32_t *accepted_out);

// Pushes the candidates whose third vertex is already in the layout: the
// closing candidates, and only when there is none, the attaching ones.
// `vertices` are the face's three input vertices.  0, -1 (a perimeter that
// is not positive), -5.
int class_check_existing_candidates(mesh2cad_class *klass, const int32_t vertices[3]);

// Pushes one attaching candidate with a new vertex for every layout copy of
// every face edge.  *state_out 1, or -1 when the unfolded vertex cannot be
// put on the outer side of an edge, -2 when the face's three vertices
// coincide (the list is then incomplete).  0, -1, -5.
int class_check_new_vertex_candidates(mesh2cad_context *context, mesh2cad_class *klass, const int32_t vertices[3],
                                      int32_t *state_out);

// Tries the candidates from *cursor on until one is accepted; *cursor is left
// on the last candidate tried and *result_out is 1 (accepted), 0 (none) or
// -1 (the orientation rule refused the face).  0, -1, -5.
int class_check_choose(mesh2cad_context *context, mesh2cad_class *klass, int32_t *cursor, int32_t *result_out);

// Tries one candidate in the class's triangulation; xyz is the 3D point of a
// new vertex (null otherwise).  *result_out 1 when the triangulation holds
// the triangle, otherwise the triangulation is as before (apart from edge
// swaps).  0, -1 (a vertex that cannot be taken out again), -5.
int class_check_try_candidate(mesh2cad_class *klass, const class_candidate *candidate, const double xyz[3],
                              int32_t *result_out);

// Appends the candidate at the cursor to the layout and the class's maps
// for face f.  0, -5.
int class_check_commit(mesh2cad_context *context, mesh2cad_class *klass, int32_t face, int32_t cursor);

// The layout position of the third vertex pc of a 3D triangle over the
// layout edge (uv_a, uv_b) of (pa, pb): foot_out + offset_out or foot_out -
// offset_out, with *height2_out the squared 3D height used.  *ok_out 0 when
// the three points coincide.  0, or -1 when the edge has no length.
int unfold_third_vertex(const double pa[3], const double pb[3], const double pc[3], double *height2_out,
                        const double uv_a[2], const double uv_b[2], double foot_out[2], double offset_out[2],
                        int *ok_out);

// The layout perimeter after a closing (kind 1), attaching (kind 2) or first
// (kind 3, *perimeter 0) triangle, `slot` the edge of the triangle the rule
// counts.  0 with *perimeter updated when the result is positive, else -1
// (nothing written).
int class_perimeter_update(double *perimeter, const double uv_a[2], const double uv_b[2], const double uv_c[2],
                           int32_t kind, int32_t slot);

// Appends a candidate (its perimeter_after computed from the class's
// perimeter), doubling the list when full.  0, -1 (perimeter), -5.
int class_check_push_candidate(mesh2cad_class *klass, const class_candidate *candidate);

// Sorts candidates by perimeter_after, increasing, by a heapsort whose sift
// descends along the larger child to the bottom and climbs back.
void candidates_heapsort(class_candidate *candidates, int32_t count);
void candidate_sift(class_candidate *candidates, int32_t root, int32_t count);

// The candidates in the order they are tried: sorted by perimeter_after;
// then, of exactly two whose first adds a vertex, the second goes first
// unless it lengthens the perimeter at least twice as much.
void class_check_order(mesh2cad_class *klass);

// Count 0 and every record up to the capacity zeroed.
void class_check_clear_candidates(mesh2cad_class *klass);

// max(|1 - |g_u|^2|, |1 - |g_v|^2|) with g_u, g_v the derivatives of the
// affine map from the layout triangle to its 3D points (0 for an isometric
// layout, HUGE_VAL for a flat layout triangle).
double flat_triangle_distortion(const flat_surface *surface, int32_t triangle);

// How much layout triangle t shrinks its face: the smallest ratio, over its
// sides, of the squared 3D length to the squared (u, v) length, at most 1
// (sides without 3D length do not count).  Measured along the sides, a
// needle of an input face stays a needle in a sound layout whatever the
// small error of its height there.
double flat_triangle_shrink(const flat_surface *surface, int32_t triangle);

#endif
