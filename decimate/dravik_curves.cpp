// Curved edges: every edge of the mesh as a cubic Bezier curve that follows
// the surface the mesh describes.
#include <cmath>

#include "decimate/dravik.h"
#include "decimate/dravik_fan.h"
#include "decimate/dravik_vec.h"

namespace {

using vec = dravik_vec;

vec corner_normal(const dravik_mesh *m, const dravik_triangle &t, int k)
{
    const int32_t r = t.nrm[k];
    if (!m->gy || r < 1 || r > m->nn) return {0.0, 0.0, 0.0};
    return {m->gy[r].x, m->gy[r].y, m->gy[r].z};
}

vec face_normal(const dravik_triangle &t) { return {t.n[0], t.n[1], t.n[2]}; }

struct bezier {
    vec a, p1, p2, b;
    vec at(double s) const
    {
        const double r = 1.0 - s;
        return (r * r * r) * a + (3.0 * r * r * s) * p1 + (3.0 * r * s * s) * p2 + (s * s * s) * b;
    }
    // The curve's tangent direction at s, up to a positive factor.
    vec tangent(double s) const
    {
        const double r = 1.0 - s;
        return (2.0 * s * r) * (p2 - p1) + (r * r) * (p1 - a) + (s * s) * (b - p2);
    }
};

// The normal at s from the end normals: T x S, or false when degenerate.
bool curve_normal(const bezier &c, vec na, vec nb, double s, vec *normal)
{
    const vec w1 = cross(na, unit_or_same(c.p1 - c.a)), w2 = cross(nb, unit_or_same(c.b - c.p2));
    const vec mid = unit_or_same(w1 + w2);
    const double r = 1.0 - s;
    const vec side = (r * r) * w1 + (2.0 * s * r) * mid + (s * s) * w2;
    const vec n = cross(c.tangent(s), side);
    const double l = norm(n);
    if (l == 0.0) return false;
    *normal = (1.0 / l) * n;
    return true;
}

// The normal an end of a smooth curve uses; false when it has none.
bool end_normal(const dravik_mesh *m, int32_t t, int k, int corner, vec *n)
{
    const dravik_triangle &tri = m->sx[t];
    if (m->vx[tri.v[corner]].kind == DRAVIK_KIND_RECTIFIED) {
        vec sum = face_normal(tri);
        if (tri.adj[k]) sum = sum + face_normal(m->sx[tri.adj[k]]);
        const double l = norm(sum);
        if (l == 0.0) return false;
        *n = (1.0 / l) * sum;
        return true;
    }
    *n = corner_normal(m, tri, corner);
    return norm(*n) > 0.0;
}

// The smooth curve of edge k of t; false when it cannot be built (the control
// points are still set when `valid_only` is false).
bool smooth_curve(const dravik_mesh *m, int32_t t, int k, bezier *c, vec *na, vec *nb, bool *built)
{
    const dravik_triangle &tri = m->sx[t];
    const int ka = m->mod3[k + 1], kb = m->mod3[k + 2];
    *built = false;
    if (!end_normal(m, t, k, ka, na) || !end_normal(m, t, k, kb, nb)) return false;
    c->a = position(m, tri.v[ka]);
    c->b = position(m, tri.v[kb]);
    const double l = norm(c->b - c->a);
    if (l == 0.0) return false;
    const vec e = (1.0 / l) * (c->b - c->a);
    const double a = dot(e, *na), b = dot(e, *nb), cc = dot(*na, *nb), d = (4.0 - cc * cc) / 6.0;
    const double alpha = (b * cc + 2.0 * a) / d, beta = (a * cc + 2.0 * b) / d;
    c->p1 = c->a + (l / 18.0) * (6.0 * e - (2.0 * alpha) * *na + beta * *nb);
    c->p2 = c->b - (l / 18.0) * (6.0 * e + alpha * *na - (2.0 * beta) * *nb);
    *built = true;
    return dot(c->p1 - c->a, e) > 0.0 && dot(c->b - c->p2, e) > 0.0 && dot((c->p1 - c->a) + (c->b - c->p2), e) < l;
}

// The far vertex of the first ridge edge met turning about `end` from t,
// starting across t's edge `first` (an edge at `end`); 0 when the turn
// breaks off.
int32_t other_ridge_neighbour(const dravik_mesh *m, int32_t t, int first, int32_t end)
{
    int32_t tri = t;
    int edge = first;
    for (int32_t steps = 0; steps <= m->ns; ++steps) {
        const dravik_triangle &x = m->sx[tri];
        if (x.edge_kind[edge] != DRAVIK_EDGE_SMOOTH || x.adj[edge] == 0) {
            const int a = m->mod3[edge + 1], b = m->mod3[edge + 2];
            return x.v[a] == end ? x.v[b] : x.v[a];
        }
        const int32_t next = x.adj[edge];
        const int entry = x.adj_edge[edge];
        const dravik_triangle &y = m->sx[next];
        const int ke = dravik_corner_of(y, end);
        if (ke < 0) return 0;
        // The edge of `next` at `end` other than the one just crossed.
        const int e1 = m->mod3[ke + 1], e2 = m->mod3[ke + 2];
        edge = e1 == entry ? e2 : e1;
        tri = next;
    }
    return 0;
}

// The ridge curve of edge k of t.
bezier ridge_curve(const dravik_mesh *m, int32_t t, int k)
{
    const dravik_triangle &tri = m->sx[t];
    const int ka = m->mod3[k + 1], kb = m->mod3[k + 2];
    const int32_t va = tri.v[ka], vb = tri.v[kb];
    bezier c{position(m, va), {}, {}, position(m, vb)};
    const double l = norm(c.b - c.a);
    const bool ridge_a = m->vx[va].kind == 2, ridge_b = m->vx[vb].kind == 2;
    // A tangent towards the chord from the ridge vertex beyond; straight when
    // that vertex is the edge's other end.
    auto along = [&](int32_t beyond, vec to, vec *tangent) {
        if (beyond == 0) return false;
        const vec d = to - position(m, beyond);
        const double ld = norm(d);
        if (ld == 0.0) return false;
        *tangent = (l / 3.0 / ld) * d;
        return true;
    };
    vec ta = (1.0 / 3.0) * (c.b - c.a), tb = (1.0 / 3.0) * (c.a - c.b);
    bool has_a = false, has_b = false;
    if (ridge_a) has_a = along(other_ridge_neighbour(m, t, m->mod3[k + 2], va), c.b, &ta);
    if (ridge_b) {
        vec t_b;
        // B's tangent points back along the ridge: -(L/3) (Y - A)/|Y - A|.
        const int32_t y = other_ridge_neighbour(m, t, m->mod3[k + 1], vb);
        if (y != 0) {
            const vec d = position(m, y) - c.a;
            const double ld = norm(d);
            if (ld > 0.0) {
                t_b = (-l / 3.0 / ld) * d;
                tb = t_b;
                has_b = true;
            }
        }
    }
    c.p1 = c.a + ta;
    c.p2 = c.b + tb;
    if (has_a && !has_b) c.p2 = 0.5 * (c.p1 + c.b);
    if (has_b && !has_a) c.p1 = 0.5 * (c.a + c.p2);
    return c;
}

}  // namespace

