// The classification of an imported mesh and what it leaves for the CAD
// creation.
//
// The driver runs the stages in a fixed order: required classes, plane
// classes, smooth groups, flat classes, single-face classes (all in
// mesh2cad_classes.h), then the wires of the free input edges, the pass over
// the layouts of the flat classes, and the analysis of the class
// boundaries.  After it every face has a class, every class one owner face,
// the flat classes their layout, and the class records the boundary chains
// that become CAD edges.
//
// Wires: input edges that lie on no face are chained from corner to corner
// (a closed chain without corner starts and ends at one vertex).
//
// Class boundaries: the vertices where lines meet, turn or change tags
// become corners; the boundary of every class (and its inner ridges) is cut
// into chains from corner to corner, each a future CAD edge, numbered once
// and shared by the classes on both sides.  The seams of a flat class (the
// input edges along which its layout is cut open) end at corners and are no
// chains.
#ifndef NORVANE_MESH2CAD_MESH2CAD_CLASSIFY_H
#define NORVANE_MESH2CAD_MESH2CAD_CLASSIFY_H

#include <cstdint>

#include "common/int_array.h"
#include "mesh2cad/mesh2cad.h"

// ---- Free-edge wires -----------------------------------------------------------

// Room of a new wire, in points (doubled when full).
constexpr int32_t kMesh2cadWirePoints = 10;

// 1 in *result_out when the edges (v, a) and (v, b) make an angle between
// the ridge angle and 90 degrees at v (0 <= cosine <= cos ridge angle), else
// 0.  0, or -1 when the two edges do not start at the same vertex.
int mesh2cad_wire_corner_test(const mesh2cad_context *context, const int32_t e1[2], const int32_t e2[2],
                              int32_t *result_out);

// Chains the free edges into wires (wire_count, wires[1..]); corners get the
// corner flag.  wire_edges is released at the end.  0, -5 (the wires made so
// far stay in the context).
int mesh2cad_wires(mesh2cad_context *context);

// ---- Negative element pass -------------------------------------------------------

// Counts the inverted and degenerate triangles of a flat class's layout and
// collects the connected bad triangles around the well-shaped triangle
// nearest the uv origin, layer by layer (triangle marks); nothing moves.
// Debug mode writes the layout before ("t/m0_flatn_<id>") and after
// ("t/m0_flatp_<id>").  0, -5.
int mesh2cad_correct_flat(mesh2cad_context *context, mesh2cad_class *klass);

// Writes a flat class's layout as "<name>.uv.mesh" (u, v, 0) and
// "<name>.xyz.mesh"; a file that cannot be written is not reported.  0, -5.
int flat_surface_write(mesh2cad_context *context, const mesh2cad_class *klass, const char *name);

// ---- Class boundaries -------------------------------------------------------------

// A vertex between two line edges is a corner at an angle of at most 135
// degrees; a vertex of the layout boundary of a flat class at an angle of at
// most 20 degrees in the layout.
constexpr double kMesh2cadLineCornerAngle = 135.0;
constexpr double kMesh2cadLayoutCornerAngle = 20.0;

// Corners, chains and CAD edge numbers of every class (chain_vertices,
// chain_lengths, chain_edges, chain_flags, chain_inner, ridge_edges of each
// class; cad_edges and cad_edge_count of the context).  0, -5.
int mesh2cad_class_boundaries(mesh2cad_context *context);

// For a flat class, adds every layout copy of input edge (a, b) to
// uv_boundary, unless allow_seam is 0 and the edge has two copies or more;
// *found_out 0 when the edge has no copy.  Nothing for a plane class.  0, -5.
int mesh2cad_flat_boundary_copies(mesh2cad_class *klass, const int32_t edge[2], int allow_seam,
                                  int32_t *found_out);

// For a flat class, enters its seam edges (neither boundary nor inner ridge)
// in boundary_count and their copies in uv_boundary, and appends to
// out_list every vertex where the seams meet in a number other than 2.
// 0, -5.
int mesh2cad_seam_ends(int_array *out_list, mesh2cad_class *klass);

// ---- Driver ------------------------------------------------------------------------

// Classifies every face (any class left by an earlier classification of the
// context is released first), chains the wires, runs the negative element
// pass on the flat classes and the boundary analysis, reports the summary
// and, in debug mode, writes "t/m0_plane.mesh" and "t/m0_flat.mesh".  0 or
// the first non-zero status of a stage.
int mesh2cad_classify(mesh2cad_context *context);

// Writes every class of one kind as one mesh (all input vertices, the lines
// as edges, the faces of the classes tagged with the class's rank).  0, -5,
// or the status of the core library's mesh calls.
int mesh2cad_write_class(mesh2cad_context *context, int32_t kind, const char *path);

#endif
