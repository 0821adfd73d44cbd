// Edge collapses and vertex eliminations.
//
// A collapse of the edge (v, w) moves v onto w and deletes the two triangles
// of the edge; an elimination merges the three triangles of a vertex of
// degree 3 into one.  Both keep every relation of the record: adjacency,
// edge hash, balls, normals' references, tags.  A collapse is refused, with
// nothing changed, when it would break the surface's topology: a new edge
// that exists already (other than along the two deleted triangles), two
// triangles on the same three vertices, a vertex whose fan is not one fan,
// a fixed or negatively tagged vertex, or a ridge vertex moved off its ridge.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "common/clock.h"
#include "common/vec3.h"
#include "decimate/dravik.h"
#include "decimate/dravik_fan.h"
#include "norvane/alloc.h"

namespace {

constexpr double GAP_MARGIN = 0.025;
constexpr double LEVEL_DISTANCE_SHARE = 0.5;  // of levels x level_length: the largest distance bound
constexpr double SIZE_SHARE = 0.5;            // of the squared size: the longest new edge
constexpr double FINE_EDGE_SHARE = 0.05;      // an edge shorter than this share of H is collapsed with c = 2
constexpr int32_t NULL_COLLAPSE_STAMP = 1000;

void coordinates(const dravik_mesh *m, int32_t v, double p[3])
{
    p[0] = m->vx[v].x, p[1] = m->vx[v].y, p[2] = m->vx[v].z;
}

double squared_distance(const dravik_mesh *m, int32_t a, int32_t b)
{
    const double dx = m->vx[b].x - m->vx[a].x, dy = m->vx[b].y - m->vx[a].y, dz = m->vx[b].z - m->vx[a].z;
    return dx * dx + dy * dy + dz * dz;
}

bool negatively_tagged(const dravik_mesh *m, int32_t v)
{
    return m->tg.v && v <= m->ntg_v && m->tg.v[v] && m->tg.v[v]->tag < 0;
}

const dravik_normal *corner_normal(const dravik_mesh *m, const dravik_triangle &tri, int k)
{
    return m->gy && tri.nrm[k] >= 1 && tri.nrm[k] <= m->nn ? &m->gy[tri.nrm[k]] : nullptr;
}

// Puts v's ball on a triangle from which its whole fan is walked: walking
// back from `any`, the first triangle in which v starts a ridge or boundary
// edge (or `any` when the fan is closed and smooth).
void reset_ball(dravik_mesh *m, int32_t v, int32_t any)
{
    int32_t ball = any;
    dravik_walk_fan(
        m, nullptr, v, any,
        [&](int32_t t, int k, uint8_t) {
            const dravik_triangle &tri = m->sx[t];
            const int e = m->mod3[k + 2];
            if (tri.adj[e] == 0 || tri.edge_kind[e] != DRAVIK_EDGE_SMOOTH) {
                ball = t;
                return false;
            }
            return true;
        },
        true);
    m->vx[v].ball = ball;
}

// Joins the two outer neighbours of a vanishing triangle across its edges
// `e1` and `e2`; a non-zero edge kind on either side wins.
void join_outer(dravik_mesh *m, int32_t t, int e1, int e2)
{
    const dravik_triangle &tri = m->sx[t];
    const int32_t n1 = tri.adj[e1], n2 = tri.adj[e2];
    const int j1 = tri.adj_edge[e1], j2 = tri.adj_edge[e2];
    uint8_t kind = tri.edge_kind[e1] != DRAVIK_EDGE_SMOOTH ? tri.edge_kind[e1] : tri.edge_kind[e2];
    if (n1 && m->sx[n1].edge_kind[j1] != DRAVIK_EDGE_SMOOTH) kind = std::max(kind, m->sx[n1].edge_kind[j1]);
    if (n2 && m->sx[n2].edge_kind[j2] != DRAVIK_EDGE_SMOOTH) kind = std::max(kind, m->sx[n2].edge_kind[j2]);
    if (n1 && n2 == 0 && kind == DRAVIK_EDGE_SMOOTH) kind = DRAVIK_EDGE_RIDGE;
    if (n2 && n1 == 0 && kind == DRAVIK_EDGE_SMOOTH) kind = DRAVIK_EDGE_RIDGE;
    if (n1) {
        m->sx[n1].adj[j1] = n2;
        m->sx[n1].adj_edge[j1] = static_cast<int8_t>(n2 ? j2 : 0);
        m->sx[n1].edge_kind[j1] = kind;
    }
    if (n2) {
        m->sx[n2].adj[j2] = n1;
        m->sx[n2].adj_edge[j2] = static_cast<int8_t>(n1 ? j1 : 0);
        m->sx[n2].edge_kind[j2] = kind;
    }
}

struct fan_entry {
    int32_t t;
    int k;
};

// The triangles of v's fan, walked from `start` (both ways when it is open).
bool collect_fan(dravik_mesh *m, dravik_settings *s, int32_t v, int32_t start, std::vector<fan_entry> *fan)
{
    fan->clear();
    auto add = [&](int32_t t, int k, uint8_t) {
        fan->push_back({t, k});
        return true;
    };
    const dravik_fan_end end = dravik_walk_fan(m, s, v, start, add);
    if (end.failed) return false;
    if (!end.closed) {
        std::vector<fan_entry> forward = *fan;
        fan->clear();
        const dravik_fan_end back = dravik_walk_fan(m, s, v, start, add, true);
        if (back.failed) return false;
        fan->erase(fan->begin());  // the start, already in `forward`
        fan->insert(fan->end(), forward.begin(), forward.end());
    }
    return true;
}

// ---- Collapse --------------------------------------------------------------

struct collapse_plan {
    int32_t v, w;
    int32_t t1, t2;  // the triangles of the edge (t2 = 0 on a boundary)
    int32_t x1, x2;  // their far vertices (apexes)
    std::vector<fan_entry> fan;
    std::vector<std::array<double, 3>> normals;
    std::vector<double> qualities, distances;
};

bool is_apex(const collapse_plan &p, int32_t x) { return x == p.x1 || (p.t2 && x == p.x2); }

// The tangent at `end` of the ridge edge i of triangle t, pointing into it.
void tangent_into(const dravik_mesh *m, int32_t t, int i, int32_t end, double tangent[3])
{
    dravik_ridge_tangents r;
    dravik_ridge_tangent_gaps(m, t, i, &r);
    const bool at_a = m->sx[t].v[m->mod3[i + 1]] == end;
    for (int d = 0; d < 3; ++d) tangent[d] = at_a ? r.tangent_a[d] : -r.tangent_b[d];
    const double l = std::sqrt(vec3_dot(tangent, tangent));
    if (l > 0.0)
        for (int d = 0; d < 3; ++d) tangent[d] /= l;
}

// Ridge control of a ridge vertex moved along its ridge: every other ridge
// edge (x, v) must keep its direction at x and at w; the distances of v from
// the new ridge segments are summed.
bool ridge_control(const dravik_mesh *m, const dravik_settings *s, const collapse_plan &p, int edge_vw,
                   int control, double *ridge_distance)
{
    dravik_ridge_tangents vw;
    dravik_ridge_tangent_gaps(m, p.t1, edge_vw, &vw);
    const double bound = std::min({vw.gap_a, vw.gap_b, s->level_gap_cos});
    double tangent_w[3];
    tangent_into(m, p.t1, edge_vw, p.w, tangent_w);
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    for (const fan_entry &f : p.fan) {
        const dravik_triangle &tri = m->sx[f.t];
        for (const int e : {m->mod3[f.k + 1], m->mod3[f.k + 2]}) {
            if (tri.edge_kind[e] == DRAVIK_EDGE_SMOOTH && tri.adj[e] != 0) continue;
            const int far_corner = 3 - f.k - e;
            const int32_t x = tri.v[far_corner];
            if (x == p.w) continue;
            // Each ridge edge is met from its two sides: take it once.
            if (tri.adj[e] != 0 && e != m->mod3[f.k + 2]) continue;
            double u[3] = {m->vx[p.w].x - m->vx[x].x, m->vx[p.w].y - m->vx[x].y, m->vx[p.w].z - m->vx[x].z};
            const double lu = std::sqrt(vec3_dot(u, u));
            if (lu == 0.0) return false;
            for (double &c : u) c /= lu;
            if (control) {
                double tangent_x[3];
                tangent_into(m, f.t, e, x, tangent_x);
                if (vec3_dot(u, tangent_x) + GAP_MARGIN < bound) return false;
                if (-vec3_dot(u, tangent_w) + GAP_MARGIN < bound) return false;
            }
            const double vx[3] = {m->vx[p.v].x - m->vx[x].x, m->vx[p.v].y - m->vx[x].y, m->vx[p.v].z - m->vx[x].z};
            const double along = vec3_dot(vx, u);
            *ridge_distance += std::sqrt(std::max(0.0, vec3_dot(vx, vx) - along * along)) / dbx;
        }
    }
    return true;
}

// The link condition: the new edges (w, x) must not exist, apexes apart, and
// no two triangles may end on the same three vertices.
bool link_holds(const dravik_mesh *m, const collapse_plan &p)
{
    for (const fan_entry &f : p.fan) {
        if (f.t == p.t1 || f.t == p.t2) continue;
        const dravik_triangle &tri = m->sx[f.t];
        for (const int c : {m->mod3[f.k + 1], m->mod3[f.k + 2]}) {
            const int32_t x = tri.v[c];
            if (x == p.w) return false;
            if (!is_apex(p, x) && !dravik_hash_absent(m, p.w, x)) return false;
        }
    }
    // Collapsing a tetrahedron (or a closed fan of three) would leave the two
    // remaining triangles on the same vertices.
    if (p.t2 && p.x1 == p.x2) return false;
    if (p.t2 && !dravik_hash_absent(m, p.x1, p.x2)) {
        int32_t surviving = 0;
        for (const fan_entry &f : p.fan) surviving += f.t != p.t1 && f.t != p.t2;
        if (surviving <= 2) return false;
    }
    return true;
}

// The new geometry of every surviving fan triangle; false when a control
// refuses.
bool fan_controls(dravik_mesh *m, const dravik_settings *s, collapse_plan &p, double bound, double length2,
                  int control, double ridge_distance, double qmin, bool null_collapse)
{
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    double pw[3], pv[3];
    coordinates(m, p.w, pw);
    coordinates(m, p.v, pv);
    const double vw[3] = {pv[0] - pw[0], pv[1] - pw[1], pv[2] - pw[2]};
    p.normals.assign(p.fan.size(), {0.0, 0.0, 0.0});
    p.qualities.assign(p.fan.size(), 0.0);
    p.distances.assign(p.fan.size(), 0.0);
    for (size_t f = 0; f < p.fan.size(); ++f) {
        const fan_entry &e = p.fan[f];
        if (e.t == p.t1 || e.t == p.t2) continue;
        const dravik_triangle &tri = m->sx[e.t];
        double pts[3][3];
        for (int c = 0; c < 3; ++c) coordinates(m, c == e.k ? p.w : tri.v[c], pts[c]);
        if (control) {
            for (const int c : {m->mod3[e.k + 1], m->mod3[e.k + 2]}) {
                const double l2 = squared_distance(m, p.w, tri.v[c]);
                if (!(l2 < length2)) return false;
                if (s->mode >= 2 && l2 > m->vx[p.w].size * m->vx[p.w].size * SIZE_SHARE) return false;
                if (s->mode >= 2 && s->max_length != DRAVIK_NO_MAX_LENGTH && l2 > m->max_length2) return false;
            }
        }
        double n[3], area = 0.0;
        const int valid = dravik_unit_normal(s, pts[0], pts[1], pts[2], n, &area);
        if (!valid && control) return false;
        std::copy(n, n + 3, p.normals[f].begin());
        p.qualities[f] = valid ? dravik_quality_of(s, pts[0], pts[1], pts[2], area) : 0.0;
        if (null_collapse) continue;
        if (control) {
            for (int c = 0; c < 3; ++c) {
                const dravik_normal *g = corner_normal(m, tri, c);
                if (g && g->gap > g->x * n[0] + g->y * n[1] + g->z * n[2] + GAP_MARGIN) return false;
            }
            if (vec3_dot(tri.n, n) < -m->tangent_tolerance) return false;  // the triangle would turn over
            if (p.qualities[f] < qmin) return false;
        }
        p.distances[f] = std::fabs(vec3_dot(n, vw)) / dbx + ridge_distance + tri.deviation;
        if (p.distances[f] > bound && control) return false;
    }
    return true;
}

// Moves the tags of the edges from v (read before they left the hash) to w;
// the collapsed edge's tag is dropped.
void move_tags(dravik_mesh *m, const collapse_plan &p, const std::vector<std::pair<int32_t, int32_t>> &tags)
{
    for (const auto &[x, k] : tags) {
        if (k < 1 || k > m->ntg_e || !m->tg.e[k]) continue;
        dravik_edge_tag *tag = m->tg.e[k];
        if (x == p.w) {
            tag->keep = 0;
            continue;
        }
        if (tag->a == p.v) tag->a = p.w;
        if (tag->b == p.v) tag->b = p.w;
        if (dravik_hash_tag(m, p.w, x, k) != k) tag->keep = 0;
    }
}

// Carries the collapse out.  `stamp` is the `active` value of the changed
// triangles (0: pushed on the swap stack with its mark).
void apply_collapse(dravik_mesh *m, dravik_settings *s, collapse_plan &p, int32_t stamp)
{
    // The edges from v leave the hash (their tags kept for the move).
    std::vector<std::pair<int32_t, int32_t>> tags;
    for (const fan_entry &f : p.fan) {
        const dravik_triangle &tri = m->sx[f.t];
        for (const int c : {m->mod3[f.k + 1], m->mod3[f.k + 2]}) {
            const int32_t r = dravik_hash_find(m, p.v, tri.v[c]);
            if (r && m->hcodes[r].tag) tags.push_back({tri.v[c], m->hcodes[r].tag});
            dravik_hash_remove(m, p.v, tri.v[c]);
        }
    }
    // The deleted triangles' outer neighbours meet.
    for (const int32_t t : {p.t1, p.t2}) {
        if (!t) continue;
        const dravik_triangle &tri = m->sx[t];
        const int kv = dravik_corner_of(tri, p.v), kw = dravik_corner_of(tri, p.w);
        join_outer(m, t, kv, kw);
        m->sx[t].active = 0;
    }
    // The fan moves onto w.
    for (size_t f = 0; f < p.fan.size(); ++f) {
        const fan_entry &e = p.fan[f];
        if (e.t == p.t1 || e.t == p.t2) continue;
        dravik_triangle &tri = m->sx[e.t];
        tri.v[e.k] = p.w;
        std::copy(p.normals[f].begin(), p.normals[f].end(), tri.n);
        tri.surface = p.qualities[f];
        tri.deviation = p.distances[f];
        for (const int c : {m->mod3[e.k + 1], m->mod3[e.k + 2]})
            if (dravik_hash_insert_tri(m, s, e.t, p.w, tri.v[c]) == 0) {
                const int32_t r = dravik_hash_find(m, p.w, tri.v[c]);
                if (r && (m->hcodes[r].tri == p.t1 || m->hcodes[r].tri == p.t2)) m->hcodes[r].tri = e.t;
            }
    }
    // Apex edges whose holder was deleted: held now by the outer neighbours.
    for (const int32_t t : {p.t1, p.t2}) {
        if (!t) continue;
        const dravik_triangle &tri = m->sx[t];
        const int32_t x = t == p.t1 ? p.x1 : p.x2;
        const int32_t r = dravik_hash_find(m, p.w, x);
        if (!r || m->hcodes[r].tri != t) continue;
        const int32_t holder = tri.adj[dravik_corner_of(tri, p.v)] ? tri.adj[dravik_corner_of(tri, p.v)]
                                                                  : tri.adj[dravik_corner_of(tri, p.w)];
        if (holder)
            m->hcodes[r].tri = holder;
        else
            dravik_hash_remove(m, p.w, x);
    }
    if (s->mode >= 2) move_tags(m, p, tags);
    m->vx[p.v].ball = 0;
    // Balls off the deleted triangles, at the start of their fans.
    for (const int32_t x : {p.w, p.x1, p.x2}) {
        if (x == 0 || m->vx[x].ball == 0) continue;
        int32_t start = m->sx[m->vx[x].ball].active ? m->vx[x].ball : 0;
        for (const fan_entry &f : p.fan)
            if (!start && m->sx[f.t].active && dravik_corner_of(m->sx[f.t], x) >= 0) start = f.t;
        for (const int32_t t : {p.t1, p.t2})
            for (int c = 0; t && !start && c < 3; ++c) {
                const int32_t n = m->sx[t].adj[c];
                if (n && m->sx[n].active && dravik_corner_of(m->sx[n], x) >= 0) start = n;
            }
        if (start)
            reset_ball(m, x, start);
        else
            m->vx[x].ball = 0;
    }
    // The changed triangles are revisited by swaps.
    if (stamp == 0) {
        if (!dravik_stack_reset(m, s)) return;
        for (const fan_entry &f : p.fan)
            if (f.t != p.t1 && f.t != p.t2) dravik_stack_push(m, f.t);
    } else {
        for (const fan_entry &f : p.fan)
            if (f.t != p.t1 && f.t != p.t2) m->sx[f.t].active = stamp;
    }
    for (const fan_entry &f : p.fan)
        for (int c = 0; c < 3; ++c)
            if (m->sx[f.t].active) m->vx[m->sx[f.t].v[c]].mark = 1;
}

// Plans the collapse of v onto w, the vertex after v in t.  False when it is
// refused before any control.
bool plan_collapse(dravik_mesh *m, dravik_settings *s, int32_t t, int32_t v, collapse_plan *p)
{
    if (t < 1 || t > m->ns || !m->sx[t].active) return false;
    const dravik_triangle &tri = m->sx[t];
    const int kv = dravik_corner_of(tri, v);
    if (kv < 0) return false;
    p->v = v;
    p->w = tri.v[m->mod3[kv + 1]];
    p->t1 = t;
    p->x1 = tri.v[m->mod3[kv + 2]];
    const int edge = m->mod3[kv + 2];
    p->t2 = tri.adj[edge];
    if (p->t2 == t) return false;
    p->x2 = p->t2 ? m->sx[p->t2].v[tri.adj_edge[edge]] : 0;
    if (m->vx[p->w].kind == DRAVIK_KIND_MULTIPLE || m->vx[v].fixed || negatively_tagged(m, v)) return false;
    if (!collect_fan(m, s, v, t, &p->fan)) return false;
    return link_holds(m, *p);
}

}  // namespace

