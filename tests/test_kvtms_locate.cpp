// Location of a new point in the triangle mesher's current mesh and the
// metric and size it receives there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/kvtms_check.h"
#include "support/kvtms_fixture.h"

namespace {

struct kvtms_locate : nvtest::kvtms_workspace {
    // The boundary mesh of the unit square, coordinates internal.
    void boundary_mesh(double h = 0.25)
    {
        load(nvtest::square_domain(h), h);
        stages_until(4);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
    // An edge whose two triangles lie inside the domain: (triangle, index).
    std::pair<int32_t, int> interior_edge() const
    {
        const kvtms_msh *m = msh();
        const std::vector<bool> live = nvtest::kvtms_live_slots(m);
        for (int32_t t = 1; t <= m->nt; ++t) {
            if (!live[static_cast<size_t>(t)] || m->sx[t].mark == -1) continue;
            for (int i = 0; i < 3; ++i) {
                const int32_t n = m->sx[t].adj[i];
                if (n != 0 && m->sx[n].mark != -1 && m->sx[t].flag[i] == 0) return {t, i};
            }
        }
        return {0, 0};
    }
    // A free slot as the current point at (x, y).
    kvtms_vertex &current_point(double x, double y)
    {
        kvtms_msh *m = msh();
        const int32_t k = m->nv + 1;
        m->vx[k] = kvtms_vertex{};
        m->ipoint = k;
        m->point_rec = &m->vx[k];
        m->point_x = x;
        m->point_y = y;
        return m->vx[k];
    }
};

void set_size(kvtms_vertex &v, double h)
{
    v.h = h;
    v.m11 = v.m22 = 1.0 / (h * h);
    v.m12 = 0.0;
}

struct ratio_case {
    double hb;
    bool geometric;
};

class kvtms_locate_ratio : public kvtms_locate, public ::testing::WithParamInterface<ratio_case> {};

// Sizes are interpolated geometrically when their ratio is outside the open
// interval (0.83, 1.2), linearly inside it: the midpoint of an edge takes
// sqrt(ha hb) or (ha + hb) / 2, in its size and in its metric.  The ratios
// are chosen so that both directions of the edge agree.
TEST_P(kvtms_locate_ratio, a_new_point_on_an_edge_takes_the_size_rule_of_its_ends)
{
    ASSERT_NO_FATAL_FAILURE(boundary_mesh());
    w->env.metric_flag = 0;
    w->env.metric_interpol = 1;
    kvtms_msh *m = msh();
    const auto [t, i] = interior_edge();
    ASSERT_NE(t, 0);
    kvtms_vertex &a = m->vx[m->sx[t].v[(i + 1) % 3]], &b = m->vx[m->sx[t].v[(i + 2) % 3]];
    const double scale = m->scale;
    set_size(a, 1.0 / scale);
    set_size(b, GetParam().hb / scale);
    a.h = 1.0;
    b.h = GetParam().hb;
    const double expected = GetParam().geometric ? std::sqrt(GetParam().hb) : (1.0 + GetParam().hb) / 2;
    kvtms_vertex &p = current_point((a.x + b.x) / 2, (a.y + b.y) / 2);
    ASSERT_EQ(kvtms_new_point_metric(w), 1);
    EXPECT_NEAR(p.h, expected, 1e-9);
    EXPECT_NEAR(1.0 / std::sqrt(p.m11) * scale, expected, 1e-9);
    EXPECT_NEAR(p.m12, 0.0, 1e-18);
    EXPECT_NEAR(p.m11, p.m22, 1e-9 * p.m11);
}

INSTANTIATE_TEST_SUITE_P(bounds, kvtms_locate_ratio,
                         ::testing::Values(ratio_case{0.83, true}, ratio_case{0.84, false}, ratio_case{1.19, false},
                                           ratio_case{1.25, true}));

// The bounds themselves, in the direction a -> b: 0.83 and 1.2 are
// geometric, what lies strictly between is linear.
TEST_F(kvtms_locate, the_size_rule_bounds_are_geometric)
{
    w->env.metric_interpol = 1;
    const ratio_case cases[] = {{0.83, true}, {0.8301, false}, {1.1999, false}, {1.2, true}, {2.0, true}};
    for (const ratio_case &c : cases) {
        const double expected = c.geometric ? std::sqrt(c.hb) : (1.0 + c.hb) / 2;
        EXPECT_NEAR(kvtms_size_interpolate(w, 0.5, 1.0, c.hb), expected, 1e-12) << c.hb;
    }
    w->env.metric_interpol = 0;
    EXPECT_NEAR(kvtms_size_interpolate(w, 0.5, 1.0, 2.0), 1.5, 1e-12);
}

TEST_F(kvtms_locate, a_point_in_a_triangle_takes_the_barycentric_mean_of_equal_metrics)
{
    ASSERT_NO_FATAL_FAILURE(boundary_mesh());
    w->env.metric_flag = 0;
    kvtms_msh *m = msh();
    const auto [t, i] = interior_edge();
    (void)i;
    const kvtms_triangle &x = m->sx[t];
    double cx = 0, cy = 0;
    for (int k = 0; k < 3; ++k) {
        cx += m->vx[x.v[k]].x / 3;
        cy += m->vx[x.v[k]].y / 3;
    }
    kvtms_vertex &p = current_point(std::trunc(cx + 0.5), std::trunc(cy + 0.5));
    ASSERT_EQ(kvtms_new_point_metric(w), 1);
    // Every boundary vertex has the metric of the same size.
    EXPECT_NEAR(p.m11, m->vx[1].m11, 1e-9 * m->vx[1].m11);
    EXPECT_NEAR(p.m22, m->vx[1].m22, 1e-9 * m->vx[1].m22);
    EXPECT_NEAR(p.h, 0.25, 1e-12);
}

TEST_F(kvtms_locate, points_outside_the_domain_or_the_grid_are_not_located)
{
    ASSERT_NO_FATAL_FAILURE(boundary_mesh());
    w->env.metric_flag = 0;
    kvtms_msh *m = msh();
    const kvtms_vertex &corner = m->vx[m->nbv + 1];  // a box corner: outside the square
    const double points[][2] = {
        {corner.x, corner.y},       // in the box, outside the domain
        {-1e9, 5000.0},             // left of the grid
        {m->cell_dx * 1e6, 5000.0}  // right of the grid
    };
    for (const auto &q : points) {
        kvtms_vertex &p = current_point(q[0], q[1]);
        p.m11 = 7.0;
        EXPECT_EQ(kvtms_new_point_metric(w), 0) << q[0] << " " << q[1];
        EXPECT_EQ(p.m11, 7.0) << "an unlocated point keeps its metric";
    }
    EXPECT_EQ(w->err.status, 0);
}

TEST_F(kvtms_locate, the_seed_passes_over_a_grid_vertex_without_triangle)
{
    ASSERT_NO_FATAL_FAILURE(boundary_mesh());
    kvtms_msh *m = msh();
    const auto [t, i] = interior_edge();
    const kvtms_vertex &a = m->vx[m->sx[t].v[(i + 1) % 3]];
    current_point(a.x, a.y);
    const int ng = w->env.Ng;
    const int c = static_cast<int>(a.x / m->cell_dx) + 1, r = static_cast<int>(a.y / m->cell_dy) + 1;
    // The cell's vertex loses its triangle: the seed comes from a ring, or
    // from the last inserted vertex, and is a live triangle.
    const int32_t own = m->gl[(r - 1) * ng + c];
    ASSERT_NE(own, 0);
    const int32_t kept = m->vx[own].simplex;
    m->vx[own].simplex = 0;
    const int32_t seed = kvtms_mesh_seed(w);
    m->vx[own].simplex = kept;
    EXPECT_GT(seed, 0);
    EXPECT_LE(seed, m->nt);
}

}  // namespace
