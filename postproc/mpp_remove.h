// Removal passes of the post-processor, all by edge collapse:
//
// - ghost vertices: the vertices that the context builders marked
//   MPP_DISCRETIZATION_END (the ghost ends of imported discretizations) are
//   merged into a neighbour along a required mesh edge, in up to seven
//   rounds, the later ones taking blocking vertices with them;
// - tiny edges and slivers: the sides shorter than the tiny edge lengths,
//   shortest first, and the shortest side of the elements whose quality is
//   below `sliver_ratio`, in rounds that relax the quality demand (1.0, 0.7,
//   0.4, 0.1, then 0 without the strict rules) while collapses are refused;
// - bad elements: the shortest side of every element whose quality is below
//   0.3 (for an anisotropic metric 0.3 times `anisotropy_factor`), as long
//   as collapses happen.
//
// Each returns 0, -5 when memory runs out, or the first failing status of a
// collapse (the -1 of a periodic collapse whose images did not follow
// included); collapses already made stay made.
#ifndef NORVANE_POSTPROC_MPP_REMOVE_H
#define NORVANE_POSTPROC_MPP_REMOVE_H

#include <cstdint>

#include "postproc/mpp_context.h"

// Rounds of the ghost vertex removal; from this round on a blocked ghost may
// take neighbouring vertices with it.
constexpr int MPP_GHOST_ROUNDS = 7;
constexpr int MPP_GHOST_FORCED_ROUND = 4;
// The quality limit of the bad element collapse, and its floor with an
// anisotropic metric.
constexpr double MPP_BAD_ELEMENT_QUALITY = 0.3;
constexpr double MPP_BAD_ELEMENT_ANISOTROPIC_FLOOR = 1e-6;

// The ghost vertex removal pass.  `ghost_removed_count` counts the ghosts
// removed.
int mpp_remove_ghost_vertices(mpp_context *ctx);

// Removes one ghost vertex when it can: removed 1 when it did.  `forced` 1
// lets it take neighbouring vertices with it.
int mpp_remove_ghost_vertex(mpp_context *ctx, uint32_t vertex, int32_t forced, int32_t *removed_out);

// The tiny edge and sliver removal.  With the intersection corrections and
// their avoidance on, it creates and fills the intersection grid first when
// it is absent (the grid stays in the context).
int mpp_remove_tiny_edges(mpp_context *ctx);

// ok 0 when collapsing a-b would make two triangles the same (some (a, x, y)
// and (b, x, y)).  0.
int mpp_collapse_duplicate_triangle_check(mpp_context *ctx, uint32_t a, uint32_t b, int32_t *ok_out);

// The bad element collapse; a second run may merge locations and checks
// intersections.  Nothing is done for a full-quadrangle mesh.
int mpp_collapse_bad_elements(mpp_context *ctx, int32_t second_run);

#endif
