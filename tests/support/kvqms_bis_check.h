// Checks of the quadrilateral mesher's all-quadrangle ("bis") mesh `cbx`:
// every bis complix has distinct vertices in range, the inside ones are
// counter-clockwise quadrangles of positive quality, the exterior ones
// triangles; `adj` is symmetric across the same two vertices, and a missing
// neighbour is allowed only where `open_edge` says so.  Failures are
// GoogleTest failures.
#ifndef NORVANE_TESTS_SUPPORT_KVQMS_BIS_CHECK_H
#define NORVANE_TESTS_SUPPORT_KVQMS_BIS_CHECK_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "domainmesh/kvtms.h"
#include "support/kvqms_check.h"
#include "support/kvtms_fixture.h"

namespace nvtest {

// Consecutive pairs of edges of a domain become one three-node edge, the
// shared point its middle node (every loop has an even number of edges).
inline kvtms_domain with_middle_nodes(kvtms_domain d)
{
    std::vector<kvtms_domain::edge> edges;
    for (size_t k = 0; k + 1 < d.edges.size(); k += 2)
        edges.push_back({d.edges[k].a, d.edges[k + 1].b, d.edges[k].ref, d.edges[k].b});
    d.edges = edges;
    return d;
}

inline void kvqms_check_bis(tvw *w, const std::function<bool(int32_t a, int32_t b)> &open_edge)
{
    kvqms_share *q = kvqms_share_of(w);
    const kvtms_msh *m = w->msh;
    std::map<std::pair<int32_t, int32_t>, int32_t> directed;
    for (int32_t c = 1; c <= q->ncbx; ++c) {
        const kvqms_complix &x = q->cbx[c];
        const bool in = kvqms_inside(w, x);
        ASSERT_EQ(x.nvert, in ? 4 : 3) << "bis complix " << c;
        for (int32_t k = 0; k < x.nvert; ++k) {
            ASSERT_TRUE(x.v[k] >= 1 && x.v[k] <= m->nv) << "bis complix " << c;
            for (int32_t j = 0; j < k; ++j) ASSERT_NE(x.v[j], x.v[k]) << "bis complix " << c;
            const auto edge = std::make_pair(x.v[k], x.v[(k + 1) % x.nvert]);
            ASSERT_EQ(directed.count(edge), 0u) << "edge " << edge.first << "-" << edge.second << " twice";
            directed[edge] = c;
        }
        EXPECT_GT(kvqms_area2(q, x), 0.0) << "bis complix " << c;
        if (in) {
            kvqms_complix_bis_quality(w, c);
            EXPECT_GT(q->cbx[c].quality, 0.0) << "bis complix " << c;
        }
    }
    for (int32_t c = 1; c <= q->ncbx; ++c) {
        const kvqms_complix &x = q->cbx[c];
        for (int32_t k = 0; k < x.nvert; ++k) {
            const int32_t a = x.v[k], b = x.v[(k + 1) % x.nvert];
            const auto back = directed.find({b, a});
            if (x.adj[k] == 0) {
                EXPECT_TRUE(open_edge(a, b)) << "bis complix " << c << " edge " << a << "-" << b << " has no neighbour";
                EXPECT_TRUE(back == directed.end()) << "bis complix " << c << " edge " << a << "-" << b;
                continue;
            }
            ASSERT_TRUE(back != directed.end()) << "bis complix " << c << " edge " << a << "-" << b;
            EXPECT_EQ(x.adj[k], back->second) << "bis complix " << c << " edge " << a << "-" << b;
        }
    }
}

// The area of the inside bis complixes.
inline double kvqms_bis_area(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    double area = 0;
    for (int32_t c = 1; c <= q->ncbx; ++c)
        if (kvqms_inside(w, q->cbx[c])) area += 0.5 * kvqms_area2(q, q->cbx[c]);
    return area;
}

}  // namespace nvtest

#endif
