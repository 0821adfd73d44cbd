// Reading the classic core mesher's result in the workspace: the global
// vertex of a patch point, the kept elements of a patch with the reduction
// of degenerate quadrangles, the first meshed use of a global curve and its
// CAD edge, and the output mesh built from it (tarnel_build_output_mesh).
#ifndef NORVANE_SESSION_CLASSIC_RESULT_H
#define NORVANE_SESSION_CLASSIC_RESULT_H

#include <cstdint>

#include "classic/tvs_services.h"
#include "classicmodel/classic_tables.h"
#include "classicmodel/workspace.h"
#include "session/session_internal.h"

// The four points of the 2D mesher's bounding box kept at the end of a patch
// mesh's points; they belong to no element of the result.
constexpr int32_t TARNEL_CLASSIC_BOX_CORNERS = 4;

// A coordinate the classic mesher never set.
constexpr double TARNEL_CLASSIC_UNSET_COORDINATE = 1e38;

// The element shape of a patch's element type name: 3 for "p1", 4 for "q1.0"
// and "q1.1", 0 for any other name.
int32_t tarnel_classic_element_nodes(const char *element);

// The global vertex (from 1) of local point p of patch P, 0 when it has none.
int32_t tarnel_classic_global_vertex(const tsmo_patch &P, int32_t p);

// Whether element k (from 1) of a patch mesh is kept: its reference lies
// between 1 and the mesh's reference count.
bool tarnel_classic_element_kept(const ms &M, int32_t k);

// The quadrangle (a, b, c, d) of global vertices as written: 4 when its
// vertices are kept as they are; 3 with `out` the triangle of a repeated
// vertex (a = b: a c d; b = c: a b d; c = d or d = a: a b c) whose three
// vertices differ; 0 when the element collapses to nothing.
int32_t tarnel_classic_reduce_quadrangle(const int32_t q[4], int32_t out[3]);

// The first use (patch, curve position) of global curve igloc whose patch
// was meshed; false when no meshed patch uses it.
bool tarnel_classic_first_meshed_use(const tvw *w, int32_t igloc, int32_t *is, int32_t *ic);

// The CAD face of patch is (its face index in the session's face table),
// null when the index is outside the table.
norvane_cad_face *tarnel_classic_patch_face(const norvane_tarnel_session *session, int32_t is);

// The CAD edge of curve ic of patch is: the face edge at the curve's
// position `iccad` in the patch's CAD face; null for a composite curve
// (`iccad` -1 or 0) or when the face or edge is missing.
norvane_cad_edge *tarnel_classic_curve_edge(const norvane_tarnel_session *session, int32_t is, int32_t ic);

// The output mesh of the classic result: vertices with the tags of their
// CAD points, the edges of imported and required curves, the kept triangles
// and quadrangles (degenerate quadrangles as triangles) with their faces'
// tags, reversed on patches of negative orientation.  Needs session state 4
// or 5 while the classic data exist (state 4 runs the statistics of the
// classic mesh and becomes 5).  0
// with *out a new mesh on the session's context; -1 (wrong state, released
// data, a stop asked, an unknown element type), -5 (no mesh object) or a failing core
// call's status, *out null.
int tarnel_build_output_mesh(norvane_tarnel_session *session, norvane_mesh **out);

#endif
