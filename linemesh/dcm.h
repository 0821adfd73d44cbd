// The line mesher ("dcm"): the boundary of every CAD face discretized in the
// face's parameter domain, and every wire (a free curve) in space.
//
// Its whole state is one record, the context `dcm_context`: one array of
// boundary points and, per face edge (one use of a CAD edge in a face) and
// per wire, a doubly linked chain of segments between those points.  The
// first segments of all face edges that use one CAD edge form an edge group:
// one array of segment pointers that every member shares.  A split is always
// applied to a whole group, so every face of a CAD edge gets the same points
// in space with the same global vertex numbers.
//
// Two variants share the records: the classic variant (functions
// `dcm_classic_*`; the session owns its context) and the default variant
// (functions `dcm_*`; the process object owns its context in `dcm`).  The
// default variant only makes the lines of the edges and wires marked active
// by its caller.
//
// Every record is zero-filled when allocated (norvane_calloc).  Handles of
// the core library are borrowed; so are the support arrays that the core
// library lends (`support_t`, `support_uv`, `support_xyz`); every other array
// is owned by the record that points to it.  Points, pools and face-local
// numbers are 0-based indices; global vertex numbers count from 1.
//
// Sizes.  The line mesher never evaluates a size itself: before a run its
// caller gives every face edge and wire to discretize a size integral, the
// running integral of 1/size at increasing arc lengths along the support
// polyline (`size_positions`, `size_integral`).  dcm_set_face_edge_size_
// integral / dcm_set_wire_size_integral store one; dcm_integrate_face_edge /
// dcm_integrate_wire build one from a size function (`dcm_size_function`) at
// the support vertices, which is where a size module plugs in.
#ifndef NORVANE_LINEMESH_DCM_H
#define NORVANE_LINEMESH_DCM_H

#include <cstdint>
#include <mutex>

#include "common/grid.h"
#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/dcad.h"

struct dcm_context;
struct dcm_face;
struct dcm_face_edge;
struct dcm_wire;
struct tarnel_process;

// ---- Flags ---------------------------------------------------------------

enum : int32_t {  // dcm_point::flags
    DCM_POINT_HAS_TWIN = 1 << 0,
    DCM_POINT_REMOVED = 1 << 1,
};

enum : int32_t {  // dcm_segment::flags
    DCM_SEGMENT_ZERO_LENGTH = 1 << 0,
    DCM_SEGMENT_NO_SPLIT = 1 << 1,
    DCM_SEGMENT_REMOVED = 1 << 2,
};

enum : int32_t {  // dcm_face_edge::flags
    DCM_EDGE_LENGTH_UNIFIED = 1 << 0,
    DCM_EDGE_DEGENERATE = 1 << 1,
    DCM_EDGE_TWO_SEGMENTS_MIN = 1 << 3,
    DCM_EDGE_GIVEN_DISCRETIZATION = 1 << 4,
    DCM_EDGE_ACTIVE = 1 << 6,
};

enum : int32_t {  // dcm_face::flags
    DCM_FACE_VALID = 1 << 0,
    DCM_FACE_REMAINING_INTERSECTION = 1 << 1,
    DCM_FACE_REVISIT = 1 << 2,
    DCM_FACE_REBUILT = 1 << 3,
};

enum : int32_t {  // dcm_wire::flags
    DCM_WIRE_GIVEN_DISCRETIZATION = 1 << 0,
    DCM_WIRE_DEGENERATE = 1 << 2,
    DCM_WIRE_ACTIVE = 1 << 3,
};

enum : uint32_t {  // dcm_context::options
    DCM_FINAL_RUN = 1u << 0,
    DCM_CORRECT_SURFACE_INTERSECTIONS = 1u << 1,
    DCM_RUN_DONE = 1u << 2,
    DCM_BUILT = 1u << 3,
};

// Length of the context's debug directory, without the terminator.
#define DCM_DEBUG_DIRECTORY_MAX 256
// Capacity of a formatted message text, without the terminator.
#define DCM_MESSAGE_MAX 256

