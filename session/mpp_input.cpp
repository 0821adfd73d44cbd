// The post-processing context built from the process CAD model that the
// meshing driver left (the default path).
#include "session/mpp_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "common/parallel.h"
#include "driver/face_stage.h"
#include "driver/periodicity.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/tags.h"
#include "process/process.h"
#include "process/process_cad.h"

namespace {

// Name of the model mesh dumped in the debug directory (".mesh" added).
const char *const model_dump_stem = "/tmg_bmpp";

// pi as the post-processing parameters convert their angles.
constexpr double input_pi = 3.14159265359;
constexpr double max_overconstrained_angle = 90.0;  // degrees
constexpr double progress_done = 100.0;
constexpr double minimal_budget_seconds = 1.0;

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

// An array of n zeroed T, or null: from the allocator on one thread; on
// several, zeroed by the threads in ranges of pages, so that arrays that the
// threads then update scattered come in without the threads contending for
// the same page tables, and without read-only zero pages copied on write.
template <class T>
T *zeroed_on(int32_t threads, int64_t n)
{
    if (threads < 2) return zeroed<T>(n);
    const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * sizeof(T);
    T *block = static_cast<T *>(norvane_malloc(bytes));
    if (block) nv_zero_pages(threads, block, bytes);
    return block;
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

bool face_failed(const process_face *face) { return (face->flags & PROCESS_FACE_FAILED) != 0; }

struct builder {
    norvane_tarnel_session *session;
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

    ~builder()
    {
        hash_free(tags);
        norvane_free(visited);
        if (face_locations)
            for (int32_t f = 0; f < model->face_count; ++f) norvane_free(face_locations[f]);
        norvane_free(face_locations);
        norvane_free(edge_class_first);
        norvane_free(edge_class_direction);
        norvane_free(edge_class_count);
        norvane_free(face_class_base);
        norvane_free(face_fill);
        norvane_free(face_first_location);
        norvane_free(face_shared_end);
        norvane_free(node_face_uses);
        norvane_free(node_line_locations);
        norvane_free(node_first_face);
        norvane_free(edge_plans);
        free_visit_tables();
    }

    mpp_vertex *vertex(int32_t node) { return mpp_vertex_of(ctx, static_cast<uint32_t>(node + 1)); }
    bool node_in_range(int32_t node) const { return node >= 0 && node < model->node_count; }

    int add_tag(int32_t tag)
    {
        if (tag == 0) return 0;
        return int_hash_insert(tags, tag) ? 0 : -5;
    }

    // The node's periodic id (0 without one), kept as the largest when it
    // is.
    uint32_t node_periodic_id(int32_t node)
    {
        if (!node_ids) return 0;
        const int32_t id = node_ids[node];
        ctx->max_vertex_periodic_id = std::max(ctx->max_vertex_periodic_id, id);
        return id > 0 ? static_cast<uint32_t>(id) : 0;
    }

    // ---- 2. Sizes --------------------------------------------------------------

    void count_sizes()
    {
        int64_t elements = 0, edges = 0, vlocs = 0, elocs = 0;
        for (int32_t f = 0; f < model->face_count; ++f) {
            const process_face *face = model->faces[f];
            elements += face->mesh_store.element_count;
            if (face_failed(face)) continue;
            vlocs += face->mesh_store.node_count;
            for (int32_t p = 0; p < face->edge_count; ++p) {
                vlocs += face->edges[p]->node_count + 2;
                elocs += std::max(face->edges[p]->node_count - 1, 0);
            }
        }
        const int32_t keys = model->edge_faces ? model->edge_faces->keys->count : 0;
        for (int32_t r = 1; r <= keys; ++r) {
            const occurrence_list uses{model, r};
            for (int32_t i = 1; i <= uses.count(); ++i) {
                const process_face_edge *use = uses.use(i);
                if (use && !(use->flags & PROCESS_EDGE_DEGENERATED)) {
                    edges += std::max(use->node_count - 1, 0);
                    break;
                }
            }
        }
        for (int32_t w = 0; w < model->wire_count; ++w) {
            const int32_t n = model->wires[w]->node_count;
            edges += std::max(n - 1, 0);
            vlocs += n + 2;
            elocs += std::max(n - 1, 0);
        }
        for (int32_t p = 0; p < model->polygonal_face_count; ++p) vlocs += model->polygonal_faces[p]->side_count;
        elements += model->polygonal_face_count;
        auto clamp = [](int64_t n) { return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX / 2)); };
        edge_estimate = clamp(edges);
        element_estimate = clamp(elements);
        vertex_location_estimate = clamp(vlocs);
        edge_location_estimate = clamp(elocs);
    }

    // ---- 4. Arrays -------------------------------------------------------------

