// The mesh post-processor (prefix `mpp_`): the surface mesh that a meshing
// path produced, held as flat arrays of vertices, edges and elements with the
// places where each lies on the CAD model, worked on by local operators and
// converted into the output mesh.
//
// This header holds the post-processing context `mpp_context`, the record on
// which every pass works, its sub-records, its storage functions (the context
// builders of the session call them too), the queries on the live mesh and
// the messages of the post-processor.  mpp_prepare.h holds the preparation
// pass and the element quality, mpp_output.h the conversion into the output
// mesh and the result queries.
//
// Ids of vertices, edges and elements start at 1 and are the index in their
// array plus one (0 means none); location indices start at 0.  The passes
// never remove an entity: they set its deleted bit and append new entities
// at the end of their arrays, after reserving room.
//
// Ownership: the context owns every array, list, map and per-face record it
// points to, and its tag system until the output takes it; the core context,
// the callbacks and the CAD entity handles are borrowed.  Whatever takes one
// of the owned fields clears it.  Every allocation goes through the suite's
// allocation functions; a failure returns -5 and leaves the context as it was
// before the call (an array that cannot grow keeps its contents and
// capacity, a location adder that fails leaves every count unchanged), so
// that mpp_context_free can always release it.
#ifndef NORVANE_POSTPROC_MPP_CONTEXT_H
#define NORVANE_POSTPROC_MPP_CONTEXT_H

#include <cstdint>

#include "common/clock.h"
#include "common/grid.h"
#include "common/hash.h"
#include "common/int_array.h"
#include "common/multimap.h"
#include "norvane/context.h"
#include "norvane/types.h"

// ---- Flags --------------------------------------------------------------------

// Bits 0-1 of the vertex, edge and element flags: the constraint level.  0
// free; 1 and 2 constraints that the operators respect; 3 required (the
// required property of the output entity).
constexpr uint32_t MPP_REQUIRED_LEVEL_MASK = 0x3;
constexpr uint32_t MPP_LEVEL_REQUIRED = 3;

// Vertex flags.
enum : uint32_t {
    MPP_QUADRATIC_NODE = 0x4,      // a quadratic node
    MPP_DISCRETIZATION_END = 0x8,  // at a ghost end of an imported discretization
    MPP_DELETED_VERTEX = 0x10,
    MPP_EXACT_VERTEX = 0x20,       // the exact projection found a location exact
};

// Edge flags.
enum : uint32_t {
    MPP_DELETED_EDGE = 0x8,
    MPP_UNPAIRED_EDGE = 0x20,      // a side of one element or of more than two
    MPP_INTERSECTING_EDGE = 0x40,  // a wire edge left intersecting
    MPP_CONTACT_EDGE = 0x80,       // a wire edge found touching an element
};

// Element flags.
enum : uint32_t {
    MPP_DELETED_ELEMENT = 0x4,
    MPP_QUADRATIC_ELEMENT = 0x8,      // its quadratic nodes are set
    MPP_JACOBIAN_VALID = 0x10,
    MPP_NORMAL_VALID = 0x20,          // `normal` holds a computed unit normal
    MPP_INTERSECTION_SUSPECT = 0x40,
    MPP_OVERLAP_SPLIT = 0x80,
    MPP_INTERSECTING = 0x100,
    MPP_CONTACT = 0x200,  // found touching another element or a wire edge
};

// Location flags.
enum : uint32_t {
    MPP_EXACT = 0x1,  // the vertex lies exactly on `exact_entity`
};

// Vertex location kinds.
enum : uint8_t {
    MPP_LOCATION_STRAIGHT_NODE = 0,  // a quadratic node off the geometry: no entity
    MPP_LOCATION_FACE = 1,           // params (u, v)
    MPP_LOCATION_EDGE = 2,           // params[0] = t
    MPP_LOCATION_WIRE = 3,           // params[0] = t
    MPP_LOCATION_VERTEX = 4,         // a CAD vertex
    MPP_LOCATION_POLYGONAL = 5,      // a corner of a polygonal face: no entity
};

// Edge location kinds.
enum : uint8_t {
    MPP_EDGE_ON_CAD_EDGE = 1,
    MPP_EDGE_ON_WIRE = 2,
};

