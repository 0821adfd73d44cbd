// The patch mesher's session: the record through which one face is handed to
// the patch mesher (options, callbacks, uv box, boundary discretization) and
// through which its mesh is read back.
//
// Life cycle: patch_mesher_session_new attaches the session to the core
// context; the caller sets options, callbacks and the boundary in any order
// (each count once), calls patch_mesher_run once, reads `output`, and either
// deletes the session or lets the context delete it.
#ifndef NORVANE_PATCHMESH_PATCH_MESHER_H
#define NORVANE_PATCHMESH_PATCH_MESHER_H

#include <cstdint>

#include "norvane/cad.h"
#include "norvane/context.h"
#include "patchmesh/patch_mesh.h"

struct patch_boundary_vertex {
    double u, v;
    double x, y, z;
    int32_t reference;
};

enum : uint32_t { PATCH_BOUNDARY_EDGE_INTERNAL = 1u };  // does not separate regions

struct patch_boundary_edge {
    int32_t a, b;      // 1-based vertex numbers
    uint32_t flags;
    int32_t reference;
};

struct patch_boundary_input {
    int32_t nb;
    patch_boundary_vertex *vertices;
    float *data;       // 9 per vertex: the size record, or the size in the first float (0: none)
    int32_t ne;
    patch_boundary_edge *edges;
};

struct patch_output_vertex {
    double u, v;
    double x, y, z;
};

enum : uint32_t { PATCH_OUTPUT_OUTSIDE = 1u };

struct patch_output_element {
    int32_t nodes;     // 3 or 4
    int32_t v[4];      // 1-based
    uint32_t flags;
};

struct patch_output {
    int32_t nv;
    patch_output_vertex *vertices;
    float *data;       // 9 per vertex
    int32_t ne;
    patch_output_element *elements;
};

// Session option bits.
enum : uint32_t {
    PATCH_SESSION_ANISOTROPIC = 2u,
    PATCH_SESSION_OPTIMISE = 4u,
    PATCH_SESSION_TIGHT_UV = 8u,
    PATCH_SESSION_HAS_PERIODICITY = 16u,
};

struct patch_mesher_session {
    norvane_context *context;
    patch_size_function size_function;
    void *size_data;
    int32_t discrete;
    norvane_cad_surface_function surface;
    void *surface_data;
    double umin, vmin, umax, vmax;
    double du2, dv2;
    double respect_chordal_error, max_size;
    norvane_interrupt_callback interrupt;
    void *interrupt_data;
    norvane_message_callback message;
    void *message_data;
    patch_boundary_input *boundary;
    char element_generation[24];
    patch_output *output;
    double anisotropic_ratio;
    double quadrilateral_equiangle_skew;
    uint32_t options;
};

patch_mesher_session *patch_mesher_session_new(norvane_context *context);
// Frees the session with its boundary input and output; null accepted.  A
// session still attached to its context is detached first, so it may be
// deleted by hand before its context or be left for the context to delete.
void patch_mesher_session_delete(patch_mesher_session *session);
// Defaults, and the empty boundary input record (left null when it cannot be
// allocated).
void patch_mesher_session_defaults(patch_mesher_session *session);

// 0, or -1 for a refused value (the option is then unchanged); an unknown key
// gives 0.
int patch_mesher_set_option(patch_mesher_session *session, const char *key, const char *value);

int patch_mesher_set_boundary_vertex_count(patch_mesher_session *session, int32_t nb);
int patch_mesher_set_boundary_vertex(patch_mesher_session *session, int32_t i, const double uv[2],
                                     const double xyz[3], int32_t reference);
int patch_mesher_set_boundary_vertex_data(patch_boundary_input *boundary, int32_t i, const double data[9]);
int patch_mesher_set_boundary_edge_count(patch_mesher_session *session, int32_t ne);
// Convenience setters of a vertex's isotropic size and of an edge record,
// with the index checks of the direct writes (-1 outside 1 ... count).
int patch_mesher_set_boundary_vertex_size(patch_mesher_session *session, int32_t i, double size);
int patch_mesher_set_boundary_edge(patch_mesher_session *session, int32_t j, int32_t a, int32_t b,
                                   uint32_t flags, int32_t reference);

// The session's output record for nv vertices and ne elements, its blocks
// unset (the caller writes every entry); 0 or -5.
int patch_mesher_output_new(patch_mesher_session *session, int32_t nv, int32_t ne);
void patch_mesher_output_free(patch_output *output);
void patch_mesher_boundary_free(patch_boundary_input *boundary);

// Meshes the face: 0, -1 (no or bad input, a boundary stage that gives up, a
// vertex without a known size at output), -5 (memory) or a callback's status.
int patch_mesher_run(patch_mesher_session *session);

#endif
