// The edge collapse and the edge split of the triangle mesher's field-point
// optimisation, with the walks around a vertex that support them.
//
// The walks turn around a vertex from a triangle that holds it, one way and
// then the other, stamping every triangle they visit with the workspace's
// visit stamp (in `cavity_pos`) so that none is visited twice; they stop at
// a stamped triangle, at the hull, and (the collections) at a triangle
// outside the domain (`mark` -1), so that a boundary vertex's ball is its
// fan inside the domain.
#include <cmath>
#include <initializer_list>

#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_optimize.h"

namespace {

constexpr int LINE_COLLAPSE_MEMORY = 11383;
// A collapse may lower the smallest quality of the two balls by 5 % at most.
constexpr double COLLAPSE_QUALITY_SHARE = 0.95;

inline int next3(int i) { return i == 2 ? 0 : i + 1; }
inline int prev3(int i) { return i == 0 ? 2 : i - 1; }

int position_in(const kvtms_triangle &t, int32_t v) { return t.v[0] == v ? 0 : (t.v[1] == v ? 1 : 2); }

bool boundary_mark(int32_t f)
{
    return f == KVTMS_FLAG_KIND1 || f == KVTMS_FLAG_KIND2 || f == KVTMS_FLAG_OTHER;
}

bool is_field_point(const kvtms_msh *m, int32_t v) { return v > m->nbv + 4; }

// Visits the triangles around a from `start` (which must hold a), each once
// under the current visit stamp; `visit` returns false to stop the walk.
template <typename Visit>
bool walk_around(kvtms_msh *m, int32_t a, int32_t start, bool inside, Visit visit)
{
    if (start <= 0 || start > m->nt) return true;
    kvtms_triangle &s = m->sx[start];
    if (s.v[position_in(s, a)] != a || s.cavity_pos == m->visit_stamp) return true;
    s.cavity_pos = m->visit_stamp;
    if (!visit(start)) return false;
    for (int direction = 0; direction < 2; ++direction) {
        int32_t t = start;
        for (;;) {
            const kvtms_triangle &x = m->sx[t];
            const int ia = position_in(x, a);
            const int32_t n = x.adj[direction == 0 ? next3(ia) : prev3(ia)];
            if (n == 0 || m->sx[n].cavity_pos == m->visit_stamp || (inside && m->sx[n].mark == -1)) break;
            m->sx[n].cavity_pos = m->visit_stamp;
            if (!visit(n)) return false;
            t = n;
        }
    }
    return true;
}

int append_entry(tvw *w, int32_t t, int32_t center, int32_t other)
{
    kvtms_msh *m = w->msh;
    if (kvtms_reserve_ball(w, static_cast<int64_t>(m->nball) + 2) != 0) return -1;
    kvtms_ball &e = m->cl[++m->nball];
    const kvtms_triangle &x = m->sx[t];
    e.simplex = t;
    e.side[0] = position_in(x, center);
    e.side[1] = other != 0 ? position_in(x, other) : -1;
    e.side[2] = 0;
    e.next = e.prev = 0;
    e.quality = 0.0;
    return 0;
}

bool holds(const kvtms_triangle &t, int32_t v) { return t.v[0] == v || t.v[1] == v || t.v[2] == v; }

void point_of(const kvtms_msh *m, int32_t v, double p[2])
{
    p[0] = m->vx[v].x;
    p[1] = m->vx[v].y;
}

// Steps 4 and 5: every surviving triangle with the target in place of its
// removed vertex is positive and good enough (rated into its entry), and
// under `rigid` a boundary end keeps its boundary neighbours.
bool collapse_acceptable(tvw *w, int32_t survivors, int32_t target_id, const double target[2], bool field_field)
{
    kvtms_msh *m = w->msh;
    double reference = 1e300;
    for (int32_t k = 1; k <= m->nball; ++k) reference = std::fmin(reference, m->sx[m->cl[k].simplex].quality);
    reference *= COLLAPSE_QUALITY_SHARE;
    // The new vertex lands on the rounded target: its triangles must be
    // positive there too.
    const double rounded[2] = {std::trunc(target[0] + 0.5), std::trunc(target[1] + 0.5)};
    for (int32_t k = 1; k <= survivors; ++k) {
        kvtms_ball &e = m->cl[k];
        const kvtms_triangle &x = m->sx[e.simplex];
        const int32_t c = x.v[next3(e.side[0])], d = x.v[prev3(e.side[0])];
        double pc[2], pd[2];
        point_of(m, c, pc);
        point_of(m, d, pd);
        for (const double *p : {target, static_cast<const double *>(rounded)}) {
            if (kvtms_side(pd[0], pd[1], p[0], p[1], pc[0], pc[1]) <= 0) return false;
        }
        e.quality = kvtms_candidate_quality(w, target_id, c, d, target, pc, pd);
        if (e.quality < reference) return false;
    }
    if (m->rigid_on && !field_field) {
        for (int32_t k = 1; k <= survivors; ++k) {
            const kvtms_ball &e = m->cl[k];
            const kvtms_triangle &x = m->sx[e.simplex];
            if (x.v[next3(e.side[0])] <= m->nbv || x.v[prev3(e.side[0])] <= m->nbv) return false;
        }
    }
    return true;
}

// Step 8: removes a triangle of the collapsing edge, joining its two outer
// neighbours; a boundary mark of either outer edge goes to both sides.
void remove_edge_triangle(tvw *w, const kvtms_ball &e)
{
    kvtms_msh *m = w->msh;
    const int32_t t = e.simplex;
    const kvtms_triangle x = m->sx[t];
    const int ia = e.side[0], ib = e.side[1];
    const int32_t na = x.adj[ia], ja = x.adj_index[ia], nb = x.adj[ib], jb = x.adj_index[ib];
    int32_t flag = KVTMS_FLAG_FREE, mid = 0;
    if (boundary_mark(x.flag[ia])) {
        flag = x.flag[ia];
        mid = x.mid[ia];
    } else if (boundary_mark(x.flag[ib])) {
        flag = x.flag[ib];
        mid = x.mid[ib];
    }
    if (na != 0) {
        kvtms_triangle &n = m->sx[na];
        n.adj[ja] = nb;
        n.adj_index[ja] = jb;
        n.flag[ja] = flag;
        n.mid[ja] = mid;
        n.len[ja] = -1.0;
    }
    if (nb != 0) {
        kvtms_triangle &n = m->sx[nb];
        n.adj[jb] = na;
        n.adj_index[jb] = ja;
        n.flag[jb] = flag;
        n.mid[jb] = mid;
        n.len[jb] = -1.0;
    }
    kvtms_free_triangle(w, t);
}

}  // namespace

