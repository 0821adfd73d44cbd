// The quadrilateral mesher's first steps: the quality kernels in the metric,
// the input from a triangle result, the edge definition (adjacency,
// constrained edges, edge qualities) and the pairing of triangles through
// the edge heap, on hand-built triangulations and on the triangle mesher's
// own meshes; its arrays and their allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "domainmesh/kvqms.h"
#include "driver/face_setup.h"
#include "suite/alloc_testing.h"
#include "support/face_stage_fixture.h"
#include "support/kvqms_fixture.h"
#include "support/kvtms_fixture.h"
#include "support/leak_fixture.h"

namespace {

using nvtest::kvqms_triangulation;

// ---- Kernels ------------------------------------------------------------------

TEST(kvqms_kernels, corner_measures_and_shapes_in_the_metric)
{
    const kvqms_metric identity{1, 0, 1};
    const double o[2] = {0, 0}, x[2] = {1, 0}, y[2] = {0, 1}, mx[2] = {-1, 0};
    // a right angle: pi / 2 lies just above the shortened divisor, so the
    // measure is 2 - (pi / 2) / 1.570796325, very slightly below 1
    const double right = kvqms_corner_measure(kvqms_corner_angle(y, o, x, &identity));
    EXPECT_NEAR(right, 0.9999999989, 1e-10);
    EXPECT_LT(right, 1.0);
    EXPECT_NEAR(kvqms_corner_measure(KVQMS_HALF_PI), 1.0, 1e-15);
    EXPECT_NEAR(kvqms_corner_measure(KVQMS_HALF_PI / 2), 0.5, 1e-15);
    EXPECT_EQ(kvqms_corner_measure(0.0), 0.0);
    EXPECT_EQ(kvqms_corner_measure(3.2), 0.0);  // reflex
    EXPECT_NEAR(kvqms_corner_measure(kvqms_angle_in_metric(x, o, mx, &identity)), 0.0, 1e-8);
    // a clockwise corner gives 0 and counts as inverted
    int32_t inverted = 0;
    EXPECT_EQ(kvqms_corner_angle_check(x, o, y, &identity, &inverted), 0.0);
    EXPECT_EQ(inverted, 1);
    EXPECT_NEAR(kvqms_corner_angle_check(y, o, x, &identity, &inverted), 1.5707963267948966, 1e-15);
    EXPECT_EQ(inverted, 0);
    // the angle follows the metric: stretched along v, the corner (1,1)-(0,0)-(1,0) opens
    const kvqms_metric stretched{1, 0, 100};
    const double d[2] = {1, 1};
    EXPECT_GT(kvqms_angle_in_metric(d, o, x, &stretched), kvqms_angle_in_metric(d, o, x, &identity));

    // quadrangles and triangles on workspace vertices
    nvtest::kvtms_host host;
    ASSERT_NO_FATAL_FAILURE(host.make(200));
    kvqms_alloc_arrays(host.w, 10, 10);
    ASSERT_EQ(host.w->err.status, 0);
    kvqms_vertex *v = host.msh()->quad.qvx;
    const double pts[][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, std::sqrt(3.0) / 2}, {0.5, 0}};
    for (int k = 0; k < 6; ++k) {
        v[k + 1] = kvqms_vertex{};
        v[k + 1].u = pts[k][0];
        v[k + 1].v = pts[k][1];
        v[k + 1].m11 = v[k + 1].m22 = 4.0;
    }
    EXPECT_NEAR(kvqms_quad_quality(host.w, 1, 2, 3, 4, &inverted), right, 1e-15);
    EXPECT_EQ(inverted, 0);
    EXPECT_EQ(kvqms_quad_quality(host.w, 1, 4, 3, 2, &inverted), 0.0);
    EXPECT_EQ(inverted, 4);
    EXPECT_NEAR(kvqms_triangle_quality(host.w, 1, 2, 5), 1.0000001, 1e-7);
    EXPECT_NEAR(kvqms_triangle_quality(host.w, 1, 5, 2), -kvqms_triangle_quality(host.w, 1, 2, 5), 1e-15);
    EXPECT_LE(kvqms_triangle_quality(host.w, 1, 6, 2), 0.0);  // flat
    const double a[2] = {0, 0}, b[2] = {1, 0}, c[2] = {1, 1}, e[2] = {0.3, 0.3};
    EXPECT_EQ(kvqms_quad_convexity(a, b, c, y), 0);
    EXPECT_EQ(kvqms_quad_convexity(a, b, e, y), 1);  // reflex at e
    EXPECT_EQ(kvqms_quad_convexity(a, y, c, b), 4);  // clockwise
    tvw_free(host.w);
}

