// The class check of a flat class: candidates, their test in the class's
// planar triangulation, the layout of a first face and the commit of an
// accepted face.
#include "mesh2cad/class_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/vec3.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "norvane/alloc.h"

namespace {

// The first triangulation vertex of a layout: 1 to 4 are the frame corners.
constexpr int32_t kFirstLayoutVertex = 5;
// The triangulation of a first face is made again with room for this many
// vertices less the frame corners (its three vertices plus 4).
constexpr int32_t kSeedRetryVertices = 7;
// Sizes of the class's triangulation relative to the input mesh: vertex
// table, triangle table and edge table as fractions of the vertex and face
// counts, each at least kTriangulationMinimum.
constexpr double kTriangulationVertexShare = 0.01;
constexpr double kTriangulationTriangleShare = 0.01;
constexpr double kTriangulationEdgeShare = 0.03;
constexpr double kTriangulationMinimum = 11.0;
// The triangulation vertex table of a class starts with room for half the
// input vertices (at least the three of a first face).
constexpr double kVertexTableShare = 0.5;

void layout_uv(const flat_surface *s, int32_t k, double uv[2]) { flat_vertex_uv(&s->vertices[k], uv); }

// The triangulation vertex of layout vertex k.
int32_t triangulation_vertex(const mesh2cad_class *klass, int32_t k) { return klass->d2d_vertex_of[k - 1]; }

// Room for vertex number `needed` in the triangulation: the capacity becomes
// max(1.5 capacity, needed) and the seed grid follows the new capacity, so
// that point location keeps starting near the point.  0 or -5.
int reserve_triangulation_vertex(d2d_triangulation *t, int32_t needed)
{
    if (needed <= t->vertex_capacity) return 0;
    const double grown = std::max(kClassCheckVertexGrowth * t->vertex_capacity, static_cast<double>(needed));
    if (grown >= static_cast<double>(INT32_MAX - 1)) return -5;
    const int status = d2d_resize(t, static_cast<int32_t>(grown), -1);
    return status ? status : d2d_build_grid(t);
}

// Appends a triangulation vertex to the layout's table, doubling it when
// full.  0 or -5.
int push_d2d_vertex(mesh2cad_class *klass, int32_t w)
{
    if (klass->d2d_vertex_count >= klass->d2d_vertex_capacity &&
        !mesh2cad_double_array(&klass->d2d_vertex_of, &klass->d2d_vertex_capacity, 3))
        return -5;
    klass->d2d_vertex_of[klass->d2d_vertex_count++] = w;
    return 0;
}

// Adds the non-separating edge (a, b) to the triangulation; *added 1 when
// the edge table had no record of it (only then may the caller remove it
// again).  0 or -5.
int add_edge(d2d_triangulation *t, int32_t a, int32_t b, bool *added)
{
    *added = false;
    if (mesh2cad_spread_keys(t->edges) != 0) return -5;
    const int32_t before = t->edges->count;
    const int32_t pair[2] = {a, b};
    const int status = d2d_add_edge(t, pair);
    *added = status == 0 && t->edges->count > before;
    return status;
}

int remove_edge(d2d_triangulation *t, int32_t a, int32_t b, bool added)
{
    if (!added) return 0;
    const int32_t pair[2] = {a, b};
    return d2d_remove_edge(t, pair);
}

// Takes the vertex w out of the triangulation again.  A vertex the
// insertion refused leaves its entry in the refused list; once the vertex
// is gone that entry no longer stands for a vertex of the triangulation and
// is dropped.  0, -1 when the vertex cannot be taken out, -5.
int take_out_vertex(d2d_triangulation *t, int32_t w)
{
    int removed = 0;
    const int status = d2d_remove_vertex(t, w, &removed);
    if (status) return status;
    if (!removed) return -1;
    t->rejected_count = 0;
    return 0;
}

// Makes the candidate's edges present (two of them, or the one of a closing
// candidate's slot); *present true when the triangulation holds them.  A
// failure removes the edges that were added.  `refused` is the result when
// the triangulation still has refused vertices.
int constrain_edges(d2d_triangulation *t, const int32_t edges[2][2], int n, int32_t refused, int32_t failed,
                    int32_t *result_out)
{
    bool added[2] = {false, false};
    for (int i = 0; i < n; ++i) {
        const int status = add_edge(t, edges[i][0], edges[i][1], &added[i]);
        if (status) return status;
    }
    int32_t result = CLASS_CHECK_JOINED;
    if (t->rejected_count > 0) {
        result = refused;
    } else {
        const int status = d2d_recover_edges(t);
        if (status) return status;
        if (t->failed_edge_count > 0) result = failed;
    }
    if (result != CLASS_CHECK_JOINED)
        for (int i = n - 1; i >= 0; --i) {
            const int status = remove_edge(t, edges[i][0], edges[i][1], added[i]);
            if (status) return status;
        }
    *result_out = result;
    return 0;
}

// Step 1 of the test: a new vertex w at the candidate's uv, then its two
// edges to the shared edge's ends.
int try_new_vertex(mesh2cad_class *klass, const class_candidate *cand, const double xyz[3], int32_t *result_out)
{
    d2d_triangulation *t = klass->triangulation;
    const int32_t a = triangulation_vertex(klass, cand->a), b = triangulation_vertex(klass, cand->b);
    const int32_t w = t->vertex_count + 1;
    int status = reserve_triangulation_vertex(t, w);
    if (!status) status = d2d_set_vertex(t, w, cand->uv, xyz);
    if (!status) status = d2d_insert_vertices(t);
    if (status) return status;
    if (t->rejected_count > 0) {
        *result_out = CLASS_CHECK_INVALID_MESH;
        return take_out_vertex(t, w);
    }
    bool added[2] = {false, false};
    status = add_edge(t, b, w, &added[0]);
    if (!status) status = add_edge(t, w, a, &added[1]);
    if (!status) status = d2d_recover_edges(t);
    if (status) return status;
    if (t->failed_edge_count == 0) {
        *result_out = CLASS_CHECK_JOINED;
        return push_d2d_vertex(klass, w);
    }
    *result_out = CLASS_CHECK_WRONG_SIDE;
    status = remove_edge(t, w, a, added[1]);
    if (!status) status = remove_edge(t, b, w, added[0]);
    return status ? status : take_out_vertex(t, w);
}

// ---- first face ---------------------------------------------------------

// The seed's layout and what its triangulation attempts need.
struct seed_layout {
    double uv[3][2];
    const double *xyz[3];
    double lo[2], hi[2];  // the triangulation's box
};

// Creates the class's triangulation with room for n vertices beyond the
// frame corners, puts the three layout vertices and edges in it and
// triangulates; *ok_out 1 when nothing was refused and every edge is
// present.  The class's triangulation is replaced.  0 or -5 (the class then
// has no triangulation).
int triangulate_seed(const mesh2cad_context *context, mesh2cad_class *klass, const seed_layout &layout, int32_t n,
                     int *ok_out)
{
    *ok_out = 0;
    d2d_free(klass->triangulation);
    const double nf = context->face_count;
    const auto size = [](double share, double count) {
        return static_cast<int32_t>(std::max(share * count, kTriangulationMinimum));
    };
    const int32_t edges = size(kTriangulationEdgeShare, nf);
    klass->triangulation = d2d_new(n, edges, size(kTriangulationTriangleShare, nf), nullptr, nullptr);
    d2d_triangulation *t = klass->triangulation;
    int status = t ? d2d_init_box(t, layout.lo, layout.hi) : -5;
    for (int i = 0; i < 3 && !status; ++i) {
        status = reserve_triangulation_vertex(t, t->vertex_count + 1);
        if (!status) status = d2d_set_vertex(t, t->vertex_count + 1, layout.uv[i], layout.xyz[i]);
    }
    for (int i = 0; i < 3 && !status; ++i) {
        const int32_t pair[2] = {kFirstLayoutVertex + i, kFirstLayoutVertex + (i + 1) % 3};
        status = d2d_add_edge(t, pair);
    }
    if (!status) status = d2d_insert_vertices(t);
    if (!status && t->rejected_count == 0) {
        status = d2d_recover_edges(t);
        if (!status && t->failed_edge_count == 0) *ok_out = 1;
    }
    if (status) {
        d2d_free(klass->triangulation);
        klass->triangulation = nullptr;
    }
    return status;
}

// Places the third vertex so that the first triangle turns counter-clockwise.
void place_counter_clockwise(seed_layout *layout, const double foot[2], const double offset[2])
{
    for (int i = 0; i < 2; ++i) layout->uv[2][i] = foot[i] + offset[i];
    if (flat_uv_area(layout->uv[0], layout->uv[1], layout->uv[2]) < 0.0)
        for (int i = 0; i < 2; ++i) layout->uv[2][i] = foot[i] - offset[i];
}

// Step 7 for a missing edge: an equilateral triangle of side the mean of the
// three 3D edge lengths.
void equilateral_layout(seed_layout *layout)
{
    const double s = (vec3_dist(layout->xyz[0], layout->xyz[1]) + vec3_dist(layout->xyz[1], layout->xyz[2]) +
                      vec3_dist(layout->xyz[2], layout->xyz[0])) /
                     3.0;
    layout->uv[0][0] = layout->uv[0][1] = 0.0;
    layout->uv[1][0] = s;
    layout->uv[1][1] = 0.0;
    const double foot[2] = {s / 2.0, 0.0}, offset[2] = {0.0, s * std::sqrt(3.0) / 2.0};
    place_counter_clockwise(layout, foot, offset);
}

// The layout vertices r (the first refused one) and q (the nearer of the two
// others) of a refused first face, and the moves of the retries.
struct seed_moves {
    int r = -1, q = -1;
    double du = 0.0, dv = 0.0;
};

seed_moves refused_pair(const mesh2cad_class *klass, const seed_layout &layout)
{
    seed_moves m;
    const d2d_triangulation *t = klass->triangulation;
    if (!t || t->rejected_count < 1) return m;
    m.r = t->rejected[0] - kFirstLayoutVertex;
    if (m.r < 0 || m.r > 2) {
        m.r = -1;
        return m;
    }
    const int o1 = (m.r + 1) % 3, o2 = (m.r + 2) % 3;
    const auto dist2 = [&](int k) {
        const double du = layout.uv[k][0] - layout.uv[m.r][0], dv = layout.uv[k][1] - layout.uv[m.r][1];
        return du * du + dv * dv;
    };
    m.q = dist2(o2) < dist2(o1) ? o2 : o1;
    m.du = std::fabs(layout.uv[m.r][0] - layout.uv[m.q][0]);
    m.dv = std::fabs(layout.uv[m.r][1] - layout.uv[m.q][1]);
    return m;
}

// Steps 6 to 8 of the first face: the triangulation, then the retries.
int triangulate_seed_with_retries(const mesh2cad_context *context, mesh2cad_class *klass, seed_layout *layout,
                                  int32_t *accepted_out)
{
    const int32_t first_size =
        static_cast<int32_t>(std::max(kTriangulationVertexShare * context->vertex_count, kTriangulationMinimum));
    int ok = 0;
    int status = triangulate_seed(context, klass, *layout, first_size, &ok);
    if (status || ok) {
        *accepted_out = ok;
        return status;
    }
    const seed_moves moves = refused_pair(klass, *layout);
    if (moves.r < 0) equilateral_layout(layout);
    for (int32_t retry = 0; retry < kClassCheckSeedRetries; ++retry) {
        if (moves.r >= 0) {
            const double step = moves.du + moves.dv;
            layout->uv[moves.r][0] += step;
            layout->uv[moves.r][1] += step;
            layout->uv[moves.q][0] -= 2.0 * moves.du + moves.dv;
            layout->uv[moves.q][1] -= 2.0 * moves.dv + moves.du;
        }
        status = triangulate_seed(context, klass, *layout, kSeedRetryVertices, &ok);
        if (status || ok) {
            *accepted_out = ok;
            return status;
        }
    }
    *accepted_out = 0;
    return 0;
}

// Step 2 of the first face: the face set, vertex map and edge map.
int enter_seed_in_maps(mesh2cad_class *klass, int32_t face, const int32_t input[3])
{
    if (!mesh2cad_class_add_face(klass, face)) return -5;
    for (int i = 0; i < 3; ++i) {
        const int32_t k = i + 1;
        if (mesh2cad_spread_keys(klass->vertex_map->keys) != 0 || !multimap_insert(klass->vertex_map, &input[i], &k))
            return -5;
    }
    for (int i = 0; i < 3; ++i) {
        const int32_t key[2] = {input[i], input[(i + 1) % 3]};
        const int32_t value[2] = {i + 1, (i + 1) % 3 + 1};
        if (mesh2cad_spread_keys(klass->edge_map->edge_keys) != 0 ||
            !edge_multimap_insert_unordered(klass->edge_map, key, value))
            return -5;
    }
    return 0;
}

int note_added_face(mesh2cad_class *klass, int32_t face, int32_t triangle)
{
    if (!klass->added_faces) return 0;
    if (mesh2cad_spread_keys(klass->added_faces->table) != 0) return -5;
    return int_value_index_set(klass->added_faces, &face, &triangle) ? 0 : -5;
}

void write_seed_layout(const mesh2cad_context *context, mesh2cad_class *klass, const seed_layout &layout,
                       const int32_t input[3])
{
    flat_surface *s = klass->flat;
    for (int i = 0; i < 3; ++i) {
        flat_surface_vertex &v = s->vertices[i + 1];
        v.u = layout.uv[i][0];
        v.v = layout.uv[i][1];
        const double *p = mesh2cad_point(context, input[i]);
        v.x = p[0], v.y = p[1], v.z = p[2];
        v.input_vertex = input[i];
    }
    flat_surface_triangle &t = s->triangles[1];
    t = flat_surface_triangle{};
    t.v[0] = 1, t.v[1] = 2, t.v[2] = 3;
    s->vertex_count = 3;
    s->triangle_count = 1;
}

// ---- candidates ---------------------------------------------------------

// The layout copies of input edge (x, y) in the class's edge map: the row of
// the edge (0 when it has none) and its number of copies.
struct edge_copies {
    const multimap *map;
    int32_t row;
    int32_t count;
};

edge_copies copies_of(const mesh2cad_class *klass, int32_t x, int32_t y)
{
    const int32_t key[2] = {x, y};
    const int32_t row = pair_hash_find_unordered(klass->edge_map->edge_keys, key);
    return {klass->edge_map, row, row ? multimap_count(klass->edge_map, row) : 0};
}

// The copies of the three edges (v_k, v_k+1) of a face, looked up once.
struct face_copies {
    edge_copies edge[3];
};

face_copies copies_of_face(const mesh2cad_class *klass, const int32_t v[3])
{
    face_copies c;
    for (int k = 0; k < 3; ++k) c.edge[k] = copies_of(klass, v[k], v[(k + 1) % 3]);
    return c;
}

// The i-th copy (from 1) in the orientation stored.
void copy_at(const edge_copies &c, int32_t i, int32_t *p, int32_t *q)
{
    int32_t *value = nullptr;
    multimap_get(c.map, c.row, i, &value);
    *p = value[0];
    *q = value[1];
}

int32_t input_of(const mesh2cad_class *klass, int32_t k) { return klass->flat->vertices[k].input_vertex; }

bool clockwise(const mesh2cad_class *klass, int32_t a, int32_t b, int32_t c)
{
    double ua[2], ub[2], uc[2];
    layout_uv(klass->flat, a, ua);
    layout_uv(klass->flat, b, ub);
    layout_uv(klass->flat, c, uc);
    return flat_uv_area(ua, ub, uc) < 0.0;
}

class_candidate existing_candidate(const mesh2cad_class *klass, int32_t a, int32_t b, int32_t c, int32_t kind,
                                   int32_t slot)
{
    class_candidate cand{};
    cand.a = a, cand.b = b, cand.c = c;
    cand.input_a = input_of(klass, a);
    cand.input_b = input_of(klass, b);
    cand.input_c = input_of(klass, c);
    cand.kind = kind;
    cand.slot = slot;
    cand.height2 = -1.0;
    return cand;
}

// Closing candidates at the copies of two consecutive face edges; *found
// counts them.
int closing_candidates(mesh2cad_class *klass, const edge_copies &e1, const edge_copies &e2, int32_t *found)
{
    for (int32_t i = 1; i <= e1.count; ++i) {
        int32_t p, q;
        copy_at(e1, i, &p, &q);
        for (int32_t j = 1; j <= e2.count; ++j) {
            int32_t r, s;
            copy_at(e2, j, &r, &s);
            // m the layout vertex both copies share, o1 and o2 their other
            // ends.
            const int32_t m = (p == r || p == s) ? p : (q == r || q == s) ? q : 0;
            if (!m) continue;
            int32_t o1 = m == p ? q : p;
            int32_t o2 = m == r ? s : r;
            if (clockwise(klass, m, o1, o2)) std::swap(o1, o2);
            const class_candidate cand = existing_candidate(klass, m, o1, o2, CLASS_CANDIDATE_CLOSING, 1);
            const int status = class_check_push_candidate(klass, &cand);
            if (status) return status;
            ++*found;
        }
    }
    return 0;
}

// Attaching candidates (q, p, z) over the copies (p, q) of a face edge to
// the copies z of the opposite vertex o.
int attaching_existing_candidates(mesh2cad_class *klass, const edge_copies &e, int32_t o)
{
    const int32_t row = key_index_find(klass->vertex_map->keys, &o);
    const int32_t vertex_copies = row ? multimap_count(klass->vertex_map, row) : 0;
    for (int32_t i = 1; i <= e.count; ++i) {
        int32_t p, q;
        copy_at(e, i, &p, &q);
        for (int32_t j = 1; j <= vertex_copies; ++j) {
            int32_t *z = nullptr;
            multimap_get(klass->vertex_map, row, j, &z);
            const class_candidate cand = existing_candidate(klass, q, p, *z, CLASS_CANDIDATE_ATTACHING, 0);
            const int status = class_check_push_candidate(klass, &cand);
            if (status) return status;
        }
    }
    return 0;
}

// The increase of the perimeter a candidate brings.
double perimeter_increase(const mesh2cad_class *klass, const class_candidate &cand)
{
    return cand.perimeter_after - klass->perimeter;
}

}  // namespace

