// The domain meshers' size, metric and surface services, on a CAD face built
// through the public interface and on fake classic hooks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "classicmodel/settings.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_sizes.h"
#include "norvane/context.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "support/models.h"

namespace {

// The classic model of the tests: patch 1 is face `face` of the unit square,
// with three boundary points whose curve points are `curve_xyz`.
struct fake_classic {
    norvane_cad_face *face = nullptr;
    double curve_xyz[4][3] = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}};
    double hphys = 0.25;
    int curve_fails = 0;
};
fake_classic *fake = nullptr;

norvane_cad_face *patch_face(tvw *, int32_t) { return fake->face; }
int32_t patch_face_index(tvw *, int32_t) { return 0; }
int32_t boundary_point_count(tvw *, int32_t) { return 3; }
void uv_extents(tvw *, int32_t, double extent[2]) { extent[0] = extent[1] = 1.0; }
int xyz_from_disc_curve(tvw *w, int32_t, int32_t ip, double xyz[3])
{
    if (fake->curve_fails) {
        tvw_set_error(w, "fake", 1, TVW_ERR_DATA, "get_xyz_from_disc_curve\n");
        return -1;
    }
    for (int k = 0; k < 3; ++k) xyz[k] = fake->curve_xyz[ip][k];
    return 0;
}
void set_hphys(tvw *, int32_t, const double *, double *h) { *h = fake->hphys; }

const kvtms_classic_hooks HOOKS = {patch_face, patch_face_index, boundary_point_count, uv_extents, xyz_from_disc_curve,
                                   set_hphys, nullptr, nullptr, nullptr, nullptr, nullptr};

struct kvtms_sizes : ::testing::Test {
    norvane_context *context = nullptr;
    tvw *w = nullptr;
    fake_classic classic;

    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_cad *cad = nvtest::make_unit_square(context);
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_cad_get_face(cad, 1, &classic.face), 0);
        fake = &classic;
        w = tvw_new();
        ASSERT_NE(w, nullptr);
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kvtms_set_classic_hooks(w, &HOOKS);
    }
    void TearDown() override
    {
        tvw_free(w);
        norvane_context_delete(context);
        fake = nullptr;
    }
};

TEST_F(kvtms_sizes, classic_lengths_take_boundary_points_from_the_curves)
{
    const double a[3] = {0, 0, 0}, b[3] = {3, 4, 0};
    double len2 = 0;
    // Both ends interior: the given points.
    EXPECT_NEAR(set_length2(w, 1, 0, 5, a, b, 0.5, 0.5, &len2), 25.0 / 0.25, 1e-12);
    EXPECT_DOUBLE_EQ(len2, 25.0);
    // Boundary points 1 and 2 lie 10 apart on the curves.
    set_length2(w, 1, 1, 2, a, b, 1.0, 1.0, &len2);
    EXPECT_DOUBLE_EQ(len2, 100.0);
    // A failing curve point falls back on the given point and clears the code.
    classic.curve_fails = 1;
    set_length2(w, 1, 1, 2, a, b, 1.0, 1.0, &len2);
    EXPECT_DOUBLE_EQ(len2, 25.0);
    EXPECT_EQ(w->err.status, 0);
}

TEST_F(kvtms_sizes, a_missing_hook_is_code_4_naming_it)
{
    double h = 0;
    const double uv[2] = {0.5, 0.5};
    kvtms_set_hgeos(w, 1, 0, uv, &h);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_NE(std::string(w->err.text).find("set_hgeos"), std::string::npos);
    tvw_clear_error(w);
    double m[6] = {0, 0, 0, 0, 0, 0};
    metric_at_point_select(w, 1, 0, uv, m);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_NE(std::string(w->err.text).find("set_hgeos_aniso"), std::string::npos);
}

TEST_F(kvtms_sizes, a_negative_physical_size_is_code_4)
{
    const double uv[2] = {0.5, 0.5};
    double h = 0;
    kvtms_set_hphys(w, 0, uv, &h);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(h, 0.25);
    classic.hphys = -1.0;
    kvtms_set_hphys(w, 0, uv, &h);
    EXPECT_EQ(w->err.status, 4);
}

