/*
 * Discrete CAD models: a CAD model whose edges and wires may carry given
 * discretizations (polylines that the mesh must follow vertex for vertex).
 *
 * A discrete CAD model is built on a CAD model and never owns it: deleting the
 * discrete CAD leaves the CAD alive, and the CAD must outlive it.
 * Discretizations belong to edge handles (the (u, v) of a vertex is in the
 * handle's face) and to wires.  Vertices are numbered from 1.
 */
#ifndef NORVANE_DCAD_H
#define NORVANE_DCAD_H

#include "export.h"
#include "status.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Discretization property bits. */
#define NORVANE_DCAD_PROPERTY_REQUIRED 1   /* the discretization is required */
#define NORVANE_DCAD_PROPERTY_START_GHOST 2 /* the first vertex is imported (ghost start) */
#define NORVANE_DCAD_PROPERTY_END_GHOST 4   /* the last vertex is imported (ghost end) */

/* A new discrete CAD model on `cad`, attached to the CAD's context.  Null for a
 * null CAD or when memory runs out. */
NORVANE_CORE_API norvane_dcad *norvane_dcad_new(norvane_cad *cad);
/* Deletes the discrete CAD and its discretizations, not its CAD.  Null is
 * accepted. */
NORVANE_CORE_API int norvane_dcad_delete(norvane_dcad *dcad);
NORVANE_CORE_API int norvane_dcad_get_cad(norvane_dcad *dcad, norvane_cad **cad);

/* The discretization of the edge handle (wire), created empty when it has
 * none.  -1 for an edge (wire) of another model. */
NORVANE_CORE_API int norvane_dcad_get_edge_discretization(norvane_dcad *dcad, norvane_cad_edge *edge,
                                                          norvane_dcad_edge_discretization **discretization);
NORVANE_CORE_API int norvane_dcad_get_wire_discretization(norvane_dcad *dcad, norvane_cad_wire *wire,
                                                          norvane_dcad_wire_discretization **discretization);
/* The discretization of the edge handle (wire), or null (status 0) when it has
 * none. */
NORVANE_CORE_API int norvane_dcad_query_edge_discretization(norvane_dcad *dcad, norvane_cad_edge *edge,
                                                            norvane_dcad_edge_discretization **discretization);
NORVANE_CORE_API int norvane_dcad_query_wire_discretization(norvane_dcad *dcad, norvane_cad_wire *wire,
                                                            norvane_dcad_wire_discretization **discretization);

/* ---- Edge discretizations ---------------------------------------------- */

NORVANE_CORE_API int norvane_dcad_edge_discretization_get_edge(norvane_dcad_edge_discretization *discretization,
                                                               norvane_cad_edge **edge);
/* Replaces the vertices by `count` zeroed ones (0 removes them). */
NORVANE_CORE_API int norvane_dcad_edge_discretization_set_vertex_count(
    norvane_dcad_edge_discretization *discretization, int32_t count);
NORVANE_CORE_API int norvane_dcad_edge_discretization_get_vertex_count(
    norvane_dcad_edge_discretization *discretization, int32_t *count);
/* Vertex `index`: its parameter on the edge, its (u, v) in the handle's face
 * and its xyz.  A null uv on the setter is taken from the edge's pcurve at t
 * when the getter asks for it. */
NORVANE_CORE_API int norvane_dcad_edge_discretization_set_vertex_coordinates(
    norvane_dcad_edge_discretization *discretization, int32_t index, double t, const double uv[2],
    const double xyz[3]);
NORVANE_CORE_API int norvane_dcad_edge_discretization_get_vertex_coordinates(
    norvane_dcad_edge_discretization *discretization, int32_t index, double *t, double uv[2], double xyz[3]);
NORVANE_CORE_API int norvane_dcad_edge_discretization_set_vertex_tag(norvane_dcad_edge_discretization *discretization,
                                                                     int32_t index, int32_t tag);
NORVANE_CORE_API int norvane_dcad_edge_discretization_get_vertex_tag(norvane_dcad_edge_discretization *discretization,
                                                                     int32_t index, int32_t *tag);
/* Property bits (NORVANE_DCAD_PROPERTY_*); the query answers 1 when every bit
 * of `property` is set. */
NORVANE_CORE_API int norvane_dcad_edge_discretization_set_property(norvane_dcad_edge_discretization *discretization,
                                                                   int32_t property);
NORVANE_CORE_API int norvane_dcad_edge_discretization_unset_property(
    norvane_dcad_edge_discretization *discretization, int32_t property);
NORVANE_CORE_API int norvane_dcad_edge_discretization_query_property(
    norvane_dcad_edge_discretization *discretization, int32_t property, int32_t *is_set);

/* ---- Wire discretizations ---------------------------------------------- */

NORVANE_CORE_API int norvane_dcad_wire_discretization_get_wire(norvane_dcad_wire_discretization *discretization,
                                                               norvane_cad_wire **wire);
NORVANE_CORE_API int norvane_dcad_wire_discretization_set_vertex_count(
    norvane_dcad_wire_discretization *discretization, int32_t count);
NORVANE_CORE_API int norvane_dcad_wire_discretization_get_vertex_count(
    norvane_dcad_wire_discretization *discretization, int32_t *count);
NORVANE_CORE_API int norvane_dcad_wire_discretization_set_vertex_coordinates(
    norvane_dcad_wire_discretization *discretization, int32_t index, double t, const double xyz[3]);
NORVANE_CORE_API int norvane_dcad_wire_discretization_get_vertex_coordinates(
    norvane_dcad_wire_discretization *discretization, int32_t index, double *t, double xyz[3]);
NORVANE_CORE_API int norvane_dcad_wire_discretization_set_vertex_tag(norvane_dcad_wire_discretization *discretization,
                                                                     int32_t index, int32_t tag);
NORVANE_CORE_API int norvane_dcad_wire_discretization_get_vertex_tag(norvane_dcad_wire_discretization *discretization,
                                                                     int32_t index, int32_t *tag);
NORVANE_CORE_API int norvane_dcad_wire_discretization_set_property(norvane_dcad_wire_discretization *discretization,
                                                                   int32_t property);
NORVANE_CORE_API int norvane_dcad_wire_discretization_unset_property(
    norvane_dcad_wire_discretization *discretization, int32_t property);
NORVANE_CORE_API int norvane_dcad_wire_discretization_query_property(
    norvane_dcad_wire_discretization *discretization, int32_t property, int32_t *is_set);

#ifdef __cplusplus
}
#endif

#endif
