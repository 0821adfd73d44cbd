// The quadrilateral mesher's all-quadrangle subdivision on triangle meshes of
// simple domains with three-node boundary edges: four children per
// quadrangle and three per triangle, the exterior split by its marked edges,
// complete neighbours over the whole box, the boundary's own middle nodes
// and no other node on a boundary edge; then whole "q1.1" runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "driver/face_setup.h"
#include "support/face_stage_fixture.h"
#include "support/kvqms_bis_check.h"
#include "support/kvqms_check.h"
#include "support/kvtms_fixture.h"
#include "support/models.h"
#include "support/test_util.h"

namespace {

using nvtest::kvtms_domain;
using nvtest::with_middle_nodes;

// Meshes simple domains whose boundary edges carry middle nodes, splits the resulting complixes
// into quadrangles and checks the outcome by counts, areas, neighbours and vertex links. One group
// of checks runs the stages one at a time and stops right after the subdivision, while the
// exterior up to the box is still there; another makes the whole run, after which only inside
// quadrangles remain. The boundary edges of the domain serve as the reference in both. Further
// tests let allocations fail one by one and repeat the checks on a cylinder face whose sizes come
// from the process.
kvtms_domain square(double h) { return with_middle_nodes(nvtest::square_domain(h)); }
kvtms_domain square_with_hole(double h) { return with_middle_nodes(nvtest::square_with_hole_domain(h)); }
kvtms_domain l_shape(double h) { return with_middle_nodes(nvtest::l_shape_domain(h)); }

// The square with a triangular hole of three edges: the hole is one exterior
// triangle whose three edges carry middle nodes.
kvtms_domain square_with_triangle_hole(double h)
{
    // The square already has its middle nodes at this point, so the hole's edges must bring their
    // own as the fourth entry. The first one, between (0.3, 0.3) and (0.5, 0.7), gets its node at
    // (0.4, 0.5).
    kvtms_domain d = square(h);
    const double c[3][2] = {{0.3, 0.3}, {0.5, 0.7}, {0.7, 0.3}};  // clockwise
    int32_t corner[3], middle[3];
    for (int k = 0; k < 3; ++k) corner[k] = d.point(c[k][0], c[k][1]);
    for (int k = 0; k < 3; ++k)
        middle[k] = d.point(0.5 * (c[k][0] + c[(k + 1) % 3][0]), 0.5 * (c[k][1] + c[(k + 1) % 3][1]));
    for (int k = 0; k < 3; ++k) d.edges.push_back({corner[k], corner[(k + 1) % 3], 1, middle[k]});
    return d;
}

// Sums the signed area under the two halves of each edge, so a middle node off the chord counts as
// well. Counterclockwise loops add and clockwise ones subtract: the triangular hole contributes
// -0.08. Every edge needs a middle node, since the one-based number is turned into an index
// without a test for 0.
double domain_area(const kvtms_domain &d)
{
    double area = 0;
    for (const auto &e : d.edges) {
        const size_t a = static_cast<size_t>(e.a - 1), b = static_cast<size_t>(e.b - 1),
                     m = static_cast<size_t>(e.mid - 1);
        area += 0.5 * (d.u[a] * d.v[m] - d.u[m] * d.v[a]) + 0.5 * (d.u[m] * d.v[b] - d.u[b] * d.v[m]);
    }
    return area;
}

struct subdivision_case {
    const char *name;
    kvtms_domain (*domain)(double h);
    double h;
};

class kvqms_subdivision : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<subdivision_case> {
protected:
    void triangle_mesh(const kvtms_domain &d, double h)
    {
        // The element name is set before loading and meshing so that both the triangle mesher and
        // the arrays allocated after it see the same choice.
        std::snprintf(w->env.element, sizeof w->env.element, "%s", "q1.1");
        std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "%s", "q1.1");
        load(d, h);
        kvtms_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_alloc_arrays(w, msh()->nv, msh()->nt);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
    // Whether a is one of the four box corners while they are in the mesh.
    bool box_corner(int32_t a) const { return a >= msh()->quad.nv_read - 3 && a <= msh()->quad.nv_read; }
};

TEST_P(kvqms_subdivision, quadrangles_give_four_triangles_three_and_the_box_stays_covered)
{
    const subdivision_case &c = GetParam();
    const kvtms_domain d = c.domain(c.h);
    ASSERT_NO_FATAL_FAILURE(triangle_mesh(d, c.h));
    kvqms_initialization(w);
    for (auto stage : {kvqms_read_data, kvqms_edge_definition, kvqms_q1_generation, kvqms_q1_optimization}) {
        stage(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
    kvqms_share *q = kvqms_share_of(w);
    std::set<std::pair<int32_t, int32_t>> boundary;
    // Stored with the smaller number first, so an edge is found whichever way a complix runs along
    // it.
    for (const auto &e : d.edges) boundary.insert({std::min(e.a, e.b), std::max(e.a, e.b)});
    int32_t quadrangles = 0, triangles = 0, free_edges = 0;
    for (int32_t k = 1; k <= q->ncx; ++k) {
        const kvqms_complix &x = q->cx[k];
        if (!nvtest::kvqms_inside(w, x)) continue;
        (x.nvert == 4 ? quadrangles : triangles)++;
        for (int32_t j = 0; j < x.nvert; ++j) {
            const int32_t a = x.v[j], b = x.v[(j + 1) % x.nvert];
            if (boundary.count({std::min(a, b), std::max(a, b)})) continue;
            // The two inside complixes at such an edge run along it in opposite directions, so
            // exactly one of them sees a < b.
            free_edges += a < b ? 1 : 0;  // an inside edge, counted from one side
        }
    }
    // Taken just before the split so that the difference gives the new nodes. One quadrangle and
    // one triangle sharing an edge would add 1 + 2 = 3 nodes, the middle of the shared edge and
    // two centres, and give 4 + 3 = 7 children.
    const int32_t nv = msh()->nv;
    kvqms_complix_bis_setting(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;

    // One new node per inside edge off the boundary and one per inside complix.
    EXPECT_EQ(msh()->nv - nv, free_edges + quadrangles + triangles);
    int32_t inside = 0, exterior = 0, expected_exterior = 0, three_marked = 0;
    for (int32_t b = 1; b <= q->ncbx; ++b) (nvtest::kvqms_inside(w, q->cbx[b]) ? inside : exterior)++;
    for (int32_t k = 1; k <= q->ncx; ++k) {
        const kvqms_complix &x = q->cx[k];
        if (nvtest::kvqms_inside(w, x)) continue;
        // An exterior complix is a triangle here, and an edge it shares with the inside carries a
        // middle node. Each marked edge adds one piece: with none marked it stays whole, with all
        // three it gives four.
        const int32_t marked = (x.mid[0] != 0) + (x.mid[1] != 0) + (x.mid[2] != 0);
        expected_exterior += 1 + marked;
        three_marked += marked == 3;
    }
    // Only the triangular hole is enclosed by three boundary edges, so the case is recognised by
    // its domain function.
    EXPECT_EQ(three_marked, c.domain == square_with_triangle_hole ? 1 : 0);
    EXPECT_EQ(inside, 4 * quadrangles + 3 * triangles);
    EXPECT_EQ(exterior, expected_exterior);
    // The predicate picks out the outer edges of the mesh under test. While the exterior is
    // present these run between two box corners; after a whole run they are the halves of the
    // domain's boundary edges.
    ASSERT_NO_FATAL_FAILURE(
        nvtest::kvqms_check_bis(w, [&](int32_t a, int32_t b) { return box_corner(a) && box_corner(b); }));
    EXPECT_NEAR(nvtest::kvqms_bis_area(w), domain_area(d), 1e-9);

    // Each boundary edge is cut at its own middle node, on both sides.
    std::set<std::pair<int32_t, int32_t>> directed;
    // Collects the edges with their direction, inside and exterior alike. A half edge found both
    // ways shows that the two sides were cut at the same node.
    for (int32_t b = 1; b <= q->ncbx; ++b)
        for (int32_t k = 0; k < q->cbx[b].nvert; ++k)
            directed.insert({q->cbx[b].v[k], q->cbx[b].v[(k + 1) % q->cbx[b].nvert]});
    for (const auto &e : d.edges) {
        for (const auto &half : {std::make_pair(e.a, e.mid), std::make_pair(e.mid, e.b)}) {
            EXPECT_TRUE(directed.count(half) && directed.count({half.second, half.first}))
                << "boundary edge " << e.a << "-" << e.mid << "-" << e.b;
        }
    }
    // The children meet at the centre, the mean of the corners when the
    // middle nodes are straight; every vertex names a bis complix holding it.
    for (int32_t k = 1; k <= q->ncx; ++k) {
        const kvqms_complix &x = q->cx[k];
        if (!nvtest::kvqms_inside(w, x)) continue;
        // Child j starts at corner j of its parent and has the common centre as its third vertex,
        // so the first child is enough to find the centre.
        const int32_t centre = q->cbx[x.child[0]].v[2];
        double mean[2] = {0, 0};
        for (int32_t j = 0; j < x.nvert; ++j) {
            EXPECT_EQ(q->cbx[x.child[j]].v[0], x.v[j]);
            EXPECT_EQ(q->cbx[x.child[j]].v[2], centre);
            mean[0] += q->qvx[x.v[j]].u / x.nvert;
            mean[1] += q->qvx[x.v[j]].v / x.nvert;
        }
        EXPECT_NEAR(q->qvx[centre].u, mean[0], 1e-12);
        EXPECT_NEAR(q->qvx[centre].v, mean[1], 1e-12);
    }
    for (int32_t b = 1; b <= q->ncbx; ++b) {
        const kvqms_complix &x = q->cbx[b];
        if (!nvtest::kvqms_inside(w, x)) continue;
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t holder = q->qvx[x.v[k]].complix;
            // The range check is fatal because the number is used as an index on the next line.
            ASSERT_TRUE(holder >= 1 && holder <= q->ncbx) << "vertex " << x.v[k];
            const kvqms_complix &y = q->cbx[holder];
            EXPECT_TRUE(y.v[0] == x.v[k] || y.v[1] == x.v[k] || y.v[2] == x.v[k] || y.v[3] == x.v[k]);
        }
    }
}

TEST_P(kvqms_subdivision, a_run_gives_quadrangles_only_without_the_box)
{
    const subdivision_case &c = GetParam();
    const kvtms_domain d = c.domain(c.h);
    ASSERT_NO_FATAL_FAILURE(triangle_mesh(d, c.h));
    // Read before the run, which changes the vertex count, so that the loop over the boundary
    // vertices covers the original ones.
    const int32_t nbv = msh()->nbv;
    kvqms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvqms_share *q = kvqms_share_of(w);
    std::set<std::pair<int32_t, int32_t>> halves;
    for (const auto &e : d.edges) {
        // Direction matters here: with the exterior gone, only the inside quadrangle still runs
        // along a half edge, in the order of the domain's loop.
        halves.insert({e.a, e.mid});
        halves.insert({e.mid, e.b});
    }
    for (int32_t b = 1; b <= q->ncbx; ++b) EXPECT_TRUE(nvtest::kvqms_inside(w, q->cbx[b])) << b;
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_bis(w, [&](int32_t a, int32_t b) { return halves.count({a, b}) > 0; }));
    EXPECT_NEAR(nvtest::kvqms_bis_area(w), domain_area(d), 1e-9);
    // The boundary vertices keep their numbers and places.
    for (int32_t k = 1; k <= nbv; ++k) {
        // Exact equality, since boundary vertices must be carried through unchanged. The domain's
        // arrays start at 0 and the mesher's at 1.
        EXPECT_EQ(q->qvx[k].u, d.u[static_cast<size_t>(k - 1)]) << k;
        EXPECT_EQ(q->qvx[k].v, d.v[static_cast<size_t>(k - 1)]) << k;
    }
    // The result keeps the halved sizes: its metric is that of h / 2.
    EXPECT_NEAR(q->qvx[1].m11 * c.h * c.h, 4.0, 1e-9);
    // Quality and edge lengths, in the result's metric (the halved sizes).
    double q_min = 1.0, q_sum = 0.0;
    int64_t edges = 0, unit = 0;
    for (int32_t b = 1; b <= q->ncbx; ++b) {
        kvqms_complix_bis_quality(w, b);
        q_min = std::min(q_min, q->cbx[b].quality);
        q_sum += q->cbx[b].quality;
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t a = q->cbx[b].v[k], e = q->cbx[b].v[(k + 1) % 4];
            // An edge between two quadrangles is counted from the side where its first number is
            // the smaller. An edge without a neighbour has only one side and is always counted.
            if (q->cbx[b].adj[k] != 0 && a > e) continue;
            ++edges;
            const double l = kvqms_edge_length(w, &q->qvx[a], &q->qvx[e]);
            // A length counts as unit within a factor of sqrt(2) either way, from about 0.707 to
            // 1.414.
            unit += l >= 1.0 / std::sqrt(2.0) && l <= std::sqrt(2.0);
        }
    }
    EXPECT_GT(q_min, 0.0);
    EXPECT_GT(static_cast<double>(unit) / edges, 0.8);
    std::printf("%s q1.1: %d quadrangles, quality min %.3f mean %.3f, unit edges %.3f\n", c.name, q->ncbx, q_min,
                q_sum / q->ncbx, static_cast<double>(unit) / edges);
}

// Every allocation of a run that fails ends it with code 2; without a
// failure the run succeeds.
TEST_F(kvqms_subdivision, an_allocation_failure_ends_the_run_with_code_2)
{
    const kvtms_domain d = square(0.1);
    int64_t met = 0;
    for (int64_t n = 1; n < 100; ++n) {
        tvw_clear_error(w);
        // The triangle mesh is rebuilt in each round because the previous run used it up or broke
        // off in the middle. It comes before the failure is armed, so only allocations of the
        // quadrilateral run can be hit.
        ASSERT_NO_FATAL_FAILURE(triangle_mesh(d, 0.1));
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        kvqms_mesh(w);
        // Read before the hook is reset. When no failure was met, n has passed the last allocation
        // of the run and the loop can end.
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(w->err.status, 0) << w->err.text;
            EXPECT_GT(msh()->quad.ncbx, 0);
            break;
        }
        ++met;
        EXPECT_EQ(w->err.status, 2) << w->err.text;
    }
    // Makes sure at least one allocation was really made to fail, as the loop could otherwise end
    // in its first round.
    EXPECT_GE(met, 1);
}

