// Field point generation: after the boundary is inserted and the domain
// classified, an advancing front measured in the size metric fills the
// domain with field vertices.  Each front side proposes points at metric
// distance 1 from its ends, points near an existing vertex take that vertex,
// the new vertices are inserted into the Delaunay triangulation, and the
// triangles that the front sides formed are accepted; the acceptance spreads
// to neighbours with short enough sides, and the sides between accepted and
// open triangles become the next front.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "norvane/alloc.h"
#include "common/int_array.h"
#include "common/multimap.h"
#include "patchmesh/patch_field.h"
#include "suite/nv_memory.h"

// Hands out a number that no triangle carries yet. Past 65000 the whole array is cleared and
// counting starts again at 1, since a reused number would otherwise match triangles labelled long
// ago: a counter at 65000 gives 65001, and the next call gives 1.
uint16_t region_reference_next(patch_mesh *mesh)
{
    if (mesh->region_counter > 65000) {
        if (mesh->regions)
            std::memset(mesh->regions, 0, (static_cast<size_t>(mesh->triangle_capacity) + 1) * sizeof(uint16_t));
        mesh->region_counter = 0;
    }
    return ++mesh->region_counter;
}

// Builds the grid used to find vertices near a new point, with cells as wide as the mean boundary
// edge in scaled parameters. Returns -1 when there are no edges or their total length is not
// positive, as no cell size follows then.
int field_generator_build_grid(field_generator *gen)
{
    patch_mesh *mesh = gen->mesh;
    const patch_edge_hash *edges = mesh->edges;
    double total = 0.0;
    int32_t n = 0;
    for (int32_t e = 1; edges && e <= edges->count; ++e) {
        const patch_vertex &p = mesh->vertices[edges->entries[e].a], &q = mesh->vertices[edges->entries[e].b];
        total += std::hypot(q.u - p.u, q.v - p.v);
        ++n;
    }
    if (n == 0 || !(total > 0.0)) return -1;
    const double h = total / n;
    const double lo[2] = {mesh->box_umin, mesh->box_vmin}, hi[2] = {mesh->box_umax, mesh->box_vmax};
    // The product is formed in 64 bits and cut to half the int32 range, so a very large boundary
    // cannot overflow it.
    const int64_t capacity = std::max<int64_t>(9 * static_cast<int64_t>(mesh->vertex_count), 2);
    gen->grid = field_vertex_grid_new(lo, hi, h, static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX / 2)),
                                      mesh);
    if (!gen->grid) return -5;
    std::memset(&gen->walk, 0, sizeof(gen->walk));
    gen->walk.grid = gen->grid;
    for (int32_t v = 1; v <= mesh->vertex_count; ++v) {
        const patch_vertex &p = mesh->vertices[v];
        // The corners of the enclosing square are no part of the face and must not be offered as a
        // match for a field point. The same holds for vertices that are not in the triangulation.
        if (!(p.flags & PATCH_VERTEX_INSERTED) || (p.flags & (PATCH_VERTEX_CORNER | PATCH_VERTEX_REMOVED))) continue;
        const double uv[2] = {p.u, p.v};
        if (field_vertex_grid_insert(gen->grid, uv, v)) {
            field_vertex_grid_free(gen->grid);
            // The generator is freed as a whole later, so the pointer must not keep naming a grid
            // that is already gone.
            gen->grid = nullptr;
            return -5;
        }
    }
    return 0;
}

// Creates the search on first use and keeps it for the generator's lifetime. It fails with -5 when
// the grid has not been built, so the grid must come first.
int field_generator_search(field_generator *gen, cell_search **search)
{
    if (!gen->search && gen->grid) gen->search = cell_search_new(gen->grid);
    *search = gen->search;
    return gen->search ? 0 : -5;
}

