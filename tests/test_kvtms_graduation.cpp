// The triangle mesher's edge workers: graduations of an edge in its metric,
// the point at a metric length, edge lengths, and the bounded sample walk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/kvtms_fixture.h"

namespace {

struct kvtms_graduation_test : nvtest::kvtms_workspace {
    void SetUp() override
    {
        nvtest::kvtms_workspace::SetUp();
        kvtms_initialization(w);
        ASSERT_EQ(w->err.status, 0);
        w->env.metric_flag = 0;
        w->env.bg = 0;
        msh()->aniso = 0;
    }
    // An edge of Euclidean length `length` (internal units) along x with the
    // isotropic sizes ha, hb at its ends.
    void edge(double length, double ha, double hb)
    {
        a = vertex(10000.0, 20000.0, ha);
        b = vertex(10000.0 + length, 20000.0, hb);
    }
    static kvtms_vertex vertex(double x, double y, double h)
    {
        kvtms_vertex v{};
        v.x = x;
        v.y = y;
        v.m11 = v.m22 = 1.0 / (h * h);
        v.h = h;
        return v;
    }
    // The graduation table is a graduation of the whole edge.
    void expect_valid_table(double total) const
    {
        const kvtms_msh *m = msh();
        ASSERT_GE(m->ngrad, 1);
        EXPECT_EQ(m->tabg[0].t, 0.0);
        EXPECT_EQ(m->tabg[0].length, 0.0);
        for (int32_t k = 1; k <= m->ngrad; ++k) {
            EXPECT_GT(m->tabg[k].t, m->tabg[k - 1].t) << k;
            EXPECT_GE(m->tabg[k].length, m->tabg[k - 1].length) << k;
        }
        EXPECT_EQ(m->tabg[m->ngrad].t, 1.0);
        EXPECT_DOUBLE_EQ(m->tabg[m->ngrad].length, total);
    }
    kvtms_vertex a{}, b{};
};

// A constant size h: the length is l / h however the edge is subdivided;
// an edge within the piece threshold has one graduation.
TEST_F(kvtms_graduation_test, an_edge_of_constant_size_has_length_l_over_h)
{
    for (const double ratio : {0.3, 2.5, 40.0}) {
        edge(1000.0 * ratio, 1000.0, 1000.0);
        const double direct = kvtms_edge_length(w, &a, &b);
        EXPECT_NEAR(direct, ratio, 1e-12 * ratio) << ratio;
        ASSERT_NO_FATAL_FAILURE(expect_valid_table(direct));
        kvtms_edge_metric_samples_bounded(w, &a, &b);
        EXPECT_EQ(msh()->nsample, 1);
        const double sampled = kvtms_edge_graduation(w, &a, &b);
        EXPECT_NEAR(sampled, ratio, 1e-12 * ratio) << ratio;
        ASSERT_NO_FATAL_FAILURE(expect_valid_table(sampled));
        if (ratio <= w->env.LSS) EXPECT_EQ(msh()->ngrad, 1);
        else EXPECT_GT(msh()->ngrad, 1);
    }
}

// With sizes growing geometrically from ha to hb the length of an edge l is
// l (1 - ha / hb) / (ha ln(hb / ha)); the adaptive trapezoids approach it.
TEST_F(kvtms_graduation_test, a_geometric_size_law_is_integrated)
{
    w->env.metric_interpol = 1;
    w->env.LSS = 0.01;
    edge(10000.0, 500.0, 2000.0);
    const double exact = 10000.0 * (1.0 - 0.25) / (500.0 * std::log(4.0));
    kvtms_edge_metric_samples_bounded(w, &a, &b);
    const double length = kvtms_edge_graduation(w, &a, &b);
    EXPECT_NEAR(length, exact, 1e-3 * exact);
    ASSERT_NO_FATAL_FAILURE(expect_valid_table(length));
    EXPECT_NEAR(kvtms_edge_length(w, &a, &b), exact, 1e-3 * exact);
}

struct point_case {
    double length;  // metric length of the edge
    double t;       // parameter of the point at metric length 1
};

TEST_F(kvtms_graduation_test, the_point_at_unit_length_on_uniform_edges)
{
    const point_case cases[] = {{2.0, 0.5}, {0.8, 1.25}, {1.0, 1.0}};
    for (const point_case &c : cases) {
        edge(1000.0 * c.length, 1000.0, 1000.0);
        kvtms_edge_metric_samples_bounded(w, &a, &b);
        double p[2] = {0, 0};
        ASSERT_EQ(kvtms_edge_point_at_length(w, &a, &b, p, 1.0), 1);
        EXPECT_NEAR(p[0], a.x + c.t * (b.x - a.x), 1e-9) << c.length;
        EXPECT_EQ(p[1], a.y);
    }
    // An edge without length has no such point.
    b = a;
    kvtms_edge_metric_samples_bounded(w, &a, &b);
    double p[2] = {-1, -1};
    EXPECT_EQ(kvtms_edge_point_at_length(w, &a, &b, p, 1.0), 0);
    EXPECT_EQ(p[0], -1);
}

// The descriptor's sizes follow the size rule: 1.0 to 1.19 linearly, 1.0 to
// 1.25 geometrically (sqrt 1.25 at the middle); the metric it gives has
// those sizes.
TEST_F(kvtms_graduation_test, a_piece_descriptor_follows_the_size_rule)
{
    w->env.metric_interpol = 1;
    const struct {
        double hb, middle;
        int32_t log;
    } cases[] = {{1.19, 1.095, 0}, {1.25, std::sqrt(1.25), 1}};
    for (const auto &c : cases) {
        const double ma[3] = {1.0, 0.0, 1.0}, mb[3] = {1.0 / (c.hb * c.hb), 0.0, 1.0 / (c.hb * c.hb)};
        kvtms_metric_sample d{};
        kvtms_piece_descriptor(w, ma, mb, 0.0, 1.0, &d);
        EXPECT_EQ(d.log_size1, c.log);
        EXPECT_EQ(d.log_size2, c.log);
        double metric[3];
        kvtms_descriptor_metric(&d, 0.5, metric);
        EXPECT_NEAR(1.0 / std::sqrt(metric[0]), c.middle, 1e-12);
        EXPECT_NEAR(1.0 / std::sqrt(metric[2]), c.middle, 1e-12);
        EXPECT_EQ(metric[1], 0.0);
        kvtms_descriptor_metric(&d, 1.0, metric);
        EXPECT_NEAR(metric[0], mb[0], 1e-12);
    }
}

// With a zero piece threshold every piece is split down to the floor: the
// fine floor for the first piece, 0.05 once a positive length exists.
TEST_F(kvtms_graduation_test, a_zero_threshold_splits_down_to_the_floors)
{
    w->env.LSS = 0.0;
    edge(3000.0, 1000.0, 1000.0);
    const double length = kvtms_edge_length(w, &a, &b);
    EXPECT_NEAR(length, 3.0, 1e-12);
    ASSERT_NO_FATAL_FAILURE(expect_valid_table(length));
    const kvtms_msh *m = msh();
    EXPECT_LE(m->tabg[1].t, 5e-5);
    for (int32_t k = 2; k <= m->ngrad; ++k) EXPECT_LE(m->tabg[k].t - m->tabg[k - 1].t, 0.05) << k;
    EXPECT_LT(m->ngrad, 100);
}

// A background strip of 2n triangles along x; the edge runs along its
// middle from the first triangle to the last.
struct kvtms_strip : kvtms_graduation_test {
    static constexpr int32_t columns = 60;
    std::vector<std::string> messages;

