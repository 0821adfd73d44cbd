// The triangle mesher's improvement of a linear mesh: triangle qualities
// (on the surface or in the metric) and the quality report, the swap sweeps
// `Optimize`, the smoothing `MovePoints`, the edge collapse and edge split of
// the field-point optimisation, and the three optimisation stages that the
// stage table runs.
//
// Which quality applies is fixed by `metric_flag`: 1 measures on the surface
// in 3D, any other value in the vertices' metrics.  The stored triangle
// `quality` is the raw value (an equilateral triangle scores 1/(2 sqrt 3));
// the reports multiply it by KVTMS_QUALITY_SCALE.
#ifndef NORVANE_DOMAINMESH_KVTMS_OPTIMIZE_H
#define NORVANE_DOMAINMESH_KVTMS_OPTIMIZE_H

#include <cstdint>

#include "domainmesh/kvtms.h"

// Raw quality times this is the normalised quality (equilateral: 1).
constexpr double KVTMS_QUALITY_SCALE = 3.464102;

// ---- Qualities -------------------------------------------------------------------

// The (u, v) of vertex k: boundary vertices from `bound`, others from the
// internal coordinates.
void kvtms_vertex_parameters(const kvtms_msh *m, int32_t k, double uv[2]);
// The same for a point given in internal coordinates.
void kvtms_point_parameters(const kvtms_msh *m, const double p[2], double uv[2]);

// Sets triangle t's `quality` to its surface quality from its vertices'
// parameters.
void kvtms_triangle_surface_quality(tvw *w, int32_t t);
// The surface quality of a triangle given by three vertex numbers and three
// points in internal coordinates: a number up to `nbv` takes that boundary
// vertex's exact parameters, any other the given point's.
double kvtms_candidate_quality(tvw *w, int32_t i1, int32_t i2, int32_t i3, const double p1[2], const double p2[2],
                               const double p3[2]);
// The metric quality of the triangle (a, b, c) of internal points: the
// smallest over the metrics of three vertex records.
double kvtms_points_metric_quality(const double a[2], const double b[2], const double c[2],
                                   const kvtms_vertex *const metrics[3]);
// Quality of every live triangle (reuse 0) or of the stored values (reuse
// 1), with the report "P1 MESH QUALITY" at `verb` >= 50; the smallest and
// the mean normalised quality go into `quality_min`, `quality_mean`.
void kvtms_p1_mesh_quality(tvw *w, int32_t reuse);
// Unit normal of (C - A) x (B - A); a zero vector stays zero.
void kvtms_triangle_normal(const double a[3], const double b[3], const double c[3], double normal[3]);

// ---- Swaps and moves -------------------------------------------------------------

// Swap sweeps over the badly shaped triangles of the sub-domains, with the
// coefficients 2.01 down to 1.01; length_check also bounds the new
// diagonal's 3D length by `edgesizemax` and makes one sweep per coefficient.
void Optimize(tvw *w, int32_t length_check);
// One smoothing pass over the field points, each moved toward the mean of
// the apexes that make its triangles equilateral in the metric, when the
// smallest quality of its ball does not drop by more than 1 %.  Code 2 when
// its buffer cannot be had.
void MovePoints(tvw *w);

// ---- Collapse and split ----------------------------------------------------------

// Collapses the edge (a, b) onto its midpoint (two field points) or onto its
// end that is not a field point; returns the vertex that remains, 0 when the
// collapse is refused (nothing changed) or fails (code 2).
int32_t kvtms_collapse_edge(tvw *w, int32_t a, int32_t b);
// Fills the record of vertex `nv` (already counted) at the point p (real
// internal coordinates, rounded here): coordinates, metric, size and
// background triangle.  Returns whether the point was located; an unlocated
// point keeps the metric its record held.
int kvtms_new_vertex_at_point(tvw *w, const double p[2]);
// Puts vertex v on the edge (v.prev, v.next), splitting its two triangles
// into four.  Code 2 when the triangle array is full.
void kvtms_insert_vertex_on_edge(tvw *w, int32_t v);
// Walks around a from `triangle` (all the way round, outside the domain
// too) to a triangle holding a and b; the local index of the edge (a, b) in
// it (its third vertex) in *edge.  Returns the triangle, or 0.
int32_t kvtms_search_edge_triangle(tvw *w, int32_t triangle, int32_t a, int32_t b, int32_t *edge);
// Append to `cl` the triangles around a inside the domain (from `triangle`)
// that do not hold b, with a's local index; respectively those that hold b,
// with the local indices of a and b.  0, or -1 with code 2 when `cl` cannot
// grow.
int kvtms_collect_ball_without(tvw *w, int32_t a, int32_t b, int32_t triangle);
int kvtms_collect_edge_triangles(tvw *w, int32_t a, int32_t b, int32_t triangle);

// ---- Stages ----------------------------------------------------------------------

void kvtms_empty_mesh_optimization(tvw *w);
void kvtms_field_points_insertion_optimization(tvw *w);
// Whether the collapse and split cycles go on after cycle `cycle` that
// inserted and collapsed so many: not after cycle 20, nor when the cycle
// inserted nothing or collapsed at least as many edges as it inserted.
int kvtms_field_cycle_continues(int32_t cycle, int32_t inserted, int32_t collapsed);
void kvtms_p1_mesh_optimization(tvw *w);

#endif
