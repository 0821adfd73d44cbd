// The mesh-to-CAD builder: when the host gives a plain surface mesh instead
// of a CAD model, the CAD pre-processor first turns the mesh into a CAD model
// and its discrete CAD model.  Every input triangle goes into a class; each
// class becomes a CAD face (an analytic plane, or a flat face carried by a
// parametrisation of its triangles); the lines between classes become CAD
// edges with their discretization, and chains of input edges that lie on no
// face become CAD edges of their own.
//
// Prefixes: `mesh2cad_` for the builder's context, records and steps;
// `flat_surface_` for the parametrisation of a flat class (flat_surface.h);
// `plane_frame_` for the frame of a plane.
//
// This header holds the records every step works on, the entry of the
// builder, the visit stamps and the releases.  The steps are declared in
// mesh2cad_import.h (import, adjacency, ridges and feature lines) and
// mesh2cad_classes.h (the classes).
//
// Numbering: vertices, faces, classes and wires are numbered from 1 and 0
// means none; every per-vertex and per-face array holds count + 1 entries,
// slot 0 unused.  The four-slot arrays of a face are indexed from 1 as well:
// v[1..3] are its vertices and local edge k = 1..3 lies opposite v[k],
// joining v[k mod 3 + 1] and v[(k + 1) mod 3 + 1].
//
// Statuses: 0 success, -1 invalid input or inconsistent data, -5 out of
// memory, or the non-zero status of a core library call passed on.  Messages
// go through the pre-processor's message functions with code 0, gated by its
// verbosity.
#ifndef NORVANE_MESH2CAD_MESH2CAD_H
#define NORVANE_MESH2CAD_MESH2CAD_H

#include <cstdint>
#include <cstring>

#include "cadprep/velkor.h"
#include "common/d2d.h"
#include "common/hash.h"
#include "common/int_array.h"
#include "common/multimap.h"
#include "mesh2cad/flat_surface.h"
#include "norvane/alloc.h"
#include "norvane/types.h"

// Value of pi in every angle threshold of the builder (degrees to radians).
constexpr double kMesh2cadPi = 3.141593;
// The visit stamp counter restarts at 1 once it has reached this value.
constexpr int32_t kMesh2cadStampLimit = 10000001;

// Vertex flags.
enum : uint32_t {
    MESH2CAD_VERTEX_CORNER = 0x1u,          // becomes a CAD point
    MESH2CAD_VERTEX_REQUIRED = 0x2u,        // a required input vertex (always with the corner bit)
    MESH2CAD_VERTEX_PENDING_CORNER = 0x4u,  // set during the CAD creation
};

// Face flags; bits 2 to 5 hold the face's vertex count.
enum : uint32_t {
    MESH2CAD_FACE_REQUIRED = 0x1u,
    MESH2CAD_FACE_OWNS_CLASS = 0x2u,  // exactly one face of each class; it frees the class
};
constexpr int kMesh2cadFaceCountShift = 2;
constexpr uint32_t kMesh2cadFaceCountMask = 0xfu;

// Class kinds.
enum : int32_t {
    MESH2CAD_CLASS_DEGENERATE = 1,  // a plane attempt whose seed triangle is degenerate
    MESH2CAD_CLASS_PLANE = 2,       // an analytic plane with a frame
    MESH2CAD_CLASS_FLAT = 5,        // a parametrised patch of triangles
};

// Class flags.
enum : uint32_t {
    MESH2CAD_CLASS_FLAT_HANDED_OVER = 0x1u,  // a CAD face took the flat_surface
};

// Context flags.
enum : uint32_t {
    MESH2CAD_NON_MANIFOLD = 0x1u,  // some edge is shared by three faces or more
};

struct mesh2cad_vertex {
    double xyz[3];
    int32_t tag;     // the input vertex tag, 0 when the core library gives none
    uint32_t flags;  // MESH2CAD_VERTEX_*
};

struct mesh2cad_class;

struct mesh2cad_face {
    int32_t v[4];         // vertices in slots 1..3
    int32_t adj[4];       // neighbour across local edge k, 0 on a boundary; a cycle across a non-manifold edge
    int32_t adj_edge[4];  // the local edge number of this edge in adj[k]
    uint8_t ridge[4];     // 1 when local edge k is a ridge
    uint8_t feature[4];   // 1 when local edge k is a soft ridge, an aniso ridge or a followed line
    int32_t tag;          // the input face tag, 0 unless tags are respected
    mesh2cad_class *klass;  // the class that holds the face, null while unclassified
    int32_t stamp;        // visit stamp
    int32_t group;        // smooth-region number
    int32_t triangle;     // the face's triangle in its flat class's layout (-1 after a rollback)
    uint32_t flags;       // MESH2CAD_FACE_* and the vertex count
};