// Element location kinds.
enum : uint8_t {
    MPP_ELEMENT_ON_FACE = 1,
    MPP_ELEMENT_ON_POLYGONAL_FACE = 4,
};

// option_flags: options copied from the session by the builders, and the
// readiness bits of the structures that the preparation builds.
enum : uint32_t {
    MPP_OPTIMISATION = 0x1,
    MPP_REMOVE_SLIVERS = 0x2,
    MPP_REMOVE_TINY_EDGES = 0x4,
    MPP_OPTIMISE_TINY_EDGES = 0x8,
    MPP_TINY_EDGE_RESPECT_GEOMETRY = 0x10,
    MPP_BUILDER_MARK = 0x20,  // set by the builders; no pass reads it
    MPP_CORRECT_INTERSECTIONS = 0x40,
    MPP_SPLIT_OVERCONSTRAINED = 0x80,
    MPP_TINY_EDGE_AVOID_INTERSECTIONS = 0x100,
    MPP_RESPECT_REQUIRED = 0x200,
    MPP_RESPECT_GEOMETRY = 0x400,
    MPP_RESPECT_TAGS = 0x800,
    MPP_CLEAR_REQUIRED = 0x1000,
    MPP_CLEAR_TAGS = 0x2000,
    MPP_TAG_ON_COLLISION = 0x4000,
    MPP_PROPAGATE_TAG_ON_COLLAPSE = 0x8000,
    MPP_ANISOTROPIC = 0x10000,
    MPP_JACOBIAN_SPLIT_QUADS = 0x20000,
    MPP_JACOBIAN_RESPECT_GEOMETRY = 0x40000,
    MPP_CORRECT_JACOBIAN = 0x80000,
    MPP_FULL_QUAD = 0x100000,
    MPP_ADJACENCY_READY = 0x800000,
    MPP_SIDES_READY = 0x1000000,
    MPP_QUALITY_READY = 0x2000000,
    MPP_REQUIRED_READY = 0x4000000,
    MPP_PERIODIC_READY = 0x8000000,
    MPP_QUADRATIC_READY = 0x10000000,
    MPP_BOX_READY = 0x20000000,
    MPP_PERIODIC_IDS = 0x80000000u,  // periodic ids go to the output mesh
};

// mode_flags: modes and warnings.
enum : uint32_t {
    MPP_HAS_REQUIRED = 0x1,  // a live edge or vertex has level 2 or more
    MPP_HAS_QUADS = 0x2,
    MPP_JACOBIAN_LEFT = 0x8,
    MPP_JACOBIAN_UNCORRECTED = 0x10,
    MPP_ABSOLUTE_JACOBIAN = 0x20,
    MPP_SCALED_JACOBIAN = 0x40,
    MPP_VALID = 0x80,  // statistics lines are sent
    MPP_DEBUG = 0x100,
};

// Added to the code of every message the context sends (codes of 0 or more,
// and negative codes).
constexpr int32_t MPP_MESSAGE_CODE_BASE = 3000000;

// The room that a new context's face map starts with (buckets and entries).
constexpr int32_t MPP_FACE_MAP_SIZE = 20;

// ---- Records ------------------------------------------------------------------

struct mpp_vertex {
    double xyz[3];
    uint32_t tag;          // 0: none
    uint32_t periodic_id;  // 0: none
    int32_t location_capacity;
    uint32_t *locations;   // indices into vertex_locations; owned
    float ball_quality;    // worst quality of the elements around it
    int16_t location_count;
    uint32_t flags;        // level and MPP_* vertex bits
};

struct mpp_vertex_location {
    void *entity;        // the CAD face, edge, wire or vertex; null for kinds 0 and 5
    void *exact_entity;  // the entity of the original geometry, null until projected
    double params[2];
    double exact_params[2];
    uint32_t vertex;  // owner
    uint8_t kind;     // MPP_LOCATION_*
    uint32_t flags;   // MPP_EXACT
};

