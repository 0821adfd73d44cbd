// Topological operations of the quad-dominant stage.  Each one walks the
// triangles in id order and changes the mesh wherever its configuration is
// found: singles (inside triangles without a partner) are paired across
// quadrangles, badly connected vertices are collapsed away or split, and
// single triangles are moved through the quadrangles towards each other.
//
// Every change keeps the triangulation conforming and counter-clockwise: the
// swaps and collapses are the mesh's own operators, and each operation checks
// its new quadrangles with `quad_acceptable` before it changes anything.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/geom.h"
#include "common/int_array.h"
#include "patchmesh/patch_field.h"
#include "patchmesh/patch_quad_internal.h"

using namespace quadx;

namespace {

const double MIN_AREA = 1e-8;

// ---- Quadrangle of a pair ----------------------------------------------------

// The quad of the pair (a, b): a = (c0, c1, c3), b = (c1, c2, c3), diagonal
// c1-c3.  Outer side i runs c_i -> c_{i+1}; nb and mk are the neighbour and
// mark across it.
struct quad_view {
    int32_t a, b;
    int32_t c[4];
    int32_t nb[4];
    uint8_t mk[4];
};

int32_t owner_of(const quad_view &q, int i) { return (i == 0 || i == 3) ? q.a : q.b; }

bool quad_view_of(const patch_mesh *mesh, int32_t a, int32_t b, quad_view *q)
{
    const int k = side_towards(mesh, a, b);
    if (k < 0 || !pair_quad_corners(mesh, a, k, q->c)) return false;
    q->a = a;
    q->b = b;
    for (int i = 0; i < 4; ++i) {
        // The diagonal end that is not on the side is the owner's third vertex.
        const int32_t third = (i == 0 || i == 1) ? q->c[3] : q->c[1];
        const int32_t t = owner_of(*q, i);
        const int j = triangle_vertex_index(mesh, t, third);
        if (j < 0) return false;
        q->nb[i] = mesh->neighbours[3 * t + j];
        q->mk[i] = mesh->triangles[t].mark[j];
    }
    return true;
}

// The vertex of t that is not on the side shared with n.
int32_t apex_towards(const patch_mesh *mesh, int32_t t, int32_t n)
{
    const int k = side_towards(mesh, t, n);
    return k < 0 ? 0 : mesh->triangles[t].v[k];
}

// The quad of an outer triangle u across side i and the half of the quad
// that owns the side when the diagonal runs through c[d], c[d + 2].
void outer_quad(const patch_mesh *mesh, const quad_view &q, int i, int d, int32_t u, int32_t out[4])
{
    const int32_t x = q.c[i], y = q.c[(i + 1) & 3];
    const int32_t e0 = q.c[d], e1 = q.c[d + 2];
    const int32_t third = (e0 == x || e0 == y) ? e1 : e0;
    out[0] = apex_towards(mesh, u, owner_of(q, i));
    out[1] = y;
    out[2] = third;
    out[3] = x;
}

bool shares_vertex(const patch_mesh *mesh, int32_t t, int32_t u)
{
    for (int i = 0; i < 3; ++i)
        if (triangle_vertex_index(mesh, u, mesh->triangles[t].v[i]) >= 0) return true;
    return false;
}

bool pairable_single(const patch_mesh *mesh, int32_t u) { return single(mesh, u) && !locked(mesh, u); }

// A quad next to t across a free side k: the neighbour n, its partner p, both
// unlocked; false when there is none.
bool quad_next_to(const patch_mesh *mesh, int32_t t, int k, int32_t *n, int32_t *p)
{
    *n = mesh->neighbours[3 * t + k];
    if (!*n || mesh->triangles[t].mark[k] || !inside(mesh, *n) || locked(mesh, *n)) return false;
    *p = partner_of(mesh, *n);
    return *p && inside(mesh, *p) && !locked(mesh, *p);
}

void stamp_all(patch_mesh *mesh, const int32_t *counter, const int32_t *tris, int n)
{
    for (int i = 0; i < n; ++i) stamp_triangle(mesh, counter, tris[i]);
}

// ---- Balls ---------------------------------------------------------------------

const int BALL_MAX = 16;

// The closed ball of a field vertex w: triangles T_i = (w, x_i, x_{i+1})
// counter-clockwise.  `valid` when the ball is closed, has at most BALL_MAX
// triangles, all inside the domain, and no spoke is constrained.
struct ball_view {
    int32_t w;
    int m;
    int32_t t[BALL_MAX];
    int32_t x[BALL_MAX];
    bool valid;
};

int ball_of(patch_mesh *mesh, int32_t w, int_array *list, ball_view *b)
{
    b->w = w;
    b->m = 0;
    b->valid = false;
    if (w <= mesh->boundary_vertex_count) return 0;
    const uint32_t f = mesh->vertices[w].flags;
    if (!(f & PATCH_VERTEX_INSERTED) || (f & PATCH_VERTEX_REMOVED)) return 0;
    const int status = vertex_ball(mesh, w, list);
    if (status) return status;
    if (list->count < 3 || list->count > BALL_MAX) return 0;
    b->m = list->count;
    for (int i = 0; i < b->m; ++i) {
        const int32_t t = list->data[i];
        const int k = triangle_vertex_index(mesh, t, w);
        if (k < 0 || !inside(mesh, t)) return 0;
        const patch_triangle &tr = mesh->triangles[t];
        if (tr.mark[tri_next(k)] || tr.mark[tri_prev(k)]) return 0;
        b->t[i] = t;
        b->x[i] = tr.v[tri_next(k)];
        if (i > 0 && b->x[i] != mesh->triangles[b->t[i - 1]].v[tri_prev(triangle_vertex_index(mesh, b->t[i - 1], w))])
            return 0;
    }
    const int32_t last = b->t[b->m - 1];
    if (side_towards(mesh, last, b->t[0]) < 0) return 0;
    b->valid = true;
    return 0;
}

// The parts of a ball: runs of one triangle or of two partners.  part[i] is
// the first ball index of part i, len[i] its length; `rot` is the ball index
// the first part starts at.  -1 parts when the ball is one quad only.
struct ball_parts {
    int n;
    int first[BALL_MAX], len[BALL_MAX];
};

void parts_of(const patch_mesh *mesh, const ball_view &b, ball_parts *p)
{
    p->n = 0;
    const int m = b.m;
    auto joined = [&](int i) {  // ball triangles i and i + 1 are partners
        const int32_t s = b.t[i % m], u = b.t[(i + 1) % m];
        return partner_of(mesh, s) == u;
    };
    int start = -1;
    for (int i = 0; i < m && start < 0; ++i)
        if (!joined(i + m - 1)) start = i;
    if (start < 0) {
        p->n = -1;
        return;
    }
    for (int i = 0; i < m;) {
        const int at = (start + i) % m;
        const int len = (i + 1 < m && joined(at)) ? 2 : 1;
        p->first[p->n] = at;
        p->len[p->n] = len;
        ++p->n;
        i += len;
    }
}

bool part_single(const patch_mesh *mesh, const ball_view &b, const ball_parts &p, int i)
{
    return p.len[i] == 1 && !partner_of(mesh, b.t[p.first[i]]);
}

bool part_locked(const patch_mesh *mesh, const ball_view &b, const ball_parts &p, int i)
{
    for (int k = 0; k < p.len[i]; ++k) {
        const int32_t t = b.t[(p.first[i] + k) % b.m];
        if (locked(mesh, t) || (partner_of(mesh, t) && locked(mesh, partner_of(mesh, t)))) return true;
    }
    return false;
}

bool has_field_vertex(const patch_mesh *mesh, const int32_t *v, int n)
{
    for (int i = 0; i < n; ++i)
        if (v[i] > mesh->boundary_vertex_count) return true;
    return false;
}

// ---- Vertex relocation -----------------------------------------------------------

struct saved_vertex {
    patch_vertex vertex;
    patch_vertex_size size;
    vertex_metric metric;
};

// Moves v to the scaled uv point with its size record, metric and xyz
// evaluated there; the former state goes to `saved`.
int relocate(patch_mesh *mesh, int32_t v, const double uv[2], const int_array *ball, saved_vertex *saved)
{
    if ((!mesh->sizes && patch_mesh_vertex_array(mesh, PV_SIZES)) ||
        (!mesh->metrics && patch_mesh_vertex_array(mesh, PV_METRICS)))
        return -5;
    float size[9];
    vertex_metric metric = {0, 0, 0, 0};
    int status = patch_point_size_eval(mesh, mesh->point, uv, &metric, size);
    double xyz[3];
    if (!status) status = surface_point_get_xyz(mesh->point, xyz);
    if (status) return status;
    saved->vertex = mesh->vertices[v];
    saved->size = mesh->sizes[v];
    saved->metric = mesh->metrics[v];
    patch_vertex &V = mesh->vertices[v];
    V.u = uv[0];
    V.v = uv[1];
    V.x = xyz[0];
    V.y = xyz[1];
    V.z = xyz[2];
    std::memcpy(mesh->sizes[v].s, size, sizeof(size));
    mesh->sizes[v].flags |= PATCH_SIZE_KNOWN;
    mesh->metrics[v] = metric;
    mesh->metrics[v].flags |= PATCH_SIZE_KNOWN;
    for (int32_t i = 0; i < ball->count; ++i) {
        const int32_t t = ball->data[i];
        if (mesh->circles) mesh->circles[t].r2 = -1.0;
        if (mesh->badness) mesh->badness[t] = 0.0;
        if (mesh->normal_flags) mesh->normal_flags[t] = 0;
    }
    return 0;
}

void restore(patch_mesh *mesh, int32_t v, const saved_vertex &saved, const int_array *ball)
{
    const int32_t triangle = mesh->vertices[v].triangle;
    mesh->vertices[v] = saved.vertex;
    mesh->vertices[v].triangle = triangle;
    mesh->sizes[v] = saved.size;
    mesh->metrics[v] = saved.metric;
    for (int32_t i = 0; i < ball->count; ++i) {
        const int32_t t = ball->data[i];
        if (!mesh->triangles[t].v[0]) continue;
        if (mesh->circles) mesh->circles[t].r2 = -1.0;
        if (mesh->badness) mesh->badness[t] = 0.0;
        if (mesh->normal_flags) mesh->normal_flags[t] = 0;
    }
}

// Scratch lists of one operation pass.
struct op_lists {
    int_array *ball = nullptr, *other = nullptr;
    ~op_lists()
    {
        int_array_free(ball);
        int_array_free(other);
    }
    bool make()
    {
        ball = int_array_new(32);
        other = int_array_new(32);
        return ball && other;
    }
};

int prepare(patch_mesh *mesh)
{
    int status = patch_mesh_adjacency(mesh);
    if (status) return status;
    if (!mesh->quad_pairs && patch_mesh_triangle_array(mesh, PT_QUAD_PAIRS)) return -5;
    return 0;
}

// Swaps the side of t towards n with the forced swap; done tells whether it
// happened.
int swap_between(patch_mesh *mesh, int32_t t, int32_t n, int *done)
{
    *done = 0;
    const int k = side_towards(mesh, t, n);
    if (k < 0) return 0;
    return edge_swap_forced(mesh, t, k, done);
}

// Walks the pairable singles t in id order and, for each free side k, the
// quad (n, p) beside it.  The visitor returns a status and sets *changed when
// it changed the mesh around t, which ends the look at t.
template <class Visit>
int for_each_quad_beside_single(patch_mesh *mesh, Visit visit)
{
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
        if (!pairable_single(mesh, t)) continue;
        for (int k = 0; k < 3; ++k) {
            int32_t n, p;
            if (!quad_next_to(mesh, t, k, &n, &p)) continue;
            quad_view q;
            if (!quad_view_of(mesh, n, p, &q)) continue;
            bool changed = false;
            const int status = visit(t, k, n, p, q, &changed);
            if (status) return status;
            if (changed) break;
        }
    }
    return 0;
}

