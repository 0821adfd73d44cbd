// Exact geometry projection: puts the vertices back onto the original
// (input) geometry.
//
// The mesh is built on the process CAD model, which the CAD pre-processor
// may have repaired, merged or re-parametrised.  For every location of a
// vertex the pass asks the core library for the matching entity and
// parameter of the original geometry, stores them in the location's
// `exact_entity` and `exact_params`, and tries to put the vertex exactly
// there, moving it only when the relocation check accepts the move (edge,
// face and CAD vertex locations through mpp_relocate_vertex, wire locations
// through mpp_move_wire_vertex).  A location whose entity holds the vertex
// exactly gets MPP_EXACT, a vertex with such a location MPP_EXACT_VERTEX;
// later runs skip those vertices.  The post-processing step runs the pass
// before and after its pass driver.
#ifndef NORVANE_POSTPROC_MPP_PROJECT_H
#define NORVANE_POSTPROC_MPP_PROJECT_H

#include "postproc/mpp_context.h"

// The counters of one run, in the order of the statistics lines.
enum mpp_projection_counter {
    MPP_PROJECTION_CURVE_2D,          // edge locations made exact through the 2D curve
    MPP_SEARCH_CURVE_2D,              // ... by the bisection over the 2D curve
    MPP_PROJECTION_CURVE_3D,          // edge, wire and CAD vertex locations made exact at their parameter
    MPP_SEARCH_CURVE_3D,              // edge and wire locations made exact by the bisection over the 3D curve
    MPP_MISSING_CURVE,                // vertices on a curve with a face that no attempt made exact
    MPP_PROJECTION_SURFACE,           // face locations made exact
    MPP_MISSING_EXACT,                // vertices with no exact location
    MPP_MISSING_EXACT_HIGH_ORDER,     // straight-node locations of quadratic nodes
    MPP_PROJECTION_COUNTER_COUNT
};

// The counters of a run, for the caller that wants them.
struct mpp_projection_counts {
    uint32_t counts[MPP_PROJECTION_COUNTER_COUNT];
};

// One run over the live vertices that are not MPP_EXACT_VERTEX, in id
// order.  Afterwards `off_geometry_vertices` lists the vertices of the run
// that have a location on a CAD entity (a face, edge, wire or CAD vertex)
// and no exact one (null when there is none); in `valid` mode the eight
// counters are sent.  `counts` (or null) receives them.  0; -1 for a null
// context; -5 when memory runs out; the status of a failing original-geometry
// or edge-face query of the core library (the pass stops there).  With
// `thread_count` above 1 the vertices that need no move are projected on
// threads first and the others after them in id order; the context ends the
// same on any thread count (after a failing query, vertices past the failing
// one may already hold their projections).
int mpp_project_exact_geometry(mpp_context *ctx);
int mpp_project_exact_geometry_counted(mpp_context *ctx, mpp_projection_counts *counts);

#endif
