// The quadrilateral mesher's quadratic result "q2.0": one mid-node per edge
// of the quad-dominant mesh, the boundary edges' own middle nodes on the
// boundary, new vertices at the straight midpoints inside, shared by the two
// complixes across an edge.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_output.h"
#include "support/kvqms_check.h"
#include "support/kvqms_fixture.h"
#include "support/kvtms_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::kvtms_domain;

struct kvqms_quadratic : nvtest::kvtms_workspace {
    // The triangle mesh of d for `element`, with the mesher's arrays.
    void triangle_mesh(const kvtms_domain &d, double h, const char *element)
    {
        std::snprintf(w->env.element, sizeof(w->env.element), "%s", element);
        std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "%s", element);
        load(d, h);
        kvtms_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_alloc_arrays(w, msh()->nv, msh()->nt);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
};

using edge_key = std::pair<int32_t, int32_t>;
edge_key key(int32_t a, int32_t b) { return a < b ? edge_key{a, b} : edge_key{b, a}; }

// Every edge of an inside complix of `mesh` has one mid-node, the same
// wherever the edge appears and different from every other edge's; a
// boundary edge (or half edge) has the node of the boundary discretisation,
// any other edge a vertex above `first_new` at its midpoint.  An exterior
// complix has a mid-node only on its edges shared with an inside one.
// Returns the number of edges of the inside complixes.
int32_t expect_mid_nodes(tvw *w, const kvqms_complix *mesh, int32_t count, const std::map<edge_key, int32_t> &boundary,
                         int32_t first_new)
{
    const kvtms_msh *m = w->msh;
    const kvqms_share *q = &m->quad;
    std::map<edge_key, int32_t> mids;
    std::set<int32_t> used;
    for (int32_t c = 1; c <= count; ++c) {
        const kvqms_complix &x = mesh[c];
        const bool in = nvtest::kvqms_inside(w, x);
        for (int32_t k = 0; k < x.nvert; ++k) {
            const int32_t a = x.v[k], b = x.v[(k + 1) % x.nvert], mid = x.mid[k];
            const bool by_inside = x.adj[k] != 0 && nvtest::kvqms_inside(w, mesh[x.adj[k]]);
            if (!in && !by_inside) {
                EXPECT_EQ(mid, 0) << "exterior complix " << c << " edge " << k;
                continue;
            }
            EXPECT_GE(mid, 1) << "complix " << c << " edge " << k;
            EXPECT_LE(mid, m->nv) << "complix " << c << " edge " << k;
            const auto found = mids.find(key(a, b));
            if (found != mids.end()) {
                EXPECT_EQ(found->second, mid) << "complix " << c << " edge " << k;
                continue;
            }
            mids[key(a, b)] = mid;
            EXPECT_TRUE(used.insert(mid).second) << "mid-node " << mid << " on two edges";
            const auto on_boundary = boundary.find(key(a, b));
            if (on_boundary != boundary.end()) {
                EXPECT_EQ(mid, on_boundary->second) << "boundary edge " << a << "-" << b;
                continue;
            }
            EXPECT_GT(mid, first_new) << "inner edge " << a << "-" << b;
            const kvqms_vertex &p = q->qvx[mid], &pa = q->qvx[a], &pb = q->qvx[b];
            EXPECT_EQ(p.u, (pa.u + pb.u) * 0.5);
            EXPECT_EQ(p.v, (pa.v + pb.v) * 0.5);
            EXPECT_GE(p.m11, std::min(pa.m11, pb.m11) * (1 - 1e-12));
            EXPECT_LE(p.m11, std::max(pa.m11, pb.m11) * (1 + 1e-12));
        }
    }
    return static_cast<int32_t>(mids.size());
}

struct quadratic_case {
    const char *name;
    kvtms_domain (*domain)(double h);
    double h;
};

class kvqms_quadratic_domains : public kvqms_quadratic, public ::testing::WithParamInterface<quadratic_case> {};

