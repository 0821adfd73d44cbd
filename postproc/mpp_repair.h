// Self-intersection repair of the post-processor: the pass that finds the
// pairs of crossing triangles and the triangles that wire mesh edges cross,
// repairs them in rounds with local operators, and lists what is left for
// the intersection queries; the stored ball quality of vertices and the
// vertex links of `intersection_pairs`; and the repair operators with their
// measures and uv searches.
//
// The pass runs on a mesh of triangles only, after the driver created and
// filled `intersection_grid` and computed the element normals.  A
// detection over the whole mesh comes first: it tells crossings from
// contacts (mpp_classify_pair), flags both, and repairs nothing.  Contacts
// are listed at the end and never handed to the operators.  Without a
// crossing the pass ends there.  Otherwise the repair rounds follow: round
// r re-examines what round r - 1 touched (stamps), with more aggressive
// settings as the rounds go on, and each round is checked against a copy
// of the mesh taken before it (mpp_repair_undo.h): a round that changed the
// mesh without lowering the number of crossing pairs, or that made an
// inverted element, an element below min(0.1, its ball's quality before
// the round) or a lower mean quality, is undone and the rounds end.  Round
// 25 only detects.  On every return the pass has taken `intersection_grid`
// away: kept for the next pass that wants a grid when it holds what its
// fill entered and nothing more (mpp_keep_intersection_grid), freed
// otherwise.
//
// The rounds stop on a budget of work (pair tests and operator calls, in
// proportion to the mesh), checked at each round start, so that the result
// is the same on any thread count, machine and run.  The wall-clock budget
// `intersection_budget` and the host's interrupt are safety stops: the
// round they stop is undone, round 25 still runs, as detection only, and
// the statistics, the lists and the warning follow as at a normal end; a
// stop by the clock sets `intersection_clock_stop` and says so in a
// warning (the passes then answer 1).
#ifndef NORVANE_POSTPROC_MPP_REPAIR_H
#define NORVANE_POSTPROC_MPP_REPAIR_H

#include <cstdint>

#include "postproc/mpp_context.h"
#include "postproc/mpp_interior_split.h"

// Rounds of the pass; the last only detects.
constexpr int32_t MPP_REPAIR_LAST_ROUND = 25;
// Message code of the warning on the intersections left.
constexpr int32_t MPP_INTERSECTIONS_LEFT_WARNING = 8100;
// Message code of the warning that the wall-clock safety stop ended the
// repair.
constexpr int32_t MPP_REPAIR_CLOCK_STOP_WARNING = 8101;

// The settings of one round, rewritten at every round start.
struct mpp_repair_settings {
    int32_t round;             // 1 to 25
    int32_t insertion_round;   // 1 in rounds divisible by 3
    int32_t late_round;        // 1 from round 10
    int32_t cad_side_split;    // sides on CAD edges may be split at a point
    int32_t both_sides_round;  // 1 in round 20
    double swap_quality_ratio;
    double swap_gap_ratio;
    double relocation_quality_floor;
    double swap_dihedral_tolerance;
    double snap_factor;
    double tolerance;  // of every intersection test
    int32_t centroid_round;  // 1 in round 6
};

// The pass.  0, -1 without `intersection_grid`, -5, or an operator's
// failing status.
int mpp_repair_intersections(mpp_context *ctx);

// The smallest stored quality of the live elements around the vertex, 1.0
// when none is smaller.
double mpp_vertex_ball_quality(mpp_context *ctx, uint32_t vertex);

// Links a to b (and to what b is linked to), dropping a's former links.
// 0 or -5.
int mpp_link_vertices(mpp_context *ctx, uint32_t a, uint32_t b);
// 1 when a live vertex linked to v (other than v) lies on the face.
int mpp_vertex_linked_on_face(mpp_context *ctx, uint32_t vertex, const void *face);

// The interior-point splits of a triangle and of a quadrangle are those of
// postproc/mpp_interior_split.h.