struct mpp_edge {
    uint32_t vertices[2];
    uint32_t tag;
    uint32_t periodic_id;
    uint32_t stamp;
    int32_t location_capacity;
    uint32_t *locations;        // indices into edge_locations; owned
    uint32_t *location_groups;  // sizes of the groups of merged edges' locations; owned
    uint16_t initial_location_count;
    uint16_t location_count;
    uint16_t location_group_count;
    uint16_t location_group_capacity;
    uint32_t mid_node;  // quadratic mid-edge node, 0: none
    uint32_t flags;
};

struct mpp_edge_location {
    uint32_t end_locations[2];  // the vertex locations of vertices[0] and vertices[1] on the curve
    void *entity;               // the CAD edge or wire
    uint32_t edge;              // owner
    uint8_t kind;               // MPP_EDGE_ON_*
};

struct mpp_face_info;
struct mpp_grid_fill;

// The corners, flags, tag, mark and stamp come first, together: the
// intersection scans read them for every candidate of their grid walks, and
// they then share one cache line in most records instead of taking two.
struct mpp_element {
    uint32_t vertices[4];  // the fourth is 0 in a triangle; in the output's orientation
    uint32_t flags;
    uint32_t tag;
    uint32_t intersection_mark;
    uint32_t stamp;
    uint32_t mid_nodes[4];  // node i on the side from corner i to corner i + 1
    uint32_t centre_node;
    uint32_t periodic_id;
    double normal[3];
    int32_t location_capacity;
    uint32_t *locations;  // indices into element_locations; owned
    float quality;
    uint16_t initial_location_count;
    uint16_t location_count;
    uint8_t vertex_count;  // 3 triangle, 4 quadrangle
};

struct mpp_element_location {
    uint32_t corner_locations[3];  // corners 0, 1, 2 (a quadrangle's second record: 0, 2, 3)
    mpp_face_info *face_info;      // null for a polygonal face
    uint32_t element;              // owner
    uint8_t kind;                  // MPP_ELEMENT_ON_*
    // Per side k (corner k to corner k + 1 of the uv triangle): the largest
    // uv distance by which the CAD edge curve under the side bulges outside
    // the straight side, 0 when the side is not on a CAD edge (filled by
    // mpp_compute_side_margins; the adders zero it, copies keep it).
    double side_margins[3];
};

// One per CAD face that carries elements.
struct mpp_face_info {
    norvane_cad_face *face;
    uint32_t face_element_count;
    double uv_box[4];   // umin, vmin, umax, vmax
    double xyz_box[6];  // xmin, ymin, zmin, xmax, ymax, zmax
    grid2d *search_grid;  // uv boxes of the elements on the face; owned, built on first use
    double uv_tolerance;  // -1 until the preparation computes the boxes
    double degeneracy_threshold;
    uint32_t has_periodic_surface;  // bit 0
};

// The phases of the post-processing whose wall-clock time the context keeps.
enum mpp_timed_phase {
    MPP_TIME_INPUT,       // the context built from the mesher's output
    MPP_TIME_PREPARE,     // adjacency, qualities, tolerances
    MPP_TIME_PROJECT,     // projections onto the exact geometry
    MPP_TIME_SWAP,        // every swap sweep
    MPP_TIME_COLLAPSE,    // every bad-element collapse
    MPP_TIME_DUPLICATES,  // the split of duplicated elements
    MPP_TIME_GRID,        // the intersection grid, its items and the normals
    MPP_TIME_REPAIR,      // the repair of self-intersections
    MPP_TIME_REMOVE,      // the ghost vertex, tiny edge and sliver removals
    MPP_TIME_OUTPUT,      // the output mesh
    MPP_TIMED_PHASE_COUNT
};