// Walks the pairable singles t in id order and, for each vertex w of t, the
// valid ball of w (gathered in list) when its valence lies in [min_m, max_m].
// The visitor works as for `for_each_quad_beside_single`.
template <class Visit>
int for_each_single_ball(patch_mesh *mesh, int_array *list, int min_m, int max_m, Visit visit)
{
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
        if (!pairable_single(mesh, t)) continue;
        for (int kw = 0; kw < 3; ++kw) {
            const int32_t w = mesh->triangles[t].v[kw];
            ball_view b;
            int status = ball_of(mesh, w, list, &b);
            if (status) return status;
            if (!b.valid || b.m < min_m || b.m > max_m) continue;
            bool changed = false;
            if ((status = visit(t, w, b, &changed))) return status;
            if (changed) break;
        }
    }
    return 0;
}

// Pairs the singles t and u2 with the triangles h1 and h2 across from them
// and stamps the four.
void pair_two_singles(patch_mesh *mesh, const int32_t *counter, int32_t t, int32_t h1, int32_t u2, int32_t h2)
{
    pair_up(mesh, t, h1);
    pair_up(mesh, u2, h2);
    const int32_t touched[4] = {t, u2, h1, h2};
    stamp_all(mesh, counter, touched, 4);
}

}  // namespace

