// The class boundary analysis: corners, the chains of every class and their
// CAD edge numbers.
#include <algorithm>
#include <cmath>

#include "common/geom.h"
#include "mesh2cad/mesh2cad_classify.h"
#include "mesh2cad/mesh2cad_import.h"
#include "suite/nv_memory.h"

namespace {

// Initial sizes of the work sets of a class and of its chain arrays.
constexpr int32_t kWorkSetSize = 11;
constexpr int32_t kChainVertexCapacity = 20;
constexpr int32_t kChainCapacity = 5;
// Keys of a seam graph at least.
constexpr int32_t kSeamGraphKeys = 7;
// Value buckets per key of the line graphs.
constexpr int32_t kGraphBuckets = 3;

// Inserts the unordered edge (a, b), giving the set more buckets as it
// fills.  0, -5.
int insert_edge(pair_hash *set, int32_t a, int32_t b)
{
    const int32_t pair[2] = {a, b};
    // An edge that is already in the set keeps its entry and counts as success, so callers may
    // insert the same edge twice. Entry 0 means the insert failed.
    return mesh2cad_spread_keys(set) == 0 && pair_hash_insert_unordered(set, pair) ? 0 : -5;
}

pair_hash *new_set() { return pair_hash_new(kWorkSetSize, kWorkSetSize); }

multimap *new_graph(int32_t keys)
{
    // The floor keeps a graph for a class with few or no edges at a usable size: 3 edges ask for 6
    // keys and get 11.
    const int32_t n = std::max(keys, kWorkSetSize);
    return multimap_new_sized(n, n, kGraphBuckets, kGraphBuckets);
}

// a -> b and b -> a in a graph.  0, -5.
int link(multimap *graph, int32_t a, int32_t b)
{
    if (mesh2cad_spread_keys(graph->keys) != 0) return -5;
    return multimap_insert(graph, &a, &b) && multimap_insert(graph, &b, &a) ? 0 : -5;
}

int link_all(multimap *graph, const pair_hash *edges)
{
    // Entries are numbered from 1, so edge e has its two ends at 2 * e and 2 * e + 1, and the
    // first two slots of pairs are not read.
    for (int32_t e = 1; e <= edges->count; ++e) {
        const int status = link(graph, edges->pairs[2 * e], edges->pairs[2 * e + 1]);
        if (status) return status;
    }
    return 0;
}

// Row r and neighbour i both count from 1. The value is read unchecked, so i must lie between 1
// and multimap_count(graph, r); callers test the count first.
int32_t graph_neighbour(const multimap *graph, int32_t r, int32_t i)
{
    int32_t *value = nullptr;
    multimap_get(graph, r, i, &value);
    return *value;
}

// Makes a corner of every vertex whose count over the edges of the set is
// not 2.  0, -5.
int corners_from_edge_counts(mesh2cad_context *context, const pair_hash *edges)
{
    int_map *counts = int_map_new(std::max(edges->count, kWorkSetSize), std::max(edges->count, kWorkSetSize));
    if (!counts) return -5;
    int status = 0;
    for (int32_t e = 1; e <= edges->count && !status; ++e)
        if (!int_map_increment(counts, edges->pairs[2 * e]) || !int_map_increment(counts, edges->pairs[2 * e + 1]))
            status = -5;
    // For the open path (1,2), (2,3) the counts are 1, 2 and 1, so vertices 1 and 3 become corners
    // and 2 does not. A closed loop gives 2 everywhere and makes none.
    for (int32_t e = 1; e <= counts->count && !status; ++e)
        if (counts->values[e] != 2) mesh2cad_make_corner(context, counts->keys[e]);
    int_map_free(counts);
    return status;
}

// The classes in the order of their owner faces (kind 1 left out), with
// their work sets released on every path.
struct boundary_work {
    mesh2cad_context *context = nullptr;
    nv_scratch<mesh2cad_class *> classes;
    int32_t count = 0;
    multimap *line_graph = nullptr;
    // The classes outlive this object, so their set pointers are cleared after the release.
    // Because cleanup happens here, the steps can return -5 halfway without freeing the sets
    // themselves.
    ~boundary_work()
    {
        for (int32_t i = 0; i < count; ++i) {
            mesh2cad_class *k = classes[static_cast<size_t>(i)];
            hash_free(k->boundary);
            hash_free(k->inner_ridges);
            hash_free(k->boundary_count);
            hash_free(k->uv_boundary);
            k->boundary = k->inner_ridges = k->boundary_count = k->uv_boundary = nullptr;
        }
        multimap_free(line_graph);
    }
};

int collect_classes(boundary_work *w)
{
    mesh2cad_context *context = w->context;
    // A face adds at most one class, so face_count + 1 slots are enough and the loop needs no
    // bounds check.
    if (!w->classes.allocate(static_cast<size_t>(context->face_count) + 1)) return -5;
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        if (!(face->flags & MESH2CAD_FACE_OWNS_CLASS) || !face->klass) continue;
        if (face->klass->kind != MESH2CAD_CLASS_PLANE && face->klass->kind != MESH2CAD_CLASS_FLAT) continue;
        w->classes[static_cast<size_t>(w->count++)] = face->klass;
    }
    return 0;
}

