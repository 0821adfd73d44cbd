// The read-only side of the repair pass's element scan: the box rejection
// its tests start with, and a look-ahead that finds, on several threads,
// what the scan of each element of a list would meet while the mesh stays
// as it is.
//
// The look-ahead lets the pass skip the grid walk of an element whose walk
// meets nothing: on an unchanged mesh such a walk only counts its tests and
// clears the element's MPP_INTERSECTION_SUSPECT flag, which the pass then
// does from the recorded outcome.  An element whose walk would meet
// something is walked again by the pass itself, in order, with every side
// effect; what it changes makes the outcomes recorded after it stale, and
// the pass drops them.
#ifndef NORVANE_POSTPROC_MPP_REPAIR_SCAN_H
#define NORVANE_POSTPROC_MPP_REPAIR_SCAN_H

#include <cstdint>

#include "postproc/mpp_context.h"

// The box of a triangle's first three corners or of a mesh edge's two
// vertices, as the box tests of mpp_intersect.h fold it (from +infinity and
// -infinity, corner by corner); a box with a coordinate that is not a
// number is the whole space.
struct mpp_scan_box {
    double lo[3], hi[3];
};
void mpp_scan_element_box(const mpp_context *ctx, uint32_t element, mpp_scan_box *box);
void mpp_scan_edge_box(const mpp_context *ctx, uint32_t edge, mpp_scan_box *box);

// True when the box test of a triangle (box a) against a triangle or a
// segment (box b) rejects them at the tolerance: then neither
// mpp_element_pair_test nor mpp_element_wire_edge_test can report anything
// for them (boxes apart share no corner; tol >= 0).
inline bool mpp_scan_boxes_apart(const mpp_scan_box &a, const mpp_scan_box &b, double tol)
{
    for (int d = 0; d < 3; ++d)
        if (a.lo[d] - tol > b.hi[d] || b.lo[d] - tol > a.hi[d]) return true;
    return false;
}

// What the scan of one element would do on the unchanged mesh: the tests it
// would make (every other live element of its cells once, in the first round
// only those of larger id, and a wire edge once per cell entry), and whether
// one of them would report a contact.
struct mpp_element_lookahead {
    int32_t tests;
    int32_t contact;  // 0 or 1
};

// The outcomes of the scans of the elements ids[0 .. count) at the
// tolerance, on up to `threads` threads; the mesh and `intersection_grid`
// are only read.  0, or -5 when scratch memory runs out (the outcomes are
// then incomplete).
int mpp_scan_lookahead(const mpp_context *ctx, int32_t threads, const int32_t *ids, int32_t count, double tolerance,
                       bool first_round, mpp_element_lookahead *out);

#endif