struct mpp_context {
    norvane_context *context;
    norvane_message_callback message_callback;
    void *message_user_data;
    int32_t message_code_base;
    int32_t negative_code_base;
    norvane_interrupt_callback interrupt_callback;
    void *interrupt_user_data;
    int32_t stop_asked;  // 1 once the interrupt asked for a stop (2 once said): the passes end with -1
    int32_t vertex_count, vertex_capacity;
    mpp_vertex *vertices;
    int32_t vertex_location_count, vertex_location_capacity;
    mpp_vertex_location *vertex_locations;
    int32_t output_vertex_count;
    uint32_t *output_vertex_source;   // output vertex k (from 1) -> context vertex id
    uint32_t *triangle_output_ids;    // element id -> output triangle id, 0 for others
    uint32_t *quadrangle_output_ids;  // element id -> output quadrangle id, 0 for others
    uint32_t *edge_output_ids;        // edge id -> output edge id, 0 for an edge not written
    int32_t edge_count, edge_capacity;
    mpp_edge *edges;
    int32_t edge_location_count, edge_location_capacity;
    mpp_edge_location *edge_locations;
    int32_t element_count, element_capacity;
    mpp_element *elements;
    // One block holding the first location lists of elements 1 to
    // element_list_block_elements, MPP_ELEMENT_BLOCK_LIST_ROOM entries each
    // (see mpp_reserve_element_list_block); owned.  A list in it is never
    // freed or reallocated on its own: it is copied out when it grows.
    uint32_t *element_list_block;
    int32_t element_list_block_elements;
    int32_t element_location_count, element_location_capacity;
    mpp_element_location *element_locations;
    uint32_t sweep_stamp;
    double forced_max_size, forced_max_size_squared;
    multimap *vertex_edges;     // vertex id -> incident edge ids
    multimap *vertex_elements;  // vertex id -> incident element ids
    multimap *node_elements;    // quadratic node id -> element ids
    multimap *periodic_vertices, *periodic_edges, *periodic_elements;
    int_hash *off_geometry_vertices;     // reported by the conversion
    int_array *invalid_jacobian_elements;  // reported by the conversion
    int_hash *straightened_nodes;  // quadratic nodes put back on their chord; made on first use
    pair_hash *split_edges;  // unordered (corner, new vertex) sides of the overconstrained split
    int_hash *split_vertices;
    int32_t max_vertex_periodic_id, max_edge_periodic_id, max_element_periodic_id;
    double bbox_extent[3];
    double bbox_diagonal;
    double bbox_min[3], bbox_max[3];
    norvane_tag_system *tag_system;
    double tiny_edge_length;
    double tiny_edge_optimisation_length;
    double sliver_ratio;
    double forced_chordal_error;
    double anisotropy_factor;
    double overconstrained_angle;  // radians
    double scaled_jacobian_threshold;
    double absolute_jacobian_threshold;
    int32_t trace_level;
    double progress_start;
    double progress_end;
    double intersection_budget;  // seconds: the wall-clock safety stop of the repair
    // Set when the repair stopped on intersection_budget (the run then
    // depends on the machine, and the passes answer 1).
    uint32_t intersection_clock_stop;
    // Set while the repair's rounds run: the edge and interior splits then
    // refuse a split that would turn a triangle over or make a new crossing
    // pair (mpp_repair_guard.h).
    uint32_t guard_repair_changes;
    grid3d *intersection_grid;
    // The last fill of `intersection_grid` (mpp_intersect.h), with the grid
    // of the repair pass once that pass leaves it as filled; owned, or null.
    mpp_grid_fill *grid_fill;
    ptr_map *face_infos;  // CAD face -> its mpp_face_info (owned)
    multimap *intersection_pairs;
    uint32_t swap_count;
    uint32_t collapse_count;
    uint32_t ghost_removed_count;
    uint32_t inserted_vertex_count;
    uint32_t intersection_count;
    int32_t intersecting_element_count;
    int_array *intersecting_elements;
    int32_t intersecting_edge_count;
    int_array *intersecting_edges;
    uint32_t folding_count;
    uint32_t intersection_tested_count;
    uint32_t unmatched_side_count;  // saturates at the largest u32
    uint32_t pinch_count;
    int32_t element_order;  // 1 linear, 2 quadratic
    uint32_t quad_split_count;
    uint32_t option_flags;
    uint32_t mode_flags;
    // Threads the passes may use for their read-only scans (the host's CAD
    // model is thread-safe); below 2 every scan runs on the calling thread.
    // The results never depend on it.
    int32_t thread_count;
    // Wall-clock seconds spent in each timed phase, summed over the
    // computation (for the benchmarks; the results never depend on them).
    double phase_seconds[MPP_TIMED_PHASE_COUNT];
};

