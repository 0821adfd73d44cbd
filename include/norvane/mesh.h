/*
 * In-memory meshes: vertices, edges, triangles, quadrangles and tetrahedra,
 * with tags, required properties, periodic ids and the extra (quadratic)
 * vertices of edges, triangles and quadrangles.
 *
 * Entities are numbered from 1.  A count is set before the entities it
 * numbers; setting a count keeps the entities below it and clears the new
 * ones (all zero).  A setter or getter given an id outside 1..count returns
 * -1 and changes or writes nothing.  Element vertex numbers are stored as
 * given; readers check them against the vertex count.
 */
#ifndef NORVANE_MESH_H
#define NORVANE_MESH_H

#include "export.h"
#include "status.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Types of extra vertices (quadratic nodes). */
#define NORVANE_MESH_EXTRA_EDGE_P2 1001          /* one mid node */
#define NORVANE_MESH_EXTRA_TRIANGLE_P2 2003      /* mid nodes of sides 1-2, 2-3, 3-1 */
#define NORVANE_MESH_EXTRA_QUADRANGLE_Q2 3005    /* mid nodes of sides 1-2, 2-3, 3-4, 4-1, then the centre */

/* A new empty mesh of dimension 3, attached to `context` (deleting the
 * context deletes it).  Null when memory runs out. */
NORVANE_CORE_API norvane_mesh *norvane_mesh_new_in_memory(norvane_context *context);

/* Detaches the mesh from its context and deletes it with its tag system.
 * Null is accepted. */
NORVANE_CORE_API int norvane_mesh_delete(norvane_mesh *mesh);

NORVANE_CORE_API int norvane_mesh_get_context(norvane_mesh *mesh, norvane_context **context);

/* Dimension of the vertex coordinates: 2 or 3 (3 by default). */
NORVANE_CORE_API int norvane_mesh_get_dimension(norvane_mesh *mesh, int32_t *dimension);
NORVANE_CORE_API int norvane_mesh_set_dimension(norvane_mesh *mesh, int32_t dimension);

/* The mesh takes ownership of the tag system (null removes and deletes the
 * current one). */
NORVANE_CORE_API int norvane_mesh_set_tag_system(norvane_mesh *mesh, norvane_tag_system *tag_system);
/* The mesh's tag system, or null; it stays owned by the mesh. */
NORVANE_CORE_API int norvane_mesh_get_tag_system(norvane_mesh *mesh, norvane_tag_system **tag_system);

/* ---- Counts ------------------------------------------------------------- */

NORVANE_CORE_API int norvane_mesh_set_vertex_count(norvane_mesh *mesh, int32_t count);
NORVANE_CORE_API int norvane_mesh_set_edge_count(norvane_mesh *mesh, int32_t count);
NORVANE_CORE_API int norvane_mesh_set_triangle_count(norvane_mesh *mesh, int32_t count);
NORVANE_CORE_API int norvane_mesh_set_quadrangle_count(norvane_mesh *mesh, int32_t count);
NORVANE_CORE_API int norvane_mesh_set_tetrahedron_count(norvane_mesh *mesh, int32_t count);
NORVANE_CORE_API int norvane_mesh_get_vertex_count(norvane_mesh *mesh, int32_t *count);
NORVANE_CORE_API int norvane_mesh_get_edge_count(norvane_mesh *mesh, int32_t *count);
NORVANE_CORE_API int norvane_mesh_get_triangle_count(norvane_mesh *mesh, int32_t *count);
NORVANE_CORE_API int norvane_mesh_get_quadrangle_count(norvane_mesh *mesh, int32_t *count);
NORVANE_CORE_API int norvane_mesh_get_tetrahedron_count(norvane_mesh *mesh, int32_t *count);

/* ---- Vertices ----------------------------------------------------------- */

