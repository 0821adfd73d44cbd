// The subdivision of the quad-dominant mesh `cx` into the all-quadrangle
// ("bis") mesh `cbx`: every inside quadrangle becomes four quadrangles, every
// inside triangle three, around a new centre and the middle nodes of its
// edges; the exterior triangles are split conformingly along the domain
// boundary and end as triangles, so that the bis mesh again covers the whole
// box with complete neighbours.  Also the two bis stages of the driver.
#include <cmath>

#include "common/clock.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "domainmesh/kvtms.h"

namespace {

constexpr int LINE_CAPACITY = 3391;
constexpr int LINE_SIZE_FUNCTION = 3392;
// Parameter of a triangle centre's metric between its first edge's middle and
// its third corner (a shortened third).
constexpr double TRIANGLE_CENTRE_T = 0.33;
constexpr double HALF = 0.5;
constexpr double QUARTER = 0.25;
constexpr double TRIANGLE_CENTRE_DIVISOR = 9.0;
constexpr double TRIANGLE_CENTRE_MIDDLES = 4.0;

bool failed(const tvw *w) { return w->err.status != TVW_OK; }
bool detail(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }
bool inside(const tvw *w, int32_t ref) { return ref >= 1 && ref <= w->msh->nsd; }

kvqms_metric metric_of(const kvqms_vertex &x) { return kvqms_metric{x.m11, x.m12, x.m22}; }

int32_t next_of(const kvqms_share *q, const kvqms_complix &c, int32_t k)
{
    return c.nvert == 4 ? q->next4[k] : q->next3[k];
}
int32_t prev_of(const kvqms_share *q, const kvqms_complix &c, int32_t k)
{
    return c.nvert == 4 ? q->prev4[k] : q->prev3[k];
}

// The size of a new vertex from its parents' sizes: arithmetic or geometric
// mean by `metric_interpol`.
double parents_size(const tvw *w, const double *h, int32_t n)
{
    if (w->env.metric_interpol == 0) {
        double sum = 0.0;
        for (int32_t k = 0; k < n; ++k) sum += h[k];
        return n == 4 ? sum * QUARTER : sum / n;
    }
    if (n == 2) return std::sqrt(h[0] * h[1]);
    if (n == 3) return std::exp(std::log(h[0] * h[1] * h[2]) / 3.0);
    return std::sqrt(std::sqrt(h[0] * h[1] * h[2] * h[3]));
}

// Appends a vertex at uv; 0 with code 2 when the vertex array is full.
int32_t append_vertex(tvw *w, const double uv[2])
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    if (m->nv + 1 >= q->qvx_cap) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_CAPACITY, TVW_ERR_MEMORY,
                      "kvqms_complix_bis_setting: tvw->msh.qvx full (%d entries)\n", static_cast<int>(q->qvx_cap));
        return 0;
    }
    kvqms_vertex &x = q->qvx[++m->nv];
    x = kvqms_vertex{};
    x.u = uv[0];
    x.v = uv[1];
    return m->nv;
}

// Size and metric of new vertex `v` from its `n` parents.  With the size
// function the size is the parents' mean; otherwise the metric is
// `interpolated` and the size is 0 (a reused array holds no stale size).
void set_size_and_metric(tvw *w, int32_t v, const int32_t *parents, int32_t n, const kvqms_metric &interpolated)
{
    kvqms_share *q = kvqms_share_of(w);
    kvqms_vertex &x = q->qvx[v];
    if (w->env.metric_flag != 1) {
        x.m11 = interpolated.m11;
        x.m12 = interpolated.m12;
        x.m22 = interpolated.m22;
        x.h = 0.0;
        return;
    }
    double h[4];
    for (int32_t k = 0; k < n; ++k) h[k] = q->qvx[parents[k]].h;
    x.h = parents_size(w, h, n);
    const double uv[2] = {x.u, x.v};
    kvqms_metric out{x.m11, x.m12, x.m22};
    if (kvqms_size_metric(w, uv, x.h, &out) != 0) {
        if (!failed(w))
            tvw_set_error(w, KVQMS_SOURCE, LINE_SIZE_FUNCTION, TVW_ERR_DATA,
                          "kvqms_complix_bis_setting: no size function for face %d\n", w->env.is);
        return;
    }
    x.m11 = out.m11;
    x.m12 = out.m12;
    x.m22 = out.m22;
}

