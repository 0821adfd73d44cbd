// The last stages of the quadrilateral mesher (domainmesh/kvqms.h): the
// quadratic mid-nodes, the orthogonality of an all-quadrangle result, the
// numbered mesh and size files of file mode, the mesh history, the
// interpolation of the new mesh on the previous mesh of an adaptation
// sequence, and the finalisation of a file-mode run.
#ifndef NORVANE_DOMAINMESH_KVQMS_OUTPUT_H
#define NORVANE_DOMAINMESH_KVQMS_OUTPUT_H

#include <cstdint>

#include "domainmesh/kvqms.h"

// ---- Quadratic mid-nodes -----------------------------------------------------------

// A mid-node in slot k of every complix for its edge from v[k] to the next
// vertex: the boundary edge's middle node, else a new vertex at the midpoint
// (its metric interpolated at 1/2), the same in both complixes across the
// edge.  On `cx` for "q2.0"; on `cbx` for "q2.1", where the halves of a
// boundary edge take its quarter nodes.  Code 6 when a complix lacks a vertex
// it should hold, 2 when the vertex array cannot grow for the new nodes.
void kvqms_q2_generation(tvw *w);
void kvqms_q2_bis_generation(tvw *w);

// ---- Orthogonality of an all-quadrangle result -----------------------------------

// The `quality` of every `cbx` becomes its orthogonality defect in degrees:
// 0 when every line from its centre to a neighbour's centre crosses the
// shared edge at a right angle, 90 when one runs along it.
void kvqms_orthogonality(tvw *w);
// Maximum, mean and histogram of the defects, at verbosity 50 and more.
void kvqms_orthogonality_statistics(tvw *w);
// The solution file ".bb" of the defects: under the directory prefix in file
// mode (code 3 when it cannot be opened), under the debug directory in
// memory mode with debug on (a message when it cannot be opened), nowhere
// otherwise.
void kvqms_write_orthogonality(tvw *w);

// ---- Files, history, end of a run -------------------------------------------------

// WRITE DATA of file mode: the mesh file ".ms" (quad-dominant names) or
// ".ms-" (all-quadrangle names) and the size file ".hs"; code 3 when one
// cannot be opened.
void Q_WriteMesh(tvw *w);
// MESH HISTORY: counts, quality, times per stage and speed.
void kvqms_mesh_history(tvw *w);
// FINALIZATION of file mode: the arrays of the run are released.
void kvqms_finalization(tvw *w);

// ---- Interpolation on the background mesh -----------------------------------------

// When `file_interpol`, `adapt` and `bg` are all set (file mode only, else
// code 4): reads the previous step's boundary and mesh files, splits its
// elements into triangles, and writes where every vertex (".iv") and every
// element's sample points (".ie") of the new mesh lie in it.  Codes 2 (no
// memory), 3 (a file), 4 (a damaged background: counts and nodes are checked
// before anything is allocated), 5 (adjacency, or a point not placed).
void Q_Interpolation(tvw *w);

// The local coordinates (s, t) of p in the quadrangle a b c d of the bilinear
// map from s along a -> b and t from the side a b to the side d c.
void kvqms_quad_local_coordinates(const double p[2], const double a[2], const double b[2], const double c[2],
                                  const double d[2], double st[2]);

#endif
