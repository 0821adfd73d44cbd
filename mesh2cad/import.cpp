// Import of the host's surface mesh: vertices, faces (quadrangles split),
// input edges, adjacency, free edges, and the containers of the lines.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/geom.h"
#include "mesh2cad/mesh2cad_import.h"
#include "norvane/alloc.h"
#include "norvane/mesh.h"
#include "suite/nv_memory.h"

namespace {

// Value buckets per key of the vertex graph, and the room for neighbours
// given to each key at creation (a vertex of a triangle mesh has about six).
constexpr int32_t kVertexGraphBuckets = 10;
constexpr int32_t kVertexGraphValuesPerKey = 6;

constexpr const char *kTextNoVertices = "Invalid input mesh (no vertices)\n";
constexpr const char *kTextEmptyMesh = "Invalid input mesh (empty mesh)\n";
constexpr const char *kTextInvalidMesh = "Invalid input mesh\n";

// The largest coordinate magnitude the builder takes: the difference of two
// coordinates stays below 2^255, so squared lengths, cross products and the
// squares of those (areas squared, shape measures) stay finite.
constexpr double kLargestCoordinate = 0x1p+254;

// Answers -1 whether or not the text is shown, so a caller can return the call itself.
int invalid_input(mesh2cad_context *context, const char *text)
{
    if (mesh2cad_verbose(context, 0)) velkor_info(context->session, "%s", text);
    return -1;
}

// Replaces the array by a zero-filled one; the old contents are lost. On failure the pointer is
// left null, never pointing at the freed block.
template <class T>
bool allocate_zeroed(T **array, int64_t count)
{
    norvane_free(*array);
    *array = static_cast<T *>(norvane_calloc(static_cast<size_t>(count), sizeof(T)));
    return *array != nullptr;
}

// Sizes a table: 200 faces / 4 = 50 is raised to the floor 101, while 1000 faces / 4 = 250 stays.
// The upper limit keeps the conversion to int32_t in range.
int32_t at_least(int64_t value, int32_t floor)
{
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(value, floor), INT32_MAX - 1));
}

// The required status of an entity reads as set: the getter succeeds and
// writes a value other than 0.
template <class Getter>
bool reads_as_set(Getter getter, norvane_mesh *mesh, int32_t id)
{
    // Starting from 0 makes a getter that succeeds without writing read as not set.
    int32_t value = 0;
    return getter(mesh, id, &value) == 0 && value != 0;
}

// A tag, 0 when the getter fails.
template <class Getter>
int32_t read_tag(Getter getter, norvane_mesh *mesh, int32_t id)
{
    int32_t tag = 0;
    return getter(mesh, id, &tag) == 0 ? tag : 0;
}

// Ids must lie in 1 .. vertex_count and differ from each other. The pairwise test is cheap, as
// elements have at most four corners. This must pass before an id is used as an index into the
// vertex arrays.
bool valid_vertex_ids(const mesh2cad_context *context, const int32_t *ids, int n)
{
    for (int i = 0; i < n; ++i) {
        if (ids[i] < 1 || ids[i] > context->vertex_count) return false;
        for (int j = 0; j < i; ++j)
            if (ids[i] == ids[j]) return false;
    }
    return true;
}

// Whether the coordinates of vertex v are finite and within the largest
// magnitude; else the error naming the vertex is sent.
bool usable_coordinates(mesh2cad_context *context, int32_t v, const double xyz[3])
{
    // A NaN fails both tests and an infinity does too, so the non-finite case is reported first
    // and the magnitude message is left for finite values.
    bool finite = true, bounded = true;
    for (int i = 0; i < 3; ++i) {
        finite = finite && std::isfinite(xyz[i]);
        bounded = bounded && std::fabs(xyz[i]) <= kLargestCoordinate;
    }
    if (!finite)
        velkor_error(context->session,
                     "Error : the input mesh vertex %d has the coordinates (%g, %g, %g), which are not all finite\n", v,
                     xyz[0], xyz[1], xyz[2]);
    else if (!bounded)
        velkor_error(context->session,
                     "Error : the input mesh vertex %d has the coordinates (%g, %g, %g), beyond the largest "
                     "magnitude %g the mesher handles\n",
                     v, xyz[0], xyz[1], xyz[2], kLargestCoordinate);
    return finite && bounded;
}

