// Free-edge wires: the input edges on no face chained from corner to corner.
#include <algorithm>

#include "common/geom.h"
#include "mesh2cad/mesh2cad_classify.h"
#include "mesh2cad/mesh2cad_import.h"
#include "norvane/alloc.h"
#include "suite/nv_memory.h"

namespace {

// Wires per input vertex of the first wire array (at least kMinWires).
constexpr int32_t kVerticesPerWire = 50;
constexpr int32_t kMinWires = 10;
// The corner list grows to 13/10 of its size when full.
constexpr int32_t kCornerGrowthNumerator = 13;
constexpr int32_t kCornerGrowthDenominator = 10;
// The set of walked edges when the import did not leave one.
constexpr int32_t kWalkedEdgeSetSize = 10;

// The work of the step, released on every path with wire_edges.
struct wire_work {
    mesh2cad_context *context = nullptr;
    int_array *corners = nullptr;
    nv_scratch<uint8_t> pending;
    int32_t pending_cursor = 1;  // free-edge key from which pending vertices are looked for
    ~wire_work()
    {
        int_array_free(corners);
        hash_free(context->wire_edges);
        context->wire_edges = nullptr;
    }
};

int add_corner(wire_work *w, int32_t v)
{
    mesh2cad_make_corner(w->context, v);
    int_array *list = w->corners;
    if (list->count == list->capacity) {
        const int64_t grown =
            std::max<int64_t>(static_cast<int64_t>(list->capacity) * kCornerGrowthNumerator / kCornerGrowthDenominator,
                              static_cast<int64_t>(list->capacity) + 1);
        if (grown >= INT32_MAX || int_array_resize(list, static_cast<int32_t>(grown)) != grown) return -5;
    }
    list->data[list->count++] = v;
    return 0;
}

// The i-th free-edge neighbour of the vertex of free-edge key row r.
int32_t neighbour(const multimap *free_edges, int32_t r, int32_t i)
{
    int32_t *value = nullptr;
    multimap_get(free_edges, r, i, &value);
    return *value;
}

int32_t row_of(const multimap *free_edges, int32_t v) { return key_index_find(free_edges->keys, &v); }

// Step 2: whether a free-edge vertex (key row r) is a corner.
bool corner_rule(const mesh2cad_context *context, int32_t r)
{
    const multimap *free_edges = context->free_edges;
    const int32_t v = free_edges->keys->keys[r];
    if (context->vertices[v].flags & MESH2CAD_VERTEX_REQUIRED) return true;
    if (multimap_count(free_edges, r) != 2) return true;
    if (context->vertex_graph && key_index_find(context->vertex_graph->keys, &v)) return true;
    const int32_t a = neighbour(free_edges, r, 1), b = neighbour(free_edges, r, 2);
    if (mesh2cad_tags_respected(context) && mesh2cad_edge_tag(context, v, a) != mesh2cad_edge_tag(context, v, b))
        return true;
    const int32_t e1[2] = {v, a}, e2[2] = {v, b};
    int32_t corner = 0;
    mesh2cad_wire_corner_test(context, e1, e2, &corner);
    return corner != 0;
}

int add_point(mesh2cad_wire *wire, const double p[3])
{
    if (wire->point_count >= wire->point_capacity &&
        !mesh2cad_double_array(&wire->points, &wire->point_capacity, kMesh2cadWirePoints, 3))
        return -5;
    double *q = wire->points + 3 * static_cast<size_t>(wire->point_count++);
    q[0] = p[0], q[1] = p[1], q[2] = p[2];
    return 0;
}

// The next free edge of the walk from `current`: the first neighbour in the
// multimap's order over an edge not walked yet, 0 when none.  The walk may
// come back to its first vertex, which closes it there; an edge from a
// vertex to itself is never walked.
int32_t next_vertex(const mesh2cad_context *context, int32_t current)
{
    const multimap *free_edges = context->free_edges;
    const int32_t r = row_of(free_edges, current);
    const int32_t n = r ? multimap_count(free_edges, r) : 0;
    for (int32_t i = 1; i <= n; ++i) {
        const int32_t w = neighbour(free_edges, r, i);
        if (w != current && !mesh2cad_edge_in(context->wire_edges, current, w)) return w;
    }
    return 0;
}

// Step 4 for one wire from corner c; *made 1 when the wire has two points or
// more and became the next wire record.
int walk_wire(wire_work *w, int32_t c, int *made)
{
    mesh2cad_context *context = w->context;
    *made = 0;
    int status = mesh2cad_reserve_wires(context, context->wire_count + 1);
    if (status) return status;
    mesh2cad_wire *wire = &context->wires[context->wire_count + 1];
    wire->cad_wire = 0;
    wire->tag = 0;
    wire->point_count = 0;
    wire->first_vertex = c;
    wire->last_vertex = 0;
    status = add_point(wire, mesh2cad_point(context, c));
    for (int32_t current = c; !status;) {
        const int32_t next = next_vertex(context, current);
        if (!next) break;
        status = add_point(wire, mesh2cad_point(context, next));
        const int32_t pair[2] = {current, next};
        if (!status && !pair_hash_insert_unordered(context->wire_edges, pair)) status = -5;
        if (status) break;
        w->pending[static_cast<size_t>(current)] = 0;
        w->pending[static_cast<size_t>(next)] = 0;
        if (wire->point_count == 2) wire->tag = mesh2cad_edge_tag(context, c, next);
        if (mesh2cad_is_corner(context, next)) {
            wire->last_vertex = next;
            break;
        }
        current = next;
    }
    if (status) return status;
    if (wire->point_count >= 2) {
        ++context->wire_count;
        *made = 1;
    }
    return 0;
}

// Step 5: the first vertex still pending, 0 when none.
int32_t first_pending(wire_work *w)
{
    const key_index *keys = w->context->free_edges->keys;
    for (; w->pending_cursor <= keys->count; ++w->pending_cursor) {
        const int32_t v = keys->keys[w->pending_cursor];
        if (w->pending[static_cast<size_t>(v)]) return v;
    }
    return 0;
}

}  // namespace