TEST(kvqms_kernels, metric_interpolation_returns_its_ends_in_both_branches)
{
    nvtest::kvtms_host host;
    ASSERT_NO_FATAL_FAILURE(host.make(200));
    kvqms_share *q = &host.msh()->quad;
    const struct {
        int32_t aniso;
        kvqms_metric m1, m2;
    } cases[] = {
        {0, {4, 0, 4}, {100, 0, 100}},
        {0, {4, 0, 9}, {1, 0, 25}},
        {1, {4, 1, 9}, {100, -20, 16}},
        {1, {4, 1, 9}, {4, 1, 9}},  // proportional: the second branch
        {1, {4, 1, 9}, {8, 2, 18}},
    };
    for (const auto &c : cases) {
        q->aniso = c.aniso;
        for (const double t : {0.0, 1.0}) {
            const kvqms_metric r = kvqms_interpolate_metric(host.w, t, &c.m1, &c.m2);
            const kvqms_metric &want = t == 0.0 ? c.m1 : c.m2;
            EXPECT_NEAR(r.m11, want.m11, 1e-9 * want.m11) << c.aniso << " t " << t;
            EXPECT_NEAR(r.m12, want.m12, 1e-9 * want.m11) << c.aniso << " t " << t;
            EXPECT_NEAR(r.m22, want.m22, 1e-9 * want.m22) << c.aniso << " t " << t;
        }
        // halfway, the sizes lie between the ends' sizes
        const kvqms_metric h = kvqms_interpolate_metric(host.w, 0.5, &c.m1, &c.m2);
        EXPECT_GT(h.m11 * h.m22 - h.m12 * h.m12, 0.0);
    }
    // the isotropic branch ignores the off-diagonal terms
    q->aniso = 0;
    const kvqms_metric m1{4, 1, 4}, m2{16, -1, 16};
    const kvqms_metric r = kvqms_interpolate_metric(host.w, 0.5, &m1, &m2);
    EXPECT_EQ(r.m12, 0.0);
    EXPECT_NEAR(r.m11, 1.0 / (0.375 * 0.375), 1e-12);
    // a singular first metric blends linearly
    q->aniso = 1;
    const kvqms_metric flat{0, 0, 0}, unit{1, 0, 1};
    const kvqms_metric s = kvqms_interpolate_metric(host.w, 0.25, &flat, &unit);
    EXPECT_DOUBLE_EQ(s.m11, 0.25);
    EXPECT_DOUBLE_EQ(s.m22, 0.25);
    tvw_free(host.w);
}

// ---- Hand-built triangulations ----------------------------------------------------

// READ DATA and the edge definition without the simplex validity setting,
// then the pairing; the error record tells where it stopped.
void define_edges_and_pair(tvw *w, bool pair = true)
{
    using step = void (*)(tvw *);
    const step steps[] = {kvqms_initialization, kvqms_read_data,  Q_SetSimplexAdjacency,   kvqms_constrained_edges,
                          kvqms_simplex_degree, kvqms_set_edges, kvqms_edge_quality, kvqms_edge_quality_stats};
    for (step s : steps) {
        s(w);
        if (w->err.status != 0) return;
    }
    if (pair) kvqms_pair_triangles(w);
}

using kvqms_workspace = nvtest::kvtms_workspace;

struct hand_case {
    const char *name;
    kvqms_triangulation (*build)();
    const char *element_mc;
    int32_t code;
    const char *text;  // part of the error text
    std::vector<std::array<int32_t, 2>> mates;  // triangle pairs expected
};