inline int32_t mesh2cad_face_vertex_count(const mesh2cad_face *face)
{
    return static_cast<int32_t>((face->flags >> kMesh2cadFaceCountShift) & kMesh2cadFaceCountMask);
}

inline void mesh2cad_face_set_vertex_count(mesh2cad_face *face, int32_t count)
{
    face->flags = (face->flags & ~(kMesh2cadFaceCountMask << kMesh2cadFaceCountShift)) |
                  ((static_cast<uint32_t>(count) & kMesh2cadFaceCountMask) << kMesh2cadFaceCountShift);
}

// The position of vertex v, whether it is a corner, and making it one.
inline const double *mesh2cad_point(const mesh2cad_context *context, int32_t v);
inline bool mesh2cad_is_corner(const mesh2cad_context *context, int32_t v);
inline void mesh2cad_make_corner(mesh2cad_context *context, int32_t v);

// The two ends of local edge k (1..3) of a face: slots k mod 3 + 1 and
// (k + 1) mod 3 + 1.
inline int32_t mesh2cad_edge_start(const mesh2cad_face *face, int k) { return face->v[k % 3 + 1]; }
inline int32_t mesh2cad_edge_end(const mesh2cad_face *face, int k) { return face->v[(k + 1) % 3 + 1]; }

// Copies of a flat class's maps, face set and layout vertices, taken before
// an attempt to extend the class, so that the attempt can be undone.
struct mesh2cad_backup_record {
    multimap *vertex_map;  // null when the map was empty
    multimap *edge_map;    // null when the map was empty
    int_hash *faces;       // null when the set was empty
    int32_t vertex_count, vertex_capacity;
    flat_surface_vertex *vertices;  // vertex_capacity + 1 records
    double perimeter;               // the class check's layout perimeter
};

// A candidate placement of a face in a flat class's layout (class check).
struct class_candidate;

// One class: a future CAD face.  The face whose MESH2CAD_FACE_OWNS_CLASS bit
// is set owns the record.
struct mesh2cad_class {
    int32_t kind;  // MESH2CAD_CLASS_*
    // Plane classes: the unit frame (N the seed triangle's normal, U and V
    // spanning the plane) and d = N . p for the seed's first vertex.
    double U[3], V[3], N[3];
    double d;
    // Flat classes: input vertex -> its layout vertices, and unordered input
    // edge -> the unordered layout edges made from it (3 value buckets per key).
    multimap *vertex_map;
    multimap *edge_map;
    flat_surface *flat;  // the layout (flat classes)
    // Work data of the class check (flat classes), released when the class
    // is finished: the layout perimeter, the candidate placements of the face
    // being checked, the planar triangulation of the layout (with the backup
    // copy of the current attempt in its own backup slot) and the
    // triangulation vertex of every layout vertex.
    double perimeter;
    class_candidate *candidates;
    int32_t candidate_count, candidate_capacity;
    d2d_triangulation *triangulation;
    int32_t *d2d_vertex_of;  // layout vertex k -> triangulation vertex, at k - 1
    int32_t d2d_vertex_count, d2d_vertex_capacity;
    int32_t id;      // 1, 2, ... in order of creation
    int_hash *faces;  // face numbers of the class
    // Work sets of the boundary analysis, empty outside it.
    pair_hash *boundary;
    pair_hash *inner_ridges;
    pair_hash *boundary_count;
    pair_hash *uv_boundary;
    // Boundary chains left by the boundary analysis for the CAD creation.
    int_array *chain_vertices;
    int_array *chain_lengths;
    int_array *chain_edges;
    int_array *chain_flags;
    int_array *chain_inner;
    int_hash *ridge_edges;
    int_value_index *added_faces;  // face -> layout triangle, for the faces added since the backup
    mesh2cad_backup_record *backup;
    int32_t snapshot_triangles, snapshot_vertices;
    int32_t orientation;  // -1 or 1: sign of the seed triangle's area in the (U, V) frame
    int32_t cad_face_number;
    uint32_t flags;  // MESH2CAD_CLASS_*
};