// Steps 1 to 4: the vertices, their tags and required flags, and the box.
int read_vertices(mesh2cad_context *context)
{
    norvane_mesh *mesh = context->mesh;
    int32_t count = 0;
    int status = norvane_mesh_get_vertex_count(mesh, &count);
    if (status != 0) return status;
    if (count <= 0) return invalid_input(context, kTextNoVertices);
    // Arrays hold count + 1 records, and that number has to fit an int32_t as well.
    if (count >= INT32_MAX) return -5;
    if (!allocate_zeroed(&context->vertices, static_cast<int64_t>(count) + 1) ||
        !allocate_zeroed(&context->on_required_edge, static_cast<int64_t>(count) + 1))
        return -5;
    // An inverted box: the first vertex replaces both ends in every direction.
    const double inf = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 3; ++i) {
        context->bbox_min[i] = inf;
        context->bbox_max[i] = -inf;
    }
    // Vertices need both settings to be marked as required, whereas the face and edge readers ask
    // only for the required one.
    const bool mark_required = mesh2cad_tags_respected(context) && mesh2cad_required_respected(context);
    for (int32_t v = 1; v <= count; ++v) {
        mesh2cad_vertex *vertex = &context->vertices[v];
        status = norvane_mesh_get_vertex_coordinates(mesh, v, vertex->xyz);
        if (status != 0) return status;
        // Checked before the box is widened, so the box, its extent and the diagonal are built
        // from bounded values. It also lets merge_coincident_vertices sort by coordinates, since a
        // NaN would break the ordering.
        if (!usable_coordinates(context, v, vertex->xyz)) return -1;
        for (int i = 0; i < 3; ++i) {
            context->bbox_min[i] = std::min(context->bbox_min[i], vertex->xyz[i]);
            context->bbox_max[i] = std::max(context->bbox_max[i], vertex->xyz[i]);
        }
        vertex->tag = read_tag(norvane_mesh_get_vertex_tag, mesh, v);
        if (mark_required && reads_as_set(norvane_mesh_get_vertex_required_status, mesh, v)) {
            // A required vertex is also a corner; the count follows the required mark and is
            // corrected when two marked vertices merge.
            vertex->flags |= MESH2CAD_VERTEX_CORNER | MESH2CAD_VERTEX_REQUIRED;
            ++context->required_vertex_count;
        }
    }
    // Set only after every vertex has been accepted; the merge and the id checks take their range
    // from it.
    context->vertex_count = count;
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        context->extent[i] = context->bbox_max[i] - context->bbox_min[i];
        sum += context->extent[i] * context->extent[i];
    }
    context->diagonal = std::sqrt(sum);
    return 0;
}