int dravik_curved_edge_point(const dravik_mesh *m, int32_t t, int k, int check, double point[3], double normal[3],
                             double s)
{
    bezier c;
    vec na, nb;
    bool built = false;
    if (!smooth_curve(m, t, k, &c, &na, &nb, &built)) return 0;
    to_array(c.at(s), point);
    if (!check) return 1;
    vec n;
    if (!curve_normal(c, na, nb, s, &n)) return 0;
    to_array(n, normal);
    return 1;
}

int dravik_curved_edge_tangents(const dravik_mesh *m, int32_t t, int k, double ta[3], double tb[3])
{
    bezier c{};
    vec na, nb;
    bool built = false;
    const bool valid = smooth_curve(m, t, k, &c, &na, &nb, &built);
    if (built) {
        to_array(c.p1 - c.a, ta);
        to_array(c.p2 - c.b, tb);
    } else {
        ta[0] = ta[1] = ta[2] = tb[0] = tb[1] = tb[2] = 0.0;
    }
    return valid ? 1 : 0;
}

int dravik_ridge_edge_point(const dravik_mesh *m, int32_t t, int k, int check, double point[3], double normal[3],
                            double neighbour_normal[3], double s)
{
    const bezier c = ridge_curve(m, t, k);
    to_array(c.at(s), point);
    if (!check) return 1;
    const dravik_triangle &tri = m->sx[t];
    const int ka = m->mod3[k + 1], kb = m->mod3[k + 2];
    const int32_t va = tri.v[ka], vb = tri.v[kb];
    const bool ridge_a = m->vx[va].kind == 2, ridge_b = m->vx[vb].kind == 2;
    // This side: the ends' normals in t.
    const vec na = corner_normal(m, tri, ka), nb = corner_normal(m, tri, kb);
    vec n;
    if (!curve_normal(c, na, nb, s, &n)) return 0;
    vec n2 = n;
    const int32_t other = tri.adj[k];
    vec oa = na, ob = nb;
    if (other) {
        const dravik_triangle &x = m->sx[other];
        oa = ridge_a ? corner_normal(m, x, dravik_corner_of(x, va)) : face_normal(x);
        ob = ridge_b ? corner_normal(m, x, dravik_corner_of(x, vb)) : face_normal(x);
        if (!curve_normal(c, oa, ob, s, &n2)) return 0;
    }
    if (!ridge_a && !ridge_b) {
        const vec sum = na + nb, sum2 = oa + ob;
        if (norm(sum) == 0.0 || norm(sum2) == 0.0) return 0;
        n = unit_or_same(sum);
        n2 = unit_or_same(sum2);
    }
    to_array(n, normal);
    to_array(n2, neighbour_normal);
    return 1;
}

int dravik_ridge_edge_tangents(const dravik_mesh *m, int32_t t, int k, double ta[3], double tb[3])
{
    const bezier c = ridge_curve(m, t, k);
    to_array(c.p1 - c.a, ta);
    to_array(c.p2 - c.b, tb);
    return 1;
}