// Step 1 for one class: how often each edge of its faces occurs; the
// boundary and the inner ridges.
int class_edges(mesh2cad_context *context, mesh2cad_class *klass)
{
    const bool flat = klass->kind == MESH2CAD_CLASS_FLAT;
    klass->boundary = new_set();
    klass->inner_ridges = new_set();
    klass->boundary_count = new_set();
    if (flat) klass->uv_boundary = new_set();
    // Sets that were created before a failure stay attached to the class; the destructor of
    // boundary_work releases them.
    if (!klass->boundary || !klass->inner_ridges || !klass->boundary_count || (flat && !klass->uv_boundary))
        return -5;
    const int32_t size = std::max(2 * klass->faces->count, kWorkSetSize);
    pair_map *counts = pair_map_new(size, size);
    if (!counts) return -5;
    int status = 0;
    for (int32_t e = 1; e <= klass->faces->count && !status; ++e) {
        const mesh2cad_face *face = &context->faces[klass->faces->keys[e]];
        for (int k = 1; k <= 3 && !status; ++k) {
            const int32_t pair[2] = {mesh2cad_edge_start(face, k), mesh2cad_edge_end(face, k)};
            const int32_t entry = pair_hash_insert_unordered(counts->table, pair);
            // The insert goes straight to the key table, which may grow on its own. The values
            // array has to follow to the same capacity before the count of a new entry is touched.
            if (!entry || (entry > counts->capacity && pair_map_resize(counts, counts->table->capacity) != 0))
                status = -5;
            else
                ++counts->values[entry];
        }
    }
    for (int32_t e = 1; e <= counts->table->count && !status; ++e) {
        const int32_t *pair = counts->table->pairs + 2 * e;
        int32_t found = 1;
        // Two triangles 1,2,3 and 2,3,4 give edge (2,3) the count 2 and the other four edges the
        // count 1. Those four become the boundary, while (2,3) is kept only if it is a ridge. A
        // ridge that is counted once is boundary, not inner ridge.
        if (counts->values[e] == 1) {
            status = insert_edge(klass->boundary, pair[0], pair[1]);
            if (!status) status = insert_edge(klass->boundary_count, pair[0], pair[1]);
            // Seam copies are refused for a boundary edge but accepted for the inner ridge below,
            // because a ridge inside the class may well be cut in the layout.
            if (!status) status = mesh2cad_flat_boundary_copies(klass, pair, 0, &found);
        } else if (mesh2cad_edge_in(context->ridges, pair[0], pair[1])) {
            status = insert_edge(klass->inner_ridges, pair[0], pair[1]);
            if (!status) status = mesh2cad_flat_boundary_copies(klass, pair, 1, &found);
        }
    }
    pair_map_free(counts);
    return status;
}

