// Ridges, topological corners, soft and aniso ridges, and the lines followed
// from them.
#include <algorithm>
#include <cmath>

#include "common/geom.h"
#include "common/vec3.h"
#include "mesh2cad/mesh2cad_import.h"
#include "suite/nv_memory.h"

namespace {

// One local edge k of face f seen with its neighbour g: the ends a and b,
// the vertex c_f of f opposite the edge and the vertex c_g of g opposite it.
struct edge_view {
    // On a boundary edge g is 0 and cg stays 0, so cg may be used as a vertex number only after g
    // has been checked.
    int32_t g, a, b, cf, cg;
};

// adj_edge[k] is the number of the same edge inside the neighbour, and a vertex has the number of
// the edge opposite it, so it leads directly to cg.
edge_view view_edge(const mesh2cad_context *context, const mesh2cad_face *face, int k)
{
    edge_view e{face->adj[k], mesh2cad_edge_start(face, k), mesh2cad_edge_end(face, k), face->v[k], 0};
    if (e.g) e.cg = context->faces[e.g].v[face->adj_edge[k]];
    return e;
}

// Unit normal of the triangle (a, b, c) (normals are only compared with each
// other by their dot product).
struct unit_normal {
    double n[3];
};

// The order of a, b, c decides the sign, so callers pass corners in an order that makes the two
// sides of an edge comparable.
unit_normal normal_of(const mesh2cad_context *context, int32_t a, int32_t b, int32_t c)
{
    unit_normal u;
    triangle_normal_3d(mesh2cad_point(context, a), mesh2cad_point(context, b), mesh2cad_point(context, c), u.n);
    return u;
}

unit_normal normal_of_face(const mesh2cad_context *context, const mesh2cad_face *face)
{
    return normal_of(context, face->v[1], face->v[2], face->v[3]);
}

// The neighbour's triangle seen from the shared edge: (a, c_g, b), which has
// the neighbour's own orientation when both faces are oriented alike.
unit_normal neighbour_normal(const mesh2cad_context *context, const edge_view &e)
{
    // The order comes from the edge as f sees it, not from the neighbour's own vertex list. With a
    // = (0,0,0), b = (1,0,0) and cf = (0,1,0), a flat neighbour with cg = (0,-1,0) gives (0,0,1),
    // equal to f's normal, while one folded back onto f gives (0,0,-1).
    return normal_of(context, e.a, e.cg, e.b);
}

// Per face, 1 when its shape measure does not exceed the shape limit (the
// measure does not depend on the order of the vertices).  False when memory
// runs out.
bool mark_well_shaped(const mesh2cad_context *context, nv_scratch<uint8_t> *well_shaped)
{
    // Faces are numbered from 1, hence the extra element.
    if (!well_shaped->allocate(static_cast<size_t>(context->face_count) + 1)) return false;
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        if (mesh2cad_face_vertex_count(face) != 3) continue;
        const double q =
            triangle_quality_3d(mesh2cad_point(context, face->v[1]), mesh2cad_point(context, face->v[2]), mesh2cad_point(context, face->v[3]));
        (*well_shaped)[static_cast<size_t>(f)] = q <= kMesh2cadShapeLimit ? 1 : 0;
    }
    return true;
}

// Enters the edge and marks both ends, which keeps the rule that an edge of a line set has marked
// ends; follow_from relies on it. The markers are set only after the insertion worked, and entry 0
// means that it failed.
int add_line(pair_hash *hash, int32_t *markers, int32_t a, int32_t b, int32_t *entry_out = nullptr)
{
    const int32_t pair[2] = {a, b};
    const int32_t entry = pair_hash_insert_unordered(hash, pair);
    if (!entry) return -5;
    markers[a] = 1;
    markers[b] = 1;
    if (entry_out) *entry_out = entry;
    return 0;
}

// Makes the vertices of the count map whose count is not 2 corners; the
// number of new corners.
int32_t corners_from_counts(mesh2cad_context *context, const int_map *counts)
{
    int32_t made = 0;
    for (int32_t e = 1; e <= counts->count; ++e) {
        mesh2cad_vertex *vertex = &context->vertices[counts->keys[e]];
        // A count of 2 means that a line simply passes through. One end, or three and more, makes
        // a corner. Vertices that are corners already are not counted again, so one found by both
        // the boundary and the non-manifold counts is reported only for the first.
        if (counts->values[e] != 2 && !(vertex->flags & MESH2CAD_VERTEX_CORNER)) {
            vertex->flags |= MESH2CAD_VERTEX_CORNER;
            ++made;
        }
    }
    return made;
}