// Vertices at exactly the same coordinates are one vertex: `kept[v]` is the
// smallest id at v's coordinates (found by sorting the ids by coordinates),
// and a copy hands its corner and required marks to that vertex.  The copies
// stay in the vertex records, used by no face.  The number of copies, or -1
// when memory runs out.
int32_t merge_coincident_vertices(mesh2cad_context *context, nv_scratch<int32_t> *kept)
{
    const int32_t n = context->vertex_count;
    nv_scratch<int32_t> order;
    if (!kept->allocate_unset(static_cast<size_t>(n) + 1) || !order.allocate_unset(static_cast<size_t>(n))) return -1;
    const mesh2cad_vertex *vertices = context->vertices;
    // Each vertex starts as its own representative, so those without a twin need no further step.
    for (int32_t v = 0; v <= n; ++v) (*kept)[static_cast<size_t>(v)] = v;
    for (int32_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i + 1;
    // Orders by x, y, z and then by id, which puts equal points side by side with the smallest id
    // in front. The comparison is by value, so 0.0 and -0.0 count as the same coordinate.
    const auto before = [vertices](int32_t a, int32_t b) {
        const double *p = vertices[a].xyz, *q = vertices[b].xyz;
        for (int k = 0; k < 3; ++k)
            if (p[k] != q[k]) return p[k] < q[k];
        return a < b;
    };
    std::sort(order.data(), order.data() + n, before);
    int32_t copies = 0;
    for (int32_t i = 1; i < n; ++i) {
        // Taking the representative of the previous vertex carries the smallest id through a whole
        // group. If 3, 7 and 9 coincide, 7 gets kept[3] = 3 and 9 gets kept[7] = 3.
        const int32_t first = (*kept)[static_cast<size_t>(order[static_cast<size_t>(i - 1)])];
        const int32_t v = order[static_cast<size_t>(i)];
        const double *p = vertices[first].xyz, *q = vertices[v].xyz;
        if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) continue;
        (*kept)[static_cast<size_t>(v)] = first;
        ++copies;
        const uint32_t marks = vertices[v].flags & (MESH2CAD_VERTEX_CORNER | MESH2CAD_VERTEX_REQUIRED);
        // Two required vertices become one, so the count drops by one. When only the copy was
        // required, its mark moves to the kept vertex and the count stays right.
        if ((marks & MESH2CAD_VERTEX_REQUIRED) && (vertices[first].flags & MESH2CAD_VERTEX_REQUIRED))
            --context->required_vertex_count;
        context->vertices[first].flags |= marks;
        // The copy loses the marks it handed over; otherwise a vertex used by no face would still
        // count as a corner.
        context->vertices[v].flags &= ~marks;
    }
    return copies;
}

// The ids of an element as the merge left them.  Corners that the merge
// would make one (a degenerate element) keep their own vertices.
void merged_ids(const nv_scratch<int32_t> &kept, const mesh2cad_context *context, int32_t *ids, int n)
{
    // Room for the four corners of a quadrangle, the largest element passed in. Ids out of range
    // are left as they are, which avoids indexing kept with them and leaves the refusal to
    // valid_vertex_ids.
    int32_t merged[4];
    for (int i = 0; i < n; ++i)
        merged[i] = ids[i] >= 1 && ids[i] <= context->vertex_count ? kept[static_cast<size_t>(ids[i])] : ids[i];
    // Marks the corners whose merged ids clash. For a quadrangle 1, 2, 3, 4 where 4 lies on 1, the
    // merged ids are 1, 2, 3, 1: corners 1 and 4 keep their own ids, and the element still has
    // four different ones. An id the host itself repeated stays repeated and is refused later.
    bool own[4] = {false, false, false, false};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            if (merged[i] == merged[j]) own[i] = own[j] = true;
    for (int i = 0; i < n; ++i)
        if (!own[i]) ids[i] = merged[i];
}

// Moves the corners from 0-based input to the face's 1-based slots. The vertex count of 3 is what
// makes the adjacency and free edge passes take the face into account.
void set_face(mesh2cad_face *face, const int32_t v[3], int32_t tag)
{
    face->v[1] = v[0];
    face->v[2] = v[1];
    face->v[3] = v[2];
    face->tag = tag;
    mesh2cad_face_set_vertex_count(face, 3);
}

// Step 7: the triangles become faces 1 .. T.
int read_triangles(mesh2cad_context *context, const nv_scratch<int32_t> &kept, int32_t triangle_count)
{
    norvane_mesh *mesh = context->mesh;
    const bool tags = mesh2cad_tags_respected(context);
    const bool required = mesh2cad_required_respected(context);
    for (int32_t t = 1; t <= triangle_count; ++t) {
        int32_t v[3] = {0, 0, 0};
        const int status = norvane_mesh_get_triangle_vertices(mesh, t, v);
        if (status != 0) return status;
        // Merging comes before the check, so the check sees the ids the face will store.
        merged_ids(kept, context, v, 3);
        if (!valid_vertex_ids(context, v, 3)) return invalid_input(context, kTextInvalidMesh);
        mesh2cad_face *face = &context->faces[t];
        set_face(face, v, tags ? read_tag(norvane_mesh_get_triangle_tag, mesh, t) : 0);
        if (required && reads_as_set(norvane_mesh_get_triangle_required_status, mesh, t)) {
            face->flags |= MESH2CAD_FACE_REQUIRED;
            ++context->required_face_count;
        }
    }
    return 0;
}