/* Three coordinates are stored; a mesh of dimension 2 uses the first two. */
NORVANE_CORE_API int norvane_mesh_set_vertex_coordinates(norvane_mesh *mesh, int32_t id, const double xyz[3]);
NORVANE_CORE_API int norvane_mesh_get_vertex_coordinates(norvane_mesh *mesh, int32_t id, double xyz[3]);
NORVANE_CORE_API int norvane_mesh_set_vertex_tag(norvane_mesh *mesh, int32_t id, int32_t tag);
NORVANE_CORE_API int norvane_mesh_get_vertex_tag(norvane_mesh *mesh, int32_t id, int32_t *tag);
/* Required property: 0 not required, 1 required. */
NORVANE_CORE_API int norvane_mesh_set_vertex_required_property(norvane_mesh *mesh, int32_t id, int32_t required);
NORVANE_CORE_API int norvane_mesh_get_vertex_required_property(norvane_mesh *mesh, int32_t id, int32_t *required);
NORVANE_CORE_API int norvane_mesh_get_vertex_required_status(norvane_mesh *mesh, int32_t id, int32_t *required);
NORVANE_CORE_API int norvane_mesh_set_vertex_periodic_id(norvane_mesh *mesh, int32_t id, int32_t periodic_id);
NORVANE_CORE_API int norvane_mesh_get_vertex_periodic_id(norvane_mesh *mesh, int32_t id, int32_t *periodic_id);

/* ---- Edges -------------------------------------------------------------- */

NORVANE_CORE_API int norvane_mesh_set_edge_vertices(norvane_mesh *mesh, int32_t id, const int32_t vertices[2]);
NORVANE_CORE_API int norvane_mesh_get_edge_vertices(norvane_mesh *mesh, int32_t id, int32_t vertices[2]);
NORVANE_CORE_API int norvane_mesh_set_edge_tag(norvane_mesh *mesh, int32_t id, int32_t tag);
NORVANE_CORE_API int norvane_mesh_get_edge_tag(norvane_mesh *mesh, int32_t id, int32_t *tag);
/* Required property of an edge: a level 0 (not required), 1 or 2. */
NORVANE_CORE_API int norvane_mesh_set_edge_required_property(norvane_mesh *mesh, int32_t id, int32_t level);
NORVANE_CORE_API int norvane_mesh_get_edge_required_property(norvane_mesh *mesh, int32_t id, int32_t *level);
NORVANE_CORE_API int norvane_mesh_get_edge_required_status(norvane_mesh *mesh, int32_t id, int32_t *level);
NORVANE_CORE_API int norvane_mesh_set_edge_periodic_id(norvane_mesh *mesh, int32_t id, int32_t periodic_id);
NORVANE_CORE_API int norvane_mesh_get_edge_periodic_id(norvane_mesh *mesh, int32_t id, int32_t *periodic_id);
/* Extra vertices: type NORVANE_MESH_EXTRA_EDGE_P2 with one vertex number, or
 * type 0 (vertices may be null) to remove them.  The getter writes type 0 and
 * no vertex when the edge has none. */
NORVANE_CORE_API int norvane_mesh_set_edge_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t type,
                                                          const int32_t *vertices);
NORVANE_CORE_API int norvane_mesh_get_edge_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t *type,
                                                          int32_t *vertices);

/* ---- Triangles ---------------------------------------------------------- */

NORVANE_CORE_API int norvane_mesh_set_triangle_vertices(norvane_mesh *mesh, int32_t id, const int32_t vertices[3]);
NORVANE_CORE_API int norvane_mesh_get_triangle_vertices(norvane_mesh *mesh, int32_t id, int32_t vertices[3]);
NORVANE_CORE_API int norvane_mesh_set_triangle_tag(norvane_mesh *mesh, int32_t id, int32_t tag);
NORVANE_CORE_API int norvane_mesh_get_triangle_tag(norvane_mesh *mesh, int32_t id, int32_t *tag);
NORVANE_CORE_API int norvane_mesh_set_triangle_required_property(norvane_mesh *mesh, int32_t id, int32_t required);
NORVANE_CORE_API int norvane_mesh_get_triangle_required_property(norvane_mesh *mesh, int32_t id, int32_t *required);
NORVANE_CORE_API int norvane_mesh_get_triangle_required_status(norvane_mesh *mesh, int32_t id, int32_t *required);
NORVANE_CORE_API int norvane_mesh_set_triangle_periodic_id(norvane_mesh *mesh, int32_t id, int32_t periodic_id);
NORVANE_CORE_API int norvane_mesh_get_triangle_periodic_id(norvane_mesh *mesh, int32_t id, int32_t *periodic_id);
/* Type NORVANE_MESH_EXTRA_TRIANGLE_P2 with three vertex numbers, or 0. */
NORVANE_CORE_API int norvane_mesh_set_triangle_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t type,
                                                              const int32_t *vertices);