// Step 6: the corners of the line graph.
void line_corners(mesh2cad_context *context, const multimap *graph)
{
    const double limit = mesh2cad_cosine_degrees(kMesh2cadLineCornerAngle);
    for (int32_t r = 1; r <= graph->keys->count; ++r) {
        const int32_t v = graph->keys->keys[r];
        if (mesh2cad_is_corner(context, v)) continue;
        if (context->on_required_edge && context->on_required_edge[v]) {
            mesh2cad_make_corner(context, v);
            continue;
        }
        // This test has to come before the neighbours are fetched, since the angle and tag checks
        // below need exactly two of them.
        if (multimap_count(graph, r) != 2) {
            mesh2cad_make_corner(context, v);
            continue;
        }
        const int32_t a = graph_neighbour(graph, r, 1), b = graph_neighbour(graph, r, 2);
        // A larger cosine means a sharper turn, hence >= for the corner. Where tags are respected,
        // a change of tag between the two edges also makes a corner, so that a chain stops there
        // instead of running across both tags.
        if (angle_cosine_3d(mesh2cad_point(context, a), mesh2cad_point(context, v), mesh2cad_point(context, b)) >= limit ||
            (mesh2cad_tags_respected(context) && mesh2cad_edge_tag(context, v, a) != mesh2cad_edge_tag(context, v, b)))
            mesh2cad_make_corner(context, v);
    }
}

// Step 7 for one flat class: corners where its layout boundary turns
// sharply, and where its boundary edges and seams do not meet in twos.
int layout_corners(mesh2cad_context *context, const mesh2cad_class *klass)
{
    const pair_hash *uv = klass->uv_boundary;
    if (uv->count > 0) {
        multimap *graph = new_graph(2 * uv->count);
        if (!graph) return -5;
        int status = link_all(graph, uv);
        const double limit = mesh2cad_cosine_degrees(kMesh2cadLayoutCornerAngle);
        const flat_surface *s = klass->flat;
        for (int32_t r = 1; r <= graph->keys->count && !status; ++r) {
            const int32_t p = graph->keys->keys[r];
            // The graph is keyed by layout vertices, but corners belong to the mesh, so each
            // result is carried over to the input vertex of the layout vertex.
            const int32_t input = s->vertices[p].input_vertex;
            if (multimap_count(graph, r) != 2) {
                mesh2cad_make_corner(context, input);
                continue;
            }
            const flat_surface_vertex &v = s->vertices[p];
            const flat_surface_vertex &w1 = s->vertices[graph_neighbour(graph, r, 1)];
            const flat_surface_vertex &w2 = s->vertices[graph_neighbour(graph, r, 2)];
            const double a[2] = {w1.u - v.u, w1.v - v.v}, b[2] = {w2.u - v.u, w2.v - v.v};
            const double la = std::hypot(a[0], a[1]), lb = std::hypot(b[0], b[1]);
            // Neighbours at (1,0) and (-1,0) around (0,0) give -1, a straight run; (1,0) and (0,1)
            // give 0, a right angle. A zero-length side also gets 0, which avoids a division by
            // zero.
            const double c = la > 0.0 && lb > 0.0 ? (a[0] * b[0] + a[1] * b[1]) / (la * lb) : 0.0;
            if (c >= limit) mesh2cad_make_corner(context, input);
        }
        multimap_free(graph);
        if (status) return status;
    }
    // By now boundary_count also holds the seams added by mesh2cad_seam_ends. A seam that meets a
    // closed boundary gives that vertex 2 + 1 = 3 edges, which makes it a corner.
    return corners_from_edge_counts(context, klass->boundary_count);
}

// The chains of one class (step 8).
struct chain_walk {
    mesh2cad_context *context;
    mesh2cad_class *klass;
    multimap *graph;      // boundary and inner ridges, both directions
    pair_hash *used;      // edges already in a chain of the class
    // Counts the edge ends at a vertex that chains have taken up. The vertex is finished once this
    // reaches its number of neighbours.
    nv_scratch<int32_t> uses;  // per graph key row
};

int32_t &uses_of(chain_walk *c, int32_t v) { return c->uses[static_cast<size_t>(key_index_find(c->graph->keys, &v))]; }

int append(int_array *array, int32_t value) { return int_array_append(array, value) ? 0 : -5; }