INSTANTIATE_TEST_SUITE_P(domains, kvqms_subdivision,
                         ::testing::Values(subdivision_case{"square", square, 0.05},
                                           subdivision_case{"square_with_hole", square_with_hole, 0.05},
                                           subdivision_case{"l_shape", l_shape, 0.05},
                                           subdivision_case{"triangle_hole", square_with_triangle_hole, 0.05}),
                         [](const ::testing::TestParamInfo<subdivision_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- A face of the process, sizes from the size function ------------------------------

struct face_host : nvtest::kvtms_host {
    ~face_host()
    {
        if (!w) return;
        // The process belongs to the stage fixture and is only lent to this workspace, so it is
        // detached before the workspace is freed.
        w->process = nullptr;
        tvw_free(w);
    }
};

norvane_cad *quarter_cylinder(norvane_context *context, const nvtest::model_options &options)
{
    // The angle is pi / 2, a quarter turn.
    return nvtest::make_cylinder_patch(context, 1.0, 1.5707963267948966, options);
}

class kvqms_subdivision_on_a_face : public nvtest::face_stage_fixture {};

// With the size function the new nodes take the mean size of their parents
// and the metric of the surface there; the run gives quadrangles only.
TEST_F(kvqms_subdivision_on_a_face, new_nodes_take_the_size_function_of_the_surface)
{
    const double h = 0.1;
    ASSERT_NO_FATAL_FAILURE(mesh_model(quarter_cylinder, h));
    process_face *f = face(0);
    // The boundary nodes and segments read below come from this step, so it has to succeed first.
    ASSERT_EQ(face_prepare_boundary(f), 0);
    kvtms_domain d;
    const int32_t n = f->mesh_store.boundary_node_count;
    for (int32_t i = 0; i < n; ++i) d.point(f->mesh_store.nodes[2 * i], f->mesh_store.nodes[2 * i + 1]);
    ASSERT_EQ(face_for_each_boundary_segment(f,
                                             [&](int32_t a, int32_t b, const process_face_edge *) {
                                                 // The face store numbers its nodes from 0 and the
                                                 // domain from 1.
                                                 d.edges.push_back({a + 1, b + 1, 1});
                                                 return 0;
                                             }),
              0);
    // Segments are joined two by two, the node they share becoming the middle one. That needs an
    // even count and, in each pair, a second segment that starts where the first ends.
    ASSERT_EQ(d.edges.size() % 2, 0u);
    for (size_t k = 0; k < d.edges.size(); k += 2) ASSERT_EQ(d.edges[k].b, d.edges[k + 1].a);
    d = with_middle_nodes(d);
    d.fit_box();
    face_host host;
    host.make(20000);
    tvw *w = host.w;
    // Attaching the process lets the mesher take sizes and metrics from the face instead of from
    // the loaded values alone.
    w->process = process();
    w->process_mode = 1;
    w->env.is = 0;
    w->env.metric_flag = 1;
    w->env.geom_flag = 2;
    w->env.interpol_flag = 0;
    w->env.bg = 0;
    std::snprintf(w->env.element, sizeof(w->env.element), "%s", "q1.1");
    std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "%s", "q1.1");
    const double metric[3] = {1 / (h * h), 0.0, 1 / (h * h)};
    host.load(d, h, metric);
    kvtms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvqms_alloc_arrays(w, w->msh->nv, w->msh->nt);
    kvqms_initialization(w);
    for (auto stage : {kvqms_read_data, kvqms_edge_definition, kvqms_q1_generation, kvqms_q1_optimization}) {
        stage(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
    kvqms_share *q = kvqms_share_of(w);
    // Middle nodes numbered up to here are the boundary's own and keep their given sizes; the loop
    // below skips them and tests only the new ones.
    const int32_t nv = w->msh->nv;
    kvqms_complix_bis_setting(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // A middle node's size is the mean of its edge's ends; its metric is the
    // surface's for that size at its place.
    int32_t checked = 0;
    for (int32_t c = 1; c <= q->ncx; ++c) {
        const kvqms_complix &x = q->cx[c];
        if (!nvtest::kvqms_inside(w, x)) continue;
        for (int32_t k = 0; k < x.nvert; ++k) {
            const int32_t m = x.mid[k];
            if (m <= nv) continue;
            const kvqms_vertex &a = q->qvx[x.v[k]], &b = q->qvx[x.v[(k + 1) % x.nvert]], &node = q->qvx[m];
            EXPECT_NEAR(node.h, 0.5 * (a.h + b.h), 1e-12 * node.h) << "node " << m;
            const double uv[2] = {node.u, node.v};
            // The expected metric is computed afresh from the node's own place and stored size, so
            // a metric merely averaged from the two ends would not pass on a surface where the two
            // differ.
            kvqms_metric expected{};
            ASSERT_EQ(kvqms_size_metric(w, uv, node.h, &expected), 0);
            EXPECT_NEAR(node.m11, expected.m11, 1e-9 * expected.m11) << "node " << m;
            EXPECT_NEAR(node.m22, expected.m22, 1e-9 * expected.m22) << "node " << m;
            ++checked;
        }
    }
    // Guards against a loop that skipped every node and so proved nothing.
    EXPECT_GT(checked, 0);
    tvw_clear_error(w);
    // The first half left the mesh subdivided, so the domain is loaded and triangulated again
    // before the whole run.
    host.load(d, h, metric);
    kvtms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvqms_alloc_arrays(w, w->msh->nv, w->msh->nt);
    kvqms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    std::set<std::pair<int32_t, int32_t>> halves;
    for (const auto &e : d.edges) {
        halves.insert({e.a, e.mid});
        halves.insert({e.mid, e.b});
    }
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_bis(w, [&](int32_t a, int32_t b) { return halves.count({a, b}) > 0; }));
    // The face fills its whole parameter rectangle, so the quadrangles must add up to the area of
    // the domain's extents.
    EXPECT_NEAR(nvtest::kvqms_bis_area(w), (d.umax - d.umin) * (d.vmax - d.vmin), 1e-9);
}

}  // namespace