// ---- Records -------------------------------------------------------------

struct dcm_point {
    double t;            // parameter on its CAD edge or wire
    double uv[2];        // in the face's parameter domain; (0, 0) for a wire point
    double xyz[3];
    double s_uv;         // arc length from the start of the support polyline, in uv
    double s_xyz;        // the same in space
    double twin_uv[2];   // uv of the earlier end point at the same uv vertex
    double twin_gap;     // uv distance to it
    int32_t face_vertex; // face-local uv vertex number, 0 for a wire point
    int32_t vertex;      // global vertex number
    int32_t flags;       // DCM_POINT_*
};

struct dcm_segment {
    dcm_face_edge *face_edge;  // null for a wire segment
    dcm_wire *wire;            // null for a face segment
    int32_t edge_index;        // entry in its pool
    int32_t point_a, point_b;  // indices in `points`, in chain order
    double length;             // arc length in space along the support polyline
    int32_t orientation;       // coorientation of the CAD edge in this face: 1, -1, 0
    int32_t direction;         // end from which the group measures; 0 until discretized
    int32_t support_first, support_last;  // support polyline range covered
    dcm_segment *next, *prev;
    int32_t group_count;
    dcm_segment **group;       // shared by every member of the group
    int32_t group_capacity;
    double reference_uv_length2;  // set by callers, copied by splits (face segments)
    double backmap_value;         // set by callers, copied by splits
    int32_t group_number;      // 1-based edge group number, 0 when not numbered
    int32_t visit_mark;
    int32_t stamp;
    int32_t flags;             // DCM_SEGMENT_*
};

struct dcm_face_edge {
    norvane_cad_edge *edge;
    dcm_face *face;
    int32_t id;                 // CAD edge id
    int32_t uv_extremities[2];  // uv vertex ids of the two ends in this face
    int32_t extremities[2];     // CAD vertex ids of the two ends
    int32_t coorientation;      // 1, -1 or 0
    int32_t support_count;
    const double *support_t;    // borrowed
    const double *support_uv;   // borrowed
    const double *support_xyz;  // borrowed
    double *support_s_xyz;      // owned: cumulative lengths in space, 0 first
    double *support_s_uv;       // owned: the same in uv
    double length_scale;
    dcm_segment *first_segment;
    int32_t point_count;
    int32_t size_integral_count;
    double *size_positions;     // owned; null: no sizes
    double *size_integral;      // owned
    int32_t required_point_count;  // default variant
    int32_t segment_target;
    int32_t segment_count_final;
    int32_t flags;              // DCM_EDGE_*
};

struct dcm_face {
    norvane_cad_face *face;
    dcm_context *context;
    int32_t edge_count;
    dcm_face_edge *edges;       // owned, CAD order
    int32_t uv_vertex_count;
    int32_t bc_point_count;
    int32_t built_uv_vertex_count;
    double uv_box_min[2], uv_box_max[2], uv_diagonal;
    double box_min[3], box_max[3], diagonal;
    int32_t segment_count;
    int32_t segment_capacity;
    dcm_segment **segments;     // owned, with the segments
    grid2d *segment_grid;       // owned or null
    // Classic variant: two work arrays of its callers, released here.
    int32_t classic_array_count[2];
    void *classic_arrays[2];
    int32_t decim_point_count;
    int32_t split_point_count;
    int32_t thin_strip_split_point_count;
    double max_diff_to_backmap;
    double min_diff_to_backmap;
    int32_t flags;              // DCM_FACE_*
    int32_t edit_count;         // changes of its segments, their flags or its grid so far
};

