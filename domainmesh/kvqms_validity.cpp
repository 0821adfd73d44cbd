// Validity of the elements: the input triangles that are degenerate on the
// surface (two boundary vertices that are the same surface point), and the
// split of a poor quadrangle of `cx` back into two triangles.
#include <algorithm>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "domainmesh/kvtms.h"

namespace {

bool detail(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }

// The position of `v` in complix y by direct comparison (3 when absent).
int32_t position_of(const kvqms_complix &y, int32_t v)
{
    if (y.v[0] == v) return 0;
    if (y.v[1] == v) return 1;
    if (y.v[2] == v) return 2;
    return 3;
}

// Makes `n` the neighbour of the edge of complix `x` that starts at `from`.
void set_back(kvqms_share *q, int32_t x, int32_t from, int32_t n)
{
    if (x == 0) return;
    kvqms_complix &y = q->cx[x];
    const int32_t p = position_of(y, from);
    if (p < y.nvert) y.adj[p] = n;
}

// Numbers the boundary vertices so that two of them share a number only when
// they are the same point of the surface.
void number_boundary(tvw *w, kvqms_share *q)
{
    if (w->process_mode) {
        const int32_t last = static_cast<int32_t>(std::min<int64_t>(w->msh->nbv, q->boundary_node_cap - 1));
        for (int32_t j = 1; j <= last; ++j) q->boundary_node[j] = j;
        return;
    }
    set_kvqms_boundary_numbers(w, w->env.is);
}

}  // namespace

void kvqms_simplex_validity(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    kvtms_msh *m = w->msh;
    q->ndegenerate = 0;
    if (w->env.metric_flag != 1) return;
    if (detail(w)) tvw_sendf(w, 0, "********** simplex validity setting **********\n");
    number_boundary(w, q);
    if (w->err.status != 0) return;
    const int32_t nbv = static_cast<int32_t>(std::min<int64_t>(m->nbv, q->boundary_node_cap - 1));
    const auto same_point = [&](int32_t a, int32_t b) {
        return a <= nbv && b <= nbv && a >= 1 && b >= 1 && q->boundary_node[a] == q->boundary_node[b];
    };
    for (int32_t s = 1; s <= m->nt; ++s) {
        kvqms_simplex &t = q->qsx[s];
        if (t.state != 1) continue;
        const int32_t x = t.v[0], y = t.v[1], z = t.v[2];
        if (same_point(x, y) || same_point(x, z) || same_point(y, z)) {
            t.state = 0;
            t.degenerate = ++q->ndegenerate;
        }
    }
    if (detail(w)) tvw_sendf(w, 0, "%d degenerated simplices\n", q->ndegenerate);
}

void kvqms_split_complix(tvw *w, int32_t c)
{
    kvqms_share *q = kvqms_share_of(w);
    if (q->cx[c].nvert != 4) return;
    if (q->ncx + 1 >= q->cx_cap) {
        tvw_set_error(w, KVQMS_SOURCE, __LINE__, 2, "kvqms_split_complix: no room in tvw->msh.cx[%lld]\n",
                      static_cast<long long>(q->cx_cap));
        return;
    }
    kvqms_complix &x = q->cx[c];
    const int32_t a = x.v[0], b = x.v[1], cc = x.v[2], d = x.v[3];
    const int32_t A1 = x.adj[1], A2 = x.adj[2], A3 = x.adj[3];
    const int32_t m1 = x.mid[1], m2 = x.mid[2], m3 = x.mid[3];
    const double q_ac = std::min(kvqms_triangle_quality(w, a, b, cc), kvqms_triangle_quality(w, a, cc, d));
    const double q_bd = std::min(kvqms_triangle_quality(w, a, b, d), kvqms_triangle_quality(w, b, cc, d));
    const int32_t n = ++q->ncx;
    kvqms_complix &y = q->cx[n];
    y = kvqms_complix{};
    y.nvert = 3;
    y.ref = x.ref;
    y.s = 1;
    x.nvert = 3;
    x.v[3] = x.adj[3] = x.mid[3] = 0;
    if (q_ac > q_bd) {
        // cut along a - c
        x.adj[2] = n;
        x.mid[2] = 0;
        y.v[0] = a, y.v[1] = cc, y.v[2] = d;
        y.adj[0] = c, y.adj[1] = A2, y.adj[2] = A3;
        y.mid[1] = m2, y.mid[2] = m3;
        set_back(q, A2, d, n);
        set_back(q, A3, a, n);
        ++q->qvx[a].degree;
        ++q->qvx[cc].degree;
        q->qvx[d].complix = n;
    } else {
        // cut along b - d
        x.v[2] = d;
        x.adj[1] = n, x.adj[2] = A3;
        x.mid[1] = 0, x.mid[2] = m3;
        y.v[0] = b, y.v[1] = cc, y.v[2] = d;
        y.adj[0] = A1, y.adj[1] = A2, y.adj[2] = c;
        y.mid[0] = m1, y.mid[1] = m2;
        set_back(q, A1, cc, n);
        set_back(q, A2, d, n);
        ++q->qvx[b].degree;
        ++q->qvx[d].degree;
        q->qvx[cc].complix = n;
    }
    kvqms_complix_quality(w, c);
    kvqms_complix_quality(w, n);
}
