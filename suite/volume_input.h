// What the volume mesher library's two sessions share: the surface mesh they
// read (vertex coordinates and triangles, copied once into flat arrays), the
// readers of their parameter values, and their life on a context.
#ifndef NORVANE_SUITE_VOLUME_INPUT_H
#define NORVANE_SUITE_VOLUME_INPUT_H

#include <cstdint>

#include "norvane/types.h"

// A surface mesh's vertices and triangles; vertex numbers from 0.
struct nv_surface {
    int32_t vertex_count;
    double *xyz;  // 3 per vertex
    int32_t triangle_count;
    int32_t *triangles;  // 3 per triangle
    double box_min[3], box_max[3];
    double diagonal;  // of the box
};

// Reads the mesh (with its triangles when `triangles` is set): 0, -1 for a
// triangle on a vertex out of range or a coordinate that is not finite, -5
// when memory runs out (nothing kept).  `surface` is released first.
int nv_surface_read(norvane_mesh *mesh, bool triangles, nv_surface *surface);
void nv_surface_free(nv_surface *surface);

// Parameter values: 0 with the value, or -1 for a text that does not read
// whole.
int nv_param_integer(const char *text, int32_t *value);
int nv_param_real(const char *text, double *value);
// "yes", "1", "true" or "no", "0", "false".
int nv_param_boolean(const char *text, int32_t *value);

// The head of a session of the volume mesher library: its context and
// whether it is still attached there.
struct nv_volume_session_head {
    norvane_context *context;
    int32_t attached;
};

// Attaches a new session (its head first in it) to the context with its
// delete function: 0 or -5.
int nv_volume_session_attach(nv_volume_session_head *head, norvane_context *context, void *session,
                             norvane_delete_function delete_function);
// Detaches a session that is still attached.
void nv_volume_session_detach(nv_volume_session_head *head, void *session);

#endif