TEST_P(kvqms_quadratic_domains, every_edge_gets_one_mid_node)
{
    const quadratic_case &c = GetParam();
    const kvtms_domain d = c.domain(c.h);
    ASSERT_NO_FATAL_FAILURE(triangle_mesh(d, c.h, "q2.0"));
    kvqms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, false, false));
    std::map<edge_key, int32_t> boundary;
    for (const auto &e : d.edges) boundary[key(e.a, e.b)] = e.mid;
    const kvqms_share *q = &msh()->quad;
    ASSERT_EQ(q->ncbx, 0);  // the bis mesh is not built
    const int32_t edges = expect_mid_nodes(w, q->cx, q->ncx, boundary, q->nv_read - 4);
    // the new vertices are the mid-nodes of the inner edges, the box corners stay last
    EXPECT_EQ(msh()->nv, q->nv_read + edges - static_cast<int32_t>(boundary.size()));
    for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(q->qvx[msh()->nv - 3 + k].complix, -1);
    const nvtest::kvqms_figures f = nvtest::kvqms_measure(w);
    EXPECT_EQ(f.nulls, 0);
    EXPECT_GT(f.quadrangles, 0);
    EXPECT_GT(f.triangles + f.quadrangles, 0);
    std::printf("%s q2.0: %d quadrangles, %d triangles, %d edges, %d vertices\n", c.name, f.quadrangles, f.triangles,
                edges, msh()->nv);
}

kvtms_domain l_shape_p2(double h)
{
    kvtms_domain d = nvtest::l_shape_domain(h);
    const int32_t n = static_cast<int32_t>(d.u.size());
    d.edges.clear();
    for (int32_t k = 1; k < n; k += 2) d.edges.push_back({k, k + 2 > n ? 1 : k + 2, 1, k + 1});
    return d;
}

INSTANTIATE_TEST_SUITE_P(domains, kvqms_quadratic_domains,
                         ::testing::Values(quadratic_case{"square", nvtest::square_p2_domain, 0.05},
                                           quadratic_case{"l_shape", l_shape_p2, 0.05},
                                           quadratic_case{"large_square", nvtest::square_p2_domain, 0.01}),
                         [](const ::testing::TestParamInfo<quadratic_case> &info) { return std::string(info.param.name); });

// Groups of four consecutive boundary segments of each loop become one
// five-node edge a, q1, mid, q3, b (every loop has a multiple of four).
struct five_node_domain {
    kvtms_domain d;
    std::vector<std::array<int32_t, 2>> quarters;  // q1, q3 of edge k
};

five_node_domain five_nodes(const kvtms_domain &from)
{
    five_node_domain f{from, {}};
    f.d.edges.clear();
    for (size_t k = 0; k + 3 < from.edges.size(); k += 4) {
        const auto &e = from.edges;
        f.d.edges.push_back({e[k].a, e[k + 3].b, e[k].ref, e[k + 1].b});
        f.quarters.push_back({e[k].b, e[k + 2].b});
    }
    return f;
}

struct bis_case {
    const char *name;
    kvtms_domain (*domain)(double h);
    double h;
};

class kvqms_quadratic_bis : public kvqms_quadratic, public ::testing::WithParamInterface<bis_case> {};

TEST_P(kvqms_quadratic_bis, the_all_quadrangle_mesh_gets_quarter_nodes_on_the_boundary_and_midpoints_inside)
{
    const bis_case &c = GetParam();
    const five_node_domain f = five_nodes(c.domain(c.h));
    std::snprintf(w->env.element, sizeof(w->env.element), "%s", "q2.1");
    std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "%s", "q2.1");
    load(f.d, c.h);
    for (size_t k = 0; k < f.quarters.size(); ++k) {
        msh()->ee[k + 1].q1 = f.quarters[k][0];
        msh()->ee[k + 1].q3 = f.quarters[k][1];
    }
    kvtms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvqms_alloc_arrays(w, msh()->nv, msh()->nt);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int32_t nbv = msh()->nbv;
    kvqms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const kvqms_share *q = &msh()->quad;
    std::map<edge_key, int32_t> halves;
    for (size_t k = 0; k < f.d.edges.size(); ++k) {
        const auto &e = f.d.edges[k];
        halves[key(e.a, e.mid)] = f.quarters[k][0];
        halves[key(e.mid, e.b)] = f.quarters[k][1];
    }
    for (int32_t b = 1; b <= q->ncbx; ++b) {
        ASSERT_TRUE(nvtest::kvqms_inside(w, q->cbx[b])) << b;
        ASSERT_EQ(q->cbx[b].nvert, 4) << b;
    }
    const int32_t edges = expect_mid_nodes(w, q->cbx, q->ncbx, halves, nbv);
    // no mid-node is a corner: the corners and the mid-nodes are distinct vertices
    std::set<int32_t> corners, mids;
    for (int32_t b = 1; b <= q->ncbx; ++b)
        for (int32_t k = 0; k < 4; ++k) {
            corners.insert(q->cbx[b].v[k]);
            mids.insert(q->cbx[b].mid[k]);
        }
    for (const int32_t mid : mids) EXPECT_EQ(corners.count(mid), 0u) << mid;
    EXPECT_EQ(static_cast<int32_t>(mids.size()), edges);
    EXPECT_GE(msh()->nv, static_cast<int32_t>(corners.size()) + edges);
    EXPECT_LT(msh()->nv, q->qvx_cap);
    std::printf("%s q2.1: %d quadrangles, %d edges, %d vertices (arrays for %lld)\n", c.name, q->ncbx, edges, msh()->nv,
                static_cast<long long>(q->qvx_cap));
}

