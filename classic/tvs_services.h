// The session's services to the classic core mesher: the data of the
// computation that the classic mesher reads from the session, gathered in
// one record that the workspace points to (`tvw::services`).  The session
// fills it before the classic path runs; a test fills it by hand.  The view
// fields (tables, models, maps, callbacks) are not owned by the record: they
// belong to whoever set them and outlive the classic computation.  The
// session's classic data at the end of the record (the numbering tables, the
// classic line mesher context, the geometric size records) are owned by it:
// a record made by tvs_services_new is released by tvs_services_free.
#ifndef NORVANE_CLASSIC_TVS_SERVICES_H
#define NORVANE_CLASSIC_TVS_SERVICES_H

#include <cstdint>

#include "norvane/types.h"
#include "process/geometric_size.h"

struct int_map;         // integer map (common/hash.h)
struct tvw;             // the classic workspace (classicmodel/workspace.h)
struct classic_tables;  // the numbering tables of the classic input (classicmodel/classic_tables.h)
struct dcm_context;     // the classic line mesher context (linemesh/dcm.h)

// Periodic classes by the numbers the session uses (face index, edge number,
// CAD point id): class k (from 1) has the members
// members[start[k] .. start[k + 1] - 1]; for edges, `orientation` gives at
// the same positions each member's orientation relative to the class's first
// member (+1 / -1; null: all +1).
struct tvs_classes {
    int32_t count;
    const int32_t *start;  // count + 2
    const int32_t *members;
    const int32_t *orientation;
};

struct tvs_services {
    // face and edge tables of the computation, 1-based (entry 0 unused):
    // the CAD face of each face index and the CAD edge of each edge number
    norvane_cad_face **face_table;
    int32_t face_count;
    norvane_cad_edge **edge_table;
    int32_t edge_count;

    // CAD point id and tag of each vertex number, 1-based
    int32_t *point_ids;
    int32_t *point_tags;
    int32_t point_count;

    // the discrete CAD of the computation (required discretizations of the
    // CAD edges), or null
    norvane_dcad *dcad;

    // the model declares periodicities; the faces that belong to a
    // periodicity class, as keys of the map (by face reference), or null
    int32_t has_periodicity;
    int_map *periodic_faces;

    // switches of the session
    int32_t use_deprecated_lineic_mesher;  // the classic mesher discretizes the curves itself
    int32_t debug;                         // debug mode of the session

    // ---- sizes of the classic road ----
    // The host's isotropic size functions, by the face index, by the CAD edge
    // at `position` (from 1) of a face and by the CAD point id: status 0 with
    // the size in *h (left at -1e38 when the host has none).  Null: no such
    // function.
    int (*face_size)(void *user, int32_t face, const double uv[2], double *h);
    int (*edge_size)(void *user, int32_t face, int32_t position, double t, double *h);
    int (*point_size)(void *user, int32_t point_id, double *h);
    void *size_user;
    // local geometric settings (`geometric_size_mode` 1): one record per face
    // index and per edge number, 1-based, null when none; the edge number of
    // the CAD edge at `position` of a face (0: none)
    int32_t geometric_size_mode;
    geometric_size_record *face_geometry;
    int32_t face_geometry_count;
    geometric_size_record *edge_geometry;
    int32_t edge_geometry_count;
    int32_t (*edge_number)(void *user, int32_t face, int32_t position);
    // the forced maximum geometric approximation (angle in degrees)
    int32_t force_max_geometric_approximation;
    double max_geometric_approximation;
    int32_t patch_independent;
    int32_t correct_surface_intersections;  // the session repairs self-intersections afterwards
    int32_t enforce_cad_edge_sizes;
    // the face index of the periodic partner of a face (0: none); null when
    // the session holds no periodicity links
    int32_t (*periodic_partner)(void *user, int32_t face);
    // the periodic classes of faces, edges and points, and the orientation
    // (+1 / -1, 0 when not found) of the CAD edge at `position` in `face`
    tvs_classes face_classes;
    tvs_classes edge_classes;
    tvs_classes point_classes;
    int32_t (*edge_orientation)(void *user, int32_t face, int32_t position);

