// The builder of the post-processing input (driver/mpp_input.h), shared by
// the files that hold its parts: mpp_input.cpp (sizes, arrays, vertices and
// their face locations, the run), mpp_input_edges.cpp (the line meshes of
// CAD edges and wires with their locations), mpp_input_elements.cpp (the
// elements and the tag system).
#ifndef NORVANE_DRIVER_MPP_INPUT_INTERNAL_H
#define NORVANE_DRIVER_MPP_INPUT_INTERNAL_H

#include <cstdint>
#include <limits>

#include "common/parallel.h"
#include "driver/mpp_input.h"
#include "driver/periodicity.h"
#include "norvane/alloc.h"
#include "process/process.h"
#include "process/process_cad.h"

namespace mpp_input {

// The loops over nodes run on ranges of this many nodes at least, at most
// this many ranges.
constexpr int32_t node_chunk_items = 4096;
constexpr int32_t node_max_chunks = 64;
// The CAD edges' locations are written on ranges of this many keys at
// least, at most node_max_chunks ranges.
constexpr int32_t key_chunk_items = 16;

// The tag set: (13 F + 11) / 2 buckets and room for 13 F + 11 tags.
constexpr int32_t tags_per_face = 13;
constexpr int32_t tags_extra = 11;

// An array of n zeroed T, or null.
template <class T>
T *zeroed(int64_t n)
{
    return static_cast<T *>(norvane_calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(T)));
}

// The occurrences of one CAD edge: the key's (face index, position) pairs.
struct occurrence_list {
    const tarnel_process_cad *model;
    int32_t key;  // key number in the edge multimap
    int32_t count() const { return multimap_count(model->edge_faces, key); }
    // The i-th use (from 1), null when the pair does not name one.
    process_face_edge *use(int32_t i) const
    {
        int32_t *value = nullptr;
        if (!pair_multimap_get(model->edge_faces, key, i, &value)) return nullptr;
        if (value[0] < 0 || value[0] >= model->face_count) return nullptr;
        process_face *face = model->faces[value[0]];
        if (value[1] < 0 || value[1] >= face->edge_count) return nullptr;
        return face->edges[value[1]];
    }
};

inline bool face_failed(const process_face *face) { return (face->flags & PROCESS_FACE_FAILED) != 0; }

// The filling of one context from one process CAD model.
struct builder {
    mpp_context *ctx;
    tarnel_process *process;
    tarnel_process_cad *model;
    const int32_t *node_ids = nullptr;      // periodic id per model node, or null
    const periodicity_model *periodicity = nullptr;
    int_hash *tags = nullptr;               // every vertex and edge tag met
    uint8_t *visited = nullptr;             // per node
    uint32_t **face_locations = nullptr;    // per face: local node -> its face location
    int32_t *edge_class_first = nullptr;    // per edge class: its first context edge's periodic id, 0 unset
    int32_t *edge_class_direction = nullptr;  // the line direction of that first reference
    int32_t *edge_class_count = nullptr;    // and its number of context edges
    int32_t *face_class_base = nullptr;     // per face class: elements made before its first face, -1 unset
    int32_t edge_periodic_counter = 1;
    int32_t threads = 0;  // for the loops over faces
    int32_t edge_estimate = 0, element_estimate = 0;
    int32_t vertex_location_estimate = 0, edge_location_estimate = 0;

    ~builder();
    mpp_vertex *vertex(int32_t node) { return mpp_vertex_of(ctx, static_cast<uint32_t>(node + 1)); }
    bool node_in_range(int32_t node) const { return node >= 0 && node < model->node_count; }
    int add_tag(int32_t tag);
    uint32_t node_periodic_id(int32_t node);

    // ---- Sizes (mpp_input.cpp) ----------------------------------------------------------
    void count_sizes();

    // ---- Arrays (mpp_input.cpp) ---------------------------------------------------------
    static int copy_coordinates_range(void *argument, int32_t, int32_t begin, int32_t end);
    int make_arrays();

    // ---- Vertices (mpp_input.cpp) -------------------------------------------------------
    int visit(int32_t node, int32_t tag, bool required, bool periodic, bool mark);
    int vertices_of_edge_uses(const process_face *face);
    int vertices_of_face(const process_face *face);

    // The first visit of the face's generated nodes, as `visit` with tag 0
    // and no level, on ranges of faces: an unvisited vertex still has tag 0
    // (only visits write tags), so the visit marks the node and gives it its
    // periodic id, both the same whichever face comes first; a node that two
    // faces share is marked with atomic accesses.  The face's largest
    // periodic id into its entry of `face_largest_id` (when periodic).
    int32_t *face_largest_id = nullptr;  // per face, while the generated nodes are visited
    int vertices_generated(int32_t f);
    static int vertices_generated_range(void *argument, int32_t, int32_t begin, int32_t end);
    int all_vertices_generated();
    int vertices_of_wire(const process_wire *wire);
    int vertices_of_polygonal_face(const process_polygonal_face *face);

