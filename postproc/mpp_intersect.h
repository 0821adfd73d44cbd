// Self-intersection detection of the post-processor: the 3D bucket grid of
// element boxes and wire-edge boxes (`intersection_grid`), the stored
// element normals, the geometric predicates with their tolerances, the
// classification of a pair of elements and of an element against a mesh
// edge, and a quasi-Newton projection of a 3D point onto a face surface.
//
// The grid's items are signed: a positive item is an element id, a negative
// one minus the id of a wire mesh edge (a live edge whose only location is
// on a CAD wire).  A change does not remove entries: the element or edge is
// entered again with its new box, and every user re-tests the geometry of
// what a cell walk returns and skips deleted entities.  Only the repair pass
// takes entries out, between its scans: an element's repeated entries in a
// chain (every walk skips them), never a wire edge's.
//
// Predicates take points as three doubles; a normal n is a unit normal of
// the triangle in the orientation of mpp_normals.h, or null, in which case
// the predicate computes its own.  Their results: 0 no intersection; 1 the
// segment or triangle crosses the other triangle; 2 a segment lies in the
// plane of a triangle and overlaps it.  The element classifications add 3
// (two coplanar elements of different tags sharing a side overlap; both ends
// of a mesh edge are corners of the element) and 4 (a mesh edge from a
// corner of the element runs into it).
#ifndef NORVANE_POSTPROC_MPP_INTERSECT_H
#define NORVANE_POSTPROC_MPP_INTERSECT_H

#include "common/grid.h"
#include "postproc/mpp_context.h"

// The tolerance of every caller of the element classifications, times
// `bbox_diagonal`.
constexpr double MPP_INTERSECTION_TOLERANCE = 1e-10;

// ---- Boxes and grids ------------------------------------------------------------

// The 3D box of the element's corners (an element without corners gives
// min = +infinity, max = -infinity), of the edge's two vertices, and the uv
// box of an element location's three corner locations.
void mpp_element_box(const mpp_context *ctx, uint32_t element, double min[3], double max[3]);
void mpp_edge_box(const mpp_context *ctx, uint32_t edge, double min[3], double max[3]);
void mpp_location_uv_box(const mpp_context *ctx, uint32_t element_location, double min[2], double max[2]);

// Enters every live element (item: its id), then every live wire mesh edge
// (item: minus its id), in id order, into `intersection_grid`.  The boxes'
// cells are found on up to `thread_count` threads, the entries made in that
// order on the calling one: the grid is the same on any thread count.  When
// mpp_ensure_intersection_grid would want a grid, the fill is recorded in
// `grid_fill` (when there is memory for it).  0 or -5.
int mpp_fill_intersection_grid(mpp_context *ctx);

// What a fill of the intersection grid was made from: a fill on the same
// box, the same counts and the same cells makes the same grid, entry for
// entry.
struct mpp_grid_fill {
    grid3d *grid;             // the filled grid, kept after the repair pass (owned), or null
    const grid3d *filled;     // the grid that the fill filled (not owned)
    int32_t elements, edges;  // element_count and edge_count
    int32_t entries;          // the grid's entries after the fill
    double bbox_min[3], bbox_max[3];
    int32_t *cells;  // the cells of the boxes: 6 per element, then 6 per edge; first cell -1 for one left out
};

// Frees `grid_fill` with what it holds.
void mpp_drop_grid_fill(mpp_context *ctx);

// The end of the repair pass with `intersection_grid`: the grid is kept in
// `grid_fill` when it holds what its fill entered and nothing more, and a
// later mpp_ensure_intersection_grid may take it; otherwise it is freed
// with the record.  `intersection_grid` is null afterwards.
void mpp_keep_intersection_grid(mpp_context *ctx);

// Items the intersection grid is sized for, per element (the grid falls back
// to one per element when that much room cannot be had).
constexpr int32_t MPP_GRID_ITEMS_PER_ELEMENT = 10;

// A new, empty `intersection_grid` (the old one freed) over the box from
// `bbox_min` to `bbox_max`, for 10 items per element with room for one per
// element, or for one per element when that fails, its cell heads cleared
// on the context's threads.  0, or -5 when neither can be made (the field is
// then null).
int mpp_new_intersection_grid(mpp_context *ctx);

// The grid of the optimisation passes that check intersections: when the
// intersection corrections and their avoidance are on, the mesh has no
// quadrangles and elements, and `intersection_grid` is absent, a new grid
// filled with the elements and wire edges, and every element normal
// recomputed.  The grid kept by the repair pass is taken instead of a new
// one when the box, the counts and the cells of every box are still those
// of its fill: it is then the grid a new fill would make.  0 or -5.
int mpp_ensure_intersection_grid(mpp_context *ctx);

// After an operator changed the element: marks it MPP_INTERSECTION_SUSPECT,
// recomputes its normal, enters its new box into `intersection_grid` (when
// there is one) and, when a face grid is given, the uv box of its first
// element location into that grid.  0 or -5.
int mpp_refresh_element(mpp_context *ctx, grid2d *face_grid, uint32_t element);
// mpp_refresh_element on every live element around the vertex, with the
// search grid of the face of its first element location; mark 1 also sets
// MPP_OVERLAP_SPLIT on them.  The first failing status.
int mpp_refresh_vertex_ball(mpp_context *ctx, uint32_t vertex, int mark);

// The unit normal of corners 0, 1, 2 into `normal`, with MPP_NORMAL_VALID
// set when it exists and cleared when the triangle is degenerate; the second
// form for every live triangle, on up to `thread_count` threads.
void mpp_element_normal(mpp_context *ctx, uint32_t element);
void mpp_compute_element_normals(mpp_context *ctx);

