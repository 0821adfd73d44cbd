/*
 * Proximity sessions of the volume mesher library: a size per vertex of a
 * surface mesh from the distance through the volume to the facing surface.
 *
 * For each vertex, the session casts two rays from it along its normal (the
 * area-weighted mean of the normals of its triangles), one each way, and
 * takes the distance to the first triangle that either ray hits among the
 * triangles that do not have the vertex as a corner; the vertex's size is
 * that distance divided by the layer count ("nb_layer").  A vertex without
 * a hit (or without a triangle, hence without a normal) gets the diagonal of
 * the mesh's bounding box.  A size is never 0 or below: hits closer than
 * 1e-12 of that diagonal count as none.  The triangles are found through a
 * uniform grid of cells over the mesh's box, walked cell by cell along each
 * ray, so a vertex costs about the cells its rays cross.
 *
 * The session lives on a context: it is attached to it when created (deleting
 * the context deletes it) and detaches itself when deleted first.
 */
#ifndef NORVANE_PROXIMITY_H
#define NORVANE_PROXIMITY_H

#include "export.h"
#include "status.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct norvane_proximity_session norvane_proximity_session;

/* A new session on `context`, or null for a null context or when memory runs
 * out. */
NORVANE_CORE_API norvane_proximity_session *norvane_proximity_session_new(norvane_context *context);

/* Detaches the session from its context and frees it with its sizes.  Null is
 * accepted. */
NORVANE_CORE_API int norvane_proximity_session_delete(norvane_proximity_session *session);

/* Parameters, each a name and a text value:
 *   "verbose", "debug"      integers, 0 by default;
 *   "holes"                 an integer (0 by default; kept, no effect here);
 *   "gradation"             a real of at least 0 (kept, no effect here);
 *   "nb_layer"              an integer of at least 1, 1 by default;
 *   "mark_intersections"    an integer (kept, no effect here).
 * -1 for a null session or argument, an unknown name or a value that does not
 * read or is out of range. */
NORVANE_CORE_API int norvane_proximity_set_param(norvane_proximity_session *session, const char *name,
                                                 const char *value);

/* The surface mesh (vertices and triangles; edges are not used); the session
 * reads it when it computes and does not own it.  -1 for a null session or
 * mesh. */
NORVANE_CORE_API int norvane_proximity_set_surface_mesh(norvane_proximity_session *session, norvane_mesh *mesh);

/* Computes the size of every vertex.  0; -1 without a surface mesh, for a mesh
 * without vertices or with a triangle on a vertex out of range, or a vertex
 * coordinate that is not finite; -5 when memory runs out (the sizes of an
 * earlier computation are then gone). */
NORVANE_CORE_API int norvane_proximity_compute(norvane_proximity_session *session);

/* The size of vertex `vertex` (from 1) of the last computation.  -1 before a
 * computation or for a vertex out of range (size not written). */
NORVANE_CORE_API int norvane_proximity_get_vertex_size(norvane_proximity_session *session, int32_t vertex,
                                                       double *size);

/* Writes the sizes of the last computation to `path` as a text file: the
 * line "3 1 N 2" (dimension, one value per vertex, N vertices, vertex
 * values), then one size per line ("%.17g").  -1 before a computation or when
 * the file cannot be written. */
NORVANE_CORE_API int norvane_proximity_write_vertex_sizes(norvane_proximity_session *session, const char *path);

#ifdef __cplusplus
}
#endif

#endif
