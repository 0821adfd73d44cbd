// Edge collapse of the post-processor.
//
// The collapse of a vertex pair a-b removes one end by merging it into the
// other: every element around the removed vertex takes the kept one in its
// place, the triangles that held both ends vanish, and the mesh edges, the
// vertex and element locations, the tags, the quadratic nodes and the
// adjacency follow.  It decides which end may go (constraint levels, tags,
// CAD edges, split vertices), checks that the result stays valid (topology,
// shape quality, normals, maximum size, intersections), chooses the better
// direction and performs it.  Vertices with periodic images are collapsed
// together with every image.
//
// Direction 0 removes a and keeps b, direction 1 removes b and keeps a.
// Every function returns 0 whether or not it collapsed, -5 when memory runs
// out, or the failing status of the tag system; the periodic collapse also
// returns -1 when an image did not follow after every test had passed.  A
// refused collapse leaves the context untouched.
#ifndef NORVANE_POSTPROC_MPP_COLLAPSE_H
#define NORVANE_POSTPROC_MPP_COLLAPSE_H

#include <cstdint>

#include "common/int_array.h"
#include "postproc/mpp_context.h"

// Modes of mpp_collapse_edge.
enum : int32_t {
    MPP_COLLAPSE_TEST = 1,     // the tests only: collapsed_out 1 when the collapse would be made
    MPP_COLLAPSE_CHECKED = 2,  // the tests, then the collapse
    MPP_COLLAPSE_FORCED = 3,   // a into b, with the location, intersection and maximum-size tests only
};

// The ratio on the old worst quality that the collapses of the optimisation
// ask for (a collapse may not lower the worst quality of the two balls).
constexpr double MPP_COLLAPSE_QUALITY_RATIO = 1.01;

// The collapse every caller uses: mpp_collapse_edge in mode 2 for a pair
// without periodic images; for a pair whose two ends have images, the
// collapse of every image of the mesh edge a-b, each image tested first and
// then all collapsed (never through an image that touches a-b itself).  With
// `either_end` 0 only a may go.  `strict` 1 applies the tag and geometry
// rules; `quality_ratio` is the factor on the old worst quality that the new
// worst must reach (0: any); `bad_list` (may be null) receives the elements
// that block the collapse; `merge_locations` 1 allows collapses that merge
// locations; `check_intersections` 1 tests the moved elements against the
// intersection grid.  collapsed_out 1 when the collapse was made.
int mpp_collapse_edge_periodic(mpp_context *ctx, uint32_t a, uint32_t b, int32_t either_end, int32_t strict,
                               double quality_ratio, int_array *bad_list, int32_t merge_locations,
                               int32_t check_intersections, int32_t *collapsed_out);

// One collapse of a pair in `mode` (MPP_COLLAPSE_*), the other arguments as
// above.
int mpp_collapse_edge(mpp_context *ctx, uint32_t a, uint32_t b, int32_t mode, int32_t either_end, int32_t strict,
                      double quality_ratio, int_array *bad_list, int32_t merge_locations, int32_t check_intersections,
                      int32_t *collapsed_out);

// What the collapse of the pair in `direction` needs: edge_merge 1 when the
// removed vertex's mesh edges must take the locations of the collapsed mesh
// edge, location_merge 1 when the elements around it must merge their
// locations (it leaves a CAD curve or lies on several faces).  0.
int mpp_collapse_location_flags(mpp_context *ctx, const uint32_t pair[2], int32_t direction, int32_t *edge_merge_out,
                                int32_t *location_merge_out);

// The link condition of collapsing `removed` into `kept`: ok 0 when an
// element around `removed` not holding `kept` has a corner outside the
// vanishing elements that already shares an element with `kept` (the result
// would not be manifold).  0.
int mpp_collapse_link_check(mpp_context *ctx, uint32_t removed, uint32_t kept, int32_t *ok_out);

// ok 0 when an element around pair[removed_index], moved onto
// pair[kept_index], meets an element or a wire edge of the intersection grid
// (the elements around the removed vertex and the wire edges that end at it
// are left out).  0, -1 without a grid, -5.
int mpp_collapse_intersection_check(mpp_context *ctx, const uint32_t pair[2], int32_t removed_index,
                                    int32_t kept_index, int32_t *ok_out);

// The mesh edges of `removed` take the locations (and location groups) of
// the first mesh edge joining it to `kept`.  0 or -5.
int mpp_merge_collapsed_edge_locations(mpp_context *ctx, uint32_t removed, uint32_t kept);

// Every live element around the vertex gets the union of their merged
// locations (an element without merged locations first gets a copy of its
// own).  0 or -5.
int mpp_merge_ball_element_locations(mpp_context *ctx, uint32_t vertex);

#endif