// Adds one line end at each vertex, so after all faces have been visited a vertex holds the number
// of counted edges that meet there.
int count_ends(int_map *counts, int32_t a, int32_t b)
{
    return int_map_increment(counts, a) && int_map_increment(counts, b) ? 0 : -5;
}

// Releases both maps on every return of mesh2cad_detect_ridges, also when only one of them could
// be allocated.
struct count_maps {
    int_map *boundary = nullptr;
    int_map *non_manifold = nullptr;
    ~count_maps()
    {
        int_map_free(boundary);
        int_map_free(non_manifold);
    }
};

// Step 2 of the ridge detection for one face.
int face_ridges(mesh2cad_context *context, int32_t f, double ridge_cosine, const uint8_t *well_shaped,
                count_maps *counts)
{
    const mesh2cad_face *face = &context->faces[f];
    const unit_normal own = normal_of_face(context, face);
    for (int k = 1; k <= 3; ++k) {
        const edge_view e = view_edge(context, face, k);
        if (e.g == 0) {
            // A boundary edge is a ridge whatever the angle or the shape of its face.
            if (!mesh2cad_add_ridge(context, e.a, e.b) || count_ends(counts->boundary, e.a, e.b) != 0) return -5;
            continue;
        }
        // A shared edge is judged once, from its lower-numbered face.
        if (e.g < f) continue;
        const mesh2cad_face *other = &context->faces[e.g];
        // Two faces that point at each other form an ordinary edge. If the link does not lead
        // back, more faces meet there: with links 1 to 2, 2 to 3 and 3 to 1, face 1 adds the
        // ridge, face 2 finds it present and face 3 skips it because 1 < 3, so its ends are
        // counted once.
        if (other->adj[face->adj_edge[k]] == f) {
            bool ridge = false;
            // A change of tag makes a ridge without any shape or angle test.
            if (mesh2cad_tags_respected(context) && face->tag != other->tag) {
                ridge = true;
            } else {
                // Both faces must be well shaped, because the normal of a sliver says little about
                // the surface. A smaller dot product means a sharper fold: with a ridge angle of
                // 40 degrees the limit is about 0.766, and normals 60 degrees apart give 0.5, a
                // ridge.
                ridge = well_shaped[f] && well_shaped[e.g] &&
                        vec3_dot(own.n, neighbour_normal(context, e).n) <= ridge_cosine;
            }
            if (ridge && !mesh2cad_add_ridge(context, e.a, e.b)) return -5;
        } else if (!mesh2cad_edge_in(context->ridges, e.a, e.b)) {
            if (!mesh2cad_add_ridge(context, e.a, e.b) || count_ends(counts->non_manifold, e.a, e.b) != 0)
                return -5;
        }
    }
    return 0;
}

// Step 3 of the soft ridge detection for one edge (both faces well shaped).
int classify_smooth_edge(mesh2cad_context *context, const edge_view &e, const unit_normal &own,
                         const unit_normal &theirs, double soft_cosine)
{
    const double d = vec3_dot(own.n, theirs.n);
    if (d <= soft_cosine) return add_line(context->soft_ridges, context->on_soft_ridge, e.a, e.b);
    // hf and hg are squared distances from the opposite vertex to the nearer end of the edge. The
    // ratio below therefore compares squares: distances 1 and 10 give 0.01, not 0.1.
    const double hf = std::min(vec3_dist2(mesh2cad_point(context, e.a), mesh2cad_point(context, e.cf)),
                               vec3_dist2(mesh2cad_point(context, e.b), mesh2cad_point(context, e.cf)));
    const double hg = std::min(vec3_dist2(mesh2cad_point(context, e.b), mesh2cad_point(context, e.cg)),
                               vec3_dist2(mesh2cad_point(context, e.a), mesh2cad_point(context, e.cg)));
    // Both being zero means that each opposite vertex lies on an end of the edge; the ratio would
    // be 0 / 0, so the detection stops with -1. If only one is zero, the ratio is 0.
    if (hf == 0.0 && hg == 0.0) return -1;
    // An edge between a small and a large triangle counts only if the faces are not nearly
    // coplanar, so a mere change of mesh size in a flat area makes no line.
    if (std::min(hf, hg) / std::max(hf, hg) < kMesh2cadAnisoRatio && 1.0 - std::fabs(d) > kMesh2cadAnisoMargin)
        return add_line(context->aniso_ridges, context->on_aniso_ridge, e.a, e.b);
    return 0;
}

