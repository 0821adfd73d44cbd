// The post-processing context built from the process CAD model that the
// meshing driver left (the default path): the builder's state, sizes,
// arrays, vertices and face locations, and the run of its steps.
#include "driver/mpp_input_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "driver/face_stage.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"

namespace {

// Name of the model mesh dumped in the debug directory (".mesh" added).
const char *const model_dump_stem = "/tmg_bmpp";

}  // namespace

namespace mpp_input {

builder::~builder()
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

int builder::add_tag(int32_t tag)
{
    if (tag == 0) return 0;
    return int_hash_insert(tags, tag) ? 0 : -5;
}

// The node's periodic id (0 without one), kept as the largest when it
// is.
uint32_t builder::node_periodic_id(int32_t node)
{
    if (!node_ids) return 0;
    const int32_t id = node_ids[node];
    ctx->max_vertex_periodic_id = std::max(ctx->max_vertex_periodic_id, id);
    return id > 0 ? static_cast<uint32_t>(id) : 0;
}

// ---- Sizes ------------------------------------------------------------------------------

void builder::count_sizes()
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

// ---- Arrays -----------------------------------------------------------------------------

// The coordinates of nodes [begin, end) into their vertices (the first
// writes into the vertex array, on ranges of nodes).
int builder::copy_coordinates_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *b = static_cast<builder *>(argument);
    for (int32_t i = begin; i < end; ++i)
        std::memcpy(b->ctx->vertices[i].xyz, b->model->node_coordinates + 3 * i, 3 * sizeof(double));
    return 0;
}

int builder::make_arrays()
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
    visited = nv_zeroed_array<uint8_t>(threads, model->node_count);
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

// ---- Vertices ---------------------------------------------------------------------------

// The first visit of a node: its tag, level 3 when required, and (in the
// face phases) its periodic id.
int builder::visit(int32_t node, int32_t tag, bool required, bool periodic, bool mark)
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

int builder::vertices_of_edge_uses(const process_face *face)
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

int builder::vertices_of_face(const process_face *face)
{
    int status = vertices_of_edge_uses(face);
    for (int32_t k = 0; k < face->point_count && !status; ++k) {
        int32_t tag = 0;
        status = norvane_cad_point_get_tag(face->points[k]->point, &tag);
        if (!status) status = visit(face->points[k]->vertex_index, tag, false, true, true);
    }
    return status;
}

int builder::vertices_generated(int32_t f)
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

int builder::vertices_generated_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *b = static_cast<builder *>(argument);
    int first = 0;
    for (int32_t f = begin; f < end; ++f)
        if (const int status = b->vertices_generated(f))
            if (!first) first = status;
    return first;
}

int builder::all_vertices_generated()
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

int builder::vertices_of_wire(const process_wire *wire)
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

int builder::vertices_of_polygonal_face(const process_polygonal_face *face)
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

void builder::free_visit_tables()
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
void builder::offer_visit(int32_t node, uint32_t number)
{
    nv_lower_nonzero(&first_visit[node], number);
}

// The second step for face f: its CAD queries kept, its visits offered;
// the first failure as vertices_of_face meets it.
int builder::offer_face_visits(int32_t f)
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

int builder::offer_visits_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *b = static_cast<builder *>(argument);
    for (int32_t f = begin; f < end; ++f) b->visit_faces[f].status = b->offer_face_visits(f);
    return 0;
}

// A first visit as `visit` makes it, but the tag kept out of the tag set.
void builder::make_first_visit(int32_t node, int32_t tag, bool required, int32_t *largest_id)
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
void builder::make_face_first_visits(int32_t f)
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

int builder::first_visits_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *b = static_cast<builder *>(argument);
    for (int32_t f = begin; f < end; ++f) b->make_face_first_visits(f);
    return 0;
}

// The tags of the first visits into the tag set, in visit order (only
// the ends of the uses and the points have tags).
int builder::add_first_visit_tags()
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
bool builder::vertices_of_faces_on_threads(int *status)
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
    first_visit = nv_zeroed_array<uint32_t>(threads, model->node_count);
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

int builder::make_vertices()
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

// ---- Face locations ---------------------------------------------------------------------

// The first face of a node gives its list the room for every location
// that the input appends to it, so that each list is allocated once
// (clamped to the largest count: the append beyond it then fails as it
// would have).
int builder::reserve_vertex_locations(int32_t node)
{
    mpp_vertex *v = vertex(node);
    const int64_t room = static_cast<int64_t>(node_face_uses[node]) + node_line_locations[node];
    return mpp_vertex_reserve_locations(
        v, static_cast<int32_t>(std::min<int64_t>(room, largest_location_count - v->location_count)));
}