// ---- Predicates ---------------------------------------------------------------------

// n . (p - a), with n the given normal or the normal of (a, b, c) (the raw
// cross product of a degenerate triangle).
double plane_distance(const double a[3], const double b[3], const double c[3], const double n[3], const double p[3]);

// Within the plane of (a, b, c): 2 when p or q lies strictly inside the
// triangle or pq crosses one of its sides within eps, else 0 (also when the
// normal is zero).
int coplanar_segment_triangle_test(const double a[3], const double b[3], const double c[3], const double n[3],
                                   const double p[3], const double q[3], double eps);

// Segment pq against triangle abc: eps is the plane tolerance, a segment
// whose ends both lie closer than the coplanar threshold to the plane goes
// to the coplanar test.  With strict 1 a segment that ends on the plane
// (within 1e-5 eps) counts as reaching it.  0, 1 or 2.
int segment_triangle_test(const double a[3], const double b[3], const double c[3], const double n[3],
                          const double p[3], const double q[3], double eps, double coplanar_threshold, int strict);

// The same after a box rejection with tolerance tol; eps and the coplanar
// threshold are 1e-10 and 1e-6 times the diagonal of the box of both.
int segment_triangle_box_test(const double a[3], const double b[3], const double c[3], const double p[3],
                              const double q[3], const double n[3], double tol, int strict);

// Two triangles in the plane of the first: 1 when one of the nine pairs of
// sides crosses within eps (a triangle wholly inside the other is not
// reported), else 0.
int coplanar_triangles_test(const double a[3], const double b[3], const double c[3], const double n1[3],
                            const double d[3], const double e[3], const double f[3], double eps);

// Triangle abc against triangle def (an interval test on the orientations
// of the corners, with the sign classes at eps): 0 or 1.  Triangles whose
// corners all lie closer than the coplanar threshold to the other's plane go
// to the coplanar test.
int triangle_triangle_test(const double a[3], const double b[3], const double c[3], const double n1[3],
                           const double d[3], const double e[3], const double f[3], const double n2[3], double eps,
                           double coplanar_threshold);

// The same after a box rejection with tolerance tol; eps and the coplanar
// threshold are 1e-10 and 1e-6 times the diagonal of the box of both.
int triangle_triangle_box_test(const double a[3], const double b[3], const double c[3], const double d[3],
                               const double e[3], const double f[3], const double n1[3], const double n2[3],
                               double tol);

// ---- Classifications on the context ---------------------------------------------------

// Two triangles (their first three corners), by the corners they share: 0,
// 1, 2 or 3.
int mpp_element_pair_test(const mpp_context *ctx, uint32_t e1, uint32_t e2, double tol);

// What a pair that the tolerant tests report is.  A crossing: the two
// triangles pass through each other, each with corners strictly on both
// sides of the other's plane and their intervals along the planes' line
// overlapping by more than the tolerance; a wire edge crossing: it pierces
// the element's interior, or runs into it from a shared corner.  Anything
// else that the tests report only touches (a shared corner or side, a
// corner on the other triangle, coplanar triangles lying on each other, an
// edge on a side or in the plane): a contact, which the repair lists but
// does not try to separate; so is a pair of which one triangle lies within
// the tests' coplanar threshold (10^-6 of the pair's box diagonal) of the
// other's plane.  The tolerance is relative to the elements tested
// (MPP_CROSSING_EPS_FACTOR times their box diagonal).
enum : int { MPP_MEETS_NOTHING = 0, MPP_MEETS_CONTACT = 1, MPP_MEETS_CROSSING = 2 };
constexpr double MPP_CROSSING_EPS_FACTOR = 1e-10;
int mpp_classify_pair(const mpp_context *ctx, uint32_t e1, uint32_t e2, double tol);
// With `test` the answer of mpp_element_wire_edge_test for the pair.
int mpp_classify_wire_contact(const mpp_context *ctx, uint32_t element, uint32_t edge, int test);
// The geometric cores of the two: 1 when the triangles cross, when the
// segment pierces the triangle.
int mpp_triangles_cross(const double a[3], const double b[3], const double c[3], const double d[3], const double e[3],
                        const double f[3]);
int mpp_segment_pierces_triangle(const double a[3], const double b[3], const double c[3], const double p[3],
                                 const double q[3]);
// An element against a mesh edge: 0 to 4.
int mpp_element_wire_edge_test(const mpp_context *ctx, uint32_t element, uint32_t edge, double tol);
// A mesh edge from a corner of the element: hit 1 when it runs into the
// element.  0.
int mpp_shared_vertex_fold_test(const mpp_context *ctx, uint32_t element, uint32_t edge, double tol, int *hit);
// Side k (corner k to corner k + 1 mod 3) of element b against element a:
// 0 when the side has a corner of a, else the strict segment test with the
// tolerance.  0, 1 or 2.
int mpp_side_crosses_element(const mpp_context *ctx, uint32_t a, uint32_t b, int k, double tolerance);

// ---- Projection onto a face --------------------------------------------------------

// Moves uv toward the parameters of the face point nearest to P by a
// quasi-Newton iteration (Broyden updates of the tangent matrix), uv kept in
// the face's parametric range when the face declares one.  `evaluations`
// counts the surface evaluations (the caller's counter; the iteration goes
// on while the counter is 1, or while the distance falls and the counter is
// below 10).  With tol not 0 it stops once within tol of P.  uv holds the
// best parameters found on every path.  0, -1 when a step cannot be solved,
// or the status of a failing surface evaluation.
int mpp_project_point_quasi_newton(double uv[2], norvane_cad_face *face, const double P[3], double tol,
                                   int32_t *evaluations);

#endif