    void SetUp() override
    {
        kvtms_graduation_test::SetUp();
        const int32_t nv = 2 * (columns + 1);
        const kvtms_input_counts counts{4, 4, nv, 2 * columns};
        // A caller of the default path asks for a background mesh.
        w->tvsenv.background = 1;
        w->process_mode = 1;
        kvtms_alloc_input(w, &counts);
        w->process_mode = 0;
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvtms_msh *m = msh();
        ASSERT_GE(m->bsx_cap, 2 * columns + 1);
        for (int32_t i = 0; i <= columns; ++i) {
            m->bvx[i + 1] = strip_vertex(10000.0 + 1000.0 * i, 10000.0);
            m->bvx[columns + 2 + i] = strip_vertex(10000.0 + 1000.0 * i, 11000.0);
        }
        for (int32_t i = 0; i < columns; ++i) {
            const int32_t b0 = i + 1, b1 = i + 2, t0 = columns + 2 + i, t1 = columns + 3 + i;
            m->bsx[2 * i + 1] = strip_triangle(b0, b1, t0);
            m->bsx[2 * i + 2] = strip_triangle(b1, t1, t0);
        }
        m->nbgv = nv;
        m->nbgt = 2 * columns;
        m->nbref = 1;
        kvtms_background_adjacency(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        m->adapt_it = 1;
        m->insert_on = 1;
        w->env.bg = 1;
        w->message_user = &messages;
        w->message = [](void *user, int32_t, const char *text) {
            static_cast<std::vector<std::string> *>(user)->push_back(text);
            return 0;
        };
        a = vertex(10100.0, 10500.0, 1000.0);
        b = vertex(10000.0 + 1000.0 * columns - 100.0, 10500.0, 1000.0);
        a.bg_simplex = 1;
    }
    static kvtms_bg_vertex strip_vertex(double u, double v)
    {
        kvtms_bg_vertex x{};
        x.u = u;
        x.v = v;
        x.m11 = x.m22 = 1e-6;
        x.h = 1.0;
        return x;
    }
    static kvtms_bg_triangle strip_triangle(int32_t p, int32_t q, int32_t r)
    {
        kvtms_bg_triangle t{};
        t.v[0] = p;
        t.v[1] = q;
        t.v[2] = r;
        t.ref = 1;
        return t;
    }
};

TEST_F(kvtms_strip, the_bounded_walk_crosses_the_strip_when_the_mesh_is_large_enough)
{
    msh()->nt = 1000;
    kvtms_edge_metric_samples_bounded(w, &a, &b);
    const kvtms_msh *m = msh();
    // One sample per crossed background edge, and the two ends.
    EXPECT_EQ(m->nsample, 2 * columns - 1 + 1);
    for (int32_t k = 1; k <= m->nsample; ++k) EXPECT_GT(m->tabm[k].t, m->tabm[k - 1].t);
    EXPECT_EQ(m->tabm[m->nsample].t, 1.0);
    EXPECT_EQ(b.bg_simplex, 2 * columns);
    EXPECT_TRUE(messages.empty());
    const double length = kvtms_edge_graduation(w, &a, &b);
    EXPECT_NEAR(length, (b.x - a.x) / 1000.0, 1e-9 * length);
}

// With 10 triangles in the current mesh the walk takes 82 steps beyond the
// first triangle and refuses the 83rd, which the message names.
TEST_F(kvtms_strip, the_bounded_walk_stops_after_seven_steps_per_triangle)
{
    msh()->nt = 10;
    b.bg_simplex = 5;
    kvtms_edge_metric_samples_bounded(w, &a, &b);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "impossible HB : 83 10 (" + std::to_string(w->env.is) + ") \n");
    const kvtms_msh *m = msh();
    EXPECT_EQ(m->tabm[m->nsample].t, 1.0);
    EXPECT_LT(m->nsample, 2 * columns);
    EXPECT_EQ(b.bg_simplex, 5) << "a stopped walk leaves the end's hint";
}

}  // namespace