void class_check_order(mesh2cad_class *klass)
{
    class_candidate *c = klass->candidates;
    if (klass->candidate_count > 1) candidates_heapsort(c, klass->candidate_count);
    if (klass->candidate_count != 2 || c[0].c != -1) return;
    const double d0 = perimeter_increase(klass, c[0]), d1 = perimeter_increase(klass, c[1]);
    if (d0 != 0.0 && (d1 - d0) / d0 < kClassCheckNewVertexPreference) std::swap(c[0], c[1]);
}

namespace {

// Step 5 of the check: the distortion of the face's new triangle, and its
// mark set when the triangle shrinks its face beyond the limit (read by the
// growth's distortion scan, while the triangle's vertices are at hand here).
void store_distortion(flat_surface *s, int32_t triangle)
{
    flat_surface_triangle &t = s->triangles[triangle];
    t.distortion = flat_triangle_distortion(s, triangle);
    t.mark = flat_triangle_shrink(s, triangle) < kMesh2cadShrinkLimit ? 1 : 0;
}

}  // namespace

// ---- public functions -----------------------------------------------------

namespace {

// The derivatives g_u, g_v of the affine map from layout triangle t to its
// 3D points; false for a flat layout triangle.
bool layout_gradient(const flat_surface *s, int32_t triangle, double gu[3], double gv[3])
{
    const flat_surface_triangle &t = s->triangles[triangle];
    double uv[3][2], xyz[3][3];
    for (int i = 0; i < 3; ++i) {
        const flat_surface_vertex &v = s->vertices[t.v[i]];
        flat_vertex_uv(&v, uv[i]);
        xyz[i][0] = v.x, xyz[i][1] = v.y, xyz[i][2] = v.z;
    }
    if (flat_uv_area(uv[0], uv[1], uv[2]) == 0.0) return false;
    triangle_gradient_uv(uv[0], uv[1], uv[2], xyz[0], xyz[1], xyz[2], gu, gv);
    return true;
}

}  // namespace

