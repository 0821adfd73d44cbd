// The process CAD model `tarnel_process_cad`: the default path's own view of
// the CAD model it meshes.
//
// One record per CAD face (with its edge occurrences and embedded points),
// per polygonal face and per wire; the classes that group the occurrences of
// one CAD edge (then one class per wire); a table of the distinct CAD
// vertices that starts the model's node table; the per-face and per-edge
// geometric size settings of the host's size maps; the element type of every
// face; the model's bounding box and diagonal.
//
// Ids are the core library's ids; indices are 0-based positions here.  Every
// record is allocated zeroed with norvane_calloc and owned by the model,
// which tarnel_process_cad_free releases with everything below it.  The
// support arrays of edges and wires are lent by the core library.
//
// The meshing driver, the line mesher and size management fill the parts
// marked as theirs (face meshes, line meshes, line maps, vertex data, the
// periodicity model).  Records of those stages that are opaque here carry
// their release function beside them, stored by the stage that builds them.
#ifndef NORVANE_PROCESS_PROCESS_CAD_H
#define NORVANE_PROCESS_PROCESS_CAD_H

#include <cstdint>

#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "process/geometric_size.h"
#include "process/process.h"

// The largest and the smallest size a node's size record holds (single
// precision, normal numbers).
constexpr double PROCESS_LARGEST_SIZE = 3.4e38;
constexpr double PROCESS_SMALLEST_SIZE = 1.2e-38;

// Uses of one CAD point farther apart than this fraction of the model's
// diagonal are reported.
constexpr double PROCESS_POINT_TOLERANCE_RELATIVE = 1e-6;

struct face_mesh;            // a face's size mesh, built by size management
struct periodicity_model;    // built by the meshing driver
struct gradation_edge_list;  // built by size management while it grades

// Per-node size record: a frame (dir1, dir2, third axis dir1 x dir2) and one
// size per axis.  With an isotropic metric only the first float is used and
// holds the node's size.
struct aniso_size {
    float dir1[3];
    float dir2[3];
    float h[3];
};

// A face's mesh in its parameter space, grown with face_mesh_reserve.
struct face_mesh_store {
    int32_t node_count;
    int32_t node_capacity;
    int32_t boundary_node_count;  // the line-mesh nodes, stored first
    int32_t embedded_node_count;  // stored right after them
    double *nodes;                // (u, v) per node
    int32_t element_count;
    int32_t element_capacity;
    int32_t kept_element_count;   // stored first
    int32_t *elements;            // 6 per element: vertex count, four nodes from 1, marker
};

// The corners that a quadrangle (a, b, c, d) of a face mesh keeps once its
// repeated corners are merged: all four when they differ; else the triangle
// (a, c, d) when a = b, (a, b, d) when b = c or a = c, (a, b, c) otherwise
// (c = d, b = d or d = a), none when that triangle is itself degenerate.
// Writes the positions (0 to 3) of the kept corners to `positions` and
// returns their number: 4, 3 or 0.
int quad_kept_corners(const int32_t corners[4], int positions[4]);

// Line mesh data of an edge occurrence or a wire, filled by the line mesher:
// `parameters` holds (t, u, v) per node for an edge, t per node for a wire.
struct process_line_data {
    double *parameters;
    void *values;
};

struct process_face;
struct tarnel_process_cad;

// Face edge flags.
enum : uint32_t {
    PROCESS_EDGE_DEGENERATED = 1u << 1,
    PROCESS_EDGE_INTERNAL = 1u << 2,        // edge property 1
    PROCESS_EDGE_REPRESENTATIVE = 1u << 3,  // representative of its class
    PROCESS_EDGE_TO_DISCRETISE = 1u << 4,
    PROCESS_EDGE_DCAD = 1u << 5,            // carries a discretization in the dcad
    PROCESS_EDGE_IMPOSED = 1u << 6,         // imposed discretization (meshing driver)
};

// Face flags.
enum : uint32_t {
    PROCESS_FACE_SEAM = 1u << 0,       // an edge id occurs twice in the face
    PROCESS_FACE_TO_MESH = 1u << 1,
    PROCESS_FACE_FAILED = 1u << 2,
    // The face's mesh is its periodic class's shared one (a source that was
    // copied, or a copy); cleared for a face meshed on its own.
    PROCESS_FACE_PERIODIC_MESH = 1u << 3,
};