// ---- Exchanges across a quad -----------------------------------------------------------

int quad_exchange_opposite(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    const int status = prepare(mesh);
    if (status) return status;
    return for_each_quad_beside_single(mesh, [&](int32_t t, int k, int32_t n, int32_t p, const quad_view &q, bool *changed) {
        int sides[4], count = 0, mine = -1;
        for (int i = 0; i < 4; ++i)
            if (q.nb[i] && !q.mk[i] && pairable_single(mesh, q.nb[i])) {
                if (q.nb[i] == t) mine = count;
                sides[count++] = i;
            }
        if (count != 2 || mine < 0) return 0;
        const int i1 = sides[mine], i2 = sides[1 - mine];
        const int32_t u2 = q.nb[i2];
        if (owner_of(q, i1) == owner_of(q, i2) || shares_vertex(mesh, t, u2)) return 0;
        // The current diagonal (c1-c3) first, then the other one.
        int chosen = -1;
        for (int d = 1; d >= 0 && chosen < 0; --d) {
            int32_t a[4], b[4];
            outer_quad(mesh, q, i1, d, t, a);
            outer_quad(mesh, q, i2, d, u2, b);
            if (quad_acceptable(mesh, a[0], a[1], a[2], a[3], c) && quad_acceptable(mesh, b[0], b[1], b[2], b[3], c))
                chosen = d;
        }
        if (chosen < 0) return 0;
        const int j2 = side_towards(mesh, u2, owner_of(q, i2));
        if (chosen == 0) {
            int done = 0;
            if (const int st = swap_between(mesh, n, p, &done)) return st;
            if (!done) return 0;
        }
        dissolve(mesh, n);
        const int32_t h1 = mesh->neighbours[3 * t + k], h2 = mesh->neighbours[3 * u2 + j2];
        pair_two_singles(mesh, counter, t, h1, u2, h2);
        *changed = true;
        return 0;
    });
}

int quad_exchange_adjacent(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    const int status = prepare(mesh);
    if (status) return status;
    return for_each_quad_beside_single(mesh, [&](int32_t t, int k, int32_t n, int32_t p, const quad_view &q, bool *changed) {
        int i1 = -1;
        for (int i = 0; i < 4; ++i)
            if (q.nb[i] == t) i1 = i;
        if (i1 < 0) return 0;
        // The other single on a consecutive side that the same half owns:
        // after the swap the two touch different halves.
        int i2 = -1;
        for (int step : {1, 3}) {
            const int i = (i1 + step) & 3;
            if (i2 < 0 && owner_of(q, i) == owner_of(q, i1) && q.nb[i] && !q.mk[i] && q.nb[i] != t &&
                pairable_single(mesh, q.nb[i]))
                i2 = i;
        }
        if (i2 < 0) return 0;
        const int32_t u2 = q.nb[i2];
        int32_t a[4], b[4];
        outer_quad(mesh, q, i1, 0, t, a);
        outer_quad(mesh, q, i2, 0, u2, b);
        if (!quad_acceptable(mesh, a[0], a[1], a[2], a[3], c) || !quad_acceptable(mesh, b[0], b[1], b[2], b[3], c))
            return 0;
        const int j2 = side_towards(mesh, u2, owner_of(q, i2));
        int done = 0;
        if (const int st = swap_between(mesh, n, p, &done)) return st;
        if (!done) return 0;
        const int32_t h1 = mesh->neighbours[3 * t + k], h2 = mesh->neighbours[3 * u2 + j2];
        if (h1 == h2) return 0;
        pair_two_singles(mesh, counter, t, h1, u2, h2);
        *changed = true;
        return 0;
    });
}

