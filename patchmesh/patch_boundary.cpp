// Boundary stages of the patch mesher: the scaled enclosing square, the
// Delaunay insertion of the boundary vertices, the restoring of the boundary
// edges by swaps and the classification of the triangles inside and outside
// the face.
#include <cstring>

#include "patchmesh/patch_mesh.h"
#include "common/int_array.h"

// Maps the parameter box into a square of side 10000 with its centre at 5000, 5000 and covers that
// square with two triangles. The box held in the mesh is itself rewritten in scaled coordinates,
// so a second call would scale values that are already scaled. Returns -5 when an array cannot be
// had.
int patch_mesh_init_square(patch_mesh *mesh)
{
    const double umin = mesh->box_umin, vmin = mesh->box_vmin, umax = mesh->box_umax, vmax = mesh->box_vmax;
    const double cu = (umin + umax) * 0.5, cv = (vmin + vmax) * 0.5;
    // One scale serves both directions, taken from the longer side of the box, so shapes keep
    // their proportions. For a box from 0 to 1 in u and v, L is 1.11, su about 4504.5 and ou about
    // 2747.7; the box then spans about 2747.7 to 7252.3 and stays clear of the square's sides.
    double L = 1.11 * (umax - umin > vmax - vmin ? umax - umin : vmax - vmin);
    // A box without extent would divide by zero below. The negated test also catches a NaN. With L
    // at 10000 the scale becomes 0.5.
    if (!(L > 0.0)) L = 10000.0;
    mesh->su = mesh->sv = 10000.0 / (2.0 * L);
    mesh->ou = -(cu - L) * mesh->su;
    mesh->ov = -(cv - L) * mesh->sv;
    mesh->inv_su = 1.0 / mesh->su;
    mesh->inv_sv = 1.0 / mesh->sv;
    // The inverse map has the same form as the forward one: a scaled s goes back to s * inv_su +
    // inv_ou, where inv_ou equals cu - L. Scaled 5000 therefore gives cu again.
    mesh->inv_ou = -mesh->ou / mesh->su;
    mesh->inv_ov = -mesh->ov / mesh->sv;
    // Multiplying a squared scaled length by this factor gives the squared length in the original
    // parameters.
    mesh->metric_factor = 1.0 / (mesh->su * mesh->su);
    mesh->box_umin = umin * mesh->su + mesh->ou;
    mesh->box_umax = umax * mesh->su + mesh->ou;
    mesh->box_vmin = vmin * mesh->sv + mesh->ov;
    mesh->box_vmax = vmax * mesh->sv + mesh->ov;

    if (patch_mesh_grow(mesh, 4, 2)) return -5;
    if (patch_mesh_triangle_array(mesh, PT_NEIGHBOURS) || patch_mesh_triangle_array(mesh, PT_CIRCLES) ||
        patch_mesh_vertex_array(mesh, PV_METRICS) || patch_mesh_vertex_array(mesh, PV_SIZES))
        return -5;
    static const double corner[4][2] = {{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}};
    for (int k = 0; k < 4; ++k) {
        // The corners take vertex slots 1 to 4 and overwrite whatever those held, so boundary
        // vertices must be stored from slot 5 on. Index 0 stands for no vertex or no triangle
        // throughout.
        patch_vertex &p = mesh->vertices[k + 1];
        std::memset(&p, 0, sizeof(p));
        p.u = corner[k][0];
        p.v = corner[k][1];
        p.flags = PATCH_VERTEX_USED | PATCH_VERTEX_CORNER | PATCH_VERTEX_INSERTED;
        // Each corner must name a triangle that contains it, since walks around a vertex start
        // there: corners 1 and 2 name triangle 1, corners 3 and 4 triangle 2.
        p.triangle = k < 2 ? 1 : 2;
    }
    patch_triangle t1 = {{1, 2, 3}, {0, 0, 0}, 0}, t2 = {{3, 4, 1}, {0, 0, 0}, 0};
    mesh->triangles[1] = t1;
    mesh->triangles[2] = t2;
    std::memset(&mesh->neighbours[3], 0, 6 * sizeof(int32_t));
    // Side k of a triangle lies opposite its vertex k. The shared diagonal 1-3 is opposite vertex
    // 2 in the first triangle and opposite vertex 4 in the second, which is side 1 in both; the
    // other four sides keep neighbour 0.
    mesh->neighbours[3 * 1 + 1] = 2;
    mesh->neighbours[3 * 2 + 1] = 1;
    mesh->circles[1].r2 = -1.0;
    mesh->circles[2].r2 = -1.0;
    mesh->options |= PATCH_ADJACENCY_VALID;
    // A larger count means that boundary vertices are already stored behind the corners, and it
    // must survive.
    if (mesh->vertex_count < 4) mesh->vertex_count = 4;
    mesh->triangle_count = 2;
    return point_grid_build(mesh);
}

