// The triangle domain mesher's first stages: the box triangulated with its
// boundary points, the boundary edges recovered, the domain identified.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/random.h"
#include "support/kvtms_check.h"
#include "support/kvtms_fixture.h"

namespace {

using nvtest::kvtms_domain;
using kvtms_stages = nvtest::kvtms_workspace;

struct shape_case {
    const char *name;
    kvtms_domain (*build)(double h);
    double h;
    double area;
};

class kvtms_shapes : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<shape_case> {};

TEST_P(kvtms_shapes, box_triangulation_recovers_every_boundary_edge_and_colours_the_domain)
{
    const shape_case &c = GetParam();
    const kvtms_domain d = c.build(c.h);
    load(d, c.h);
    triangulate();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    nvtest::kvtms_check_mesh(w);
    const kvtms_msh *m = msh();
    EXPECT_EQ(m->nsd, 1);
    EXPECT_EQ(m->nv, static_cast<int32_t>(d.u.size()) + 4);
    EXPECT_NEAR(nvtest::kvtms_ref_area(m, 1), c.area, 1e-9 * c.area);
    // Inside exactly when coloured 1; the box outside (and a hole) marked -1.
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)]) continue;
        EXPECT_TRUE(m->sx[t].ref == 0 || m->sx[t].ref == 1);
        EXPECT_EQ(m->sx[t].mark == -1, m->sx[t].ref == 0) << "triangle " << t;
    }
    // The boundary vertices are back at their exact (u, v).
    for (int32_t k = 1; k <= m->nbv; ++k) {
        EXPECT_EQ(m->vx[k].x, d.u[static_cast<size_t>(k - 1)]);
        EXPECT_EQ(m->vx[k].y, d.v[static_cast<size_t>(k - 1)]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    domains, kvtms_shapes,
    ::testing::Values(shape_case{"square", nvtest::square_domain, 0.05, 1.0},
                      shape_case{"square_with_hole", nvtest::square_with_hole_domain, 0.05, 1.0 - 0.16},
                      shape_case{"l_shape", nvtest::l_shape_domain, 0.05, 0.75},
                      shape_case{"thin_strip", nvtest::thin_strip_domain, 0.01, 0.02},
                      shape_case{"cylinder_patch", nvtest::cylinder_patch_domain, 0.1, 2.0 * 1.5707963267948966}),
    [](const ::testing::TestParamInfo<shape_case> &info) { return std::string(info.param.name); });

TEST_F(kvtms_stages, hole_triangles_are_outside_the_domain)
{
    load(nvtest::square_with_hole_domain(0.05), 0.05);
    triangulate();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const kvtms_msh *m = msh();
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    int32_t in_hole = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)]) continue;
        const kvtms_triangle &x = m->sx[t];
        double cu = 0, cv = 0;
        for (int i = 0; i < 3; ++i) {
            cu += m->vx[x.v[i]].x / 3;
            cv += m->vx[x.v[i]].y / 3;
        }
        if (cu > 0.3 && cu < 0.7 && cv > 0.3 && cv < 0.7) {
            ++in_hole;
            EXPECT_EQ(x.mark, -1);
            EXPECT_EQ(x.ref, 0);
        }
    }
    EXPECT_GT(in_hole, 0);
}

// ---- Sub-domain modes ---------------------------------------------------------------

// An outer square and an inner square, both counter-clockwise and of kind 1.
kvtms_domain nested_squares()
{
    kvtms_domain d;
    d.loop({{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}}, 0.1);
    d.loop({{{0.3, 0.3}}, {{0.7, 0.3}}, {{0.7, 0.7}}, {{0.3, 0.7}}}, 0.1);
    d.fit_box();
    return d;
}

struct mode_case {
    const char *name;
    int32_t nsd;  // on entry; 1: the first outer edge as seed
    std::vector<double> areas;  // of the colours 1..nsd after the stage, in any order
};

class kvtms_subdomain_modes : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<mode_case> {};

TEST_P(kvtms_subdomain_modes, colours_follow_the_mode)
{
    const mode_case &c = GetParam();
    kvtms_domain d = nested_squares();
    if (c.nsd == 1) d.seeds.push_back({1, 2, 0});
    load(d, 0.1, nullptr, c.nsd);
    triangulate();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    nvtest::kvtms_check_mesh(w);
    const kvtms_msh *m = msh();
    ASSERT_EQ(m->nsd, static_cast<int32_t>(c.areas.size()));
    std::vector<double> areas;
    for (int32_t r = 1; r <= m->nsd; ++r) areas.push_back(nvtest::kvtms_ref_area(m, r));
    std::sort(areas.begin(), areas.end());
    std::vector<double> expected = c.areas;
    std::sort(expected.begin(), expected.end());
    for (size_t k = 0; k < areas.size(); ++k) EXPECT_NEAR(areas[k], expected[k], 1e-9);
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)]) continue;
        const kvtms_triangle &x = m->sx[t];
        EXPECT_GE(x.ref, 0);
        EXPECT_EQ(x.mark == -1, x.ref == 0 || x.ref > m->nsd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    modes, kvtms_subdomain_modes,
    ::testing::Values(mode_case{"explicit_seed", 1, {0.84}}, mode_case{"per_edge", 0, {0.84, 0.16}},
                      mode_case{"two_colours", -1, {0.84}}, mode_case{"every_region", -2, {0.84, 0.16}},
                      mode_case{"nesting_depth", -3, {0.84, 0.16}}),
    [](const ::testing::TestParamInfo<mode_case> &info) { return std::string(info.param.name); });

}  // namespace