NORVANE_CORE_API int norvane_mesh_get_triangle_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t *type,
                                                              int32_t *vertices);

/* ---- Quadrangles -------------------------------------------------------- */

NORVANE_CORE_API int norvane_mesh_set_quadrangle_vertices(norvane_mesh *mesh, int32_t id, const int32_t vertices[4]);
NORVANE_CORE_API int norvane_mesh_get_quadrangle_vertices(norvane_mesh *mesh, int32_t id, int32_t vertices[4]);
NORVANE_CORE_API int norvane_mesh_set_quadrangle_tag(norvane_mesh *mesh, int32_t id, int32_t tag);
NORVANE_CORE_API int norvane_mesh_get_quadrangle_tag(norvane_mesh *mesh, int32_t id, int32_t *tag);
NORVANE_CORE_API int norvane_mesh_set_quadrangle_required_property(norvane_mesh *mesh, int32_t id, int32_t required);
NORVANE_CORE_API int norvane_mesh_get_quadrangle_required_property(norvane_mesh *mesh, int32_t id, int32_t *required);
NORVANE_CORE_API int norvane_mesh_get_quadrangle_required_status(norvane_mesh *mesh, int32_t id, int32_t *required);
NORVANE_CORE_API int norvane_mesh_set_quadrangle_periodic_id(norvane_mesh *mesh, int32_t id, int32_t periodic_id);
NORVANE_CORE_API int norvane_mesh_get_quadrangle_periodic_id(norvane_mesh *mesh, int32_t id, int32_t *periodic_id);
/* Type NORVANE_MESH_EXTRA_QUADRANGLE_Q2 with five vertex numbers, or 0. */
NORVANE_CORE_API int norvane_mesh_set_quadrangle_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t type,
                                                                const int32_t *vertices);
NORVANE_CORE_API int norvane_mesh_get_quadrangle_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t *type,
                                                                int32_t *vertices);

/* ---- Tetrahedra --------------------------------------------------------- */

NORVANE_CORE_API int norvane_mesh_set_tetrahedron_vertices(norvane_mesh *mesh, int32_t id, const int32_t vertices[4]);
NORVANE_CORE_API int norvane_mesh_get_tetrahedron_vertices(norvane_mesh *mesh, int32_t id, int32_t vertices[4]);
NORVANE_CORE_API int norvane_mesh_set_tetrahedron_tag(norvane_mesh *mesh, int32_t id, int32_t tag);
NORVANE_CORE_API int norvane_mesh_get_tetrahedron_tag(norvane_mesh *mesh, int32_t id, int32_t *tag);

/* ---- Output ------------------------------------------------------------- */

/* Writes the mesh to `path` in the ".mesh" keyword text format: the version
 * (2), the dimension, then the Vertices, Edges, Triangles, Quadrilaterals and
 * Tetrahedra sections (x y z tag, or u v tag in dimension 2; vertex numbers
 * and tag), the required entities (RequiredVertices, RequiredEdges,
 * RequiredTriangles, RequiredQuadrilaterals: entity numbers) and End; empty
 * sections are left out.  When every edge, triangle or quadrangle carries
 * extra vertices, its section is written as EdgesP2, TrianglesP2 or
 * QuadrilateralsQ2 (corners, extra vertices, tag).  Reals use "%1.17e".
 * -1 when the file cannot be written, and -1 without writing anything when a
 * vertex coordinate is not a finite number. */
NORVANE_CORE_API int norvane_mesh_write_mesh(norvane_mesh *mesh, const char *path);

#ifdef __cplusplus
}
#endif

#endif