// Inserts each vertex that is not yet in the triangulation, in repeated passes that go back only
// to the vertices refused before. It frees the point grid built with the square on success and on
// failure alike, so one grid serves one call. Returns -1 when some vertex is still refused after
// ten passes.
int boundary_insert(patch_mesh *mesh)
{
    insertion_request request;
    if (insertion_request_init(&request)) {
        point_grid_free(mesh);
        return -5;
    }
    request.predicate = in_circumcircle;
    request.predicate_data = mesh;
    double m = 1e-5;
    int status = 0;
    for (int pass = 1;; ++pass) {
        // The threshold runs through 1e-5, 1e-7, 1e-9 and 1e-11, then stays at 1e-12 from the
        // fifth pass on.
        if (m < 1e-12) m = 1e-12;
        int32_t failures = 0;
        for (int32_t v = 1; v <= mesh->vertex_count; ++v) {
            // Skips the four corners, flagged as inserted when the square was made, and the
            // vertices placed by earlier passes.
            if (mesh->vertices[v].flags & PATCH_VERTEX_INSERTED) continue;
            request.vertex = v;
            int ok = 0;
            // A nonzero status is an error and ends the work, while ok left at 0 only means that
            // this vertex was refused at the present threshold and can be tried again.
            status = insertion_cavity(mesh, &request, static_cast<float>(m), 1, &ok);
            if (!status && ok) status = insertion_fill_cavity(mesh, &request);
            if (status) break;
            if (!ok) {
                ++failures;
                continue;
            }
            mesh->vertices[v].flags |= PATCH_VERTEX_INSERTED;
            point_grid_place(mesh, v);
        }
        if (status || !failures) break;
        if (pass < 6) {
            m *= 0.01;
        } else if (pass < 10) {
            // After passes 6 to 9 the threshold is at its floor, so repeating the pass on the same
            // triangles would gain little. The sweep changes the triangles around the refused
            // vertices first.
            if ((status = swap_sweep(mesh, 0))) break;
        } else {
            status = -1;
            break;
        }
    }
    insertion_request_free(&request);
    point_grid_free(mesh);
    return status;
}

namespace {

bool same_edge(int32_t a, int32_t b, const int32_t *e) { return (e[0] == a && e[1] == b) || (e[0] == b && e[1] == a); }

// Whether a side met during a walk is tried, by the request's probability.
bool try_side(patch_mesh *mesh, float p)
{
    // A probability of exactly zero means that no draw is made and the side is tried; a negative
    // one is what turns the trying off. With 0.5 a side is tried when the draw is at most
    // 1073741824.
    if (p == 0.0f) return true;
    if (p < 0.0f) return false;
    if (p >= 1.0f) return true;
    const int32_t s = patch_mesh_random(mesh);
    return p * 2147483648.0f >= static_cast<float>(s);
}

}  // namespace