int kvtms_collect_ball_without(tvw *w, int32_t a, int32_t b, int32_t triangle)
{
    kvtms_msh *m = w->msh;
    int status = 0;
    walk_around(m, a, triangle, true, [&](int32_t t) {
        if (holds(m->sx[t], b)) return true;
        status = append_entry(w, t, a, 0);
        return status == 0;
    });
    return status;
}

int kvtms_collect_edge_triangles(tvw *w, int32_t a, int32_t b, int32_t triangle)
{
    kvtms_msh *m = w->msh;
    int status = 0;
    walk_around(m, a, triangle, true, [&](int32_t t) {
        if (!holds(m->sx[t], b)) return true;
        status = append_entry(w, t, a, b);
        return status == 0;
    });
    return status;
}

int32_t kvtms_search_edge_triangle(tvw *w, int32_t triangle, int32_t a, int32_t b, int32_t *edge)
{
    kvtms_msh *m = w->msh;
    int32_t found = 0;
    walk_around(m, a, triangle, false, [&](int32_t t) {
        const kvtms_triangle &x = m->sx[t];
        if (!holds(x, b)) return true;
        found = t;
        *edge = 3 - position_in(x, a) - position_in(x, b);
        return false;
    });
    return found;
}

int kvtms_new_vertex_at_point(tvw *w, const double p[2])
{
    kvtms_msh *m = w->msh;
    kvtms_vertex &v = m->vx[m->nv];
    m->ipoint = m->nv;
    m->point_rec = &v;
    m->point_x = std::trunc(p[0] + 0.5);
    m->point_y = std::trunc(p[1] + 0.5);
    v.x = m->point_x;
    v.y = m->point_y;
    const int located = kvtms_new_point_metric(w);
    const double det = v.m11 * v.m22 - v.m12 * v.m12;
    v.sqrtdet = det > 0 ? std::sqrt(det) : 0.0;
    return located;
}