// The constraint level of an entity's flags, and the flags with a level set
// or raised.
inline uint32_t mpp_level(uint32_t flags) { return flags & MPP_REQUIRED_LEVEL_MASK; }
inline void mpp_set_level(uint32_t *flags, uint32_t level)
{
    *flags = (*flags & ~MPP_REQUIRED_LEVEL_MASK) | (level & MPP_REQUIRED_LEVEL_MASK);
}
inline void mpp_raise_level(uint32_t *flags, uint32_t level)
{
    if (mpp_level(*flags) < level) mpp_set_level(flags, level);
}

// Runs f() and adds its wall-clock time to the phase; f's status.
template <class F>
int mpp_timed(mpp_context *ctx, mpp_timed_phase phase, F &&f)
{
    const double since = nv_wall_clock_seconds();
    const int status = f();
    ctx->phase_seconds[phase] += nv_wall_clock_seconds() - since;
    return status;
}

// Entity by id (from 1); the caller guarantees the id is in range.
inline mpp_vertex *mpp_vertex_of(mpp_context *ctx, uint32_t id) { return &ctx->vertices[id - 1]; }
inline mpp_edge *mpp_edge_of(mpp_context *ctx, uint32_t id) { return &ctx->edges[id - 1]; }
inline mpp_element *mpp_element_of(mpp_context *ctx, uint32_t id) { return &ctx->elements[id - 1]; }

inline bool mpp_vertex_live(const mpp_vertex &v) { return !(v.flags & MPP_DELETED_VERTEX); }
inline bool mpp_edge_live(const mpp_edge &e) { return !(e.flags & MPP_DELETED_EDGE); }
inline bool mpp_element_live(const mpp_element &e) { return !(e.flags & MPP_DELETED_ELEMENT); }

// ---- Creation and release -----------------------------------------------------

// A zeroed context on `context` with its code bases and an empty face map
// (MPP_FACE_MAP_SIZE buckets and entries); null when memory runs out.
mpp_context *mpp_context_new(norvane_context *context);

// Frees the context with everything it owns (null is accepted): the
// entities with their location lists, the location arrays, the output id
// arrays, every multimap and set, the report lists that no conversion took,
// the face records with their search grids, the intersection grid and lists,
// and the tag system when it was not handed over.
void mpp_context_free(mpp_context *ctx);

// Frees every face record with its search grid, and the face map.
void mpp_face_infos_free(mpp_context *ctx);

// ---- Storage --------------------------------------------------------------------

// Room for nv more vertices, ne more edges, nel more elements (respectively
// vertex, edge and element locations).  For each kind separately, when
// count + n exceeds the capacity C, the new capacity is max(count + n,
// C + max(C / 10, 11)); the arrays are then brought to exactly that many
// records, new records zeroed.  0 or -5 (that kind is left as it was).
int mpp_reserve_entities(mpp_context *ctx, int32_t nv, int32_t ne, int32_t nel);
int mpp_reserve_locations(mpp_context *ctx, int32_t nvl, int32_t nedl, int32_t nell);
// Brings each array whose capacity differs to exactly that many records
// (new records zeroed); 0 or -5.  A capacity below the count is refused
// with -1.
int mpp_resize_entities(mpp_context *ctx, int32_t vertex_capacity, int32_t edge_capacity, int32_t element_capacity);
int mpp_resize_locations(mpp_context *ctx, int32_t vertex_capacity, int32_t edge_capacity, int32_t element_capacity);

// Sets the element capacity to exactly n (new records zeroed; records cut
// off release their location lists) when n is not 0 and differs from it,
// and the element count to n.  0, -5, or -1 for a negative n.
int mpp_set_element_count(mpp_context *ctx, int32_t n);

// Room of each element's list in the element list block: the capacity that
// the first growth of an empty list gives (count + 2).
constexpr int32_t MPP_ELEMENT_BLOCK_LIST_ROOM = 2;

// Makes the element list block for elements 1 to n (its entries not
// cleared): mpp_element_place_face_location then gives an element of that
// range without a list its list there instead of a block of its own.  0,
// -5, or -1 for a negative n or a block already made.
int mpp_reserve_element_list_block(mpp_context *ctx, int32_t n);