// ---- Operators -------------------------------------------------------------------

// Measures: the largest squared distance of the CAD curve under side k from
// the side (with a point: the squared distance of the point from the curve
// polyline), of the wire curve under a wire edge from it, of the surface at
// the uv middle of a side from its middle, and the distance of a point from
// the plane of an element (-1 without a valid normal).
double mpp_side_curve_deviation(mpp_context *ctx, uint32_t element, int k, const double *point);
double mpp_wire_edge_deviation(mpp_context *ctx, uint32_t edge);
int mpp_side_surface_deviation(mpp_context *ctx, uint32_t a, uint32_t location_a, uint32_t b, uint32_t location_b,
                               double *deviation);
double mpp_element_plane_distance(mpp_context *ctx, const double point[3], uint32_t element);

// The uv search on a face: the element of the face's search grid whose uv
// triangle holds uv (found 0 when none), the grid built on first use.
int mpp_fill_face_uv_grid(mpp_context *ctx, const void *face, grid2d *grid);
int mpp_uv_point_in_element(mpp_context *ctx, const double uv[2], uint32_t element);
int mpp_find_element_at_uv(mpp_context *ctx, grid2d *grid, const double uv[2], uint32_t *found);
int mpp_find_face_element_at_uv(mpp_context *ctx, uint32_t element, const double uv[2], uint32_t *found);
// The point of the element's face nearest to the vertex, from the uv of the
// element's corner nearest to it; improved 1 when it lies nearer than that
// corner's surface point.
int mpp_project_vertex_on_element_face(mpp_context *ctx, uint32_t vertex, uint32_t element, double uv[2],
                                       double xyz[3], int *improved);

// Point insertion.
int mpp_split_side_at_point(mpp_context *ctx, uint32_t element, int k, double t, int keep_on_curve,
                            const double uv[2], const double xyz[3], int32_t *inserted);
int mpp_split_nearest_cad_side(mpp_context *ctx, uint32_t element, const double uv[2], const double xyz[3],
                               int32_t *inserted);
int mpp_insert_point_in_triangle(mpp_context *ctx, uint32_t element, const double uv[2], const double xyz[3],
                                 int32_t cad_side_split, int32_t near_parallel, int32_t *inserted,
                                 int32_t *interior);
int mpp_insert_surface_point(mpp_context *ctx, uint32_t v, uint32_t target, const double uv[2], const double xyz[3],
                             uint32_t found, int32_t allow_insert, const mpp_repair_settings *settings,
                             int32_t near_parallel, uint32_t *vertex_out);

// Repairs.
int mpp_repair_by_projection(mpp_context *ctx, uint32_t e1, uint32_t e2, const mpp_repair_settings *settings);
int mpp_repair_wire_contact(mpp_context *ctx, uint32_t e, uint32_t w, const mpp_repair_settings *settings,
                            int32_t *done);
int mpp_separate_wire_side(mpp_context *ctx, uint32_t e, uint32_t w, int32_t *done);
int mpp_split_overlap_sides(mpp_context *ctx, uint32_t e1, uint32_t e2);
int mpp_split_deviating_cad_side(mpp_context *ctx, uint32_t e1, uint32_t e2, const mpp_repair_settings *settings);
int mpp_swap_and_split_side(mpp_context *ctx, uint32_t e, uint32_t a, uint32_t b, double quality_ratio,
                            double gap_ratio, int32_t *done);
int mpp_swap_crossing_side(mpp_context *ctx, uint32_t e1, uint32_t e2, const mpp_repair_settings *settings);
int mpp_swap_deviating_side(mpp_context *ctx, uint32_t e, uint32_t w, const mpp_repair_settings *settings);
int mpp_swap_element_sides(mpp_context *ctx, uint32_t e);
int mpp_collapse_outside_vertex(mpp_context *ctx, uint32_t e, uint32_t v, int32_t *collapsed);

#endif