double flat_triangle_distortion(const flat_surface *s, int32_t triangle)
{
    double gu[3], gv[3];
    if (!layout_gradient(s, triangle, gu, gv)) return HUGE_VAL;
    return std::max(std::fabs(1.0 - vec3_dot(gu, gu)), std::fabs(1.0 - vec3_dot(gv, gv)));
}

double flat_triangle_shrink(const flat_surface *s, int32_t triangle)
{
    const flat_surface_triangle &t = s->triangles[triangle];
    double least = 1.0;
    for (int i = 0; i < 3; ++i) {
        const flat_surface_vertex &a = s->vertices[t.v[i]], &b = s->vertices[t.v[(i + 1) % 3]];
        const double pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z};
        const double side2 = vec3_dist2(pa, pb);
        if (side2 == 0.0) continue;
        const double du = b.u - a.u, dv = b.v - a.v;
        const double uv2 = du * du + dv * dv;
        if (uv2 > 0.0) least = std::min(least, side2 / uv2);
    }
    return least;
}

int unfold_third_vertex(const double pa[3], const double pb[3], const double pc[3], double *height2_out,
                        const double uv_a[2], const double uv_b[2], double foot_out[2], double offset_out[2],
                        int *ok_out)
{
    *ok_out = 1;
    const double e[2] = {uv_b[0] - uv_a[0], uv_b[1] - uv_a[1]};
    const double normal[2] = {-e[1], e[0]};
    const double e2 = e[0] * e[0] + e[1] * e[1];
    const bool on_a = pc[0] == pa[0] && pc[1] == pa[1] && pc[2] == pa[2];
    const bool on_b = pc[0] == pb[0] && pc[1] == pb[1] && pc[2] == pb[2];
    if (on_a || on_b) {
        if (on_a && on_b) {
            *ok_out = 0;
            return 0;
        }
        // A third vertex on one end of the edge goes over the other end.
        const double *foot = on_a ? uv_b : uv_a;
        foot_out[0] = foot[0], foot_out[1] = foot[1];
        offset_out[0] = normal[0] / 2.0, offset_out[1] = normal[1] / 2.0;
        *height2_out = e2;
        return 0;
    }
    double d[3], w[3];
    vec3_sub(pb, pa, d);
    vec3_sub(pc, pa, w);
    double d2 = vec3_dot(d, d);
    if (d2 == 0.0) d2 = vec3_dot(w, w);
    if (d2 == 0.0) d2 = e2;
    if (d2 == 0.0) return -1;
    const double t = vec3_dot(d, w) / d2;
    foot_out[0] = uv_a[0] + t * e[0];
    foot_out[1] = uv_a[1] + t * e[1];
    const double foot3[3] = {pa[0] + t * d[0], pa[1] + t * d[1], pa[2] + t * d[2]};
    double height2 = vec3_dist2(pc, foot3);
    if (height2 == 0.0) height2 = d2 / 3.0;
    if (e2 == 0.0) return -1;
    const double scale = std::sqrt(height2 / e2);
    offset_out[0] = normal[0] * scale;
    offset_out[1] = normal[1] * scale;
    *height2_out = height2;
    return 0;
}