// Hashes whose edges make a junction for the line following.
struct junction_set {
    // Only the first `count` entries are read.
    const pair_hash *hashes[4];
    int count;
};

bool in_junction(const junction_set &set, int32_t a, int32_t b)
{
    for (int i = 0; i < set.count; ++i)
        if (mesh2cad_edge_in(set.hashes[i], a, b)) return true;
    return false;
}

// Extends a line from vertex e reached from vertex p, along the straightest
// edges, until it meets a marked vertex, a junction, or a vertex where no
// edge goes on at more than 90 degrees.
int follow_from(mesh2cad_context *context, int32_t e, int32_t p, const junction_set &junctions)
{
    const double straight_cosine = mesh2cad_cosine_degrees(kMesh2cadStraightAngle);
    const multimap *graph = context->vertex_graph;
    for (;;) {
        multimap_iter iter{};
        iter.map = context->vertex_graph;
        multimap_iter_begin(&iter, &e);
        // The vertex has no entry in the graph, so there is nothing to walk on and -1 is returned.
        // The graph must be filled before any line is followed.
        if (iter.row == 0) return -1;
        // The copy lets the second pass over the same neighbours start without another lookup.
        const multimap_iter start = iter;
        int32_t junction_count = 0;
        for (int32_t entry; (entry = multimap_iter_next(&iter));) {
            const int32_t w = graph->values[entry];
            // The marker test comes first because it is cheap and an edge in these sets has both
            // ends marked, so an unmarked neighbour needs no hash search.
            if (mesh2cad_vertex_marked(context, w) && in_junction(junctions, e, w)) ++junction_count;
        }
        // The edge the walk arrived by is itself in the sets and accounts for one, so a second one
        // means that another line already touches this vertex.
        if (junction_count > 1) return 0;
        iter = start;
        double best = kMesh2cadStraightStart;
        int32_t choice = 0;
        for (int32_t entry; (entry = multimap_iter_next(&iter));) {
            const int32_t w = graph->values[entry];
            if (w == p) continue;
            const double c = angle_cosine_3d(mesh2cad_point(context, p), mesh2cad_point(context, e), mesh2cad_point(context, w));
            // A cosine of -1 is a straight continuation, so the smallest distance from -1 wins. An
            // edge at 170 degrees has about -0.985 and distance 0.015 and beats one at 120
            // degrees, with -0.5 and distance 0.5.
            if (c < straight_cosine && std::fabs(c + 1.0) < best) {
                best = std::fabs(c + 1.0);
                choice = w;
            }
        }
        if (!choice) return 0;
        const int32_t pair[2] = {e, choice};
        if (!pair_hash_insert_unordered(context->followed_lines, pair)) return -5;
        // The edge is entered before this test, so the new line really joins the one it meets.
        // Otherwise each round marks a vertex that had no mark, which bounds the walk by the
        // number of vertices even when the line closes on itself.
        if (mesh2cad_vertex_marked(context, choice)) return 0;
        context->on_followed_line[choice] = 1;
        p = e;
        e = choice;
    }
}

// Walks from each end of every edge of `lines` that carries none of the
// three markers given.
int follow_lines(mesh2cad_context *context, const pair_hash *lines, const int32_t *skip1, const int32_t *skip2,
                 const junction_set &junctions)
{
    for (int32_t entry = 1; entry <= lines->count; ++entry) {
        const int32_t a = lines->pairs[2 * entry], b = lines->pairs[2 * entry + 1];
        // Each end is paired with the vertex before it, so the walk leaves the edge outwards on
        // both sides.
        const int32_t ends[2][2] = {{a, b}, {b, a}};
        for (const auto &end : ends) {
            const int32_t v = end[0];
            // An end on one of the skipped line kinds is already joined to something, and one on a
            // followed line was reached by an earlier walk. The markers are read anew each time
            // because every walk can set more of them.
            if (skip1[v] || skip2[v] || context->on_followed_line[v]) continue;
            const int status = follow_from(context, v, end[1], junctions);
            if (status != 0) return status;
        }
    }
    return 0;
}

}  // namespace