// Appends a bis complix; 0 with code 2 when the bis array is full.
int32_t append_bis(tvw *w, int32_t nvert, const int32_t *v, int32_t ref, int32_t degenerate)
{
    kvqms_share *q = kvqms_share_of(w);
    if (q->ncbx + 1 >= q->cbx_cap) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_CAPACITY, TVW_ERR_MEMORY,
                      "kvqms_complix_bis_setting: tvw->msh.cbx full (%d entries)\n", static_cast<int>(q->cbx_cap));
        return 0;
    }
    kvqms_complix &x = q->cbx[++q->ncbx];
    x = kvqms_complix{};
    x.nvert = nvert;
    for (int32_t k = 0; k < nvert; ++k) x.v[k] = v[k];
    x.ref = ref;
    x.degenerate = degenerate;
    return q->ncbx;
}

// ---- Steps ----------------------------------------------------------------------------

void reset_slots(kvqms_share *q)
{
    for (int32_t c = 1; c <= q->ncx; ++c) {
        kvqms_complix &x = q->cx[c];
        for (int32_t k = 0; k < x.nvert; ++k) {
            q->qvx[x.v[k]].complix_last = c;
            x.mid[k] = 0;
        }
    }
}

// Edge a -> b around a: the complix and index that hold it, or *complix 0;
// false on a lookup error.
bool find_edge(tvw *w, int32_t a, int32_t b, int32_t *complix, int32_t *index)
{
    kvqms_share *q = kvqms_share_of(w);
    *complix = 0;
    const int32_t c0 = q->qvx[a].complix_last;
    if (c0 < 1 || c0 > q->ncx) return true;
    int32_t i = Q_SearchVertex(w, &q->cx[c0], a);
    if (i < 0) return false;
    if (q->cx[c0].v[next_of(q, q->cx[c0], i)] == b) {
        *complix = c0;
        *index = i;
        return true;
    }
    int32_t c = q->cx[c0].adj[prev_of(q, q->cx[c0], i)];
    // A turn that meets no neighbour (an open fan) ends the search too.
    while (c != c0 && c != 0) {
        i = Q_SearchVertex(w, &q->cx[c], a);
        if (i < 0) return false;
        if (q->cx[c].v[next_of(q, q->cx[c], i)] == b) {
            *complix = c;
            *index = i;
            return true;
        }
        c = q->cx[c].adj[prev_of(q, q->cx[c], i)];
    }
    return true;
}

// Writes node `node` in the slot of edge `index` of complix c and in the
// neighbour's slot of the same edge; false on a lookup error.
bool set_edge_node(tvw *w, int32_t c, int32_t index, int32_t node)
{
    kvqms_share *q = kvqms_share_of(w);
    kvqms_complix &x = q->cx[c];
    x.mid[index] = node;
    const int32_t n = x.adj[index];
    if (n == 0) return true;
    const int32_t j = Q_SearchVertex(w, &q->cx[n], x.v[next_of(q, x, index)]);
    if (j < 0) return false;
    q->cx[n].mid[j] = node;
    return true;
}

bool boundary_middle_nodes(tvw *w)
{
    kvtms_msh *m = w->msh;
    const kvqms_share *q = &m->quad;
    for (int32_t e = 1; e <= q->nbe; ++e) {
        const kvtms_edge &edge = m->ee[e];
        int32_t c = 0, i = 0;
        if (!find_edge(w, edge.a, edge.b, &c, &i)) return false;
        if (c != 0 && !set_edge_node(w, c, i, edge.mid)) return false;
    }
    return true;
}

// One row of the exterior split table: the children (vertices as indices
// 0..2 for the corners and 3..5 for m0..m2), the child of each corner, and
// the inner neighbours (child, edge, neighbour child); the four-triangle
// split links its children in code.
struct split_row {
    int32_t count;
    int32_t nvert[4];
    int32_t v[4][4];
    int32_t corner_child[3];  // index of the child, -1 none
    int32_t links;
    int32_t link[4][3];
};