// Step 8: quadrangle q becomes faces T + 2q - 1 and T + 2q.
int read_quadrangles(mesh2cad_context *context, const nv_scratch<int32_t> &kept, int32_t triangle_count,
                     int32_t quadrangle_count)
{
    norvane_mesh *mesh = context->mesh;
    const bool tags = mesh2cad_tags_respected(context);
    const bool required = mesh2cad_required_respected(context);
    for (int32_t q = 1; q <= quadrangle_count; ++q) {
        int32_t quad[4] = {0, 0, 0, 0};
        const int status = norvane_mesh_get_quadrangle_vertices(mesh, q, quad);
        if (status != 0) return status;
        merged_ids(kept, context, quad, 4);
        if (!valid_vertex_ids(context, quad, 4)) return invalid_input(context, kTextInvalidMesh);
        int32_t first[3], second[3];
        // The split measures the corners' coordinates, so it may run only once the four ids have
        // been validated.
        mesh2cad_split_quadrangle(context, quad, first, second);
        const int32_t tag = tags ? read_tag(norvane_mesh_get_quadrangle_tag, mesh, q) : 0;
        // With 10 triangles, quadrangle 1 fills faces 11 and 12, and quadrangle 3 fills 15 and 16.
        // Both halves carry the quadrangle's tag.
        const int32_t f = triangle_count + 2 * q - 1;
        set_face(&context->faces[f], first, tag);
        set_face(&context->faces[f + 1], second, tag);
        if (required && reads_as_set(norvane_mesh_get_quadrangle_required_status, mesh, q)) {
            context->faces[f].flags |= MESH2CAD_FACE_REQUIRED;
            context->faces[f + 1].flags |= MESH2CAD_FACE_REQUIRED;
            // Stored in both directions so that either half finds the other. Only required
            // quadrangles are recorded.
            if (!int_map_set(context->quad_partner, f, f + 1) || !int_map_set(context->quad_partner, f + 1, f))
                return -5;
            context->required_face_count += 2;
        }
    }
    return 0;
}

// Step 11: the hashes of the lines, the vertex graph and the per-vertex
// markers.
int create_line_containers(mesh2cad_context *context)
{
    // One bucket count for the four line hashes: a quarter of the faces, at least 101, which also
    // covers a mesh with edges but no faces.
    const int32_t size = at_least(context->face_count / 4, 101);
    pair_hash **hashes[4] = {&context->ridges, &context->soft_ridges, &context->aniso_ridges,
                             &context->followed_lines};
    for (pair_hash **hash : hashes) {
        hash_free(*hash);
        *hash = pair_hash_new(size, size);
        if (!*hash) return -5;
    }
    const int32_t n = context->vertex_count;
    multimap_free(context->vertex_graph);
    context->vertex_graph = multimap_new_sized(n, n, kVertexGraphBuckets, kVertexGraphValuesPerKey);
    if (!context->vertex_graph) return -5;
    int32_t **markers[4] = {&context->on_ridge, &context->on_soft_ridge, &context->on_aniso_ridge,
                            &context->on_followed_line};
    // One marker per vertex, indexed by the 1-based vertex id, hence n + 1 entries.
    for (int32_t **marker : markers)
        if (!allocate_zeroed(marker, static_cast<int64_t>(n) + 1)) return -5;
    return 0;
}

// The input edges with their tags and required statuses, checked.
int read_edges(mesh2cad_context *context, const nv_scratch<int32_t> &kept, int32_t edge_count,
               nv_scratch<mesh2cad_input_edge> *edges)
{
    if (!edges->allocate(static_cast<size_t>(edge_count))) return -5;
    norvane_mesh *mesh = context->mesh;
    const bool required = mesh2cad_required_respected(context);
    for (int32_t e = 1; e <= edge_count; ++e) {
        mesh2cad_input_edge *edge = &(*edges)[static_cast<size_t>(e - 1)];
        // Keeps "no tag" apart from "tag 0": store_required_edges records a tag of 0 if it was
        // read, and nothing if the getter failed.
        edge->tag_read = norvane_mesh_get_edge_tag(mesh, e, &edge->tag) == 0;
        // A failing getter may have left something in the field.
        if (!edge->tag_read) edge->tag = 0;
        const int status = norvane_mesh_get_edge_vertices(mesh, e, edge->v);
        if (status != 0) return status;
        merged_ids(kept, context, edge->v, 2);
        if (!valid_vertex_ids(context, edge->v, 2)) return invalid_input(context, kTextInvalidMesh);
        edge->required = required && reads_as_set(norvane_mesh_get_edge_required_status, mesh, e);
    }
    return 0;
}