int32_t kvtms_collapse_edge(tvw *w, int32_t a, int32_t b)
{
    kvtms_msh *m = w->msh;
    // Step 1: the balls of a and b without the edge, then the edge's
    // triangles, all walks from a triangle of the edge inside the domain (a
    // boundary end's own triangle may lie outside).
    if (!is_field_point(m, a) && !is_field_point(m, b)) return 0;
    const int32_t field = is_field_point(m, a) ? a : b, other = field == a ? b : a;
    int32_t index = 0;
    m->visit_stamp += 1;
    const int32_t start = kvtms_search_edge_triangle(w, m->vx[field].simplex, field, other, &index);
    if (start == 0 || m->sx[start].mark == -1) return 0;
    m->nball = 0;
    m->visit_stamp += 1;
    if (kvtms_collect_ball_without(w, a, b, start) != 0) return 0;
    m->visit_stamp += 1;
    if (kvtms_collect_ball_without(w, b, a, start) != 0) return 0;
    const int32_t survivors = m->nball;
    m->visit_stamp += 1;
    if (kvtms_collect_edge_triangles(w, a, b, start) != 0) return 0;
    if (m->nball == survivors) return 0;
    // Step 3: the target.
    const bool field_field = is_field_point(m, a) && is_field_point(m, b);
    int32_t kept = 0, target_id = m->nv + 1;
    double target[2];
    if (field_field) {
        target[0] = (m->vx[a].x + m->vx[b].x) / 2;
        target[1] = (m->vx[a].y + m->vx[b].y) / 2;
    } else {
        kept = a > m->nbv ? b : a;
        target_id = kept;
        point_of(m, kept, target);
    }
    if (!collapse_acceptable(w, survivors, target_id, target, field_field)) return 0;
    // Step 6: the new vertex.
    int32_t r = kept;
    if (field_field) {
        if (m->nv + 1 > m->vcap) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_COLLAPSE_MEMORY, TVW_ERR_MEMORY, "      error insufficient memory!\n");
            return 0;
        }
        m->nv += 1;
        m->ilast = a;
        m->vx[m->nv] = kvtms_vertex{};
        m->vx[m->nv].w = 1.0;
        if (!kvtms_new_vertex_at_point(w, target)) {
            m->nv -= 1;
            return 0;
        }
        r = m->nv;
    }
    // Step 7: the survivors take r.
    for (int32_t k = 1; k <= survivors; ++k) {
        const kvtms_ball &e = m->cl[k];
        kvtms_triangle &x = m->sx[e.simplex];
        x.v[e.side[0]] = r;
        x.quality = e.quality;
        x.len[0] = x.len[1] = x.len[2] = -1.0;
        for (int i = 0; i < 3; ++i) m->vx[x.v[i]].simplex = e.simplex;
    }
    // Steps 8 and 9.
    for (int32_t k = survivors + 1; k <= m->nball; ++k) remove_edge_triangle(w, m->cl[k]);
    if (field_field) {
        m->vx[a].simplex = -1;
        m->vx[b].simplex = -1;
    } else {
        m->vx[kept == a ? b : a].simplex = -1;
    }
    m->ilast = r;
    return r;
}

