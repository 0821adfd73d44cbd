// The triangle mesher's field points, by edge subdivision and by the
// advancing front, on the test domains, isotropic and anisotropic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/kvtms_check.h"
#include "support/kvtms_field_checks.h"
#include "support/kvtms_fixture.h"

namespace {

using nvtest::kvtms_domain;

enum method { SUBDIVISION = 0, FRONT = 1 };

void field_stage(tvw *w, method how)
{
    if (how == SUBDIVISION) kvtms_field_points_insertion_v1(w);
    else kvtms_field_points_insertion_advancing_front(w);
}

// An anisotropic metric in (u, v) units: size h along 30 degrees, h / 3
// across.
std::vector<double> aniso_metric(double h)
{
    const double c = std::cos(0.5235987755982988), s = std::sin(0.5235987755982988);
    const double l1 = 1.0 / (h * h), l2 = 9.0 / (h * h);
    return {l1 * c * c + l2 * s * s, (l1 - l2) * c * s, l1 * s * s + l2 * c * c};
}

struct kvtms_field : nvtest::kvtms_workspace {
    // The boundary mesh of d with size h, then the field points.
    void fill(const kvtms_domain &d, double h, method how, bool aniso = false, const char *element = "p1")
    {
        ASSERT_NO_FATAL_FAILURE(prepare(d, h, aniso, element));
        field_stage(w, how);
    }
    void prepare(const kvtms_domain &d, double h, bool aniso = false, const char *element = "p1")
    {
        const std::vector<double> metric = aniso_metric(h);
        tvw_clear_error(w);  // a caller reads the outcome of the last run, then starts anew
        load(d, h, aniso ? metric.data() : nullptr);
        std::snprintf(w->env.element, sizeof(w->env.element), "%s", element);
        std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "%s", element);
        stages_until(4);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        area_before = nvtest::kvtms_domain_area2(msh());
    }
    // The mesh is a valid triangulation that keeps the input edges and the
    // domain's area.
    void expect_valid_mesh() const
    {
        nvtest::kvtms_check_mesh(w);
        EXPECT_NEAR(nvtest::kvtms_domain_area2(msh()), area_before, 1e-12 * area_before);
    }
    double area_before = 0;
};

struct field_case {
    const char *name;
    kvtms_domain (*build)(double h);
    double h;
    method how;
    bool aniso;
};

class kvtms_field_domains : public kvtms_field, public ::testing::WithParamInterface<field_case> {};

TEST_P(kvtms_field_domains, field_points_fill_the_domain_at_unit_spacing)
{
    const field_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(fill(c.build(c.h), c.h, c.how, c.aniso));
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
    const kvtms_msh *m = msh();
    EXPECT_GT(m->nv, m->nbv + 4) << "no field point";
    EXPECT_EQ(nvtest::kvtms_crowded_field_points(m), 0);
    // Most edges have about unit length in the metric.
    EXPECT_GT(nvtest::kvtms_unit_edge_share(m), 0.6);
}

std::vector<field_case> field_cases()
{
    struct domain {
        const char *name;
        kvtms_domain (*build)(double);
        double h;
    };
    const domain domains[] = {{"square", nvtest::square_domain, 0.05},
                              {"square_with_hole", nvtest::square_with_hole_domain, 0.05},
                              {"l_shape", nvtest::l_shape_domain, 0.05},
                              {"thin_strip", nvtest::thin_strip_domain, 0.005},
                              {"cylinder_patch", nvtest::cylinder_patch_domain, 0.1}};
    std::vector<field_case> cases;
    for (const domain &d : domains)
        for (const method how : {SUBDIVISION, FRONT})
            for (const bool aniso : {false, true}) cases.push_back({d.name, d.build, d.h, how, aniso});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(domains, kvtms_field_domains, ::testing::ValuesIn(field_cases()),
                         [](const ::testing::TestParamInfo<field_case> &info) {
                             return std::string(info.param.name) + (info.param.how == FRONT ? "_front" : "_subdivision") +
                                    (info.param.aniso ? "_aniso" : "_iso");
                         });

// ---- Edge subdivision ------------------------------------------------------------------

TEST(kvtms_segments, an_edge_gets_the_nearer_segment_count)
{
    const struct {
        double length;
        int32_t segments;
    } cases[] = {{0.0, 1}, {1.4, 1}, {1.42, 2}, {2.44, 2}, {2.45, 3}, {11.2, 11}};
    for (const auto &c : cases) EXPECT_EQ(kvtms_segments_of_length(c.length), c.segments) << c.length;
}

TEST_F(kvtms_field, adaptation_with_a_background_of_kind_2_creates_no_point)
{
    load(nvtest::square_domain(0.05), 0.05);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0);
    const int32_t before = msh()->nv;
    msh()->adapt_it = 1;
    w->env.bg = 2;
    kvtms_field_points_insertion_v1(w);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(msh()->nv, before);
    EXPECT_EQ(msh()->iteration, 1);
}