struct dcm_wire {
    norvane_cad_wire *wire;
    dcm_context *context;
    int32_t id;
    int32_t extremities[2];
    int32_t coorientation;      // 1
    int32_t support_count;
    const double *support_t;    // borrowed
    const double *support_xyz;  // borrowed
    double *support_s_xyz;      // owned
    int32_t point_count;
    // Classic variant: one size per support vertex before the first run, one
    // per chain point afterwards, and the chain's per-point arrays.
    int32_t size_count;
    double *sizes;              // owned
    double *point_t;            // owned
    double *point_s_xyz;        // owned
    double *segment_lengths;    // owned
    int32_t size_integral_count;
    double *size_positions;     // owned
    double *size_integral;      // owned
    int32_t required_point_count;  // default variant
    int32_t segment_count;
    int32_t segment_capacity;
    dcm_segment **segments;     // owned, with the segments
    dcm_segment *first_segment;
    int32_t segment_target;
    int32_t flags;              // DCM_WIRE_*
};

// Tables that the callers fill for periodic edges; the context frees them.
struct dcm_curve_tables {
    multimap *curves;   // integer multimap
    pair_map *pairs;
};

struct dcm_context {
    norvane_cad *cad;
    norvane_dcad *dcad;
    norvane_context *context;  // for messages
    norvane_message_callback message_callback;
    void *message_user_data;
    int32_t point_count;
    int32_t point_capacity;
    dcm_point *points;         // owned
    double box_min[3], box_max[3], diagonal;
    double forced_max_size;    // default variant
    double min_size;           // the 3D pass halves no segment into halves below it (0: no bound)
    int32_t vertex_count;
    int32_t free_vertex_count; // classic variant
    int32_t face_count;
    dcm_face *faces;           // owned
    int32_t wire_count;
    dcm_wire *wires;           // owned
    multimap *edge_uses;       // CAD edge id -> (face index, edge index)
    dcm_curve_tables *curve_tables;  // owned or null
    int_map *vertex_numbers;   // CAD vertex id -> global vertex number
    int_hash *face_point_ids;  // classic variant: ids of the CAD points of faces
    int32_t shift_count;
    int32_t thin_count;
    int32_t remove_tiny_edges;
    double tiny_edge_length;
    double tiny_edge_length_relative;
    double round_up_point_counts;  // default variant: 1.0 or 0.0
    const char *element_type;      // not owned
    int32_t verbose;
    int32_t valid;
    int32_t run;
    int32_t optimize_thin_strips;
    int32_t increase_thin_strips_optimization;
    int32_t debug;
    char debug_directory[DCM_DEBUG_DIRECTORY_MAX + 1];
    grid3d *intersection_work;     // owned or null
    int32_t max_fix_passes;
    int32_t max_sweeps;
    int32_t edge_group_count;
    int32_t edge_group_master_count;
    int32_t edge_group_master_capacity;
    dcm_segment **edge_group_masters;  // owned (not the segments)
    int32_t stamp;
    int32_t thread_count;          // threads of the stages that use several, 0 or 1: the calling one only
    uint32_t options;              // DCM_*
    // The host's interrupt, asked on the calling thread between the steps of
    // a run and along its long loops, and by the threads of the thin-strip
    // scans along theirs; null: none.
    norvane_interrupt_callback interrupt_callback;
    void *interrupt_user_data;
    // Serialises the questions of the threads with each other and with the
    // host's messages (null: the threads ask without it); not owned.
    std::recursive_mutex *interrupt_lock;
    // 0, then 1 once a stop was seen (on any thread), 2 once said; read and
    // written atomically.  The run then answers -1.
    int32_t stopped;
};

// Loop iterations (segments probed, edges subdivided, faces swept) between
// two questions to the interrupt.
constexpr int32_t DCM_INTERRUPT_PERIOD = 256;

// 1 when the interrupt asks for a stop now (nv_stop_asked) or did before,
// else 0; always 0 without a callback.
int dcm_interrupted(dcm_context *context);

// As dcm_interrupted, asked only at every DCM_INTERRUPT_PERIOD-th call with
// the same *counter (a stop asked before is answered at once).
int dcm_interrupted_every(dcm_context *context, int32_t *counter);

