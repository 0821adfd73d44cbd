// Two repairs of configurations that face meshing can leave where faces
// meet, and the centre split they share with the overconstrained pass.
//
// - The pinch correction: an element side that is not a mesh edge but is
//   held by three or more triangles, two of which hold it at the same
//   vertex locations (a doubled or folded strip), is split with projection
//   so that the doubled triangles come apart.
// - The duplicate element split: two live elements with the same corners
//   (the same triangle or quadrangle meshed twice) are both split at their
//   centres, so that neither remains a copy of the other.
#ifndef NORVANE_POSTPROC_MPP_DUPLICATES_H
#define NORVANE_POSTPROC_MPP_DUPLICATES_H

#include <cstdint>

#include "postproc/mpp_context.h"

// Splits triangle (quadrangle) e at the surface point of its parametric
// centre: the mean xyz of its corners projected onto the face of its first
// element location from the mean uv of its corner locations.  inserted 1
// when a vertex was made.  A centre that cannot be projected leaves e as it
// is (status 0); otherwise 0, -5, or the status of the surface evaluation
// or of the split.
int mpp_split_triangle_at_centre(mpp_context *ctx, uint32_t e, int32_t *inserted);
int mpp_split_quad_at_centre(mpp_context *ctx, uint32_t e, int32_t *inserted);

// Splits at their centres every pair of live, non-required elements with
// the same corners (a triangle's in any order, a quadrangle's cycle up to
// rotation or reversal); each element is split at most once, a third copy
// included.  Only the elements there at the start are visited.  0, -5, or
// the first non-zero status of a centre split.
int mpp_split_duplicate_elements(mpp_context *ctx);

// Rounds of pinch splits (at most MPP_PINCH_ROUNDS): in each, every side
// that is not a live mesh edge, is held by more than two live elements and
// by no quadrangle, and that two of its triangles hold at the same pair of
// vertex locations, is split at its middle; `pinch_count` counts the sides
// separated.  A new round runs while the last one tried a split.  0 or -5.
int mpp_correct_pinches(mpp_context *ctx);

// Rounds of the pinch correction at most.
constexpr int MPP_PINCH_ROUNDS = 3;

#endif
