// Periodic pairs: two boundary vertices of a face that carry the same
// reference (the two images of one point of a periodic boundary) and lie
// close in the size metric are joined inside the face by a chain of three
// constrained edges through two new vertices, before the field points come.
#include <cstring>

#include "norvane/alloc.h"
#include "common/multimap.h"
#include "patchmesh/patch_field.h"
#include "suite/nv_memory.h"

namespace {

// Collects candidate pairs in one pair_list and passes it through five stages in a fixed order:
// find by reference, measure and place two join points, give them mesh vertices, insert those into
// the triangulation, then add the chain edges and recover them. Each stage reads what the earlier
// ones left in the periodic_pair records. A pair that fails a test gets `done` set and stays in
// the list, where later stages skip it; `present` and `inserted` tell the edge stage which join
// points it can use. The records are freed when periodic_pairs_connect returns, on failure too.
struct pair_list {
    periodic_pair *items = nullptr;
    int32_t count = 0, capacity = 0;
    ~pair_list() { norvane_free(items); }
};

// Groups the non-corner vertices by reference and keeps the groups of exactly two. A reference
// held by one vertex has no partner, and one held by three or more does not tell which two belong
// together.
int periodic_pairs_find(field_generator *g, pair_list *pairs)
{
    patch_mesh *mesh = g->mesh;
    const int32_t nv = mesh->vertex_count;
    // A pair uses up two vertices and a vertex has one reference, so nv / 2 records are enough: 7
    // vertices give at most 3 pairs.
    pairs->capacity = nv / 2;
    if (pairs->capacity < 1) return 0;
    pairs->items = static_cast<periodic_pair *>(
        norvane_calloc(static_cast<size_t>(pairs->capacity), sizeof(periodic_pair)));
    if (!pairs->items) return -5;
    multimap *by_reference = multimap_new(nv > 0 ? nv : 1, nv > 0 ? nv : 1);
    const int32_t ne = mesh->edges ? mesh->edges->count : 0;
    multimap *edge_references = multimap_new(nv > 0 ? nv : 1, nv > 0 ? nv : 1);
    int status = by_reference && edge_references ? 0 : -5;
    for (int32_t v = 1; v <= nv && !status; ++v) {
        const patch_vertex &p = mesh->vertices[v];
        if (p.flags & PATCH_VERTEX_CORNER) continue;
        if (!multimap_insert(by_reference, &p.reference, &v)) status = -5;
    }
    // Files the reference of an edge under both its end vertices, so that the test below can look
    // up the edges meeting at a vertex.
    for (int32_t e = 1; e <= ne && !status; ++e) {
        const patch_edge &x = mesh->edges->entries[e];
        if (!multimap_insert(edge_references, &x.a, &x.reference) ||
            !multimap_insert(edge_references, &x.b, &x.reference))
            status = -5;
    }
    const int32_t keys = status ? 0 : by_reference->keys->count;
    for (int32_t r = 1; r <= keys && pairs->count < pairs->capacity; ++r) {
        if (multimap_count(by_reference, r) != 2) continue;
        int32_t *first = nullptr, *second = nullptr;
        multimap_get(by_reference, r, 1, &first);
        multimap_get(by_reference, r, 2, &second);
        periodic_pair &pair = pairs->items[pairs->count++];
        std::memset(&pair, 0, sizeof(pair));
        pair.first = *first;
        pair.second = *second;
        // Only the first vertex of the pair is looked up. If it has no edge, or its row does not
        // count exactly one entry, the pair is recorded but closed at once.
        const int32_t row = key_index_find(edge_references->keys, first);
        if (!row || multimap_count(edge_references, row) != 1) pair.done = 1;
    }
    multimap_free(by_reference);
    multimap_free(edge_references);
    return status;
}

// Measures each open pair in the size metric, closes those that are too long, and computes
// position and size of the join points. No mesh vertex is made yet, so a pair closed here leaves
// nothing behind in the mesh.
int periodic_pairs_sample(field_generator *g, pair_list *pairs)
{
    patch_mesh *mesh = g->mesh;
    sample_list *list = mesh->samples[0];
    const double saved = mesh->sample_length;
    int status = 0;
    for (int32_t i = 0; i < pairs->count && !status; ++i) {
        periodic_pair &pair = pairs->items[i];
        if (pair.done) continue;
        sample_point a, b;
        if ((status = vertex_sample_point(mesh, pair.first, false, &a))) break;
        if ((status = vertex_sample_point(mesh, pair.second, false, &b))) break;
        // The value 0.02 holds for this one call. It is put back before the status is tested, so a
        // failure does not leave the mesh with it.
        mesh->sample_length = 0.02;
        status = segment_sample(mesh, &a, &b, list);
        mesh->sample_length = saved;
        if (status) break;
        // The length at the last sample is the total for the segment. Three chain edges have to
        // cover it, so the limit of 3.0 keeps their mean at 1 or less: a length of 2.4 gives edges
        // of about 0.8 and a spacing of 0.4.
        pair.length = list->length[list->count - 1];
        if (pair.length > 3.0) {
            pair.done = 1;
            continue;
        }
        pair.spacing = pair.length * (1.0 / 6.0);
        for (int k = 0; k < 2 && !status; ++k) {
            periodic_point &p = pair.p[k];
            // f is 0.333 and then 0.666, so ends at u = 0.1 and u = 0.7 give join points at u =
            // 0.2998 and u = 0.4996.
            const double f = (k + 1) * 0.333;
            p.uv[0] = a.uv[0] + f * (b.uv[0] - a.uv[0]);
            p.uv[1] = a.uv[1] + f * (b.uv[1] - a.uv[1]);
            if ((status = patch_point_size_eval(mesh, mesh->point, p.uv, nullptr, p.size.s))) break;
            p.size.flags = PATCH_SIZE_KNOWN;
            // This call takes no (u, v) and reads mesh->point, so it must follow the size
            // evaluation made there for p.uv.
            status = surface_point_get_xyz(mesh->point, p.xyz);
        }
    }
    mesh->sample_length = saved;
    return status;
}

// Squared (u, v) distance between a join point and a vertex.
double uv_distance2(const patch_mesh *mesh, const double uv[2], int32_t vertex)
{
    const double du = mesh->vertices[vertex].u - uv[0], dv = mesh->vertices[vertex].v - uv[1];
    return du * du + dv * dv;
}

// A vertex stands in for a join point when it lies close to the point in
// the size metric and also in (u, v): the two sides of a seam shorter than
// the size lie close in space though a whole period apart, and a vertex of
// the far side (or the pair's own ends) would join the pair across the face.
constexpr double kJoinVertexUvShare = 1.0 / 6.0;

// Gives each join point a vertex number, either of a nearby vertex or of a new one appended to the
// mesh. A new vertex is only a record at this stage; periodic_pairs_insert puts it into the
// triangulation.
int periodic_pairs_add_vertices(field_generator *g, pair_list *pairs)
{
    patch_mesh *mesh = g->mesh;
    int status = patch_mesh_grow(mesh, 2 * pairs->count + 1, 0);
    if (status) return status;
    if (patch_mesh_vertex_array(mesh, PV_SIZES)) return -5;
    for (int32_t i = 0; i < pairs->count; ++i) {
        periodic_pair &pair = pairs->items[i];
        if (pair.done) continue;
        const patch_vertex &a = mesh->vertices[pair.first];
        // The first end is copied and `reach` is computed before the inner loop, because growing
        // the mesh there may move the vertex array and leave `a` dangling.
        const double ends[2] = {a.u, a.v};
        // The limit is kept squared, like the distances. For ends 0.6 apart it is 0.01, a radius
        // of 0.1, while a join point lies about 0.2 from its nearer end, so the ends themselves
        // are out of reach.
        const double reach = kJoinVertexUvShare * kJoinVertexUvShare * uv_distance2(mesh, ends, pair.second);
        for (periodic_point &p : pair.p) {
            cell_search *search = nullptr;
            if ((status = field_generator_search(g, &search))) return status;
            cell_search_begin(search, p.uv, p.xyz, p.size.s, 0.6);
            const int32_t found = cell_search_run(search);
            if (found && uv_distance2(mesh, p.uv, found) <= reach) {
                p.vertex = found;
                p.present = 1;
                continue;
            }
            if ((status = patch_mesh_grow(mesh, 1, 0))) return status;
            const int32_t id = ++mesh->vertex_count;
            patch_vertex &v = mesh->vertices[id];
            std::memset(&v, 0, sizeof(v));
            v.u = p.uv[0];
            v.v = p.uv[1];
            v.x = p.xyz[0];
            v.y = p.xyz[1];
            v.z = p.xyz[2];
            mesh->sizes[id] = p.size;
            if (mesh->metrics) std::memset(&mesh->metrics[id], 0, sizeof(vertex_metric));
            p.vertex = id;
            if (field_vertex_grid_insert(g->grid, p.uv, id)) return -5;
        }
    }
    return 0;
}

// Tries the new vertices in up to six passes, with m at 1e-4, 1e-5 and then 1e-6 for the rest. A
// later try can succeed because m is smaller or because other insertions have changed the
// triangles. A point that fails throughout is no error; it stays unmarked and its edges are left
// out.
int periodic_pairs_insert(field_generator *g, pair_list *pairs)
{
    patch_mesh *mesh = g->mesh;
    insertion_request &r = g->request;
    nv_scratch<uint8_t> refused;
    // Two slots per pair, at 2 * i + k; the extra one keeps the request above zero for an empty
    // list.
    if (!refused.allocate(static_cast<size_t>(2 * pairs->count + 1))) return -5;
    std::memset(refused.data(), 0, static_cast<size_t>(2 * pairs->count + 1));
    double m = 1e-4;
    for (int pass = 0; pass < 6; ++pass) {
        if (m < 1e-6) m = 1e-6;
        bool again = false;
        for (int32_t i = 0; i < pairs->count; ++i) {
            periodic_pair &pair = pairs->items[i];
            if (pair.done) continue;
            for (int k = 0; k < 2; ++k) {
                periodic_point &p = pair.p[k];
                if (p.present || p.inserted || refused[2 * i + k]) continue;
                r.vertex = p.vertex;
                // Read again for each try, since an earlier insertion may have replaced the
                // triangle at this end.
                r.start = mesh->vertices[pair.first].triangle;
                r.predicate = in_circumcircle;
                r.predicate_data = mesh;
                r.result = INSERT_OK;
                int ok = 0;
                int status = insertion_cavity(mesh, &r, static_cast<float>(m), 1, &ok);
                if (status) return status;
                if (ok) {
                    if ((status = insertion_fill_cavity(mesh, &r))) return status;
                    p.inserted = 1;
                    mesh->vertices[p.vertex].flags |= PATCH_VERTEX_INSERTED;
                } else if (r.result == INSERT_NOT_LOCATED || r.result == INSERT_OTHER_REGION ||
                           r.result == INSERT_ON_CONSTRAINT) {
                    // These three results are final for the point. Any other failure asks for a
                    // further pass.
                    refused[2 * i + k] = 1;
                } else {
                    again = true;
                }
            }
        }
        if (!again) break;
        m *= 0.1;
    }
    return 0;
}

// Builds the chain from the first end only as far as its points exist. Without the second point
// just the first edge is added; without the first point nothing is, even if the second went in.
// Recovery runs once, after the edges of all pairs are in the hash.
int periodic_pairs_add_edges(field_generator *g, pair_list *pairs)
{
    patch_mesh *mesh = g->mesh;
    bool added = false;
    for (int32_t i = 0; i < pairs->count; ++i) {
        const periodic_pair &pair = pairs->items[i];
        if (pair.done) continue;
        const periodic_point &p1 = pair.p[0], &p2 = pair.p[1];
        if (!p1.present && !p1.inserted) continue;
        patch_edge e = {pair.first, p1.vertex, 0, PATCH_EDGE_INTERNAL};
        if (!patch_edge_hash_insert(mesh->edges, &e)) return -5;
        added = true;
        if (!p2.present && !p2.inserted) continue;
        patch_edge e2 = {p1.vertex, p2.vertex, 0, PATCH_EDGE_INTERNAL};
        patch_edge e3 = {p2.vertex, pair.second, 0, PATCH_EDGE_INTERNAL};
        if (!patch_edge_hash_insert(mesh->edges, &e2) || !patch_edge_hash_insert(mesh->edges, &e3)) return -5;
    }
    if (!added) return 0;
    // The recovery restores the new constraints; a constraint it cannot
    // restore only leaves that pair unjoined.
    const int status = boundary_recover(mesh);
    return status == -5 ? -5 : 0;
}

}  // namespace

int periodic_pairs_connect(field_generator *g)
{
    patch_mesh *mesh = g->mesh;
    sample_list *list = mesh->samples[0];
    list->flags = (list->flags | 1u) & ~2u;
    pair_list pairs;
    int status = periodic_pairs_find(g, &pairs);
    if (!status) status = periodic_pairs_sample(g, &pairs);
    if (!status) status = periodic_pairs_add_vertices(g, &pairs);
    if (!status) status = periodic_pairs_insert(g, &pairs);
    if (!status) status = periodic_pairs_add_edges(g, &pairs);
    return status;
}