// ---- Collapses of badly connected vertices --------------------------------------------------

int quad_collapse_valence34(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    const int status = prepare(mesh);
    if (status) return status;
    op_lists lists;
    if (!lists.make()) return -5;
    return for_each_single_ball(mesh, lists.ball, 3, 4, [&](int32_t, int32_t w, const ball_view &b, bool *changed) {
        int singles[2], ns = 0, paired[2], np = 0;
        for (int i = 0; i < b.m; ++i) {
            if (partner_of(mesh, b.t[i])) {
                if (np < 2) paired[np] = i;
                ++np;
            } else {
                if (ns < 2) singles[ns] = i;
                ++ns;
            }
        }
        if (ns != 2 || np != b.m - 2) return 0;
        const int32_t P = b.t[paired[0]], Q = partner_of(mesh, P);
        if (np == 2 && Q != b.t[paired[1]]) return 0;
        if (locked(mesh, P) || locked(mesh, Q) || !inside(mesh, Q)) return 0;
        // The two singles are consecutive; their common spoke ends at the target.
        int first = singles[0], second = singles[1];
        if ((first + 1) % b.m != second) std::swap(first, second);
        if ((first + 1) % b.m != second) return 0;
        const int32_t target = b.x[second];
        quad_view q;
        if (!quad_view_of(mesh, P, Q, &q)) return 0;
        int32_t corners[4];
        for (int i = 0; i < 4; ++i) corners[i] = q.c[i] == w ? target : q.c[i];
        // Moved corners must give the quad's diagonal: check the real
        // split after the collapse (w replaced in both halves).
        if (!quad_acceptable(mesh, corners[0], corners[1], corners[2], corners[3], c)) return 0;
        int done = 0;
        if (const int st = edge_collapse(mesh, w, target, lists.ball, &done)) return st;
        if (!done) return 0;
        const int32_t touched[2] = {P, Q};
        stamp_all(mesh, counter, touched, 2);
        *changed = true;
        return 0;
    });
}

int quad_collapse_valence45(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    const int status = prepare(mesh);
    if (status) return status;
    op_lists lists;
    if (!lists.make()) return -5;
    return for_each_single_ball(mesh, lists.ball, 4, 5, [&](int32_t, int32_t w, const ball_view &b, bool *changed) {
        int ns = 0, np = 0;
        for (int i = 0; i < b.m; ++i) (partner_of(mesh, b.t[i]) ? np : ns)++;
        if (ns != 3) return 0;
        // The three singles in a row: s, s + 1, s + 2.
        int s = -1;
        for (int i = 0; i < b.m && s < 0; ++i)
            if (!partner_of(mesh, b.t[i]) && !partner_of(mesh, b.t[(i + 1) % b.m]) &&
                !partner_of(mesh, b.t[(i + 2) % b.m]))
                s = i;
        if (s < 0) return 0;
        const int32_t P = b.t[(s + 3) % b.m], Q = partner_of(mesh, P);
        if (np == 2 && Q != b.t[(s + 4) % b.m]) return 0;
        if (locked(mesh, P) || locked(mesh, Q)) return 0;
        const int32_t x[4] = {b.x[s], b.x[(s + 1) % b.m], b.x[(s + 2) % b.m], b.x[(s + 3) % b.m]};
        if (!quad_acceptable(mesh, x[0], x[1], x[2], x[3], c)) return 0;
        const int32_t mid = b.t[(s + 1) % b.m];
        const int32_t outer[2] = {b.t[s], b.t[(s + 2) % b.m]};
        int done = 0;
        // Targets of the paired triangles of the ball, in the order x0..x3.
        for (int i = 0; i < 4 && !done; ++i) {
            bool in_paired = false;
            for (int j = 3; j < b.m; ++j)
                if (triangle_vertex_index(mesh, b.t[(s + j) % b.m], x[i]) >= 0) in_paired = true;
            if (!in_paired) continue;
            dissolve(mesh, P);
            if (const int st = edge_collapse(mesh, w, x[i], lists.ball, &done)) return st;
            if (!done) pair_up(mesh, P, Q);
        }
        if (!done) return 0;
        const int32_t other = mesh->triangles[outer[0]].v[0] ? outer[0] : outer[1];
        pair_up(mesh, mid, other);
        const int32_t touched[4] = {mid, other, P, Q};
        stamp_all(mesh, counter, touched, 4);
        *changed = true;
        return 0;
    });
}

int quad_remove_valence34(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    const int status = prepare(mesh);
    if (status) return status;
    op_lists lists;
    if (!lists.make()) return -5;
    return for_each_single_ball(mesh, lists.ball, 3, 4, [&](int32_t, int32_t w, const ball_view &b, bool *changed) {
        bool all_single = true;
        for (int i = 0; i < b.m; ++i)
            if (!pairable_single(mesh, b.t[i])) all_single = false;
        if (!all_single) return 0;
        int done = 0;
        if (b.m == 3) {
            for (int i = 0; i < 2 && !done; ++i)
                if (const int st = edge_collapse(mesh, w, b.x[i], lists.ball, &done)) return st;
            if (done) {
                for (int i = 0; i < 3; ++i) stamp_vertex(mesh, counter, b.x[i]);
                stamp_all(mesh, counter, b.t, 3);
            }
        } else {
            if (!quad_acceptable(mesh, b.x[0], b.x[1], b.x[2], b.x[3], c)) return 0;
            for (int i = 0; i < 4 && !done; ++i)
                if (const int st = edge_collapse(mesh, w, b.x[i], lists.ball, &done)) return st;
            if (done) {
                int32_t left[2], nl = 0;
                for (int i = 0; i < 4; ++i)
                    if (mesh->triangles[b.t[i]].v[0] && nl < 2) left[nl++] = b.t[i];
                if (nl == 2) pair_up(mesh, left[0], left[1]);
                stamp_all(mesh, counter, b.t, 4);
            }
        }
        *changed = done != 0;
        return 0;
    });
}