// Turns around end a until a triangle holds both ends, swapping away sides that cross the segment
// a-b as it meets them. When the turn around a is used up, it does the same once from b. An edge
// that could not be made is no error: the return is 0 with *found at 0. Otherwise *found is the
// side index plus one, so side 0 can be told from a failure.
int patch_edge_recover_by_swaps(patch_mesh *mesh, recovery_request *request, const swap_criteria *criteria,
                                int32_t *found)
{
    *found = 0;
    request->found = 0;
    int32_t a = request->edge[0], b = request->edge[1];
    int32_t walks = 0;
    int direction = 0;
    int32_t stamp;
    if (triangle_stamp_next(mesh, &stamp)) return -5;
    int32_t t = mesh->vertices[a].triangle;
    if (!t) return 0;
    // Each loop visits one triangle around a (guarded against corrupt meshes).
    for (int64_t guard = 0; guard < 64ll * (mesh->triangle_count + 16); ++guard) {
        mesh->triangle_visits[t] = stamp;
        const int k = triangle_vertex_index(mesh, t, a);
        if (k < 0) return 0;
        const int32_t c = mesh->triangles[t].v[tri_next(k)], d = mesh->triangles[t].v[tri_prev(k)];
        if (c == b || d == b) {
            // Side indices name the opposite vertex: when b follows a in the triangle, edge a-b
            // lies opposite the vertex before a, and the other way round.
            const int side = c == b ? tri_prev(k) : tri_next(k);
            request->found = side + 1;
            *found = side + 1;
            // The mark must stand on both triangles that share the edge, because later code reads
            // it from whichever side it comes.
            if (request->mode & RECOVER_MARK) {
                const uint8_t mark = (request->mode & RECOVER_MARK_INTERNAL) ? PATCH_SIDE_INTERNAL : PATCH_SIDE_BOUNDARY;
                mesh->triangles[t].mark[side] = mark;
                const int32_t n = mesh->neighbours[3 * t + side];
                if (n)
                    for (int j = 0; j < 3; ++j)
                        if (mesh->neighbours[3 * n + j] == t) mesh->triangles[n].mark[j] = mark;
            }
            return 0;
        }
        bool restart = false;
        if (segments_cross_uv(mesh, a, b, c, d)) {
            // A marked side that crosses the segment is an edge already fixed in the mesh. It must
            // not be swapped, so the search gives up here.
            if (mesh->triangles[t].mark[k]) return 0;
            const bool is_protected = (request->mode & RECOVER_PROTECT) && same_edge(c, d, request->protected_edge);
            if (!is_protected) {
                int done = 0;
                const int status = edge_swap(mesh, t, k, criteria, &done);
                if (status) return status;
                if (done) {
                    // The swap changed the triangles around a, so stamps from before it could hide
                    // ones that need another look. A fresh stamp makes them all count as
                    // unvisited.
                    if (triangle_stamp_next(mesh, &stamp)) return -5;
                    continue;  // t still has a
                }
            }
            // The nearest crossing side could not be swapped. The walk follows the segment through
            // up to 11 further triangles and tries the sides crossed there, as one swap farther on
            // can free the nearer one. At most 23 such walks are made per call.
            if (request->mode & RECOVER_WALK) {
                if (++walks > 23) return 0;
                int32_t cur = t, crossed = k;
                for (int step = 0; step < 11; ++step) {
                    const int32_t n = mesh->neighbours[3 * cur + crossed];
                    if (!n) break;
                    int side = -1;
                    for (int j = 0; j < 3; ++j) {
                        // The side through which the walk entered also crosses the segment and
                        // would lead straight back.
                        if (mesh->neighbours[3 * n + j] == cur) continue;
                        const int32_t p = mesh->triangles[n].v[tri_next(j)], q = mesh->triangles[n].v[tri_prev(j)];
                        if (segments_cross_uv(mesh, a, b, p, q)) {
                            side = j;
                            break;
                        }
                    }
                    if (side < 0) break;
                    const int32_t p = mesh->triangles[n].v[tri_next(side)], q = mesh->triangles[n].v[tri_prev(side)];
                    const bool skip = (request->mode & RECOVER_PROTECT) && same_edge(p, q, request->protected_edge);
                    if (!skip && try_side(mesh, request->probability)) {
                        int done = 0;
                        const int status = edge_swap(mesh, n, side, criteria, &done);
                        if (status) return status;
                        if (done) {
                            if (triangle_stamp_next(mesh, &stamp)) return -5;
                            // The swap may have altered triangle t, so the turn starts again from
                            // the triangle that a names now.
                            t = mesh->vertices[a].triangle;
                            restart = true;
                            break;
                        }
                    }
                    cur = n;
                    crossed = side;
                }
            }
        }
        if (restart) continue;
        // Turn around a.
        const int32_t n1 = mesh->neighbours[3 * t + tri_next(k)], n2 = mesh->neighbours[3 * t + tri_prev(k)];
        if (n1 && mesh->triangle_visits[n1] != stamp) {
            t = n1;
        } else if (n2 && mesh->triangle_visits[n2] != stamp) {
            t = n2;
        } else if (direction == 0) {
            // Exchanging the local ends leaves the segment as it was but lets the search attack it
            // from the other side. The request's own edge array is not changed.
            direction = 1;
            const int32_t x = a;
            a = b;
            b = x;
            if (triangle_stamp_next(mesh, &stamp)) return -5;
            t = mesh->vertices[a].triangle;
            if (!t) return 0;
        } else {
            return 0;
        }
    }
    return 0;
}

