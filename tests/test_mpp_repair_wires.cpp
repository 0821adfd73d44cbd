// The self-intersection repair with wires: a bump pierced by a straight
// wire and touched by a short wire whose one mesh edge lies on a triangle
// side.  The side contact is separated by splitting whichever of the wire
// edge and the side deviates more from its geometry, never a required wire
// edge; the whole pass repairs or lists every contact, the warning counts
// the wire edges listed, and through the compute step the edge queries
// answer output edge ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/vec3.h"
#include "norvane/mesh.h"
#include "norvane/sizemap.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_run.h"
#include "support/output_checks.h"

namespace {

constexpr double AMPLITUDE = 0.1;
constexpr double SIZE = 0.25;        // the short wire is one mesh edge
constexpr double LIFT = 0.02;        // its middle off the chord: it deviates more than the side
constexpr int32_t SHORT_WIRE = 9;    // from corner 1 to face point 5
constexpr int32_t LEFT = 8100;

// The host's point count: two on the short wire, which imposes it.
int short_wire_imposed(int32_t id, int32_t *count, void *)
{
    if (id == SHORT_WIRE) *count = 2;
    return 0;
}

bool on_wire(const mpp_context *ctx, uint32_t edge)
{
    const mpp_edge &e = ctx->edges[edge - 1];
    return mpp_edge_live(e) && e.location_count >= 1 && ctx->edge_locations[e.locations[0]].kind == MPP_EDGE_ON_WIRE;
}

int corners_shared(const mpp_element &el, uint32_t a, uint32_t b)
{
    int n = 0;
    for (int k = 0; k < 3; ++k) n += el.vertices[k] == a || el.vertices[k] == b;
    return n;
}

// The first live triangle holding both ends of a live wire edge.
struct side_contact {
    uint32_t element = 0, edge = 0;
};
side_contact find_side_contact(const mpp_context *ctx)
{
    for (int32_t w = 1; w <= ctx->edge_count; ++w) {
        if (!on_wire(ctx, static_cast<uint32_t>(w))) continue;
        const mpp_edge &e = ctx->edges[w - 1];
        for (int32_t i = 1; i <= ctx->element_count; ++i)
            if (mpp_element_live(ctx->elements[i - 1]) &&
                corners_shared(ctx->elements[i - 1], e.vertices[0], e.vertices[1]) == 2)
                return {static_cast<uint32_t>(i), static_cast<uint32_t>(w)};
    }
    return {};
}

bool has_location(const mpp_context *ctx, uint32_t vertex, uint8_t kind)
{
    const mpp_vertex &v = ctx->vertices[vertex - 1];
    for (int16_t k = 0; k < v.location_count; ++k)
        if (ctx->vertex_locations[v.locations[k]].kind == kind) return true;
    return false;
}

struct MppRepairWires : nvtest::mpp_run_fixture {
    void prepare(double lift, bool imposed)
    {
        ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_wired_bump(context, AMPLITUDE, lift, {})), 0);
        set_global_size(SIZE);
        if (imposed) {
            // Host point counts are asked for with local sizes only (the
            // global size stays the size everywhere else).
            set("physical_size_mode", "local");
            ASSERT_EQ(norvane_tarnel_set_sizemap(
                          session, norvane_sizemap_new(session->cad, NORVANE_SIZEMAP_CAD_EDGE_POINT_COUNT,
                                                       reinterpret_cast<norvane_generic_function>(short_wire_imposed),
                                                       nullptr)),
                      0);
        }
        ASSERT_EQ(mesh_model(), 0);
        ASSERT_EQ(build_context(), 0);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ctx->progress_start = 0.0;
        ctx->progress_end = 100.0;
        ctx->intersection_budget = 60.0;
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
    }
};

struct separation_case {
    const char *name;
    double lift;
    bool imposed;
    bool wire_split;  // else the side is split
};

struct MppWireSide : MppRepairWires, ::testing::WithParamInterface<separation_case> {};