// ---- Moving a single through a quad ------------------------------------------------------------

namespace {

// Triangulations of a pentagon P0..P4 (counter-clockwise) are the fans from
// one vertex f: (f, f+1, f+2), (f, f+2, f+3), (f, f+3, f+4).
bool fan_valid(const patch_mesh *mesh, const int32_t P[5], int f)
{
    for (int i = 1; i <= 3; ++i)
        if (!(patch_vertex_area(mesh, P[f % 5], P[(f + i) % 5], P[(f + i + 1) % 5]) >= MIN_AREA)) return false;
    return true;
}

// The fans passed through from fan f to fan g, g last (at most two steps:
// fan f neighbours fans f + 2 and f + 3).
int fan_path(int f, int g, int path[2])
{
    switch (((g - f) % 5 + 5) % 5) {
    case 0: return 0;
    case 2: path[0] = g; return 1;
    case 3: path[0] = g; return 1;
    case 1: path[0] = (f + 3) % 5; path[1] = g; return 2;
    default: path[0] = (f + 2) % 5; path[1] = g; return 2;
    }
}

// Flips the one diagonal of fan f that fan g (a neighbour) does not have.
int fan_step(patch_mesh *mesh, const int32_t P[5], const int32_t tris[3], int f, int g, int *done)
{
    *done = 0;
    const int other = ((g - f + 5) % 5) == 2 ? (f + 3) % 5 : (f + 2) % 5;
    const int32_t x = P[f], y = P[other];
    for (int i = 0; i < 3; ++i) {
        const int32_t t = tris[i];
        const int ix = triangle_vertex_index(mesh, t, x), iy = triangle_vertex_index(mesh, t, y);
        if (ix < 0 || iy < 0) continue;
        return edge_swap_forced(mesh, t, 3 - ix - iy, done);
    }
    return 0;
}

int fan_of(const patch_mesh *mesh, const int32_t P[5], const int32_t tris[3])
{
    for (int f = 0; f < 5; ++f) {
        bool all = true;
        for (int i = 0; i < 3; ++i)
            if (triangle_vertex_index(mesh, tris[i], P[f]) < 0) all = false;
        if (all) return f;
    }
    return -1;
}

}  // namespace

int quad_move_single(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    const int status = prepare(mesh);
    if (status) return status;
    return for_each_quad_beside_single(mesh, [&](int32_t t, int k, int32_t n, int32_t p, const quad_view &q, bool *changed) {
        if (side_towards(mesh, t, p) >= 0) return 0;
        const int32_t *tv = mesh->triangles[t].v;
        const int32_t a = tv[k], y = tv[tri_next(k)], x = tv[tri_prev(k)];
        int i = -1;
        for (int j = 0; j < 4; ++j)
            if (q.c[j] == x && q.c[(j + 1) & 3] == y) i = j;
        if (i < 0 || triangle_vertex_index(mesh, n, a) >= 0 || triangle_vertex_index(mesh, p, a) >= 0) return 0;
        const int32_t P[5] = {a, q.c[(i + 1) & 3], q.c[(i + 2) & 3], q.c[(i + 3) & 3], q.c[i]};
        const int32_t tris[3] = {t, n, p};
        const int f = fan_of(mesh, P, tris);
        if (f < 0) return 0;
        double A[3], B[3], C[3];
        xyz_of(mesh, a, A);
        xyz_of(mesh, y, B);
        xyz_of(mesh, x, C);
        const double old_single = triangle_quality_3d(A, B, C);
        const double old_quad = quad_badness(mesh, q.c[0], q.c[1], q.c[2], q.c[3]);
        double best_gain = 0.0;
        int best_fan = -1, best_ear = -1;
        for (int j = 1; j <= 4; ++j) {
            const int32_t ear[3] = {P[(j + 4) % 5], P[j], P[(j + 1) % 5]};
            if (!has_field_vertex(mesh, ear, 3)) continue;
            xyz_of(mesh, ear[0], A);
            xyz_of(mesh, ear[1], B);
            xyz_of(mesh, ear[2], C);
            const double new_single = triangle_quality_3d(A, B, C);
            const int32_t r[4] = {P[(j + 1) % 5], P[(j + 2) % 5], P[(j + 3) % 5], P[(j + 4) % 5]};
            const double new_quad = quad_badness(mesh, r[0], r[1], r[2], r[3]);
            if (!(new_single <= 1.2 * old_single) || !(new_quad <= 1.2 * old_quad)) continue;
            // The fans with this ear: from j + 1 (diagonal r0-r2) and from
            // j - 1 (diagonal r1-r3).
            int fan = -1;
            for (int g : {(j + 1) % 5, (j + 4) % 5}) {
                if (fan >= 0) break;
                const bool from_r0 = g == (j + 1) % 5;
                const bool ok = from_r0 ? quad_acceptable(mesh, r[3], r[0], r[1], r[2], c)
                                        : quad_acceptable(mesh, r[0], r[1], r[2], r[3], c);
                if (!ok) continue;
                int path[2];
                const int steps = fan_path(f, g, path);
                bool feasible = true;
                for (int s = 0; s < steps; ++s)
                    if (!fan_valid(mesh, P, path[s])) feasible = false;
                if (feasible) fan = g;
            }
            if (fan < 0) continue;
            const double gain = (old_single - new_single) + (old_quad - new_quad);
            if (best_ear < 0 || gain > best_gain) {
                best_gain = gain;
                best_fan = fan;
                best_ear = j;
            }
        }
        if (best_ear < 0) return 0;
        int path[2];
        const int steps = fan_path(f, best_fan, path);
        int from = f;
        bool done_all = true;
        for (int s = 0; s < steps && done_all; ++s) {
            int done = 0;
            if (const int st = fan_step(mesh, P, tris, from, path[s], &done)) return st;
            if (!done) done_all = false;
            from = path[s];
        }
        dissolve(mesh, t);
        dissolve(mesh, n);
        dissolve(mesh, p);
        if (done_all) {
            const int32_t ear = P[best_ear];
            int32_t rest[2], nr = 0;
            for (int s = 0; s < 3; ++s) {
                const int32_t u = tris[s];
                const bool is_ear = triangle_vertex_index(mesh, u, ear) >= 0 &&
                                    triangle_vertex_index(mesh, u, P[(best_ear + 1) % 5]) >= 0 &&
                                    triangle_vertex_index(mesh, u, P[(best_ear + 4) % 5]) >= 0;
                if (!is_ear && nr < 2) rest[nr++] = u;
            }
            if (nr == 2) pair_up(mesh, rest[0], rest[1]);
        }
        stamp_all(mesh, counter, tris, 3);
        *changed = true;
        return 0;
    });
}

