// The CAD edges of a face built from a class: its boundary chains and the
// seams of a flat class, with the discretization of edges on required input
// edges.
#include <algorithm>

#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_create.h"
#include "mesh2cad/mesh2cad_import.h"
#include "suite/nv_memory.h"

namespace {

// Room of the point buffers of the chains: at least this many points.
constexpr int32_t kChainBufferPoints = 101;
// Buckets of the tables of the first handle of each edge number.
constexpr int32_t kCoorientationBuckets = 101;
// The seam graph, its used-edge set and its buffers start with room for at
// least this many keys or points.
constexpr int32_t kSeamMinimum = 11;
constexpr int32_t kSeamValueBuckets = 3;

// The uv and xyz points of an edge being made.
struct point_buffer {
    double *uv = nullptr, *xyz = nullptr;
    int32_t count = 0, capacity = 0;
    ~point_buffer()
    {
        norvane_free(uv);
        norvane_free(xyz);
    }
    bool reserve(int32_t n)
    {
        if (n <= capacity) return true;
        void *a = norvane_realloc(uv, static_cast<size_t>(n) * 2 * sizeof(double));
        if (!a) return false;
        uv = static_cast<double *>(a);
        void *b = norvane_realloc(xyz, static_cast<size_t>(n) * 3 * sizeof(double));
        if (!b) return false;
        xyz = static_cast<double *>(b);
        capacity = n;
        return true;
    }
    // Appends a point, growing by max(capacity / 2, 11) points when full.
    bool push(const double p_uv[2], const double p_xyz[3])
    {
        if (count == capacity && !reserve(capacity + std::max(capacity / 2, kSeamMinimum))) return false;
        uv[2 * count] = p_uv[0], uv[2 * count + 1] = p_uv[1];
        for (int i = 0; i < 3; ++i) xyz[3 * count + i] = p_xyz[i];
        ++count;
        return true;
    }
};

bool required_vertex(const mesh2cad_context *context, int32_t v)
{
    return (context->vertices[v].flags & MESH2CAD_VERTEX_REQUIRED) != 0;
}

// The two-vertex discretization of an edge on a required input edge: its
// ends at the ends of the edge's parameter range with the positions of the
// input vertices a and b.  0 or the first failing call's status.
int required_discretization(const mesh2cad_context *context, norvane_dcad *dcad, norvane_cad_edge *edge, int32_t a,
                            int32_t b)
{
    norvane_dcad_edge_discretization *d = nullptr;
    double tmin = 0.0, tmax = 0.0;
    int status = norvane_dcad_get_edge_discretization(dcad, edge, &d);
    if (!status) status = norvane_dcad_edge_discretization_set_vertex_count(d, 2);
    if (!status) status = norvane_cad_edge_get_range(edge, &tmin, &tmax);
    if (!status) status = norvane_dcad_edge_discretization_set_vertex_coordinates(d, 1, tmin, nullptr,
                                                                               mesh2cad_point(context, a));
    if (!status) status = norvane_dcad_edge_discretization_set_vertex_coordinates(d, 2, tmax, nullptr,
                                                                               mesh2cad_point(context, b));
    if (status) return status;
    norvane_dcad_edge_discretization_set_property(d, NORVANE_DCAD_PROPERTY_REQUIRED);
    norvane_cad_edge_set_property(edge, kMesh2cadEdgeRequired);
    return 0;
}

// What the chains and the seams give every edge (step 2.4 of the chains):
// the required property of an edge of a required face and of the first edge
// at a required vertex, the extremities, their uv numbers, tags and
// required properties.
int set_ends(mesh2cad_context *context, norvane_cad_edge *edge, int32_t first, int32_t last, int32_t uv_first,
             int32_t uv_last)
{
    if (context->required_face_count != 0 && mesh2cad_edge_in(context->required_face_edges, first, last))
        norvane_cad_edge_set_property(edge, kMesh2cadEdgeRequired);
    norvane_cad_edge_set_extremities(edge, first, last);
    if (context->free_vertex_count != 0 || context->required_vertex_count != 0) {
        mesh2cad_vertex *a = &context->vertices[first], *b = &context->vertices[last];
        if (mesh2cad_mark_pending(context, first) != 0 || mesh2cad_mark_pending(context, last) != 0) return -5;
        mesh2cad_vertex *marked = nullptr;
        if ((a->flags & MESH2CAD_VERTEX_REQUIRED) && !(a->flags & MESH2CAD_VERTEX_REQUIRED_GIVEN))
            marked = a;
        else if ((b->flags & MESH2CAD_VERTEX_REQUIRED) && !(b->flags & MESH2CAD_VERTEX_REQUIRED_GIVEN))
            marked = b;
        if (marked) {
            norvane_cad_edge_set_property(edge, kMesh2cadEdgeRequired);
            marked->flags |= MESH2CAD_VERTEX_REQUIRED_GIVEN;
        }
    }
    norvane_cad_edge_set_uv_extremities(edge, uv_first, uv_last);
    norvane_cad_edge_set_extremities_tag(edge, context->vertices[first].tag, context->vertices[last].tag);
    norvane_cad_edge_set_extremities_required_property(edge, required_vertex(context, first) ? 1 : 0,
                                                       required_vertex(context, last) ? 1 : 0);
    return 0;
}

// The coorientation of a handle of CAD edge `number` running through the
// input vertices first, second, ..., last: 1 for the first handle of the
// number, then 1 for a handle that runs the same way (same first vertex and,
// for a closed edge, the same second vertex) and -1 for one that runs the
// other way.  0, -5.
int set_coorientation(mesh2cad_context *context, norvane_cad_edge *edge, int32_t number, int32_t first,
                      int32_t second, int32_t last)
{
    // One bucket per edge number of the boundary analysis.
    const int32_t size = std::max(kCoorientationBuckets, context->cad_edge_count + 1);
    for (int_map **map : {&context->edge_first_vertex, &context->edge_second_vertex})
        if (!*map && !(*map = int_map_new(size, size))) return -5;
    int32_t start = 0, next = 0;
    if (!int_map_find(context->edge_first_vertex, number, &start)) {
        if (!int_map_set(context->edge_first_vertex, number, first) ||
            !int_map_set(context->edge_second_vertex, number, second))
            return -5;
        norvane_cad_edge_set_coorientation(edge, 1);
        return 0;
    }
    int_map_find(context->edge_second_vertex, number, &next);
    const bool same = first == last ? first == start && second == next : first == start;
    norvane_cad_edge_set_coorientation(edge, same ? 1 : -1);
    return 0;
}

// Property 32 for an edge whose number no ridge-ending chain of the class
// has.
void mark_ridge_less(const mesh2cad_class *klass, norvane_cad_edge *edge, int32_t number)
{
    if (!klass->ridge_edges || !int_hash_find(klass->ridge_edges, number))
        norvane_cad_edge_set_property(edge, kMesh2cadEdgeNoRidge);
}

int32_t copy_count(const mesh2cad_class *klass, int32_t a, int32_t b)
{
    if (klass->kind != MESH2CAD_CLASS_FLAT || !klass->edge_map) return 0;
    const int32_t pair[2] = {a, b};
    const int32_t row = pair_hash_find_unordered(klass->edge_map->edge_keys, pair);
    return row ? multimap_count(klass->edge_map, row) : 0;
}

// One chain (steps 2.1 to 2.4).
int chain_edge(mesh2cad_context *context, norvane_dcad *dcad, norvane_cad_face *face, mesh2cad_class *klass,
               int32_t k, const int32_t *p, point_buffer *buffer)
{
    const int32_t n = klass->chain_lengths->data[k], number = klass->chain_edges->data[k];
    if (copy_count(klass, p[0], p[1]) >= 2) return 0;
    int32_t id_first = 0, id_last = 0;
    norvane_cad_edge *edge = nullptr;
    if (n == 2) {
        double uv_a[2] = {0, 0}, uv_b[2] = {0, 0};
        mesh2cad_edge_uv(context, klass, p[0], p[1], uv_a, uv_b, &id_first, &id_last);
        edge = norvane_cad_edge_new_segment(face, number, uv_a, uv_b);
        if (!edge) return -5;
        mark_ridge_less(klass, edge, number);
        if (const int32_t tag = mesh2cad_edge_tag(context, p[0], p[1])) norvane_cad_edge_set_tag(edge, tag);
        if (mesh2cad_edge_in(context->required_edges, p[0], p[1])) {
            const int status = required_discretization(context, dcad, edge, p[0], p[1]);
            if (status) return status;
        }
    } else {
        if (!buffer->reserve(n)) return -5;
        for (int32_t s = 0; s + 1 < n; ++s) {
            double uv_a[2] = {0, 0}, uv_b[2] = {0, 0};
            int32_t id_a = 0, id_b = 0;
            mesh2cad_edge_uv(context, klass, p[s], p[s + 1], uv_a, uv_b, &id_a, &id_b);
            if (s == 0) {
                buffer->uv[0] = uv_a[0], buffer->uv[1] = uv_a[1];
                id_first = id_a;
            }
            buffer->uv[2 * (s + 1)] = uv_b[0], buffer->uv[2 * (s + 1) + 1] = uv_b[1];
            id_last = id_b;
        }
        for (int32_t s = 0; s < n; ++s)
            for (int i = 0; i < 3; ++i) buffer->xyz[3 * s + i] = mesh2cad_point(context, p[s])[i];
        edge = norvane_cad_edge_new_newton1(face, number, n, buffer->uv, buffer->xyz);
        if (!edge) return -5;
        mark_ridge_less(klass, edge, number);
        if (const int32_t tag = mesh2cad_edge_tag(context, p[n - 2], p[n - 1])) norvane_cad_edge_set_tag(edge, tag);
    }
    int status = set_ends(context, edge, p[0], p[n - 1], id_first, id_last);
    if (!status) status = set_coorientation(context, edge, number, p[0], p[1], p[n - 1]);
    if (status) return status;
    if (klass->chain_flags->data[k] != 0) norvane_cad_edge_set_tag(edge, klass->chain_flags->data[k]);
    norvane_cad_edge_set_id(edge, number);
    if (klass->chain_inner->data[k] != 0) norvane_cad_edge_set_property(edge, kMesh2cadEdgeInner);
    return 0;
}

// ---- seams -----------------------------------------------------------------------

struct seam_work {
    mesh2cad_context *context = nullptr;
    mesh2cad_class *klass = nullptr;
    multimap *graph = nullptr;  // layout vertex -> layout vertex over the seam copies
    pair_hash *used = nullptr;  // layout edges walked
    point_buffer buffer;
    ~seam_work()
    {
        multimap_free(graph);
        hash_free(used);
    }
};

int32_t input_of(const mesh2cad_class *klass, int32_t k) { return klass->flat->vertices[k].input_vertex; }

// Step 1: every copy of every input edge with two copies or more, both ways.
int build_seam_graph(seam_work *w)
{
    const mesh2cad_class *klass = w->klass;
    const int32_t keys = std::max(kSeamMinimum, klass->flat->vertex_count);
    w->graph = multimap_new_sized(keys, keys, kSeamValueBuckets, kSeamValueBuckets);
    if (!w->graph) return -5;
    const multimap *map = klass->edge_map;
    for (int32_t r = 1; r <= map->edge_keys->count; ++r) {
        const int32_t copies = multimap_count(map, r);
        if (copies < 2) continue;
        for (int32_t i = 1; i <= copies; ++i) {
            int32_t *value = nullptr;
            multimap_get(map, r, i, &value);
            if (mesh2cad_spread_keys(w->graph->keys) != 0 || !multimap_insert(w->graph, &value[0], &value[1]) ||
                !multimap_insert(w->graph, &value[1], &value[0]))
                return -5;
        }
    }
    const int32_t size = std::max(kSeamMinimum, w->graph->keys->count);
    w->used = pair_hash_new(size, size);
    return w->used && w->buffer.reserve(size) ? 0 : -5;
}

// The edge number of the walk's first input edge: its number in cad_edges,
// else a new one after the last.
int32_t seam_number(mesh2cad_context *context, int32_t a, int32_t b)
{
    int32_t number = 0;
    return mesh2cad_edge_map_get(context->cad_edges, a, b, &number) ? number : ++context->cad_edge_count;
}

// Step 3.5: the edge of one walk over the layout vertices `walk`.
int seam_edge(seam_work *w, norvane_dcad *dcad, norvane_cad_face *face, const int32_t *walk, int32_t n,
              int32_t number)
{
    mesh2cad_context *context = w->context;
    const mesh2cad_class *klass = w->klass;
    norvane_cad_edge *edge = n == 2 ? norvane_cad_edge_new_segment(face, number, w->buffer.uv, w->buffer.uv + 2)
                                    : norvane_cad_edge_new_newton1(face, number, n, w->buffer.uv, w->buffer.xyz);
    if (!edge) return -5;
    const int32_t first = input_of(klass, walk[0]), last = input_of(klass, walk[n - 1]);
    mark_ridge_less(klass, edge, number);
    if (n == 2 && mesh2cad_edge_in(context->required_edges, first, last)) {
        const int status = required_discretization(context, dcad, edge, first, last);
        if (status) return status;
    }
    norvane_cad_edge_set_tag(edge, 0);
    const int status = set_ends(context, edge, first, last, walk[0], walk[n - 1]);
    return status ? status : set_coorientation(context, edge, number, first, input_of(klass, walk[1]), last);
}

// Steps 3.1 to 3.5: one walk from layout vertex `start`; *made false when no
// edge leaves it any more.
int walk_seam(seam_work *w, norvane_dcad *dcad, norvane_cad_face *face, int32_t start, nv_array<int32_t> *walk,
              bool *made)
{
    mesh2cad_context *context = w->context;
    const flat_surface *s = w->klass->flat;
    *made = false;
    walk->count = 0;
    w->buffer.count = 0;
    const auto take = [&](int32_t k) {
        double uv[2], xyz[3] = {s->vertices[k].x, s->vertices[k].y, s->vertices[k].z};
        flat_vertex_uv(&s->vertices[k], uv);
        return nv_array_push(walk, k) && w->buffer.push(uv, xyz);
    };
    if (!take(start)) return -5;
    int32_t current = start, previous_input = 0, number = 0;
    for (;;) {
        const int32_t r = key_index_find(w->graph->keys, &current);
        const int32_t n = r ? multimap_count(w->graph, r) : 0;
        int32_t next = 0;
        for (int32_t i = 1; i <= n && !next; ++i) {
            int32_t *q = nullptr;
            multimap_get(w->graph, r, i, &q);
            if (input_of(w->klass, *q) != previous_input && !mesh2cad_edge_in(w->used, current, *q)) next = *q;
        }
        if (!next) break;
        const int32_t pair[2] = {current, next};
        if (mesh2cad_spread_keys(w->used) != 0 || !pair_hash_insert_unordered(w->used, pair)) return -5;
        const int32_t a = input_of(w->klass, current), b = input_of(w->klass, next);
        if (walk->count == 1) number = seam_number(context, a, b);
        if (mesh2cad_edge_map_set(context->cad_edges, a, b, number) != 0 || !take(next)) return -5;
        *made = true;
        previous_input = a;
        current = next;
        if (mesh2cad_is_corner(context, b)) break;
    }
    if (walk->count < 2) return 0;
    return seam_edge(w, dcad, face, walk->items, walk->count, number);
}

}  // namespace