    // The coordinates of nodes [begin, end) into their vertices (the first
    // writes into the vertex array, on ranges of nodes).
    static int copy_coordinates_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        for (int32_t i = begin; i < end; ++i)
            std::memcpy(b->ctx->vertices[i].xyz, b->model->node_coordinates + 3 * i, 3 * sizeof(double));
        return 0;
    }

    int make_arrays()
    {
        int status = mpp_reserve_entities(ctx, model->node_count, edge_estimate, 0);
        if (!status) status = mpp_set_element_count(ctx, element_estimate);
        if (!status)
            status = mpp_reserve_locations(ctx, vertex_location_estimate, edge_location_estimate, 0);
        if (status) return status;
        ctx->vertex_count = model->node_count;
        if (const int status = nv_parallel_ranges(threads, model->node_count,
                                                  nv_chunk_count(model->node_count, node_chunk_items, node_max_chunks),
                                                  copy_coordinates_range, this))
            return status;
        const int32_t room = tags_per_face * model->face_count + tags_extra;
        tags = int_hash_new(std::max(room / 2, 1), room);
        visited = zeroed_on<uint8_t>(threads, model->node_count);
        face_locations = zeroed<uint32_t *>(model->face_count);
        if (!tags || !visited || !face_locations) return -5;
        if (periodicity) {
            const int32_t ec = periodicity->edge_class_count + 1, fc = periodicity->face_class_count + 1;
            edge_class_first = zeroed<int32_t>(ec);
            edge_class_direction = zeroed<int32_t>(ec);
            edge_class_count = zeroed<int32_t>(ec);
            face_class_base = zeroed<int32_t>(fc);
            if (!edge_class_first || !edge_class_direction || !edge_class_count || !face_class_base) return -5;
            std::fill(face_class_base, face_class_base + fc, -1);
        }
        return 0;
    }

    // ---- 5. Vertices -----------------------------------------------------------

    // The first visit of a node: its tag, level 3 when required, and (in the
    // face phases) its periodic id.
    int visit(int32_t node, int32_t tag, bool required, bool periodic, bool mark)
    {
        if (!node_in_range(node)) return -1;
        if (visited[node]) return 0;
        if (mark) visited[node] = 1;
        mpp_vertex *v = vertex(node);
        v->tag = static_cast<uint32_t>(tag);
        if (required) mpp_set_level(&v->flags, MPP_LEVEL_REQUIRED);
        if (periodic) v->periodic_id = node_periodic_id(node);
        return add_tag(tag);
    }

    int vertices_of_edge_uses(const process_face *face)
    {
        for (int32_t p = 0; p < face->edge_count; ++p) {
            const process_face_edge *use = face->edges[p];
            int32_t tag[2] = {0, 0}, required[2] = {0, 0};
            int status = norvane_cad_edge_get_extremities_tag(use->edge, &tag[0], &tag[1]);
            if (!status) status = norvane_cad_edge_get_extremities_required_property(use->edge, &required[0], &required[1]);
            if (status) return status;
            const int32_t n = use->node_count;
            for (int32_t k = 0; k < n && use->node_indices; ++k) {
                const int end = k == 0 ? 0 : (k == n - 1 ? 1 : -1);
                status = visit(use->node_indices[k], end < 0 ? 0 : tag[end], end >= 0 && required[end] != 0, true, true);
                if (status) return status;
            }
        }
        return 0;
    }

    int vertices_of_face(const process_face *face)
    {
        int status = vertices_of_edge_uses(face);
        for (int32_t k = 0; k < face->point_count && !status; ++k) {
            int32_t tag = 0;
            status = norvane_cad_point_get_tag(face->points[k]->point, &tag);
            if (!status) status = visit(face->points[k]->vertex_index, tag, false, true, true);
        }
        return status;
    }

    // The first visit of the face's generated nodes, as `visit` with tag 0
    // and no level, on ranges of faces: an unvisited vertex still has tag 0
    // (only visits write tags), so the visit marks the node and gives it its
    // periodic id, both the same whichever face comes first; a node that two
    // faces share is marked with atomic accesses.  The face's largest
    // periodic id into its entry of `face_largest_id` (when periodic).
    int32_t *face_largest_id = nullptr;  // per face, while the generated nodes are visited

    int vertices_generated(int32_t f)
    {
        const process_face *face = model->faces[f];
        const face_mesh_store &store = face->mesh_store;
        const int32_t first = store.boundary_node_count + store.embedded_node_count;
        int32_t largest = 0;
        for (int32_t k = first; k < std::min(store.node_count, face->node_index_count); ++k) {
            const int32_t node = face->node_indices[k];
            if (!node_in_range(node)) return -1;
            if (__atomic_load_n(&visited[node], __ATOMIC_RELAXED)) continue;
            __atomic_store_n(&visited[node], static_cast<uint8_t>(1), __ATOMIC_RELAXED);
            if (!node_ids) continue;
            const int32_t id = node_ids[node];
            largest = std::max(largest, id);
            __atomic_store_n(&vertex(node)->periodic_id, id > 0 ? static_cast<uint32_t>(id) : 0u, __ATOMIC_RELAXED);
        }
        if (face_largest_id) face_largest_id[f] = largest;
        return 0;
    }

    static int vertices_generated_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        int first = 0;
        for (int32_t f = begin; f < end; ++f)
            if (const int status = b->vertices_generated(f))
                if (!first) first = status;
        return first;
    }

    int all_vertices_generated()
    {
        const int32_t faces = model->face_count;
        if (node_ids && !(face_largest_id = zeroed<int32_t>(faces))) return -5;
        const int status = nv_parallel_ranges(threads, faces, std::max(faces, 1), vertices_generated_range, this);
        if (face_largest_id)
            for (int32_t f = 0; f < faces; ++f)
                ctx->max_vertex_periodic_id = std::max(ctx->max_vertex_periodic_id, face_largest_id[f]);
        norvane_free(face_largest_id);
        face_largest_id = nullptr;
        return status;
    }

    int vertices_of_wire(const process_wire *wire)
    {
        int32_t tag[2] = {0, 0};
        if (const int status = norvane_cad_wire_get_extremities_tag(wire->wire, &tag[0], &tag[1])) return status;
        const int32_t n = wire->node_count;
        for (int32_t k = 0; k < n && wire->node_indices; ++k) {
            const int32_t t = k == 0 ? tag[0] : (k == n - 1 ? tag[1] : 0);
            if (const int status = visit(wire->node_indices[k], t, false, false, false)) return status;
        }
        return 0;
    }

    int vertices_of_polygonal_face(const process_polygonal_face *face)
    {
        int32_t tags_of_corners[4] = {0, 0, 0, 0}, required[4] = {0, 0, 0, 0};
        int status = norvane_cad_polygonal_face_get_points_tags(face->polygonal_face, tags_of_corners);
        if (!status) status = norvane_cad_polygonal_face_get_points_required_properties(face->polygonal_face, required);
        for (int32_t k = 0; k < face->side_count && !status; ++k) {
            if (!node_in_range(face->vertex_indices[k])) return -1;
            mpp_vertex *v = vertex(face->vertex_indices[k]);
            v->tag = static_cast<uint32_t>(tags_of_corners[k]);
            if (required[k] == 1) mpp_set_level(&v->flags, MPP_LEVEL_REQUIRED);
            status = add_tag(tags_of_corners[k]);
        }
        return status;
    }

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

    void free_visit_tables()
    {
        norvane_free(visit_faces);
        norvane_free(visit_uses);
        norvane_free(visit_point_tags);
        norvane_free(first_visit);
        visit_faces = nullptr;
        visit_uses = nullptr;
        visit_point_tags = nullptr;
        first_visit = nullptr;
    }

    // The visit of `node` numbered `number` is its first unless a lower one
    // is known.
    void offer_visit(int32_t node, uint32_t number)
    {
        nv_lower_nonzero(&first_visit[node], number);
    }

    // The second step for face f: its CAD queries kept, its visits offered;
    // the first failure as vertices_of_face meets it.
    int offer_face_visits(int32_t f)
    {
        const process_face *face = model->faces[f];
        const face_visits &fv = visit_faces[f];
        uint32_t number = fv.first;
        for (int32_t p = 0; p < face->edge_count; ++p) {
            const process_face_edge *use = face->edges[p];
            use_ends &ends = visit_uses[fv.first_use + p];
            ends = use_ends{{0, 0}, {0, 0}};
            int status = norvane_cad_edge_get_extremities_tag(use->edge, &ends.tag[0], &ends.tag[1]);
            if (!status)
                status = norvane_cad_edge_get_extremities_required_property(use->edge, &ends.required[0], &ends.required[1]);
            if (status) return status;
            for (int32_t k = 0; k < use->node_count && use->node_indices; ++k) {
                if (!node_in_range(use->node_indices[k])) return -1;
                offer_visit(use->node_indices[k], number++);
            }
        }
        for (int32_t k = 0; k < face->point_count; ++k) {
            if (const int status = norvane_cad_point_get_tag(face->points[k]->point, &visit_point_tags[fv.first_point + k]))
                return status;
            if (!node_in_range(face->points[k]->vertex_index)) return -1;
            offer_visit(face->points[k]->vertex_index, number++);
        }
        return 0;
    }

    static int offer_visits_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        for (int32_t f = begin; f < end; ++f) b->visit_faces[f].status = b->offer_face_visits(f);
        return 0;
    }

    // A first visit as `visit` makes it, but the tag kept out of the tag set.
    void make_first_visit(int32_t node, int32_t tag, bool required, int32_t *largest_id)
    {
        visited[node] = 1;
        mpp_vertex *v = vertex(node);
        v->tag = static_cast<uint32_t>(tag);
        if (required) mpp_set_level(&v->flags, MPP_LEVEL_REQUIRED);
        if (node_ids) {
            const int32_t id = node_ids[node];
            *largest_id = std::max(*largest_id, id);
            v->periodic_id = id > 0 ? static_cast<uint32_t>(id) : 0;
        }
    }

    // The third step for face f (whose second step succeeded).
    void make_face_first_visits(int32_t f)
    {
        const process_face *face = model->faces[f];
        face_visits &fv = visit_faces[f];
        uint32_t number = fv.first;
        for (int32_t p = 0; p < face->edge_count; ++p) {
            const process_face_edge *use = face->edges[p];
            const use_ends &ends = visit_uses[fv.first_use + p];
            const int32_t n = use->node_count;
            for (int32_t k = 0; k < n && use->node_indices; ++k, ++number) {
                const int32_t node = use->node_indices[k];
                if (first_visit[node] != number) continue;
                const int end = k == 0 ? 0 : (k == n - 1 ? 1 : -1);
                make_first_visit(node, end < 0 ? 0 : ends.tag[end], end >= 0 && ends.required[end] != 0, &fv.largest_id);
            }
        }
        for (int32_t k = 0; k < face->point_count; ++k, ++number) {
            const int32_t node = face->points[k]->vertex_index;
            if (first_visit[node] == number) make_first_visit(node, visit_point_tags[fv.first_point + k], false, &fv.largest_id);
        }
    }

    static int first_visits_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        for (int32_t f = begin; f < end; ++f) b->make_face_first_visits(f);
        return 0;
    }

    // The tags of the first visits into the tag set, in visit order (only
    // the ends of the uses and the points have tags).
    int add_first_visit_tags()
    {
        for (int32_t f = 0; f < model->face_count; ++f) {
            const process_face *face = model->faces[f];
            const face_visits &fv = visit_faces[f];
            uint32_t number = fv.first;
            for (int32_t p = 0; p < face->edge_count; ++p) {
                const process_face_edge *use = face->edges[p];
                const use_ends &ends = visit_uses[fv.first_use + p];
                const int32_t n = use->node_indices ? use->node_count : 0;
                for (int end = 0; end < 2 && end < n; ++end) {
                    const int32_t k = end == 0 ? 0 : n - 1;
                    if (first_visit[use->node_indices[k]] == number + static_cast<uint32_t>(k))
                        if (const int status = add_tag(ends.tag[end])) return status;
                }
                number += static_cast<uint32_t>(std::max(n, 0));
            }
            for (int32_t k = 0; k < face->point_count; ++k, ++number)
                if (first_visit[face->points[k]->vertex_index] == number)
                    if (const int status = add_tag(visit_point_tags[fv.first_point + k])) return status;
        }
        return 0;
    }

    // The faces' visits on several threads; false (nothing done) when their
    // numbers leave the 32-bit range.
    bool vertices_of_faces_on_threads(int *status)
    {
        const int32_t faces = model->face_count;
        visit_faces = static_cast<face_visits *>(norvane_malloc(sizeof(face_visits) * static_cast<size_t>(faces)));
        if (!visit_faces) return *status = -5, true;
        int64_t number = 1, uses = 0, points = 0;
        for (int32_t f = 0; f < faces; ++f) {
            const process_face *face = model->faces[f];
            face_visits &fv = visit_faces[f];
            fv = face_visits{};
            fv.first = static_cast<uint32_t>(number);
            fv.first_use = static_cast<int32_t>(uses);
            fv.first_point = static_cast<int32_t>(points);
            for (int32_t p = 0; p < face->edge_count; ++p)
                if (face->edges[p]->node_indices) number += std::max(face->edges[p]->node_count, 0);
            number += face->point_count;
            uses += face->edge_count;
            points += face->point_count;
            if (number > UINT32_MAX || uses > INT32_MAX || points > INT32_MAX) {
                free_visit_tables();
                return false;
            }
        }
        visit_uses = static_cast<use_ends *>(norvane_malloc(sizeof(use_ends) * static_cast<size_t>(std::max<int64_t>(uses, 1))));
        visit_point_tags = zeroed<int32_t>(points);
        first_visit = zeroed_on<uint32_t>(threads, model->node_count);
        if (!visit_uses || !visit_point_tags || !first_visit) return *status = -5, true;
        (void)nv_parallel_ranges(threads, faces, faces, offer_visits_range, this);  // never fails
        for (int32_t f = 0; f < faces; ++f)
            if ((*status = visit_faces[f].status)) return true;
        (void)nv_parallel_ranges(threads, faces, faces, first_visits_range, this);  // never fails
        for (int32_t f = 0; f < faces; ++f)
            ctx->max_vertex_periodic_id = std::max(ctx->max_vertex_periodic_id, visit_faces[f].largest_id);
        *status = add_first_visit_tags();
        return true;
    }

    int make_vertices()
    {
        int status = 0;
        const bool on_threads = threads >= 2 && model->face_count > 1 && vertices_of_faces_on_threads(&status);
        free_visit_tables();
        for (int32_t f = 0; f < model->face_count && !status && !on_threads; ++f)
            status = vertices_of_face(model->faces[f]);
        if (!status) status = all_vertices_generated();
        for (int32_t w = 0; w < model->wire_count && !status; ++w) status = vertices_of_wire(model->wires[w]);
        for (int32_t p = 0; p < model->polygonal_face_count && !status; ++p)
            status = vertices_of_polygonal_face(model->polygonal_faces[p]);
        norvane_free(visited);
        visited = nullptr;
        return status;
    }

    // ---- 6. Face locations -------------------------------------------------------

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

    // The first face of a node gives its list the room for every location
    // that the input appends to it, so that each list is allocated once
    // (clamped to the largest count: the append beyond it then fails as it
    // would have).
    int reserve_vertex_locations(int32_t node)
    {
        mpp_vertex *v = vertex(node);
        const int64_t room = static_cast<int64_t>(node_face_uses[node]) + node_line_locations[node];
        return mpp_vertex_reserve_locations(
            v, static_cast<int32_t>(std::min<int64_t>(room, largest_location_count - v->location_count)));
    }

    // Appends location `index` to the vertex's list, which grows only when
    // it has no room left.
    static int append_location(mpp_vertex *v, uint32_t index)
    {
        if (v->location_count >= v->location_capacity || v->location_count == largest_location_count)
            if (const int status = mpp_vertex_grow_location_list(v)) return status;
        v->locations[v->location_count++] = index;
        return 0;
    }

    // Appends the face location of the face's k-th node to its vertex (the
    // level of an embedded node raised to required); the list grows only
    // when it has no room left.
    int append_face_location(const process_face *face, int32_t f, int32_t k)
    {
        const face_mesh_store &store = face->mesh_store;
        mpp_vertex *v = vertex(face->node_indices[k]);
        if (const int status = append_location(v, static_cast<uint32_t>(face_first_location[f] + k))) return status;
        if (k >= store.boundary_node_count && k < store.boundary_node_count + store.embedded_node_count)
            mpp_set_level(&v->flags, MPP_LEVEL_REQUIRED);
        return 0;
    }

    int face_locations_of(int32_t f)
    {
        const process_face *face = model->faces[f];
        if (face_failed(face)) return 0;
        const face_mesh_store &store = face->mesh_store;
        const int32_t first = face_first_location[f];
        uint32_t *table = face_locations[f] =
            static_cast<uint32_t *>(norvane_malloc(sizeof(uint32_t) * static_cast<size_t>(std::max(store.node_count, 1))));
        if (!table) return -5;
        int32_t shared_end = 0;
        for (int32_t k = 0; k < store.node_count; ++k) {
            const int32_t node = face->node_indices[k];
            table[k] = static_cast<uint32_t>(first + k);
            mpp_vertex_location &loc = ctx->vertex_locations[first + k];
            loc = mpp_vertex_location{};
            loc.entity = face->face;
            loc.params[0] = store.nodes[2 * k];
            loc.params[1] = store.nodes[2 * k + 1];
            loc.vertex = static_cast<uint32_t>(node + 1);
            loc.kind = MPP_LOCATION_FACE;
            if (node_face_uses[node] == 1) {
                int status = reserve_vertex_locations(node);
                if (!status) status = append_face_location(face, f, k);
                if (status) return status;
            } else {
                shared_end = k + 1;
                // The node's first face gives its list the room (a seam
                // that meets it again in this face finds the room there).
                if (node_first_face[node] == f + 1)
                    if (const int status = reserve_vertex_locations(node)) return status;
            }
        }
        face_shared_end[f] = shared_end;
        return 0;
    }

    static int face_locations_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        int first = 0;
        for (int32_t f = begin; f < end; ++f)
            if (const int status = b->face_locations_of(f))
                if (!first) first = status;
        return first;
    }

    // The face nodes of face f counted into their nodes, each node's first
    // face the lowest that counts it (the faces count on any number of
    // threads, with atomic accesses that write first); -1 for a node table
    // shorter than the mesh or a node out of range (the count then stops).
    int count_face_nodes(int32_t f)
    {
        const process_face *face = model->faces[f];
        if (face_failed(face)) return 0;
        const face_mesh_store &store = face->mesh_store;
        if (store.node_count > face->node_index_count) return -1;
        const int32_t own = f + 1;
        for (int32_t k = 0; k < store.node_count; ++k) {
            const int32_t node = face->node_indices[k];
            if (!node_in_range(node)) return -1;
            __atomic_fetch_add(&node_face_uses[node], 1, __ATOMIC_RELAXED);
            nv_lower_nonzero(&node_first_face[node], own);
        }
        return 0;
    }

    // Faces whose count failed mark their entry of face_first_location
    // with it (the entries are set in face order afterwards).
    static int count_face_nodes_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        for (int32_t f = begin; f < end; ++f) b->face_first_location[f] = b->count_face_nodes(f);
        return 0;
    }

    // The faces' ranges and the face nodes of every node; -1 for a node
    // table shorter than the mesh or a node out of range.  On several
    // threads the faces count their nodes on ranges of faces, and the
    // first failing face in face order gives the status.
    int count_face_locations(int64_t *total)
    {
        const int32_t faces = model->face_count;
        face_first_location = zeroed<int32_t>(faces);
        face_shared_end = zeroed<int32_t>(faces);
        node_face_uses = zeroed_on<int32_t>(threads, model->node_count);
        node_first_face = zeroed_on<int32_t>(threads, model->node_count);
        if (!face_first_location || !face_shared_end || !node_face_uses || !node_first_face) return -5;
        const bool on_threads = threads >= 2 && faces > 1;
        if (on_threads)
            (void)nv_parallel_ranges(threads, faces, faces, count_face_nodes_range, this);  // never fails
        int64_t next = ctx->vertex_location_count;
        for (int32_t f = 0; f < faces; ++f) {
            const process_face *face = model->faces[f];
            if (face_failed(face)) continue;
            const face_mesh_store &store = face->mesh_store;
            if (on_threads) {
                if (const int status = face_first_location[f]) return status;
            } else {
                if (store.node_count > face->node_index_count) return -1;
                for (int32_t k = 0; k < store.node_count; ++k) {
                    if (!node_in_range(face->node_indices[k])) return -1;
                    const int32_t node = face->node_indices[k];
                    if (!node_face_uses[node]++) node_first_face[node] = f + 1;
                }
            }
            if (next + store.node_count > INT32_MAX) return -5;
            face_first_location[f] = static_cast<int32_t>(next);
            next += store.node_count;
        }
        *total = next - ctx->vertex_location_count;
        return 0;
    }

    // 1 when the CAD point is a CAD vertex of the model (a failed look-up
    // counts 0: the walk reports it).
    int32_t cad_vertex_count(int32_t point_id)
    {
        norvane_cad_vertex *cad_vertex = nullptr;
        return norvane_cad_get_vertex(model->cad, point_id, &cad_vertex) == 0 && cad_vertex ? 1 : 0;
    }

    // Counts the vertex locations that walk_line appends along a line mesh
    // (a node out of range ends the count: the walk refuses the line); with
    // atomic additions when the lines are counted on several threads.
    template <bool Atomic>
    void count_line(const int32_t *nodes, int32_t n, const int32_t extremities[2])
    {
        auto add = [this](int32_t node, int32_t count) {
            if (Atomic)
                __atomic_fetch_add(&node_line_locations[node], count, __ATOMIC_RELAXED);
            else
                node_line_locations[node] += count;
        };
        int32_t j = 0;
        for (int32_t k = 0; k + 1 < n; ++k) {
            const int32_t a = nodes[k], b = nodes[k + 1];
            if (!node_in_range(a) || !node_in_range(b)) return;
            if (a == b) continue;
            if (j++ == 0) add(a, 1 + cad_vertex_count(extremities[0]));
            add(b, 1);
        }
        if (j > 0) {
            const int32_t last = cad_vertex_count(extremities[1]);
            if (last) add(nodes[n - 1], last);
        }
    }

    // The CAD edges' uses of keys [begin, end) (from 0) counted.
    template <bool Atomic>
    void count_key_lines(int32_t begin, int32_t end)
    {
        for (int32_t r = begin + 1; r <= end; ++r) {
            const occurrence_list uses{model, r};
            const int32_t n = uses.count();
            for (int32_t i = 1; i <= n; ++i) {
                const process_face_edge *use = uses.use(i);
                if (use && !face_failed(use->face) && use->node_indices)
                    count_line<Atomic>(use->node_indices, use->node_count, use->extremities);
            }
        }
    }

    static int count_key_lines_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        static_cast<builder *>(argument)->count_key_lines<true>(begin, end);
        return 0;
    }

    // The vertex locations that the CAD edges' uses, the wires and the
    // polygonal faces append, per node; the CAD edges' uses on ranges of
    // keys on several threads (the counts are sums: the same in any order).
    int count_line_locations()
    {
        node_line_locations = zeroed_on<int32_t>(threads, model->node_count);
        if (!node_line_locations) return -5;
        const int32_t keys = model->edge_faces ? model->edge_faces->keys->count : 0;
        const int32_t chunks = nv_chunk_count(keys, key_chunk_items, node_max_chunks);
        if (threads >= 2 && chunks > 1)
            (void)nv_parallel_ranges(threads, keys, chunks, count_key_lines_range, this);  // never fails
        else
            count_key_lines<false>(0, keys);
        for (int32_t w = 0; w < model->wire_count; ++w) {
            const process_wire *wire = model->wires[w];
            if (wire->node_indices) count_line<false>(wire->node_indices, wire->node_count, wire->extremities);
        }
        for (int32_t p = 0; p < model->polygonal_face_count; ++p) {
            const process_polygonal_face *face = model->polygonal_faces[p];
            for (int32_t k = 0; k < face->side_count; ++k)
                if (node_in_range(face->vertex_indices[k])) ++node_line_locations[face->vertex_indices[k]];
        }
        return 0;
    }

    int make_face_locations()
    {
        int64_t total = 0;
        int status = count_line_locations();
        if (!status) status = count_face_locations(&total);
        if (!status) status = mpp_reserve_locations(ctx, static_cast<int32_t>(total), 0, 0);
        if (!status) status = nv_parallel_ranges(threads, model->face_count, std::max(model->face_count, 1),
                                                 face_locations_range, this);
        if (status) return status;
        ctx->vertex_location_count += static_cast<int32_t>(total);
        for (int32_t f = 0; f < model->face_count; ++f) {
            const process_face *face = model->faces[f];
            if (face_failed(face)) continue;
            for (int32_t k = 0; k < face_shared_end[f]; ++k)
                if (node_face_uses[face->node_indices[k]] > 1)
                    if ((status = append_face_location(face, f, k))) return status;
        }
        for (int32_t p = 0; p < model->polygonal_face_count; ++p) {
            const process_polygonal_face *face = model->polygonal_faces[p];
            for (int32_t k = 0; k < face->side_count; ++k)
                if ((status = mpp_vertex_add_polygonal_location(ctx, static_cast<uint32_t>(face->vertex_indices[k] + 1))))
                    return status;
        }
        return 0;
    }

    // ---- Locations along a line mesh ---------------------------------------------

    uint32_t newest_location(int32_t node)
    {
        const mpp_vertex *v = vertex(node);
        return v->locations[v->location_count - 1];
    }

    // A CAD vertex location at the node when the CAD point is a CAD vertex of
    // the model: one for every edge use that ends there, so that the
    // locations of a corner follow its edge uses.
    int vertex_location_at(int32_t node, int32_t point_id)
    {
        norvane_cad_vertex *cad_vertex = nullptr;
        if (const int status = norvane_cad_get_vertex(model->cad, point_id, &cad_vertex)) return status;
        if (!cad_vertex) return 0;
        return mpp_vertex_add_vertex_location(ctx, static_cast<uint32_t>(node + 1), cad_vertex);
    }

    // Walks the segments of a line mesh with two different end nodes: the
    // curve location of each node (`locate(node, k)`), the CAD vertex
    // locations at both ends, and for the j-th segment (from 0) the edge
    // location made by `link(j, a, b)` from the newest locations of its ends.
    template <class Locate, class Link>
    int walk_line(const int32_t *nodes, int32_t n, const int32_t extremities[2], Locate &&locate, Link &&link)
    {
        int32_t j = 0;
        for (int32_t k = 0; k + 1 < n; ++k) {
            const int32_t a = nodes[k], b = nodes[k + 1];
            if (!node_in_range(a) || !node_in_range(b)) return -1;
            if (a == b) continue;
            int status = 0;
            if (j == 0) {
                status = vertex_location_at(a, extremities[0]);
                if (!status) status = locate(a, k);
            }
            if (!status) status = locate(b, k + 1);
            if (!status) status = link(j++, newest_location(a), newest_location(b));
            if (status) return status;
        }
        if (j > 0) return vertex_location_at(nodes[n - 1], extremities[1]);
        return 0;
    }

    // ---- 7. CAD edges ------------------------------------------------------------

    // Appends a context edge; its id, 0 when memory runs out.
    uint32_t add_edge(int32_t a, int32_t b, int32_t tag, uint32_t level)
    {
        if (mpp_reserve_entities(ctx, 0, 1, 0)) return 0;
        mpp_edge &e = ctx->edges[ctx->edge_count++];
        e.vertices[0] = static_cast<uint32_t>(a + 1);
        e.vertices[1] = static_cast<uint32_t>(b + 1);
        e.tag = static_cast<uint32_t>(tag);
        mpp_set_level(&e.flags, level);
        return static_cast<uint32_t>(ctx->edge_count);
    }

    // Level 2 on the edge's ends when they are lower.
    void raise_ends(uint32_t edge)
    {
        for (uint32_t v : mpp_edge_of(ctx, edge)->vertices) mpp_raise_level(&mpp_vertex_of(ctx, v)->flags, 2);
    }

    // The context edges of the line mesh's segments with two different end
    // nodes: the first id in *first and their number in *count.
    int edges_of_line(const int32_t *nodes, int32_t n, int32_t tag, uint32_t level, bool imposed, uint32_t *first,
                      int32_t *count)
    {
        *first = static_cast<uint32_t>(ctx->edge_count + 1);
        *count = 0;
        for (int32_t k = 0; k + 1 < n; ++k) {
            if (!node_in_range(nodes[k]) || !node_in_range(nodes[k + 1])) return -1;
            if (nodes[k] == nodes[k + 1]) continue;
            const uint32_t id = add_edge(nodes[k], nodes[k + 1], tag, level);
            if (!id) return -5;
            if (imposed) raise_ends(id);
            ++*count;
        }
        return 0;
    }

    // The periodic ids of the CAD edge's context edges: the first CAD edge of
    // a class takes new numbers, a later one the same numbers, reversed when
    // its reference's line mesh runs the other way.
    int edge_periodic_ids(const process_face_edge *reference, uint32_t first, int32_t count)
    {
        if (!periodicity) return 0;
        int32_t c = 0;
        if (!int_map_find(periodicity->edge_class, reference->id, &c)) return 0;
        if (c < 1 || c > periodicity->edge_class_count) return -1;
        if (!edge_class_first[c]) {
            edge_class_first[c] = edge_periodic_counter;
            edge_class_direction[c] = reference->line_direction;
            edge_class_count[c] = count;
            edge_periodic_counter += count;
        } else if (edge_class_count[c] != count) {
            return -1;
        }
        const bool same = edge_class_direction[c] == reference->line_direction;
        for (int32_t j = 0; j < count; ++j) {
            const int32_t id = edge_class_first[c] + (same ? j : count - 1 - j);
            mpp_edge_of(ctx, first + static_cast<uint32_t>(j))->periodic_id = static_cast<uint32_t>(id);
            ctx->max_edge_periodic_id = std::max(ctx->max_edge_periodic_id, id);
        }
        return 0;
    }

    // The locations of one use along the CAD edge's context edges, in
    // increasing order when it runs as the reference (by coorientation),
    // else in decreasing order with the two locations swapped.
    int locate_use(const process_face_edge *use, bool same, uint32_t first, int32_t count)
    {
        if (!use->node_indices || !use->dcm_data || !use->dcm_data->parameters) return -1;
        const double *parameters = use->dcm_data->parameters;
        auto locate = [&](int32_t node, int32_t k) {
            return mpp_vertex_add_edge_location(ctx, static_cast<uint32_t>(node + 1), use->edge, parameters[3 * k]);
        };
        auto link = [&](int32_t j, uint32_t la, uint32_t lb) {
            if (j >= count) return -1;
            const uint32_t id = first + static_cast<uint32_t>(same ? j : count - 1 - j);
            const mpp_edge &e = *mpp_edge_of(ctx, id);
            const uint32_t a = ctx->vertex_locations[la].vertex, b = ctx->vertex_locations[lb].vertex;
            if (same ? (e.vertices[0] != a || e.vertices[1] != b) : (e.vertices[0] != b || e.vertices[1] != a))
                return -1;
            return same ? mpp_edge_add_cad_edge_location(ctx, id, use->edge, la, lb)
                        : mpp_edge_add_cad_edge_location(ctx, id, use->edge, lb, la);
        };
        return walk_line(use->node_indices, use->node_count, use->extremities, locate, link);
    }

    // The tag of vertex `index` (from 1) of a given discretization, 0 outside
    // its range.
    template <class Disc, class TagOf>
    int given_tag(Disc *disc, int32_t count, int32_t index, TagOf &&tag_of, int32_t *tag)
    {
        *tag = 0;
        if (index < 1 || index > count) return 0;
        return tag_of(disc, index, tag);
    }

    // A given discretization on the use's line mesh: every interior node at
    // level 3 with the tag of its discretization vertex (one position later
    // without a ghost start), each end at level 3 with the end vertex's tag
    // when its own is 0, or marked as a ghost end; every context edge of the
    // CAD edge at level 3.
    int transfer_given(const process_face_edge *use, uint32_t first, int32_t count)
    {
        if (!model->dcad || !use->node_indices) return 0;
        norvane_dcad_edge_discretization *disc = nullptr;
        int status = norvane_dcad_query_edge_discretization(model->dcad, use->edge, &disc);
        if (status || !disc) return status;
        int32_t n = 0, ghost[2] = {0, 0};
        status = norvane_dcad_edge_discretization_get_vertex_count(disc, &n);
        if (!status) status = norvane_dcad_edge_discretization_query_property(disc, NORVANE_DCAD_PROPERTY_START_GHOST, &ghost[0]);
        if (!status) status = norvane_dcad_edge_discretization_query_property(disc, NORVANE_DCAD_PROPERTY_END_GHOST, &ghost[1]);
        if (status) return status;
        const int32_t shift = ghost[0] ? 0 : 1;
        const int32_t nodes = use->node_count;
        for (int32_t k = 0; k < nodes && !status; ++k) {
            mpp_vertex *v = vertex(use->node_indices[k]);
            const int end = k == 0 ? 0 : (k == nodes - 1 ? 1 : -1);
            int32_t tag = 0;
            if (end >= 0 && ghost[end]) {
                v->flags |= MPP_DISCRETIZATION_END;
                continue;
            }
            status = given_tag(disc, n, end < 0 ? k + shift : (end == 0 ? 1 : n),
                               norvane_dcad_edge_discretization_get_vertex_tag, &tag);
            if (status) break;
            mpp_set_level(&v->flags, MPP_LEVEL_REQUIRED);
            if (end < 0 || v->tag == 0) v->tag = static_cast<uint32_t>(tag);
            status = add_tag(tag);
        }
        for (int32_t j = 0; j < count && !status; ++j)
            mpp_set_level(&mpp_edge_of(ctx, first + static_cast<uint32_t>(j))->flags, MPP_LEVEL_REQUIRED);
        return status;
    }

    // A CAD edge's reference use, the first of a face that did not fail
    // (null: the key adds nothing), and the context edges of its line, with
    // the edge's tag and level.
    int reference_edges(const occurrence_list &uses, process_face_edge **reference_out, uint32_t *first,
                        int32_t *count)
    {
        const int32_t n = uses.count();
        process_face_edge *reference = nullptr;
        for (int32_t i = 1; i <= n && !reference; ++i) {
            process_face_edge *use = uses.use(i);
            if (!use) return -1;
            if (!face_failed(use->face)) reference = use;
        }
        *reference_out = reference;
        if (!reference) return 0;
        int32_t required = 0, tag = 0;
        int status = norvane_cad_edge_query_property(reference->edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED, &required);
        if (!status) status = norvane_cad_edge_get_tag(reference->edge, &tag);
        if (!status) status = add_tag(tag);
        if (status) return status;
        const bool imposed = (reference->flags & PROCESS_EDGE_IMPOSED) != 0;
        const uint32_t level = imposed ? 2 : (required ? 1 : 0);
        if (!reference->node_indices) return -1;
        return edges_of_line(reference->node_indices, reference->node_count, tag, level, imposed, first, count);
    }

    int cad_edge(int32_t key)
    {
        const occurrence_list uses{model, key};
        const int32_t n = uses.count();
        process_face_edge *reference = nullptr;
        uint32_t first = 0;
        int32_t count = 0;
        int status = reference_edges(uses, &reference, &first, &count);
        if (status || !reference) return status;
        status = edge_periodic_ids(reference, first, count);
        for (int32_t i = 1; i <= n && !status; ++i) {
            const process_face_edge *use = uses.use(i);
            if (!face_failed(use->face)) status = locate_use(use, use->coorientation == reference->coorientation, first, count);
        }
        for (int32_t i = 1; i <= n && !status; ++i) {
            const process_face_edge *use = uses.use(i);
            if (use->flags & PROCESS_EDGE_DCAD) {
                status = transfer_given(use, first, count);
                break;
            }
        }
        return status;
    }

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

    // Whether the CAD point is a CAD vertex of the model, in *present (0 or 1).
    int cad_vertex_present(int32_t point_id, int32_t *present)
    {
        norvane_cad_vertex *cad_vertex = nullptr;
        const int status = norvane_cad_get_vertex(model->cad, point_id, &cad_vertex);
        *present = cad_vertex ? 1 : 0;
        return status;
    }

    // locate_use's checks and the number of vertex and edge locations it
    // appends, added to the counts.
    int count_use(const process_face_edge *use, bool same, uint32_t first, int32_t count, int64_t *vertex_locations,
                  int64_t *edge_locations)
    {
        if (!use->node_indices || !use->dcm_data || !use->dcm_data->parameters) return -1;
        const int32_t *nodes = use->node_indices;
        const int32_t n = use->node_count;
        int32_t j = 0, present = 0;
        for (int32_t k = 0; k + 1 < n; ++k) {
            const int32_t a = nodes[k], b = nodes[k + 1];
            if (!node_in_range(a) || !node_in_range(b)) return -1;
            if (a == b) continue;
            if (j == 0) {
                if (const int status = cad_vertex_present(use->extremities[0], &present)) return status;
                *vertex_locations += present + 1;
            }
            ++*vertex_locations;
            if (j >= count) return -1;
            const mpp_edge &e = *mpp_edge_of(ctx, first + static_cast<uint32_t>(same ? j : count - 1 - j));
            const uint32_t va = static_cast<uint32_t>(a + 1), vb = static_cast<uint32_t>(b + 1);
            if (same ? (e.vertices[0] != va || e.vertices[1] != vb) : (e.vertices[0] != vb || e.vertices[1] != va))
                return -1;
            ++*edge_locations;
            ++j;
        }
        if (j > 0) {
            if (const int status = cad_vertex_present(use->extremities[1], &present)) return status;
            *vertex_locations += present;
        }
        return 0;
    }

    // Writes vertex location `index` (not yet in its vertex's list).
    void write_line_location(int32_t index, int32_t node, uint8_t kind, void *entity, double t)
    {
        mpp_vertex_location &loc = ctx->vertex_locations[index];
        loc = mpp_vertex_location{};
        loc.entity = entity;
        loc.params[0] = t;
        loc.vertex = static_cast<uint32_t>(node + 1);
        loc.kind = kind;
    }

    // A CAD vertex location at the node when the CAD point is a CAD vertex
    // of the model (the look-up succeeded when the uses were counted).
    void place_vertex_location(int32_t node, int32_t point_id, int32_t *index)
    {
        norvane_cad_vertex *cad_vertex = nullptr;
        (void)norvane_cad_get_vertex(model->cad, point_id, &cad_vertex);
        if (cad_vertex) write_line_location((*index)++, node, MPP_LOCATION_VERTEX, cad_vertex, 0.0);
    }

    // The locations of one use, as locate_use appends them, written from the
    // given indices on.
    int place_use(const process_face_edge *use, bool same, uint32_t first, int32_t count, int32_t *vertex_location,
                  int32_t *edge_location)
    {
        const int32_t *nodes = use->node_indices;
        const int32_t n = use->node_count;
        const double *parameters = use->dcm_data->parameters;
        int32_t j = 0;
        uint32_t newest = 0;  // the newest location of the segment's first node
        for (int32_t k = 0; k + 1 < n; ++k) {
            const int32_t a = nodes[k], b = nodes[k + 1];
            if (a == b) continue;
            if (j == 0) {
                place_vertex_location(a, use->extremities[0], vertex_location);
                newest = static_cast<uint32_t>(*vertex_location);
                write_line_location((*vertex_location)++, a, MPP_LOCATION_EDGE, use->edge, parameters[3 * k]);
            }
            const uint32_t la = newest, lb = static_cast<uint32_t>(*vertex_location);
            write_line_location((*vertex_location)++, b, MPP_LOCATION_EDGE, use->edge, parameters[3 * (k + 1)]);
            const uint32_t id = first + static_cast<uint32_t>(same ? j : count - 1 - j);
            if (const int status = mpp_edge_place_cad_edge_location(ctx, id, use->edge, same ? la : lb, same ? lb : la,
                                                                    (*edge_location)++))
                return status;
            newest = lb;
            ++j;
        }
        if (j > 0) place_vertex_location(nodes[n - 1], use->extremities[1], vertex_location);
        return 0;
    }

    int place_cad_edge(int32_t key)
    {
        const edge_plan &plan = edge_plans[key - 1];
        if (!plan.reference) return 0;
        const occurrence_list uses{model, key};
        const int32_t n = uses.count();
        int32_t vertex_location = plan.first_vertex_location, edge_location = plan.first_edge_location;
        for (int32_t i = 1; i <= n; ++i) {
            const process_face_edge *use = uses.use(i);
            if (face_failed(use->face)) continue;
            if (const int status = place_use(use, use->coorientation == plan.reference->coorientation, plan.first,
                                             plan.count, &vertex_location, &edge_location))
                return status;
        }
        return 0;
    }

    static int place_cad_edges_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        int first = 0;
        for (int32_t r = begin + 1; r <= end; ++r)
            if (const int status = b->place_cad_edge(r))
                if (!first) first = status;
        return first;
    }

    // The capacity that appending n records one by one from `count` leaves
    // (the growth of mpp_reserve_locations when full); -1 past the 32-bit
    // range.
    static int64_t capacity_after_appends(int32_t count, int32_t capacity, int64_t n)
    {
        int64_t grown = capacity;
        while (count + n > grown) {
            grown += std::max<int64_t>(grown / 10, 11);
            if (grown > INT32_MAX) return -1;
        }
        return grown;
    }

    // The first step for one key: reference_edges up to its context edges,
    // which it only counts.
    int plan_reference(int32_t key, edge_plan &plan)
    {
        const occurrence_list uses{model, key};
        const int32_t n = uses.count();
        const process_face_edge *reference = nullptr;
        for (int32_t i = 1; i <= n && !reference; ++i) {
            const process_face_edge *use = uses.use(i);
            if (!use) return -1;
            if (!face_failed(use->face)) reference = use;
        }
        if (!reference) return 0;
        int32_t required = 0;
        int status = norvane_cad_edge_query_property(reference->edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED, &required);
        if (!status) status = norvane_cad_edge_get_tag(reference->edge, &plan.tag);
        if (status) return status;
        plan.imposed = (reference->flags & PROCESS_EDGE_IMPOSED) != 0;
        plan.level = plan.imposed ? 2 : (required ? 1 : 0);
        if (!reference->node_indices) return -1;
        const int32_t *nodes = reference->node_indices;
        int32_t count = 0;
        for (int32_t k = 0; k + 1 < reference->node_count; ++k) {
            if (!node_in_range(nodes[k]) || !node_in_range(nodes[k + 1])) return -1;
            if (nodes[k] != nodes[k + 1]) ++count;
        }
        plan.reference = reference;
        plan.count = count;
        return 0;
    }

    static int plan_references_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        for (int32_t r = begin; r < end; ++r) b->edge_plans[r].status = b->plan_reference(r + 1, b->edge_plans[r]);
        return 0;
    }

    // The third step for one key: its context edges written from its first
    // id on, as edges_of_line appends them, and its uses counted.
    int plan_uses(int32_t key, edge_plan &plan)
    {
        const process_face_edge *reference = plan.reference;
        if (!reference) return 0;
        const int32_t *nodes = reference->node_indices;
        uint32_t id = plan.first;
        for (int32_t k = 0; k + 1 < reference->node_count; ++k) {
            if (nodes[k] == nodes[k + 1]) continue;
            mpp_edge &e = *mpp_edge_of(ctx, id++);
            e.vertices[0] = static_cast<uint32_t>(nodes[k] + 1);
            e.vertices[1] = static_cast<uint32_t>(nodes[k + 1] + 1);
            e.tag = static_cast<uint32_t>(plan.tag);
            mpp_set_level(&e.flags, plan.level);
        }
        const occurrence_list uses{model, key};
        const int32_t n = uses.count();
        for (int32_t i = 1; i <= n; ++i) {
            const process_face_edge *use = uses.use(i);
            if (face_failed(use->face)) continue;
            if (const int status = count_use(use, use->coorientation == reference->coorientation, plan.first,
                                             plan.count, &plan.vertex_locations, &plan.edge_locations))
                return status;
        }
        return 0;
    }

    static int plan_uses_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        for (int32_t r = begin; r < end; ++r) b->edge_plans[r].status = b->plan_uses(r + 1, b->edge_plans[r]);
        return 0;
    }

    // The first steps: the keys before the first failing one planned in
    // *planned, the failure's status returned.
    int plan_cad_edges(int32_t keys, int32_t *planned, int64_t *vertex_end, int64_t *edge_end)
    {
        const int32_t chunks = nv_chunk_count(keys, key_chunk_items, node_max_chunks);
        (void)nv_parallel_ranges(threads, keys, chunks, plan_references_range, this);  // never fails
        int status = 0;
        int64_t edges = ctx->edge_count;
        int32_t n = 0;
        for (; n < keys; ++n) {
            edge_plan &plan = edge_plans[n];
            if ((status = plan.status)) break;
            if (!plan.reference) continue;
            if ((status = add_tag(plan.tag))) break;
            plan.first = static_cast<uint32_t>(edges + 1);
            edges += plan.count;
        }
        // The context edges take the capacity that their one-by-one appends
        // would leave.
        const int64_t edge_room = capacity_after_appends(ctx->edge_count, ctx->edge_capacity, edges - ctx->edge_count);
        if (edge_room < 0) return status ? status : -5;
        if (edge_room != ctx->edge_capacity)
            if (const int grown = mpp_resize_entities(ctx, ctx->vertex_capacity, static_cast<int32_t>(edge_room),
                                                      ctx->element_capacity))
                return status ? status : grown;
        (void)nv_parallel_ranges(threads, n, nv_chunk_count(n, key_chunk_items, node_max_chunks), plan_uses_range,
                                 this);  // never fails
        ctx->edge_count = static_cast<int32_t>(edges);
        for (int32_t r = 0; r < n; ++r) {
            edge_plan &plan = edge_plans[r];
            if (plan.status) {
                *planned = r;
                return plan.status;
            }
            if (!plan.reference) continue;
            plan.first_vertex_location = static_cast<int32_t>(*vertex_end);
            plan.first_edge_location = static_cast<int32_t>(*edge_end);
            *vertex_end += plan.vertex_locations;
            *edge_end += plan.edge_locations;
            if (*vertex_end > INT32_MAX || *edge_end > INT32_MAX) {
                *planned = r;
                return -5;
            }
            if (plan.imposed)
                for (int32_t j = 0; j < plan.count; ++j) raise_ends(plan.first + static_cast<uint32_t>(j));
        }
        *planned = n;
        return status;
    }

    int make_cad_edges_on_threads(int32_t keys)
    {
        edge_plans = static_cast<edge_plan *>(norvane_malloc(sizeof(edge_plan) * static_cast<size_t>(keys)));
        if (!edge_plans) return -5;
        for (int32_t r = 0; r < keys; ++r) new (&edge_plans[r]) edge_plan();
        const int32_t vertex_first = ctx->vertex_location_count, edge_first = ctx->edge_location_count;
        int64_t vertex_end = vertex_first, edge_end = edge_first;
        int32_t planned = 0;
        const int status = plan_cad_edges(keys, &planned, &vertex_end, &edge_end);
        // The keys before a failing one still add their locations first: the
        // status is the first failing key's, in key order.
        const int64_t vertex_room = capacity_after_appends(vertex_first, ctx->vertex_location_capacity, vertex_end - vertex_first);
        const int64_t edge_room = capacity_after_appends(edge_first, ctx->edge_location_capacity, edge_end - edge_first);
        if (vertex_room < 0 || edge_room < 0) return status ? status : -5;
        if (const int grown = mpp_resize_locations(ctx, static_cast<int32_t>(vertex_room), static_cast<int32_t>(edge_room),
                                                   ctx->element_location_capacity))
            return status ? status : grown;
        if (const int placed = nv_parallel_ranges(threads, planned, nv_chunk_count(planned, key_chunk_items, node_max_chunks),
                                                  place_cad_edges_range, this))
            return placed;
        if (status) return status;
        for (int32_t i = vertex_first; i < vertex_end; ++i) {
            mpp_vertex *v = mpp_vertex_of(ctx, ctx->vertex_locations[i].vertex);
            if (const int grown = append_location(v, static_cast<uint32_t>(i))) return grown;
        }
        ctx->vertex_location_count = static_cast<int32_t>(vertex_end);
        ctx->edge_location_count = static_cast<int32_t>(edge_end);
        return 0;
    }

    int make_cad_edges()
    {
        const int32_t keys = model->edge_faces ? model->edge_faces->keys->count : 0;
        if (threads >= 2 && keys > 0 && !periodicity && !model->dcad) return make_cad_edges_on_threads(keys);
        for (int32_t r = 1; r <= keys; ++r)
            if (const int status = cad_edge(r)) return status;
        return 0;
    }

    // ---- 8. Wires ----------------------------------------------------------------

    // A wire's given discretization: every node at level 3, the interior
    // ones with the tag of their discretization vertex.
    int wire_given(const process_wire *wire)
    {
        if (!model->dcad || !(wire->flags & PROCESS_WIRE_DCAD)) return 0;
        norvane_dcad_wire_discretization *disc = nullptr;
        int status = norvane_dcad_query_wire_discretization(model->dcad, wire->wire, &disc);
        if (status || !disc) return status;
        int32_t n = 0, start_ghost = 0;
        status = norvane_dcad_wire_discretization_get_vertex_count(disc, &n);
        if (!status) status = norvane_dcad_wire_discretization_query_property(disc, NORVANE_DCAD_PROPERTY_START_GHOST, &start_ghost);
        const int32_t shift = start_ghost ? 0 : 1;
        for (int32_t k = 0; k < wire->node_count && !status; ++k) {
            mpp_vertex *v = vertex(wire->node_indices[k]);
            mpp_set_level(&v->flags, MPP_LEVEL_REQUIRED);
            if (k == 0 || k == wire->node_count - 1) continue;
            int32_t tag = 0;
            status = given_tag(disc, n, k + shift, norvane_dcad_wire_discretization_get_vertex_tag, &tag);
            if (!status) {
                v->tag = static_cast<uint32_t>(tag);
                status = add_tag(tag);
            }
        }
        return status;
    }

    int wire(const process_wire *wire)
    {
        if (!wire->node_indices) return 0;
        if (!wire->dcm_data || !wire->dcm_data->parameters) return -1;
        int32_t tag = 0;
        int status = norvane_cad_wire_get_tag(wire->wire, &tag);
        if (!status) status = add_tag(tag);
        const bool imposed = (wire->flags & PROCESS_WIRE_IMPOSED) != 0;
        uint32_t first = 0;
        int32_t count = 0;
        if (!status)
            status = edges_of_line(wire->node_indices, wire->node_count, tag, imposed ? 2 : 0, imposed, &first, &count);
        if (!status && model->dcad && (wire->flags & PROCESS_WIRE_DCAD)) {
            status = wire_given(wire);
            for (int32_t j = 0; j < count && !status; ++j)
                mpp_set_level(&mpp_edge_of(ctx, first + static_cast<uint32_t>(j))->flags, MPP_LEVEL_REQUIRED);
        }
        if (status) return status;
        const double *parameters = wire->dcm_data->parameters;
        auto locate = [&](int32_t node, int32_t k) {
            return mpp_vertex_add_wire_location(ctx, static_cast<uint32_t>(node + 1), wire->wire, parameters[k]);
        };
        auto link = [&](int32_t j, uint32_t la, uint32_t lb) {
            if (j >= count) return -1;
            return mpp_edge_add_wire_location(ctx, first + static_cast<uint32_t>(j), wire->wire, la, lb);
        };
        return walk_line(wire->node_indices, wire->node_count, wire->extremities, locate, link);
    }

    int make_wires()
    {
        for (int32_t w = 0; w < model->wire_count; ++w)
            if (const int status = wire(model->wires[w])) return status;
        return 0;
    }

    // ---- 9. Elements -------------------------------------------------------------

    int32_t made = 0;  // elements made so far

    // Appends an element; its id.
    uint32_t add_element(const int32_t *vertices, int n, int32_t tag, uint32_t periodic_id)
    {
        mpp_element &el = ctx->elements[made++];
        for (int i = 0; i < n; ++i) el.vertices[i] = static_cast<uint32_t>(vertices[i]);
        el.vertex_count = static_cast<uint8_t>(n);
        el.tag = static_cast<uint32_t>(tag);
        el.periodic_id = periodic_id;
        ctx->max_element_periodic_id = std::max(ctx->max_element_periodic_id, static_cast<int32_t>(periodic_id));
        return static_cast<uint32_t>(made);
    }

    // The periodic id base of the face's class (the elements made before its
    // first face), -1 when the face has no class or its mesh is not the
    // class's shared one (a face meshed on its own shares no element with
    // the other faces of its class).
    int32_t face_class_base_of(const process_face *face)
    {
        if (!periodicity || !(face->flags & PROCESS_FACE_PERIODIC_MESH)) return -1;
        int32_t c = 0;
        if (!int_map_find(periodicity->face_class, face->id, &c) || c < 1 || c > periodicity->face_class_count)
            return -1;
        if (face_class_base[c] < 0) face_class_base[c] = made;
        return face_class_base[c];
    }

    // The kept corners of the face's e-th mesh element in the output's
    // orientation with their face locations: their number (0 for a
    // degenerate element), -1 for a bad record.
    int kept_corners(const process_face *face, const uint32_t *table, int32_t e, int32_t corners[4],
                     uint32_t corner_locations[4]) const
    {
        const face_mesh_store &store = face->mesh_store;
        const int32_t *record = store.elements + 6 * e;
        const int n = record[0];
        if (n != 3 && n != 4) return -1;
        int32_t v[4] = {0, 0, 0, 0};
        uint32_t loc[4] = {0, 0, 0, 0};
        for (int i = 0; i < n; ++i) {
            const int32_t local = record[1 + i];
            if (local < 1 || local > store.node_count) return -1;
            v[i] = face->node_indices[local - 1] + 1;
            loc[i] = table[local - 1];
        }
        if (face->orientation == -1) {
            std::reverse(v, v + n);
            std::reverse(loc, loc + n);
        }
        int positions[4] = {0, 1, 2, 3};
        const int kept = n == 3 ? ((v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) ? 0 : 3)
                                : quad_kept_corners(v, positions);
        for (int i = 0; i < kept; ++i) corners[i] = v[positions[i]], corner_locations[i] = loc[positions[i]];
        return kept;
    }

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

    int count_face_elements(int32_t f)
    {
        const process_face *face = model->faces[f];
        face_elements &out = face_fill[f];
        if (face_failed(face)) return 0;
        const uint32_t *table = face_locations[f];
        int32_t corners[4];
        uint32_t corner_locations[4];
        for (int32_t e = 0; e < face->mesh_store.kept_element_count; ++e) {
            const int kept = kept_corners(face, table, e, corners, corner_locations);
            if (kept < 0) {
                out.status = kept;
                return 0;
            }
            if (kept == 0) continue;
            ++out.elements;
            out.locations += kept == 4 ? 2 : 1;
        }
        return 0;
    }

    int place_face_elements(int32_t f)
    {
        const process_face *face = model->faces[f];
        face_elements &out = face_fill[f];
        if (face_failed(face) || out.elements == 0) return 0;
        const uint32_t *table = face_locations[f];
        int32_t element = out.first_element, location = out.first_location, k = 0;
        for (int32_t e = 0; e < face->mesh_store.kept_element_count; ++e) {
            int32_t corners[4];
            uint32_t corner_locations[4];
            const int kept = kept_corners(face, table, e, corners, corner_locations);
            if (kept <= 0) continue;
            ++k;
            const uint32_t periodic_id = out.base >= 0 ? static_cast<uint32_t>(out.base + k) : 0u;
            mpp_element &el = ctx->elements[element++];
            for (int i = 0; i < kept; ++i) el.vertices[i] = static_cast<uint32_t>(corners[i]);
            el.vertex_count = static_cast<uint8_t>(kept);
            el.tag = static_cast<uint32_t>(out.tag);
            el.periodic_id = periodic_id;
            out.max_periodic_id = std::max(out.max_periodic_id, static_cast<int32_t>(periodic_id));
            const uint32_t id = static_cast<uint32_t>(element);
            int status = mpp_element_place_face_location(ctx, id, out.info, corner_locations, location++);
            if (!status && kept == 4) {
                const uint32_t second[3] = {corner_locations[0], corner_locations[2], corner_locations[3]};
                status = mpp_element_place_face_location(ctx, id, out.info, second, location++);
                out.quads = true;
            }
            if (status) return status;
        }
        return 0;
    }

    static int count_faces_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        for (int32_t f = begin; f < end; ++f) b->count_face_elements(f);
        return 0;
    }

    static int place_faces_range(void *argument, int32_t, int32_t begin, int32_t end)
    {
        auto *b = static_cast<builder *>(argument);
        int first = 0;
        for (int32_t f = begin; f < end; ++f)
            if (const int status = b->place_face_elements(f))
                if (!first) first = status;
        return first;
    }

    // The elements of the faces: counted on ranges of faces, given their
    // ranges, tags, class bases and face records in face order, placed on
    // ranges of faces.
    int face_elements_all()
    {
        const int32_t faces = model->face_count;
        face_fill = static_cast<face_elements *>(norvane_malloc(sizeof(face_elements) * static_cast<size_t>(faces > 0 ? faces : 1)));
        if (!face_fill) return -5;
        for (int32_t f = 0; f < faces; ++f) new (&face_fill[f]) face_elements();
        const int32_t chunks = std::max(faces, 1);
        if (const int status = nv_parallel_ranges(threads, faces, chunks, count_faces_range, this)) return status;
        // The element locations take the room that the faces' counts and
        // the polygonal faces need (the later passes grow it when they add).
        int64_t needed = model->polygonal_face_count;
        for (int32_t f = 0; f < faces; ++f)
            if (!face_failed(model->faces[f])) needed += face_fill[f].locations;
        if (const int status = mpp_reserve_locations(ctx, 0, 0, static_cast<int32_t>(std::min<int64_t>(needed, INT32_MAX / 2))))
            return status;
        int64_t location = ctx->element_location_count;
        for (int32_t f = 0; f < faces; ++f) {
            const process_face *face = model->faces[f];
            if (face_failed(face)) continue;
            face_elements &out = face_fill[f];
            if (const int status = norvane_cad_face_get_tag(face->face, &out.tag)) return status;
            if (out.status) return out.status;
            out.base = face_class_base_of(face);
            out.first_element = made;
            out.first_location = static_cast<int32_t>(location);
            if (out.elements > 0) {
                int status = 0;
                out.info = mpp_face_info_of(ctx, face->face, &status);
                if (!out.info) return status;
            }
            if (static_cast<int64_t>(made) + out.elements > ctx->element_capacity ||
                location + out.locations > ctx->element_location_capacity)
                return -1;
            made += out.elements;
            location += out.locations;
        }
        // The faces' elements take their location lists in one block.
        if (!ctx->element_list_block)
            if (const int status = mpp_reserve_element_list_block(ctx, made)) return status;
        int status = nv_parallel_ranges(threads, faces, chunks, place_faces_range, this);
        for (int32_t f = 0; f < faces; ++f) {
            ctx->max_element_periodic_id = std::max(ctx->max_element_periodic_id, face_fill[f].max_periodic_id);
            if (face_fill[f].quads) ctx->mode_flags |= MPP_HAS_QUADS;
        }
        ctx->element_location_count = static_cast<int32_t>(location);
        return status;
    }

    int make_elements()
    {
        if (const int status = face_elements_all()) return status;
        for (int32_t p = 0; p < model->polygonal_face_count; ++p) {
            const process_polygonal_face *face = model->polygonal_faces[p];
            int32_t tag = 0;
            if (const int status = norvane_cad_polygonal_face_get_tag(face->polygonal_face, &tag)) return status;
            int32_t corners[4];
            const int n = face->side_count == 3 ? 3 : 4;
            for (int i = 0; i < n; ++i) corners[i] = face->vertex_indices[i] + 1;
            const uint32_t id = add_element(corners, n, tag, 0);
            mpp_set_level(&mpp_element_of(ctx, id)->flags, MPP_LEVEL_REQUIRED);
            if (const int status = mpp_element_add_polygonal_face_location(ctx, id)) return status;
        }
        ctx->element_count = made;
        return 0;
    }

    // ---- 10. Tag system ------------------------------------------------------------

    int make_tag_system()
    {
        norvane_tag_system *own = nullptr;
        if (const int status = norvane_cad_get_tag_system(model->cad, &own)) return status;
        if (own) {
            ctx->tag_system = norvane_tag_system_clone(own);
            return ctx->tag_system ? 0 : -5;
        }
        ctx->tag_system = norvane_tag_system_new(tags->count + tags_extra);
        if (!ctx->tag_system) return -5;
        for (int32_t e = 1; e <= tags->count; ++e)
            if (const int status = norvane_tag_system_add_base_tag(ctx->tag_system, tags->keys[e])) return status;
        return 0;
    }

    // ---- 11. Callbacks, values and options ----------------------------------------

    uint32_t option_bits() const
    {
        const norvane_tarnel_session *s = session;
        const struct {
            bool on;
            uint32_t bit;
        } options[] = {
            {s->optimisation != 0, MPP_OPTIMISATION},
            {s->force_bad_surface_element_removal != 0, MPP_REMOVE_SLIVERS},
            {s->remove_tiny_edges != 0, MPP_REMOVE_TINY_EDGES},
            {s->optimise_tiny_edges != 0, MPP_OPTIMISE_TINY_EDGES},
            {s->tiny_edge_respect_geometry != 0, MPP_TINY_EDGE_RESPECT_GEOMETRY},
            {true, MPP_BUILDER_MARK},
            {s->correct_surface_intersections != 0, MPP_CORRECT_INTERSECTIONS},
            {s->split_overconstrained_surface_elements != 0, MPP_SPLIT_OVERCONSTRAINED},
            {s->tiny_edge_avoid_surface_intersections != 0, MPP_TINY_EDGE_AVOID_INTERSECTIONS},
            {s->respect_topology != 0, MPP_RESPECT_REQUIRED},
            {s->respect_geometry != 0, MPP_RESPECT_GEOMETRY},
            {s->respect_tags != 0, MPP_RESPECT_TAGS},
            {s->clear_required_entities != 0, MPP_CLEAR_REQUIRED},
            {s->clear_tags != 0, MPP_CLEAR_TAGS},
            {s->create_tag_on_collision != 0, MPP_TAG_ON_COLLISION},
            {s->propagate_tag_on_collapse != 0, MPP_PROPAGATE_TAG_ON_COLLAPSE},
            {s->metric == 1, MPP_ANISOTROPIC},
            {s->jacobian_rectification_split_quadrangle != 0, MPP_JACOBIAN_SPLIT_QUADS},
            {s->jacobian_rectification_respect_geometry != 0, MPP_JACOBIAN_RESPECT_GEOMETRY},
            {s->rectify_jacobian != 0, MPP_CORRECT_JACOBIAN},
            {std::strcmp(process->element_type, "q1.1") == 0, MPP_FULL_QUAD},
        };
        uint32_t bits = 0;
        for (const auto &o : options)
            if (o.on) bits |= o.bit;
        return bits;
    }

    int set_values()
    {
        const norvane_tarnel_session *s = session;
        if (s->split_overconstrained_surface_elements &&
            (s->overconstrained_surface_element_threshold_angle < 0.0 ||
             s->overconstrained_surface_element_threshold_angle > max_overconstrained_angle)) {
            tarnel_message(session, 0, "Unvalid argument for overconstrained element angle\n");
            return -1;
        }
        ctx->message_callback = s->message_callback;
        ctx->message_user_data = s->message_user_data;
        if (!ctx->message_callback)
            norvane_context_get_message_callback(s->context, &ctx->message_callback, &ctx->message_user_data);
        ctx->interrupt_callback = s->interrupt_callback;
        ctx->interrupt_user_data = s->interrupt_user_data;
        if (!ctx->interrupt_callback)
            norvane_context_get_interrupt_callback(s->context, &ctx->interrupt_callback, &ctx->interrupt_user_data);
        ctx->message_code_base = MPP_MESSAGE_CODE_BASE;
        ctx->negative_code_base = MPP_MESSAGE_CODE_BASE;

        ctx->option_flags |= option_bits();
        const uint32_t modes[][2] = {{s->use_absolute_jacobian != 0, MPP_ABSOLUTE_JACOBIAN},
                                     {s->use_scaled_jacobian != 0, MPP_SCALED_JACOBIAN},
                                     {s->valid != 0, MPP_VALID},
                                     {(s->flags & TARNEL_FLAG_DEBUG) != 0, MPP_DEBUG}};
        for (const auto &m : modes)
            if (m[0]) ctx->mode_flags |= m[1];

        ctx->overconstrained_angle = s->overconstrained_surface_element_threshold_angle * input_pi / 180.0;
        // The absolute length when above 0, else the relative one when above
        // 0; a length given as 0 (the other form then being -1) is 0: off.
        auto absolute = [&](double length, double relative) {
            return length > 0.0 ? length : relative > 0.0 ? relative * model->diagonal : 0.0;
        };
        ctx->tiny_edge_length = absolute(s->tiny_edge_length, s->tiny_edge_length_relative);
        ctx->tiny_edge_optimisation_length =
            absolute(s->tiny_edge_optimisation_length, s->tiny_edge_optimisation_length_relative);
        if (ctx->tiny_edge_optimisation_length < ctx->tiny_edge_length) ctx->option_flags &= ~MPP_OPTIMISE_TINY_EDGES;
        ctx->sliver_ratio = s->bad_surface_element_aspect_ratio > 0.0 ? 1.0 / s->bad_surface_element_aspect_ratio : 0.0;
        ctx->anisotropy_factor = s->anisotropic_ratio > 0.0 ? 1.0 / s->anisotropic_ratio : 0.0;
        ctx->absolute_jacobian_threshold = s->absolute_jacobian_threshold_value;
        ctx->scaled_jacobian_threshold = s->scaled_jacobian_threshold_value;
        ctx->element_order = s->element_order;
        ctx->trace_level = s->workspace ? s->workspace->tvsenv.verb : 0;
        ctx->progress_start = std::floor(process->progress_end);
        ctx->progress_end = progress_done;
        ctx->intersection_budget =
            std::max(s->meshing_seconds, minimal_budget_seconds) * s->surface_intersections_processing_max_cost;
        return 0;
    }

    int run()
    {
        periodicity = (model->flags & PROCESS_CAD_PERIODIC) ? model->periodicity : nullptr;
        if (periodicity) {
            node_ids = periodicity->node_periodic_id;
            if (!node_ids) return -1;
        }
        int status = set_values();
        if (status) return status;
        threads = ctx->thread_count = tarnel_passes_thread_count(process->params);
        count_sizes();
        if (!status) status = make_arrays();
        if (!status) status = make_vertices();
        if (!status) status = make_face_locations();
        if (!status) status = make_cad_edges();
        if (!status) status = make_wires();
        if (!status) status = make_elements();
        if (!status) status = make_tag_system();
        return status;
    }
};

}  // namespace

