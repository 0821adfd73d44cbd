// The pre-processor's model: its own copy of the host's CAD model as face,
// edge and wire records, which every repair step edits and from which the
// output step builds the new CAD model.  The host's model is never touched.
//
// Prefixes: `velkor_` for the pre-processor's records and operations,
// `ptr_array_` for the pointer arrays that hold them.
//
// A face record holds one edge record per trimming curve of its CAD face (the
// CAD edge seen from that face, with a polyline in the face's uv plane and in
// 3D) and one per isolated CAD point; a wire record stands for a free 3D
// curve.  A CAD edge shared by two faces has two edge records, tied by their
// curve class (velkor_classes.h).  Records leave the topology by being
// flagged, not freed; everything is allocated with norvane_calloc and
// released with norvane_free.
#ifndef NORVANE_CADPREP_VELKOR_MODEL_H
#define NORVANE_CADPREP_VELKOR_MODEL_H

#include <cstdint>

#include "cadprep/velkor.h"
#include "common/hash.h"
#include "common/int_array.h"
#include "common/multimap.h"
#include "norvane/types.h"

struct velkor_face;
struct velkor_edge;
struct velkor_wire;
struct velkor_uv_point_class;
struct velkor_point_class;
struct velkor_curve_class;
struct velkor_edge_component;
struct velkor_surface_analysis;
struct periodicity_context;

// ---- Pointer arrays ---------------------------------------------------------

// The container of faces, edges, wires and class tables: `slot_count` slots,
// zeroed when made.  How many slots are in use is the owner's business (a
// face's edge count, a class table's identifier count).
struct ptr_array {
    void **slots;
    int32_t slot_count;
};

// A pointer array of n zeroed slots (n >= 0), or null when memory runs out.
ptr_array *ptr_array_new(int32_t n);
// Reallocates to n slots (the new ones zeroed) and returns n; returns the old
// slot count, the array unchanged, when memory runs out or n < 0.
int32_t ptr_array_resize(ptr_array *array, int32_t n);
// A pointer array that takes over `data` (a block of norvane_malloc), with 0
// slots counted; null when memory runs out (`data` is then not taken).
ptr_array *ptr_array_wrap(void **data);
// Releases the slot block and the array, not what the slots point to; null
// is accepted.
void ptr_array_free(ptr_array *array);

// ---- Points, history pieces and required discretizations ----------------------

// A discretization point of an edge record: parameter on the edge's curve,
// parameters on the face's surface, 3D point.
struct velkor_point {
    double t;
    double uv[2];
    double xyz[3];
};

// The point (t, uv, xyz).
inline velkor_point velkor_make_point(double t, const double uv[2], const double xyz[3])
{
    return velkor_point{t, {uv[0], uv[1]}, {xyz[0], xyz[1], xyz[2]}};
}

// A point of a wire record.
struct velkor_wire_point {
    double t;
    double xyz[3];
};

// The piece of an input curve that covers points first..last of a record's
// polyline.  A record starts with one piece; joins and splits concatenate and
// cut them, so that the output can tell which input curves make up a record.
struct velkor_edge_piece {
    norvane_cad_edge *cad_edge;  // a clone, owned by the piece
    int32_t first, last;
};

struct velkor_wire_piece {
    norvane_cad_wire *cad_wire;  // a clone, owned by the piece
    int32_t first, last;
};

// A required discretization of the input discrete CAD, shared by the records
// that stem from one discretized CAD edge or wire.  Each holder counts once
// in `use_count`; the last one to let go frees the block.
struct velkor_required_discretization {
    int32_t count;          // required vertices
    double *arc_lengths;    // count, non-decreasing 3D arc lengths along the record
    int32_t *tags;          // count vertex tags
    int32_t use_count;
};

// A block for n >= 0 vertices with both arrays allocated (zeroed) and a use
// count of 0; null when memory runs out (nothing left allocated).
velkor_required_discretization *velkor_required_discretization_new(int32_t n);
// One more holder.
void velkor_required_discretization_hold(velkor_required_discretization *block);
// One holder less; the block is freed when none is left.  Null is accepted.
void velkor_required_discretization_release(velkor_required_discretization *block);

// ---- Flag bits --------------------------------------------------------------