int class_perimeter_update(double *perimeter, const double uv_a[2], const double uv_b[2], const double uv_c[2],
                           int32_t kind, int32_t slot)
{
    const double *p[3] = {uv_a, uv_b, uv_c};
    double l[3];
    for (int i = 0; i < 3; ++i) {
        const double *s = p[i], *e = p[(i + 1) % 3];
        l[i] = std::hypot(e[0] - s[0], e[1] - s[1]);
    }
    const int s0 = ((slot % 3) + 3) % 3, s1 = (s0 + 1) % 3, s2 = (s0 + 2) % 3;
    double result = 0.0;
    switch (kind) {
    case CLASS_CANDIDATE_CLOSING:
        result = *perimeter + l[s0] - l[s1] - l[s2];
        break;
    case CLASS_CANDIDATE_ATTACHING:
        result = *perimeter + l[s1] + l[s2] - l[s0];
        break;
    case CLASS_PERIMETER_FIRST:
        if (*perimeter != 0.0) return -1;
        result = l[0] + l[1] + l[2];
        break;
    default:
        return -1;
    }
    if (!(result > 0.0)) return -1;
    *perimeter = result;
    return 0;
}

int class_check_push_candidate(mesh2cad_class *klass, const class_candidate *candidate)
{
    if (klass->candidate_count >= klass->candidate_capacity &&
        !mesh2cad_double_array(&klass->candidates, &klass->candidate_capacity, 3))
        return -5;
    class_candidate cand = *candidate;
    cand.unused = 0;
    double uv[3][2];
    layout_uv(klass->flat, cand.a, uv[0]);
    layout_uv(klass->flat, cand.b, uv[1]);
    if (cand.c == -1)
        uv[2][0] = cand.uv[0], uv[2][1] = cand.uv[1];
    else
        layout_uv(klass->flat, cand.c, uv[2]);
    cand.perimeter_after = klass->perimeter;
    const int status = class_perimeter_update(&cand.perimeter_after, uv[0], uv[1], uv[2], cand.kind, cand.slot);
    if (status) return status;
    klass->candidates[klass->candidate_count++] = cand;
    return 0;
}

