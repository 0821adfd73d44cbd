// Edge swap and swap sweep of the post-processor.
//
// The swap replaces two triangles (a, b, c) and (b, a, d) that share the
// side a-b by (a, d, c) and (b, c, d), which share c-d.  It is accepted only
// when the mesh stays valid (no duplicated or non-manifold side, no
// constrained edge removed, no flipped or folded triangle, no new
// intersection when asked) and improves, by shape quality, by deviation
// from the surface, or both, as the caller's thresholds say.  Quadrangles
// are never changed.  The sweep runs the swap over the whole mesh, then
// over what the previous sweep changed, until a sweep changes nothing.
//
// Side k (1, 2 or 3) of a triangle runs from corner k - 1 to corner k mod 3.
// Every function returns 0 whether or not it changed the mesh, -5 when
// memory runs out, or the failing status of the tag system; a refused swap
// leaves the context untouched.
#ifndef NORVANE_POSTPROC_MPP_SWAP_H
#define NORVANE_POSTPROC_MPP_SWAP_H

#include <cstdint>

#include "postproc/mpp_context.h"

// The thresholds of the sweep's swaps.
constexpr double MPP_SWEEP_NORMAL_LIMIT = 0.9;
constexpr double MPP_SWEEP_QUALITY_LIMIT = 0.91;
constexpr double MPP_SWEEP_QUALITY_RATIO = 1.01;
constexpr double MPP_SWEEP_GAP_RATIO = 1.01;
// Sweeps of one call at most.
constexpr int MPP_MAX_SWEEPS = 111;

// Sweeps of swaps over the elements stamped since the previous sweep (after
// mpp_reset_stamps: all of them).  A second run is forced (it may swap
// across faces and merged locations) and checks intersections; it creates
// and fills the intersection grid first when the options ask for the checks
// and the grid is absent.  0, -5, or the first failing status of a swap.
int mpp_swap_sweep(mpp_context *ctx, int32_t second_run);

// Tests the swap of side `side` of triangle `element` and makes it when it
// is accepted.  `neighbour` is the triangle across the side, 0 to look it up.
// A pair of nearly coplanar triangles (normal dot above `normal_limit`) whose
// first has a quality above `quality_limit` is left alone; the new pair must
// improve the worst quality by `quality_ratio`, the surface gap by
// `gap_ratio` (0: the gap is not measured), as the decision rules weigh
// them; `forced` 1 allows pairs on different faces or with merged
// locations; a non-zero `dihedral_tolerance` also refuses a swap that folds
// against the outer neighbours; `check_intersections` 1 tests the new
// triangles against the intersection grid (any meeting refuses the swap),
// MPP_SWAP_REFUSE_NEW_CROSSINGS refuses only a swap that turns a triangle
// over or makes a new crossing pair (mpp_repair_guard_swap).  `neighbour_out`
// (may be null) receives the neighbour, `swapped_out` 1 when the swap was
// made.
constexpr int32_t MPP_SWAP_REFUSE_NEW_CROSSINGS = 2;
int mpp_try_swap_edge(mpp_context *ctx, uint32_t element, int32_t side, uint32_t neighbour, double normal_limit,
                      double quality_limit, double quality_ratio, double gap_ratio, int32_t forced,
                      double dihedral_tolerance, uint32_t *neighbour_out, int32_t *swapped_out,
                      int32_t check_intersections);

// The first live triangle around the side's first vertex, other than
// `element`, that holds its second vertex; 0 when there is none.
uint32_t mpp_triangle_neighbour(mpp_context *ctx, uint32_t element, int32_t side);

// ok 1 when neither (a, d, c) nor (b, c, d) of quad = (a, b, c, d) meets an
// element or a wire edge of the intersection grid (the triangles holding a
// and b, which they replace, left out).  0, -1 without a grid, or -5.
int mpp_swap_intersection_check(mpp_context *ctx, const uint32_t quad[4], int32_t *ok_out);

// Both elements get the union of their merged locations (an element whose
// merged part is empty first gets a copy of its own locations there).  0
// or -5.
int mpp_merge_element_pair_locations(mpp_context *ctx, uint32_t element_a, uint32_t element_b);

#endif