kvqms_triangulation square() { return nvtest::kvqms_square_in_box(); }
kvqms_triangulation square_cut_by_a_boundary_edge()
{
    kvqms_triangulation t = nvtest::kvqms_square_in_box();
    t.edges.push_back({1, 3});
    return t;
}
kvqms_triangulation square_of_two_subdomains()
{
    kvqms_triangulation t = nvtest::kvqms_square_in_box();
    t.triangles[1][3] = 2;
    t.nsd = 2;
    return t;
}
kvqms_triangulation rectangle() { return nvtest::kvqms_rectangle_in_box(); }
// A mirror-symmetric strip of three triangles: the middle one can pair with
// either neighbour, and both quadrangles are reflex at vertex 2 (quality 0
// exactly), so both edges have exactly the same priority.
kvqms_triangulation trapezoid(bool reversed)
{
    kvqms_triangulation t;
    t.points = {{0, 0}, {1, 0.8}, {2, 0}, {1.6, 1}, {0.4, 1}};
    t.triangles = {{1, 2, 5, 1}, {2, 4, 5, 1}, {2, 3, 4, 1}};
    if (reversed) std::swap(t.triangles[0], t.triangles[2]);
    t.nbv = 1;
    return t;
}
kvqms_triangulation trapezoid_forward() { return trapezoid(false); }
kvqms_triangulation trapezoid_reversed() { return trapezoid(true); }
kvqms_triangulation edge_in_three_triangles()
{
    kvqms_triangulation t = nvtest::kvqms_square_in_box();
    t.points.insert(t.points.begin() + 4, {0.5, -0.5});  // vertex 5; the box corners follow
    for (auto &r : t.triangles)
        for (int k = 0; k < 3; ++k)
            if (r[static_cast<size_t>(k)] >= 5) ++r[static_cast<size_t>(k)];
    t.triangles.push_back({1, 5, 2, 0});  // a second triangle on the far side of 1-2
    t.nbv = 5;
    return t;
}
kvqms_triangulation far_boundary_edge()
{
    kvqms_triangulation t = nvtest::kvqms_rectangle_in_box();
    // vertex 1 is last held by a box triangle that does not carry 1-2
    EXPECT_EQ(t.triangles.back()[1], 1);
    return t;
}
kvqms_triangulation missing_boundary_edge()
{
    kvqms_triangulation t = nvtest::kvqms_rectangle_in_box();
    t.edges.push_back({1, 4});
    return t;
}

class kvqms_hand_built : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<hand_case> {};

TEST_P(kvqms_hand_built, pairs_only_what_may_be_paired)
{
    const hand_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_load_result(*this, c.build()));
    std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "%s", c.element_mc);
    define_edges_and_pair(w);
    ASSERT_EQ(w->err.status, c.code) << w->err.text;
    if (c.code != 0) {
        EXPECT_NE(std::string(w->err.text).find(c.text), std::string::npos) << w->err.text;
        return;
    }
    const kvqms_share *q = &msh()->quad;
    std::vector<std::array<int32_t, 2>> mates;
    for (int32_t s = 1; s <= msh()->nt; ++s) {
        const int32_t t = q->qsx[s].mate;
        if (t == 0) continue;
        EXPECT_EQ(q->qsx[t].mate, s);
        if (s < t) mates.push_back({s, t});
    }
    EXPECT_EQ(mates, c.mates);
    // every boundary edge is marked on both of its triangles
    for (int32_t e = 1; e <= q->nbe; ++e) {
        int32_t marks = 0;
        for (int32_t s = 1; s <= msh()->nt; ++s)
            for (int i = 0; i < 3; ++i) {
                const int32_t a = q->qsx[s].v[(i + 1) % 3], b = q->qsx[s].v[(i + 2) % 3];
                const bool same = (a == msh()->ee[e].a && b == msh()->ee[e].b) || (a == msh()->ee[e].b && b == msh()->ee[e].a);
                if (same) marks += q->qsx[s].constrained[i];
            }
        EXPECT_EQ(marks, 2) << "boundary edge " << e;
    }
}