// The question of a thread of a scan: `work` more iterations are counted on
// *counter, and the host is asked (nv_stop_asked_shared) once the count
// reaches DCM_INTERRUPT_PERIOD; a stop seen before is answered at once.
// Nothing is said: the calling thread says it (dcm_interrupted) after the
// scan.
int dcm_interrupted_on_thread(dcm_context *context, int32_t *counter, int32_t work);

// ---- Building, clearing, updating -----------------------------------------

// Build the records from `cad` (or the discrete model's CAD): faces, face
// edges with their support data, wires, points, edge groups with their
// numbers and orientation.  0, -5, -1 (a support polyline of fewer than 2
// vertices, an inconsistent table) or a failing core call's status.  Each
// increments `run`.  The classic build first clears the line data when a run
// was done, and rebuilds on the stored records when faces or wires exist.
int dcm_classic_build(dcm_context *context);
int dcm_build(dcm_context *context);

// Default variant: reduce the records for the next pass (active edges and
// wires back to one segment, the others kept).  0 or -5.
int dcm_update(dcm_context *context);

// Classic variant: release the line data, keep the face, face-edge and wire
// records with their support data.  0.
int dcm_classic_clear(dcm_context *context);

// Release everything the context owns (not the record); null accepted.
void dcm_classic_free(dcm_context *context);
void dcm_free(dcm_context *context);

// Group numbering and orientation of the edge groups (part of the build).
int dcm_classic_number_edge_groups(dcm_context *context);
int dcm_number_edge_groups(dcm_context *context);
int dcm_classic_orient_edge_groups(dcm_context *context);
int dcm_orient_edge_groups(dcm_context *context);

// ---- Record helpers --------------------------------------------------------

// Room for n more points (growth max(need, capacity + max(capacity / 10,
// 11)), new entries zeroed).  0 or -5 (the old array stays).
int dcm_classic_reserve_points(dcm_context *context, int32_t n);

// Set the allocated entries of a segment pool to n (new entries get new
// zeroed segments, surplus ones are freed); n = 0 frees the pool and zeroes
// both counts.  0 or -5 (the segments allocated so far stay).
int dcm_face_resize_segments(dcm_face *face, int32_t n);
int dcm_wire_resize_segments(dcm_wire *wire, int32_t n);

// Free a segment, removing it from its group (the group array goes with its
// last member); null accepted.
void dcm_segment_free(dcm_segment *segment);

// Box of the xyz of the segment's two points.
void dcm_segment_box_3d(const dcm_segment *segment, double lo[3], double hi[3]);

// Release what one face or wire owns.
void dcm_classic_face_free_data(dcm_face *face);
void dcm_classic_wire_free_data(dcm_wire *wire);
void dcm_face_free_data(dcm_face *face);
void dcm_wire_free_data(dcm_wire *wire);

// ---- Messages ----------------------------------------------------------------

// Send `text` with `code` and the source "tavor" through the context's
// message callback: the callback's result (0 without one), or -1 when the
// message cannot be created.
int dcm_classic_message(dcm_context *context, int32_t code, const char *text);