// Brings the edges of the hash that are missing from the triangulation into it and marks them.
// Each of up to six cycles tries the missing edges once, then retries the failures with an ever
// smaller min_area; a sweep between cycles changes the starting position. Returns -1 when edges
// are still missing after the sixth.
int boundary_recover(patch_mesh *mesh)
{
    int status = patch_mesh_adjacency(mesh);
    if (status) return status;
    swap_criteria criteria;
    std::memset(&criteria, 0, sizeof(criteria));
    criteria.badness = triangle_badness_uv;
    int_array *pending = int_array_new(64);
    if (!pending) return -5;
    float probability = 0.0f;
    patch_edge_hash *hash = mesh->edges;
    for (int cycle = 1;; ++cycle) {
        double m = 1e-6;
        criteria.min_area = m;
        pending->count = 0;
        for (int32_t e = 1; e <= hash->count && !status; ++e) {
            patch_edge &edge = hash->entries[e];
            if (edge.flags & PATCH_EDGE_PRESENT) continue;
            // Such an edge is neither tried nor listed as pending, so it cannot keep the cycles
            // running.
            if (mesh->vertices[edge.a].flags & PATCH_VERTEX_REMOVED) continue;
            int32_t ends[2] = {edge.a, edge.b};
            // Marking an edge as soon as it is found protects it: the recovery of a later edge
            // stops at a marked side instead of swapping it away.
            recovery_request request = {ends, nullptr, &criteria, 0, probability,
                                        RECOVER_WALK | RECOVER_MARK |
                                            ((edge.flags & PATCH_EDGE_INTERNAL) ? RECOVER_MARK_INTERNAL : 0u)};
            int32_t found = 0;
            status = patch_edge_recover_by_swaps(mesh, &request, &criteria, &found);
            if (status) break;
            if (found)
                edge.flags |= PATCH_EDGE_PRESENT;
            else if (!int_array_append(pending, e))
                status = -5;
        }
        if (status) break;
        if (pending->count > 0) {
            // Retries begin by trying each crossing met on a walk and turn to random choice once m
            // is below 1e-7, which breaks patterns of swaps that undo one another. The value
            // reached here is also used by the first pass of the next cycle.
            probability = 0.0f;
            int32_t last = -1, same = 0;
            while (pending->count > 0) {
                m *= 0.1;
                if (pending->count == last) {
                    // Five rounds in a row without a change in the count end the retries, even if
                    // the floor of 1e-12 is not yet reached.
                    if (++same >= 5) break;
                } else {
                    same = 0;
                }
                last = pending->count;
                if (m < 1e-7) probability = 0.5f;
                if (m < 1e-12) break;
                criteria.min_area = m;
                for (int32_t i = 0; i < pending->count && !status;) {
                    patch_edge &edge = hash->entries[pending->data[i]];
                    int32_t ends[2] = {edge.a, edge.b};
                    recovery_request request = {ends, nullptr, &criteria, 0, probability,
                                                RECOVER_WALK | RECOVER_MARK |
                                                    ((edge.flags & PATCH_EDGE_INTERNAL) ? RECOVER_MARK_INTERNAL : 0u)};
                    int32_t found = 0;
                    status = patch_edge_recover_by_swaps(mesh, &request, &criteria, &found);
                    if (status) break;
                    if (found) {
                        edge.flags |= PATCH_EDGE_PRESENT;
                        // The last entry fills the gap, and i stays so that this entry is tried
                        // too. With 4, 9, 12 pending and 4 found, the list becomes 12, 9 and 12 is
                        // next.
                        pending->data[i] = pending->data[--pending->count];
                    } else {
                        ++i;
                    }
                }
                if (status) break;
            }
        }
        if (status || pending->count == 0) break;
        if (cycle == 6) {
            status = -1;
            break;
        }
        // The third cycle uses the area sweep, the others the plain one, so that the next cycle
        // does not start from the same kind of arrangement each time.
        status = cycle == 3 ? swap_sweep_area(mesh) : swap_sweep(mesh, 0);
        if (status) break;
    }
    int_array_free(pending);
    return status;
}