// Appends location `index` to the vertex's list, which grows only when
// it has no room left.
int builder::append_location(mpp_vertex *v, uint32_t index)
{
    if (v->location_count >= v->location_capacity || v->location_count == largest_location_count)
        if (const int status = mpp_vertex_grow_location_list(v)) return status;
    v->locations[v->location_count++] = index;
    return 0;
}

// Appends the face location of the face's k-th node to its vertex (the
// level of an embedded node raised to required); the list grows only
// when it has no room left.
int builder::append_face_location(const process_face *face, int32_t f, int32_t k)
{
    const face_mesh_store &store = face->mesh_store;
    mpp_vertex *v = vertex(face->node_indices[k]);
    if (const int status = append_location(v, static_cast<uint32_t>(face_first_location[f] + k))) return status;
    if (k >= store.boundary_node_count && k < store.boundary_node_count + store.embedded_node_count)
        mpp_set_level(&v->flags, MPP_LEVEL_REQUIRED);
    return 0;
}

int builder::face_locations_of(int32_t f)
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

int builder::face_locations_range(void *argument, int32_t, int32_t begin, int32_t end)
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
int builder::count_face_nodes(int32_t f)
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
int builder::count_face_nodes_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *b = static_cast<builder *>(argument);
    for (int32_t f = begin; f < end; ++f) b->face_first_location[f] = b->count_face_nodes(f);
    return 0;
}

// The faces' ranges and the face nodes of every node; -1 for a node
// table shorter than the mesh or a node out of range.  On several
// threads the faces count their nodes on ranges of faces, and the
// first failing face in face order gives the status.
int builder::count_face_locations(int64_t *total)
{
    const int32_t faces = model->face_count;
    face_first_location = zeroed<int32_t>(faces);
    face_shared_end = zeroed<int32_t>(faces);
    node_face_uses = nv_zeroed_array<int32_t>(threads, model->node_count);
    node_first_face = nv_zeroed_array<int32_t>(threads, model->node_count);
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
int32_t builder::cad_vertex_count(int32_t point_id)
{
    norvane_cad_vertex *cad_vertex = nullptr;
    return norvane_cad_get_vertex(model->cad, point_id, &cad_vertex) == 0 && cad_vertex ? 1 : 0;
}

// Counts the vertex locations that walk_line appends along a line mesh
// (a node out of range ends the count: the walk refuses the line); with
// atomic additions when the lines are counted on several threads.
template <bool Atomic>
void builder::count_line(const int32_t *nodes, int32_t n, const int32_t extremities[2])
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
void builder::count_key_lines(int32_t begin, int32_t end)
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

int builder::count_key_lines_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    static_cast<builder *>(argument)->count_key_lines<true>(begin, end);
    return 0;
}

// The vertex locations that the CAD edges' uses, the wires and the
// polygonal faces append, per node; the CAD edges' uses on ranges of
// keys on several threads (the counts are sums: the same in any order).
int builder::count_line_locations()
{
    node_line_locations = nv_zeroed_array<int32_t>(threads, model->node_count);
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

int builder::make_face_locations()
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

// ---- Run --------------------------------------------------------------------------------

int builder::run()
{
    periodicity = (model->flags & PROCESS_CAD_PERIODIC) ? model->periodicity : nullptr;
    if (periodicity) {
        node_ids = periodicity->node_periodic_id;
        if (!node_ids) return -1;
    }
    threads = ctx->thread_count = tarnel_process_thread_count(process);
    count_sizes();
    int status = make_arrays();
    if (!status) status = make_vertices();
    if (!status) status = make_face_locations();
    if (!status) status = make_cad_edges();
    if (!status) status = make_wires();
    if (!status) status = make_elements();
    if (!status) status = make_tag_system();
    return status;
}

}  // namespace mpp_input

int tarnel_mpp_input_prepare(tarnel_process *process, const char *debug_directory)
{
    if (!process || !process->cad_model) return -1;
    tarnel_process_cad *model = process->cad_model;
    if (debug_directory) {
        char prefix[TARNEL_DEBUG_DIRECTORY_MAX + 16];
        const int n = std::snprintf(prefix, sizeof prefix, "%s%s", debug_directory, model_dump_stem);
        if (n < 0 || static_cast<size_t>(n) >= sizeof prefix) return -1;
        if (const int status = write_model_mesh(model, prefix)) return status;
    }
    if ((model->flags & PROCESS_CAD_PERIODIC) && model->periodicity)
        if (const int status = periodic_node_correspondence(model)) return status;
    return 0;
}

int tarnel_mpp_input_fill(tarnel_process *process, mpp_context *ctx)
{
    if (!process || !ctx || !process->cad_model) return -1;
    mpp_input::builder b{ctx, process, process->cad_model};
    return b.run();
}