// Step 12, first half: the non-zero edge tags.
int store_edge_tags(mesh2cad_context *context, const mesh2cad_input_edge *edges, int32_t edge_count)
{
    pair_map_free(context->edge_tags);
    context->edge_tags = pair_map_new(edge_count, edge_count);
    if (!context->edge_tags) return -5;
    // Edges with tag 0 are left out, so an edge missing from the map is one whose tag is 0 or
    // could not be read.
    for (int32_t e = 0; e < edge_count; ++e)
        if (edges[e].tag != 0 && mesh2cad_edge_map_set(context->edge_tags, edges[e].v[0], edges[e].v[1],
                                                       edges[e].tag) != 0)
            return -5;
    return 0;
}

// Step 13: the required edges become ridges.
int store_required_edges(mesh2cad_context *context, const mesh2cad_input_edge *edges, int32_t edge_count)
{
    // Follows the number of edges, but no further than the face-based size and never below 2. With
    // 1000 faces, 40 edges give 40 and 5000 edges give 250; no edges give 2.
    const int32_t size = std::max(2, std::min(edge_count, at_least(context->face_count / 4, 101)));
    hash_free(context->required_edges);
    context->required_edges = pair_hash_new(size, size);
    int_map_free(context->required_edge_tags);
    const int32_t tag_size = std::max(edge_count, 11);
    context->required_edge_tags = int_map_new(tag_size, tag_size);
    if (!context->required_edges || !context->required_edge_tags) return -5;
    for (int32_t e = 0; e < edge_count; ++e) {
        const mesh2cad_input_edge &edge = edges[e];
        if (!edge.required) continue;
        context->on_required_edge[edge.v[0]] = 1;
        context->on_required_edge[edge.v[1]] = 1;
        if (!pair_hash_insert_unordered(context->required_edges, edge.v)) return -5;
        // The ridge's entry number is the key under which the edge's tag is stored, and 0 signals
        // failure. The ridge hash must therefore exist already, which create_line_containers sees
        // to.
        const int32_t entry = mesh2cad_add_ridge(context, edge.v[0], edge.v[1]);
        if (!entry) return -5;
        if (edge.tag_read && !int_map_set(context->required_edge_tags, entry, edge.tag)) return -5;
    }
    return 0;
}

// An edge as one sortable key: the smaller vertex in the high half.
uint64_t edge_key(int32_t a, int32_t b)
{
    // Ordering the ends makes the key independent of direction: (7, 3) and (3, 7) both give 3 *
    // 2^32 + 7. Vertex ids are positive, so the unsigned conversion changes nothing.
    const uint32_t lo = static_cast<uint32_t>(std::min(a, b));
    const uint32_t hi = static_cast<uint32_t>(std::max(a, b));
    return (static_cast<uint64_t>(lo) << 32) | hi;
}

// Inserts both directions, so the edge is found from either end. If the second insertion fails the
// first remains, and the callers give up with -5.
int add_graph_edge(multimap *graph, int32_t a, int32_t b)
{
    return multimap_insert(graph, &a, &b) && multimap_insert(graph, &b, &a) ? 0 : -5;
}

}  // namespace