// A chain of free input edges, from corner to corner (or a closed chain).
struct mesh2cad_wire {
    int32_t cad_wire;  // id of the CAD wire made from the chain, 0 until then
    int32_t tag;       // tag of the first edge, 0 when it has none
    int32_t point_count, point_capacity;
    int32_t first_vertex, last_vertex;  // input vertices
    double *points;  // point_capacity points (x, y, z) in walking order
};

struct mesh2cad_context {
    norvane_context *core;    // borrowed
    velkor_session *session;  // borrowed
    norvane_mesh *mesh;       // borrowed
    int32_t vertex_count;
    mesh2cad_vertex *vertices;
    int32_t *on_required_edge;  // per vertex, 1 when it ends a required input edge
    int32_t face_count;         // triangles + 2 x quadrangles
    int32_t group_count, group_capacity;
    int32_t *group_flags;       // group_capacity + 1 flags, by smooth-region number
    mesh2cad_face *faces;
    int32_t required_vertex_count;
    double ridge_angle;  // degrees
    multimap *vertex_graph;  // vertex -> neighbour vertices; released once the classes are made
    // Per vertex, 1 when the vertex is on a line of that kind.
    int32_t *on_ridge, *on_soft_ridge, *on_aniso_ridge, *on_followed_line;
    mesh2cad_wire *wires;  // wire_capacity + 1 records
    int32_t wire_count, wire_capacity;
    multimap *free_edges;  // vertex -> vertex over the free input edges, both directions
    int32_t free_vertex_count;  // keys of free_edges (0 without free edges)
    // Unordered vertex pairs.  An edge is in at most one of ridges,
    // soft_ridges and aniso_ridges; followed_lines holds edges of none of
    // them.
    pair_hash *ridges, *required_edges, *soft_ridges, *aniso_ridges, *followed_lines;
    int_map *required_edge_tags;  // ridge entry of a required edge -> its tag
    pair_map *cad_edges;  // mesh edge -> CAD edge number
    pair_map *edge_tags;  // input edge (unordered) -> its non-zero tag
    pair_hash *wire_edges;  // free edges already chained into wires
    int32_t cad_edge_count;
    pair_hash *required_face_edges;
    int32_t required_face_count;
    int_map *quad_partner;  // one half of a required input quadrangle -> the other
    double bbox_min[3], bbox_max[3], extent[3];
    double diagonal;  // of the bounding box
    int32_t last_class_id;
    int32_t stamp;  // the last visit stamp handed out
    int32_t cad_face_count;
    norvane_cad *cad;          // the CAD model built from the mesh (borrowed: the session owns it), or null
    int_array *pending_corners;  // vertices given to the face being created (MESH2CAD_VERTEX_PENDING_CORNER)
    // The first handle made of each CAD edge number: its first vertex and
    // the vertex after it, which the later handles of the number are
    // compared with (their coorientation).
    int_map *edge_first_vertex, *edge_second_vertex;
    int32_t plane_face_count;  // faces in plane classes of 2 faces or more
    int32_t single_face_plane_count;
    uint32_t flags;  // MESH2CAD_NON_MANIFOLD
};

inline const double *mesh2cad_point(const mesh2cad_context *context, int32_t v) { return context->vertices[v].xyz; }

inline bool mesh2cad_is_corner(const mesh2cad_context *context, int32_t v)
{
    return (context->vertices[v].flags & MESH2CAD_VERTEX_CORNER) != 0;
}

inline void mesh2cad_make_corner(mesh2cad_context *context, int32_t v)
{
    context->vertices[v].flags |= MESH2CAD_VERTEX_CORNER;
}

// Doubles the capacity of a growable array of `width` values per record (to
// at least `minimum` records), the new values zeroed; false when memory runs
// out (the array is then unchanged).
template <class T>
bool mesh2cad_double_array(T **array, int32_t *capacity, int32_t minimum, size_t width = 1)
{
    if (*capacity > INT32_MAX / 2) return false;
    const int32_t grown = 2 * *capacity > minimum ? 2 * *capacity : minimum;
    void *block = norvane_realloc(*array, static_cast<size_t>(grown) * width * sizeof(T));
    if (!block) return false;
    *array = static_cast<T *>(block);
    std::memset(static_cast<void *>(*array + static_cast<size_t>(*capacity) * width), 0,
                static_cast<size_t>(grown - *capacity) * width * sizeof(T));
    *capacity = grown;
    return true;
}

// ---- Entry -----------------------------------------------------------------