void candidate_sift(class_candidate *a, int32_t root, int32_t count)
{
    const class_candidate moved = a[root];
    int32_t i = root;
    // Down to the bottom along the larger child (the right one only when
    // strictly larger), moving each child up.
    for (int32_t child; (child = 2 * i + 1) < count; i = child) {
        if (child + 1 < count && a[child + 1].perimeter_after > a[child].perimeter_after) ++child;
        a[i] = a[child];
    }
    // Then back up while the parent's key is smaller.
    while (i > root) {
        const int32_t parent = (i - 1) / 2;
        if (!(a[parent].perimeter_after < moved.perimeter_after)) break;
        a[i] = a[parent];
        i = parent;
    }
    a[i] = moved;
}

void candidates_heapsort(class_candidate *a, int32_t count)
{
    for (int32_t i = count / 2 - 1; i >= 0; --i) candidate_sift(a, i, count);
    for (int32_t end = count - 1; end > 0; --end) {
        std::swap(a[0], a[end]);
        candidate_sift(a, 0, end);
    }
}

void class_check_clear_candidates(mesh2cad_class *klass)
{
    klass->candidate_count = 0;
    if (klass->candidates)
        std::memset(static_cast<void *>(klass->candidates), 0,
                    static_cast<size_t>(klass->candidate_capacity) * sizeof(class_candidate));
}