int mesh2cad_split_quadrangle(const mesh2cad_context *context, const int32_t quad[4], int32_t tri1[3],
                              int32_t tri2[3])
{
    if (!context || !quad || !tri1 || !tri2) return -1;
    const int32_t a = quad[0], b = quad[1], c = quad[2], d = quad[3];
    // The distance of a triangle's quality from 1; smaller is better.
    auto shape_error = [context](int32_t p, int32_t q, int32_t r) {
        return std::fabs(1.0 - triangle_quality_3d(context->vertices[p].xyz, context->vertices[q].xyz,
                                                   context->vertices[r].xyz));
    };
    const double e1 = shape_error(a, b, c), e2 = shape_error(c, d, a);
    const double e3 = shape_error(b, c, d), e4 = shape_error(d, a, b);
    // Each diagonal is judged by the worse of its two triangles. Errors 0.1 and 0.2 along a-c
    // against 0.3 and 0.05 along b-d choose a-c, as 0.3 > 0.2. On a tie the cut runs along b-d.
    // Both cuts list the corners in the quadrangle's own direction, so the halves keep its
    // orientation.
    if (std::max(e3, e4) > std::max(e1, e2)) {
        const int32_t first[3] = {a, b, c}, second[3] = {c, d, a};
        std::copy(first, first + 3, tri1);
        std::copy(second, second + 3, tri2);
    } else {
        const int32_t first[3] = {b, c, d}, second[3] = {d, a, b};
        std::copy(first, first + 3, tri1);
        std::copy(second, second + 3, tri2);
    }
    return 0;
}

int mesh2cad_build_adjacency(mesh2cad_context *context)
{
    // The uses of every edge, grouped by the edge's smaller vertex (a
    // counting sort), each group then sorted by the larger vertex, the face
    // and the local edge: the uses of one edge come out by face and local
    // edge.
    struct edge_use {
        int32_t other;  // the edge's larger vertex
        int32_t face;
        int32_t k;
    };
    const int32_t face_count = context->face_count;
    const int32_t vertex_count = context->vertex_count;
    // Two more than the vertex count: the uses of vertex v are counted at v + 1, and the end of
    // the last vertex's group is read at vertex_count + 1.
    nv_scratch<int32_t> first_use(static_cast<size_t>(vertex_count) + 2);
    nv_scratch<edge_use> uses(static_cast<size_t>(face_count) * 3);
    if (!first_use.ok() || !uses.ok()) return -5;
    // Clears the links of every face, including those skipped for not being triangles, so a
    // repeated call leaves no old neighbours behind.
    for (int32_t f = 1; f <= face_count; ++f) {
        mesh2cad_face *face = &context->faces[f];
        for (int k = 1; k <= 3; ++k) {
            face->adj[k] = 0;
            face->adj_edge[k] = 0;
        }
        if (mesh2cad_face_vertex_count(face) != 3) continue;
        for (int k = 1; k <= 3; ++k)
            ++first_use[static_cast<size_t>(
                std::min(mesh2cad_edge_start(face, k), mesh2cad_edge_end(face, k)) + 1)];
    }
    // Turns the counts into start positions. If vertex 1 is the smaller end of 2 uses and vertex 2
    // of 3, the entries for 1, 2 and 3 become 0, 2 and 5, so vertex 2 owns uses 2 to 4.
    for (int32_t v = 1; v <= vertex_count + 1; ++v) first_use[static_cast<size_t>(v)] += first_use[static_cast<size_t>(v - 1)];
    {
        // A second set of positions that moves forward as the uses are placed; first_use must stay
        // intact to delimit the groups afterwards.
        nv_scratch<int32_t> fill(static_cast<size_t>(vertex_count) + 1);
        if (!fill.ok()) return -5;
        for (int32_t v = 0; v <= vertex_count; ++v) fill[static_cast<size_t>(v)] = first_use[static_cast<size_t>(v)];
        for (int32_t f = 1; f <= face_count; ++f) {
            const mesh2cad_face *face = &context->faces[f];
            if (mesh2cad_face_vertex_count(face) != 3) continue;
            for (int k = 1; k <= 3; ++k) {
                const int32_t a = mesh2cad_edge_start(face, k), b = mesh2cad_edge_end(face, k);
                uses[static_cast<size_t>(fill[static_cast<size_t>(std::min(a, b))]++)] = {std::max(a, b), f, k};
            }
        }
    }
    bool non_manifold = false;
    for (int32_t v = 1; v <= vertex_count; ++v) {
        edge_use *begin = uses.data() + first_use[static_cast<size_t>(v)];
        edge_use *end = uses.data() + first_use[static_cast<size_t>(v) + 1];
        // Brings the uses of one edge together. Face and local edge settle the remaining order, so
        // the links do not depend on how the sort treats equal elements.
        std::sort(begin, end, [](const edge_use &x, const edge_use &y) {
            if (x.other != y.other) return x.other < y.other;
            return x.face != y.face ? x.face < y.face : x.k < y.k;
        });
        for (edge_use *first = begin; first < end;) {
            edge_use *last = first + 1;
            while (last < end && last->other == first->other) ++last;
            // An edge used once is a border edge and keeps the neighbour 0 set above.
            if (last - first >= 2) {
                for (edge_use *u = first; u < last; ++u) {
                    // Links the uses in a ring. Two faces point at each other; faces 4, 7 and 9 on
                    // one edge point 4 to 7, 7 to 9 and 9 back to 4, so following adj and adj_edge
                    // visits all of them.
                    const edge_use &next = u + 1 < last ? u[1] : *first;
                    mesh2cad_face *face = &context->faces[u->face];
                    face->adj[u->k] = next.face;
                    face->adj_edge[u->k] = next.k;
                }
            }
            if (last - first >= 3) non_manifold = true;
            first = last;
        }
    }
    // The flag is set whatever the verbosity; only the message depends on it.
    if (non_manifold) {
        if (mesh2cad_verbose(context, 30)) velkor_info(context->session, "non manifold geometry detected\n");
        context->flags |= MESH2CAD_NON_MANIFOLD;
    }
    return 0;
}