// Installs the builder's entry points in the pre-processor's session:
// mesh2cad_build_cad, mesh2cad_transfer_sizemap and mesh2cad_free.
void mesh2cad_install_hooks(velkor_session *session);

// Builds a CAD model and its discrete CAD model from the surface mesh: sets
// both outputs to null, creates the context on the session (its core
// context, its ridge angle), imports the mesh, classifies its faces and
// creates the models.  The context is stored in the session's mesh-to-CAD
// slot, with mesh2cad_free as the session's free hook, whatever the outcome
// (a context already there is released first); only when the context itself
// cannot be allocated is nothing stored (-5).  The status of the first step
// that failed.
int mesh2cad_build_cad(norvane_mesh *mesh, velkor_session *session, norvane_cad **cad_out,
                       norvane_dcad **dcad_out);

// A zeroed context on the session (its core context and ridge angle) and the
// mesh, or null when memory runs out or for a null session.
mesh2cad_context *mesh2cad_new(velkor_session *session, norvane_mesh *mesh);

// Releases a context and everything it owns; null is accepted.
void mesh2cad_free(mesh2cad_context *context);

// Releases everything the context owns and zeroes it, keeping its core
// context, session, mesh and ridge angle (an import starts from there).
void mesh2cad_clear(mesh2cad_context *context);

// The next visit stamp: the counter plus one while it is below
// kMesh2cadStampLimit; once it has reached it, the stamp of every face is
// cleared and 1 is returned.
int32_t mesh2cad_next_stamp(mesh2cad_context *context);

// Clears the stamp of every face and the stamp counter.
void mesh2cad_clear_stamps(mesh2cad_context *context);

// Room for n wire records: nothing when n does not exceed the capacity,
// otherwise the capacity becomes 2n and the new records are zeroed.  0, -5.
int mesh2cad_reserve_wires(mesh2cad_context *context, int32_t n);

// Frees each wire's points and the wire array.
void mesh2cad_free_wires(mesh2cad_context *context);

// Adds a face to the class's face set (entries in insertion order, as
// int_hash_insert); a set that outgrows its bucket count is rebuilt with more
// buckets, its entries keeping their numbers.  The face's entry, 0 when
// memory runs out (the set is then unchanged).
int32_t mesh2cad_class_add_face(mesh2cad_class *klass, int32_t face);

// Frees a class and all it owns (its flat_surface unless a CAD face took it);
// null is accepted.
void mesh2cad_class_free(mesh2cad_class *klass);

// Frees the class check's work data of a class (candidate list,
// triangulation with its backup, triangulation vertex table) and zeroes the
// fields.
void mesh2cad_class_free_check_work(mesh2cad_class *klass);

// Key tables whose bucket count is fixed at creation get more buckets as
// they fill: once a table holds as many keys as buckets, it is rehashed into
// 2 x count + 1 buckets (entry numbers and order kept).  0, -5.
constexpr int32_t kMesh2cadKeysPerBucket = 1;
int mesh2cad_spread_keys(int_hash *table);
int mesh2cad_spread_keys(key_index *table);
int mesh2cad_spread_keys(pair_hash *table);
int mesh2cad_spread_keys(edge_record_hash *table);

// Frees a flat class's backup record; null is accepted.
void mesh2cad_class_backup_free(mesh2cad_backup_record *backup);

// ---- Options and messages ----------------------------------------------------

// Whether the pre-processor's verbosity reaches `level`.
bool mesh2cad_verbose(const mesh2cad_context *context, int32_t level);
// Whether `tags`, and `required_entities`, are "respect".
bool mesh2cad_tags_respected(const mesh2cad_context *context);
bool mesh2cad_required_respected(const mesh2cad_context *context);

// cos(angle x pi / 180) with the builder's value of pi; angle in degrees.
double mesh2cad_cosine_degrees(double angle);

// ---- Edge maps ---------------------------------------------------------------

// Edge maps hold one entry per unordered vertex pair, stored as first set.
// Sets the value of edge (a, b): 0, -5.
int mesh2cad_edge_map_set(pair_map *map, int32_t a, int32_t b, int32_t value);
// The value of edge (a, b) in either orientation through value_out: true when
// the edge is there.
bool mesh2cad_edge_map_get(const pair_map *map, int32_t a, int32_t b, int32_t *value_out);
// Whether edge (a, b) is in a hash of unordered pairs (a null hash holds
// nothing).
bool mesh2cad_edge_in(const pair_hash *hash, int32_t a, int32_t b);

#endif