int dravik_collapse(dravik_mesh *m, dravik_settings *s, int32_t t, int32_t v, double bound, double length2,
                    int control)
{
    bound = std::min(bound, s->levels * s->level_length * LEVEL_DISTANCE_SHARE);
    static thread_local collapse_plan p;  // its arrays keep their room from one collapse to the next
    if (!plan_collapse(m, s, t, v, &p)) return 0;
    const dravik_triangle &tri = m->sx[t];
    const int kv = dravik_corner_of(tri, v), kw = dravik_corner_of(tri, p.w);
    const int edge_vw = m->mod3[kv + 2];
    const uint8_t kind = m->vx[v].kind;
    // 1. Refusals before any change.
    if (control == 1 && s->mode == 0 && kind == DRAVIK_KIND_REGULAR) {
        const dravik_normal *nv = corner_normal(m, tri, kv), *nw = corner_normal(m, tri, kw);
        if (nv && nw && nw->gap < nv->gap - GAP_MARGIN) return 0;
    }
    // A ridge vertex only moves along its ridge.
    const bool along_ridge = tri.edge_kind[edge_vw] != DRAVIK_EDGE_SMOOTH || tri.adj[edge_vw] == 0;
    if (kind != DRAVIK_KIND_REGULAR && !(kind == 2 && along_ridge)) return 0;
    if (kind == DRAVIK_KIND_REGULAR && along_ridge) return 0;
    // 2. Ridge control and the quality floor.
    double ridge_distance = 0.0;
    if (kind == 2 && !ridge_control(m, s, p, edge_vw, control, &ridge_distance)) return 0;
    double qmin = 1.0;
    for (const fan_entry &f : p.fan) qmin = std::min(qmin, m->sx[f.t].surface);
    qmin *= s->weight;
    // 3. The new fan.
    if (!fan_controls(m, s, p, bound, length2, control, ridge_distance, qmin, false)) return 0;
    // 4. Update.
    apply_collapse(m, s, p, 0);
    if (s->error == 0) dravik_stack_swap_pass(m, s, bound);
    return s->error == 0;
}