// The next edge of a chain at `current`: its first graph neighbour over an
// edge the class has not used, 0 when none.
int32_t next_in_chain(const chain_walk *c, int32_t current)
{
    // Row 0 stands for a vertex that is not in the graph. The result 0 can mean "none" only
    // because vertex numbers start at 1.
    const int32_t r = key_index_find(c->graph->keys, &current);
    const int32_t n = r ? multimap_count(c->graph, r) : 0;
    for (int32_t i = 1; i <= n; ++i) {
        const int32_t w = graph_neighbour(c->graph, r, i);
        if (!mesh2cad_edge_in(c->used, current, w)) return w;
    }
    return 0;
}

// Steps 8.1 to 8.5: one chain from `start`.
int walk_chain(chain_walk *c, int32_t start)
{
    mesh2cad_context *context = c->context;
    mesh2cad_class *klass = c->klass;
    // The start gets one use here and the last vertex one at the end. If no free edge is found,
    // both fall on the start, so the calling loop still moves forward and ends.
    ++uses_of(c, start);
    int32_t length = 0, number = 0, inner = 0, current = start;
    bool new_chain = false, last_is_ridge = false;
    int status = 0;
    for (;;) {
        const int32_t w = next_in_chain(c, current);
        if (!w) break;
        // The edge is marked before the step is taken; otherwise the next search could go straight
        // back along it.
        status = insert_edge(c->used, current, w);
        if (status) return status;
        if (length == 0) {
            status = append(klass->chain_vertices, start);
            if (status) return status;
            length = 1;
            // The first edge decides the number of the whole chain. If another chain has already
            // numbered it, that number is reused and the map is left alone; if not, a new number
            // is written for every edge of the chain. This relies on all classes splitting a
            // shared line at the same corners.
            if (!mesh2cad_edge_map_get(context->cad_edges, current, w, &number)) {
                number = ++context->cad_edge_count;
                new_chain = true;
                status = mesh2cad_edge_map_set(context->cad_edges, current, w, number);
            }
            inner = mesh2cad_edge_in(klass->inner_ridges, current, w) ? 1 : 0;
        } else if (new_chain) {
            status = mesh2cad_edge_map_set(context->cad_edges, current, w, number);
        }
        if (!status) status = append(klass->chain_vertices, w);
        if (status) return status;
        ++length;
        // Overwritten at each step, so the last edge alone decides whether the number enters
        // ridge_edges, whereas the first edge alone decides the inner flag.
        last_is_ridge = mesh2cad_edge_in(context->ridges, current, w);
        current = w;
        if (mesh2cad_is_corner(context, w)) break;
        // Passing through takes up two edge ends, the arriving and the leaving one. A corner
        // leaves the loop before this and gets its single use below.
        uses_of(c, w) += 2;
    }
    ++uses_of(c, current);
    if (length < 2) return 0;
    // Length counts vertices, not edges. The loop 1, 2, 3 walked from 1 is stored as 1, 2, 3, 1
    // with length 4. The arrays for length, number, flag and inner get one entry per chain and
    // must stay parallel.
    status = append(klass->chain_lengths, length);
    if (!status) status = append(klass->chain_edges, number);
    if (!status) status = append(klass->chain_flags, 0);
    if (!status) status = append(klass->chain_inner, inner);
    if (!status && last_is_ridge && (mesh2cad_spread_keys(klass->ridge_edges) != 0 ||
                                     !int_hash_insert(klass->ridge_edges, number)))
        status = -5;
    return status;
}

int create_chain_records(mesh2cad_class *k)
{
    int_array_free(k->chain_vertices);
    int_array_free(k->chain_lengths);
    int_array_free(k->chain_edges);
    int_array_free(k->chain_flags);
    int_array_free(k->chain_inner);
    hash_free(k->ridge_edges);
    k->chain_vertices = int_array_new(kChainVertexCapacity);
    k->chain_lengths = int_array_new(kChainCapacity);
    k->chain_edges = int_array_new(kChainCapacity);
    k->chain_flags = int_array_new(kChainCapacity);
    k->chain_inner = int_array_new(kChainCapacity);
    k->ridge_edges = int_hash_new(kChainCapacity, kChainCapacity);
    return k->chain_vertices && k->chain_lengths && k->chain_edges && k->chain_flags && k->chain_inner &&
                   k->ridge_edges
               ? 0
               : -5;
}