namespace {

bool triangle_mode(const patch_mesh *mesh) { return !std::strcmp(mesh->element_type, "triangle"); }

inline bool is_accepted(const field_generator *g, int32_t t)
{
    return g->mesh->regions[t] == g->accepted_reference;
}

// The region number doubles as the visited mark, so a triangle enters the accepted list once
// however many front edges reach it. Callers can therefore accept the same triangle again at no
// cost.
int accept(field_generator *g, int32_t t)
{
    if (is_accepted(g, t)) return 0;
    g->mesh->regions[t] = static_cast<uint16_t>(g->accepted_reference);
    return int_array_append(g->accepted, t) ? 0 : -5;
}

int side_towards(const patch_mesh *mesh, int32_t t, int32_t n)
{
    for (int j = 0; j < 3; ++j)
        if (mesh->neighbours[3 * t + j] == n) return j;
    return -1;
}

// The open-side triangle of a front edge and its vertex opposite the edge.
int front_edge_triangle(field_generator *g, const front_edge &e, int32_t *t, int32_t *c)
{
    patch_mesh *mesh = g->mesh;
    *t = 0;
    *c = 0;
    // With a known accepted triangle the open one is simply its neighbour across the stored side,
    // and the opposite vertex has the same index as the side leading back. An edge without one is
    // looked up by its direction, so a and b must run as they do in the open triangle.
    if (e.accepted) {
        const int32_t n = mesh->neighbours[3 * e.accepted + e.side];
        if (!n) return 0;
        const int j = side_towards(mesh, n, e.accepted);
        if (j < 0) return 0;
        *t = n;
        *c = mesh->triangles[n].v[j];
        return 0;
    }
    int status = 0;
    const int32_t n = patch_find_oriented_edge_triangle(mesh, e.a, e.b, &status);
    if (status || !n) return status;
    const int32_t *tv = mesh->triangles[n].v;
    *t = n;
    for (int k = 0; k < 3; ++k)
        if (tv[k] != e.a && tv[k] != e.b) *c = tv[k];
    return 0;
}

// Whether the point's vertex is part of the triangulation.
bool in_triangulation(const patch_mesh *mesh, const front_point &p)
{
    // A matched point relies on its vertex having a triangle, because the vertex it took may
    // itself have been left out of the triangulation.
    if (p.flags & FRONT_POINT_MATCHED) return p.vertex && mesh->vertices[p.vertex].triangle != 0;
    return (p.flags & FRONT_POINT_INSERTED) != 0;
}

// Places a new front edge and stores it when the placement succeeds.
int front_push(field_generator *g, front_edge &e, int first_front)
{
    patch_mesh *mesh = g->mesh;
    int ok = 0;
    const int status = e.points == 1 ? front_point_place(mesh, &e, &ok)
                                     : quad_front_points_place(mesh, &e, first_front, &ok);
    if (status) return status;
    // An edge for which no point could be placed is dropped without an error; the caller sees 0
    // and goes on.
    if (!ok) return 0;
    if (g->front_count >= g->front_capacity) {
        // Grows by a fifth plus 11, so the starting capacity of 11 becomes 24. The check that
        // follows keeps the byte size within the int32 range.
        const int64_t grown = static_cast<int64_t>(1.2 * g->front_capacity) + 11;
        if (grown > INT32_MAX / static_cast<int64_t>(sizeof(front_edge))) return -5;
        void *block = norvane_realloc(g->front, static_cast<size_t>(grown) * sizeof(front_edge));
        if (!block) return -5;
        g->front = static_cast<front_edge *>(block);
        g->front_capacity = static_cast<int32_t>(grown);
    }
    g->front[g->front_count++] = e;
    return 0;
}

// A front edge proposes one point for triangles and two for quads, the two upper corners of the
// quad on that edge.
front_edge new_edge(const patch_mesh *mesh)
{
    front_edge e;
    std::memset(&e, 0, sizeof(e));
    e.points = e.mode = triangle_mode(mesh) ? 1 : 2;
    return e;
}

// Reorders the front so that consecutive edges share an end wherever they can.
int front_order_chains(field_generator *g)
{
    const int32_t n = g->front_count;
    if (n < 2) return 0;
    // Both ends of each edge are entered, so edges that meet at a vertex are found whichever way
    // they run.
    multimap *map = multimap_new(std::max(n, 1), n);
    if (!map) return -5;
    int status = 0;
    for (int32_t i = 0; i < n && !status; ++i) {
        const int32_t value = i + 1;
        if (!multimap_insert(map, &g->front[i].a, &value) || !multimap_insert(map, &g->front[i].b, &value))
            status = -5;
    }
    nv_scratch<front_edge> ordered;
    nv_scratch<uint8_t> taken;
    if (!status && (!ordered.allocate(static_cast<size_t>(n)) || !taken.allocate(static_cast<size_t>(n))))
        status = -5;
    if (status) {
        multimap_free(map);
        return status;
    }
    std::memset(taken.data(), 0, static_cast<size_t>(n));
    int32_t count = 0, last = 0, scan = 0;
    taken[0] = 1;
    // Begins with the first edge and follows its end b. For edges 1-2, 5-6 and 3-2 the order
    // becomes 1-2, 3-2, 5-6: key 2 finds 3-2, key 3 finds nothing, and the scan supplies 5-6. The
    // edges keep their own direction.
    ordered[count++] = g->front[0];
    int32_t key = g->front[0].b;
    while (count < n) {
        int32_t next = -1;
        multimap_iter it;
        it.map = map;
        multimap_iter_begin(&it, &key);
        for (int32_t entry = multimap_iter_next(&it); entry; entry = multimap_iter_next(&it)) {
            const int32_t i = map->values[entry * map->value_width] - 1;
            // Both ends of an edge sit in the map, so the lookup also returns edges already
            // placed.
            if (i != last && !taken[i]) {
                next = i;
                break;
            }
        }
        if (next >= 0) {
            key = g->front[next].a == key ? g->front[next].b : g->front[next].a;
        } else {
            while (taken[scan]) ++scan;
            // The scan index only moves forward, since taken edges stay taken. While count is
            // below n an untaken edge must exist, so the scan cannot run past the end.
            next = scan;
            key = g->front[next].b;
        }
        taken[next] = 1;
        ordered[count++] = g->front[next];
        last = next;
    }
    std::memcpy(g->front, ordered.data(), static_cast<size_t>(n) * sizeof(front_edge));
    multimap_free(map);
    return 0;
}

// Makes the first front from the marked sides of the triangles inside the face. An internal edge
// has such a triangle on both sides and so gives two front edges, one facing each way.
int front_init(field_generator *g)
{
    patch_mesh *mesh = g->mesh;
    const int32_t count = mesh->triangle_count;
    for (int32_t t = 1; t <= count; ++t) {
        const patch_triangle &tr = mesh->triangles[t];
        if (!tr.v[0] || (tr.flags & PATCH_TRIANGLE_OUTSIDE)) continue;
        for (int s = 0; s < 3; ++s) {
            if (!mesh->triangles[t].mark[s]) continue;
            front_edge e = new_edge(mesh);
            // The ends are taken in the direction they have in triangle t, on which the lookup by
            // oriented edge depends.
            e.a = mesh->triangles[t].v[tri_next(s)];
            e.b = mesh->triangles[t].v[tri_prev(s)];
            e.open = t;
            const int32_t n = mesh->neighbours[3 * t + s];
            // The outside triangle plays the part of the accepted one, as outside triangles carry
            // the accepted reference from the start. On an internal edge accepted stays 0.
            if (n && (mesh->triangles[n].flags & PATCH_TRIANGLE_OUTSIDE)) {
                const int j = side_towards(mesh, n, t);
                if (j >= 0) {
                    e.accepted = n;
                    e.side = static_cast<uint8_t>(j);
                }
            }
            const int status = front_push(g, e, 1);
            if (status) return status;
        }
    }
    return triangle_mode(mesh) ? 0 : front_order_chains(g);
}

// Turns the border of the newly accepted triangles into front edges, appended behind the edges
// kept from the pass before. The accepted list is used up on the way.
int front_advance(field_generator *g)
{
    patch_mesh *mesh = g->mesh;
    mesh->samples[0]->flags = 3u;
    mesh->samples[1]->flags = 3u;
    mesh->parameter_tolerance = 0.0005;
    int_array *list = g->accepted;
    while (list->count > 0) {
        const int32_t t = list->data[--list->count];
        for (int k = 0; k < 3; ++k) {
            const int32_t n = mesh->neighbours[3 * t + k];
            // Sides between two accepted triangles lie within the filled region and need no front.
            if (!n || is_accepted(g, n)) continue;
            const int j = side_towards(mesh, n, t);
            if (j < 0) continue;
            g->flags |= FIELD_CONTINUE;
            front_edge e = new_edge(mesh);
            e.open = n;
            e.accepted = t;
            e.side = static_cast<uint8_t>(k);
            // Here k is the side seen from the accepted triangle and j the same side seen from the
            // open one. The ends follow the open triangle, as they do in the first front.
            e.a = mesh->triangles[n].v[tri_next(j)];
            e.b = mesh->triangles[n].v[tri_prev(j)];
            const int status = front_push(g, e, 0);
            if (status) return status;
        }
    }
    // Quads need neighbours in the array to be neighbours on the front, because closing an edge
    // compares its points with those of the edges before and after it.
    return triangle_mode(mesh) ? 0 : front_order_chains(g);
}

// Pulls a matched vertex nearer when its distance in space to an end of the edge exceeds the
// maximum size. It moves to the parameter midpoint between the two, for the first end found too
// far; the other end is not looked at after that.
int move_close_vertex(field_generator *g, const front_edge &e, int32_t V, int_array *ball)
{
    patch_mesh *mesh = g->mesh;
    patch_vertex &P = mesh->vertices[V];
    const int32_t ends[2] = {e.a, e.b};
    for (int32_t end : ends) {
        const patch_vertex &Q = mesh->vertices[end];
        const double dx = Q.x - P.x, dy = Q.y - P.y, dz = Q.z - P.z;
        if (!(dx * dx + dy * dy + dz * dz > mesh->max_size2)) continue;
        const double uv[2] = {(P.u + Q.u) * 0.5, (P.v + Q.v) * 0.5};
        int status = vertex_ball(mesh, V, ball);
        if (status) return status;
        // A move that the triangles around the vertex do not allow is no error; the vertex stays
        // where it is.
        if (!vertex_move_valid(mesh, V, uv, ball)) return 0;
        // The vertex leaves the grid under its old position and enters it again under the new one.
        // The mesh is written only after both evaluations have succeeded, so a failure just has to
        // put the old grid entry back.
        field_vertex_grid_remove(g->grid, V);
        vertex_metric metric = {0, 0, 0, 0};
        float size[9];
        double xyz[3];
        status = patch_point_size_eval(mesh, mesh->point, uv, &metric, size);
        if (!status) status = surface_point_get_xyz(mesh->point, xyz);
        if (status) {
            const double old[2] = {P.u, P.v};
            return field_vertex_grid_insert(g->grid, old, V) ? -5 : status;
        }
        std::memcpy(mesh->sizes[V].s, size, sizeof(size));
        mesh->sizes[V].flags |= PATCH_SIZE_KNOWN;
        mesh->metrics[V] = metric;
        P.u = uv[0];
        P.v = uv[1];
        P.x = xyz[0];
        P.y = xyz[1];
        P.z = xyz[2];
        return field_vertex_grid_insert(g->grid, uv, V);
    }
    return 0;
}

// Gives each front point a vertex: an existing one close enough to serve, or a new one. New
// vertices are only stored and entered in the grid here; the triangulation receives them in
// field_points_insert.
int field_points_create_vertices(field_generator *g, int_array *ball)
{
    patch_mesh *mesh = g->mesh;
    int status = patch_mesh_grow(mesh, g->front_count / 2 + 1, 0);
    if (status) return status;
    if (patch_mesh_vertex_array(mesh, PV_SIZES) || patch_mesh_vertex_array(mesh, PV_METRICS)) return -5;
    for (int32_t i = 0; i < g->front_count; ++i) {
        front_edge &e = g->front[i];
        for (int k = 0; k < e.points; ++k) {
            front_point &p = e.p[k];
            // Edges kept from an earlier pass can carry points that are already settled.
            if (p.flags & (FRONT_POINT_MATCHED | FRONT_POINT_INSERTED)) continue;
            // The point of such an edge is taken as matched without a search and keeps the vertex
            // it already names.
            if (e.flags & FRONT_EDGE_APEX) {
                p.flags |= FRONT_POINT_MATCHED;
                continue;
            }
            const double uv[2] = {p.u, p.v}, xyz[3] = {p.x, p.y, p.z};
            int32_t V = 0;
            if (p.flags & FRONT_POINT_SURFACE) {
                cell_search *search = nullptr;
                if ((status = field_generator_search(g, &search))) return status;
                cell_search_begin(search, uv, xyz, p.size.s, 0.6);
                V = cell_search_run(search);
            } else if ((status = field_point_find_close_vertex(g, uv, xyz, &p.metric, p.size.s, &V))) {
                return status;
            }
            if (V) {
                p.flags |= FRONT_POINT_MATCHED;
                p.vertex = V;
                // Only vertices made in this run may be moved. Those numbered up to
                // start_vertex_count came before it, the boundary among them, and must stay in
                // place.
                if (V > g->start_vertex_count && e.points == 1 && mesh->max_size != 0.0 &&
                    (status = move_close_vertex(g, e, V, ball)))
                    return status;
                continue;
            }
            // Growing can move the vertex array, so the reference to the new vertex is taken only
            // afterwards.
            if ((status = patch_mesh_grow(mesh, 1, 0))) return status;
            const int32_t id = ++mesh->vertex_count;
            patch_vertex &nv = mesh->vertices[id];
            std::memset(&nv, 0, sizeof(nv));
            nv.u = p.u;
            nv.v = p.v;
            nv.x = p.x;
            nv.y = p.y;
            nv.z = p.z;
            mesh->sizes[id] = p.size;
            mesh->sizes[id].flags |= PATCH_SIZE_KNOWN;
            mesh->metrics[id] = p.metric;
            mesh->metrics[id].flags |= PATCH_SIZE_KNOWN;
            if (mesh->vertex_modified) mesh->vertex_modified[id] = 0;
            p.vertex = id;
            // Entering the vertex at once lets later points of this same loop match it, where two
            // front edges that propose nearly the same point would otherwise make two vertices.
            if ((status = field_vertex_grid_insert(g->grid, uv, id))) return status;
        }
    }
    return 0;
}

// Inserts the new vertices into the triangulation, in up to six attempts with a falling threshold.
// *rejected counts points whose place rules them out, *pending those refused for other reasons.
// Only pending points call for another attempt. Returns -1 when a stop was asked for.
int field_points_insert(field_generator *g, int32_t *inserted, int32_t *pending, int32_t *rejected)
{
    patch_mesh *mesh = g->mesh;
    insertion_request &r = g->request;
    *inserted = *pending = *rejected = 0;
    double m = 1e-4;
    for (int attempt = 0; attempt < 6; ++attempt) {
        // The threshold goes 1e-4, 1e-5, 1e-6 and then stays there for the remaining attempts.
        if (m < 1e-6) m = 1e-6;
        *pending = *rejected = 0;
        for (int32_t i = 0; i < g->front_count; ++i) {
            front_edge &e = g->front[i];
            for (int k = 0; k < e.points; ++k) {
                front_point &p = e.p[k];
                if (p.flags & (FRONT_POINT_MATCHED | FRONT_POINT_INSERTED)) continue;
                r.vertex = p.vertex;
                // The triangle on the open side of the edge is close to the new point and makes a
                // good start for locating it. Without an accepted triangle, or with no neighbour
                // across its side, the one named by end a serves.
                r.start = e.accepted ? mesh->neighbours[3 * e.accepted + e.side] : 0;
                if (!r.start) r.start = mesh->vertices[e.a].triangle;
                r.predicate = in_circumcircle;
                r.predicate_data = mesh;
                // Ties the insertion to the open region, so that triangles already accepted are
                // not torn up by later points.
                r.region = static_cast<uint16_t>(g->open_reference);
                r.result = INSERT_OK;
                int ok = 0;
                int status = insertion_cavity(mesh, &r, static_cast<float>(m), 1, &ok);
                if (status) return status;
                if (ok) {
                    if ((status = insertion_fill_cavity(mesh, &r))) return status;
                    // A point rejected in one attempt is tried again if another attempt follows,
                    // because insertions in between change the triangles. Success then takes the
                    // rejection back.
                    p.flags = (p.flags | FRONT_POINT_INSERTED) & ~FRONT_POINT_REJECTED;
                    mesh->vertices[p.vertex].flags |= PATCH_VERTEX_INSERTED;
                    ++*inserted;
                    if (patch_mesh_stop_asked(mesh, 1)) return -1;
                    continue;
                }
                p.flags &= ~FRONT_POINT_INSERTED;
                if (r.result == INSERT_NOT_LOCATED || r.result == INSERT_OTHER_REGION ||
                    r.result == INSERT_ON_CONSTRAINT) {
                    p.flags |= FRONT_POINT_REJECTED;
                    ++*rejected;
                } else {
                    ++*pending;
                }
            }
        }
        if (*pending == 0) break;
        m *= 0.1;
    }
    return 0;
}

// Sorts out the edges that need no swaps: an edge whose open triangle already ends in its point is
// closed and that triangle accepted. *open receives the number still to be worked on. The accepted
// list is emptied first, so after this it holds only triangles of the present pass.
int front_edges_check(field_generator *g, int32_t *open)
{
    g->accepted->count = 0;
    *open = 0;
    for (int32_t i = 0; i < g->front_count; ++i) {
        front_edge &e = g->front[i];
        // Quad edges need two triangles and a check of both points, which is left to
        // quad_front_edge_close, so they count as open here.
        if (e.points == 2) {
            ++*open;
            continue;
        }
        const front_point &p = e.p[0];
        if (p.flags & FRONT_POINT_REJECTED) continue;
        // A point that fell onto an end of its own edge cannot form a triangle with it, so the
        // edge is closed with nothing accepted.
        if ((p.flags & FRONT_POINT_MATCHED) && (p.vertex == e.a || p.vertex == e.b)) {
            e.flags |= FRONT_EDGE_CLOSED;
            continue;
        }
        int32_t t, c;
        int status = front_edge_triangle(g, e, &t, &c);
        if (status) return status;
        if (t && c == p.vertex) {
            e.flags |= FRONT_EDGE_CLOSED;
            if ((status = accept(g, t))) return status;
        } else {
            ++*open;
        }
    }
    return 0;
}

// Edge recovery is tried at retries 0, 1 and 2 and after that only at multiples of 5, which saves
// repeating costly swaps that have failed before.
bool retry_allowed(const front_edge &e) { return e.retries < 3 || e.retries % 5 == 0; }

int recover_pair(field_generator *g, int32_t a, int32_t b, int32_t c, int32_t d, bool *both)
{
    int32_t e1[2] = {a, b}, e2[2] = {c, d}, failed = 2;
    const int status = patch_edge_recover(g->mesh, e1, e2, static_cast<int32_t>(g->accepted_reference), &failed);
    *both = failed == 0;
    return status;
}

// Forces the triangle over a front edge by recovering the sides from both ends to its vertex.
// Vertices from before the run are passed over here; front_update can still accept the triangle
// found on such an edge by its side lengths.
int front_edge_close(field_generator *g, front_edge &e)
{
    if (e.flags & FRONT_EDGE_CLOSED) return 0;
    const front_point &p = e.p[0];
    const int32_t V = p.vertex;
    if (!in_triangulation(g->mesh, p) || V <= g->start_vertex_count || !retry_allowed(e)) return 0;
    bool both = false;
    int status = recover_pair(g, e.a, V, e.b, V, &both);
    if (status || !both) return status;
    int32_t t, c;
    // The swaps may have replaced the open triangle, so it is looked up again. Having both sides
    // is not yet enough: the triangle on the edge must really end in V.
    if ((status = front_edge_triangle(g, e, &t, &c))) return status;
    if (t && c == V) {
        e.flags |= FRONT_EDGE_CLOSED;
        return accept(g, t);
    }
    return 0;
}

bool unpaired(const patch_mesh *mesh, int32_t t)
{
    const int32_t *q = &mesh->quad_pairs[3 * t];
    return !q[0] && !q[1] && !q[2];
}

// Forms a quad over edge a-b from the triangles a, b, p1 and b, p2, p1, joined along the diagonal
// b-p1. If that diagonal cannot be had, it tries the sides from a and b to p2 instead and accepts
// one triangle only.
int quad_front_edge_close(field_generator *g, int32_t i)
{
    patch_mesh *mesh = g->mesh;
    front_edge &e = g->front[i];
    if (e.flags & FRONT_EDGE_CLOSED) return 0;
    // Neighbours in the chain should share the corner between them. If this edge and the previous
    // one name the same vertex as first point, this edge takes over the previous one's second
    // point, and likewise towards the next edge. This depends on the order made by
    // front_order_chains.
    if (i > 0 && g->front[i - 1].p[0].vertex == e.p[0].vertex) e.p[0] = g->front[i - 1].p[1];
    if (i + 1 < g->front_count && g->front[i + 1].p[1].vertex == e.p[1].vertex) e.p[1] = g->front[i + 1].p[0];
    const int32_t p1 = e.p[0].vertex, p2 = e.p[1].vertex;
    if (!in_triangulation(mesh, e.p[0]) || !in_triangulation(mesh, e.p[1]) || !retry_allowed(e)) return 0;
    bool both = false;
    int status = recover_pair(g, e.a, p1, e.b, p1, &both);
    if (status) return status;
    if (both) {
        int32_t t, c;
        if ((status = front_edge_triangle(g, e, &t, &c))) return status;
        int32_t first = 0, second = 0;
        if (t && c == p1) {
            first = t;
            if ((status = accept(g, t))) return status;
        }
        // Where both points are the same vertex the quad shrinks to one triangle, and there is no
        // second half to look for.
        if (p1 == p2) {
            if (t && c == p1) e.flags |= FRONT_EDGE_CLOSED;
            return 0;
        }
        if ((status = recover_pair(g, e.b, p2, p2, p1, &both))) return status;
        if (!both) return 0;
        if (first) {
            // The second triangle lies across the side opposite a, which is the diagonal b-p1.
            const int ja = triangle_vertex_index(mesh, first, e.a);
            const int32_t t2 = ja >= 0 ? mesh->neighbours[3 * first + ja] : 0;
            if (t2 && triangle_vertex_index(mesh, t2, p2) >= 0) {
                second = t2;
                if ((status = accept(g, t2))) return status;
            } else if (t2) {
                const int32_t *tv = mesh->triangles[t2].v;
                int32_t w = 0;
                // Another vertex sits where p2 was wanted. It replaces p2 in this edge, with its
                // position, metric and size, so that the next edge of the chain can pick up the
                // corner that is really there.
                for (int k = 0; k < 3; ++k)
                    if (tv[k] != p1 && tv[k] != e.b) w = tv[k];
                if (w) {
                    sample_point s;
                    if ((status = vertex_sample_point(mesh, w, true, &s))) return status;
                    front_point &q = e.p[1];
                    q.u = s.uv[0];
                    q.v = s.uv[1];
                    q.x = s.xyz[0];
                    q.y = s.xyz[1];
                    q.z = s.xyz[2];
                    q.metric = s.metric;
                    std::memcpy(q.size.s, s.size, sizeof(s.size));
                    q.size.flags = mesh->sizes[w].flags;
                    q.vertex = w;
                }
            }
            // A pair is written on both triangles, each at its side towards the other, and only if
            // neither has a partner yet. A marked side must stay an edge of the mesh, so it cannot
            // become the inner diagonal of a quad.
            if (first && second && unpaired(mesh, first) && unpaired(mesh, second)) {
                const int js = side_towards(mesh, first, second), jt = side_towards(mesh, second, first);
                if (js >= 0 && jt >= 0 && !mesh->triangles[first].mark[js]) {
                    mesh->quad_pairs[3 * first + js] = second;
                    mesh->quad_pairs[3 * second + jt] = first;
                }
            }
        }
        e.flags |= FRONT_EDGE_CLOSED;
        return 0;
    }
    if ((status = recover_pair(g, e.b, p2, e.a, p2, &both))) return status;
    if (!both) return 0;
    int32_t t, c;
    if ((status = front_edge_triangle(g, e, &t, &c))) return status;
    if (t) {
        if ((status = accept(g, t))) return status;
        e.flags |= FRONT_EDGE_CLOSED;
    }
    return 0;
}

// The surface-metric lengths of the sides x-y and x-z, sampled from x.  When
// the first one exceeds `limit` the second is not sampled (it is reported as
// infinite): callers only ask whether both stay within the limit.
int vertex_side_lengths(field_generator *g, int32_t x, int32_t y, int32_t z, double limit, double *l1,
                        double *l2)
{
    patch_mesh *mesh = g->mesh;
    sample_point X, Y, Z;
    int status = vertex_sample_point(mesh, x, false, &X);
    if (!status) status = vertex_sample_point(mesh, y, false, &Y);
    if (!status) status = vertex_sample_point(mesh, z, false, &Z);
    if (status) return status;
    sample_list *list = mesh->samples[0];
    *l2 = HUGE_VAL;
    // A side far longer than the limit by its end sizes is not sampled.
    const double far = SAMPLE_FAR_FACTOR * limit;
    // Compares the cheap estimate from the end sizes first, so that a side hopelessly over the
    // limit costs no sampling. *l2 is infinite by then, and the caller's test fails as intended.
    if ((*l1 = sample_point_length(mesh, &X, &Y)) > far) return 0;
    if ((status = segment_sample(mesh, &X, &Y, list))) return status;
    *l1 = list->length[list->count - 1];
    // Written as a negation so that a length that is not a number also ends here. The second side
    // goes into the same list, so the first length had to be read out before.
    if (!(*l1 <= limit)) return 0;
    if ((status = segment_sample(mesh, &X, &Z, list))) return status;
    *l2 = list->length[list->count - 1];
    return 0;
}

// Decides for each triangle-mode front edge whether its open triangle is accepted, the edge is
// kept for the next pass, or it is dropped. Kept edges move to the start of the array, which is
// possible because kept never passes i.
int front_update(field_generator *g)
{
    patch_mesh *mesh = g->mesh;
    sample_list *list = mesh->samples[0];
    list->flags = (list->flags & ~2u) | 1u;
    mesh->parameter_tolerance = 0.55;
    static const float limits[7] = {1.4142135f, 1.4283557f, 2.1213202f, 2.8284271f, 4.0f, 4.0f, 4.0f};
    int32_t kept = 0;
    for (int32_t i = 0; i < g->front_count; ++i) {
        front_edge e = g->front[i];
        if ((e.flags & FRONT_EDGE_CLOSED) || (e.p[0].flags & FRONT_POINT_REJECTED)) continue;
        int32_t t, c;
        int status = front_edge_triangle(g, e, &t, &c);
        if (status) return status;
        bool keep = false;
        // Without an open triangle there is nothing to judge yet, so the edge waits for the next
        // pass.
        if (!t) {
            keep = true;
        } else if (c == e.p[0].vertex) {
            if ((status = accept(g, t))) return status;
        } else if (!is_accepted(g, t)) {
            double la = 0.0, lb = 0.0;
            // The limit loosens with the retries: about 1.41 at first, 2.12 at the third try, 2.83
            // at the fourth and 4 from the fifth on. A triangle refused now can thus be taken
            // later, when no better one has come.
            const double T = limits[std::min<int>(e.retries, 6)];
            status = c ? vertex_side_lengths(g, c, e.a, e.b, T, &la, &lb) : -1;
            // Only lack of memory ends the pass. A side that could not be measured for another
            // reason just means that the triangle is not accepted on its lengths.
            if (status == -5) return status;
            if (!status && la <= T && lb <= T) {
                if ((status = accept(g, t))) return status;
            } else {
                keep = mesh->regions[t] == g->open_reference;
            }
        }
        // An edge gives up once it has been kept eight times, which bounds how long a stubborn
        // edge can keep the loop alive.
        if (!keep || e.retries >= 8) continue;
        ++e.retries;
        g->front[kept++] = e;
    }
    if (kept) g->flags |= FIELD_CONTINUE;
    g->kept_count = kept;
    g->front_count = kept;
    return 0;
}

// Keeps the quad edges that are neither closed nor covered by an accepted triangle. There is no
// limit on retries here, and FIELD_CONTINUE is left alone, so kept edges do not start another pass
// by themselves; new edges from front_advance do that.
int quad_front_update(field_generator *g)
{
    int32_t kept = 0;
    for (int32_t i = 0; i < g->front_count; ++i) {
        front_edge e = g->front[i];
        if (e.flags & FRONT_EDGE_CLOSED) continue;
        int32_t t, c;
        const int status = front_edge_triangle(g, e, &t, &c);
        if (status) return status;
        if (t && is_accepted(g, t)) continue;
        ++e.retries;
        g->front[kept++] = e;
    }
    g->kept_count = kept;
    g->front_count = kept;
    return 0;
}

// Spreads acceptance from the triangles of this pass to neighbours that are small enough already.
// Only the two sides meeting opposite the shared one are measured. Quads use the tighter limit of
// 1.2.
int accepted_region_grow(field_generator *g)
{
    patch_mesh *mesh = g->mesh;
    sample_list *list = mesh->samples[0];
    list->flags = (list->flags & ~2u) | 1u;
    mesh->parameter_tolerance = 0.6;
    const double limit = triangle_mode(mesh) ? 1.41421356237 : 1.2;
    // Accepted neighbours are appended to the list being read, so the spread goes on from them
    // until no further triangle qualifies.
    for (int32_t i = 0; i < g->accepted->count; ++i) {
        const int32_t t = g->accepted->data[i];
        for (int k = 0; k < 3; ++k) {
            const int32_t n = mesh->neighbours[3 * t + k];
            if (!n || is_accepted(g, n)) continue;
            const int j = side_towards(mesh, n, t);
            if (j < 0) continue;
            const int32_t *nv = mesh->triangles[n].v;
            double la = 0.0, lb = 0.0;
            const int status = vertex_side_lengths(g, nv[j], nv[tri_next(j)], nv[tri_prev(j)], limit, &la, &lb);
            if (status == -5) return status;
            if (status || la > limit || lb > limit) continue;
            if (accept(g, n)) return -5;
        }
    }
    return 0;
}

// Also serves a generator that was only partly set up, so the structure must be zeroed before its
// first use. It is zeroed again at the end and keeps no stale pointers.
void generator_free(field_generator *g)
{
    norvane_free(g->front);
    int_array_free(g->accepted);
    insertion_request_free(&g->request);
    cell_search_free(g->search);
    field_vertex_grid_free(g->grid);
    std::memset(g, 0, sizeof(*g));
}

// Runs the front until it is used up. The order within a pass matters: vertices must exist before
// they are inserted, edges are closed on the new triangulation, and the region grows before
// front_advance turns its border into the next front.
int pass_loop(field_generator *g)
{
    patch_mesh *mesh = g->mesh;
    const bool triangles = triangle_mode(mesh);
    int_array *ball = int_array_new(32);
    if (!ball) return -5;
    int status = 0;
    do {
        // The flag has to be earned in each pass, by an edge that front_update keeps or by an open
        // neighbour that front_advance finds.
        g->flags &= ~FIELD_CONTINUE;
        if (g->front_count == 0) break;
        if ((status = field_points_create_vertices(g, ball))) break;
        int32_t inserted = 0, pending = 0, rejected = 0;
        if ((status = field_points_insert(g, &inserted, &pending, &rejected))) break;
        // The vertices of the points left out of the triangulation leave the
        // grid, so that they match no later point.
        if (pending || rejected)
            for (int32_t i = 0; i < g->front_count; ++i)
                for (int k = 0; k < g->front[i].points; ++k) {
                    const front_point &p = g->front[i].p[k];
                    if (!(p.flags & (FRONT_POINT_MATCHED | FRONT_POINT_INSERTED)) && p.vertex)
                        field_vertex_grid_remove(g->grid, p.vertex);
                }
        int32_t open = 0;
        if ((status = front_edges_check(g, &open))) break;
        // Edges already closed return at once from both functions, so going over the whole front
        // again does no harm.
        if (open)
            for (int32_t i = 0; i < g->front_count && !status; ++i)
                status = g->front[i].points == 1 ? front_edge_close(g, g->front[i]) : quad_front_edge_close(g, i);
        if (status) break;
        if ((status = triangles ? front_update(g) : quad_front_update(g))) break;
        if ((status = accepted_region_grow(g))) break;
        if ((status = front_advance(g))) break;
    } while (g->flags & FIELD_CONTINUE);
    int_array_free(ball);
    return status;
}

// Prepares the generator, runs the passes and compacts the mesh. On an error it returns at once
// and leaves what it has built to the caller, which frees the generator in either case.
int run_stage(patch_mesh *mesh, field_generator *g)
{
    int status;
    if (!triangle_mode(mesh) && !mesh->quad_pairs && patch_mesh_triangle_array(mesh, PT_QUAD_PAIRS)) return -5;
    if (!(mesh->options & PATCH_OPTIMISE) && (status = swap_sweep(mesh, 1))) return status;
    g->mesh = mesh;
    // Separates old from new: vertices numbered up to this count existed before the run, and
    // several steps treat them as fixed.
    g->start_vertex_count = mesh->vertex_count;
    g->front_capacity = 11;
    g->front = static_cast<front_edge *>(norvane_calloc(11, sizeof(front_edge)));
    g->accepted = int_array_new(11);
    if (!g->front || !g->accepted) return -5;
    if ((status = insertion_request_init(&g->request))) return status;
    if ((status = field_generator_build_grid(g))) return status;
    if (!mesh->regions) {
        if (patch_mesh_triangle_array(mesh, PT_REGIONS)) return -5;
        mesh->region_counter = 0;
    }
    ++mesh->region_counter;
    g->open_reference = region_reference_next(mesh);
    g->accepted_reference = region_reference_next(mesh);
    for (int32_t t = 1; t <= mesh->triangle_count; ++t)
        mesh->regions[t] = static_cast<uint16_t>((mesh->triangles[t].flags & PATCH_TRIANGLE_OUTSIDE)
                                                     ? g->accepted_reference
                                                     : g->open_reference);
    g->request.region = static_cast<uint16_t>(g->open_reference);
    if (mesh->options & PATCH_HAS_PERIODICITY) {
        if ((status = periodic_pairs_connect(g))) return status;
        mesh->boundary_vertex_count = mesh->vertex_count;
        // Connecting the periodic pairs can add vertices. They belong to the boundary, so both
        // counts are taken again before the first field vertex is made.
        g->start_vertex_count = mesh->vertex_count;
    }
    // The first front reads the neighbours, so these must be valid again after the steps above.
    if ((status = patch_mesh_adjacency(mesh))) return status;
    if ((status = front_init(g))) return status;
    if ((status = pass_loop(g))) return status;
    // Boundary vertices left out of the triangulation go at compaction: the
    // boundary count keeps those that stay.
    int32_t kept = 0;
    for (int32_t v = 1; v <= mesh->boundary_vertex_count; ++v) {
        const uint32_t f = mesh->vertices[v].flags;
        if ((f & PATCH_VERTEX_INSERTED) && !(f & PATCH_VERTEX_REMOVED)) ++kept;
    }
    mesh->boundary_vertex_count = kept;
    return patch_mesh_compact(mesh);
}

}  // namespace