TEST_F(kvtms_sizes, surface_metrics_pull_back_the_size_and_the_tensor)
{
    const double uv[2] = {0.3, 0.6};
    double m[3] = {0, 0, 0};
    // The unit square is the plane z = 0 with (u, v) = (x, y).
    surface_metric_iso(w, 1, 0, uv, 0.5, m);
    EXPECT_NEAR(m[0], 4.0, 1e-12);
    EXPECT_NEAR(m[1], 0.0, 1e-12);
    EXPECT_NEAR(m[2], 4.0, 1e-12);
    surface_metric_iso(w, 1, 0, uv, 0.0, m);
    EXPECT_EQ(m[0], 1e38);
    // A boundary point asks for the regularised derivatives, which are not
    // hooked: code 4 is cleared and the fallback metric used.
    surface_metric_iso(w, 1, 2, uv, 0.5, m);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_NEAR(m[0], 4.0, 1e-12);
    const double t[6] = {1, 2, 0, 5, 0, 7};
    surface_metric_aniso(w, 1, 0, uv, t, m);
    EXPECT_NEAR(m[0], 1.0, 1e-12);
    EXPECT_NEAR(m[1], 2.0, 1e-12);
    EXPECT_NEAR(m[2], 5.0, 1e-12);
}

TEST_F(kvtms_sizes, triangle_quality_on_the_surface_is_signed_by_the_orientation)
{
    const double s = std::sqrt(3.0) / 2;
    const double uv1[2] = {0.1, 0.1}, uv2[2] = {0.6, 0.1}, uv3[2] = {0.35, 0.1 + 0.5 * s};
    double normal[3], q = 0;
    surface_triangle_quality_uv(w, 1, uv1, uv2, uv3, normal, &q);
    EXPECT_NEAR(q, std::sqrt(3.0) / 6, 1e-12);
    surface_triangle_quality_uv(w, 1, uv1, uv3, uv2, normal, &q);
    EXPECT_NEAR(q, -std::sqrt(3.0) / 6, 1e-12);
    // Edges short in space but long in the plane: no orientation test.
    w->tvsenv.topo_eps1 = 10.0;
    w->tvsenv.eps_pardom = 1e-3;
    surface_triangle_quality_uv(w, 1, uv1, uv3, uv2, normal, &q);
    EXPECT_NEAR(q, std::sqrt(3.0) / 6, 1e-12);
}

TEST_F(kvtms_sizes, vertex_points_skip_the_box_corners_and_set_the_flag)
{
    kvtms_msh *m = kvtms_msh_get(w);
    ASSERT_NE(m, nullptr);
    w->env.is = 1;
    kvtms_compute_vertex_xyz(w);
    EXPECT_EQ(m->xyz_valid, 1);
}

// ---- The default path's forms -------------------------------------------------------

TEST(kvtms_process_sizes, boundary_vertices_are_measured_between_their_nodes)
{
    double nodes[3 * 10] = {};
    nodes[3 * 5 + 0] = 1.0;  // node 5 at (1, 0, 0)
    nodes[3 * 7 + 1] = 2.0;  // node 7 at (0, 2, 0)
    int32_t indices[2] = {5, 7};
    process_face face{};
    face.mesh_store.boundary_node_count = 3;
    face.node_indices = indices;
    face.node_index_count = 2;
    process_face *faces[1] = {&face};
    tarnel_process_cad cad{};
    cad.face_count = 1;
    cad.faces = faces;
    cad.node_count = 10;
    cad.node_coordinates = nodes;
    const double a[3] = {0, 0, 0}, b[3] = {3, 4, 0};
    double len2 = 0;
    EXPECT_NEAR(process_set_length2(&cad, 0, 1, 2, a, b, 1.0, 1.0, &len2), 5.0, 1e-12);
    EXPECT_DOUBLE_EQ(len2, 5.0);
    // Vertex B = 3 and vertex 0 use the given points.
    process_set_length2(&cad, 0, 0, 3, a, b, 1.0, 1.0, &len2);
    EXPECT_DOUBLE_EQ(len2, 25.0);
    // Sizes 1 and 2: (ln 2)^2 times the squared length.
    EXPECT_NEAR(process_set_length2(&cad, 0, 0, 3, a, b, 1.0, 2.0, &len2), std::log(2.0) * std::log(2.0) * 25.0,
                1e-6);
}

}  // namespace