// ---- Split of a vertex with two opposite singles ----------------------------------------------

int quad_split_valence6(patch_mesh *mesh, const int32_t *counter, const quad_criteria *)
{
    int status = patch_mesh_compact(mesh);
    if (status) return status;
    if ((status = prepare(mesh))) return status;
    if (!mesh->regions && patch_mesh_triangle_array(mesh, PT_REGIONS)) return -5;
    op_lists lists;
    insertion_request request;
    if (!lists.make() || insertion_request_init(&request)) {
        patch_mesh_triangle_array_free(mesh, PT_REGIONS);
        return -5;
    }
    request.predicate = in_circumcircle;
    request.predicate_data = mesh;
    status = for_each_single_ball(mesh, lists.ball, 6, 10, [&](int32_t, int32_t w, const ball_view &b, bool *changed) {
        ball_parts parts;
        parts_of(mesh, b, &parts);
        if (parts.n != 6) return 0;
        int s = -1;
        for (int i = 0; i < 3 && s < 0; ++i)
            if (part_single(mesh, b, parts, i) && part_single(mesh, b, parts, i + 3)) s = i;
        if (s < 0) return 0;
        bool others_quads = true, any_locked = false;
        for (int i = 0; i < 6; ++i) {
            if (i != s && i != s + 3 && part_single(mesh, b, parts, i)) others_quads = false;
            if (part_locked(mesh, b, parts, i)) any_locked = true;
        }
        if (!others_quads || any_locked) return 0;
        // The spokes between the parts, y_0 .. y_5, y_0 opening the first single.
        int32_t y[6];
        for (int i = 0; i < 6; ++i) y[i] = b.x[parts.first[(s + i) % 6]];
        // Rows through w: the opposite spokes nearly straight.
        bool straight = true;
        for (int i = 0; i < 3; ++i)
            if (!(corner_cosine(mesh, w, y[i], y[i + 3]) <= -0.9)) straight = false;
        if (!straight) return 0;
        // w moves between the spokes on one side of the singles, the new
        // vertex goes between those on the other side.
        const patch_vertex &Y1 = mesh->vertices[y[1]], &Y3 = mesh->vertices[y[3]];
        const patch_vertex &Y4 = mesh->vertices[y[4]], &Y0 = mesh->vertices[y[0]];
        const double to[2] = {(Y1.u + Y3.u) * 0.5, (Y1.v + Y3.v) * 0.5};
        const double at[2] = {(Y4.u + Y0.u) * 0.5, (Y4.v + Y0.v) * 0.5};
        if (!vertex_move_valid(mesh, w, to, lists.ball)) return 0;
        saved_vertex saved;
        if ((status = relocate(mesh, w, to, lists.ball, &saved))) return status;
        const uint16_t region = region_reference_next(mesh);
        for (int i = 0; i < b.m; ++i) mesh->regions[b.t[i]] = region;
        if ((status = patch_mesh_grow(mesh, 1, 0))) return status;
        const int32_t id = mesh->vertex_count + 1;
        patch_vertex &nv = mesh->vertices[id];
        std::memset(&nv, 0, sizeof(nv));
        nv.flags = PATCH_VERTEX_USED;
        nv.u = at[0];
        nv.v = at[1];
        if (mesh->vertex_modified) mesh->vertex_modified[id] = 0;
        std::memset(&mesh->sizes[id], 0, sizeof(patch_vertex_size));
        std::memset(&mesh->metrics[id], 0, sizeof(vertex_metric));
        mesh->vertex_count = id;
        float size[9];
        vertex_metric metric = {0, 0, 0, 0};
        double xyz[3];
        status = patch_point_size_eval(mesh, mesh->point, at, &metric, size);
        if (!status) status = surface_point_get_xyz(mesh->point, xyz);
        if (status) {
            --mesh->vertex_count;
            restore(mesh, w, saved, lists.ball);
            return status;
        }
        nv.x = xyz[0];
        nv.y = xyz[1];
        nv.z = xyz[2];
        std::memcpy(mesh->sizes[id].s, size, sizeof(size));
        mesh->sizes[id].flags = PATCH_SIZE_KNOWN;
        mesh->metrics[id] = metric;
        mesh->metrics[id].flags |= PATCH_SIZE_KNOWN;
        request.vertex = id;
        request.region = region;
        request.start = b.t[parts.first[s]];
        int ok = 0;
        if ((status = insertion_cavity(mesh, &request, 1e-6f, 1, &ok))) {
            --mesh->vertex_count;
            restore(mesh, w, saved, lists.ball);
            return status;
        }
        if (!ok || request.result != INSERT_OK) {
            --mesh->vertex_count;
            restore(mesh, w, saved, lists.ball);
            return 0;
        }
        // The cavity's triangles lose their pairs before it is filled.
        for (int32_t i = 0; i < request.cavity->count; ++i) dissolve(mesh, request.cavity->data[i]);
        for (int i = 0; i < b.m; ++i) dissolve(mesh, b.t[i]);
        const int32_t before = mesh->triangle_count;
        if ((status = insertion_fill_cavity(mesh, &request))) return status;
        nv.flags |= PATCH_VERTEX_INSERTED;
        stamp_vertex(mesh, counter, id);
        for (int i = 0; i < b.m; ++i) stamp_triangle(mesh, counter, b.t[i]);
        for (int32_t i = 0; i < request.cavity->count; ++i) stamp_triangle(mesh, counter, request.cavity->data[i]);
        for (int32_t u = before + 1; u <= mesh->triangle_count; ++u) stamp_triangle(mesh, counter, u);
        *changed = true;
        return 0;
    });
    insertion_request_free(&request);
    patch_mesh_triangle_array_free(mesh, PT_REGIONS);
    return status;
}

