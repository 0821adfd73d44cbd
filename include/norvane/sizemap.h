/*
 * Size maps and element generation maps.
 *
 * A size map holds a host function of a given kind with its user data, on a
 * model (a CAD model, or a mesh for kind 4).  The meshers read the function
 * back and call it, also from their worker threads, so host functions must be
 * reentrant.  In every kind the outputs are preset to -1 by the caller and an
 * answer is taken only with status 0 and a value above 0.
 *
 * Maps created on a model attach themselves to the model's context.
 */
#ifndef NORVANE_SIZEMAP_H
#define NORVANE_SIZEMAP_H

#include "export.h"
#include "status.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of size maps and the signature of their function. */
#define NORVANE_SIZEMAP_ISO_CAD_POINT 1        /* norvane_sizemap_iso_cad_point_function */
#define NORVANE_SIZEMAP_ISO_CAD_EDGE 2         /* norvane_sizemap_iso_cad_edge_function (edges and wires) */
#define NORVANE_SIZEMAP_ISO_CAD_FACE 3         /* norvane_sizemap_iso_cad_face_function */
#define NORVANE_SIZEMAP_ISO_MESH_VERTEX 4      /* norvane_sizemap_iso_mesh_vertex_function, on a mesh */
#define NORVANE_SIZEMAP_GEOMETRIC_CAD_FACE 5   /* norvane_sizemap_geometric_function */
#define NORVANE_SIZEMAP_GEOMETRIC_CAD_EDGE 6   /* norvane_sizemap_geometric_function (edges and wires) */
#define NORVANE_SIZEMAP_ISO_XYZ 7              /* norvane_sizemap_iso_xyz_function */
#define NORVANE_SIZEMAP_ANISO_XYZ 9            /* norvane_sizemap_aniso_xyz_function */
#define NORVANE_SIZEMAP_CAD_EDGE_POINT_COUNT 10 /* norvane_sizemap_cad_edge_point_count_function */
#define NORVANE_SIZEMAP_ANISO_CAD_EDGE 11      /* norvane_sizemap_aniso_cad_edge_function (edges and wires) */
#define NORVANE_SIZEMAP_GEOMETRIC_CAD_POINT 12 /* norvane_sizemap_geometric_cad_point_function */
#define NORVANE_SIZEMAP_ISO_TAG 13             /* norvane_sizemap_iso_tag_function */
#define NORVANE_SIZEMAP_GEOMETRIC_TAG 14       /* norvane_sizemap_geometric_tag_function */
#define NORVANE_SIZEMAP_SIZE_SOURCE 15         /* norvane_sizemap_size_source_function */

/* 1: size at a CAD point. */
typedef int (*norvane_sizemap_iso_cad_point_function)(int32_t point_id, double *size, void *user_data);
/* 2: size at parameter t of a CAD edge or wire. */
typedef int (*norvane_sizemap_iso_cad_edge_function)(int32_t edge_id, double t, double *size, void *user_data);
/* 3: size at (u, v) of a CAD face. */
typedef int (*norvane_sizemap_iso_cad_face_function)(int32_t face_id, const double uv[2], double *size,
                                                     void *user_data);
/* 4: size at a mesh vertex (numbered from 1). */
typedef int (*norvane_sizemap_iso_mesh_vertex_function)(int32_t vertex, double *size, void *user_data);
/* 5 and 6: geometric settings of a face, or of an edge or wire: the curvature
 * angle in degrees, the chordal error and the size bounds. */
typedef int (*norvane_sizemap_geometric_function)(int32_t id, double *angle, double *chordal_error,
                                                  double *min_size, double *max_size, void *user_data);
/* 7: size at a 3D point. */
typedef int (*norvane_sizemap_iso_xyz_function)(const double xyz[3], double *size, void *user_data);
/* 9: metric tensor at a 3D point, in the order xx, xy, yy, xz, yz, zz. */
typedef int (*norvane_sizemap_aniso_xyz_function)(const double xyz[3], double metric[6], void *user_data);
/* 10: required number of points of a CAD edge (preset to -1; used when at
 * least 1). */
typedef int (*norvane_sizemap_cad_edge_point_count_function)(int32_t edge_id, int32_t *count, void *user_data);
/* 11: sizes along and across a CAD edge or wire. */
typedef int (*norvane_sizemap_aniso_cad_edge_function)(int32_t id, double *size_along, double *size_across,
                                                       void *user_data);