int32_t dravik_collapse_pass(dravik_mesh *m, dravik_settings *s, double bound, int32_t level)
{
    const double start = nv_wall_clock_seconds();
    const double length2 = s->max_distance * s->max_distance;
    int32_t collapses = 0;
    std::vector<fan_entry> fan;
    for (int32_t v = 1; v <= m->nv && s->error == 0; ++v) {
        dravik_vertex &vertex = m->vx[v];
        if (vertex.ball == 0 || !vertex.mark || (vertex.kind != 0 && vertex.kind != 2) || vertex.fixed ||
            negatively_tagged(m, v))
            continue;
        if (!collect_fan(m, s, v, vertex.ball, &fan)) break;
        // Candidates (triangle in which w follows v) and the scale H.
        std::vector<fan_entry> candidates;
        double h = 0.0;
        if (vertex.kind == 0) {
            double sum = 0.0;
            for (const fan_entry &f : fan) sum += std::sqrt(squared_distance(m, v, m->sx[f.t].v[m->mod3[f.k + 1]]));
            h = sum / static_cast<double>(fan.size()) * 0.5;
            h *= h;
            candidates = fan;
        } else {
            // Along the ridge: w1 after v in the ball triangle, and the ridge's
            // other neighbour at M.
            const dravik_triangle &ball = m->sx[vertex.ball];
            const int kb = dravik_corner_of(ball, v);
            const int32_t w1 = ball.v[m->mod3[kb + 1]];
            double mm = 0.0;
            for (const fan_entry &f : fan) {
                const dravik_triangle &tri = m->sx[f.t];
                const int after = m->mod3[f.k + 2], before = m->mod3[f.k + 1];
                if ((tri.edge_kind[after] != DRAVIK_EDGE_SMOOTH || tri.adj[after] == 0) &&
                    tri.v[m->mod3[f.k + 1]] != w1)
                    mm = std::sqrt(squared_distance(m, v, tri.v[m->mod3[f.k + 1]]));
                if (tri.adj[before] == 0 && tri.v[m->mod3[f.k + 2]] != w1)
                    mm = std::sqrt(squared_distance(m, v, tri.v[m->mod3[f.k + 2]]));
            }
            const double l1 = std::sqrt(squared_distance(m, v, w1));
            h = (l1 + mm) / 4.0;
            h *= h;
            candidates.push_back({vertex.ball, kb});
        }
        bool done = false;
        for (const fan_entry &f : candidates) {
            if (!m->sx[f.t].active || dravik_corner_of(m->sx[f.t], v) < 0) continue;
            const int32_t w = m->sx[f.t].v[m->mod3[dravik_corner_of(m->sx[f.t], v) + 1]];
            const double l2 = squared_distance(m, v, w);
            if (l2 == 0.0) {
                done = dravik_collapse(m, s, f.t, v, bound, length2, 0);
            } else {
                const int control = FINE_EDGE_SHARE * h > l2 ? 2 : 1;
                bool gate = false;
                if (s->mode >= 2)
                    gate = vertex.size * vertex.size * SIZE_SHARE > l2;
                else if (s->mode == 1)
                    gate = h > l2;
                else
                    gate = length2 > l2 && m->vx[w].number != level;
                if (!gate) continue;
                done = dravik_collapse(m, s, f.t, v, bound, length2, control);
                if (done) m->vx[w].number = level;
            }
            if (done) break;
        }
        if (done)
            ++collapses;
        else
            vertex.mark = 0;
    }
    m->t_removal += nv_wall_clock_seconds() - start;
    return collapses;
}