int class_check_existing_candidates(mesh2cad_class *klass, const int32_t v[3])
{
    const face_copies copies = copies_of_face(klass, v);
    int32_t closing = 0;
    for (int k = 0; k < 3; ++k) {
        const int status = closing_candidates(klass, copies.edge[k], copies.edge[(k + 1) % 3], &closing);
        if (status) return status;
    }
    if (closing) return 0;
    for (int k = 0; k < 3; ++k) {
        const int status = attaching_existing_candidates(klass, copies.edge[k], v[(k + 2) % 3]);
        if (status) return status;
    }
    return 0;
}

int class_check_new_vertex_candidates(mesh2cad_context *context, mesh2cad_class *klass, const int32_t v[3],
                                      int32_t *state_out)
{
    *state_out = 1;
    const face_copies copies = copies_of_face(klass, v);
    for (int k = 0; k < 3; ++k) {
        const int32_t x = v[k], y = v[(k + 1) % 3], o = v[(k + 2) % 3];
        const edge_copies &e = copies.edge[k];
        for (int32_t i = 1; i <= e.count; ++i) {
            int32_t p, q;
            copy_at(e, i, &p, &q);
            // uv_a is the copy of x, uv_b the copy of y.
            double uv_p[2], uv_q[2];
            layout_uv(klass->flat, p, uv_p);
            layout_uv(klass->flat, q, uv_q);
            const bool p_is_x = input_of(klass, p) == x;
            double height2 = 0.0, foot[2], offset[2];
            int ok = 1;
            int status = unfold_third_vertex(mesh2cad_point(context, x), mesh2cad_point(context, y), mesh2cad_point(context, o), &height2,
                                             p_is_x ? uv_p : uv_q, p_is_x ? uv_q : uv_p, foot, offset, &ok);
            if (status) return status;
            if (!ok) {
                *state_out = -2;
                return 0;
            }
            double n[2] = {foot[0] + offset[0], foot[1] + offset[1]};
            const double area = flat_uv_area(uv_q, uv_p, n);
            if (area == 0.0) return -1;
            if (area < 0.0) {
                n[0] = foot[0] - offset[0];
                n[1] = foot[1] - offset[1];
                if (!(flat_uv_area(uv_q, uv_p, n) > 0.0)) {
                    *state_out = -1;
                    return 0;
                }
            }
            class_candidate cand{};
            cand.a = q, cand.b = p, cand.c = -1;
            cand.input_a = input_of(klass, q);
            cand.input_b = input_of(klass, p);
            cand.input_c = o;
            cand.kind = CLASS_CANDIDATE_ATTACHING;
            cand.slot = 0;
            cand.uv[0] = n[0], cand.uv[1] = n[1];
            cand.foot[0] = foot[0], cand.foot[1] = foot[1];
            cand.height2 = height2;
            status = class_check_push_candidate(klass, &cand);
            if (status) return status;
        }
    }
    return 0;
}

