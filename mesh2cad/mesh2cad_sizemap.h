// Size maps of the host's input mesh re-created on the CAD model built from
// it.
//
// A size per input vertex (type 4) becomes a size per (u, v) of the built
// faces (type 3): every plane and flat face keeps a copy of its triangles in
// its own parameters with the host's size at each corner, and a query is
// interpolated in the triangle that holds the point (uv_grid.h).  A
// function of an input face tag (types 13 and 14) is called with the tag of
// the input face that owns the class of the face asked for.
//
// The new maps answer for the ids that the given CAD model gives the built
// faces: the builder's own ids (-n for a plane face, n for a flat face) when
// it is the model built from the mesh, else their rank among the built
// faces, which is the id the pre-processor's output gives them (polygonal
// faces, which keep ids of their own there, are not answered).
#ifndef NORVANE_MESH2CAD_MESH2CAD_SIZEMAP_H
#define NORVANE_MESH2CAD_MESH2CAD_SIZEMAP_H

#include <cstdint>

#include "mesh2cad/mesh2cad.h"
#include "norvane/sizemap.h"

// The triangles of one built face with the host's size at their corners.
struct face_size_record {
    int32_t triangle_count, triangle_capacity;
    int32_t *triangles;  // 3 (triangle_capacity + 1) vertex numbers; triangle t at 3t
    int32_t vertex_count, vertex_capacity;
    flat_surface_vertex *vertices;  // vertex_capacity + 1 records
    double *sizes;                  // vertex_capacity + 1 sizes
    // The uv grid of the triangles, as in flat_surface.
    int32_t grid_columns, grid_rows, grid_cell_count;
    double cell_width, cell_height, grid_u0, grid_v0, u_max, v_max;
    int32_t *cell_start;
    int32_t *entry_triangle;
    int32_t entry_count;
};

inline int32_t corner_of(const face_size_record *record, int32_t t, int k) { return record->triangles[3 * t + k]; }

// User data of a re-created type-4 map.
struct vertex_sizemap_data {
    int32_t face_count;          // the builder's cad_face_count
    face_size_record **records;  // by CAD face number - 1, null where there is none
    int_value_index *numbers;    // face id asked for -> CAD face number
};

// User data of a re-created type-13 or type-14 map.
struct tag_sizemap_data {
    norvane_generic_function function;  // the host's
    void *user_data;                    // the host's
    int_value_index *tags;              // face id asked for -> tag of the class's owner face
};

// A map of `cad` that answers the host's map for the built faces: type 3 for
// host types 4 and 13, type 5 for 14.  *out null on failure.  0, -1 (another
// type, or no context), -5, or the status of a failing core library call or
// per-vertex size query.
int mesh2cad_transfer_sizemap(mesh2cad_context *context, norvane_sizemap *sizemap, norvane_cad *cad,
                              norvane_sizemap **out);

// The callbacks of the new maps.  The per-vertex one answers the size
// interpolated at uv in the face's record (the smallest corner size of the
// triangle when the interpolation is not positive); -1 for a face without
// record.  The tag ones answer the host's status, -1 for a face without tag.
int vertex_sizemap_callback(int32_t face, const double uv[2], double *size_out, void *data);
int tag_sizemap_callback_4(int32_t face, const double uv[2], double *size_out, void *data);
int tag_sizemap_callback_6(int32_t face, double *a, double *b, double *c, double *d, void *data);

// Delete functions of the user data; null is accepted.
void vertex_sizemap_data_free(void *data);
void tag_sizemap_data_free(void *data);
void face_size_record_free(face_size_record *record);

// The record of a flat class (a copy of its prepared layout) and of a plane
// class (its faces over the frame's (U . p, V . p)), with the host's sizes;
// null when memory runs out or a size query fails (*status_out).  `local` is
// a table of vertex_count + 1 zeros that the plane record uses and leaves
// zeroed.
face_size_record *face_size_record_flat(const mesh2cad_class *klass, norvane_sizemap *host_map, int *status_out);
face_size_record *face_size_record_plane(const mesh2cad_context *context, const mesh2cad_class *klass,
                                         norvane_sizemap *host_map, int32_t *local, int *status_out);
int face_size_record_build_grid(face_size_record *record);
int32_t face_size_record_locate(const face_size_record *record, const double uv[2]);

#endif