// ---- Diamond collapse -----------------------------------------------------------------------------

namespace {

// Whether corner v of the quad (a, b) has exactly three parts: the quad and
// the two neighbouring quads, which then meet at v.
int three_quads_meet(patch_mesh *mesh, int32_t v, int_array *list, bool *meet)
{
    *meet = false;
    ball_view b;
    const int status = ball_of(mesh, v, list, &b);
    if (status || !b.valid) return status;
    ball_parts parts;
    parts_of(mesh, b, &parts);
    if (parts.n != 3) return 0;
    for (int i = 0; i < 3; ++i)
        if (part_single(mesh, b, parts, i) || part_locked(mesh, b, parts, i)) return 0;
    *meet = true;
    return 0;
}

}  // namespace

int quad_collapse_diamond(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    int status = prepare(mesh);
    if (status) return status;
    op_lists lists;
    if (!lists.make()) return -5;
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
        if (!inside(mesh, t) || locked(mesh, t)) continue;
        const int32_t p = partner_of(mesh, t);
        if (!p || p < t || locked(mesh, p)) continue;
        quad_view q;
        if (!quad_view_of(mesh, t, p, &q)) continue;
        bool ringed = true;
        for (int i = 0; i < 4; ++i)
            if (!q.nb[i] || q.mk[i] || !inside(mesh, q.nb[i]) || !partner_of(mesh, q.nb[i])) ringed = false;
        if (!ringed) continue;
        // The current diagonal's corners first; the other pair needs the
        // diagonal swapped before its corners can meet.
        bool collapsed = false;
        int32_t y = 0;
        for (int d = 1; d >= 0 && !collapsed; --d) {
            bool m0 = false, m2 = false;
            if ((status = three_quads_meet(mesh, q.c[d], lists.ball, &m0))) return status;
            if ((status = three_quads_meet(mesh, q.c[d + 2], lists.ball, &m2))) return status;
            if (!m0 || !m2) continue;
            int32_t x = q.c[d];
            y = q.c[d + 2];
            if (x <= mesh->boundary_vertex_count) std::swap(x, y);
            if (x <= mesh->boundary_vertex_count) continue;
            bool swapped = false;
            auto undo_swap = [&]() -> int {
                int back = 0;
                const int st = swapped ? swap_between(mesh, t, p, &back) : 0;
                pair_up(mesh, t, p);
                return st;
            };
            if (d == 0) {
                int sw = 0;
                if ((status = swap_between(mesh, t, p, &sw))) return status;
                if (!sw) continue;
                swapped = true;
            }
            const patch_vertex &X = mesh->vertices[x], &Y = mesh->vertices[y];
            const double mid[2] = {(X.u + Y.u) * 0.5, (X.v + Y.v) * 0.5};
            if ((status = vertex_ball(mesh, y, lists.other))) return status;
            if (!vertex_move_valid(mesh, y, mid, lists.other)) {
                if ((status = undo_swap())) return status;
                continue;
            }
            saved_vertex saved;
            if ((status = relocate(mesh, y, mid, lists.other, &saved))) return status;
            if ((status = vertex_ball(mesh, x, lists.ball))) return status;
            int done = 0;
            dissolve(mesh, t);
            if ((status = edge_collapse(mesh, x, y, lists.ball, &done))) return status;
            if (!done) {
                restore(mesh, y, saved, lists.other);
                if ((status = undo_swap())) return status;
                continue;
            }
            collapsed = true;
        }
        if (!collapsed) continue;
        // The neighbouring quads now meet at y; one that lost its shape
        // there is dissolved rather than kept.
        stamp_vertex(mesh, counter, y);
        for (int i = 0; i < 4; ++i) {
            const int32_t u = q.nb[i], up = partner_of(mesh, u);
            stamp_triangle(mesh, counter, u);
            stamp_triangle(mesh, counter, up);
            if (up && !pair_quad_acceptable(mesh, u, up, c)) dissolve(mesh, u);
        }
    }
    return 0;
}

// ---- Merging two singles across a quad --------------------------------------------------------------