    // On several threads the faces' visits are made on ranges of faces in
    // three steps, each visit numbered in the order of the faces' visits
    // one after the other (from 1): the visits and their CAD queries counted
    // per face; each node's first visit found (the lowest number, with
    // atomic accesses) while the queries are kept; the first visits made,
    // each by the face that owns it alone.  The tags then go into the tag
    // set in visit order.  The first failing face gives the status.
    struct face_visits {
        uint32_t first = 0;     // its first visit's number
        int32_t first_use = 0;  // its entries in the use and point tables
        int32_t first_point = 0;
        int32_t largest_id = 0;  // the largest periodic id its first visits give
        int status = 0;
    };

    struct use_ends {
        int32_t tag[2], required[2];
    };
    face_visits *visit_faces = nullptr;  // per face
    use_ends *visit_uses = nullptr;      // per use of the faces
    int32_t *visit_point_tags = nullptr; // per point of the faces
    uint32_t *first_visit = nullptr;     // per node: the number of its first visit, 0 for none
    void free_visit_tables();
    void offer_visit(int32_t node, uint32_t number);
    int offer_face_visits(int32_t f);
    static int offer_visits_range(void *argument, int32_t, int32_t begin, int32_t end);
    void make_first_visit(int32_t node, int32_t tag, bool required, int32_t *largest_id);
    void make_face_first_visits(int32_t f);
    static int first_visits_range(void *argument, int32_t, int32_t begin, int32_t end);
    int add_first_visit_tags();
    bool vertices_of_faces_on_threads(int *status);
    int make_vertices();

    // ---- Face locations (mpp_input.cpp) -------------------------------------------------
    // The face locations of the faces that did not fail, one per mesh node
    // in node order, take one range of vertex locations per face, the faces'
    // ranges following each other in face order: counted, then written on
    // ranges of faces, each face its own range and its own node table.  A
    // vertex takes its face locations in face order: one met by a single
    // face node appends it with the face, the others append theirs afterwards
    // in face order, so that every list is the one that the faces, one after
    // the other, would have appended.
    int32_t *face_first_location = nullptr;  // per face, from the count

    // Per face: one past the position of its last node that more than one
    // face node is (0 for none), from the writing of its face locations.
    int32_t *face_shared_end = nullptr;
    int32_t *node_face_uses = nullptr;       // per node: the number of face mesh nodes that are this node

    // Per node: the vertex locations that the line meshes and the polygonal
    // faces append after the face locations.
    int32_t *node_line_locations = nullptr;
    int32_t *node_first_face = nullptr;  // per node: 1 + the first face whose mesh has it, 0 for none
    static constexpr int32_t largest_location_count = std::numeric_limits<decltype(mpp_vertex::location_count)>::max();
    int reserve_vertex_locations(int32_t node);
    static int append_location(mpp_vertex *v, uint32_t index);
    int append_face_location(const process_face *face, int32_t f, int32_t k);
    int face_locations_of(int32_t f);
    static int face_locations_range(void *argument, int32_t, int32_t begin, int32_t end);
    int count_face_nodes(int32_t f);
    static int count_face_nodes_range(void *argument, int32_t, int32_t begin, int32_t end);
    int count_face_locations(int64_t *total);
    int32_t cad_vertex_count(int32_t point_id);
    template <bool Atomic>
    void count_line(const int32_t *nodes, int32_t n, const int32_t extremities[2]);
    template <bool Atomic>
    void count_key_lines(int32_t begin, int32_t end);
    static int count_key_lines_range(void *argument, int32_t, int32_t begin, int32_t end);
    int count_line_locations();
    int make_face_locations();

    // ---- Locations along a line mesh (mpp_input_edges.cpp) ------------------------------
    uint32_t newest_location(int32_t node);
    int vertex_location_at(int32_t node, int32_t point_id);
    template <class Locate, class Link>
    int walk_line(const int32_t *nodes, int32_t n, const int32_t extremities[2], Locate &&locate, Link &&link);