INSTANTIATE_TEST_SUITE_P(domains, kvqms_quadratic_bis,
                         ::testing::Values(bis_case{"square", nvtest::square_domain, 0.05},
                                           bis_case{"square_with_hole", nvtest::square_with_hole_domain, 0.05},
                                           bis_case{"large_square", nvtest::square_domain, 0.0125}),
                         [](const ::testing::TestParamInfo<bis_case> &info) { return std::string(info.param.name); });

// A triangle gets three mid-nodes and a quadrangle four: the unit square cut
// into a quadrangle and two triangles by hand.
TEST_F(kvqms_quadratic, a_triangle_gets_three_mid_nodes_and_a_quadrangle_four)
{
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_load_result(*this, nvtest::kvqms_square_in_box(), "q2.0"));
    kvqms_initialization(w);
    kvqms_read_data(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvqms_share *q = &msh()->quad;
    // complix 1 the triangle 1 2 3, complix 2 the triangle 1 3 4, nothing around
    q->ncx = 2;
    q->cx[1] = kvqms_complix{{1, 2, 3, 0}, {0, 0, 2, 0}, 3, 1, 0, 1, 0, {}, {}, 1.0};
    q->cx[2] = kvqms_complix{{1, 3, 4, 0}, {1, 0, 0, 0}, 3, 1, 0, 1, 0, {}, {}, 1.0};
    q->qvx[1].complix = q->qvx[2].complix = q->qvx[3].complix = 1;
    q->qvx[4].complix = 2;
    q->nbe = 0;
    const int32_t nv = msh()->nv;
    kvqms_q2_generation(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(msh()->nv, nv + 5);  // the shared diagonal once
    EXPECT_EQ(q->cx[1].mid[2], q->cx[2].mid[0]);
    for (int32_t c = 1; c <= 2; ++c)
        for (int32_t k = 0; k < 3; ++k) EXPECT_GT(q->cx[c].mid[k], nv);
    EXPECT_EQ(q->cx[1].mid[3], 0);
    // a quadrangle: four, the vertex array growing when it is short
    q->ncx = 1;
    q->cx[1] = kvqms_complix{{1, 2, 3, 4}, {}, 4, 1, 0, 1, 0, {}, {}, 1.0};
    q->qvx[4].complix = 1;
    msh()->nv = nv;
    q->qvx_cap = nv + 2;
    norvane_alloc_test_fail_at(1, 0);
    kvqms_q2_generation(w);
    norvane_alloc_test_reset();
    EXPECT_EQ(w->err.status, 2);
    EXPECT_NE(std::string(w->err.text).find("malloc failed: tvw->msh.qvx"), std::string::npos) << w->err.text;
    EXPECT_EQ(msh()->nv, nv);
    tvw_clear_error(w);
    kvqms_q2_generation(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(msh()->nv, nv + 4);
    EXPECT_GE(q->qvx_cap, nv + 5);
    EXPECT_EQ(q->qvx[3].u, 1.0);
    EXPECT_EQ(q->qvx[nv + 1].u, 0.5);  // the middle of 1 -> 2
    // a complix that lacks the vertex it is looked up by: code 6
    q->nbe = 1;
    msh()->ee[1] = kvtms_edge{1, 2, 3, 0, 0, 1};
    q->cx[1].v[0] = 4;
    kvqms_q2_generation(w);
    EXPECT_EQ(w->err.status, 6);
    EXPECT_NE(std::string(w->err.text).find("Q_SearchVertex: error vertex adjacent 1"), std::string::npos);
}

}  // namespace
