// The quadratic stages of the quadrilateral mesher: a mid-node on every edge
// of the quad-dominant mesh `cx` ("q2.0") or of the all-quadrangle mesh `cbx`
// ("q2.1").  A boundary edge takes the node of the boundary discretisation
// (its middle node, or the quarter nodes of its two halves); every other edge
// gets a new vertex at its straight midpoint, shared by the two complixes
// across it.
#include <cstring>

#include "common/clock.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"

namespace {

constexpr int LINE_GROW = 3520;
constexpr double MIDDLE = 0.5;

bool failed(const tvw *w) { return w->err.status != TVW_OK; }
bool inside(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nsd; }

kvqms_metric metric_of(const kvqms_vertex &v) { return kvqms_metric{v.m11, v.m12, v.m22}; }

// The mesh a quadratic stage works on.
struct complix_mesh {
    kvqms_complix *c;
    int32_t n;
};

void banner_and_clock(tvw *w, const char *text, double *start)
{
    if (w->env.verb >= KVQMS_VERB_BANNER) tvw_send(w, 0, text);
    *start = nv_cpu_clock_seconds();
}

void stop_clock(kvqms_share *q, int slot, double start)
{
    const double elapsed = nv_cpu_clock_seconds() - start;
    q->time_stage[slot] += elapsed;
    q->time_total += elapsed;
}

// Every slot of every complix cleared (the boundary marks of the complix
// setting and the stamps of the edge-length statistics included).
void clear_mid_slots(const complix_mesh &mesh)
{
    for (int32_t c = 1; c <= mesh.n; ++c)
        for (int32_t k = 0; k < 4; ++k) mesh.c[c].mid[k] = 0;
}

// The vertex array holds the new mid-nodes: at most one per edge of an inside
// complix.  It grows (new entries zeroed) when the allocation is short, which
// happens for the all-quadrangle mesh of a large domain; code 2 when it cannot.
bool make_room(tvw *w, kvqms_share *q, const complix_mesh &mesh)
{
    const kvtms_msh *m = w->msh;
    int64_t edges = 0;
    for (int32_t c = 1; c <= mesh.n; ++c)
        if (inside(m, mesh.c[c].ref)) edges += mesh.c[c].nvert;
    const int64_t need = static_cast<int64_t>(m->nv) + edges + 1;
    if (need <= q->qvx_cap) return true;
    void *grown = norvane_realloc(q->qvx, static_cast<size_t>(need) * sizeof(kvqms_vertex));
    if (!grown) {
        tvw_set_malloc_error(w, KVQMS_SOURCE, LINE_GROW, "tvw->msh.qvx", need);
        return false;
    }
    q->qvx = static_cast<kvqms_vertex *>(grown);
    std::memset(q->qvx + q->qvx_cap, 0, static_cast<size_t>(need - q->qvx_cap) * sizeof(kvqms_vertex));
    q->qvx_cap = need;
    return true;
}

// Gives the edge from a to b of the mesh the node `node` in both complixes
// that hold it, looking for it around a from the complix that a names.  An
// edge not found keeps its slots; false only on a vertex-search error.
bool set_boundary_node(tvw *w, const complix_mesh &mesh, int32_t a, int32_t b, int32_t node)
{
    kvqms_share *q = &w->msh->quad;
    if (a < 1 || a > w->msh->nv) return true;
    const int32_t c0 = q->qvx[a].complix;
    if (c0 < 1 || c0 > mesh.n) return true;
    int32_t c = c0;
    // A vertex has fewer complixes around it than there are complixes.
    for (int32_t turns = 0; turns <= mesh.n; ++turns) {
        const kvqms_complix &x = mesh.c[c];
        const int32_t i = Q_SearchVertex(w, &x, a);
        if (i < 0) return false;
        if (x.v[(i + 1) % x.nvert] == b) {
            mesh.c[c].mid[i] = node;
            const int32_t n = x.adj[i];
            if (n < 1 || n > mesh.n) return true;
            const int32_t j = Q_SearchVertex(w, &mesh.c[n], b);
            if (j < 0) return false;
            mesh.c[n].mid[j] = node;
            return true;
        }
        c = x.adj[(i + x.nvert - 1) % x.nvert];
        if (c < 1 || c > mesh.n || c == c0) return true;
    }
    return true;
}

// A new vertex in the middle of the edge from a to b.
int32_t new_mid_node(tvw *w, int32_t a, int32_t b)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    const kvqms_vertex &pa = q->qvx[a], &pb = q->qvx[b];
    const kvqms_metric ma = metric_of(pa), mb = metric_of(pb);
    const kvqms_metric mm = kvqms_interpolate_metric(w, MIDDLE, &ma, &mb);
    kvqms_vertex v{};
    v.u = (pa.u + pb.u) * MIDDLE;
    v.v = (pa.v + pb.v) * MIDDLE;
    v.m11 = mm.m11;
    v.m12 = mm.m12;
    v.m22 = mm.m22;
    v.h = kvqms_mean_size(w, pa.h, pb.h);
    v.complix = -1;  // a mid-node is no corner of a complix
    const int32_t id = ++m->nv;
    q->qvx[id] = v;
    return id;
}

// The edges of the inside complixes that no boundary edge gave a node.
void set_inner_nodes(tvw *w, const complix_mesh &mesh)
{
    const kvtms_msh *m = w->msh;
    for (int32_t c = 1; c <= mesh.n; ++c) {
        if (!inside(m, mesh.c[c].ref)) continue;
        for (int32_t k = 0; k < mesh.c[c].nvert; ++k) {
            kvqms_complix &x = mesh.c[c];
            if (x.mid[k] != 0) continue;
            const int32_t a = x.v[k], b = x.v[(k + 1) % x.nvert];
            const int32_t node = new_mid_node(w, a, b);
            x.mid[k] = node;
            const int32_t n = x.adj[k];
            if (n < 1 || n > mesh.n) continue;
            const int32_t j = Q_SearchVertex(w, &mesh.c[n], b);
            if (j < 0) return;
            mesh.c[n].mid[j] = node;
        }
    }
}

}  // namespace

void kvqms_q2_generation(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    double start = 0;
    banner_and_clock(w, "<<<<<<<<<< Q2 MESH GENERATION >>>>>>>>>>\n", &start);
    const complix_mesh mesh{q->cx, q->ncx};
    clear_mid_slots(mesh);
    if (!make_room(w, q, mesh)) return;
    for (int32_t e = 1; e <= q->nbe; ++e) {
        const kvtms_edge &x = m->ee[e];
        if (!set_boundary_node(w, mesh, x.a, x.b, x.mid)) return;
    }
    set_inner_nodes(w, mesh);
    if (failed(w)) return;
    stop_clock(q, KVQMS_TIME_Q2_GENERATION, start);
}

void kvqms_q2_bis_generation(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    double start = 0;
    banner_and_clock(w, "<<<<<<<<<< Q2 MESH BIS GENERATION >>>>>>>>>>\n", &start);
    const complix_mesh mesh{q->cbx, q->ncbx};
    clear_mid_slots(mesh);
    if (!make_room(w, q, mesh)) return;
    for (int32_t e = 1; e <= q->nbe; ++e) {
        const kvtms_edge &x = m->ee[e];
        if (!set_boundary_node(w, mesh, x.a, x.mid, x.q1) || !set_boundary_node(w, mesh, x.b, x.mid, x.q3)) return;
    }
    set_inner_nodes(w, mesh);
    if (failed(w)) return;
    stop_clock(q, KVQMS_TIME_Q2_BIS_GENERATION, start);
}