// Tries to have two edges in the mesh at the same time, each protected while the other is worked
// on. Nothing is marked. Failing to get them is not an error: the return is 0 and *failed tells
// how many of the two are missing.
int patch_edge_recover(patch_mesh *mesh, int32_t edge1[2], int32_t edge2[2], int32_t frozen_reference,
                       int32_t *failed)
{
    *failed = 2;
    int status = patch_mesh_adjacency(mesh);
    if (status) return status;
    swap_criteria criteria;
    std::memset(&criteria, 0, sizeof(criteria));
    criteria.badness = triangle_badness_uv;
    criteria.frozen_reference = frozen_reference;
    double m = 1e-4;
    criteria.min_area = m;
    float probability = 0.0f;
    int32_t found1 = 0, found2 = 0;
    for (;;) {
        // An edge once found is not looked for again; it is the protection in the other request
        // that keeps it in place during later rounds.
        if (!found1) {
            recovery_request r = {edge1, edge2, &criteria, 0, probability, RECOVER_WALK | RECOVER_PROTECT};
            if ((status = patch_edge_recover_by_swaps(mesh, &r, &criteria, &found1))) return status;
        }
        if (!found2) {
            recovery_request r = {edge2, edge1, &criteria, 0, probability, RECOVER_WALK | RECOVER_PROTECT};
            if ((status = patch_edge_recover_by_swaps(mesh, &r, &criteria, &found2))) return status;
        }
        if (found1 && found2) break;
        m *= 0.1;
        if (m < 1e-7) probability = 0.5f;
        if (m < 1e-8) break;
        criteria.min_area = m;
    }
    *failed = 2 - (found1 ? 1 : 0) - (found2 ? 1 : 0);
    return 0;
}

// Floods the triangulation from a corner of the enclosing square and changes between outside and
// inside at each boundary edge. Without a corner that still has a triangle it returns 0 and leaves
// the flags as they are.
int patch_mesh_classify_domain(patch_mesh *mesh)
{
    int32_t seed = 0;
    for (int32_t v = 1; v <= mesh->vertex_count && !seed; ++v)
        if (mesh->vertices[v].flags & PATCH_VERTEX_CORNER) seed = mesh->vertices[v].triangle;
    if (!seed) return 0;
    int status = patch_mesh_adjacency(mesh);
    if (status) return status;
    int32_t stamp;
    if (triangle_stamp_next(mesh, &stamp)) return -5;
    int_array *level_seeds = int_array_new(16), *next_seeds = int_array_new(16), *queue = int_array_new(111);
    if (!level_seeds || !next_seeds || !queue || !int_array_append(level_seeds, seed)) {
        int_array_free(level_seeds);
        int_array_free(next_seeds);
        int_array_free(queue);
        return -5;
    }
    for (int level = 0; level_seeds->count > 0 && !status; ++level) {
        // Even levels are outside. For a face with a hole, level 0 is the area around the face,
        // level 1 the face, level 2 the hole, and an island in that hole would be level 3 and
        // inside again.
        const uint32_t outside = (level % 2 == 0) ? PATCH_TRIANGLE_OUTSIDE : 0u;
        next_seeds->count = 0;
        for (int32_t i = 0; i < level_seeds->count && !status; ++i) {
            const int32_t s = level_seeds->data[i];
            // A triangle can be listed several times, once for each boundary side it was reached
            // through, or may have been flooded from another seed meanwhile.
            if (mesh->triangle_visits[s] == stamp) continue;
            mesh->triangle_visits[s] = stamp;
            queue->count = 0;
            if (!int_array_append(queue, s)) {
                status = -5;
                break;
            }
            // The queue grows during this loop, so its count and data are read afresh at each
            // step.
            for (int32_t h = 0; h < queue->count; ++h) {
                const int32_t t = queue->data[h];
                patch_triangle &tr = mesh->triangles[t];
                tr.flags = (tr.flags & ~PATCH_TRIANGLE_OUTSIDE) | outside;
                for (int k = 0; k < 3; ++k) {
                    const int32_t n = mesh->neighbours[3 * t + k];
                    if (!n || mesh->triangle_visits[n] == stamp) continue;
                    // Only boundary marks stop the flood. Internal edges are crossed, so they do
                    // not split the face into levels. The triangle beyond a boundary side stays
                    // unstamped, because the present level may still reach it by another way.
                    if (tr.mark[k] == PATCH_SIDE_BOUNDARY) {
                        if (!int_array_append(next_seeds, n)) {
                            status = -5;
                            break;
                        }
                        continue;
                    }
                    mesh->triangle_visits[n] = stamp;
                    if (!int_array_append(queue, n)) {
                        status = -5;
                        break;
                    }
                }
                if (status) break;
            }
        }
        int_array *swap = level_seeds;
        level_seeds = next_seeds;
        next_seeds = swap;
    }
    int_array_free(level_seeds);
    int_array_free(next_seeds);
    int_array_free(queue);
    return status;
}