// Keyed by the marked slots: bit 0 m0, bit 1 m1, bit 2 m2.
const split_row SPLIT_TABLE[8] = {
    // none
    {1, {3}, {{0, 1, 2}}, {0, 0, 0}, 0, {}},
    // m0
    {2, {3, 3}, {{2, 0, 3}, {1, 2, 3}}, {0, 1, -1}, 2, {{0, 2, 1}, {1, 1, 0}}},
    // m1
    {2, {3, 3}, {{0, 1, 4}, {2, 0, 4}}, {-1, 0, 1}, 2, {{0, 2, 1}, {1, 1, 0}}},
    // m0, m1
    {2, {4, 3}, {{2, 0, 3, 4}, {1, 4, 3}}, {0, 1, 0}, 2, {{0, 2, 1}, {1, 1, 0}}},
    // m2
    {2, {3, 3}, {{1, 2, 5}, {0, 1, 5}}, {1, -1, 0}, 2, {{0, 2, 1}, {1, 1, 0}}},
    // m0, m2
    {2, {4, 3}, {{1, 2, 5, 3}, {0, 3, 5}}, {1, 0, 0}, 2, {{0, 2, 1}, {1, 1, 0}}},
    // m1, m2
    {2, {4, 3}, {{0, 1, 4, 5}, {2, 5, 4}}, {0, 0, 1}, 2, {{0, 2, 1}, {1, 1, 0}}},
    // m0, m1, m2
    {4,
     {3, 3, 3, 3},
     {{0, 3, 5}, {1, 4, 3}, {2, 5, 4}, {3, 4, 5}},
     {0, 1, 2},
     0,
     {}},
};

bool split_exterior(tvw *w, int32_t c)
{
    kvqms_share *q = kvqms_share_of(w);
    kvqms_complix &x = q->cx[c];
    const int32_t nodes[6] = {x.v[0], x.v[1], x.v[2], x.mid[0], x.mid[1], x.mid[2]};
    const int32_t key = (x.mid[0] != 0 ? 1 : 0) | (x.mid[1] != 0 ? 2 : 0) | (x.mid[2] != 0 ? 4 : 0);
    const split_row &row = SPLIT_TABLE[key];
    int32_t made[4] = {};
    for (int32_t k = 0; k < row.count; ++k) {
        int32_t v[4];
        for (int32_t j = 0; j < row.nvert[k]; ++j) v[j] = nodes[row.v[k][j]];
        made[k] = append_bis(w, row.nvert[k], v, x.ref, x.degenerate);
        if (!made[k]) return false;
    }
    for (int32_t k = 0; k < 3; ++k) x.child[k] = row.corner_child[k] >= 0 ? made[row.corner_child[k]] : 0;
    if (row.count == 4) {
        // A, B and C meet D across their edge 1; D's edges face B, C, A.
        for (int32_t k = 0; k < 3; ++k) q->cbx[made[k]].adj[1] = made[3];
        kvqms_complix &d = q->cbx[made[3]];
        d.adj[0] = made[1];
        d.adj[1] = made[2];
        d.adj[2] = made[0];
        return true;
    }
    for (int32_t k = 0; k < row.links; ++k)
        q->cbx[made[row.link[k][0]]].adj[row.link[k][1]] = made[row.link[k][2]];
    return true;
}