    // ---- the line mesher's curve sizes (when the classic mesher does not
    // discretize the curves itself): whether it holds free wires, the
    // imposition of its curve sizes on the classic curve points (each keeps
    // the smaller size; isotropic and anisotropic forms) and its wire-size
    // routine.  Each returns 0 on success (-5 out of memory).  A missing one
    // that is needed fails the caller with code 1, naming it.
    int32_t free_wire_count;
    int (*impose_curve_sizes)(void *user, tvw *w);
    int (*impose_curve_sizes_aniso)(void *user, tvw *w);
    int (*set_hphyc_lines)(void *user, tvw *w);
    // the free wires for the volume gradation (wires 1..free_wire_count):
    // the point count of a wire, point j's position and size (0 on success),
    // the CAD point id of its first (end 0) or last (end 1) point, the
    // background vertex of a CAD point id (0: none, -1: the vertex is
    // missing from the session's point map) and the new size of point j
    int32_t (*wire_point_count)(void *user, int32_t wire);
    int (*wire_point)(void *user, int32_t wire, int32_t j, double xyz[3], double *size);
    int32_t (*wire_end_point)(void *user, int32_t wire, int32_t end);
    int32_t (*point_background_vertex)(void *user, int32_t point_id);
    int (*set_wire_point_size)(void *user, int32_t wire, int32_t j, double size);
    void *line_user;
    // ---- curves given by the discrete CAD of the session:
    // when the CAD face of patch is has a given discretization at curve
    // position ic, fills the global curve of that patch curve from it and
    // answers 1; 0 otherwise or on failure.  Null: no given discretization.
    int (*import_edge_discretization)(void *user, tvw *w, int32_t is, int32_t ic);
    // ---- periodic vertex ids of the classic result, written by
    // assign_periodic_vertex_ids (the session frees the array with
    // norvane_free): one id per surface vertex (entry g - 1 for vertex g), 0
    // for none, and the number of ids given.  `edge_pair_orientation` gives
    // the orientation value stored for the ordered pair of periodic edges
    // (a, b) (by their input references) into *value and answers 1, or 0
    // when the pair is not stored; null: the class orientations of
    // `edge_classes` are the values of the (member, first member) pairs.
    int32_t *periodic_vertex_ids;
    int32_t periodic_vertex_count;
    int (*edge_pair_orientation)(void *user, int32_t a, int32_t b, int32_t *value);
    // 1 while the last meshing pass runs, 0 during the earlier passes of a
    // gradation (written by tvs_mesh)
    int32_t last_pass;

    // ---- the session's classic data, owned by the record ----
    // the CAD model of the computation (not owned), the element generation
    // of the session: `local_elements` 1 for a per-face choice through
    // `element_generation_map` (not owned)
    norvane_cad *cad;
    int32_t local_elements;
    norvane_element_generation_map *element_generation_map;
    // numbering tables, maps and periodicity classes of the core input
    classic_tables *tables;
    // the classic line mesher context (zero-filled when allocated; released
    // with dcm_classic_free), or null
    dcm_context *line_mesher_context;
    // the host's geometric settings per face (face count + 1) and per edge
    // (edge count + 1), 1-based, null without their size-map kinds
    geometric_size_record *face_geometric_sizes;
    geometric_size_record *edge_geometric_sizes;
};

// A new record with its numbering tables (classic_tables_new) and nothing
// else set; null when memory runs out.
tvs_services *tvs_services_new(void);

// Resets every view field and hook of the record to zero, keeping what it
// owns (tables, line mesher context, geometric size records, periodic vertex
// ids) and the computation's CAD model and element generation.
void tvs_services_reset_views(tvs_services *services);

// Releases what the record owns (tables, line mesher context, geometric size
// records) and the record; null is accepted.
void tvs_services_free(tvs_services *services);

struct tvw;  // the classic workspace (classicmodel/workspace.h)

// 1 when the CAD edge at position `position` (from 1) of the face
// `face_table[face]` has a discretization in the discrete CAD or carries
// the fixed edge property, else 0; also 0 without services, face or edge.
int tarnel_face_edge_is_fixed(tvw *w, int32_t face, int32_t position);

// The point of the surface of `face_table[face]` at uv into xyz.  When the
// evaluation fails, it is done once more at a copy of uv clamped to the
// face's parametric range, and that second result is taken whatever its
// status.  0 when the face was evaluated; -1, with xyz (0, 0, 0), without
// services, face table or face.
int tarnel_face_xyz(tvw *w, int32_t face, const double uv[2], double xyz[3]);

// The first derivatives (su, sv), the second ones (suu, suv, svv), or both,
// of the surface of `face_table[face]` at uv, with the same second
// evaluation at a clamped copy of uv; the outputs are written only by the
// evaluation.  0, or -1 without services, face table or face.
int tarnel_face_d1(tvw *w, int32_t face, const double uv[2], double su[3], double sv[3]);
int tarnel_face_d2(tvw *w, int32_t face, const double uv[2], double suu[3], double suv[3], double svv[3]);
int tarnel_face_d12(tvw *w, int32_t face, const double uv[2], double su[3], double sv[3], double suu[3],
                    double suv[3], double svv[3]);

struct tsmo_curve;  // classicmodel/patch_records.h

// When the CAD edge at `position` of `face_table[face]` carries support
// vertices, they become the points of `curve`: `np`, `t` (1-based), `uv`,
// `xyz`, and `s2d`, `s3d` accumulated from 0 at the first point; the arrays
// the curve held are released first.  1 then; 0, the curve unchanged, when
// there is no such face, edge or support, or when memory runs out (nothing
// is kept).
int tarnel_get_edge_support_vertices(tvw *w, int32_t face, int32_t position, tsmo_curve *curve);

// Writes the points of `curve` (t, uv, xyz) on the CAD edge at `position` of
// `face_table[face]` as its support vertices: the host's edge is changed.
// 1 when the edge took the vertex count, else 0 (no face or edge, no points).
int tarnel_set_edge_support_vertices(tvw *w, int32_t face, int32_t position, const tsmo_curve *curve);

#endif