/* 12: geometric settings at a CAD point: two values, the second one a size. */
typedef int (*norvane_sizemap_geometric_cad_point_function)(int32_t point_id, double *first, double *second,
                                                            void *user_data);
/* 13: size of the entities of a tag. */
typedef int (*norvane_sizemap_iso_tag_function)(int32_t tag, double *size, void *user_data);
/* 14: geometric settings of the entities of a tag (angle, chordal error,
 * minimum and maximum size). */
typedef int (*norvane_sizemap_geometric_tag_function)(int32_t tag, double *angle, double *chordal_error,
                                                      double *min_size, double *max_size, void *user_data);
/* 15: a size source on a CAD edge: number of layers, size along the edge,
 * size at the edge and growth rate. */
typedef int (*norvane_sizemap_size_source_function)(int32_t edge_id, int32_t *layer_count, double *size_along,
                                                    double *first_size, double *growth, void *user_data);

/* A new size map of `kind` (1 to 15) on `model` (a norvane_cad, or a
 * norvane_mesh for kind 4), attached to the model's context.  Null for a null
 * model or a kind out of range, or when memory runs out. */
NORVANE_CORE_API norvane_sizemap *norvane_sizemap_new(void *model, int32_t kind, norvane_generic_function function,
                                                      void *user_data);

/* Detaches the map from its context, calls its delete function (if any) with
 * the user data and frees it.  Null is accepted. */
NORVANE_CORE_API int norvane_sizemap_delete(norvane_sizemap *sizemap);

NORVANE_CORE_API int norvane_sizemap_get_type(norvane_sizemap *sizemap, int32_t *kind);
NORVANE_CORE_API int norvane_sizemap_get_function(norvane_sizemap *sizemap, norvane_generic_function *function);
NORVANE_CORE_API int norvane_sizemap_get_user_data(norvane_sizemap *sizemap, void **user_data);
NORVANE_CORE_API int norvane_sizemap_get_model(norvane_sizemap *sizemap, void **model);

/* Function called with the user data when the map is deleted (null: none). */
NORVANE_CORE_API int norvane_sizemap_set_delete_function(norvane_sizemap *sizemap,
                                                         norvane_delete_function delete_function);

/* Kind 4 only: the size at mesh vertex `vertex` (from 1), from the map's
 * function.  -1 for another kind, a vertex out of range or an answer that is
 * not a positive size; a failing function's status is returned. */
NORVANE_CORE_API int norvane_sizemap_iso_mesh_vertex_get_size(norvane_sizemap *sizemap, int32_t vertex,
                                                              double *size);

/* Kind 4 only: writes one size per mesh vertex to `path` in the ".sol" text
 * format (SolAtVertices, one real per vertex); a vertex without a positive
 * size is written as 0.  -1 for another kind or when the file cannot be
 * written. */
NORVANE_CORE_API int norvane_sizemap_write_sol(norvane_sizemap *sizemap, const char *path);

/* ---- Element generation maps ------------------------------------------- */

/* Type of an element generation map that answers per CAD face. */
#define NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE 2

/* Element types a per-face map answers. */
#define NORVANE_ELEMENT_TYPE_TRIANGLE 0        /* "p1" */
#define NORVANE_ELEMENT_TYPE_QUAD_DOMINANT 1   /* "q1.0" */

/* Type 2: the element type of the face with id `face_id`. */
typedef int (*norvane_element_generation_cad_face_function)(int32_t face_id, int32_t *element_type,
                                                            void *user_data);

/* A new map of `type` on a CAD model, attached to its context.  Null for a
 * null model, a type other than 1 to 3, or when memory runs out. */
NORVANE_CORE_API norvane_element_generation_map *norvane_element_generation_map_new(
    void *model, int32_t type, norvane_generic_function function, void *user_data);
NORVANE_CORE_API int norvane_element_generation_map_delete(norvane_element_generation_map *map);
NORVANE_CORE_API int norvane_element_generation_map_get_type(norvane_element_generation_map *map, int32_t *type);
NORVANE_CORE_API int norvane_element_generation_map_get_function(norvane_element_generation_map *map,
                                                                 norvane_generic_function *function);
NORVANE_CORE_API int norvane_element_generation_map_get_user_data(norvane_element_generation_map *map,
                                                                  void **user_data);
NORVANE_CORE_API int norvane_element_generation_map_get_model(norvane_element_generation_map *map, void **model);
NORVANE_CORE_API int norvane_element_generation_map_set_delete_function(norvane_element_generation_map *map,
                                                                        norvane_delete_function delete_function);

#ifdef __cplusplus
}
#endif

#endif
