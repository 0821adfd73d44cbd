/*
 * Volume meshing sessions of the volume mesher library: the tetrahedra of a
 * surface mesh's vertices.
 *
 * A session takes a surface mesh (its vertices; edges and triangles are read
 * but not recovered) and fills the volume of the vertex cloud with
 * tetrahedra on exactly those vertices, in their numbering: the Delaunay
 * tetrahedralisation of the vertices (filling their convex hull), made by
 * incremental insertion in a fixed order, ties between cospherical points
 * always broken the same way, so that the same input gives the same
 * tetrahedra.  The vertices are placed on a lattice of 2^22 steps over the
 * largest extent of their box; a vertex on the place of one with a smaller
 * number is left out of every tetrahedron.  Vertices all in one plane give
 * no tetrahedron.  The boundary of the surface mesh is not recovered.
 *
 * The session lives on a context: it is attached to it when created (deleting
 * the context deletes it) and detaches itself when deleted first.
 */
#ifndef NORVANE_KELVO_H
#define NORVANE_KELVO_H

#include "export.h"
#include "status.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct norvane_kelvo_session norvane_kelvo_session;

/* A new session on `context`, or null for a null context or when memory runs
 * out. */
NORVANE_CORE_API norvane_kelvo_session *norvane_kelvo_session_new(norvane_context *context);

/* Detaches the session from its context and frees it, with the volume mesh it
 * still holds.  Null is accepted. */
NORVANE_CORE_API int norvane_kelvo_session_delete(norvane_kelvo_session *session);

/* Parameters, each a name and a text value:
 *   "verbose"            an integer, 0 by default;
 *   "debug"              an integer, 0 by default;
 *   "force_output_mesh"  "yes" / "no" (also "1" / "0", "true" / "false").
 * -1 for a null session or argument, an unknown name or a value that does not
 * read. */
NORVANE_CORE_API int norvane_kelvo_set_param(norvane_kelvo_session *session, const char *name, const char *value);

/* The surface mesh to fill; the session reads it when it meshes and does not
 * own it.  -1 for a null session or mesh. */
NORVANE_CORE_API int norvane_kelvo_set_surface_mesh(norvane_kelvo_session *session, norvane_mesh *mesh);

/* Builds the tetrahedra of the surface mesh's vertices (before any boundary
 * recovery).  0; -1 without a surface mesh or when a vertex coordinate is
 * not finite; -5 when memory runs out. */
NORVANE_CORE_API int norvane_kelvo_mesh_before_boundary_integrity(norvane_kelvo_session *session);

/* Hands out the volume mesh of the last meshing: a new mesh on the session's
 * context with the surface mesh's vertices (same numbering and coordinates)
 * and the tetrahedra.  The caller deletes it with
 * norvane_mesh_delete.  -1 when there is none; -5 when memory runs out. */
NORVANE_CORE_API int norvane_kelvo_get_mesh(norvane_kelvo_session *session, norvane_mesh **mesh);

#ifdef __cplusplus
}
#endif

#endif
