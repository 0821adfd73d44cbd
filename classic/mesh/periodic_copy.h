// Mesh copies for the periodic patches of the classic model.  The patches
// of one periodicity class of faces carry the same mesh: the first patch of
// the class is meshed, every other one receives a copy (`put_ms`): the
// source's elements with its boundary points renumbered to the matching
// boundary points of the target through the periodic CAD edges, its
// interior points keeping their numbers.  When the surface mesh is
// assembled, the copy's interior vertices are the source's moved by the
// rigid motion between the two patches (`map_periodic_edge_vertices`),
// its boundary points take the u, v of its own curves (`set_ms2d_points`)
// and its interior points the u, v found by inverting their positions on
// its own face (`recover_vertex_uv`).
//
// The periodicity comes from the services: the face classes (the first
// member of a class is its master face); a patch curve's partner is the one
// the CAD model declares periodic with its edge (`refc`, the CAD edge id),
// else the first other member of its edge class on the source patch (the
// class orientations then give the direction).  Curves run along their CAD
// edges.  Failures go to the workspace's error
// record (source "tavor_m").
#ifndef NORVANE_CLASSIC_MESH_PERIODIC_COPY_H
#define NORVANE_CLASSIC_MESH_PERIODIC_COPY_H

#include <cstdint>

#include "classicmodel/workspace.h"

// The master face of the class of faces holding `face` (the class's first
// member, `face` itself for a master); 0 when the face has no class.
int32_t tvs_master_face(const tvw *w, int32_t face);

// map[v] = the boundary point of patch is matching boundary point v
// (1..TC2D[p].npb) of patch p, 0 when none; code 1 when a curve of is has
// no partner curve in p or the two point counts differ.
void periodic_boundary_map(tvw *w, int32_t is, int32_t p, int32_t *map);

// Gives `TC2D[is].ms2d` the mesh of `TC2D[p].ms2d` (above).  Code 4 when
// `background` is 1 and the previous pass did not mesh patch is; code 1
// when the two patches do not have the same boundary point count, for a
// node of the source with no matching point or an element whose nodes do
// not fit; code 2 when memory runs out.
void put_ms(tvw *w, int32_t is, int32_t p, int32_t background);

// The rigid motion x -> R (x - c) + t taking the boundary of patch p onto
// the boundary of patch is (R by rows); code 1 when the frames cannot be
// made.
void map_periodic_edge_vertices(tvw *w, int32_t is, int32_t p, double c[3], double R[9], double t[3]);

// The u, v of the boundary points of patch is from its own curves, into a
// new `ms2d.P` (max(np - 4, 0) points; the others 0).
void set_ms2d_points(tvw *w, int32_t is);

// The u, v of the interior points of the copy patch is, layer after layer
// from its boundary, by inverting their positions on its face; each point
// found moves onto the face unless the inversion ran out of steps farther
// than `periodic_tolerance`.  0, -1 (no face, a point not reached), -5, or
// the status of a failing evaluation; a mesh other than "p1", "q1.0" and
// "q1.1" is code 98.
int recover_vertex_uv(tvw *w, int32_t is);

#endif