int mesh2cad_wire_corner_test(const mesh2cad_context *context, const int32_t e1[2], const int32_t e2[2],
                              int32_t *result_out)
{
    *result_out = 0;
    if (e1[0] != e2[0]) return -1;
    const double c = angle_cosine_3d(mesh2cad_point(context, e1[1]), mesh2cad_point(context, e1[0]), mesh2cad_point(context, e2[1]));
    *result_out = 0.0 <= c && c <= mesh2cad_cosine_degrees(context->ridge_angle) ? 1 : 0;
    return 0;
}

int mesh2cad_wires(mesh2cad_context *context)
{
    wire_work w;
    w.context = context;
    mesh2cad_free_wires(context);
    const int32_t capacity = std::max(context->vertex_count / kVerticesPerWire, kMinWires);
    int status = mesh2cad_reserve_wires(context, (capacity + 1) / 2);
    if (status) return status;
    const multimap *free_edges = context->free_edges;
    if (!free_edges || free_edges->keys->count == 0) return 0;
    if (!context->wire_edges) {
        context->wire_edges = pair_hash_new(kWalkedEdgeSetSize, kWalkedEdgeSetSize);
        if (!context->wire_edges) return -5;
    }
    w.corners = int_array_new(context->wire_capacity + 1);
    if (!w.corners || !w.pending.allocate(static_cast<size_t>(context->vertex_count) + 1)) return -5;
    const key_index *keys = free_edges->keys;
    for (int32_t r = 1; r <= keys->count && !status; ++r) {
        const int32_t v = keys->keys[r];
        w.pending[static_cast<size_t>(v)] = 1;
        if (corner_rule(context, r)) status = add_corner(&w, v);
    }
    if (!status && w.corners->count == 0) status = add_corner(&w, keys->keys[1]);
    for (int32_t i = 0; !status;) {
        if (i == w.corners->count) {
            const int32_t v = first_pending(&w);
            if (!v) break;
            status = add_corner(&w, v);
            continue;
        }
        const int32_t c = w.corners->data[i++];
        for (int made = 1; made && !status && next_vertex(context, c);) status = walk_wire(&w, c, &made);
    }
    return status;
}