int mesh2cad_free_edges(mesh2cad_context *context, const mesh2cad_input_edge *edges, int32_t edge_count)
{
    // The face edges, sorted, to tell the free input edges; the edges between
    // two faces into the vertex graph.
    nv_scratch<uint64_t> face_edges(static_cast<size_t>(context->face_count) * 3);
    if (!face_edges.ok()) return -5;
    size_t n = 0;
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        if (mesh2cad_face_vertex_count(face) != 3) continue;
        for (int k = 1; k <= 3; ++k) {
            const int32_t a = mesh2cad_edge_start(face, k), b = mesh2cad_edge_end(face, k);
            face_edges[n++] = edge_key(a, b);
            // Needs the links from mesh2cad_build_adjacency. An edge between two faces is inserted
            // from the lower-numbered one only, and a border edge, with neighbour 0, not at all.
            // In a ring of faces 4, 7 and 9, both 4 and 7 insert it.
            if (face->adj[k] > f && add_graph_edge(context->vertex_graph, a, b) != 0) return -5;
        }
    }
    uint64_t *begin = face_edges.data(), *end = begin + n;
    // The binary search below needs the keys sorted; removing duplicates shortens the range, as an
    // edge shared by two faces appears twice.
    std::sort(begin, end);
    end = std::unique(begin, end);

    multimap_free(context->free_edges);
    context->free_edges = multimap_new(std::max(edge_count, 1), edge_count);
    if (!context->free_edges) return -5;
    context->free_vertex_count = 0;
    bool any = false;
    for (int32_t e = 0; e < edge_count; ++e) {
        const int32_t a = edges[e].v[0], b = edges[e].v[1];
        // An input edge that is also a face edge, in either direction, is not free.
        if (std::binary_search(begin, end, edge_key(a, b))) continue;
        if (add_graph_edge(context->free_edges, a, b) != 0) return -5;
        // The wire edge hash is made at the first free edge, so a mesh without free edges does not
        // pay for it. 5000 input edges give size 50, and fewer than 1100 give 10.
        if (!any) {
            hash_free(context->wire_edges);
            const int32_t size = std::max(edge_count / 100, 10);
            context->wire_edges = pair_hash_new(size, size);
            if (!context->wire_edges) return -5;
            any = true;
        }
    }
    // Every free edge was inserted from both ends, so the keys are exactly the vertices that lie
    // on free edges.
    if (any) context->free_vertex_count = context->free_edges->keys->count;
    return 0;
}