int class_check_try_candidate(mesh2cad_class *klass, const class_candidate *cand, const double xyz[3],
                              int32_t *result_out)
{
    *result_out = CLASS_CHECK_JOINED;
    d2d_triangulation *t = klass->triangulation;
    if (!t) return -1;
    if (cand->kind == CLASS_CANDIDATE_ATTACHING && cand->c == -1) return try_new_vertex(klass, cand, xyz, result_out);
    const int32_t a = triangulation_vertex(klass, cand->a), b = triangulation_vertex(klass, cand->b), c = triangulation_vertex(klass, cand->c);
    if (cand->kind == CLASS_CANDIDATE_ATTACHING) {
        const int32_t edges[2][2] = {{b, c}, {c, a}};
        return constrain_edges(t, edges, 2, CLASS_CHECK_ILL_DEFINED, CLASS_CHECK_WRONG_SIDE, result_out);
    }
    const int32_t ends[3] = {a, b, c};
    const int s = cand->slot;
    const int32_t edges[2][2] = {{ends[s], ends[(s + 1) % 3]}, {0, 0}};
    return constrain_edges(t, edges, 1, CLASS_CHECK_ILL_DEFINED, CLASS_CHECK_NO_FIT, result_out);
}

int class_check_choose(mesh2cad_context *context, mesh2cad_class *klass, int32_t *cursor, int32_t *result_out)
{
    const class_candidate *c = klass->candidates;
    const int32_t n = klass->candidate_count;
    if (n >= 2 && c[0].c == -1) {
        bool wrong_side = false;
        for (int32_t i = 1; i < n && !wrong_side; ++i)
            wrong_side = c[i].c != -1 && clockwise(klass, c[i].a, c[i].b, c[i].c);
        if (!wrong_side) {
            *result_out = CLASS_CHECK_WRONG_SIDE;
            return 0;
        }
    }
    int32_t result = CLASS_CHECK_NO_FIT;
    int32_t last = *cursor;
    for (int32_t i = *cursor; i < n && result != CLASS_CHECK_JOINED; ++i) {
        if (c[i].perimeter_after == 0.0) continue;
        const double *xyz = c[i].kind == CLASS_CANDIDATE_ATTACHING && c[i].c == -1 ? mesh2cad_point(context, c[i].input_c)
                                                                                    : nullptr;
        const int status = class_check_try_candidate(klass, &c[i], xyz, &result);
        if (status) return status;
        last = i;
    }
    *cursor = last;
    *result_out = result == CLASS_CHECK_JOINED ? CLASS_CHECK_JOINED : CLASS_CHECK_NO_FIT;
    return 0;
}

int class_check_commit(mesh2cad_context *context, mesh2cad_class *klass, int32_t face, int32_t cursor)
{
    const class_candidate cand = klass->candidates[cursor];
    int status = flat_surface_grow_triangles(klass);
    if (status) return status;
    flat_surface *s = klass->flat;
    const int32_t t = s->triangle_count + 1;
    int32_t c = cand.c;
    if (cand.kind == CLASS_CANDIDATE_ATTACHING && c == -1) {
        status = flat_surface_grow_vertices(klass, 1);
        if (status) return status;
        c = s->vertex_count + 1;
        flat_surface_vertex &v = s->vertices[c];
        v.u = cand.uv[0];
        v.v = cand.uv[1];
        const double *p = mesh2cad_point(context, cand.input_c);
        v.x = p[0], v.y = p[1], v.z = p[2];
        v.input_vertex = cand.input_c;
        s->vertex_count = c;
        if (mesh2cad_spread_keys(klass->vertex_map->keys) != 0 ||
            !multimap_insert(klass->vertex_map, &cand.input_c, &c))
            return -5;
    }
    flat_surface_triangle &tri = s->triangles[t];
    tri = flat_surface_triangle{};
    tri.v[0] = cand.a, tri.v[1] = cand.b, tri.v[2] = c;
    s->triangle_count = t;
    context->faces[face].triangle = t;
    if (!mesh2cad_class_add_face(klass, face)) return -5;
    const int32_t layout[3] = {cand.a, cand.b, c};
    const int32_t input[3] = {cand.input_a, cand.input_b, cand.input_c};
    // The new edges: (b, c) and (c, a) of an attaching triangle, the slot's
    // edge of a closing one.
    const int first = cand.kind == CLASS_CANDIDATE_ATTACHING ? 1 : cand.slot;
    const int last = cand.kind == CLASS_CANDIDATE_ATTACHING ? 2 : cand.slot;
    for (int i = first; i <= last; ++i) {
        const int j = (i + 1) % 3;
        const int32_t key[2] = {input[i], input[j]};
        const int32_t value[2] = {layout[i], layout[j]};
        if (mesh2cad_spread_keys(klass->edge_map->edge_keys) != 0 ||
            !edge_multimap_insert_unordered(klass->edge_map, key, value))
            return -5;
    }
    return note_added_face(klass, face, t);
}