// Edge record flags.
constexpr uint32_t VELKOR_EDGE_DEGENERATE_SIDE_CLOSING = 0x1;  // closing edge along a degenerate side
constexpr uint32_t VELKOR_EDGE_DEGENERATED = 0x2;              // both ends are one 3D point
constexpr uint32_t VELKOR_EDGE_SMALL = 0x4;                    // 3D length below the sewing tolerance
constexpr uint32_t VELKOR_EDGE_MICRO = 0x8;                    // tiny (micro) curve
constexpr uint32_t VELKOR_EDGE_REMOVED = 0x10;                 // out of the face's topology
constexpr uint32_t VELKOR_EDGE_DISCRETIZATION_FAILED = 0x20;   // discretization failure counter reached 3
constexpr uint32_t VELKOR_EDGE_NOT_ON_CURVE = 0x40;            // points not taken from the CAD curve
constexpr uint32_t VELKOR_EDGE_UNSPLIT_SEGMENT = 0x100;        // a subdivision segment was left unsplit
constexpr uint32_t VELKOR_EDGE_NEAR_UMIN = 0x600;              // two-bit near-line fields of the
constexpr uint32_t VELKOR_EDGE_NEAR_UMAX = 0x1800;             // lines u = umin, u = umax,
constexpr uint32_t VELKOR_EDGE_NEAR_VMIN = 0x6000;             // v = vmin, v = vmax: 0 apart,
constexpr uint32_t VELKOR_EDGE_NEAR_VMAX = 0x18000;            // 1 nearest point, 2 all points
constexpr uint32_t VELKOR_EDGE_BOUNDARY = 0x20000;             // on a boundary loop (clear: internal curve)
constexpr uint32_t VELKOR_EDGE_CLOSING = 0x40000;              // closing edge
constexpr uint32_t VELKOR_EDGE_REQUIRED = 0x80000;             // the CAD edge is required
constexpr uint32_t VELKOR_EDGE_REQUIRED_DISCRETIZATION = 0x100000;
constexpr uint32_t VELKOR_EDGE_CLOSED_UV = 0x200000;           // both ends are one uv point
constexpr uint32_t VELKOR_EDGE_START_REQUIRED = 0x400000;
constexpr uint32_t VELKOR_EDGE_END_REQUIRED = 0x800000;
constexpr uint32_t VELKOR_EDGE_INTERNAL_POINT = 0x1000000;     // one-point record of a CAD point
constexpr uint32_t VELKOR_EDGE_SPLIT_PIECE = 0x2000000;
constexpr uint32_t VELKOR_EDGE_START_TAGGED = 0x4000000;       // only while tags are respected
constexpr uint32_t VELKOR_EDGE_END_TAGGED = 0x8000000;

// Face flags.
constexpr uint32_t VELKOR_FACE_REMOVED = 0x1;
constexpr uint32_t VELKOR_FACE_UV_VALID = 0x2;          // the uv loops are closed
constexpr uint32_t VELKOR_FACE_UV_TIGHT = 0x4;          // re-parametrised for its tangent ratio
constexpr uint32_t VELKOR_FACE_ORIENTATION_KNOWN = 0x8;
constexpr uint32_t VELKOR_FACE_UV_VALID_LAST_CHANCE = 0x10;
constexpr uint32_t VELKOR_FACE_CLOCKWISE = 0x20;
constexpr uint32_t VELKOR_FACE_TOUCHED_UMIN = 0xc0;     // two-bit fields: degenerate side touched
constexpr uint32_t VELKOR_FACE_TOUCHED_VMIN = 0x300;
constexpr uint32_t VELKOR_FACE_TOUCHED_UMAX = 0xc00;
constexpr uint32_t VELKOR_FACE_TOUCHED_VMAX = 0x3000;
constexpr uint32_t VELKOR_FACE_DEGENERATE_UMIN = 0xc000;  // two-bit fields: side degenerate
constexpr uint32_t VELKOR_FACE_DEGENERATE_VMIN = 0x30000;
constexpr uint32_t VELKOR_FACE_DEGENERATE_UMAX = 0xc0000;
constexpr uint32_t VELKOR_FACE_DEGENERATE_VMAX = 0x300000;
constexpr uint32_t VELKOR_FACE_HIDDEN_PERIODIC_U = 0x400000;
constexpr uint32_t VELKOR_FACE_HIDDEN_PERIODIC_V = 0x800000;