const hand_case HAND_CASES[] = {
    {"two_triangles_make_one_quadrangle", square, "q1.0", 0, "", {{1, 2}}},
    {"never_across_a_boundary_edge", square_cut_by_a_boundary_edge, "q1.0", 0, "", {}},
    {"never_across_subdomains", square_of_two_subdomains, "q1.0", 0, "", {}},
    {"two_quadrangles_in_a_rectangle", rectangle, "q1.0", 0, "", {{1, 2}, {3, 4}}},
    {"equal_priorities_in_heap_order", trapezoid_forward, "q1.0", 0, "", {{1, 2}}},
    {"equal_priorities_in_heap_order_reversed", trapezoid_reversed, "q1.0", 0, "", {{1, 2}}},
    {"an_edge_in_three_triangles_is_a_topology_error", edge_in_three_triangles, "q1.0", 5,
     "adjacency failed --> ", {}},
    {"a_boundary_edge_far_from_its_vertex_is_found", far_boundary_edge, "q1.0", 0, "", {{1, 2}, {3, 4}}},
    {"a_missing_boundary_edge_is_a_geometry_error", missing_boundary_edge, "q1.0", 6, "boundary edge 7 (1, 4)", {}},
    {"a_triangle_keyword_is_refused", square, "p1", 4, "missing q1 or q2", {}},
};
INSTANTIATE_TEST_SUITE_P(cases, kvqms_hand_built, ::testing::ValuesIn(HAND_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The reversed trapezoid lists the triangles in the opposite order: its first
// edge is the middle triangle's other side, so the other neighbour wins.
TEST_F(kvqms_workspace, kvqms_ties_follow_the_edge_order)
{
    for (const bool reversed : {false, true}) {
        tvw_clear_error(w);
        ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_load_result(*this, trapezoid(reversed)));
        define_edges_and_pair(w, false);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const kvqms_share *q = &msh()->quad;
        ASSERT_EQ(q->nedges, 2);
        ASSERT_EQ(q->fx[1].priority, q->fx[2].priority);
        kvqms_pair_triangles(w);
        // triangle 1 holds the first edge in both orders; it is the one at the origin only in the first
        EXPECT_EQ(q->qsx[2].mate, 1);
        const kvqms_simplex &first = q->qsx[1];
        EXPECT_EQ(first.v[0] == 1 || first.v[1] == 1 || first.v[2] == 1, !reversed);
    }
}

// A flat inside complix fails the validation with a geometry error; a flat
// outside or degenerate one does not count.
TEST_F(kvqms_workspace, kvqms_validation_refuses_a_flat_inside_complix)
{
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_load_result(*this, nvtest::kvqms_square_in_box()));
    kvqms_initialization(w);
    kvqms_read_data(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvqms_share *q = &msh()->quad;
    q->qvx[3].u = 0.5;  // vertex 3 on the line 2-4: triangle 2, 3, 4 is flat
    q->qvx[3].v = 0.5;
    const int32_t triangles[][4] = {{1, 2, 3, 1}, {2, 3, 4, 0}};
    q->ncx = 2;
    for (int c = 0; c < 2; ++c) {
        q->cx[c + 1] = kvqms_complix{};
        q->cx[c + 1].nvert = 3;
        for (int k = 0; k < 3; ++k) q->cx[c + 1].v[k] = triangles[c][k];
        q->cx[c + 1].ref = triangles[c][3];
        kvqms_complix_quality(w, c + 1);
    }
    EXPECT_GT(q->cx[1].quality, 0.0);
    EXPECT_EQ(q->cx[2].quality, 0.0);
    kvqms_mesh_validation(w);
    EXPECT_EQ(w->err.status, 0);
    q->cx[2].ref = 1;
    q->cx[2].degenerate = 1;
    kvqms_mesh_validation(w);
    EXPECT_EQ(w->err.status, 0);
    q->cx[2].degenerate = 0;
    kvqms_mesh_validation(w);
    EXPECT_EQ(w->err.status, 6);
    EXPECT_NE(std::string(w->err.text).find("mesh not valid (1 invalid complix)"), std::string::npos) << w->err.text;
}

// ---- Arrays ----------------------------------------------------------------------

TEST_F(kvqms_workspace, kvqms_arrays_are_reused_only_when_large_enough)
{
    kvqms_alloc_arrays(w, 500, 900);
    ASSERT_EQ(w->err.status, 0);
    kvqms_share *q = &msh()->quad;
    EXPECT_EQ(q->qvx_cap, 4 * 600 + 1000 + 1);
    EXPECT_EQ(q->fx_cap, 3 * 600 + 1);
    EXPECT_EQ(q->qtabh_cap, 5 * 600 + 1);
    EXPECT_EQ(q->hp_cap, 2 * 1000 + 1);
    EXPECT_EQ(q->cbx_cap, 3 * 1000 + 1);
    q->qvx[1].u = 7.0;  // a smaller domain keeps the arrays as they are
    kvqms_alloc_arrays(w, 400, 900);
    EXPECT_EQ(q->qvx[1].u, 7.0);
    EXPECT_EQ(q->alloc_vertices, 600);
    kvqms_alloc_arrays(w, 400, 901);  // one more triangle: all anew, empty
    EXPECT_EQ(q->alloc_triangles, 1001);
    EXPECT_EQ(q->qvx[1].u, 0.0);
    // the triangle mesher's next preparation clears them
    kvtms_alloc_arrays(w);
    EXPECT_EQ(q->qvx, nullptr);
    EXPECT_EQ(q->alloc_vertices, 0);
}

struct kvqms_alloc_failure : nvtest::leak_fixture {};

TEST_F(kvqms_alloc_failure, each_array_failure_is_code_2_with_its_path_and_leaks_nothing)
{
    const char *fields[] = {"tvw->msh.qvx", "tvw->msh.fx",  "tvw->msh.qtabh", "tvw->msh.qsx",  "tvw->msh.hp",
                            "tvw->msh.cx",  "tvw->msh.cbx", "tvw->msh.tabv",  "tvw->msh.tabq", "tvw->msh.boundary_node"};
    for (int k = 0; k < 10; ++k) {
        nvtest::kvtms_host host;
        ASSERT_NO_FATAL_FAILURE(host.make(100));
        norvane_alloc_test_fail_at(k + 1, 0);
        kvqms_alloc_arrays(host.w, 50, 80);
        norvane_alloc_test_reset();
        EXPECT_EQ(host.w->err.status, 2) << fields[k];
        EXPECT_NE(std::string(host.w->err.text).find(std::string("malloc failed: ") + fields[k] + "["), std::string::npos)
            << host.w->err.text;
        EXPECT_EQ(host.msh()->quad.qvx, nullptr);
        tvw_free(host.w);
    }
}

// ---- The triangle mesher's meshes ----------------------------------------------------

struct real_case {
    const char *name;
    nvtest::kvtms_domain (*domain)(double h);
    double h;
    double min_paired;  // share of inside triangles paired, at least
    double ratio = 1.0;  // anisotropy: sizes h and h / ratio
    double angle = 0.0;  // direction of the size h
    double graded_to = 0.0;  // > 0: the size grows linearly in u from h to this
};

nvtest::kvtms_domain square_domain(double h) { return nvtest::square_domain(h); }
nvtest::kvtms_domain l_shape(double h) { return nvtest::l_shape_domain(h); }
nvtest::kvtms_domain holed(double h) { return nvtest::square_with_hole_domain(h); }

class kvqms_real : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<real_case> {
protected:
    void mesh(const nvtest::kvtms_domain &d, double h, const real_case *c = nullptr)
    {
        tvw_clear_error(w);
        if (c && c->ratio != 1.0) {
            const double cs = std::cos(c->angle), sn = std::sin(c->angle);
            const double l1 = 1.0 / (h * h), l2 = c->ratio * c->ratio / (h * h);
            const double metric[3] = {l1 * cs * cs + l2 * sn * sn, (l1 - l2) * cs * sn, l1 * sn * sn + l2 * cs * cs};
            load(d, h, metric);
        } else {
            load(d, h);
        }
        if (c && c->graded_to > 0.0)
            for (int32_t k = 1; k <= msh()->nv; ++k) msh()->vx[k].h = h + (c->graded_to - h) * msh()->vx[k].x;
        std::snprintf(w->env.element, sizeof w->env.element, "q1.0");
        std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "q1.0");
        kvtms_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_alloc_arrays(w, msh()->nv, msh()->nt);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        define_edges_and_pair(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
};

TEST_P(kvqms_real, pairs_adjacent_triangles_of_one_subdomain_across_free_edges)
{
    const real_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(mesh(c.domain(c.h), c.h, &c));
    const kvtms_msh *m = msh();
    const kvqms_share *q = &m->quad;
    int32_t inside = 0, paired = 0;
    for (int32_t s = 1; s <= m->nt; ++s) {
        const kvqms_simplex &x = q->qsx[s];
        for (int i = 0; i < 3; ++i) {
            const int32_t t = x.adj[i];
            if (t == 0) continue;
            int32_t back = 0;
            for (int j = 0; j < 3; ++j) back += q->qsx[t].adj[j] == s;
            EXPECT_EQ(back, 1) << "adjacency of " << s << " and " << t;
        }
        if (x.ref < 1 || x.ref > m->nsd) {
            EXPECT_EQ(x.mate, 0);
            continue;
        }
        ++inside;
        if (x.mate == 0) continue;
        ++paired;
        const kvqms_simplex &y = q->qsx[x.mate];
        EXPECT_EQ(y.mate, s);
        EXPECT_EQ(y.ref, x.ref);
        int i = 0;
        while (i < 3 && x.adj[i] != x.mate) ++i;
        ASSERT_LT(i, 3) << "mates " << s << " and " << x.mate << " are not neighbours";
        EXPECT_EQ(x.constrained[i], 0);
    }
    const double share = inside > 0 ? static_cast<double>(paired) / inside : 0.0;
    RecordProperty("paired_share", std::to_string(share));
    EXPECT_GE(share, c.min_paired);
    // every boundary edge of the input is constrained on its inside triangle
    int32_t constrained = 0;
    for (int32_t s = 1; s <= m->nt; ++s)
        for (int i = 0; i < 3; ++i) constrained += q->qsx[s].constrained[i];
    EXPECT_EQ(constrained, 2 * q->nbe);
    // sizes are stored halved: the metric is four times the input's, the box corners the identity
    for (int32_t i = 1; i <= m->nv - 4; ++i)
        ASSERT_NEAR(q->qvx[i].m11, 4.0 * m->vx[i].m11 * m->scale2, 1e-12 * q->qvx[i].m11) << i;
    EXPECT_EQ(q->aniso, c.ratio != 1.0 ? 1 : 0);
    for (int32_t i = m->nv - 3; i <= m->nv; ++i) EXPECT_EQ(q->qvx[i].m11, 1.0);
}

const real_case REAL_CASES[] = {
    {"square", square_domain, 0.05, 0.8},
    {"l_shape", l_shape, 0.05, 0.8},
    {"square_with_hole", holed, 0.05, 0.8},
    {"graded", square_domain, 0.01, 0.8, 1.0, 0.0, 0.1},
    {"anisotropic", square_domain, 0.1, 0.8, 10.0, 0.0},
    {"anisotropic_rotated", square_domain, 0.1, 0.8, 10.0, 0.7853981633974483},
};
INSTANTIATE_TEST_SUITE_P(meshes, kvqms_real, ::testing::ValuesIn(REAL_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A run after a larger domain (arrays reused) and a repeated run give the
// same bytes as a run in a fresh workspace.
TEST_F(kvqms_real, reused_arrays_give_the_bytes_of_a_fresh_run)
{
    auto snapshot = [this]() {
        const kvqms_share *q = &msh()->quad;
        std::vector<unsigned char> bytes;
        auto add = [&bytes](const void *p, size_t n) {
            const auto *b = static_cast<const unsigned char *>(p);
            bytes.insert(bytes.end(), b, b + n);
        };
        add(q->qvx + 1, sizeof(kvqms_vertex) * static_cast<size_t>(msh()->nv));
        add(q->qsx + 1, sizeof(kvqms_simplex) * static_cast<size_t>(msh()->nt));
        add(q->fx + 1, sizeof(kvqms_edge) * static_cast<size_t>(q->nedges));
        return bytes;
    };
    ASSERT_NO_FATAL_FAILURE(mesh(nvtest::square_domain(0.1), 0.1));
    const std::vector<unsigned char> fresh = snapshot();
    ASSERT_NO_FATAL_FAILURE(mesh(nvtest::square_with_hole_domain(0.03), 0.03));
    ASSERT_NO_FATAL_FAILURE(mesh(nvtest::square_domain(0.1), 0.1));
    EXPECT_TRUE(snapshot() == fresh);
    ASSERT_NO_FATAL_FAILURE(mesh(nvtest::square_domain(0.1), 0.1));
    EXPECT_TRUE(snapshot() == fresh);
}

// The driver: an unknown element name is refused, and the steps of other folders
// that are still empty stop the run with a data error naming them.
TEST_F(kvqms_workspace, kvqms_driver_refuses_other_elements)
{
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_load_result(*this, nvtest::kvqms_square_in_box(), "q3.0"));
    kvqms_mesh(w);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_NE(std::string(w->err.text).find("kvqms_mesh: element q3.0 not available"), std::string::npos);
}

}  // namespace

namespace {

// A quarter cylinder face of a CAD model in process mode (metric_flag 1:
// the sizes are pulled back from the surface): the triangle mesher's mesh
// pairs like the flat ones.
class kvqms_surface : public nvtest::face_stage_fixture {};

TEST_F(kvqms_surface, a_cylinder_face_pairs_across_free_edges_only)
{
    ASSERT_NO_FATAL_FAILURE(mesh_model(
        [](norvane_context *context, const nvtest::model_options &options) {
            return nvtest::make_cylinder_patch(context, 1.0, 1.5707963267948966, options);
        },
        0.1));
    process_face *f = face(0);
    ASSERT_EQ(face_prepare_boundary(f), 0);
    nvtest::kvtms_domain d;
    const int32_t n = f->mesh_store.boundary_node_count;
    for (int32_t i = 0; i < n; ++i) d.point(f->mesh_store.nodes[2 * i], f->mesh_store.nodes[2 * i + 1]);
    ASSERT_EQ(face_for_each_boundary_segment(f,
                                             [&](int32_t a, int32_t b, const process_face_edge *) {
                                                 d.edges.push_back({a + 1, b + 1, 1});
                                                 return 0;
                                             }),
              0);
    d.fit_box();
    nvtest::kvtms_host host;
    host.make(20000);
    ASSERT_NE(host.w, nullptr);
    tvw *w = host.w;
    w->process = process();
    w->process_mode = 1;
    w->env.is = 0;
    w->env.metric_flag = 1;
    std::snprintf(w->env.element, sizeof w->env.element, "q1.0");
    std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "q1.0");
    const double h = 0.1, metric[3] = {1 / (h * h), 0, 1 / (h * h)};  // a unit cylinder: |Su| = |Sv| = 1
    host.load(d, h, metric);
    kvtms_mesh(w);
    EXPECT_EQ(w->err.status, 0) << w->err.text;
    if (w->err.status == 0) {
        kvqms_alloc_arrays(w, host.msh()->nv, host.msh()->nt);
        define_edges_and_pair(w);
        EXPECT_EQ(w->err.status, 0) << w->err.text;
        const kvtms_msh *m = host.msh();
        const kvqms_share *q = &m->quad;
        EXPECT_EQ(q->aniso, 1);
        int32_t inside = 0, paired = 0, constrained = 0;
        for (int32_t s = 1; s <= m->nt; ++s) {
            const kvqms_simplex &x = q->qsx[s];
            for (int i = 0; i < 3; ++i) constrained += x.constrained[i];
            if (x.ref < 1 || x.ref > m->nsd) continue;
            ++inside;
            if (x.mate == 0) continue;
            ++paired;
            int i = 0;
            while (i < 3 && x.adj[i] != x.mate) ++i;
            ASSERT_LT(i, 3);
            EXPECT_EQ(x.constrained[i], 0);
            EXPECT_EQ(q->qsx[x.mate].mate, s);
        }
        EXPECT_EQ(constrained, 2 * q->nbe);
        RecordProperty("paired_share", std::to_string(static_cast<double>(paired) / inside));
        EXPECT_GE(paired, 0.8 * inside);
    }
    w->process = nullptr;
    tvw_free(w);
}

}  // namespace
