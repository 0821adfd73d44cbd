// The classic road's size settings and size maps on hand-built patch
// models: the absolute settings derived from the model's box.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "classic/sizes/size_maps.h"
#include "classicmodel/settings.h"
#include "support/patch_model_fixture.h"

namespace {

constexpr double pi = 3.14159265358979323846;

struct classic_sizes : nvtest::patch_model_fixture {
    // Defaults of both blocks and a model box of diagonal `diag`.
    void prepare(double diag)
    {
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        w->tvs_glo.diagonal = diag;
        w->tvs_glo.bb_max[0] = diag;
    }
};

// compute_env: unset settings by the diagonal, relative forms, given values
// and the bounds of hphydef.
TEST_F(classic_sizes, compute_env_fills_unset_settings_from_the_diagonal)
{
    struct row {
        const char *name;
        void (*set)(tvw *);
        double hphymin, hphymax, hgeomin, hgeomax, hphydef;
    };
    const double d = 10.0;
    const row rows[] = {
        {"defaults", [](tvw *) {}, d / 1000, d / 5, d * 0.001, d / 5, d / 100},
        {"relative", [](tvw *v) { v->tvsenv.hphymin_r = 0.01, v->tvsenv.hgeomax_r = 0.3, v->tvsenv.hphydef_r = 0.02; },
         0.1, d / 5, d * 0.001, 3.0, 0.2},
        {"given", [](tvw *v) { v->tvsenv.hphymax = 1.5, v->tvsenv.hphymax_r = 0.5, v->tvsenv.hgeomin = 0.02; },
         d / 1000, 1.5, 0.02, d / 5, d / 100},
        {"anisotropic", [](tvw *v) { v->tvsenv.hgeo_flag = 11; }, d / 1000, d / 5, d * 1e-5, d / 5, d / 100},
        {"hphydef below hphymin", [](tvw *v) { v->tvsenv.hphydef = 0.001; }, d / 1000, d / 5, d * 0.001, d / 5,
         d / 1000},
        {"hphydef above hphymax", [](tvw *v) { v->tvsenv.hphydef = 5.0; }, d / 1000, d / 5, d * 0.001, d / 5, d / 5},
        {"hphydef above edgesizemax", [](tvw *v) { v->tvsenv.edgesizemax = 0.05; }, d / 1000, d / 5, d * 0.001, d / 5,
         0.05},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        prepare(d);
        r.set(w);
        compute_env(w);
        const tvs_env &e = w->tvsenv;
        EXPECT_DOUBLE_EQ(e.hphymin, r.hphymin);
        EXPECT_DOUBLE_EQ(e.hphymax, r.hphymax);
        EXPECT_DOUBLE_EQ(e.hgeomin, r.hgeomin);
        EXPECT_DOUBLE_EQ(e.hgeomax, r.hgeomax);
        EXPECT_DOUBLE_EQ(e.hphydef, r.hphydef);
        EXPECT_EQ(w->err.status, 0);
    }
}

TEST_F(classic_sizes, compute_env_derives_tolerances_angles_and_curvature_floor)
{
    prepare(10.0);
    w->env.verb = 20;
    w->tvsenv.hphydef = 0.001;
    w->tvsenv.eps_importc = 0.5;
    compute_env(w);
    const tvs_env &e = w->tvsenv;
    EXPECT_DOUBLE_EQ(e.topo_eps1, 1e-3);
    EXPECT_DOUBLE_EQ(e.topo_eps2, 1e-3);
    EXPECT_DOUBLE_EQ(e.eps_collapse, 1e-3);
    EXPECT_DOUBLE_EQ(e.eps_ends, 1e-3);
    EXPECT_DOUBLE_EQ(e.eps_importc, 0.5);
    EXPECT_DOUBLE_EQ(e.eps_imports, 0.1);
    EXPECT_DOUBLE_EQ(e.eps_sup3d_d, 0.1);
    EXPECT_DOUBLE_EQ(e.eps_sup3d_l, 1e-4);
    EXPECT_DOUBLE_EQ(w->periodic_tolerance, 1e-4);
    EXPECT_DOUBLE_EQ(e.chordal_error, 10.0);
    const double lambda = 2 * std::sin(8.0 * pi / 180);
    EXPECT_DOUBLE_EQ(w->sizes.lambdac, lambda);
    EXPECT_DOUBLE_EQ(w->sizes.lambdas, lambda);
    EXPECT_DOUBLE_EQ(w->sizes.kappamin, lambda / 10.0);
    EXPECT_DOUBLE_EQ(w->sizes.surface_angle_term, 1 - std::cos(8.0 * pi / 180));
    EXPECT_TRUE(out.sent("compute_env: hphydef < hphymin => hphydef will be corrected 0.001 0.01\n"));
    EXPECT_TRUE(out.sent("  diagonal length = 10\n"));
}

TEST_F(classic_sizes, compute_env_forced_approximation_and_local_records)
{
    prepare(4.0);
    std::vector<geometric_size_record> faces(3), edges(2);
    faces[1].min_size = 1e-6, faces[1].max_size = 1e30;
    faces[2].min_size = 0.1, faces[2].max_size = 0.5;
    edges[1].min_size = 0.0, edges[1].max_size = 100.0;
    services.face_geometry = faces.data(), services.face_geometry_count = 2;
    services.edge_geometry = edges.data(), services.edge_geometry_count = 1;
    services.force_max_geometric_approximation = 1;
    services.max_geometric_approximation = 30.0;
    w->periodic_tolerance_relative = 0.01;
    w->tvsenv.chordal_error_r = 0.05;
    compute_env(w);
    const double hgeomin = 4.0 * 0.001, hgeomax = 0.8;
    EXPECT_DOUBLE_EQ(faces[1].min_size, hgeomin);
    EXPECT_DOUBLE_EQ(faces[1].max_size, hgeomax);
    EXPECT_DOUBLE_EQ(faces[2].min_size, 0.1);
    EXPECT_DOUBLE_EQ(faces[2].max_size, 0.5);
    EXPECT_DOUBLE_EQ(edges[1].min_size, hgeomin);
    EXPECT_DOUBLE_EQ(edges[1].max_size, hgeomax);
    EXPECT_NEAR(w->sizes.forced_lambda, 1.0, 1e-12);
    EXPECT_NEAR(w->sizes.kappamin, 0.25, 1e-12);
    EXPECT_NEAR(w->sizes.forced_angle_term, 1 - std::sqrt(3.0) / 2, 1e-12);
    EXPECT_DOUBLE_EQ(w->periodic_tolerance, 0.04);
    EXPECT_DOUBLE_EQ(w->tvsenv.chordal_error, 0.2);
}

}  // namespace