// Wire flags.
constexpr uint32_t VELKOR_WIRE_START_PROJECTED = 0x1;  // start point already projected onto an edge
constexpr uint32_t VELKOR_WIRE_END_PROJECTED = 0x2;
constexpr uint32_t VELKOR_WIRE_REQUIRED_DISCRETIZATION = 0x4000;

// Kinds of the entries of the entity table.
constexpr int32_t VELKOR_ENTITY_EDGE = 0;
constexpr int32_t VELKOR_ENTITY_WIRE = 1;

// ---- Records ------------------------------------------------------------------

// The entry of a topological id in the model's entity table.
struct velkor_entity {
    void *record;  // a velkor_edge or a velkor_wire, after `kind`
    int32_t kind;  // VELKOR_ENTITY_EDGE or VELKOR_ENTITY_WIRE
};

// Counters of the topology analysis and of the steps that report in the
// summary.
struct velkor_model_statistics {
    int32_t uv_wrong_faces;   // faces without valid uv
    int32_t free_curves;
    int32_t degenerated_curves;
    int32_t internal_curves;
    int32_t internal_points;
    int32_t micro_curves;
    int32_t small_curves;
    int32_t closed_curves;
    int32_t high_order_curves;
    double high_order_edges;  // distinct CAD edges among the high-order curves
    int32_t micro_faces;
    int32_t uv_tight_faces;
    int32_t collapsed_curves;
    int32_t removed_faces;
    int32_t duplicate_faces_removed;
    int32_t undefined_faces_removed;
    int32_t collapsed_faces_removed;
    int32_t suspect_face_definitions;
    int32_t removed_support_intersections;
    int32_t remaining_support_intersections;
    int32_t filtered_support_vertices;
    double support_filtering_tolerance;
    int32_t required_conflicts;  // required discretizations dropped (fewer than 2 vertices) or in conflict
    int32_t required_vertices;   // required vertices imported
};

// The topological proximity grid: cubic cells over the model box, each the
// set of topological ids registered in it.
struct velkor_proximity_grid {
    int_hash **cells;  // cell_count sets, null when no grid exists
    double cell_size;
    int32_t cell_count;
    int32_t nx, ny, nz;
};

struct velkor_model {
    norvane_context *context;
    velkor_session *session;
    norvane_cad *cad;    // not owned
    norvane_dcad *dcad;  // not owned, or null
    int32_t face_count;
    ptr_array *faces;     // velkor_face, face_count in use
    ptr_array *entities;  // velkor_entity by topological id (slot 0 unused)
    int32_t wire_count;
    ptr_array *wires;  // velkor_wire, null when the CAD has none
    double extent[3];  // model box extents
    double size;       // model box diagonal: the base of every relative tolerance
    double box_min[3], box_max[3];
    velkor_model_statistics stats;
    int32_t curve_class_count, point_class_count;
    ptr_array *curve_classes;  // velkor_curve_class by topological id
    ptr_array *point_classes;  // velkor_point_class by point id
    int_map *point_original_ids;   // point id -> original CAD point id
    int_map *original_point_ids;   // original CAD point id -> last point id given it
    int_map *curve_original_ids;   // initial topological id -> CAD edge or wire id
    int_map *original_curve_ids;   // CAD edge or wire id -> last initial topological id given it
    int32_t initial_point_count;   // point ids of ordinary edge records and wires
    int32_t initial_entity_count;  // curve class count when the classes were built
    int32_t output_required_vertex_count;
    int32_t ghost_extremity_count;
    int32_t duplicate_required_vertex_count;
    velkor_proximity_grid grid;
    pair_hash *compared_face_pairs;  // face pairs already compared by the duplicate face search
    double *seam_points;             // 3 per seam point
    int32_t seam_point_count, seam_point_capacity;
    multimap *seam_map;  // CAD edge id -> 1-based seam point numbers
    periodicity_context *periodicity;  // null when the CAD declares no periodicity
    // The CAD model was declared thread-safe when the model was made: its
    // functions may be called from several threads.
    bool cad_thread_safe;
};

// Stretches measured for one CAD face and uv box; `measured` false until then.
struct velkor_stretch_measure {
    const norvane_cad_face *cad_face;
    double uv_min[2], uv_max[2];
    double u_stretch, v_stretch;
    bool measured;
};