// Wire flags.
enum : uint32_t {
    PROCESS_WIRE_TO_DISCRETISE = 1u << 0,
    PROCESS_WIRE_DCAD = 1u << 1,
    PROCESS_WIRE_IMPOSED = 1u << 2,
};

// Model flags.
enum : uint32_t {
    PROCESS_CAD_PERIODIC = 1u << 0,
    PROCESS_CAD_STAGE_TOGGLE = 1u << 1,
    PROCESS_CAD_DISCRETIZED = 1u << 2,  // some edge or wire carries a given discretization
    PROCESS_CAD_FACE_FAILED = 1u << 3,
    // The model is the pre-processor's: its entities stand for the host's
    // through their original geometry (see process_names.h).
    PROCESS_CAD_PREPROCESSED = 1u << 4,
};

// One occurrence of a CAD edge in a face.
struct process_face_edge {
    process_face *face;
    norvane_cad_edge *edge;
    int32_t id;
    int32_t extremities[2];     // CAD point ids of start and end
    int32_t uv_extremities[2];  // ids of the ends in the face's parameter space
    int32_t vertex_indices[2];  // positions of the ends in `vertices`
    int32_t coorientation;      // 1, -1 or 0; corrected by the class step
    int32_t line_direction;     // set by the meshing driver
    process_line_data *dcm_data;  // owned
    int32_t node_count;
    int32_t *node_indices;      // owned
    int32_t class_index;
    int32_t support_count;      // at least 2
    const double *support_t;    // lent by the core library
    const double *support_uv;
    const double *support_xyz;
    double *support_length;     // owned: cumulated 3D length, 0 first
    uint32_t flags;             // PROCESS_EDGE_*
};

struct process_face_point {
    process_face *face;
    norvane_cad_point *point;
    int32_t id;
    int32_t vertex_index;
    double uv[2];
};

struct process_face {
    tarnel_process_cad *cad_model;
    norvane_cad_face *face;
    char element_type[16];
    int32_t id;
    int32_t index;
    int32_t orientation;  // 1, -1, or 0 for any other answer
    int32_t edge_count;
    process_face_edge **edges;  // owned
    int32_t point_count;
    process_face_point **points;  // owned
    face_mesh_store mesh_store;
    int32_t node_index_count;
    int32_t node_index_capacity;
    int32_t *node_indices;  // owned
    // End points of the edge uses by their key in the face's parameter space
    // (uv_extremities) -> 0-based local number in the face's boundary
    // numbering; rebuilt with the boundary.  Owned.
    int_value_index *end_points;
    // For all-quadrangle faces: the unordered pair of local numbers of a
    // boundary edge's two ends (smaller first) -> the local number of its
    // middle node; rebuilt with the domain meshers' input.  Owned.
    pair_map *middle_nodes;
    face_mesh *mesh;                       // the face's size mesh of the previous pass; owned
    void (*mesh_free)(face_mesh *);        // its release, stored by the face stage
    void *mesh_data;                       // owned; filled by the meshing driver
    void (*mesh_data_free)(void *);        // its release, stored by the meshing driver
    int32_t size_index;
    double bbox_min[3];
    double bbox_max[3];
    double bbox_extent[3];
    double diagonal;
    double uv_min[2];
    double uv_max[2];
    double uv_extent[2];
    double uv_diagonal;
    double mean_su2;
    double mean_sv2;
    uint32_t flags;  // PROCESS_FACE_*
};

struct process_polygonal_face {
    norvane_cad_polygonal_face *polygonal_face;
    int32_t id;
    int32_t point_ids[4];
    int32_t vertex_indices[4];
    int32_t side_count;  // 3 or 4
};

struct process_wire {
    tarnel_process_cad *cad_model;
    norvane_cad_wire *wire;
    int32_t id;
    int32_t extremities[2];
    int32_t vertex_indices[2];
    process_line_data *dcm_data;  // owned
    int32_t node_count;
    int32_t *node_indices;  // owned
    int32_t class_index;
    int32_t support_count;
    const double *support_t;  // lent by the core library
    const double *support_xyz;
    double *support_length;   // owned
    uint32_t flags;           // PROCESS_WIRE_*
};