TEST_F(kvtms_field, one_iteration_when_coiter_is_1)
{
    w->env.coiter = 1;
    ASSERT_NO_FATAL_FAILURE(fill(nvtest::square_domain(0.05), 0.05, SUBDIVISION));
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(msh()->iteration, 1);
    EXPECT_GT(msh()->nv, msh()->nbv + 4);
    ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
}

// With the rigid correction no interior edge joins two boundary vertices.
TEST_F(kvtms_field, the_rigid_correction_splits_edges_between_boundary_vertices)
{
    for (const method how : {SUBDIVISION, FRONT}) {
        w->env.rigid = 1;
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::thin_strip_domain(0.01), 0.02, how));
        EXPECT_EQ(w->err.status, 0) << w->err.text;
        ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
        const kvtms_msh *m = msh();
        const std::vector<bool> live = nvtest::kvtms_live_slots(m);
        int32_t between_boundary = 0;
        for (int32_t t = 1; t <= m->nt; ++t) {
            if (!live[static_cast<size_t>(t)] || m->sx[t].ref < 1) continue;
            const kvtms_triangle &x = m->sx[t];
            for (int i = 0; i < 3; ++i) {
                const int32_t f = x.flag[i];
                if (f == 1 || f == 2 || f == -1) continue;
                if (x.v[(i + 1) % 3] <= m->nbv && x.v[(i + 2) % 3] <= m->nbv) between_boundary += 1;
            }
        }
        EXPECT_EQ(between_boundary, 0) << how;
    }
}

// ---- Capacity, interruption, reproducibility ------------------------------------------

struct stop_after {
    int32_t calls, stop_at;
};

int count_and_stop(int32_t *stop, void *user)
{
    stop_after *s = static_cast<stop_after *>(user);
    s->calls += 1;
    *stop = s->calls >= s->stop_at ? 1 : 0;
    return 0;
}

TEST_F(kvtms_field, an_interruption_after_the_nth_point_leaves_a_valid_mesh_with_code_8)
{
    for (const method how : {SUBDIVISION, FRONT}) {
        ASSERT_NO_FATAL_FAILURE(prepare(nvtest::square_domain(0.05), 0.05));
        stop_after counter{0, 25};
        w->interrupt = count_and_stop;
        w->interrupt_user_data = &counter;
        field_stage(w, how);
        EXPECT_EQ(w->err.status, 8) << how;
        EXPECT_STREQ(w->err.text, "      interruption initiated by a user.\n");
        EXPECT_EQ(counter.calls, 25);
        ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
        // The n points accepted are in the mesh.
        const kvtms_msh *m = msh();
        int32_t inserted = 0;
        for (int32_t k = m->nbv + 5; k <= m->nv; ++k) inserted += m->vx[k].simplex != 0 ? 1 : 0;
        EXPECT_EQ(m->nv - m->nbv - 4, 25);
        EXPECT_EQ(inserted, 25);
        w->interrupt = nullptr;
        w->stop = 0;
    }
}

struct retry_run {
    nvtest::kvtms_host *host;
    const kvtms_domain *domain;
    double h;
    int runs;
};

int reload_and_mesh(tvw *w, void *user)
{
    retry_run *r = static_cast<retry_run *>(user);
    r->runs += 1;
    r->host->load_again(*r->domain, r->h);
    kvtms_mesh(w);
    return 0;
}

TEST_F(kvtms_field, a_budget_too_small_ends_with_code_2_and_meshes_through_the_retries)
{
    const kvtms_domain d = nvtest::square_domain(0.1);
    const kvtms_stage_table stages = nvtest::kvtms_field_only_stages();
    for (const method how : {SUBDIVISION, FRONT}) {
        tvw_free(w);
        ASSERT_NO_FATAL_FAILURE(make(60));
        msh()->stages = &stages;
        w->env.frontal = how;
        load(d, 0.1);
        kvtms_mesh(w);
        EXPECT_EQ(w->err.status, 2) << how;
        EXPECT_STREQ(w->err.text, "      error insufficient memory!\n");
        nvtest::kvtms_check_mesh(w);
        w->automatic_memory = 1;
        retry_run state{this, &d, 0.1, 0};
        const kvtms_retry retry{reload_and_mesh, &state, 0, 0};
        EXPECT_EQ(kvtms_run_with_retries(w, &retry), 0) << w->err.text;
        EXPECT_GE(state.runs, 2);
        EXPECT_EQ(w->env.memory, 60);
        nvtest::kvtms_check_mesh(w);
        EXPECT_GT(msh()->nv, msh()->nbv + 60);
    }
}

TEST_F(kvtms_field, the_same_face_gives_the_same_mesh_twice_and_after_another_face)
{
    for (const method how : {SUBDIVISION, FRONT}) {
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::l_shape_domain(0.05), 0.05, how));
        const uint64_t first = nvtest::kvtms_mesh_hash(msh());
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::l_shape_domain(0.05), 0.05, how));
        EXPECT_EQ(nvtest::kvtms_mesh_hash(msh()), first);
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::square_with_hole_domain(0.04), 0.04, how, true));
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::l_shape_domain(0.05), 0.05, how));
        EXPECT_EQ(nvtest::kvtms_mesh_hash(msh()), first) << how;
    }
}

}  // namespace