bool split_inside(tvw *w, int32_t c)
{
    kvqms_share *q = kvqms_share_of(w);
    const int32_t n = q->cx[c].nvert;
    for (int32_t k = 0; k < n; ++k) {
        const kvqms_complix &x = q->cx[c];
        if (x.mid[k] != 0) continue;
        const kvqms_vertex &a = q->qvx[x.v[k]], &b = q->qvx[x.v[next_of(q, x, k)]];
        const double uv[2] = {(a.u + b.u) * HALF, (a.v + b.v) * HALF};
        const kvqms_metric ma = metric_of(a), mb = metric_of(b);
        const kvqms_metric mm = kvqms_interpolate_metric(w, HALF, &ma, &mb);
        const int32_t node = append_vertex(w, uv);
        if (!node) return false;
        const int32_t parents[2] = {x.v[k], x.v[next_of(q, x, k)]};
        set_size_and_metric(w, node, parents, 2, mm);
        if (failed(w) || !set_edge_node(w, c, k, node)) return false;
    }
    const kvqms_complix &x = q->cx[c];
    double corners[2] = {0, 0}, middles[2] = {0, 0};
    for (int32_t k = 0; k < n; ++k) {
        corners[0] += q->qvx[x.v[k]].u;
        corners[1] += q->qvx[x.v[k]].v;
        middles[0] += q->qvx[x.mid[k]].u;
        middles[1] += q->qvx[x.mid[k]].v;
    }
    double uv[2];
    kvqms_metric centre_metric;
    kvqms_metric m[4];
    for (int32_t k = 0; k < n; ++k) m[k] = metric_of(q->qvx[x.v[k]]);
    const kvqms_metric m01 = kvqms_interpolate_metric(w, HALF, &m[0], &m[1]);
    if (n == 4) {
        for (int32_t d = 0; d < 2; ++d) uv[d] = HALF * middles[d] - QUARTER * corners[d];
        const kvqms_metric m23 = kvqms_interpolate_metric(w, HALF, &m[2], &m[3]);
        centre_metric = kvqms_interpolate_metric(w, HALF, &m01, &m23);
    } else {
        for (int32_t d = 0; d < 2; ++d)
            uv[d] = (TRIANGLE_CENTRE_MIDDLES * middles[d] - corners[d]) / TRIANGLE_CENTRE_DIVISOR;
        centre_metric = kvqms_interpolate_metric(w, TRIANGLE_CENTRE_T, &m01, &m[2]);
    }
    const int32_t centre = append_vertex(w, uv);
    if (!centre) return false;
    set_size_and_metric(w, centre, q->cx[c].v, n, centre_metric);
    if (failed(w)) return false;
    for (int32_t k = 0; k < n; ++k) {
        kvqms_complix &y = q->cx[c];
        const int32_t v[4] = {y.v[k], y.mid[k], centre, y.mid[prev_of(q, y, k)]};
        const int32_t child = append_bis(w, 4, v, y.ref, y.degenerate);
        if (!child) return false;
        y.child[k] = child;
        q->qvx[y.v[k]].complix = child;
        q->qvx[y.mid[k]].complix = child;
        q->qvx[centre].complix = child;
    }
    return true;
}

bool subdivide(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    for (int32_t c = 1; c <= q->ncx; ++c) {
        q->cx[c].child[0] = q->cx[c].child[1] = q->cx[c].child[2] = q->cx[c].child[3] = 0;
        const bool ok = inside(w, q->cx[c].ref) ? split_inside(w, c) : split_exterior(w, c);
        if (!ok) return false;
    }
    return true;
}

// Neighbour N's child at vertex v, or at the corner `fallback` steps along
// when N has none there (the one childless corner of an exterior triangle).
bool child_at(tvw *w, int32_t n, int32_t v, bool use_prev, int32_t *out)
{
    kvqms_share *q = kvqms_share_of(w);
    const kvqms_complix &y = q->cx[n];
    const int32_t j = Q_SearchVertex(w, &y, v);
    if (j < 0) return false;
    *out = y.child[j];
    if (*out == 0) *out = y.child[use_prev ? prev_of(q, y, j) : next_of(q, y, j)];
    return true;
}

bool inside_neighbours(tvw *w, int32_t c)
{
    kvqms_share *q = kvqms_share_of(w);
    const kvqms_complix &x = q->cx[c];
    for (int32_t k = 0; k < x.nvert; ++k) {
        const int32_t next = next_of(q, x, k);
        kvqms_complix &xk = q->cbx[x.child[k]], &xn = q->cbx[x.child[next]];
        const int32_t n = x.adj[k];
        if (n != 0) {
            const kvqms_complix &y = q->cx[n];
            const int32_t j0 = Q_SearchVertex(w, &y, x.v[k]);
            if (j0 < 0) return false;
            const int32_t j1 = Q_SearchVertex(w, &y, x.v[next]);
            if (j1 < 0) return false;
            xk.adj[0] = y.child[j0];
            xn.adj[3] = y.child[j1];
        }
        xk.adj[1] = x.child[next];
        xn.adj[2] = x.child[k];
    }
    return true;
}