// Sizes along and across a CAD edge or wire (kind-11 size map).
struct process_edge_aniso {
    double first;
    double second;
};

struct process_edge_class {
    int32_t id;                  // the CAD edge id, or the wire id
    process_face_edge *edge;     // the representative occurrence; null for a wire
    process_wire *wire;          // null for an edge
    geometric_size_record *geometry;  // owned or null
    process_edge_aniso *aniso;        // owned or null
    // the class's line map (its backmap), filled by the meshing driver:
    // line_map_count samples, each a size record and an arc-length abscissa
    int32_t line_map_count;
    int32_t *line_map_nodes;   // owned
    double *line_map_values;   // owned: the abscissas, increasing
    aniso_size *line_map_sizes;  // owned: the size records
};

struct process_face_size {
    int32_t face_id;
    geometric_size_record *geometry;  // owned or null
};

// A distinct CAD vertex with its size record (filled by the meshing driver;
// a size of 0 means not set yet).
struct process_vertex {
    int32_t point_id;
    aniso_size size;
};

struct tarnel_process_cad {
    tarnel_process *process;
    norvane_cad *cad;    // not owned
    norvane_dcad *dcad;  // not owned; null unless the input was a discrete CAD
    int32_t face_count;
    process_face **faces;
    int32_t polygonal_face_count;
    process_polygonal_face **polygonal_faces;
    int32_t wire_count;
    process_wire **wires;
    int32_t vertex_count;
    process_vertex *vertices;
    void *vertex_data;  // filled by the meshing driver (norvane_malloc): a snapshot of the vertex sizes
    int32_t edge_class_count;
    process_edge_class *edge_classes;
    int32_t face_size_count;
    process_face_size *face_sizes;
    int32_t node_count;
    int32_t node_capacity;
    aniso_size *node_sizes;    // node_capacity records
    double *node_coordinates;  // 3 per node
    int32_t *node_flags;       // allocated with 3 integers per node, used as one
    multimap *edge_faces;      // CAD edge id -> (face index, position)
    int_hash *polygonal_edges; // ids of the edges bounding polygonal faces
    periodicity_model *periodicity;                 // built by the meshing driver
    void (*periodicity_free)(periodicity_model *);  // its release, stored with it
    gradation_edge_list *gradation_edges;           // only while the gradation runs, which frees it
    double bbox_min[3];  // box of the support vertices of edges and wires (polygonal
                         // corners only for a model without any)
    double bbox_max[3];
    double bbox_extent[3];
    double diagonal;
    double forced_max_size;
    uint32_t flags;  // PROCESS_CAD_*
};

// Builds the model from `cad` and `dcad` (which the caller stores first):
// faces (with the (u, v) vertex ids of their edge ends, those left at 0
// numbered from the coincidence of the ends), polygonal faces, wires, the
// box, face sizes, edge classes with the coorientation correction, vertex
// numbering and element types.  0, a core library status, -5, or -1 with a
// message for a model that cannot be meshed right: an edge or wire without
// support vertices or with an end without a CAD point id (0), a face without
// edges, an edge used more than twice by one face, ends meeting at one
// (u, v) point with different CAD points, one CAD point at places at least
// half an edge apart, a degenerate direction, an unknown element type.  Uses
// of one CAD point farther apart than PROCESS_POINT_TOLERANCE_RELATIVE of
// the diagonal get a warning.
int tarnel_process_cad_build(tarnel_process_cad *cad_model);

// Completes the parameter block's absolute sizes from the model's diagonal,
// keeps the physical size within the bounds (with a warning) and derives the
// curvature factors.  0, or -1 for a zero diagonal, for sizes beyond the
// single-precision range, or for a maximum below the minimum when the host
// gave both (PROCESS_PARAM_BOUNDS_GIVEN), with the error sent.
int tarnel_check_global_sizes(tarnel_process *process);

// Releases the model with everything it owns; null is accepted.
void tarnel_process_cad_free(tarnel_process_cad *cad_model);

// The i-th occurrence (from 1) of the CAD edge of key number `row` of
// `edge_faces`, or null.
process_face_edge *process_edge_occurrence(const tarnel_process_cad *cad_model, int32_t row, int32_t i);

#endif