struct velkor_face {
    velkor_model *model;
    norvane_cad_face *cad_face;  // a clone, owned
    int32_t edge_count;
    ptr_array *edges;  // velkor_edge: trimming curves in CAD order, then internal points
    int32_t number;    // 1-based position in the model, printed as "@%i"
    double extent[3];
    double xyz_size;
    double uv_extent[2];  // du, dv, thin spans raised
    double uv_size;
    double uv_length_sum, xyz_length_sum;
    double box_min[3], box_max[3];
    double uv_min[2], uv_max[2];
    double origin_offset_u, origin_offset_v;
    double srange_umin, srange_umax, srange_vmin, srange_vmax;
    double scale_u, scale_v;  // re-parametrisation factors for an extreme tangent ratio, 1.0 at creation
    // The CAD face clones that a re-parametrisation replaced, oldest first:
    // each must outlive the face made from it, so they are freed with the
    // record, after `cad_face`.  Null until the first one.
    ptr_array *replaced_cad_faces;
    int32_t replaced_cad_face_count;
    uint32_t flags;
    velkor_surface_analysis *surface_analysis;  // owned, or null
    int_array *absorbed_faces;                  // numbers of the faces removed as its duplicates, or null
    ptr_array *edge_components;                 // velkor_edge_component by component id
    int32_t edge_component_count;
    ptr_array *uv_point_classes;  // velkor_uv_point_class by uv id
    int_map *uv_id_map;           // uv id -> the input's uv extremity id
    int32_t uv_point_class_count;
    int32_t split_counter;  // last split number handed out
    // The surface's mean stretches along u and v across the uv box, measured
    // ahead of the tangent-ratio correction for the CAD face and the box
    // they were measured on (velkor_measure_face_stretches).
    velkor_stretch_measure stretch_measure;
};

struct velkor_edge {
    velkor_face *face;
    norvane_cad_edge *cad_edge;    // a clone, owned; null for an internal point
    norvane_cad_point *cad_point;  // the CAD point of an internal point, not owned
    int32_t point_capacity;
    int32_t first, last;   // the valid polyline is points[first..last]
    velkor_point *points;  // owned
    int32_t piece_count;
    velkor_edge_piece *pieces;  // owned
    int_hash *cells;            // proximity grid cells of the polyline
    int32_t initial_id;         // topological id when the curve classes were first built
    int32_t index;              // position in the face's edge array at import
    int32_t curve_id;
    int32_t start_point_id, end_point_id;
    int32_t start_uv_id, end_uv_id;
    int32_t component_id;
    double required_start, required_end;  // arc-length range of the required discretization
    double uv_length, xyz_length;
    double chord_deviation, merged_deviation;
    velkor_required_discretization *required;  // shared, or null
    uint8_t multiplicity;
    uint8_t failure_counter;
    uint32_t flags;
};

struct velkor_wire {
    velkor_model *model;
    norvane_cad_wire *cad_wire;  // a clone, owned
    int32_t point_capacity;
    int32_t first, last;
    velkor_wire_point *points;
    int32_t piece_count;
    velkor_wire_piece *pieces;
    int_hash *cells;
    int32_t initial_id;
    int32_t curve_id;
    int32_t start_point_id, end_point_id;
    double xyz_length;
    velkor_required_discretization *required;
    uint8_t multiplicity;
    uint32_t flags;
};

// ---- Access -----------------------------------------------------------------------

// Face i (0-based) of the model, edge i of a face, wire i of the model; null
// outside the range in use.
velkor_face *velkor_model_face(const velkor_model *model, int32_t i);
inline velkor_edge *velkor_face_edge(const velkor_face *face, int32_t i)
{
    // Inline: the UV stage and the topology passes look records up by the
    // hundred thousand.
    if (!face || !face->edges || i < 0 || i >= face->edge_count || i >= face->edges->slot_count) return nullptr;
    return static_cast<velkor_edge *>(face->edges->slots[i]);
}
velkor_wire *velkor_model_wire(const velkor_model *model, int32_t i);

// ---- Creation and deletion ---------------------------------------------------------

// A zeroed model of the session's input (context, CAD, discrete CAD), with
// empty boxes; null when memory runs out.  The import fills it.
velkor_model *velkor_model_new_empty(velkor_session *session);

// A face record with a clone of `cad_face`, scale factors 1.0, empty boxes
// (+HUGE minima, -HUGE maxima) and no edges;
// null when memory runs out or the clone fails.
velkor_face *velkor_face_new(velkor_model *model, norvane_cad_face *cad_face);