TEST_P(MppWireSide, TheWireEdgeOrTheSideThatDeviatesMoreIsSplitNeverARequiredWireEdge)
{
    const separation_case c = GetParam();
    prepare(c.lift, c.imposed);
    const side_contact s = find_side_contact(ctx);
    ASSERT_NE(s.edge, 0u) << "the short wire's edge lies on no triangle side";
    const double tol = MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal;
    ASSERT_EQ(mpp_element_wire_edge_test(ctx, s.element, s.edge, tol), 3);
    const uint32_t a = ctx->edges[s.edge - 1].vertices[0], b = ctx->edges[s.edge - 1].vertices[1];
    EXPECT_EQ(mpp_level(ctx->edges[s.edge - 1].flags) >= 2, c.imposed);
    const double dev_w = mpp_wire_edge_deviation(ctx, s.edge);
    EXPECT_EQ(dev_w > 0.0, c.lift > 0.0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const int32_t vertices = ctx->vertex_count, edges = ctx->edge_count, elements = ctx->element_count;

    int32_t done = 0;
    ASSERT_EQ(mpp_separate_wire_side(ctx, s.element, s.edge, &done), 0);
    EXPECT_EQ(done, 1);
    ASSERT_EQ(ctx->vertex_count, vertices + 1);
    const uint32_t fresh = static_cast<uint32_t>(ctx->vertex_count);
    if (c.wire_split) {
        // The wire runs a -> fresh -> b; the triangles are untouched.
        EXPECT_EQ(ctx->edge_count, edges + 1);
        EXPECT_EQ(ctx->element_count, elements);
        EXPECT_TRUE(has_location(ctx, fresh, MPP_LOCATION_WIRE));
        EXPECT_FALSE(has_location(ctx, fresh, MPP_LOCATION_FACE));
        EXPECT_TRUE(on_wire(ctx, static_cast<uint32_t>(ctx->edge_count)));
    } else {
        // The side a-b is split on the surface; the wire edge stays whole.
        EXPECT_EQ(ctx->edge_count, edges);
        EXPECT_EQ(ctx->element_count, elements + 2);
        EXPECT_TRUE(has_location(ctx, fresh, MPP_LOCATION_FACE));
        EXPECT_FALSE(has_location(ctx, fresh, MPP_LOCATION_WIRE));
        EXPECT_TRUE(on_wire(ctx, s.edge));
        EXPECT_EQ(ctx->edges[s.edge - 1].vertices[0], a);
        EXPECT_EQ(ctx->edges[s.edge - 1].vertices[1], b);
    }
    // No triangle holds a wire edge any more.
    EXPECT_EQ(find_side_contact(ctx).edge, 0u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

INSTANTIATE_TEST_SUITE_P(Cases, MppWireSide,
                         ::testing::Values(separation_case{"lifted_wire", LIFT, false, true},
                                           separation_case{"straight_wire", 0.0, false, false},
                                           separation_case{"required_lifted_wire", LIFT, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The whole pass: every contact is repaired or listed, the listed wire
// edges count in the warning, and a required wire edge comes out whole.
TEST_F(MppRepairWires, ThePassRepairsOrListsEveryWireContactAndNeverSplitsARequiredWireEdge)
{
    prepare(LIFT, true);
    const side_contact s = find_side_contact(ctx);
    ASSERT_NE(s.edge, 0u);
    const uint32_t a = ctx->edges[s.edge - 1].vertices[0], b = ctx->edges[s.edge - 1].vertices[1];
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_repair_intersections(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_TRUE(on_wire(ctx, s.edge));
    EXPECT_EQ(ctx->edges[s.edge - 1].vertices[0], a);
    EXPECT_EQ(ctx->edges[s.edge - 1].vertices[1], b);

    // A brute-force scan of the result with the pass's own tests.
    mpp_compute_element_normals(ctx);
    const double tol = MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal;
    std::set<uint32_t> elements, edges;
    for (int32_t i = 1; i <= ctx->element_count; ++i) {
        if (!mpp_element_live(ctx->elements[i - 1])) continue;
        for (int32_t j = i + 1; j <= ctx->element_count; ++j)
            if (mpp_element_live(ctx->elements[j - 1]) &&
                mpp_element_pair_test(ctx, static_cast<uint32_t>(i), static_cast<uint32_t>(j), tol))
                elements.insert(static_cast<uint32_t>(i)), elements.insert(static_cast<uint32_t>(j));
        for (int32_t w = 1; w <= ctx->edge_count; ++w)
            if (on_wire(ctx, static_cast<uint32_t>(w)) &&
                mpp_element_wire_edge_test(ctx, static_cast<uint32_t>(i), static_cast<uint32_t>(w), tol))
                elements.insert(static_cast<uint32_t>(i)), edges.insert(static_cast<uint32_t>(w));
    }
    // The straight wire pierces the surface: no repair can remove that.
    EXPECT_FALSE(edges.empty());
    std::set<uint32_t> listed_elements, listed_edges;
    for (int32_t i = 0; i < ctx->intersecting_element_count; ++i)
        listed_elements.insert(static_cast<uint32_t>(ctx->intersecting_elements->data[i]));
    for (int32_t i = 0; i < ctx->intersecting_edge_count; ++i)
        listed_edges.insert(static_cast<uint32_t>(ctx->intersecting_edges->data[i]));
    for (uint32_t e : elements) EXPECT_TRUE(listed_elements.count(e)) << "crossing element " << e << " not listed";
    for (uint32_t w : edges) EXPECT_TRUE(listed_edges.count(w)) << "crossing wire edge " << w << " not listed";
    for (uint32_t w : listed_edges) EXPECT_TRUE(on_wire(ctx, w));
    int32_t warned = -1;
    for (const auto &m : messages)
        if (m.code == MPP_MESSAGE_CODE_BASE + LEFT && m.integers.size() == 1) warned = m.integers[0];
    EXPECT_EQ(warned, ctx->intersecting_element_count + ctx->intersecting_edge_count);
}

// Whether segment (p, q) meets the closed triangle (a, b, c) (within eps).
bool segment_meets_triangle(const double *p, const double *q, const double *a, const double *b, const double *c,
                            double eps)
{
    double e1[3], e2[3], n[3], dp[3], dq[3];
    vec3_sub(b, a, e1);
    vec3_sub(c, a, e2);
    vec3_cross(e1, e2, n);
    const double len = vec3_norm(n);
    if (len == 0.0) return false;
    for (double &x : n) x /= len;
    vec3_sub(p, a, dp);
    vec3_sub(q, a, dq);
    const double sp = vec3_dot(dp, n), sq = vec3_dot(dq, n);
    if ((sp > eps && sq > eps) || (sp < -eps && sq < -eps) || sp == sq) return false;
    const double s = sp / (sp - sq);
    double x[3];
    for (int d = 0; d < 3; ++d) x[d] = p[d] + s * (q[d] - p[d]);
    const double *t[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        double side[3], to[3], cr[3];
        vec3_sub(t[(k + 1) % 3], t[k], side);
        vec3_sub(x, t[k], to);
        vec3_cross(side, to, cr);
        if (vec3_dot(cr, n) < -eps * vec3_norm(side)) return false;
    }
    return true;
}

struct MppRepairWiresCompute : nvtest::compute_fixture, ::testing::WithParamInterface<const char *> {};

// Through the compute step (with the default budget and with none), the
// edge queries answer output edges that pierce an output triangle or lie on
// the side of one, the warning counts the triangles and the edges listed,
// and the compute step answers 1 for what is left listed.
TEST_P(MppRepairWiresCompute, TheEdgeQueriesAnswerOutputEdgesThatMeetATriangle)
{
    set("surface_intersections_processing_max_cost", GetParam());
    ASSERT_EQ(compute(nvtest::make_wired_bump(context, AMPLITUDE, LIFT, {}), SIZE), 1);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    int32_t faces = 0, edges = 0, mesh_edges = 0, triangles = 0;
    ASSERT_EQ(norvane_tarnel_get_intersecting_face_count(session, &faces), 0);
    ASSERT_EQ(norvane_tarnel_get_intersecting_edge_count(session, &edges), 0);
    ASSERT_EQ(norvane_mesh_get_edge_count(mesh, &mesh_edges), 0);
    ASSERT_EQ(norvane_mesh_get_triangle_count(mesh, &triangles), 0);
    EXPECT_GT(edges, 0);
    for (int32_t i = 1; i <= edges; ++i) {
        int32_t id = 0, v[2] = {0, 0};
        ASSERT_EQ(norvane_tarnel_get_intersecting_edge(session, i, &id), 0);
        ASSERT_GE(id, 1);
        ASSERT_LE(id, mesh_edges);
        ASSERT_EQ(norvane_mesh_get_edge_vertices(mesh, id, v), 0);
        double p[3], q[3];
        norvane_mesh_get_vertex_coordinates(mesh, v[0], p);
        norvane_mesh_get_vertex_coordinates(mesh, v[1], q);
        // It pierces a triangle, or lies on the side of one.
        bool pierces = false;
        for (int32_t t = 1; t <= triangles && !pierces; ++t) {
            int32_t tv[3];
            norvane_mesh_get_triangle_vertices(mesh, t, tv);
            const auto shared = std::count(tv, tv + 3, v[0]) + std::count(tv, tv + 3, v[1]);
            pierces = shared == 2;
            if (shared) continue;
            double x[3][3];
            for (int k = 0; k < 3; ++k) norvane_mesh_get_vertex_coordinates(mesh, tv[k], x[k]);
            pierces = segment_meets_triangle(p, q, x[0], x[1], x[2], 1e-9);
        }
        EXPECT_TRUE(pierces) << "listed edge " << id << " meets no triangle";
    }
    int32_t warned = -1;
    for (const auto &m : messages)
        if (m.code % 10000 == LEFT && m.integers.size() == 1) warned = m.integers[0];
    EXPECT_EQ(warned, faces + edges);
}

INSTANTIATE_TEST_SUITE_P(Budgets, MppRepairWiresCompute, ::testing::Values("15", "0"),
                         [](const auto &info) { return std::string(info.param[0] == '0' ? "none" : "default"); });

}  // namespace