int mesh2cad_create_seam_edges(mesh2cad_context *context, mesh2cad_class *klass, norvane_dcad *dcad,
                               norvane_cad_face *cad_face)
{
    if (klass->kind != MESH2CAD_CLASS_FLAT || !klass->flat || !klass->edge_map) return 0;
    seam_work w;
    w.context = context;
    w.klass = klass;
    int status = build_seam_graph(&w);
    if (status) return status;
    nv_array<int32_t> walk{};
    const key_index *keys = w.graph->keys;
    for (int pass = 1; pass <= 2 && !status; ++pass)
        for (int32_t r = 1; r <= keys->count && !status; ++r) {
            const int32_t start = keys->keys[r];
            if (pass == 1 && !mesh2cad_is_corner(context, input_of(klass, start))) continue;
            for (bool made = true; made && !status;) status = walk_seam(&w, dcad, cad_face, start, &walk, &made);
        }
    nv_array_free(&walk);
    return status;
}

int mesh2cad_create_face_edges(mesh2cad_context *context, norvane_dcad *dcad, norvane_cad_face *cad_face,
                               mesh2cad_class *klass)
{
    point_buffer buffer;
    const int_array *lengths = klass->chain_lengths;
    int32_t longest = kChainBufferPoints;
    for (int32_t k = 0; lengths && k < lengths->count; ++k) longest = std::max(longest, lengths->data[k]);
    if (!buffer.reserve(longest)) return -5;
    int status = 0;
    for (int32_t k = 0, at = 0; lengths && k < lengths->count && !status; ++k) {
        status = chain_edge(context, dcad, cad_face, klass, k, klass->chain_vertices->data + at, &buffer);
        at += lengths->data[k];
    }
    return status ? status : mesh2cad_create_seam_edges(context, klass, dcad, cad_face);
}
