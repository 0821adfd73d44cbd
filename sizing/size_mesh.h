// The size mesh of a face: the face's mesh of the previous pass with the
// graded size record and coordinates of every node, through which the face
// meshers of a later pass read the graded size field.
//
// The patch mesher's size callbacks (face_size.h) locate each query point
// in it: a seed grid over the parameter box gives a node near the point, a
// walk across triangle neighbours from one of that node's triangles finds
// the triangle that holds it, and the triangle's nodes give the size (the
// smallest node size grown by the gradation over the distance to the point)
// or the metric (the evaluated metric intersected with each node's grown
// record).  The 2D domain meshers load it as their background mesh.
//
// The store's nodes after its counted ones are the four corners of the box
// in which the patch mesher meshed the face, covered with the outside
// triangles; a corner carries no size.  Triangles are numbered from 1 in
// store order, local edge 0 of a triangle (A, B, C) is (B, C), edge 1 is
// (C, A) and edge 2 is (A, B).
//
// A size mesh belongs to one face and is queried by the one thread that
// meshes the face: its visit marks are its own.
#ifndef NORVANE_SIZING_SIZE_MESH_H
#define NORVANE_SIZING_SIZE_MESH_H

#include <cstdint>

#include "process/process.h"
#include "process/process_cad.h"

// The face_size_mesh, kept in the face's `mesh` slot.
struct face_mesh {
    face_mesh_store store;   // the previous mesh, taken over from the face
    aniso_size *sizes;       // per store node, its node's size record
    double *xyz;             // per store node, its node's coordinates
    double uv_min[2], uv_max[2];  // the box of the corner nodes
    int32_t *cells;          // side_u x side_v seed cells, a node number or 0
    int32_t side_u, side_v;
    double cell_du, cell_dv;
    double uv_diagonal;
    int32_t *neighbours;      // 3 per triangle t at 3t: the triangle across each local edge, 0 for none
    int32_t *vertex_triangle; // per node (from 1, corners included): one of its triangles
    int32_t *stamps;          // per triangle: visit marks of the point location
    int32_t stamp;
};
typedef face_mesh face_size_mesh;

// Builds the face's size mesh from its current mesh store, which it takes
// over (the face is left without a store), releasing the face's previous
// size mesh first; with the patch mesher its quadrangles are split.  A face
// whose store holds no element (one that failed to mesh), or no corner nodes
// while the patch mesher is used, gets none: its meshers evaluate the sizes
// directly.  0 or -5 (the face then keeps its store).
int face_size_mesh_build(process_face *face);

// Releases the face's size mesh, if any, and clears the reference.
void face_size_mesh_release(process_face *face);

// face_size_mesh_build for every face marked to be meshed; the first
// failure ends it.
int model_size_meshes_build(tarnel_process_cad *model);

// Releases a size mesh with its store; null is accepted.
void face_mesh_free(face_mesh *mesh);

// Every quadrangle (A, B, C, D) becomes (A, B, C) in place and (A, C, D),
// with its tag, at the end.  0 or -5.
int size_mesh_split_quads(face_size_mesh *mesh);

// Prepares the point location (triangle neighbours, one triangle per node,
// the visit marks and the seed grid) and gives the box of the corner nodes.
// 0, -1 for a store without corner nodes, -5.
int patch_background_sizes(face_size_mesh *mesh, double uv_min[2], double uv_max[2]);

int size_mesh_build_seed_grid(face_size_mesh *mesh, const double uv_min[2], const double uv_max[2]);

// A node stored in the point's seed cell or, ring after ring, in the nearest
// non-empty cell; 0 when none.
int32_t size_mesh_seed_vertex(const face_size_mesh *mesh, const double uv[2]);

// The triangle that holds the point (0 when none: outside the corner box),
// walking from `start` (0: a triangle of the seed node); *steps counts the
// triangles visited.  0.
int size_mesh_locate(face_size_mesh *mesh, const double uv[2], int32_t start, int32_t *triangle, int32_t *steps);
// The second walk of size_mesh_locate: the edges tried in the reverse order.
int size_mesh_walk_reverse(face_size_mesh *mesh, const double uv[2], int32_t start, int32_t *triangle,
                           int32_t *steps);

// Whether the triangle has a node that is not a corner (a triangle of corners
// only carries no size and counts as not found).
bool size_mesh_triangle_has_nodes(const face_size_mesh *mesh, int32_t triangle);

// The size at X in the triangle: the smallest over its non-corner nodes of
// the node's size grown by ln(gradation) times its distance to X, at most
// max_size; max_size for a triangle of corners only.
float size_mesh_iso_size_at(const face_size_mesh *mesh, const tarnel_process_params *params, const double X[3],
                            int32_t triangle);

// m (the metric evaluated at the point on entry) intersected with the record
// of each non-corner node of the triangle, its sizes grown as above; then
// copied to `copy`.  0 or the status of a failing intersection.
int size_mesh_metric_at(const face_size_mesh *mesh, const tarnel_process_params *params, const double X[3],
                        int32_t triangle, aniso_size *m, aniso_size *copy);

#endif
