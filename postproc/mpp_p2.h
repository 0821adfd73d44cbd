// Validity of quadratic (P2) elements, and the uv sampling search with which
// the node-placing operators look for good node positions on a CAD face.
//
// A quadratic surface triangle is judged as a ten-node quadratic 3-simplex:
// its six nodes and a virtual apex far above its centroid, joined to the
// corners by straight edges.  The Jacobian determinant of that simplex is a
// cubic polynomial; the element is valid when the 20 Bernstein coefficients
// of the cubic exceed a threshold.  With the scaled measure the Jacobian
// columns are normalised first (each coefficient is then a sine-like ratio),
// otherwise they are raw.  A quadrangle is valid when its four corner
// triangles are, each with the centre node as the mid node of its diagonal.
//
// When an element is invalid the check reports the corner that folds most
// (from 1, the corner value of the control net there is the smallest) and
// that value; the Jacobian correction moves the nodes at that corner.
//
// The sampling search walks a regular lattice of barycentric points over uv
// triangles of the mesh and, along sides on curved CAD edges, a strip
// outside the straight side (as wide as the side's margin), and hands every
// surface point it evaluates to a callback.
#ifndef NORVANE_POSTPROC_MPP_P2_H
#define NORVANE_POSTPROC_MPP_P2_H

#include "norvane/cad.h"
#include "postproc/mpp_context.h"

// The ten nodes of a quadratic 3-simplex, each a point: the vertices V0..V3,
// then the mid nodes of V0V1, V1V2, V2V0, V0V3, V1V3, V2V3.
constexpr int MPP_P2_SIMPLEX_NODES = 10;

// The simplex test: invalid 1 when a Bernstein coefficient of the Jacobian
// determinant is at most `threshold` (ratio 0); otherwise invalid 0 and ratio
// = largest / smallest coefficient (ratio may be null).  `normalise` 1
// divides every non-zero Jacobian column by its length.  Returns 0.
int mpp_p2_simplex_check(const double nodes[MPP_P2_SIMPLEX_NODES][3], int normalise, double threshold, int *invalid,
                         double *ratio);

// The scaled Jacobian of a quadratic triangle: the smallest Bernstein
// coefficient of its simplex with normalised columns (1 for a straight
// triangle, at most 0 for a folded one; 0 without area).
double mpp_p2_scaled_jacobian(const double *const c[3], const double *const m[3]);

// The triangle test on the corners c and the mid nodes m (m[0] on c0c1,
// m[1] on c1c2, m[2] on c2c0), with the context's measure (scaled: normalised
// columns and `scaled_jacobian_threshold`; else raw columns and
// `absolute_jacobian_threshold`).  0.0 when valid (corner and value
// untouched), 1.0 when invalid or degenerate.  corner -1 for a triangle
// without area; else, when invalid, the corner (1, 2, 3) of the smallest
// corner value (first on a tie) and value that value.  ratio (or null) from
// the simplex test, 0 when invalid.
double mpp_p2_triangle_check(const mpp_context *ctx, const double *const c[3], const double *const m[3], int *corner,
                             double *value, double *ratio);

// The quadrangle test on corners c0..c3, mid nodes m (m[k] on ck ck+1) and
// centre g: 0 when the four corner triangles (c0 c1 c2; m0 m1 g),
// (c3 c0 c2; m3 g m2), (c0 c1 c3; m0 g m3), (c2 c3 c1; m2 g m1) are valid,
// else 1, with the quadrangle corner (1 to 4) and value of the invalid corner
// triangle of the smallest value (the first on a tie; a corner triangle
// without area: corner -1).  ratio (or null): the largest ratio of the
// corner triangles, 0 when one is invalid.
int mpp_p2_quad_check(const mpp_context *ctx, const double *const c[4], const double *const m[4], const double *g,
                      int *corner, double *value, double *ratio);

// The nodes of a live element as points, in the slots of mpp_p2_points.
struct mpp_p2_points {
    const double *corners[4];
    const double *mids[4];
    const double *centre;
    int n;  // 3 or 4 corners
};

// The element's corners, mid nodes and centre node; false when the element
// is neither a triangle nor a quadrangle or a node is missing.  A corner or
// node whose vertex id is `moved` is replaced by `P` (moved 0: none).
bool mpp_p2_gather(const mpp_context *ctx, uint32_t element, uint32_t moved, const double *P, mpp_p2_points *out);

// The triangle or quadrangle test on gathered points: 0 valid, 1 invalid.
int mpp_p2_points_check(const mpp_context *ctx, const mpp_p2_points &p, int *corner, double *value, double *ratio);

// The scaled Jacobian of a live element: that of a triangle, the smallest of
// a quadrangle's corner triangles; 0 for an element without its nodes.
double mpp_element_scaled_jacobian(const mpp_context *ctx, uint32_t element);

// The test of the element on its vertices, mid nodes and centre node: 0
// valid, 1 invalid (corner, value, ratio as above; any may be null).  An
// element that is neither a triangle nor a quadrangle, or lacks a node, is
// invalid with corner 0.
int mpp_element_p2_check(const mpp_context *ctx, uint32_t element, int *corner, double *value, double *ratio);

// The same test with the vertex or node `moved` of the element at P.
int mpp_element_p2_check_with(const mpp_context *ctx, uint32_t element, uint32_t moved, const double P[3],
                              int *corner, double *value, double *ratio);

// ---- UV sampling search ---------------------------------------------------------

// A candidate point of the search: its barycentric weights in the sampled uv
// triangle (null for a strip sample), the face, its uv and xyz.  Returns 0 to
// go on; any other value ends the search, which returns it.
typedef int (*mpp_uv_candidate_fn)(const double *barycentric, norvane_cad_face *face, const double uv[2],
                                   const double xyz[3], void *user_data);

// For each element location of the list, with uv corners p0, p1, p2: the
// points a p0 + b p1 + (1 - a - b) p2 for a = i / s1, b = j / s2 (i = 0..s1,
// j = 0..s2, a + b at most 1), evaluated on the location's face (a failed
// evaluation skips the point) and handed to the callback.  With side strips
// on, then, the strip outside each side of the location that lies on a CAD
// edge and has a non-zero margin (n = max(s1, s2)); a strip that fails or
// stops ends the search with 0.  Returns 0 or the first non-zero callback
// result of the lattice.
int mpp_uv_sampling_search(mpp_context *ctx, int side_strips, const uint32_t *locations, int32_t count, int32_t s1,
                           int32_t s2, mpp_uv_candidate_fn callback, void *user_data);

// The (n + 1)^2 points of the strip outside the uv side p q (away from the
// opposite corner o), margin m wide and reaching m beyond each end:
// p - m d + j ((2 m + |pq|) / n) d + i (m / n) w, with d the unit side
// direction and w its unit normal away from o.  Points the face reports
// outside its trimmed domain are skipped, so are points where the surface
// cannot be evaluated; the others go to the callback (no barycentric
// weights).  0, -1 for a side of zero length, or the status of the face's
// inside test or the callback's result.
int mpp_uv_strip_search(mpp_uv_candidate_fn callback, norvane_cad_face *face, const double p[2], const double q[2],
                        const double o[2], double m, int32_t n, void *user_data);

// `side_margins` of every element location of every live element: for a
// side on a CAD edge, the square root of the largest squared uv distance
// from the straight side (clamped to the segment) of the support vertices of
// the CAD edge strictly between the side's ends that lie on the far side from
// the opposite corner; 0 otherwise.  0 or a status of the core library.
int mpp_compute_side_margins(mpp_context *ctx);

#endif