int32_t dravik_null_collapse_pass(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    int32_t found = 0, refused = 0;
    if (!dravik_stack_reset(m, s)) return 0;
    for (int32_t t = 1; t <= m->ns && s->error == 0; ++t) {
        for (int i = 0; i < 3 && m->sx[t].active; ++i) {
            const dravik_triangle &tri = m->sx[t];
            const int32_t a = tri.v[m->mod3[i + 1]], b = tri.v[m->mod3[i + 2]];
            if (squared_distance(m, a, b) != 0.0) continue;
            ++found;
            static thread_local collapse_plan p;
            // a vanishes onto b: b follows a in t.
            if (tri.adj[i] == 0 || !plan_collapse(m, s, t, a, &p) || m->vx[a].kind != m->vx[b].kind ||
                !fan_controls(m, s, p, 0.0, 0.0, 0, 0.0, 0.0, true)) {
                ++refused;
                continue;
            }
            apply_collapse(m, s, p, NULL_COLLAPSE_STAMP + found - refused);
            for (const fan_entry &f : p.fan)
                if (m->sx[f.t].active && m->stack_top + 1 < m->swap_stack_capacity) m->swap_stack[++m->stack_top] = f.t;
        }
    }
    dravik_log(s, 0.5, "     %7d collapses\n", found - refused);
    m->t_removal += nv_wall_clock_seconds() - start;
    return found - refused;
}