bool exterior_neighbours(tvw *w, int32_t c)
{
    kvqms_share *q = kvqms_share_of(w);
    const kvqms_complix &x = q->cx[c];
    for (int32_t k = 0; k < 3; ++k) {
        if (x.child[k] == 0) continue;
        kvqms_complix &child = q->cbx[x.child[k]];
        const int32_t i = Q_SearchVertex(w, &child, x.v[k]);
        if (i < 0) return false;
        if (child.adj[i] == 0 && x.adj[k] != 0) {
            int32_t to = 0;
            if (!child_at(w, x.adj[k], x.v[k], true, &to)) return false;
            child.adj[i] = to;
        }
        const int32_t p = prev_of(q, child, i);
        const int32_t across = x.adj[q->prev3[k]];
        if (child.adj[p] == 0 && across != 0) {
            int32_t to = 0;
            if (!child_at(w, across, x.v[k], false, &to)) return false;
            child.adj[p] = to;
        }
    }
    return true;
}

bool set_neighbours(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    for (int32_t c = 1; c <= q->ncx; ++c) {
        const bool ok = inside(w, q->cx[c].ref) ? inside_neighbours(w, c) : exterior_neighbours(w, c);
        if (!ok) return false;
    }
    return true;
}

// In neighbour n, the edge that ends at v now borders t; false on a lookup
// error.
bool relink(tvw *w, int32_t n, int32_t v, int32_t t)
{
    kvqms_share *q = kvqms_share_of(w);
    if (n == 0) return true;
    kvqms_complix &y = q->cbx[n];
    const int32_t j = Q_SearchVertex(w, &y, v);
    if (j < 0) return false;
    y.adj[prev_of(q, y, j)] = t;
    return true;
}

bool split_exterior_quadrangles(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    for (int32_t b = 1; b <= q->ncbx; ++b) {
        if (inside(w, q->cbx[b].ref) || q->cbx[b].nvert == 3) continue;
        const kvqms_complix old = q->cbx[b];
        const int32_t v[3] = {old.v[0], old.v[2], old.v[3]};
        const int32_t t = append_bis(w, 3, v, old.ref, old.degenerate);
        if (!t) return false;
        kvqms_complix &x = q->cbx[b];
        x.nvert = 3;
        x.v[3] = x.adj[3] = 0;
        x.adj[2] = t;
        kvqms_complix &y = q->cbx[t];
        y.adj[0] = b;
        y.adj[1] = old.adj[2];
        y.adj[2] = old.adj[3];
        if (!relink(w, old.adj[2], old.v[2], t) || !relink(w, old.adj[3], old.v[3], t)) return false;
    }
    return true;
}

void count_quadrangles(tvw *w)
{
    if (!detail(w)) return;
    const kvqms_share *q = kvqms_share_of(w);
    int32_t count = 0;
    for (int32_t b = 1; b <= q->ncbx; ++b) count += inside(w, q->cbx[b].ref) ? 1 : 0;
    tvw_sendf(w, 0, "Quadrilaterals --> %6d\n", count);
}

void stop_clock(kvqms_share *q, int slot, double start)
{
    const double elapsed = nv_cpu_clock_seconds() - start;
    q->time_stage[slot] += elapsed;
    q->time_total += elapsed;
}

}  // namespace

void kvqms_complix_bis_setting(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    if (detail(w)) tvw_send(w, 0, "********** complix bis setting **********\n");
    reset_slots(q);
    if (!boundary_middle_nodes(w) || !subdivide(w) || !set_neighbours(w)) return;
    count_quadrangles(w);
    (void)split_exterior_quadrangles(w);
}

void kvqms_q1_bis_generation(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    if (w->env.verb >= KVQMS_VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< Q1 MESH BIS GENERATION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    kvqms_complix_bis_setting(w);
    if (!failed(w)) {
        kvqms_complix_bis_degree(w);
        kvqms_complix_bis_quality_setting(w);
        kvqms_complix_bis_quality_stats(w);
        kvqms_edge_length_stats(w, 1);
    }
    stop_clock(q, KVQMS_TIME_Q1_BIS_GENERATION, start);
}