// Frees the element's location list (unless it lies in the element list
// block); its count and capacity become 0.
void mpp_element_free_locations(mpp_context *ctx, mpp_element *element);

// Location lists of one entity.  The vertex list grows to count + 2 when
// count + 1 exceeds its capacity; the element and edge reservations give
// count + n + 1 entries (and group ends) when more are needed.  0, -5, or
// -1 when the count would leave the range of its type.
int mpp_vertex_grow_location_list(mpp_vertex *vertex);
// Room for n more entries in the vertex's list, exactly count + n when
// more are needed (for a builder that knows every entry to come).  0, -5,
// or -1 when count + n leaves the range of the count.
int mpp_vertex_reserve_locations(mpp_vertex *vertex, int32_t n);
int mpp_element_reserve_locations(mpp_context *ctx, mpp_element *element, int32_t n);
int mpp_edge_reserve_lists(mpp_edge *edge, int32_t n, int32_t m);

// Appends a location of the kind to the vertex (entity, parameters, owner;
// the exact fields 0): 0, -5 or -1 (a full list).  The new location's index
// is the vertex location count before the call.
int mpp_vertex_add_face_location(mpp_context *ctx, uint32_t vertex, norvane_cad_face *face, const double uv[2]);
int mpp_vertex_add_edge_location(mpp_context *ctx, uint32_t vertex, norvane_cad_edge *edge, double t);
int mpp_vertex_add_wire_location(mpp_context *ctx, uint32_t vertex, norvane_cad_wire *wire, double t);
int mpp_vertex_add_vertex_location(mpp_context *ctx, uint32_t vertex, norvane_cad_vertex *cad_vertex);
// A polygonal face corner: no entity, no parameters.
int mpp_vertex_add_polygonal_location(mpp_context *ctx, uint32_t vertex);
// A straight quadratic node (kind 0): no entity, parameters (0, 0), and the
// first exact parameter `on_cad_edge` (1.0 when the node's side is a mesh
// edge on a CAD edge, else 0.0), which the exact projection reads.
int mpp_vertex_add_straight_location(mpp_context *ctx, uint32_t vertex, double on_cad_edge);

// Appends an edge location on a CAD edge (wire) joining the vertex
// locations loc_a and loc_b.
int mpp_edge_add_cad_edge_location(mpp_context *ctx, uint32_t edge, norvane_cad_edge *cad_edge, uint32_t loc_a,
                                   uint32_t loc_b);
int mpp_edge_add_wire_location(mpp_context *ctx, uint32_t edge, norvane_cad_wire *wire, uint32_t loc_a,
                               uint32_t loc_b);
// Writes an edge location on a CAD edge at `index` (below the edge location
// capacity) and appends it to the edge's list, as the adder would, but
// leaves edge_location_count alone: fillers of disjoint index ranges on
// parallel ranges, each with edges of its own, set the count once done.  0,
// -5, or -1 (an index out of range or a full list).
int mpp_edge_place_cad_edge_location(mpp_context *ctx, uint32_t edge, norvane_cad_edge *cad_edge, uint32_t loc_a,
                                     uint32_t loc_b, int32_t index);

// Appends an element location on the face with the three corner locations;
// the face's record is made on first use (zeroed, uv_tolerance -1,
// has_periodic_surface from the core library).  0, -5 or the core status.
int mpp_element_add_face_location(mpp_context *ctx, uint32_t element, norvane_cad_face *face,
                                  const uint32_t corners[3]);
// The same with the face's record given (as `*info`) by an earlier call for
// the same face: a caller adding many locations on one face looks its
// record up once.  *info null: looked up (made on first use) and stored.
int mpp_element_add_face_location_cached(mpp_context *ctx, uint32_t element, norvane_cad_face *face,
                                         const uint32_t corners[3], mpp_face_info **info);
// The face's record, made and entered in the face map on first use (as the
// face location adders do); null with the status when that fails.
mpp_face_info *mpp_face_info_of(mpp_context *ctx, norvane_cad_face *face, int *status);
// Writes an element location on the face's record at `index` (below the
// element location capacity) and appends it to the element's list, as the
// adder would, but leaves element_location_count alone: fillers of disjoint
// index ranges on parallel ranges set the count once done.  An element
// without a list within the element list block's range takes its list
// there.  0, -5, or -1 (an index out of range or a full list).
int mpp_element_place_face_location(mpp_context *ctx, uint32_t element, mpp_face_info *info,
                                    const uint32_t corners[3], int32_t index);