// A new edge record of `face`.  With a CAD edge it holds a clone of it and a
// first history piece holding a second clone; without one (an internal
// point) neither.  Its cell set has 11 buckets; multiplicity 1, all else 0.
// Null when memory runs out or a clone fails (nothing left allocated).  The
// caller puts the record into the face's edge array.
velkor_edge *velkor_edge_new(velkor_face *face, norvane_cad_edge *cad_edge);
// The same for a wire of the model.
velkor_wire *velkor_wire_new(velkor_model *model, norvane_cad_wire *cad_wire);

// Makes room for one more record in the face's edge array (grown to
// edge_count + 7 slots when full).  0, or -5 with nothing changed.
int velkor_face_reserve_edge(velkor_face *face);
// Appends a record to the face's edge array (after making room as above),
// sets its `index` to its position and counts it.  0, or -5 with nothing
// changed; a caller that reserved room first cannot fail.
int velkor_face_append_edge(velkor_face *face, velkor_edge *edge);

// Free the points, the cell set, the clones with the history pieces and the
// record's share of its required discretization, then the record; null is
// accepted.
void velkor_edge_free(velkor_edge *edge);
void velkor_wire_free(velkor_wire *wire);

// Frees the absorbed-face list, the surface analysis record with its planar
// triangulation, the uv-point classes and edge components, every edge record
// and the edge array, the CAD face clone, then the record; null is accepted.
void velkor_face_free(velkor_face *face);

// Frees every face and wire record with their arrays, the point and curve
// classes, the proximity grid, the compared face pairs, the seam points and
// map, the periodicity context, then the record; null is accepted.
void velkor_model_delete(velkor_model *model);

// Frees every cell set and the cell array of the proximity grid and empties
// it; nothing when there is no grid.
void velkor_free_proximity_grid(velkor_model *model);

// Puts `count` points (a block of the allocation library, taken over) in
// place of the record's polyline, whose points are freed: capacity count,
// first 0, last count - 1, the first history piece spanning them.
void velkor_edge_set_polyline(velkor_edge *edge, velkor_point *points, int32_t count);
void velkor_wire_set_polyline(velkor_wire *wire, velkor_wire_point *points, int32_t count);

// ---- Queries ------------------------------------------------------------------------

// 1 when the model has a periodicity context whose set of periodic CAD face
// ids holds the id of the face's CAD face, else 0.
int velkor_face_in_periodicity(const velkor_face *face);
// 1 when the periodicity context's set of periodic CAD edge ids holds the id
// of the record's CAD edge, else 0 (also for an internal point).
int velkor_edge_in_periodicity(const velkor_edge *edge);

// Whether two records of one curve run the same way (1) or opposite ways
// (-1): opposite when their start points are in different point classes; for
// a closed curve (a's ends in one class) with two valid points or more each,
// decided by the first segment of a against the first and the last segment
// of b; 1 otherwise.  An end without a point class is in a class of its own.
// An orientation that cannot be decided (a segment of no length) is
// reported from verbosity VELKOR_ORIENTATION_TRACE_VERBOSITY on.
int velkor_curve_orientation(const velkor_edge *a, const velkor_edge *b);
constexpr int32_t VELKOR_ORIENTATION_TRACE_VERBOSITY = 20;

// ---- Lengths and boxes ---------------------------------------------------------------

// Lengths of the valid polyline: uv and 3D for an edge record, 3D for a wire;
// zero for fewer than two valid points.  Return 0.
int velkor_edge_compute_lengths(velkor_edge *edge);
int velkor_wire_compute_length(velkor_wire *wire);

// The face's parameter box over the valid points of its live edge records:
// uv_min, uv_max, uv_extent (a span below 1e-5 of the other raised to 0.01
// of it, u first) and uv_size (the diagonal of the raw spans).  An empty box
// keeps +/-HUGE bounds.  Returns 0.
int velkor_face_uv_box(velkor_face *face);
// The same walk in 3D: box_min, box_max, extent and the diagonal xyz_size, no
// thin-box adjustment.  Returns 0.
int velkor_face_xyz_box(velkor_face *face);

// The thin-box rule of a parameter box: when dv x 1e-5 > du, du becomes
// dv x 0.01; then, when dv < du x 1e-5 (du as it now stands), dv becomes
// du x 0.01.
void velkor_raise_thin_spans(double extent[2]);

#endif