// Format (at most DCM_MESSAGE_MAX characters, into a fresh zeroed buffer)
// and send as dcm_classic_message; when the buffer cannot be allocated the
// text "Unable to allocate memmory for info message output !\n" goes with
// code -1 instead.
int dcm_messagef(dcm_context *context, int32_t code, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// ---- Point insertion -----------------------------------------------------------

// Split one segment at arc length L, measured forward from its first point
// when its direction equals `direction`, else backward from its last point.
// `new_vertex` 1 gives the point a new global vertex number, 0 the current
// `vertex_count`.  The new segment (after S in the chain) goes to *out.  0 or
// -5.
int dcm_classic_split_segment(dcm_segment *segment, int32_t direction, double L, dcm_segment **out,
                              int32_t new_vertex);
int dcm_split_segment(dcm_segment *segment, int32_t direction, double L, dcm_segment **out, int32_t new_vertex);

// Split every member of S's edge group at arc length L from the group's
// reference end; the new segment of S goes to *out (null when nothing is
// split: a zero-length group).  0 or -5.
int dcm_classic_split_group(dcm_segment *segment, double L, dcm_segment **out);
int dcm_split_group(dcm_segment *segment, double L, dcm_segment **out);

// Classic variant: the smallest size of the wire ends that meet at one CAD
// vertex becomes the size of all of them.  0 or -5.
int dcm_unify_wire_end_sizes(dcm_context *context);

// Classic variant: grade the sizes along the wire's chain with gradation g.
// 0.
int dcm_gradate_wire(dcm_wire *wire, double g);

// ---- Discretization ------------------------------------------------------------

// One run's discretization: marks, given discretizations, segment counts,
// subdivisions, wires.  0, -5, -1 (incoherent sizes, an import without a
// discrete model) or a core call's status.
int dcm_classic_discretize(dcm_context *context);
int dcm_discretize(dcm_context *context);

int dcm_classic_mark_two_segment_edges(dcm_context *context);
int dcm_mark_two_segment_edges(dcm_context *context);

int dcm_classic_subdivide_face_edge(dcm_face_edge *edge, dcm_segment *first);
int dcm_subdivide_face_edge(dcm_face_edge *edge, dcm_segment *first);
int dcm_classic_subdivide_wire(dcm_wire *wire);
int dcm_subdivide_wire(dcm_wire *wire);

// Import the discrete model's discretization onto member 0 of an edge group
// (a face edge), or onto a wire.  0, -1 without a discrete model, a status.
int dcm_classic_import_edge(dcm_face_edge *edge);
int dcm_import_edge(dcm_face_edge *edge);
int dcm_classic_import_wire(dcm_wire *wire);
int dcm_import_wire(dcm_wire *wire);

// Sort face edges by increasing total support length (heapsort).
void dcm_sort_face_edges_by_length(int32_t count, dcm_face_edge **edges);

// ---- Size integrals (what the callers supply before a run) ---------------------

// Store a copy of a size integral (count >= 2 increasing positions and the
// running integral, first 0) on a face edge or wire, replacing the previous
// one; count 0 removes it.  0, -1 for a bad count or null arrays, -5.
int dcm_set_face_edge_size_integral(dcm_face_edge *edge, int32_t count, const double *positions,
                                    const double *integral);
int dcm_set_wire_size_integral(dcm_wire *wire, int32_t count, const double *positions, const double *integral);

// Running trapezoidal integral of 1/size: integral[0] = 0, then each step
// adds (P[i] - P[i-1]) (h[i-1] + h[i]) / (2 h[i-1] h[i]); a step with a size
// that is not positive adds nothing.
void dcm_size_integral_from_sizes(int32_t count, const double *positions, const double *sizes,
                                  double *integral);

// Size at a point of a face edge (edge non-null) or a wire (wire non-null):
// t, uv (null for a wire) and xyz of the point; writes *size and returns 0,
// or returns a non-zero status that stops the caller.
typedef int (*dcm_size_function)(void *user_data, const dcm_face_edge *edge, const dcm_wire *wire, double t,
                                 const double *uv, const double xyz[3], double *size);

// Size integral at the support vertices from a size function.  0, -5 or the
// function's status (nothing stored then).
int dcm_integrate_face_edge(dcm_face_edge *edge, dcm_size_function function, void *user_data);
int dcm_integrate_wire(dcm_wire *wire, dcm_size_function function, void *user_data);

// ---- Default path set-up ---------------------------------------------------------

// Allocates the process's line mesher context zero-filled into `dcm` (with
// dcm_free as its release) and fills it from the process object and its CAD
// model: models, messages, verbosity, debug switch and directory, option
// bits, element type, DCM_FINAL_RUN.  0, -1 without a process or when it
// already has one, -5.
int dcm_process_context_new(tarnel_process *process);

#include "linemesh/dcm_stages.h"

#endif