// Appends an element location on a polygonal face (no face record).
int mpp_element_add_polygonal_face_location(mpp_context *ctx, uint32_t element);

// Copies b's element locations (every field, the owner included) to the end
// of element_locations and writes their indices into a's list from position
// 0; a's counts are left to the caller.  0 or -5.
int mpp_element_copy_locations(mpp_context *ctx, uint32_t a, uint32_t b);

// Frees the vertex's location list; its count and capacity become 0.
void mpp_vertex_clear_locations(mpp_vertex *vertex);

// ---- Queries on the live mesh (after the adjacency is built) ---------------------

// 1 when a live edge joins the pair (either order) at level `level` or
// more, else 0.
int mpp_find_edge_at_level(mpp_context *ctx, const uint32_t pair[2], uint32_t level);
// A live edge joining the pair whose first location is on a CAD edge, else 0.
uint32_t mpp_find_edge_on_cad_edge(mpp_context *ctx, const uint32_t pair[2]);
// 1 when a and b are vertices of one live element.
int mpp_vertices_share_element(mpp_context *ctx, uint32_t a, uint32_t b);
// The mid node of the side joining the pair in the live elements around the
// first vertex (the first that is set), 0 when there is none.
uint32_t mpp_edge_mid_node(mpp_context *ctx, const uint32_t pair[2]);
// The same among the live elements whose quadratic nodes are set: 1 with
// the node, 0 when there is none.
int mpp_find_mid_node(mpp_context *ctx, uint32_t a, uint32_t b, uint32_t *node);

// sweep_stamp and every element and edge stamp to 1.
void mpp_reset_stamps(mpp_context *ctx);
// As mpp_reset_stamps, with every element's intersection mark to 0 in the
// same pass over the elements; returns the elements flagged
// MPP_INTERSECTING, counted in that pass.
uint32_t mpp_reset_stamps_and_marks(mpp_context *ctx);
// The current sweep_stamp on every element around either end of a live edge.
void mpp_stamp_edge_surroundings(mpp_context *ctx);

// The determinant of three rows of three values, and the signed volume
// det(b - a, c - a, d - a) / 6.
double det_3x3(const double m[9]);
double signed_volume_3d(const double a[3], const double b[3], const double c[3], const double d[3]);

// ---- Messages -------------------------------------------------------------------

// A core message on `context` of code + message_code_base (a negative code
// + negative_code_base), the text and the source "Tarnel", with the data
// attached, handed to message_callback (none: 0) and deleted.  The
// callback's status; -1 when the message cannot be created, the core
// status when the data cannot be attached.
int mpp_message_with_data(mpp_context *ctx, int32_t code, const int32_t *ints, int32_t n_ints, const double *reals,
                          int32_t n_reals, const char *text);

// The plain message of the post-processor's reports: the text formatted
// into a fresh buffer of 257 bytes (at most 256 characters), sent as
// mpp_message_with_data with the one integer datum; when that buffer cannot
// be allocated, a core message of code -1, source "TarNel", with the text
// "Unable to allocate memmory for message output !\n" goes to
// message_callback instead.  Never fails: a message the core library cannot
// create is skipped.
void mpp_report(mpp_context *ctx, int32_t code, int32_t datum, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// A core message of the code (no base added) and the text, source
// "TarNel", handed to message_callback and deleted; skipped when the core
// cannot make it.
void mpp_send_plain(mpp_context *ctx, int32_t code, const char *text);

// A statistics line of `valid` mode: "VALID.Tavor.mpp.<name> = <value>\n"
// formatted into a fresh buffer of 257 bytes and sent as a core message of
// code 0, source "TarNel", through message_callback; when that buffer cannot
// be allocated, a message of code -1 with the text "Unable to allocate
// memmory for info message output !\n" goes in its place.  Never fails.
void mpp_send_statistic(mpp_context *ctx, const char *name, uint32_t value);

#endif
