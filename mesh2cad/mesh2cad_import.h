// First step of the build: the host's surface mesh is copied out of the core
// library into the builder's vertex and face records (quadrangles split into
// two triangles, tags and required properties kept as the pre-processor's
// `tags` and `required_entities` options ask), its input edges are recorded
// (tags, required edges, edges on no face), the face adjacency is built with
// its cycles around non-manifold edges, and the lines of the mesh are found.
//
// Lines: ridges are hard limits that no CAD face crosses (boundary edges,
// non-manifold edges, edges between faces of different tags with `tags`
// "respect", edges where the surface turns by the ridge angle or more, and
// the required input edges).  Soft ridges (a milder turn) and aniso ridges (a
// flat but badly proportioned pair of triangles) are feature lines; they are
// extended along the straightest edges into followed lines, which split the
// smooth regions of the flat classes.  Corners, the vertices that become CAD
// points, are the ends and junctions of boundary and non-manifold lines.
//
// Every step can be rerun on a context: a container it creates replaces (and
// frees) the one already there.
#ifndef NORVANE_MESH2CAD_MESH2CAD_IMPORT_H
#define NORVANE_MESH2CAD_MESH2CAD_IMPORT_H

#include <cstdint>

#include "mesh2cad/mesh2cad.h"

// Triangles whose shape measure (triangle_quality_3d) exceeds this take no
// part in the angle tests.
constexpr double kMesh2cadShapeLimit = 1000.0;
// Soft ridges: normals that turn by 20 degrees or more (the angle in radians
// as the builder stores it).
constexpr double kMesh2cadSoftAngle = 0.3490658888888889;
// Aniso ridges: ratio of the two squared corner distances, and the margin
// from coplanarity.
constexpr double kMesh2cadAnisoRatio = 0.07;
constexpr double kMesh2cadAnisoMargin = 0.001;
// A followed line continues only at more than this angle, in degrees, and
// the best candidate must beat this distance from a straight continuation.
constexpr double kMesh2cadStraightAngle = 90.0;
constexpr double kMesh2cadStraightStart = 5.0;

// An input edge as read from the core library.
struct mesh2cad_input_edge {
    int32_t v[2];
    int32_t tag;       // 0 when the getter fails
    int32_t tag_read;  // 1 when the tag getter succeeded
    int32_t required;  // 1 when the required status reads as set (and required entities are respected)
};

// The import: the mesh is read, then its lines are detected.  0, -1
// (invalid input, with its message), -5, the status of a failing core
// library getter, or the status of the line detection.
int mesh2cad_import_mesh(mesh2cad_context *context);

// The import without the line detection: everything the context held is
// released first, then the vertices, faces, input edges, adjacency, free
// edges, required edges and the empty containers of the lines are made.
int mesh2cad_read_mesh(mesh2cad_context *context);

// The line detection that ends the import: ridges and corners, soft and
// aniso ridges with the line following, then the ridge and feature bytes.
int mesh2cad_detect_lines(mesh2cad_context *context);

// Splits the quadrangle (a, b, c, d), whose vertex ids must be valid, along
// the diagonal whose worse triangle is better: (a, b, c) and (c, d, a) when
// max(e3, e4) > max(e1, e2), else (b, c, d) and (d, a, b) (a tie keeps the
// b-d diagonal), with e1..e4 the distances from 1 of the shape measures of
// (a, b, c), (c, d, a), (b, c, d) and (d, a, b).  0, or -1 when an argument
// is null.
int mesh2cad_split_quadrangle(const mesh2cad_context *context, const int32_t quad[4], int32_t tri1[3],
                              int32_t tri2[3]);

// Fills adj and adj_edge of every face: the faces around an edge are linked
// in a fixed order (by face number, then local edge), each to the next and
// the last back to the first; a lone face keeps 0.  Sets MESH2CAD_NON_MANIFOLD
// (with its message) when some edge has three faces or more.  0, -5.
int mesh2cad_build_adjacency(mesh2cad_context *context);

// The free edges (input edges that are no face edge) into free_edges, both
// directions, and the face edges between two faces into vertex_graph.  0, -5.
int mesh2cad_free_edges(mesh2cad_context *context, const mesh2cad_input_edge *edges, int32_t edge_count);

// Ridges and topological corners.  0, -5.
int mesh2cad_detect_ridges(mesh2cad_context *context);

// Soft and aniso ridges, then the line following.  0, -1 (two neighbouring
// well-shaped triangles whose other edges all have zero length), -5.
int mesh2cad_detect_soft_ridges(mesh2cad_context *context);

// Follows the soft ridges, then the aniso ridges, from their free ends.  0,
// -1 (a vertex reached that has no entry in the vertex graph), -5.
int mesh2cad_follow_soft_ridges(mesh2cad_context *context);

// Makes edge (a, b) a followed line and follows the line on from each end
// that was not on a line yet.  *followed_out is 1 when the edge became a
// followed line, 0 when it already was a ridge, a soft ridge, an aniso ridge
// or a followed line (nothing else happens then).  0, -1, -5.
int mesh2cad_follow_edge(mesh2cad_context *context, const int32_t edge[2], int32_t *followed_out);

// The ridge bytes (edge in ridges) and feature bytes (edge in soft_ridges,
// aniso_ridges or followed_lines) of every face.  0.
int mesh2cad_mark_ridge_edges(mesh2cad_context *context);
int mesh2cad_mark_feature_edges(mesh2cad_context *context);

// Adds edge (a, b) to the ridges and marks its ends on_ridge; the ridge's
// entry, 0 when memory runs out.
int32_t mesh2cad_add_ridge(mesh2cad_context *context, int32_t a, int32_t b);

// Whether a vertex is on any line (ridge, soft ridge, aniso ridge, followed
// line).
bool mesh2cad_vertex_marked(const mesh2cad_context *context, int32_t vertex);

// The non-zero tag of input edge (a, b) in either orientation, else 0.
int32_t mesh2cad_edge_tag(const mesh2cad_context *context, int32_t a, int32_t b);

#endif