int32_t tarnel_passes_thread_count(const tarnel_process_params *params)
{
    return nv_at_most_hardware_threads(params ? std::max(params->max_number_of_threads, 0) : 0);
}

int tarnel_mpp_input_from_model(norvane_tarnel_session *session, mpp_context *ctx)
{
    if (!session || !ctx || !session->process || !session->process->cad_model) return -1;
    builder b{session, ctx, session->process, session->process->cad_model};
    return b.run();
}

int tarnel_mpp_input_from_process(norvane_tarnel_session *session, mpp_context *ctx)
{
    if (!session || !ctx || !session->process || !session->process->cad_model) return -1;
    tarnel_process_cad *model = session->process->cad_model;
    if (session->flags & TARNEL_FLAG_DEBUG) {
        char prefix[TARNEL_DEBUG_DIRECTORY_MAX + 16];
        const int n = std::snprintf(prefix, sizeof prefix, "%s%s", session->debug_directory, model_dump_stem);
        if (n < 0 || static_cast<size_t>(n) >= sizeof prefix) return -1;
        if (const int status = write_model_mesh(model, prefix)) return status;
    }
    if ((model->flags & PROCESS_CAD_PERIODIC) && model->periodicity)
        if (const int status = periodic_node_correspondence(model)) return status;
    return tarnel_mpp_input_from_model(session, ctx);
}