namespace {

// The closed fan of v when it has exactly `size` triangles.
bool closed_fan_of(dravik_mesh *m, dravik_settings *s, int32_t v, size_t size, std::vector<fan_entry> *fan)
{
    fan->clear();
    const dravik_fan_end end = dravik_walk_fan(m, s, v, m->vx[v].ball, [&](int32_t t, int k, uint8_t crossed) {
        fan->push_back({t, k});
        return fan->size() <= size && crossed == DRAVIK_EDGE_SMOOTH;
    });
    return end.closed && fan->size() == size;
}

// Eliminates v of degree 3; false when it would duplicate a triangle.
bool remove_3_vertex(dravik_mesh *m, dravik_settings *s, int32_t v)
{
    std::vector<fan_entry> fan;
    if (!closed_fan_of(m, s, v, 3, &fan)) return false;
    const int32_t t = fan[0].t;
    dravik_triangle &tri = m->sx[t];
    const int kv = fan[0].k;
    const int ka = m->mod3[kv + 1], kb = m->mod3[kv + 2];
    const int32_t a = tri.v[ka], b = tri.v[kb];
    // The far vertex c and the triangles holding (b, c) and (c, a).
    const dravik_triangle &second = m->sx[fan[1].t];
    const int32_t c = second.v[m->mod3[fan[1].k + 1]] == b || second.v[m->mod3[fan[1].k + 1]] == a
                          ? second.v[m->mod3[fan[1].k + 2]]
                          : second.v[m->mod3[fan[1].k + 1]];
    if (c == a || c == b) return false;
    // (a, b, c) already a triangle across (a, b): a tetrahedron.
    if (tri.adj[kv] && dravik_corner_of(m->sx[tri.adj[kv]], c) >= 0) return false;
    int32_t holder_bc = 0, holder_ca = 0;
    for (int f = 1; f <= 2; ++f) {
        const dravik_triangle &x = m->sx[fan[static_cast<size_t>(f)].t];
        if (dravik_corner_of(x, b) >= 0) holder_bc = fan[static_cast<size_t>(f)].t;
        if (dravik_corner_of(x, a) >= 0) holder_ca = fan[static_cast<size_t>(f)].t;
    }
    if (!holder_bc || !holder_ca || holder_bc == holder_ca) return false;
    const double pv[3] = {m->vx[v].x, m->vx[v].y, m->vx[v].z};
    for (const int32_t x : {a, b, c}) dravik_hash_remove(m, v, x);
    // t takes over the outer neighbours across (b, c) and (c, a).
    auto take_over = [&](int32_t from, int32_t p, int32_t q, int e) {
        const dravik_triangle &x = m->sx[from];
        const int kp = dravik_corner_of(x, p), kq = dravik_corner_of(x, q);
        const int outer = 3 - kp - kq;
        tri.adj[e] = x.adj[outer];
        tri.adj_edge[e] = x.adj_edge[outer];
        tri.edge_kind[e] = x.edge_kind[outer];
        if (tri.adj[e]) {
            m->sx[tri.adj[e]].adj[tri.adj_edge[e]] = t;
            m->sx[tri.adj[e]].adj_edge[tri.adj_edge[e]] = static_cast<int8_t>(e);
        }
        const int32_t r = dravik_hash_find(m, p, q);
        if (r) m->hcodes[r].tri = t;
        return x.nrm[dravik_corner_of(x, c)];
    };
    const int32_t nrm_c = take_over(holder_bc, b, c, ka);
    take_over(holder_ca, c, a, kb);
    tri.v[kv] = c;
    tri.nrm[kv] = nrm_c;
    m->sx[holder_bc].active = 0;
    m->sx[holder_ca].active = 0;
    dravik_triangle_normal(m, s, t);
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    const double d[3] = {pv[0] - m->vx[c].x, pv[1] - m->vx[c].y, pv[2] - m->vx[c].z};
    tri.deviation += std::fabs(tri.n[0] * d[0] + tri.n[1] * d[1] + tri.n[2] * d[2]) / dbx;
    dravik_triangle_quality(m, s, t);
    for (int k = 0; k < 3; ++k) m->vx[tri.v[k]].mark = 1;
    m->vx[v].ball = 0;
    for (const int32_t x : {a, b, c})
        if (m->vx[x].ball == holder_bc || m->vx[x].ball == holder_ca || m->vx[x].ball == t) reset_ball(m, x, t);
    return true;
}

}  // namespace