void kvtms_insert_vertex_on_edge(tvw *w, int32_t v)
{
    kvtms_msh *m = w->msh;
    const int32_t a = m->vx[v].prev, b = m->vx[v].next;
    m->visit_stamp += 1;
    int32_t e = 0;
    const int32_t t = kvtms_search_edge_triangle(w, m->vx[a].simplex, a, b, &e);
    if (t == 0) return;
    const int32_t n = m->sx[t].adj[e];
    if (n == 0) return;
    const int32_t t1 = kvtms_new_triangle(w);
    if (t1 == 0) return;
    const int32_t t2 = kvtms_new_triangle(w);
    if (t2 == 0) {
        kvtms_free_triangle(w, t1);
        return;
    }
    const int f = m->sx[t].adj_index[e];
    const kvtms_triangle old_t = m->sx[t], old_n = m->sx[n];
    const int e1 = next3(e), e2 = prev3(e), f1 = next3(f), f2 = prev3(f);
    // T = (c, P, Q) and N = (d, Q, P).
    const int32_t c = old_t.v[e], Q = old_t.v[e2], d = old_n.v[f];
    const int32_t split_flag = old_t.flag[e];
    auto reset = [](kvtms_triangle &x) {
        for (int i = 0; i < 3; ++i) {
            x.len[i] = -1.0;
            x.mid[i] = 0;
        }
        x.cavity_pos = 0;
        x.alive = 1;
    };
    auto link = [m](int32_t x, int i, int32_t y, int j) {
        m->sx[x].adj[i] = y;
        m->sx[x].adj_index[i] = j;
        if (y != 0) {
            m->sx[y].adj[j] = x;
            m->sx[y].adj_index[j] = i;
        }
    };
    kvtms_triangle &T = m->sx[t], &N = m->sx[n], &T1 = m->sx[t1], &T2 = m->sx[t2];
    // T = (c, P, v), T1 = (c, v, Q), N = (d, v, P), T2 = (d, Q, v), in the
    // local positions of T and N.
    T1 = kvtms_triangle{};
    T2 = kvtms_triangle{};
    reset(T);
    reset(N);
    reset(T1);
    reset(T2);
    T.v[e2] = v;
    T1.v[e] = c;
    T1.v[e1] = v;
    T1.v[e2] = Q;
    N.v[f1] = v;
    T2.v[f] = d;
    T2.v[f1] = Q;
    T2.v[f2] = v;
    // Taken over: T1 the old (Q, c) of T, T2 the old (d, Q) of N.
    link(t1, e1, old_t.adj[e1], old_t.adj_index[e1]);
    T1.flag[e1] = old_t.flag[e1];
    T1.mid[e1] = old_t.mid[e1];
    link(t2, f2, old_n.adj[f2], old_n.adj_index[f2]);
    T2.flag[f2] = old_n.flag[f2];
    T2.mid[f2] = old_n.mid[f2];
    // Kept: T's (c, P) and N's (P, d).
    T.mid[e2] = old_t.mid[e2];
    N.mid[f1] = old_n.mid[f1];
    // The halves of the split edge.
    link(t, e, n, f);
    link(t1, e, t2, f);
    T.flag[e] = N.flag[f] = T1.flag[e] = T2.flag[f] = split_flag;
    // The new interior edges (c, v) and (v, d).
    link(t, e1, t1, e2);
    T.flag[e1] = T1.flag[e2] = KVTMS_FLAG_FREE;
    link(n, f2, t2, f1);
    N.flag[f2] = T2.flag[f1] = KVTMS_FLAG_FREE;
    T1.ref = old_t.ref;
    T2.ref = old_n.ref;
    T1.mark = T2.mark = 0;
    m->vx[Q].simplex = t1;
    m->vx[v].simplex = t1;
    for (int32_t x : {t, n, t1, t2}) kvtms_triangle_surface_quality(w, x);
}
