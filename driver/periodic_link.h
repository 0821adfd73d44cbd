// Periodic copies of face meshes.  The first face of a periodic face class
// meshed in a pass (the source S) is meshed by the patch mesher; every later
// face T of the class gets a copy of S's mesh:
//
// - T's boundary nodes are linked to S's through the periodic edges of the
//   CAD model (the link: S boundary number -> T boundary number), node by
//   node along each pair of periodic edge uses, in the same or the opposite
//   direction as the line meshes of the two uses run;
// - the linear map x -> Q0 + R (x - P0) that carries S onto T is fitted from
//   three directions between linked boundary nodes (P0 on S, Q0 its image);
// - S's own elements (its kept ones) are copied with T's boundary numbers,
//   S's interior nodes keeping their local numbers;
// - each interior node gets a new model node on T's surface, at the uv where
//   a Broyden inverse of T's surface meets the node's image, working from the
//   boundary inwards one layer of elements at a time.
//
// Local numbers are those of face_number_boundary (face_setup.h): boundary
// nodes first, then face points, then the nodes the mesher made.  A copy
// needs the same boundary node count on both faces, at least three boundary
// nodes and no face point on either face (periodic_copy_refused); the face
// stages mesh a refused face on its own.
//
// Messages go through the process's message function with code 0.  Statuses:
// 0, -1 for a link, fit or recovery that fails, -5 when memory runs out, or
// the status of a failing surface evaluation.
#ifndef NORVANE_DRIVER_PERIODIC_LINK_H
#define NORVANE_DRIVER_PERIODIC_LINK_H

#include <cstdint>

#include "norvane/cad.h"
#include "process/process_cad.h"

// What the copies of one face cost and how close they came.
struct periodic_copy_stats {
    int32_t nodes;            // interior nodes placed
    int64_t evaluations;      // surface evaluations made by the Broyden inverses
    int32_t max_evaluations;  // the most for one node
    double max_image_gap;     // largest distance of a placed node from its image Q0 + R (x - P0)
};

// The Broyden inverse's evaluation budget.
constexpr int32_t BROYDEN_EVALUATION_BUDGET = 1000;

// Whether T cannot be meshed as a copy of S: either face has face points,
// their boundary node counts differ, or T has fewer than three boundary
// nodes.  Both boundaries must be prepared (face_prepare_boundary).
bool periodic_copy_refused(const process_face *target, const process_face *source);

// Copies S's mesh onto T (both boundaries prepared, S meshed): 0 when T holds
// a complete copy.  On failure T is left with its boundary only (no element,
// no interior node).  `stats` (may be null) accumulates the copy's figures.
int periodic_link_face(process_face *target, process_face *source, periodic_copy_stats *stats = nullptr);

// Links T's boundary to S's: link[s] = the T boundary number of S boundary
// number s, for s < S's boundary node count (the array holds that many
// entries).  Rebuilds the end-point tables of both faces.  0, or -1 (after
// "Error : periodicity error...\n") when an edge use of T has no periodic
// partner on S, partners carry different node counts, or the link is not one
// to one onto T's boundary; -5.
int periodic_boundary_link(process_face *target, process_face *source, int32_t *link);

// Fits R (3 x 3 by rows), P0 and Q0 from the linked boundary nodes: 0 or -1.
int periodic_transform(const process_face *target, const process_face *source, const int32_t *link, double R[9],
                       double P0[3], double Q0[3]);

// Places the copied interior nodes (T holds S's elements in T's numbering and
// its boundary nodes, with room reserved in its node list, its store and the
// model's node tables for S's interior nodes): 0, -1 for an element whose
// vertices are not S's nodes, or a node that the solver cannot bring onto T's
// surface or that no layer reaches, -5, or a surface evaluation's status.
int periodic_recover_uv(process_face *target, const process_face *source, const double R[9], const double P0[3],
                        const double Q0[3], periodic_copy_stats *stats = nullptr);

// Moves uv on F's surface towards the point X by Broyden steps, starting
// from the Jacobian J = [Su Sv] (3 x 2 by rows, updated in place), until the
// surface point is within `tolerance` of X or `count` (the evaluations made)
// reaches the budget.  0 when it stops either way, -1 when a step cannot be
// solved, or the status of a failing evaluation.
int broyden_surface_inverse(norvane_cad_face *face, double uv[2], const double X[3], double J[6], double tolerance,
                            int32_t *count);

#endif