// Runs the four passes in a fixed order and stops at the first non-zero status, which it returns.
// The context must already have been filled by mesh2cad_read_mesh.
int mesh2cad_detect_lines(mesh2cad_context *context)
{
    int status = mesh2cad_detect_ridges(context);
    if (status == 0) status = mesh2cad_detect_soft_ridges(context);
    if (status == 0) status = mesh2cad_mark_ridge_edges(context);
    if (status == 0) status = mesh2cad_mark_feature_edges(context);
    return status;
}

int mesh2cad_import_mesh(mesh2cad_context *context)
{
    const int status = mesh2cad_read_mesh(context);
    return status != 0 ? status : mesh2cad_detect_lines(context);
}

int mesh2cad_read_mesh(mesh2cad_context *context)
{
    // The steps below only add to the required vertex and face counts and never reset them, so the
    // clearing has to come first.
    mesh2cad_clear(context);
    int status = read_vertices(context);
    if (status != 0) return status;
    nv_scratch<int32_t> kept;
    const int32_t copies = merge_coincident_vertices(context, &kept);
    if (copies < 0) return -5;
    if (copies > 0)
        velkor_info(context->session,
                    "Warning : %d vertices of the input mesh lie exactly on another vertex and were merged with it\n",
                    copies);
    norvane_mesh *mesh = context->mesh;
    int32_t triangle_count = 0, quadrangle_count = 0, edge_count = 0;
    if ((status = norvane_mesh_get_triangle_count(mesh, &triangle_count)) != 0 ||
        (status = norvane_mesh_get_quadrangle_count(mesh, &quadrangle_count)) != 0 ||
        (status = norvane_mesh_get_edge_count(mesh, &edge_count)) != 0)
        return status;
    if (triangle_count < 0 || quadrangle_count < 0 || edge_count < 0) return -1;
    // Added in 64 bits so that large counts cannot wrap. A mesh made of edges alone passes and
    // continues with no faces.
    if (static_cast<int64_t>(triangle_count) + quadrangle_count + edge_count == 0)
        return invalid_input(context, kTextEmptyMesh);
    const int64_t face_count = static_cast<int64_t>(triangle_count) + 2 * static_cast<int64_t>(quadrangle_count);
    // Three edge uses per face are indexed with int32_t in mesh2cad_build_adjacency, so three
    // times the face count has to fit.
    if (face_count >= INT32_MAX / 3) return -5;
    if (!allocate_zeroed(&context->faces, face_count + 1)) return -5;
    context->face_count = static_cast<int32_t>(face_count);
    if (quadrangle_count > 0) {
        // One hundredth of the quadrangles, at least 1: 250 quadrangles give 2 and 30 give 1. The
        // map must exist before read_quadrangles fills it.
        const int32_t size = at_least(static_cast<int64_t>(quadrangle_count * 0.01), 1);
        context->quad_partner = int_map_new(size, size);
        if (!context->quad_partner) return -5;
    }
    if ((status = read_triangles(context, kept, triangle_count)) != 0 ||
        (status = read_quadrangles(context, kept, triangle_count, quadrangle_count)) != 0)
        return status;
    if (mesh2cad_verbose(context, 20))
        velkor_info(context->session, "Imported %i vertices and %i faces \n", context->vertex_count,
                    context->face_count);
    // Both must precede the edges: mesh2cad_free_edges reads the face links and fills the vertex
    // graph, and store_required_edges adds to the ridge hash.
    if ((status = mesh2cad_build_adjacency(context)) != 0 || (status = create_line_containers(context)) != 0)
        return status;
    nv_scratch<mesh2cad_input_edge> edges;
    if ((status = read_edges(context, kept, edge_count, &edges)) != 0) return status;
    if (edge_count > 0 && ((status = store_edge_tags(context, edges.data(), edge_count)) != 0 ||
                           (status = mesh2cad_free_edges(context, edges.data(), edge_count)) != 0))
        return status;
    // Called even without input edges, so that the required edge hash and its tag map exist after
    // every successful read.
    if ((status = store_required_edges(context, edges.data(), edge_count)) != 0) return status;
    // Line detection has not run yet, so the ridges counted here are those that came from required
    // edges.
    if (mesh2cad_verbose(context, 30))
        velkor_info(context->session, "Imported %i required edges over %i\n", context->ridges->count, edge_count);
    return 0;
}
