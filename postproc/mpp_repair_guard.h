// The repair operators' own refusal: before an operator of the
// self-intersection repair replaces some elements by others (a corner
// moved, a side swapped), the new triangles are tested, and the change is
// refused at once when it would turn a triangle over or make a crossing
// pair that was not there.  The round's check (which undoes a round that
// made the mesh worse) still follows; this refusal keeps a single bad change
// from spoiling a round that the other changes improve.  Internal to the
// library.
#ifndef NORVANE_POSTPROC_MPP_REPAIR_GUARD_H
#define NORVANE_POSTPROC_MPP_REPAIR_GUARD_H

#include <cstdint>

#include "postproc/mpp_context.h"

// The most replaced elements and crossing partners the test keeps track of;
// a change beyond that is not refused by it (the round's check still sees
// it).
constexpr int32_t MPP_GUARD_MAX_REPLACED = 32;
constexpr int32_t MPP_GUARD_MAX_PARTNERS = 128;

// The guard of a change that replaces the m elements `replaced` by the n
// triangles `corners` (their corners' coordinates as they are now): ok 0
// when one of them is refused (below).  A change of more than
// MPP_GUARD_MAX_REPLACED elements is not refused.  0 or -5.
int mpp_repair_guard_triangles(mpp_context *ctx, const uint32_t (*corners)[3], int32_t n, const uint32_t *replaced,
                               int32_t m, int32_t *ok);

// The guard of the interior split of triangle e at P into three.  0 or -5.
int mpp_repair_guard_point(mpp_context *ctx, uint32_t e, const double P[3], int32_t *ok);

// The guard of a corner move: ok 0 when moving `vertex` to P would make a
// crossing pair or turn a triangle of its ball over (the vertex is left
// where it is).  0 or -5.
int mpp_repair_guard_move(mpp_context *ctx, uint32_t vertex, const double P[3], int32_t *ok);

// The guard of a swap of the side shared by e1 = (a, b, c) and e2 = (b, a,
// d), quad = (a, b, c, d), into (a, d, c) and (b, c, d).  0 or -5.
int mpp_repair_guard_swap(mpp_context *ctx, uint32_t e1, uint32_t e2, const uint32_t quad[4], int32_t *ok);

// What the guards test: the change is refused when a new triangle crosses
// (mpp_classify_pair, mpp_classify_wire_contact) an element or a wire edge of
// `intersection_grid` that none of the elements it replaces crosses (those
// themselves not tested against), when the new triangles make more crossing
// pairs than the replaced ones did, or when a new triangle is turned over:
// its unit normal opposed to that of every replaced element it shares a side
// with (and of at least one).  Contacts are never a reason to refuse.  ok 1
// without a grid.

#endif