void dravik_remove_3_vertex(dravik_mesh *m, dravik_settings *s, int32_t v) { remove_3_vertex(m, s, v); }

void dravik_null_3_vertices_elimination(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.3, "   ***** null 3-vertices elimination *****\n");
    std::vector<fan_entry> fan;
    for (int32_t removed = 1; removed > 0 && s->error == 0;) {
        removed = 0;
        for (int32_t v = 1; v <= m->nv; ++v) {
            if (m->vx[v].ball == 0 || m->vx[v].kind != DRAVIK_KIND_REGULAR || !closed_fan_of(m, s, v, 3, &fan))
                continue;
            bool null_edge = false;
            for (const fan_entry &f : fan) {
                const dravik_triangle &tri = m->sx[f.t];
                null_edge = null_edge || squared_distance(m, tri.v[m->mod3[f.k + 1]], tri.v[m->mod3[f.k + 2]]) == 0.0;
            }
            if (null_edge && remove_3_vertex(m, s, v)) ++removed;
        }
        dravik_log(s, 0.5, "     %7d 3-vertices remove\n", removed);
    }
}

int32_t dravik_3_vertices_elimination(dravik_mesh *m, dravik_settings *s)
{
    int32_t total = 0;
    for (int32_t removed = 1; removed > 0 && s->error == 0;) {
        removed = 0;
        for (int32_t v = 1; v <= m->nv; ++v) {
            const dravik_vertex &x = m->vx[v];
            if (x.ball == 0 || x.kind != DRAVIK_KIND_REGULAR || x.fixed) continue;
            if (remove_3_vertex(m, s, v)) ++removed;
        }
        total += removed;
    }
    return total;
}

int32_t dravik_small_vertices_elimination(dravik_mesh *m, dravik_settings *s, int32_t level)
{
    (void)level;
    const double start = nv_wall_clock_seconds();
    const double length2 = s->max_distance * s->max_distance;
    int32_t total = 0;
    std::vector<fan_entry> fan;
    for (int32_t removed = 1; removed > 0 && s->error == 0;) {
        removed = 0;
        for (int32_t v = 1; v <= m->nv && s->error == 0; ++v) {
            const dravik_vertex &x = m->vx[v];
            if (x.ball == 0 || x.kind != DRAVIK_KIND_REGULAR || x.fixed || negatively_tagged(m, v)) continue;
            if (closed_fan_of(m, s, v, 3, &fan)) {
                removed += remove_3_vertex(m, s, v);
                continue;
            }
            if (!closed_fan_of(m, s, v, 4, &fan)) continue;
            for (const fan_entry &f : fan)
                if (dravik_collapse(m, s, f.t, v, s->levels * s->level_length, length2, 1)) {
                    ++removed;
                    break;
                }
        }
        total += removed;
    }
    m->t_removal += nv_wall_clock_seconds() - start;
    return total;
}
