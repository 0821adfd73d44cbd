// The local operators on quadratic elements: a swap or a collapse that
// would fold a quadratic element is refused where the linear one is made;
// the swapped triangles take the nodes of their sides; after a collapse
// the merged sides share one node, the nodes nobody names are gone, the
// nodes of sides on CAD edges lie on their curve again and a wire edge's
// node follows its edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/vec3.h"
#include "norvane/cad.h"
#include "postproc/mpp_collapse.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "postproc/mpp_quadratic.h"
#include "postproc/mpp_swap.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_quadratic_fixture.h"

namespace {

struct MppQuadraticLocal : nvtest::mpp_quadratic_fixture {
    nvtest::mpp_baseline base;
    double *xyz(uint32_t v) { return ctx->vertices[v - 1].xyz; }
    void linear()
    {
        for (int32_t e = 0; e < ctx->element_count; ++e) ctx->elements[e].flags &= ~MPP_QUADRATIC_ELEMENT;
        ctx->option_flags &= ~static_cast<uint32_t>(MPP_QUADRATIC_READY);
        ctx->element_order = 1;
    }
};

// A flat rhombus a b c d in the square, split along its long diagonal a-b:
// e1 = (a, b, c) above, e2 = (b, a, d) below.  Swapping to c-d gains
// quality.
struct MppQuadraticSwap : MppQuadraticLocal {
    uint32_t a = 0, b = 0, c = 0, d = 0, e1 = 0, e2 = 0;
    double cx = 0.5, cy = 0.65, dx = 0.5, dy = 0.35;  // c and d
    void SetUp() override
    {
        MppQuadraticLocal::SetUp();
        a = on_face(face, 0.2, 0.5), b = on_face(face, 0.8, 0.5), c = on_face(face, cx, cy), d = on_face(face, dx, dy);
        e1 = element_on(face, {a, b, c});
        e2 = element_on(face, {b, a, d});
        ASSERT_EQ(mpp_prepare_steps(ctx), 0);
        base = nvtest::mpp_snapshot(ctx);
        ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    }
    int32_t swap()
    {
        int32_t swapped = -1;
        EXPECT_EQ(mpp_try_swap_edge(ctx, e1, 1, 0, 0.9, 0.91, 1.01, 1.01, 0, 0.0, nullptr, &swapped, 0), 0);
        return swapped;
    }
};

TEST_F(MppQuadraticSwap, TheSwappedTrianglesTakeTheNodesOfTheirSides)
{
    const uint32_t ab = ctx->elements[e1 - 1].mid_nodes[0], bc = ctx->elements[e1 - 1].mid_nodes[1],
                   ca = ctx->elements[e1 - 1].mid_nodes[2];
    const uint32_t ad = ctx->elements[e2 - 1].mid_nodes[1], db = ctx->elements[e2 - 1].mid_nodes[2];
    // The old diagonal's node at the crossing of the diagonals is the
    // middle of c-d too: both new triangles are straight-sided.
    ASSERT_EQ(swap(), 1);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    const mpp_element &x = ctx->elements[e1 - 1], &y = ctx->elements[e2 - 1];
    EXPECT_EQ(std::vector<uint32_t>(x.vertices, x.vertices + 3), (std::vector<uint32_t>{a, d, c}));
    EXPECT_EQ(std::vector<uint32_t>(x.mid_nodes, x.mid_nodes + 3), (std::vector<uint32_t>{ad, ab, ca}));
    EXPECT_EQ(std::vector<uint32_t>(y.vertices, y.vertices + 3), (std::vector<uint32_t>{b, c, d}));
    EXPECT_EQ(std::vector<uint32_t>(y.mid_nodes, y.mid_nodes + 3), (std::vector<uint32_t>{bc, ab, db}));
    EXPECT_EQ(mpp_element_p2_check(ctx, e1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(mpp_element_p2_check(ctx, e2, nullptr, nullptr, nullptr), 0);
}

// c far above a-b and d just below: the diagonals cross at the middle of
// a-b, a fifth of the way from d to c.  The old diagonal's node (the middle
// of a-b) would be the new diagonal's node, too near d.
struct MppQuadraticSwapSkew : MppQuadraticSwap {
    void SetUp() override
    {
        cy = 0.9, dy = 0.4;
        MppQuadraticSwap::SetUp();
    }
};

TEST_F(MppQuadraticSwapSkew, ASwapThatWouldFoldANewTriangleIsRefused)
{
    const uint32_t ab = ctx->elements[e1 - 1].mid_nodes[0], ca = ctx->elements[e1 - 1].mid_nodes[2];
    const uint32_t ad = ctx->elements[e2 - 1].mid_nodes[1];
    ASSERT_EQ(mpp_element_p2_check(ctx, e1, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(mpp_element_p2_check(ctx, e2, nullptr, nullptr, nullptr), 0);
    const double *corners[3] = {xyz(a), xyz(d), xyz(c)}, *nodes[3] = {xyz(ad), xyz(ab), xyz(ca)};
    int corner = 0;
    double value = 0.0;
    ASSERT_EQ(mpp_p2_triangle_check(ctx, corners, nodes, &corner, &value, nullptr), 1.0);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    EXPECT_EQ(swap(), 0);
    EXPECT_TRUE(before == nvtest::mpp_state_bytes(ctx));
    // The linear swap of the same pair is made.
    linear();
    EXPECT_EQ(swap(), 1);
}

// The square's 4 x 4 grid with its nodes, vertex v = (0.5, 0.5) moved to
// (0.7, 0.5) first: the side from v to k = (0.75, 0.5) is short.
struct MppQuadraticCollapse : MppQuadraticLocal {
    uint32_t v = 0, k = 0;
    void short_side()
    {
        fill_square(4);
        v = grid_id(4, 2, 2), k = grid_id(4, 3, 2);
        xyz(v)[0] = 0.7;
        ctx->vertex_locations[ctx->vertices[v - 1].locations[0]].params[0] = 0.7;
        ASSERT_EQ(mpp_prepare(ctx), 0);
        base = nvtest::mpp_snapshot(ctx);
        ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    }
    int32_t test_collapse(double quality_ratio)
    {
        int32_t would = -1;
        EXPECT_EQ(mpp_collapse_edge(ctx, v, k, MPP_COLLAPSE_TEST, 0, 0, quality_ratio, nullptr, 1, 0, &would), 0);
        return would;
    }
    bool all_valid()
    {
        for (int32_t e = 1; e <= ctx->element_count; ++e)
            if (mpp_element_live(ctx->elements[e - 1]) && mpp_element_p2_check(ctx, static_cast<uint32_t>(e), nullptr, nullptr, nullptr))
                return false;
        return true;
    }
};

TEST_F(MppQuadraticCollapse, ACollapseThatWouldFoldAnElementAroundTheRemovedVertexIsRefused)
{
    short_side();
    ASSERT_EQ(test_collapse(0.01), 1);
    // A node of a side from v (not to a corner of the two triangles that
    // vanish) moved where its elements stay valid but one folds once v's
    // corner is at k.
    bool found = false;
    for (uint32_t w : {grid_id(4, 2, 3), grid_id(4, 1, 2), grid_id(4, 1, 1)}) {
        uint32_t node = 0;
        ASSERT_TRUE(mpp_find_mid_node(ctx, v, w, &node));
        const double start[3] = {xyz(node)[0], xyz(node)[1], 0.0};
        for (int i = 1; i <= 40 && !found; ++i)
            for (int dir = 0; dir < 8 && !found; ++dir) {
                const double angle = dir * 3.141592653589793 / 4, step = 0.005 * i;
                xyz(node)[0] = start[0] + step * std::cos(angle);
                xyz(node)[1] = start[1] + step * std::sin(angle);
                if (!all_valid()) continue;
                for (int32_t e = 1; e <= ctx->element_count && !found; ++e) {
                    const mpp_element &el = ctx->elements[e - 1];
                    // An element around v with none of the corners of the
                    // vanishing triangles keeps its nodes in the collapse.
                    auto holds = [&](uint32_t x) { return std::find(el.vertices, el.vertices + 3, x) != el.vertices + 3; };
                    found = holds(v) && !holds(k) && !holds(grid_id(4, 3, 3)) && !holds(grid_id(4, 2, 1)) &&
                            mpp_element_p2_check_with(ctx, static_cast<uint32_t>(e), v, xyz(k), nullptr, nullptr, nullptr);
                }
            }
        if (found) break;
        std::copy(start, start + 3, xyz(node));
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(test_collapse(0.01), 0);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    int32_t collapsed = 1;
    ASSERT_EQ(mpp_collapse_edge(ctx, v, k, MPP_COLLAPSE_CHECKED, 0, 0, 0.01, nullptr, 1, 0, &collapsed), 0);
    EXPECT_EQ(collapsed, 0);
    EXPECT_TRUE(before == nvtest::mpp_state_bytes(ctx));
    // Without a quality ratio the validity is not asked; linear, it is not
    // either.
    EXPECT_EQ(test_collapse(0.0), 1);
    linear();
    EXPECT_EQ(test_collapse(0.01), 1);
}

TEST_F(MppQuadraticCollapse, MergedSidesShareOneNodeAndTheNodesNobodyNamesGo)
{
    short_side();
    uint32_t vk = 0, merged = 0, kept = 0;
    ASSERT_TRUE(mpp_find_mid_node(ctx, v, k, &vk));
    // The side from v to (0.75, 0.75) merges into the one from k.
    const uint32_t x = grid_id(4, 3, 3);
    ASSERT_TRUE(mpp_find_mid_node(ctx, v, x, &merged));
    ASSERT_TRUE(mpp_find_mid_node(ctx, k, x, &kept));
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge(ctx, v, k, MPP_COLLAPSE_CHECKED, 0, 0, 0.01, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_TRUE(all_valid());
    EXPECT_FALSE(mpp_vertex_live(ctx->vertices[vk - 1]));
    EXPECT_FALSE(mpp_vertex_live(ctx->vertices[merged - 1]));
    uint32_t now = 0;
    ASSERT_TRUE(mpp_find_mid_node(ctx, k, x, &now));
    EXPECT_EQ(now, kept);
    // Every live quadratic node is named by a live element.
    std::vector<int> named(static_cast<size_t>(ctx->vertex_count) + 1, 0);
    for (int32_t e = 0; e < ctx->element_count; ++e) {
        const mpp_element &el = ctx->elements[e];
        if (!mpp_element_live(el)) continue;
        for (int c = 0; c < el.vertex_count; ++c) ++named[el.mid_nodes[c]];
    }
    for (int32_t n = 1; n <= ctx->vertex_count; ++n) {
        if ((ctx->vertices[n - 1].flags & MPP_QUADRATIC_NODE) && mpp_vertex_live(ctx->vertices[n - 1])) {
            EXPECT_GT(named[n], 0) << "node " << n;
        }
    }
}

TEST_F(MppQuadraticCollapse, AQuadrangleThatBecomesATriangleLosesItsCentreNode)
{
    // A row of two quadrangles; the collapse of their shared side's upper
    // end into its lower end makes both triangles.
    const uint32_t p0 = on_face(face, 0.1, 0.1), p1 = on_face(face, 0.4, 0.1), p2 = on_face(face, 0.7, 0.1),
                   q0 = on_face(face, 0.1, 0.4), q1 = on_face(face, 0.4, 0.4), q2 = on_face(face, 0.7, 0.4);
    const uint32_t left = element_on(face, {p0, p1, q1, q0}), right = element_on(face, {p1, p2, q2, q1});
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    const uint32_t centres[2] = {ctx->elements[left - 1].centre_node, ctx->elements[right - 1].centre_node};
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge(ctx, q1, p1, MPP_COLLAPSE_CHECKED, 0, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    for (uint32_t e : {left, right}) {
        EXPECT_EQ(ctx->elements[e - 1].vertex_count, 3);
        EXPECT_EQ(ctx->elements[e - 1].centre_node, 0u);
    }
    for (uint32_t g : centres) EXPECT_FALSE(mpp_vertex_live(ctx->vertices[g - 1]));
}

// On the default path's meshes.
struct MppQuadraticCollapseRun : nvtest::mpp_quadratic_run_fixture {
    void mesh(norvane_cad *cad, double h)
    {
        mesh_quadratic(cad, h);
        ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    }
    // A live mesh edge on a CAD edge (or a wire) and its ends.
    uint32_t edge_of_kind(uint8_t kind) const
    {
        for (int32_t e = 0; e < ctx->edge_count; ++e) {
            const mpp_edge &edge = ctx->edges[e];
            if (mpp_edge_live(edge) && edge.location_count == 1 && ctx->edge_locations[edge.locations[0]].kind == kind)
                return static_cast<uint32_t>(e + 1);
        }
        return 0;
    }
};

TEST_F(MppQuadraticCollapseRun, AfterACollapseAlongACircleTheNodesOfItsSidesLieOnTheCircleAgain)
{
    nvtest::model_options options;
    options.curve_support_count = 200;
    mesh(nvtest::make_disc(context, options), 0.2);
    const uint32_t E = edge_of_kind(MPP_EDGE_ON_CAD_EDGE);
    ASSERT_NE(E, 0u);
    const uint32_t r = ctx->edges[E - 1].vertices[1], k = ctx->edges[E - 1].vertices[0];
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge(ctx, r, k, MPP_COLLAPSE_CHECKED, 0, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // Both sides on the circle at k: their nodes on it, halfway.
    int checked = 0;
    for (int32_t e = 0; e < ctx->edge_count; ++e) {
        const mpp_edge &edge = ctx->edges[e];
        if (!mpp_edge_live(edge) || (edge.vertices[0] != k && edge.vertices[1] != k)) continue;
        if (ctx->edge_locations[edge.locations[0]].kind != MPP_EDGE_ON_CAD_EDGE) continue;
        const uint32_t node = mpp_edge_mid_node(ctx, edge.vertices);
        ASSERT_NE(node, 0u);
        const double *m = ctx->vertices[node - 1].xyz;
        EXPECT_NEAR(std::hypot(m[0] - 0.5, m[1] - 0.5), 0.5, 1e-12);
        const double *x = ctx->vertices[edge.vertices[0] - 1].xyz, *y = ctx->vertices[edge.vertices[1] - 1].xyz;
        const double ratio = vec3_dist(m, x) / (vec3_dist(m, x) + vec3_dist(m, y));
        EXPECT_NEAR(ratio, 0.5, 0.05 * 0.5);
        // Its edge location's parameter is its own.
        const mpp_vertex &nv = ctx->vertices[node - 1];
        bool on_curve = false;
        for (int l = 0; l < nv.location_count; ++l) {
            const mpp_vertex_location &loc = ctx->vertex_locations[nv.locations[l]];
            if (loc.kind != MPP_LOCATION_EDGE) continue;
            double p[3];
            ASSERT_EQ(norvane_cad_edge_curve3d(static_cast<norvane_cad_edge *>(loc.entity), loc.params[0], p), 0);
            on_curve = vec3_dist(p, m) < 1e-12;
        }
        EXPECT_TRUE(on_curve);
        ++checked;
    }
    EXPECT_EQ(checked, 2);
}

TEST_F(MppQuadraticCollapseRun, AWireEdgeThatGoesTakesItsNodeWithIt)
{
    mesh(nvtest::make_wires(context), 0.1);
    const uint32_t E = edge_of_kind(MPP_EDGE_ON_WIRE);
    ASSERT_NE(E, 0u);
    const uint32_t r = ctx->edges[E - 1].vertices[1], k = ctx->edges[E - 1].vertices[0];
    const uint32_t gone = ctx->edges[E - 1].mid_node;
    ASSERT_NE(gone, 0u);
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge(ctx, r, k, MPP_COLLAPSE_CHECKED, 0, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_FALSE(mpp_vertex_live(ctx->vertices[gone - 1]));
    // The wire edge that now ends at k keeps its node, on the wire between
    // its ends.
    int checked = 0;
    for (int32_t e = 0; e < ctx->edge_count; ++e) {
        const mpp_edge &edge = ctx->edges[e];
        if (!mpp_edge_live(edge) || (edge.vertices[0] != k && edge.vertices[1] != k) || edge.mid_node == 0) continue;
        const mpp_vertex &m = ctx->vertices[edge.mid_node - 1];
        ASSERT_TRUE(mpp_vertex_live(m));
        const mpp_vertex_location &loc = ctx->vertex_locations[m.locations[0]];
        ASSERT_EQ(loc.kind, MPP_LOCATION_WIRE);
        double p[3];
        ASSERT_EQ(norvane_cad_wire_curve(static_cast<norvane_cad_wire *>(loc.entity), loc.params[0], p, nullptr, nullptr), 0);
        EXPECT_LT(vec3_dist(p, m.xyz), 1e-12);
        ++checked;
    }
    EXPECT_GE(checked, 1);
}

}  // namespace
