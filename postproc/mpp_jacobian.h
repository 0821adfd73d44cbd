// Jacobian correction of quadratic elements.
//
// Once the quadratic nodes are placed some curved elements fold: their
// quadratic Jacobian (mpp_p2.h) is not positive.  The pass driver then runs,
// under the options the context took from the session:
// - the first correction, which moves the offending mid-edge nodes to better
//   positions on the surface, round after round, sampling the uv triangles
//   along the node's side (and the strip beyond a side on a curved CAD edge);
//   a node with periodic images moves with them or not at all;
// - the quadrangle split, which cuts an invalid quadrangle into two
//   quadratic triangles along its better diagonal;
// - the second correction, which puts the nodes that still spoil an element
//   back on their chord (straight nodes);
// - the final check, which lists the elements left invalid; the conversion
//   reports them (8425 for a triangle, 8424 for a quadrangle) and the status
//   becomes 1.
// A correction never fails on geometry: an element it cannot correct stays
// in the list for the next round.
#ifndef NORVANE_POSTPROC_MPP_JACOBIAN_H
#define NORVANE_POSTPROC_MPP_JACOBIAN_H

#include "common/int_array.h"
#include "norvane/cad.h"
#include "postproc/mpp_context.h"

// The work set of one correction, made by mpp_jacobian_work_new and freed
// by mpp_jacobian_work_free.
struct mpp_jacobian_work {
    int32_t vertex_count;
    int32_t *move_counts;  // per vertex id: the times the vertex was moved (or tried) as a node
    int32_t element_count;
    uint8_t *queued;   // per element id: queued for the next round
    double *values;    // per element id: 1.0 when valid, else the value the measure reported
    int_array *current, *next;  // this round's elements, the next round's
    int32_t level;   // sampling multiplier, 2 at the start, at most 10
    double factor;   // relative tolerance of the node window, 0.1 at the start
};

// 0 with a new work set for the context's vertices and elements, or -5.
int mpp_jacobian_work_new(const mpp_context *ctx, mpp_jacobian_work **work);
void mpp_jacobian_work_free(mpp_jacobian_work *work);

// ---- Passes ---------------------------------------------------------------------------

// What one correction did, for the caller that wants to know.
struct mpp_correction_counts {
    int32_t rounds;           // rounds run
    int32_t invalid_before;   // invalid quadratic elements when it started
    int32_t moved;            // node moves (each with its periodic images)
};

// The first correction: the side margins, then at most 11 rounds over the
// invalid elements, each moving one node at the offending corner.  0, -5, or
// the status of an element correction.  `counts` (or null) receives what it
// did.
int mpp_correct_jacobians(mpp_context *ctx);
int mpp_correct_jacobians_counted(mpp_context *ctx, mpp_correction_counts *counts);

// The second correction: at most 101 rounds straightening the two nodes at
// the offending corner of each invalid element; sets MPP_JACOBIAN_UNCORRECTED
// when it straightens.  0, -5, or -1 when a node cannot be straightened.
int mpp_straighten_jacobians(mpp_context *ctx);

// The final check: the invalid quadratic elements go into
// invalid_jacobian_elements (made when absent) and MPP_JACOBIAN_LEFT is set.
// 0 or -5.
int mpp_list_invalid_jacobians(mpp_context *ctx);

// mpp_split_quad on every live quadrangle in id order; 0 or the first
// failing status.
int mpp_split_invalid_quads(mpp_context *ctx);

// Splits an invalid quadratic quadrangle into two quadratic triangles along
// the diagonal whose corner triangles are invalid less often (the 1-3
// diagonal on a tie) among those whose corners no other live element joins;
// nothing when the quadrangle is valid, no corner triangle is invalid or
// both diagonals are taken.  0 or -5.
int mpp_split_quad(mpp_context *ctx, uint32_t element);

// ---- Steps ------------------------------------------------------------------------------

// Every live quadratic element is checked: a valid one gets
// MPP_JACOBIAN_VALID, an invalid one loses it and goes into the current
// list.  0 or -5.
int mpp_collect_invalid_elements(mpp_context *ctx, mpp_jacobian_work *work);

// The level and factor after round r: factor 0.2 after rounds 3 and 4, 0.3
// after 5 to 7, 0.4 from 8 on with the level raised by 2 (at most 10).
void mpp_jacobian_round_settings(mpp_jacobian_work *work, int round);

// Queues the element (when `queue_it`) for the next round, once per round;
// with a side, every other live element on it is queued too and loses
// MPP_JACOBIAN_VALID.  0 or -5.
int mpp_queue_element(mpp_context *ctx, mpp_jacobian_work *work, uint32_t element, int queue_it,
                      const uint32_t side[2]);

// The node to move at corner c of an element, between m_next on the side
// (c, c_next) and m_prev on (c_prev, c): none when both sides lie on CAD
// edges, the node of the other side when one does, else the node moved
// fewer times (m_next on a tie).  node 0 for none; ends receive the chosen
// side's corners.
void mpp_choose_corner_node(mpp_context *ctx, const mpp_jacobian_work *work, uint32_t c, uint32_t c_next,
                            uint32_t c_prev, uint32_t m_next, uint32_t m_prev, uint32_t *node, uint32_t ends[2]);

// 1 with the live element other than `element` that holds a and b and lies
// on `face` (its first element location), else 0.
int mpp_find_face_neighbour(mpp_context *ctx, const norvane_cad_face *face, uint32_t element, uint32_t a, uint32_t b,
                            uint32_t *neighbour);

// One node relocation at corner k (1..4) of element e: the node chosen at
// the corner moves, with its periodic images, to the best sampled surface
// position in its window; moved 1 when it did; the largest move count of a
// moved node is raised into *largest.  Corner -1 (degenerate) and an element
// whose both sides at the corner lie on CAD edges are queued again.  0, -1
// for a corner out of range or a node that cannot be moved, -5, or a core
// status.
int mpp_correct_element_jacobian(mpp_context *ctx, mpp_jacobian_work *work, uint32_t e, int k, int *moved,
                                 int32_t *largest);

// Straightens the nodes at corner k (1..4) of element e that are not yet
// straight (with their periodic images) and records them in
// straightened_nodes; the element and those across the straightened sides
// are queued.  done 1 when a node was straightened; *count is raised by the
// number straightened.  0, -1 (corner out of range, straightening failed)
// or -5.
int mpp_straighten_element_nodes(mpp_context *ctx, mpp_jacobian_work *work, uint32_t e, int k, int *done,
                                 int32_t *count);

#endif