// Sets up the sampling for one run of the field generator and takes it down again afterwards. It
// returns -1 when the mesh has no surface point to evaluate with.
int field_points_generate(patch_mesh *mesh)
{
    mesh->sample_length = 0.6;
    mesh->parameter_tolerance = 0.0005;
    mesh->quad_pair_ratio = 1.1;
    mesh->boundary_vertex_count = mesh->vertex_count;
    if (!mesh->point) return -1;
    // The sample lists evaluate their midpoints through a point of their own.
    surface_point *second = nv_new_record<surface_point>();
    if (!second) return -5;
    // Only the bounds, the evaluator with its data and the reference values are carried over, so
    // evaluating one point does not disturb results held in the other.
    const surface_point &p = *mesh->point;
    second->uv_min[0] = p.uv_min[0];
    second->uv_min[1] = p.uv_min[1];
    second->uv_max[0] = p.uv_max[0];
    second->uv_max[1] = p.uv_max[1];
    second->uv_extent[0] = p.uv_extent[0];
    second->uv_extent[1] = p.uv_extent[1];
    second->evaluate = p.evaluate;
    second->evaluate_data = p.evaluate_data;
    second->ref_u2 = p.ref_u2;
    second->ref_v2 = p.ref_v2;
    int status = 0;
    for (int k = 0; k < 2 && !status; ++k) {
        if (!mesh->samples[k]) mesh->samples[k] = sample_list_new(second);
        if (!mesh->samples[k])
            status = -5;
        else
            mesh->samples[k]->point = second;
    }
    field_generator g;
    // The run can stop before some members are set, and generator_free then needs to find them as
    // zero.
    std::memset(&g, 0, sizeof(g));
    if (!status) status = run_stage(mesh, &g);
    generator_free(&g);
    for (int k = 0; k < 2; ++k)
        if (mesh->samples[k]) mesh->samples[k]->point = mesh->point;
    // The lists outlive this call, so they had to be pointed back to the mesh's own point before
    // the temporary one is freed.
    norvane_free(second);
    // With the array gone, the next run allocates it anew and restarts the region counter.
    patch_mesh_triangle_array_free(mesh, PT_REGIONS);
    return status;
}