int class_check_seed(mesh2cad_context *context, mesh2cad_class *klass, int32_t face, int32_t *accepted_out)
{
    *accepted_out = 0;
    const mesh2cad_face *f = &context->faces[face];
    const int32_t input[3] = {f->v[1], f->v[2], f->v[3]};
    seed_layout layout{};
    for (int i = 0; i < 3; ++i) layout.xyz[i] = mesh2cad_point(context, input[i]);
    double length = vec3_dist(layout.xyz[0], layout.xyz[1]);
    if (length == 0.0) length = vec3_dist(layout.xyz[1], layout.xyz[2]);
    double height2 = 0.0, foot[2] = {0, 0}, offset[2] = {0, 0};
    int ok = 0;
    layout.uv[1][0] = length;
    if (length > 0.0) {
        const int status = unfold_third_vertex(layout.xyz[0], layout.xyz[1], layout.xyz[2], &height2, layout.uv[0],
                                               layout.uv[1], foot, offset, &ok);
        if (status) return status;
    }
    if (!ok) {
        velkor_error(context->session, " Error : Invalid input mesh ; all three vertices have the same coordinates\n");
        return -1;
    }
    place_counter_clockwise(&layout, foot, offset);
    write_seed_layout(context, klass, layout, input);
    context->faces[face].triangle = 1;
    store_distortion(klass->flat, 1);
    int status = enter_seed_in_maps(klass, face, input);
    if (!status) status = note_added_face(klass, face, 1);
    if (status) return status;
    // The triangulation vertex table and the triangulation's box.
    norvane_free(klass->d2d_vertex_of);
    klass->d2d_vertex_count = 0;
    klass->d2d_vertex_capacity = std::max(3, static_cast<int32_t>(kVertexTableShare * context->vertex_count));
    klass->d2d_vertex_of =
        static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(klass->d2d_vertex_capacity) * sizeof(int32_t)));
    if (!klass->d2d_vertex_of) {
        klass->d2d_vertex_capacity = 0;
        return -5;
    }
    const double longest = std::max({vec3_dist(layout.xyz[0], layout.xyz[1]),
                                     vec3_dist(layout.xyz[1], layout.xyz[2]),
                                     vec3_dist(layout.xyz[2], layout.xyz[0])});
    const double extent = std::max({context->extent[0], context->extent[1], context->extent[2]});
    const double m = std::min(extent, kClassCheckBoxEdges * longest);
    layout.lo[0] = layout.lo[1] = -m;
    layout.hi[0] = layout.hi[1] = m;
    for (int32_t i = 0; i < 3; ++i) klass->d2d_vertex_of[i] = kFirstLayoutVertex + i;
    klass->d2d_vertex_count = 3;
    status = triangulate_seed_with_retries(context, klass, &layout, accepted_out);
    if (status) return status;
    if (*accepted_out) {
        // The retries may have moved the layout.
        for (int i = 0; i < 3; ++i) {
            klass->flat->vertices[i + 1].u = layout.uv[i][0];
            klass->flat->vertices[i + 1].v = layout.uv[i][1];
        }
        store_distortion(klass->flat, 1);
    }
    return 0;
}

int class_check_add_face(mesh2cad_context *context, mesh2cad_class *klass, int32_t face, int32_t *result_out)
{
    *result_out = CLASS_CHECK_JOINED;
    flat_surface *s = klass->flat;
    if (!s) return -1;
    if (s->triangle_count == 0) {
        klass->perimeter = 0.0;
        norvane_free(klass->candidates);
        klass->candidate_count = 0;
        klass->candidate_capacity = 3;
        klass->candidates = static_cast<class_candidate *>(norvane_calloc(3, sizeof(class_candidate)));
        if (!klass->candidates) {
            klass->candidate_capacity = 0;
            return -5;
        }
        int status = flat_surface_grow_vertices(klass, 3);
        if (!status) status = flat_surface_grow_triangles(klass);
        int32_t accepted = 0;
        if (!status) status = class_check_seed(context, klass, face, &accepted);
        if (status) return status;
        *result_out = CLASS_CHECK_NO_FIT;
        if (!accepted) return 0;
        double uv[3][2];
        for (int i = 0; i < 3; ++i) layout_uv(klass->flat, i + 1, uv[i]);
        status = class_perimeter_update(&klass->perimeter, uv[0], uv[1], uv[2], CLASS_PERIMETER_FIRST, 0);
        if (status) return status;
        *result_out = CLASS_CHECK_JOINED;
        return 0;
    }
    const mesh2cad_face *f = &context->faces[face];
    const int32_t v[3] = {f->v[1], f->v[2], f->v[3]};
    int32_t state = 1;
    int status = class_check_existing_candidates(klass, v);
    if (!status) status = class_check_new_vertex_candidates(context, klass, v, &state);
    if (status || state != 1) {
        class_check_clear_candidates(klass);
        if (state == -1) *result_out = CLASS_CHECK_INVALID_MESH;
        if (state == -2) *result_out = CLASS_CHECK_ILL_DEFINED;
        return status;
    }
    class_check_order(klass);
    int32_t cursor = 0, result = CLASS_CHECK_NO_FIT;
    status = class_check_choose(context, klass, &cursor, &result);
    if (!status && result == CLASS_CHECK_JOINED) {
        klass->perimeter = klass->candidates[cursor].perimeter_after;
        status = class_check_commit(context, klass, face, cursor);
        if (!status) store_distortion(s, s->triangle_count);
    }
    *result_out = result;
    class_check_clear_candidates(klass);
    return status;
}
