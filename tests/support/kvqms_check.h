// Checks of the quadrilateral mesher's complix mesh `cx` held in a workspace:
// live complixes counter-clockwise with distinct vertices, `adj` symmetric
// across the same two vertices, the `mid` slots of both copies of an edge
// equal, `degree` equal to the walk around the vertex, and every vertex of a
// live inside complix held by a live complix that contains it.  Failures are
// GoogleTest failures.  Also the measures of a finished mesh.
#ifndef NORVANE_TESTS_SUPPORT_KVQMS_CHECK_H
#define NORVANE_TESTS_SUPPORT_KVQMS_CHECK_H

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "domainmesh/kvtms.h"

namespace nvtest {

inline bool kvqms_inside(const tvw *w, const kvqms_complix &c) { return c.ref >= 1 && c.ref <= w->msh->nsd; }

// Twice the signed area of a complix in (u, v).
inline double kvqms_area2(const kvqms_share *q, const kvqms_complix &c)
{
    double a = 0;
    for (int32_t k = 0; k < c.nvert; ++k) {
        const kvqms_vertex &p = q->qvx[c.v[k]], &n = q->qvx[c.v[(k + 1) % c.nvert]];
        a += p.u * n.v - n.u * p.v;
    }
    return a;
}

// `live`: whether complix c counts (s = 1 during the topology optimisation;
// all of them otherwise).  `degrees`: compare the stored degrees.
inline void kvqms_check_complixes(tvw *w, bool use_live, bool degrees)
{
    kvqms_share *q = kvqms_share_of(w);
    const kvtms_msh *m = w->msh;
    auto live = [&](int32_t c) { return c >= 1 && c <= q->ncx && (!use_live || q->cx[c].s == 1); };
    for (int32_t c = 1; c <= q->ncx; ++c) {
        if (!live(c)) continue;
        const kvqms_complix &x = q->cx[c];
        ASSERT_TRUE(x.nvert == 3 || x.nvert == 4) << "complix " << c;
        for (int32_t k = 0; k < x.nvert; ++k) {
            ASSERT_TRUE(x.v[k] >= 1 && x.v[k] <= m->nv) << "complix " << c;
            for (int32_t j = 0; j < k; ++j) {
                ASSERT_NE(x.v[j], x.v[k]) << "complix " << c;
            }
        }
        if (x.degenerate == 0 && kvqms_inside(w, x)) {
            EXPECT_GT(kvqms_area2(q, x), 0.0) << "complix " << c;
        }
        for (int32_t k = 0; k < x.nvert; ++k) {
            const int32_t n = x.adj[k];
            if (n == 0) continue;
            ASSERT_TRUE(live(n)) << "complix " << c << " edge " << k << " -> " << n;
            const kvqms_complix &y = q->cx[n];
            const int32_t a = x.v[k], b = x.v[(k + 1) % x.nvert];
            int32_t back = -1;
            for (int32_t j = 0; j < y.nvert; ++j)
                if (y.v[j] == b && y.v[(j + 1) % y.nvert] == a) back = j;
            ASSERT_GE(back, 0) << "complix " << c << " edge " << k << ": neighbour " << n << " lacks the edge";
            EXPECT_EQ(y.adj[back], c) << "complix " << c << " edge " << k;
            EXPECT_EQ(y.mid[back], x.mid[k]) << "complix " << c << " edge " << k;
        }
    }
    for (int32_t v = 1; v <= m->nv; ++v) {
        const kvqms_vertex &p = q->qvx[v];
        if (p.complix <= 0) continue;
        ASSERT_TRUE(live(p.complix)) << "vertex " << v;
        const kvqms_complix &x = q->cx[p.complix];
        bool holds = false;
        for (int32_t k = 0; k < x.nvert; ++k) holds = holds || x.v[k] == v;
        EXPECT_TRUE(holds) << "vertex " << v << " complix " << p.complix;
        if (degrees && v <= m->nv - 4) {
            int32_t nq = 0, nt = 0;
            kvqms_complix_degree_at(w, v, &nq, &nt);
            EXPECT_EQ(p.degree, nq + nt) << "vertex " << v;
        }
    }
    // every vertex of a live inside complix is held, not removed
    for (int32_t c = 1; c <= q->ncx; ++c) {
        if (!live(c) || !kvqms_inside(w, q->cx[c])) continue;
        for (int32_t k = 0; k < q->cx[c].nvert; ++k) {
            EXPECT_GT(q->qvx[q->cx[c].v[k]].complix, 0) << "complix " << c << " vertex " << q->cx[c].v[k];
        }
    }
}

// Figures of a finished quad-dominant mesh.
struct kvqms_figures {
    int32_t quadrangles = 0, triangles = 0, nulls = 0;
    double quality_min = 1.0, quality_mean = 0.0;
    double valence4_share = 0.0;  // of the interior vertices
    double unit_edge_share = 0.0; // edges with a length in [1/sqrt 2, sqrt 2]
    double area = 0.0;            // of the inside complixes
    double quad_share() const
    {
        return quadrangles + triangles > 0 ? static_cast<double>(quadrangles) / (quadrangles + triangles) : 0.0;
    }
};

inline kvqms_figures kvqms_measure(tvw *w, bool use_live = false)
{
    kvqms_share *q = kvqms_share_of(w);
    const kvtms_msh *m = w->msh;
    kvqms_figures f;
    double sum = 0;
    int64_t edges = 0, unit = 0;
    for (int32_t c = 1; c <= q->ncx; ++c) {
        const kvqms_complix &x = q->cx[c];
        if (!kvqms_inside(w, x) || (use_live && x.s != 1)) continue;
        (x.nvert == 4 ? f.quadrangles : f.triangles)++;
        kvqms_complix_quality(w, c);
        f.quality_min = std::min(f.quality_min, x.quality);
        sum += x.quality;
        if (x.quality <= 0.0) ++f.nulls;
        f.area += 0.5 * kvqms_area2(q, x);
        for (int32_t k = 0; k < x.nvert; ++k) {
            const int32_t a = x.v[k], b = x.v[(k + 1) % x.nvert];
            const bool other_inside = x.adj[k] != 0 && kvqms_inside(w, q->cx[x.adj[k]]);
            if (other_inside && a > b) continue;  // counted from the other side
            ++edges;
            const double l = kvqms_edge_length(w, &q->qvx[a], &q->qvx[b]);
            if (l >= 1.0 / std::sqrt(2.0) && l <= std::sqrt(2.0)) ++unit;
        }
    }
    const int32_t n = f.quadrangles + f.triangles;
    f.quality_mean = n > 0 ? sum / n : 0.0;
    f.unit_edge_share = edges > 0 ? static_cast<double>(unit) / edges : 0.0;
    int64_t interior = 0, four = 0;
    for (int32_t v = m->nbv + 1; v <= m->nv - 4; ++v) {
        if (q->qvx[v].complix <= 0) continue;
        int32_t nq = 0, nt = 0;
        kvqms_complix_degree_at(w, v, &nq, &nt);
        ++interior;
        four += nq + nt == 4;
    }
    f.valence4_share = interior > 0 ? static_cast<double>(four) / interior : 0.0;
    return f;
}

}  // namespace nvtest

#endif