    // ---- CAD edges (mpp_input_edges.cpp) ------------------------------------------------
    uint32_t add_edge(int32_t a, int32_t b, int32_t tag, uint32_t level);
    void raise_ends(uint32_t edge);
    int edges_of_line(const int32_t *nodes, int32_t n, int32_t tag, uint32_t level, bool imposed, uint32_t *first,
                      int32_t *count);
    int edge_periodic_ids(const process_face_edge *reference, uint32_t first, int32_t count);
    int locate_use(const process_face_edge *use, bool same, uint32_t first, int32_t count);
    template <class Disc, class TagOf>
    int given_tag(Disc *disc, int32_t count, int32_t index, TagOf &&tag_of, int32_t *tag);
    int transfer_given(const process_face_edge *use, uint32_t first, int32_t count);
    int reference_edges(const occurrence_list &uses, process_face_edge **reference_out, uint32_t *first,
                        int32_t *count);
    int cad_edge(int32_t key);

    // On several threads, without periodicity and given discretizations,
    // the CAD edges are made in steps: on ranges of keys on the threads,
    // each CAD edge's reference use, tag, level and number of context edges
    // with cad_edge's checks; in key order on this thread, the tags and the
    // ranges of context edges; on ranges of keys, the context edges written
    // at their ids and the uses counted and checked against them; in key
    // order, the ranges of vertex and edge locations that the counts give;
    // then the locations written at their indices on ranges of keys (each
    // key owns its context edges and their lists); then the vertex
    // locations appended to their vertices' lists in index order, as the
    // one-by-one appends leave them.  Each key keeps its first failure: the
    // first failing key in key order gives the status, as cad_edge would.
    struct edge_plan {
        const process_face_edge *reference = nullptr;  // null: the key adds nothing
        uint32_t first = 0;                            // its first context edge
        int32_t count = 0;                             // and their number
        int32_t first_vertex_location = 0, first_edge_location = 0;
        int32_t tag = 0;
        uint32_t level = 0;
        bool imposed = false;
        int status = 0;
        int64_t vertex_locations = 0, edge_locations = 0;  // counted
    };
    edge_plan *edge_plans = nullptr;  // per key, while the CAD edges are made
    int cad_vertex_present(int32_t point_id, int32_t *present);
    int count_use(const process_face_edge *use, bool same, uint32_t first, int32_t count, int64_t *vertex_locations,
                  int64_t *edge_locations);
    void write_line_location(int32_t index, int32_t node, uint8_t kind, void *entity, double t);
    void place_vertex_location(int32_t node, int32_t point_id, int32_t *index);
    int place_use(const process_face_edge *use, bool same, uint32_t first, int32_t count, int32_t *vertex_location,
                  int32_t *edge_location);
    int place_cad_edge(int32_t key);
    static int place_cad_edges_range(void *argument, int32_t, int32_t begin, int32_t end);
    static int64_t capacity_after_appends(int32_t count, int32_t capacity, int64_t n);
    int plan_reference(int32_t key, edge_plan &plan);
    static int plan_references_range(void *argument, int32_t, int32_t begin, int32_t end);
    int plan_uses(int32_t key, edge_plan &plan);
    static int plan_uses_range(void *argument, int32_t, int32_t begin, int32_t end);
    int plan_cad_edges(int32_t keys, int32_t *planned, int64_t *vertex_end, int64_t *edge_end);
    int make_cad_edges_on_threads(int32_t keys);
    int make_cad_edges();

    // ---- Wires (mpp_input_edges.cpp) ----------------------------------------------------
    int wire_given(const process_wire *wire);
    int wire(const process_wire *wire);
    int make_wires();

    // ---- Elements (mpp_input_elements.cpp) ----------------------------------------------
    int32_t made = 0;  // elements made so far
    uint32_t add_element(const int32_t *vertices, int n, int32_t tag, uint32_t periodic_id);
    int32_t face_class_base_of(const process_face *face);
    int kept_corners(const process_face *face, const uint32_t *table, int32_t e, int32_t corners[4],
                     uint32_t corner_locations[4]) const;

    // What the elements of one face take: counted first, then placed from
    // the face's first element and first location, so that the faces fill
    // their ranges on any number of threads with the records that one face
    // after the other would append.
    struct face_elements {
        int32_t elements = 0, locations = 0;  // counted
        int status = 0;                       // of the count: -1 for a bad record
        int32_t first_element = 0, first_location = 0;
        int32_t tag = 0, base = -1;
        mpp_face_info *info = nullptr;
        int32_t max_periodic_id = 0;  // placed
        bool quads = false;
    };
    face_elements *face_fill = nullptr;  // per face
    int count_face_elements(int32_t f);
    int place_face_elements(int32_t f);
    static int count_faces_range(void *argument, int32_t, int32_t begin, int32_t end);
    static int place_faces_range(void *argument, int32_t, int32_t begin, int32_t end);
    int face_elements_all();
    int make_elements();

    // ---- Tag system (mpp_input_elements.cpp) --------------------------------------------
    int make_tag_system();

    // The steps in order (mpp_input.cpp).
    int run();
};

}  // namespace mpp_input

#endif
