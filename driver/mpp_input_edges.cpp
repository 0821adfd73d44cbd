// The post-processing input's CAD edges and wires: their line meshes become
// context edges, with the vertex and edge locations along them.
#include "driver/mpp_input_internal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/tags.h"

namespace mpp_input {

// ---- Locations along a line mesh --------------------------------------------------------

uint32_t builder::newest_location(int32_t node)
{
    const mpp_vertex *v = vertex(node);
    return v->locations[v->location_count - 1];
}

// A CAD vertex location at the node when the CAD point is a CAD vertex of
// the model: one for every edge use that ends there, so that the
// locations of a corner follow its edge uses.
int builder::vertex_location_at(int32_t node, int32_t point_id)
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
int builder::walk_line(const int32_t *nodes, int32_t n, const int32_t extremities[2], Locate &&locate, Link &&link)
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

// ---- CAD edges --------------------------------------------------------------------------

// Appends a context edge; its id, 0 when memory runs out.
uint32_t builder::add_edge(int32_t a, int32_t b, int32_t tag, uint32_t level)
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
void builder::raise_ends(uint32_t edge)
{
    for (uint32_t v : mpp_edge_of(ctx, edge)->vertices) mpp_raise_level(&mpp_vertex_of(ctx, v)->flags, 2);
}

// The context edges of the line mesh's segments with two different end
// nodes: the first id in *first and their number in *count.
int builder::edges_of_line(const int32_t *nodes, int32_t n, int32_t tag, uint32_t level, bool imposed, uint32_t *first,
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
int builder::edge_periodic_ids(const process_face_edge *reference, uint32_t first, int32_t count)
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
int builder::locate_use(const process_face_edge *use, bool same, uint32_t first, int32_t count)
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
int builder::given_tag(Disc *disc, int32_t count, int32_t index, TagOf &&tag_of, int32_t *tag)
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
int builder::transfer_given(const process_face_edge *use, uint32_t first, int32_t count)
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
int builder::reference_edges(const occurrence_list &uses, process_face_edge **reference_out, uint32_t *first,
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

int builder::cad_edge(int32_t key)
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

// Whether the CAD point is a CAD vertex of the model, in *present (0 or 1).
int builder::cad_vertex_present(int32_t point_id, int32_t *present)
{
    norvane_cad_vertex *cad_vertex = nullptr;
    const int status = norvane_cad_get_vertex(model->cad, point_id, &cad_vertex);
    *present = cad_vertex ? 1 : 0;
    return status;
}

// locate_use's checks and the number of vertex and edge locations it
// appends, added to the counts.
int builder::count_use(const process_face_edge *use, bool same, uint32_t first, int32_t count, int64_t *vertex_locations,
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
void builder::write_line_location(int32_t index, int32_t node, uint8_t kind, void *entity, double t)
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
void builder::place_vertex_location(int32_t node, int32_t point_id, int32_t *index)
{
    norvane_cad_vertex *cad_vertex = nullptr;
    (void)norvane_cad_get_vertex(model->cad, point_id, &cad_vertex);
    if (cad_vertex) write_line_location((*index)++, node, MPP_LOCATION_VERTEX, cad_vertex, 0.0);
}

// The locations of one use, as locate_use appends them, written from the
// given indices on.
int builder::place_use(const process_face_edge *use, bool same, uint32_t first, int32_t count, int32_t *vertex_location,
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

int builder::place_cad_edge(int32_t key)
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

int builder::place_cad_edges_range(void *argument, int32_t, int32_t begin, int32_t end)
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
int64_t builder::capacity_after_appends(int32_t count, int32_t capacity, int64_t n)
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
int builder::plan_reference(int32_t key, edge_plan &plan)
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

int builder::plan_references_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *b = static_cast<builder *>(argument);
    for (int32_t r = begin; r < end; ++r) b->edge_plans[r].status = b->plan_reference(r + 1, b->edge_plans[r]);
    return 0;
}

// The third step for one key: its context edges written from its first
// id on, as edges_of_line appends them, and its uses counted.
int builder::plan_uses(int32_t key, edge_plan &plan)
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

int builder::plan_uses_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *b = static_cast<builder *>(argument);
    for (int32_t r = begin; r < end; ++r) b->edge_plans[r].status = b->plan_uses(r + 1, b->edge_plans[r]);
    return 0;
}

// The first steps: the keys before the first failing one planned in
// *planned, the failure's status returned.
int builder::plan_cad_edges(int32_t keys, int32_t *planned, int64_t *vertex_end, int64_t *edge_end)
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

int builder::make_cad_edges_on_threads(int32_t keys)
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

int builder::make_cad_edges()
{
    const int32_t keys = model->edge_faces ? model->edge_faces->keys->count : 0;
    if (threads >= 2 && keys > 0 && !periodicity && !model->dcad) return make_cad_edges_on_threads(keys);
    for (int32_t r = 1; r <= keys; ++r)
        if (const int status = cad_edge(r)) return status;
    return 0;
}

// ---- Wires ------------------------------------------------------------------------------

// A wire's given discretization: every node at level 3, the interior
// ones with the tag of their discretization vertex.
int builder::wire_given(const process_wire *wire)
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

int builder::wire(const process_wire *wire)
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

int builder::make_wires()
{
    for (int32_t w = 0; w < model->wire_count; ++w)
        if (const int status = wire(model->wires[w])) return status;
    return 0;
}

}  // namespace mpp_input