int class_chains(mesh2cad_context *context, mesh2cad_class *klass)
{
    int status = create_chain_records(klass);
    if (status) return status;
    chain_walk c{context, klass, new_graph(2 * (klass->boundary->count + klass->inner_ridges->count)), new_set(), {}};
    if (c.graph && c.used) {
        status = link_all(c.graph, klass->boundary);
        if (!status) status = link_all(c.graph, klass->inner_ridges);
        // Allocated only after all edges are linked, because the number of rows is known only
        // then. The extra slot is there because rows start at 1.
        if (!status && !c.uses.allocate(static_cast<size_t>(c.graph->keys->count) + 1)) status = -5;
    } else {
        status = -5;
    }
    const key_index *keys = c.graph ? c.graph->keys : nullptr;
    // The first pass starts chains at corners only, so open lines are cut at their proper ends.
    // What remains for the second pass is closed loops without a corner, which are opened at the
    // first vertex met in key order.
    for (int pass = 1; pass <= 2 && !status; ++pass)
        for (int32_t r = 1; r <= keys->count && !status; ++r) {
            const int32_t v = keys->keys[r];
            if (pass == 1 && !mesh2cad_is_corner(context, v)) continue;
            while (!status && c.uses[static_cast<size_t>(r)] < multimap_count(c.graph, r)) {
                // In the second pass this makes the walk stop when it returns to v. The corner is
                // stored in the context, so classes handled later split the same loop at the same
                // vertex.
                mesh2cad_make_corner(context, v);
                status = walk_chain(&c, v);
            }
        }
    multimap_free(c.graph);
    hash_free(c.used);
    return status;
}

// Steps 2 to 5: cad_edges, the line graph and the corners on it.
int line_graph_corners(boundary_work *w)
{
    mesh2cad_context *context = w->context;
    int32_t boundary_edges = 0;
    for (int32_t i = 0; i < w->count; ++i) boundary_edges += w->classes[static_cast<size_t>(i)]->boundary->count;
    const int32_t ridges = context->ridges ? context->ridges->count : 0;
    // A boundary edge between two classes is counted by both, hence the half. Two classes with 4
    // boundary edges each and 3 ridges give 8 / 2 + 3 = 7, and the graph is sized for 14 keys.
    const int32_t size = std::max(boundary_edges / 2 + ridges, 2);
    pair_map_free(context->cad_edges);
    context->cad_edges = pair_map_new(size, size);
    w->line_graph = new_graph(2 * size);
    if (!context->cad_edges || !w->line_graph) return -5;
    int status = context->ridges ? link_all(w->line_graph, context->ridges) : 0;
    // Runs while the graph holds ridges alone, so a ridge that ends inside a class is seen with
    // count 1. Once the boundaries are linked below, the counts would mix both kinds of line.
    for (int32_t r = 1; r <= w->line_graph->keys->count && !status; ++r)
        if (multimap_count(w->line_graph, r) != 2) mesh2cad_make_corner(context, w->line_graph->keys->keys[r]);
    for (int32_t i = 0; i < w->count && !status; ++i) {
        const mesh2cad_class *k = w->classes[static_cast<size_t>(i)];
        status = corners_from_edge_counts(context, k->inner_ridges);
        if (!status) status = link_all(w->line_graph, k->inner_ridges);
    }
    for (int32_t i = 0; i < w->count && !status; ++i) {
        mesh2cad_class *k = w->classes[static_cast<size_t>(i)];
        if (k->kind != MESH2CAD_CLASS_FLAT) continue;
        int_array *ends = int_array_new(kWorkSetSize);
        if (!ends) return -5;
        // Besides listing the ends, this call adds the seams to boundary_count and uv_boundary,
        // which layout_corners reads later.
        status = mesh2cad_seam_ends(ends, k);
        for (int32_t j = 0; j < ends->count && !status; ++j) mesh2cad_make_corner(context, ends->data[j]);
        int_array_free(ends);
    }
    for (int32_t i = 0; i < w->count && !status; ++i)
        status = link_all(w->line_graph, w->classes[static_cast<size_t>(i)]->boundary);
    return status;
}

}  // namespace