// Returns the entry of the edge in the ridge set, counted from 1, or 0 when the insertion fails.
int32_t mesh2cad_add_ridge(mesh2cad_context *context, int32_t a, int32_t b)
{
    int32_t entry = 0;
    return add_line(context->ridges, context->on_ridge, a, b, &entry) == 0 ? entry : 0;
}

bool mesh2cad_vertex_marked(const mesh2cad_context *context, int32_t vertex)
{
    return context->on_ridge[vertex] || context->on_soft_ridge[vertex] || context->on_aniso_ridge[vertex] ||
           context->on_followed_line[vertex];
}

// An edge without a tag and an edge tagged 0 give the same answer.
int32_t mesh2cad_edge_tag(const mesh2cad_context *context, int32_t a, int32_t b)
{
    int32_t tag = 0;
    return mesh2cad_edge_map_get(context->edge_tags, a, b, &tag) ? tag : 0;
}

int mesh2cad_detect_ridges(mesh2cad_context *context)
{
    count_maps counts;
    // Five percent of the vertices but at least 111: 10000 vertices give 500, 1000 give 111.
    const int32_t size = std::max(context->vertex_count / 20, 111);
    counts.boundary = int_map_new(size, size);
    counts.non_manifold = int_map_new(size, size);
    if (!counts.boundary || !counts.non_manifold) return -5;
    nv_scratch<uint8_t> well_shaped;
    if (!mark_well_shaped(context, &well_shaped)) return -5;
    const double ridge_cosine = mesh2cad_cosine_degrees(context->ridge_angle);
    for (int32_t f = 1; f <= context->face_count; ++f) {
        if (mesh2cad_face_vertex_count(&context->faces[f]) != 3) continue;
        const int status = face_ridges(context, f, ridge_cosine, well_shaped.data(), &counts);
        if (status != 0) return status;
    }
    // Corners can be decided only now, since a count is final only after all faces have added
    // their ends. The two kinds of line are kept apart, so a vertex with two ends of each kind
    // does not become a corner here.
    const int32_t boundary_corners = corners_from_counts(context, counts.boundary);
    const int32_t non_manifold_corners = corners_from_counts(context, counts.non_manifold);
    if (mesh2cad_verbose(context, 20)) {
        velkor_info(context->session, " found %i + %i topological corners\n", boundary_corners,
                    non_manifold_corners);
        velkor_info(context->session, " detected %i ridges\n", context->ridges->count);
        // The ridge vertices are the vertices marked on_ridge: every ridge
        // marks both its ends there.
        if (context->ridges->count > 0) {
            int32_t ridge_vertices = 0;
            for (int32_t v = 1; v <= context->vertex_count; ++v) ridge_vertices += context->on_ridge[v] ? 1 : 0;
            velkor_info(context->session, "Following ridges (%i, %i) \n", context->ridges->count, ridge_vertices);
        }
    }
    return 0;
}

int mesh2cad_detect_soft_ridges(mesh2cad_context *context)
{
    nv_scratch<uint8_t> well_shaped;
    if (!mark_well_shaped(context, &well_shaped)) return -5;
    // This angle goes to the cosine directly, in radians, unlike the ridge angle, which is
    // converted from degrees.
    const double soft_cosine = std::cos(kMesh2cadSoftAngle);
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        if (mesh2cad_face_vertex_count(face) != 3) continue;
        const unit_normal own = normal_of_face(context, face);
        for (int k = 1; k <= 3; ++k) {
            const edge_view e = view_edge(context, face, k);
            // Boundary edges have g = 0 and drop out together with edges already seen from the
            // lower-numbered face. Ridges must be complete before this runs, because they are left
            // out both of the tests and of the graph built here.
            if (e.g <= f || mesh2cad_edge_in(context->ridges, e.a, e.b)) continue;
            // The graph gets each edge in both directions, since follow_from looks up the
            // neighbours of one vertex. It is filled before the shape test so that lines can also
            // run along the edges of badly shaped faces.
            if (context->free_vertex_count == 0) {
                if (!multimap_insert(context->vertex_graph, &e.a, &e.b) ||
                    !multimap_insert(context->vertex_graph, &e.b, &e.a))
                    return -5;
            }
            if (!well_shaped[static_cast<size_t>(f)] || !well_shaped[static_cast<size_t>(e.g)]) continue;
            const int status = classify_smooth_edge(context, e, own, neighbour_normal(context, e), soft_cosine);
            if (status != 0) return status;
        }
    }
    return mesh2cad_follow_soft_ridges(context);
}