namespace {

// The valences of a ball with one single and three quads.
const int ONE_SINGLE_MIN = 4, ONE_SINGLE_MAX = 7;

// The parts of a valid ball b of such a valence and the index of its single
// part when it has one single and three quads (-1 when not).
void one_single_parts(const patch_mesh *mesh, const ball_view *b, ball_parts *parts, int *single_part)
{
    *single_part = -1;
    parts_of(mesh, *b, parts);
    if (parts->n != 4) return;
    int ns = 0;
    for (int i = 0; i < 4; ++i) {
        if (part_locked(mesh, *b, *parts, i)) return;
        if (part_single(mesh, *b, *parts, i)) {
            ++ns;
            *single_part = i;
        }
    }
    if (ns != 1) *single_part = -1;
}

// A vertex with one single and three quads around it: the ball and the
// index of the single's part.
int one_single_three_quads(patch_mesh *mesh, int32_t w, int_array *list, ball_view *b, ball_parts *parts, int *single_part)
{
    *single_part = -1;
    const int status = ball_of(mesh, w, list, b);
    if (status || !b->valid || b->m < ONE_SINGLE_MIN || b->m > ONE_SINGLE_MAX) return status;
    one_single_parts(mesh, b, parts, single_part);
    return 0;
}

// Pairs the triangles of a closed ball two by two around the vertex where
// their pairs are free to change; runs between fixed triangles (partners
// outside the ball) are paired when their length is even and every quad is
// acceptable.
void ring_pairing(patch_mesh *mesh, const ball_view &b, const quad_criteria *c)
{
    bool fixed[BALL_MAX];
    int nfixed = 0;
    for (int i = 0; i < b.m; ++i) {
        const int32_t p = partner_of(mesh, b.t[i]);
        bool in_ball = false;
        for (int j = 0; j < b.m; ++j)
            if (b.t[j] == p) in_ball = true;
        fixed[i] = p && !in_ball;
        // A pair around the merged vertex that lost its shape is dissolved.
        if (fixed[i] && !pair_quad_acceptable(mesh, b.t[i], p, c)) {
            dissolve(mesh, b.t[i]);
            fixed[i] = false;
        }
        if (fixed[i]) ++nfixed;
    }
    for (int i = 0; i < b.m; ++i)
        if (!fixed[i]) dissolve(mesh, b.t[i]);
    auto try_run = [&](int start, int len) {
        if (len % 2) return;
        for (int k = 0; k < len; k += 2) {
            const int32_t u = b.t[(start + k) % b.m], v = b.t[(start + k + 1) % b.m];
            if (!pair_quad_acceptable(mesh, u, v, c)) return;
        }
        for (int k = 0; k < len; k += 2) pair_up(mesh, b.t[(start + k) % b.m], b.t[(start + k + 1) % b.m]);
    };
    if (nfixed == 0) {
        try_run(0, b.m);
        if (!partner_of(mesh, b.t[0])) try_run(1, b.m);
        return;
    }
    for (int i = 0; i < b.m; ++i) {
        if (!fixed[i]) continue;
        int len = 0;
        while (len < b.m && !fixed[(i + 1 + len) % b.m]) ++len;
        try_run((i + 1) % b.m, len);
    }
}

}  // namespace

int quad_merge_single_pair(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    const int status = prepare(mesh);
    if (status) return status;
    op_lists lists;
    if (!lists.make()) return -5;
    return for_each_single_ball(mesh, lists.ball, ONE_SINGLE_MIN, ONE_SINGLE_MAX,
                                [&](int32_t t, int32_t w, const ball_view &b, bool *changed) {
        ball_parts parts;
        int sp = -1;
        one_single_parts(mesh, &b, &parts, &sp);
        if (sp < 0) return 0;
        // The quad opposite the single and its corner opposite w.
        const int opposite = (sp + 2) % 4;
        const int32_t h = b.t[parts.first[opposite]];
        const int32_t hp = partner_of(mesh, h);
        if (!hp) return 0;
        quad_view q;
        if (!quad_view_of(mesh, h, hp, &q)) return 0;
        int iw = -1;
        for (int i = 0; i < 4; ++i)
            if (q.c[i] == w) iw = i;
        if (iw < 0) return 0;
        const int32_t w2 = q.c[(iw + 2) & 3];
        ball_view b2;
        ball_parts parts2;
        int sp2 = -1;
        if (const int st = one_single_three_quads(mesh, w2, lists.other, &b2, &parts2, &sp2)) return st;
        if (sp2 < 0 || b2.t[parts2.first[sp2]] == t) return 0;
        // The quad's diagonal must join w and w2 for the collapse.
        bool swapped = false;
        if (iw == 0 || iw == 2) {
            int done = 0;
            if (const int st = swap_between(mesh, h, hp, &done)) return st;
            if (!done) return 0;
            swapped = true;
        }
        if (const int st = vertex_ball(mesh, w, lists.ball)) return st;
        int done = 0;
        dissolve(mesh, h);
        if (const int st = edge_collapse(mesh, w, w2, lists.ball, &done)) return st;
        if (!done) {
            if (swapped) {
                int back = 0;
                if (const int st = swap_between(mesh, h, hp, &back)) return st;
            }
            pair_up(mesh, h, hp);
            return 0;
        }
        ball_view merged;
        if (const int st = ball_of(mesh, w2, lists.ball, &merged)) return st;
        if (merged.valid) {
            ring_pairing(mesh, merged, c);
            stamp_all(mesh, counter, merged.t, merged.m);
        }
        stamp_vertex(mesh, counter, w2);
        *changed = true;
        return 0;
    });
}
