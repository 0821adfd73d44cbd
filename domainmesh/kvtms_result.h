// The triangle mesher's finishing stages: the result compaction (triangle
// slots and vertex numbers), the mesh history, the quadratic (P2) nodes with
// their qualities and optimisation, the writers of the numbered files and of
// the debugging outputs, and the interpolation on the background mesh.
//
// Result contract after a successful memory-mode run: vertices 1..nbv are
// the boundary points in input order (bit-equal to the input u, v), then
// the field points (and P2 mid-nodes) in creation order, then the four box
// corners as the last four; triangles 1..nt without gaps, ref 0 between the
// domain and the box, 1..nsd inside.
#ifndef NORVANE_DOMAINMESH_KVTMS_RESULT_H
#define NORVANE_DOMAINMESH_KVTMS_RESULT_H

#include <cstdint>

#include "domainmesh/kvtms.h"

// ---- Compaction and history -----------------------------------------------------

// Drops the freed triangle slots (ref -1) and closes the gaps; neighbours
// follow their triangles.
void kvtms_compression(tvw *w);
// Final vertex numbers: boundary points kept, removed field points
// (simplex < 0) squeezed out, the box corners last.  Mid-nodes are
// renumbered when the element's second character is '2'.
void kvtms_renumbering(tvw *w);
void kvtms_mesh_history(tvw *w);

// ---- Quadratic triangles ------------------------------------------------------------

// One node per edge of a domain triangle; boundary edges take the input's
// middle node.  Code 2 when a node would pass `vcap`, code 6 (line 13007)
// when a boundary edge is not in the mesh.
void kvtms_p2_mesh_generation(tvw *w);
// Quality of the P2 split (`true_quality` 1: corner sub-triangles signed by
// the corner Jacobian), and of the control net.  They write
// `quality_min` / `quality_mean` (with the counts `quality_measured` and
// `quality_negative`) and print their report.
void kvtms_p2_mesh_quality(tvw *w, int true_quality);
void kvtms_p2_extended_mesh_quality(tvw *w);
// Untangling and smoothing of the P2 nodes; never moves boundary nodes.
void kvtms_p2_mesh_optimization(tvw *w);
// Intersection of the line P0 P1 with the line P2 P3; parallel lines give
// the projection of P0 on P2 P3.
void kvtms_intersect_lines(const double p0[2], const double p1[2], const double p2[2], const double p3[2],
                           double out[2]);

// ---- Files ---------------------------------------------------------------------------

// Formats the numbered name "<dir><prefix>.<geom>.<iteration>.<extension>"
// of a debugging output into the file-name buffer: `dir` is the directory
// prefix in file mode and the session's debug directory in memory mode with
// debug on.  Returns 1 when the output is to be written, 0 when it is not
// (memory mode without debug, or a name too long; nothing is reported).
int kvtms_debug_output_name(tvw *w, const char *extension, int32_t iteration);

void kvtms_data_writing(tvw *w);
void kvtms_h_variation(tvw *w);
void kvtms_write_front(tvw *w);
void kvtms_write_data(tvw *w);
void kvtms_dump_uv_boundary(tvw *w);

// ---- Interpolation on the background mesh ------------------------------------

void INTERPOLATION(tvw *w);
void kvtms_locate_in_background(tvw *w, double x, double y, int32_t *triangle, double weights[3],
                                int32_t *exterior);
void kvtms_barycentric(const tvw *w, double x, double y, int32_t triangle, double weights[3]);
int32_t kvtms_nearest_exterior_vertex(const tvw *w, double x, double y);
double kvtms_segment_distance(const tvw *w, int32_t a, int32_t b, double x, double y);

#endif