int mesh2cad_follow_soft_ridges(mesh2cad_context *context)
{
    if (mesh2cad_verbose(context, 20)) {
        velkor_info(context->session, " detected %i soft ridges\n", context->soft_ridges->count);
        velkor_info(context->session, " detected %i aniso ridges\n", context->aniso_ridges->count);
    }
    // Ridges are not among the junctions here; ends that lie on a ridge are skipped by the marker
    // passed along.
    const junction_set junctions{{context->soft_ridges, context->aniso_ridges, context->followed_lines}, 3};
    const int status =
        follow_lines(context, context->soft_ridges, context->on_ridge, context->on_aniso_ridge, junctions);
    if (status != 0) return status;
    // The second walk sees the lines followed by the first, both as junctions and as marked
    // vertices that end it.
    return follow_lines(context, context->aniso_ridges, context->on_ridge, context->on_soft_ridge, junctions);
}

// Makes one given edge a followed line and extends it at each end that had no mark. An edge that
// is already in a line set changes nothing and sets *followed_out to 0.
int mesh2cad_follow_edge(mesh2cad_context *context, const int32_t edge[2], int32_t *followed_out)
{
    const int32_t a = edge[0], b = edge[1];
    *followed_out = 1;
    if (mesh2cad_edge_in(context->ridges, a, b) || mesh2cad_edge_in(context->soft_ridges, a, b) ||
        mesh2cad_edge_in(context->aniso_ridges, a, b) || mesh2cad_edge_in(context->followed_lines, a, b)) {
        *followed_out = 0;
        return 0;
    }
    if (!pair_hash_insert_unordered(context->followed_lines, edge)) return -5;
    // Both marks are read before either is set, because afterwards both ends count as marked and
    // no walk would start.
    const bool a_marked = mesh2cad_vertex_marked(context, a);
    const bool b_marked = mesh2cad_vertex_marked(context, b);
    if (!a_marked) context->on_followed_line[a] = 1;
    if (!b_marked) context->on_followed_line[b] = 1;
    if (a_marked && b_marked) return 0;
    const junction_set junctions{
        {context->ridges, context->soft_ridges, context->aniso_ridges, context->followed_lines}, 4};
    if (!a_marked) {
        // Since b is marked by now, this walk stops if it comes round to b, and the walk from b
        // likewise stops at vertices marked here.
        const int status = follow_from(context, a, b, junctions);
        if (status != 0) return status;
    }
    return b_marked ? 0 : follow_from(context, b, a, junctions);
}

// Copies the ridge set into flags on the faces so that the growth of plane classes needs no hash
// search. The flags are a snapshot and must be made again when ridges are added later.
int mesh2cad_mark_ridge_edges(mesh2cad_context *context)
{
    for (int32_t f = 1; f <= context->face_count; ++f) {
        mesh2cad_face *face = &context->faces[f];
        for (int k = 1; k <= 3; ++k)
            face->ridge[k] =
                mesh2cad_edge_in(context->ridges, mesh2cad_edge_start(face, k), mesh2cad_edge_end(face, k)) ? 1 : 0;
    }
    return 0;
}

// Soft, aniso and followed lines go into a flag separate from the ridges. The growth of plane
// classes reads only the ridge flag, so these lines do not stop it.
int mesh2cad_mark_feature_edges(mesh2cad_context *context)
{
    for (int32_t f = 1; f <= context->face_count; ++f) {
        mesh2cad_face *face = &context->faces[f];
        for (int k = 1; k <= 3; ++k) {
            const int32_t a = mesh2cad_edge_start(face, k), b = mesh2cad_edge_end(face, k);
            face->feature[k] = mesh2cad_edge_in(context->soft_ridges, a, b) ||
                                       mesh2cad_edge_in(context->aniso_ridges, a, b) ||
                                       mesh2cad_edge_in(context->followed_lines, a, b)
                                   ? 1
                                   : 0;
        }
    }
    return 0;
}