int mesh2cad_flat_boundary_copies(mesh2cad_class *klass, const int32_t edge[2], int allow_seam,
                                  int32_t *found_out)
{
    *found_out = 1;
    if (klass->kind != MESH2CAD_CLASS_FLAT || !klass->edge_map) return 0;
    const multimap *map = klass->edge_map;
    // The map is keyed by the input edge in either direction, and each value is the vertex pair of
    // one copy of that edge in the layout.
    const int32_t row = pair_hash_find_unordered(map->edge_keys, edge);
    const int32_t copies = row ? multimap_count(map, row) : 0;
    if (copies == 0) {
        *found_out = 0;
        return 0;
    }
    // An edge with several copies is a seam. It is skipped without an error, and found_out stays 1
    // because the edge does exist in the layout.
    if (!allow_seam && copies >= 2) return 0;
    for (int32_t i = 1; i <= copies; ++i) {
        int32_t *value = nullptr;
        multimap_get(map, row, i, &value);
        const int status = insert_edge(klass->uv_boundary, value[0], value[1]);
        if (status) return status;
    }
    return 0;
}

int mesh2cad_seam_ends(int_array *out_list, mesh2cad_class *klass)
{
    if (klass->kind != MESH2CAD_CLASS_FLAT || !klass->edge_map) return 0;
    const multimap *map = klass->edge_map;
    int32_t seams = 0;
    for (int32_t r = 1; r <= map->edge_keys->count; ++r) seams += multimap_count(map, r) > 1 ? 1 : 0;
    multimap *graph = new_graph(std::max(seams, kSeamGraphKeys));
    if (!graph) return -5;
    int status = 0;
    for (int32_t r = 1; r <= map->edge_keys->count && !status; ++r) {
        if (multimap_count(map, r) < 2) continue;
        const int32_t *pair = map->edge_keys->pairs + 2 * r;
        // Edges in these two sets were already handled by class_edges, which therefore has to run
        // first. Only pure layout cuts go on to the seam graph.
        if (mesh2cad_edge_in(klass->inner_ridges, pair[0], pair[1]) ||
            mesh2cad_edge_in(klass->boundary, pair[0], pair[1]))
            continue;
        int32_t found = 1;
        status = link(graph, pair[0], pair[1]);
        if (!status) status = insert_edge(klass->boundary_count, pair[0], pair[1]);
        if (!status) status = mesh2cad_flat_boundary_copies(klass, pair, 1, &found);
    }
    // For a seam 4-5-6, vertices 4 and 6 have one neighbour and are listed, while 5 has two and is
    // not. Vertices where three or more seams meet are listed as well.
    for (int32_t r = 1; r <= graph->keys->count && !status; ++r)
        if (multimap_count(graph, r) != 2 && !int_array_append(out_list, graph->keys->keys[r])) status = -5;
    multimap_free(graph);
    return status;
}

int mesh2cad_class_boundaries(mesh2cad_context *context)
{
    boundary_work w;
    w.context = context;
    int status = collect_classes(&w);
    for (int32_t i = 0; i < w.count && !status; ++i) status = class_edges(context, w.classes[static_cast<size_t>(i)]);
    if (!status) status = line_graph_corners(&w);
    if (!status) line_corners(context, w.line_graph);
    for (int32_t i = 0; i < w.count && !status; ++i) {
        const mesh2cad_class *k = w.classes[static_cast<size_t>(i)];
        if (k->kind == MESH2CAD_CLASS_FLAT) status = layout_corners(context, k);
    }
    // Kept as a separate loop because chains end at corners and share edge numbers between
    // classes: the corners found for every class must be in place before the first chain is
    // walked.
    for (int32_t i = 0; i < w.count && !status; ++i) status = class_chains(context, w.classes[static_cast<size_t>(i)]);
    return status;
}
