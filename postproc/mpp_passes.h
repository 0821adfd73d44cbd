// The pass driver of the post-processor: the local operators run on a
// prepared context in a fixed order, each switched by an option the builder
// copied into the context, and the statistics of `valid` mode.
//
// The driver reaches the operators through a table of function pointers, so
// that tests can run it with recording stand-ins; an empty entry does
// nothing and succeeds (an operator that reports a made vertex or a
// refusal leaves its outputs at 0).  mpp_default_operators() is the table of
// the operators the library has.
#ifndef NORVANE_POSTPROC_MPP_PASSES_H
#define NORVANE_POSTPROC_MPP_PASSES_H

#include <cstdint>

#include "postproc/mpp_context.h"

struct mpp_operators {
    // Projection of the vertices onto the exact geometry (run before and
    // after the passes by the post-processing step).
    int (*project_exact_geometry)(mpp_context *ctx);
    // The intersection grid's items (element boxes, wire edges) and the
    // element normals, on a grid the driver created.
    int (*fill_intersection_grid)(mpp_context *ctx);
    void (*compute_element_normals)(mpp_context *ctx);
    // Splits the side (a, b) of `element` and the triangles that share it at
    // the ratio t (relative tolerance `tolerance`): `inserted` 1 when a
    // vertex was made (the context's last), `refused` 1 when a triangle would
    // fold.
    int (*split_edge)(mpp_context *ctx, uint32_t element, uint32_t a, uint32_t b, double t, double tolerance,
                      int32_t *inserted, int32_t *refused);
    // Optimisation: a swap sweep and the bad-element collapse, each as a
    // first (0) or a second, forced (1) run; the ghost vertex removal and
    // the tiny edge and sliver removal.
    int (*swap_sweep)(mpp_context *ctx, int32_t second_run);
    int (*collapse_bad_elements)(mpp_context *ctx, int32_t second_run);
    int (*remove_ghost_vertices)(mpp_context *ctx);
    int (*remove_tiny_edges)(mpp_context *ctx);
    // Repairs: pinched strips, duplicated elements, a triangle split at its
    // centre (`inserted` 1 when a vertex was made), self-intersections (on
    // the grid the driver filled; the repair frees it).
    int (*correct_pinches)(mpp_context *ctx);
    int (*split_duplicate_elements)(mpp_context *ctx);
    int (*split_triangle_at_centre)(mpp_context *ctx, uint32_t element, int32_t *inserted);
    int (*repair_intersections)(mpp_context *ctx);
    // Quadratic elements and the chordal refinement.
    int (*chordal_refinement)(mpp_context *ctx);
    int (*build_quadratic_nodes)(mpp_context *ctx);
    int (*number_periodic_nodes)(mpp_context *ctx);
    int (*align_periodic_nodes)(mpp_context *ctx);
    int (*correct_jacobians)(mpp_context *ctx);
    int (*split_invalid_quads)(mpp_context *ctx);
    int (*straighten_jacobians)(mpp_context *ctx);
    int (*list_invalid_jacobians)(mpp_context *ctx);
};

// The operators of the library (a static table).
const mpp_operators *mpp_default_operators();

// The passes on a prepared context with the default operators: 0, 1 (a
// warning: the intersection repair ran out of memory, or quadratic elements
// are left invalid or uncorrected) or the failing status of a pass.
int mpp_run_passes(mpp_context *ctx);
int mpp_run_passes_with(mpp_context *ctx, const mpp_operators *ops);

// Steps of the driver that are its own.

// With the split of overconstrained elements: a triangle whose three sides
// lie on tagged CAD edges is split at its centre; one with two such sides
// meeting at an angle no wider than `overconstrained_angle` has its free side
// split in two.  The made vertices go into `split_vertices`, the sides from
// the corner to them into `split_edges`.  0, -5, or an operator's status.
int mpp_split_overconstrained(mpp_context *ctx, const mpp_operators *ops);

// With a forced maximum size, on a mesh of triangles: rounds that split at
// their middle the sides longer than `forced_max_size`, until a round splits
// nothing or after the fifth.  0, -5 or the split's status.
int mpp_refine_max_size(mpp_context *ctx, const mpp_operators *ops);

// Removes the deleted elements and edges from the intersection lists, in
// place, keeping their order.
int mpp_compact_intersection_lists(mpp_context *ctx);

// `node_elements`: every quadratic node of a live element (mid-side nodes,
// a quadrangle's centre) with the element.  0 or -5.
int mpp_build_node_elements(mpp_context *ctx);

// Rounds of mpp_refine_max_size at most.
constexpr int MPP_MAX_SIZE_ROUNDS = 5;

#endif
