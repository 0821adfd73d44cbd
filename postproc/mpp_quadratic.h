// Quadratic nodes and the chordal refinement.
//
// With quadratic output every side of every element gets a mid-edge node,
// shared by the elements of the side, every quadrangle a centre node and
// every wire edge a mid node.  Nodes go on the geometry of the process CAD
// model (the CAD edge curve of a side on a CAD edge, the face surface
// otherwise); a side whose point cannot be found gets a straight node at
// its midpoint, marked by a location of kind 0 (no entity, parameters (0,
// 0), first exact parameter 1.0 when the side is a mesh edge on a CAD edge).
// Nodes of periodic image sides share one periodic id and are placed at the
// periodic image of each other.
//
// The chordal refinement splits the longest side of the triangles whose
// centroid lies farther from the surface than the forced chordal error.
#ifndef NORVANE_POSTPROC_MPP_QUADRATIC_H
#define NORVANE_POSTPROC_MPP_QUADRATIC_H

#include "common/int_array.h"
#include "norvane/cad.h"
#include "postproc/mpp_context.h"

// Ratio and relative tolerance of the mid-edge nodes.
constexpr double MPP_MID_NODE_RATIO = 0.5;
constexpr double MPP_MID_NODE_TOLERANCE = 0.02;

// ---- Node pass ----------------------------------------------------------------------

// Every live element gets its mid nodes (the node of a side is shared with
// the quadratic elements already around it) and a quadrangle its centre
// node; then MPP_QUADRATIC_READY, and every live edge whose one location is
// on a wire its mid node (none when the wire point cannot be found).  New
// nodes carry MPP_QUADRATIC_NODE, the elements MPP_QUADRATIC_ELEMENT.  0,
// -1 when a quadrangle gets no centre node, -5 or a core library status.
int mpp_build_quadratic_nodes(mpp_context *ctx);

// The mid node of side (a, b) of element e at ratio t (tolerance tol) on
// the geometry between the corner locations of a and b in e's first element
// location (its first two for a quadrangle), or a straight node when no
// point is found: the context's last vertex.  created 1 when a node was
// made.
int mpp_create_mid_edge_node(mpp_context *ctx, uint32_t e, uint32_t a, uint32_t b, double t, double tol,
                             int *created);

// Places node m (m 0: a new vertex, appended) straight at a + t (b - a),
// with the straight-node location, and the nodes of the periodic image sides
// likewise at their own sides; done 1.  0 or -5.
int mpp_place_straight_mid_node(mpp_context *ctx, uint32_t a, uint32_t b, double t, int *done, uint32_t m);

// Appends to `list` the triples (first vertex, second vertex, node) of the
// side (a, b) with node m and of its periodic image sides: the sides, in the
// live elements around the live periodic copies of a (other than a) that
// hold neither a nor b, whose corners carry the periodic ids of a and b.  An
// image side is listed once per node, and not at all without a node.  The
// list grows as needed.  0 or -5.
int mpp_collect_periodic_edge_images(mpp_context *ctx, uint32_t a, uint32_t b, uint32_t m, int_array *list);

// The centre node of quadrangle e: the surface point of its uv triangles,
// sampled 4 x 4 each, with which the quadrangle is valid and that lies
// nearest to G = (sum of the corners) / 12 + (sum of the mid nodes) / 6
// (failing a valid one, the point nearest G).  On a polygonal face, a
// straight node at G.  created 1 with the node as `centre_node`.
int mpp_create_quad_centre_node(mpp_context *ctx, uint32_t e, int *created);

// ---- Periodic nodes -------------------------------------------------------------------

// Gives the mid and centre nodes of periodic elements new periodic ids
// (after max_vertex_periodic_id), one per node shared by its images.  0 or
// -5.
int mpp_number_periodic_nodes(mpp_context *ctx);

// Moves the face nodes of periodic image elements to the image of the node
// of the first element of their class: the periodic map of the node,
// projected onto the image's face.  0, -1 when a moved node does not keep its
// one location, -5, or a core library status.
int mpp_align_periodic_nodes(mpp_context *ctx);

// The image P' of P under the map that takes the source element's first
// three corners onto the image element's corners of the same periodic ids,
// through the orthonormalised frames (u, v, u x v) of both.  0, or -1 when a
// frame vector is shorter than 1e-8, a partner corner is missing or the
// frame is singular.
int mpp_periodic_map_point(mpp_context *ctx, uint32_t source, uint32_t image, const double P[3], double P_out[3]);

// Quasi-Newton projection of T onto the face from uv (kept in the face's
// parametric range): least-squares steps with the tangent matrix J (rows of
// (Su, Sv), updated by the secant rule), at most 20 evaluations, until the
// distance is at most tol.  uv and J are updated; count receives the number
// of evaluations.  0, -1 when a least-squares step fails, or a core status.
int mpp_project_point_newton(double uv[2], norvane_cad_face *face, const double T[3], double J[6], double tol,
                             int *count);

// Gives every location of v the parameters uv and v the position xyz
// (clearing MPP_EXACT_VERTEX).  -1 when v is a quadratic node with a
// location that is neither on a face nor straight.
int mpp_set_vertex_position(mpp_context *ctx, uint32_t v, const double uv[2], const double xyz[3]);

// ---- Chordal refinement ---------------------------------------------------------------

// What the chordal refinement did, for the caller that wants to know.
struct mpp_chordal_counts {
    int32_t rounds;    // rounds run
    int32_t far[2];    // triangles found too far from the surface in each round
    int32_t splits;    // sides split
};

// At most two rounds: every live triangle on a face whose centroid lies
// farther than forced_chordal_error from the surface has its longest side
// split at its middle on the geometry.  Nothing on a mesh with quadrangles.
// 0, -5 or the status of a split.  `counts` (or null) receives what it did.
int mpp_chordal_refinement(mpp_context *ctx);
int mpp_chordal_refinement_counted(mpp_context *ctx, mpp_chordal_counts *counts);

// Projection of T onto the face from uv by least-squares steps with
// step-halving, restarted along fixed uv directions (their length the
// shortest side of the uv triangle p0 p1 p2) when a step makes no progress;
// at most 150 steps in all, ending once the squared distance is at most
// tol2.  uv, xyz and the squared distance d2 of the best point found.  0 or
// a core library status.
int mpp_project_point_on_face(const double p0[2], const double p1[2], const double p2[2], norvane_cad_face *face,
                              double uv[2], double xyz[3], const double T[3], double tol2, double *d2);

#endif
