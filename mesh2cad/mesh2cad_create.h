// The CAD model built from the classes, and the size maps that answer on it.
//
// Every class becomes one CAD face, in the order of the faces that own the
// classes (its number n, 1, 2, ..., is kept in the class): a required input
// face a polygonal face (id: the class id), any other plane class an
// analytic plane face (id -n, surface u U + v V + d N), a flat class a face
// whose surface is its layout (id n, flat_surface_eval).  A class of kind 1
// takes a number and makes nothing.  The boundary chains of a class become
// the face's CAD edges (one CAD edge number, shared by the faces on both
// sides), the seams of a flat class two edges each (one per side of the
// cut); an edge on a required input edge gets a fixed discretization.  With
// wires or required vertices, the corners that end none of a face's edges
// become CAD points of the face.  Every free-edge wire becomes a CAD wire
// numbered after the CAD edges.  CAD points and vertices take the input
// vertex numbers.
//
// Size maps: a host's size per input mesh vertex (type 4) becomes a size per
// (u, v) of the built faces, interpolated over their triangles; a host's
// function per input face tag (types 13 and 14) is called with the tag of the
// input face that owns the class of the CAD face asked for.
#ifndef NORVANE_MESH2CAD_MESH2CAD_CREATE_H
#define NORVANE_MESH2CAD_MESH2CAD_CREATE_H

#include <cstdint>

#include "mesh2cad/mesh2cad.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/sizemap.h"

// Vertex flag set while a face is created: the vertex has given a CAD
// point or an edge end to that face (it becomes a corner again at the end of
// the face); and the flag of a required vertex that has made an edge
// required.
enum : uint32_t {
    MESH2CAD_VERTEX_REQUIRED_GIVEN = 0x8u,
};

// Gives vertex v the pending flag and lists it for the end of the face.  0,
// -5.
int mesh2cad_mark_pending(mesh2cad_context *context, int32_t v);

// The record of an analytic plane face: U, V, N and d of its class.
struct plane_surface {
    double U[3], V[3], N[3];
    double d;
};

// ---- CAD creation --------------------------------------------------------------

// Builds the CAD model (declared thread-safe) and its discrete CAD model from
// the classes and wires; both outputs are null first and on failure (the
// models are then deleted).  0, -1 (a flat class without layout, a wire the
// core library does not create), -5, or the core library's status.
int mesh2cad_create_cad(mesh2cad_context *context, norvane_cad **cad_out, norvane_dcad **dcad_out);

// The faces of one class, and their points.  0, -1, -5 or the core
// library's status.
int mesh2cad_create_plane_face(mesh2cad_context *context, norvane_cad *cad, norvane_dcad *dcad,
                               mesh2cad_class *klass, int32_t id, int32_t tag);
int mesh2cad_create_flat_face(mesh2cad_context *context, norvane_cad *cad, norvane_dcad *dcad,
                              mesh2cad_class *klass, int32_t id, int32_t tag);
int mesh2cad_create_polygonal_face(mesh2cad_context *context, norvane_cad *cad, mesh2cad_class *klass,
                                   int32_t face);
int mesh2cad_polygon_from_quad(mesh2cad_context *context, norvane_cad *cad, mesh2cad_class *klass, int32_t face,
                               int32_t partner);
int mesh2cad_polygon_from_face(mesh2cad_context *context, norvane_cad *cad, mesh2cad_class *klass, int32_t face);
int mesh2cad_create_plane_points(mesh2cad_context *context, const mesh2cad_class *klass, norvane_cad_face *cad_face);
int mesh2cad_create_flat_points(mesh2cad_context *context, const mesh2cad_class *klass, norvane_cad_face *cad_face);
int mesh2cad_create_wire(mesh2cad_context *context, norvane_cad *cad, mesh2cad_wire *wire);

// The surface function of an analytic plane face, and the copy of its record
// (null for a null record or when memory runs out).
int plane_surface_eval(const double uv[2], double xyz_out[3], double xyz_u_out[3], double xyz_v_out[3],
                       double xyz_uu_out[3], double xyz_uv_out[3], double xyz_vv_out[3], void *surface);
void *plane_surface_clone(void *surface);

// ---- CAD edges of a face ----------------------------------------------------------

// Edge properties given by the creation (norvane_cad_edge_set_property).
constexpr int32_t kMesh2cadEdgeNoRidge = NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP;
constexpr int32_t kMesh2cadEdgeRequired = NORVANE_CAD_EDGE_PROPERTY_REQUIRED;
constexpr int32_t kMesh2cadEdgeInner = NORVANE_CAD_EDGE_PROPERTY_INTERNAL;

// The CAD edges of a plane or flat face: one per boundary chain of its class
// (the chains on a seam left out), then the seams of a flat class.  0, -5 (or
// an edge the core library does not create), or the status of a failing
// discretization call.
int mesh2cad_create_face_edges(mesh2cad_context *context, norvane_dcad *dcad, norvane_cad_face *cad_face,
                               mesh2cad_class *klass);

// The two edges of every seam line of a flat class (nothing for another
// class).  0, -5 or a discretization status.
int mesh2cad_create_seam_edges(mesh2cad_context *context, mesh2cad_class *klass, norvane_dcad *dcad,
                               norvane_cad_face *cad_face);

#endif
