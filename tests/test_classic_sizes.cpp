// The classic road's size settings and size maps on hand-built patch
// models over the test models' faces: the absolute settings derived from
// the model's box, regular points and geometric sizes on patches, the
// anisotropic records, the sizes along curves and at CAD points.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_life.h"
#include "classicmodel/settings.h"
#include "domainmesh/kvtms_sizes.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/patch_model_fixture.h"

namespace {

constexpr double pi = 3.14159265358979323846;

using nvtest::curve_desc;
using nvtest::patch_desc;
using nvtest::point3;

// A curve of a patch given in its face's uv plane: from uv a to uv b (its
// parameter t from 0 to 1), its 3D points given by the test.
struct uv_curve {
    int32_t refc, refp1, refp2;
    double a[2], b[2];
    int32_t node1, node2;
    int32_t sens = 1;
    int32_t iccad = 0;
};

struct classic_sizes : nvtest::patch_model_fixture {
    norvane_context *context = nullptr;
    std::vector<norvane_cad *> models;
    std::vector<norvane_cad_face *> faces{nullptr};

    void TearDown() override
    {
        close();
        for (norvane_cad *cad : models) norvane_cad_delete(cad);
        if (context) norvane_context_delete(context);
        nvtest::patch_model_fixture::TearDown();
    }
    norvane_context *ctx()
    {
        if (!context) context = norvane_context_new();
        return context;
    }
    // Face 1 of `cad` as the next face index.
    void add_face(norvane_cad *cad)
    {
        ASSERT_NE(cad, nullptr);
        models.push_back(cad);
        norvane_cad_face *face = nullptr;
        ASSERT_EQ(norvane_cad_get_face(cad, 1, &face), 0);
        faces.push_back(face);
        services.face_table = faces.data();
        services.face_count = static_cast<int32_t>(faces.size()) - 1;
    }

    // Defaults of both blocks and a model box of diagonal `diag`.
    void prepare(double diag)
    {
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
        w->tvs_glo.diagonal = diag;
        w->tvs_glo.bb_max[0] = diag;
    }

    // Patches on faces `refs` with curves given in uv; the 3D points come
    // from the faces.  The global curves are the `refc` (1..ncglo), the CAD
    // points the `refp` (1..npglo); the first patch curve of a global curve
    // is its reference.  Then the settings are finished for a box of
    // diagonal `diag`.
    void model(const std::vector<std::pair<int32_t, std::vector<uv_curve>>> &patches, double diag)
    {
        std::vector<patch_desc> desc;
        for (const auto &p : patches) {
            patch_desc d{p.first, {}};
            for (const uv_curve &c : p.second) {
                double pa[3], pb[3];
                norvane_cad_face_surface(faces[p.first], c.a, pa, nullptr, nullptr, nullptr, nullptr, nullptr);
                norvane_cad_face_surface(faces[p.first], c.b, pb, nullptr, nullptr, nullptr, nullptr, nullptr);
                d.curves.push_back(
                    {c.refc, c.refp1, c.refp2, {{pa[0], pa[1], pa[2]}, {pb[0], pb[1], pb[2]}}, 1, c.iccad});
            }
            desc.push_back(d);
        }
        prepare(diag);
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        ASSERT_TRUE(build(desc));
        tvw_tvs_glo &g = w->tvs_glo;
        int32_t ncglo = 0, npglo = 0, count = 0;
        for (size_t is = 1; is <= patches.size(); ++is) {
            tsmo_patch &S = g.TSMO[is];
            S.uvmin[0] = S.uvmin[1] = 1e30;
            S.uvmax[0] = S.uvmax[1] = -1e30;
            for (int32_t ic = 1; ic <= S.nc; ++ic) {
                const uv_curve &u = patches[is - 1].second[ic - 1];
                tsmo_curve &c = S.TC[ic];
                c.uv = static_cast<double *>(norvane_calloc(4, sizeof(double)));
                c.t = static_cast<double *>(norvane_calloc(3, sizeof(double)));
                ASSERT_TRUE(c.uv && c.t);
                for (int k = 0; k < 2; ++k) {
                    c.uv[k] = u.a[k], c.uv[2 + k] = u.b[k];
                    S.uvmin[k] = std::fmin(S.uvmin[k], std::fmin(u.a[k], u.b[k]));
                    S.uvmax[k] = std::fmax(S.uvmax[k], std::fmax(u.a[k], u.b[k]));
                }
                c.t[1] = 0.0, c.t[2] = 1.0;
                c.tmin = 0.0, c.tmax = 1.0;
                c.ref2d[0] = u.node1, c.ref2d[1] = u.node2;
                c.sens = u.sens;
                S.nref2d = std::max({S.nref2d, u.node1, u.node2});
                ncglo = std::max(ncglo, c.refc);
                npglo = std::max({npglo, c.refp1, c.refp2});
                ++count;
            }
        }
        g.ncglo = ncglo;
        g.npglo = npglo;
        g.curv_head = static_cast<int32_t *>(norvane_calloc(ncglo + 1, sizeof(int32_t)));
        g.curv_list = static_cast<int32_t *>(norvane_calloc(3 * count + 1, sizeof(int32_t)));
        ASSERT_TRUE(g.curv_head && g.curv_list);
        int32_t k = 0;
        std::vector<int32_t> last(ncglo + 1, 0);
        for (int32_t is = 1; is <= g.ns; ++is)
            for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
                ++k;
                const int32_t r = g.TSMO[is].TC[ic].refc;
                g.curv_list[3 * (k - 1) + 1] = is;
                g.curv_list[3 * (k - 1) + 2] = ic;
                if (last[r] == 0) g.curv_head[r] = k;
                else g.curv_list[3 * (last[r] - 1)] = k;
                last[r] = k;
            }
        compute_env(w);
    }
};

// Host size functions of the tests: one size per face index, per CAD edge
// position and per point id (0: none).
struct host_sizes {
    std::vector<double> face, edge, point;
    static double pick(const std::vector<double> &v, int32_t i) { return i >= 0 && i < int32_t(v.size()) ? v[i] : 0; }
    static int face_size(void *user, int32_t face, const double *, double *h)
    {
        const double v = pick(static_cast<host_sizes *>(user)->face, face);
        if (v > 0) *h = v;
        return 0;
    }
    static int edge_size(void *user, int32_t, int32_t position, double, double *h)
    {
        const double v = pick(static_cast<host_sizes *>(user)->edge, position);
        if (v > 0) *h = v;
        return 0;
    }
    static int point_size(void *user, int32_t id, double *h)
    {
        const double v = pick(static_cast<host_sizes *>(user)->point, id);
        if (v > 0) *h = v;
        return 0;
    }
    void attach(tvs_services &s)
    {
        s.face_size = face_size;
        s.edge_size = edge_size;
        s.point_size = point_size;
        s.size_user = this;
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

// The degenerate vertex at the pole of the sphere finds its regular point
// on the longest curve leaving it, 1 % of that curve's length away.
TEST_F(classic_sizes, regular_point_one_percent_from_the_sphere_pole)
{
    add_face(nvtest::make_sphere(ctx()));
    const double h = pi / 2;
    // the south pole curve (no part in the search), the seam and a shorter
    // meridian half-way
    model({{1,
            {{1, 1, 1, {0, -h}, {2 * pi, -h}, 1, 1, 0},
             {2, 1, 2, {0, -h}, {0, h}, 1, 2},
             {3, 1, 3, {pi, -h}, {pi, 0}, 1, 3}}}},
          2.0);
    int32_t curve = -1;
    double t = -1, used[2], su[3], sv[3];
    const double pole[2] = {0, -h};
    find_regular_surf1(w, 1, 1, pole, &curve, &t, used, su, sv, nullptr, nullptr, nullptr);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(curve, 2);
    EXPECT_NEAR(t, 0.01, 1e-12);
    EXPECT_NEAR(used[0], 0.0, 1e-12);
    EXPECT_NEAR(used[1], -h + 0.01 * pi, 1e-12);
    // an interior point away from the pole is regular where it is, moved a
    // tenth of the way to the centre of the uv box with centering 0.1
    w->tvsenv.centering = 0.1;
    const double p[2] = {1.0, 0.5};
    find_regular_surf1(w, 1, 9, p, &curve, &t, used, su, sv, nullptr, nullptr, nullptr);
    EXPECT_EQ(curve, 0);
    EXPECT_NEAR(used[0], 1.0 + (pi - 1.0) * 0.1, 1e-12);
    EXPECT_NEAR(used[1], 0.5 - 0.5 * 0.1, 1e-12);  // the box spans the latitudes
}

TEST_F(classic_sizes, chord_length_from_sagitta_cases)
{
    prepare(1.0);
    w->tvsenv.hgeomax = 0.7;
    EXPECT_NEAR(chord_length_from_sagitta(w, 1.0, 0.5), std::sqrt(3.0), 1e-12);
    EXPECT_DOUBLE_EQ(chord_length_from_sagitta(w, 1.0, 3.0), 6.0);
    EXPECT_DOUBLE_EQ(chord_length_from_sagitta(w, 1.0, 0.0), 0.7);
}

// Curvature radius, geometric sizes and the anisotropic record on a
// cylinder of radius 0.5: the circle, the generator and the aspect ratio.
TEST_F(classic_sizes, cylinder_curvature_sizes_and_aspect_ratio)
{
    const double R = 0.5;
    add_face(nvtest::make_cylinder_patch(ctx(), R, pi / 2));
    // curve 1 a quarter circle at z = 0.25, curve 2 a generator
    model({{1, {{1, 1, 2, {0, 0.25}, {pi / 2, 0.25}, 1, 2}, {2, 2, 3, {pi / 2, 0}, {pi / 2, R}, 2, 3}}}}, 2.0);
    w->tvsenv.hgeo_flag = 1;
    w->tvsenv.hgeomax = 10.0;
    w->tvsenv.hgeomin = 1e-4;
    w->tvsenv.chordal_error = 0.01;
    double r = 0;
    curve_curvature_radius(w, 1, 1, 0.3, &r, 9);
    EXPECT_NEAR(r, R, 1e-9);
    curve_curvature_radius(w, 1, 2, 0.3, &r, 9);
    EXPECT_NEAR(r, 1.0 / w->sizes.kappamin, 1e-6);
    const double surface = std::fmin(R * w->sizes.lambdas, 2 * std::sqrt((2 * R - 0.01) * 0.01));
    double h = 0;
    set_hgeoc(w, 1, 0.3, &h, 9);
    EXPECT_NEAR(h, std::fmin(surface, R * w->sizes.lambdac), 1e-9);
    set_hgeoc(w, 2, 0.3, &h, 9);
    EXPECT_NEAR(h, surface, 1e-9);
    // the isotropic surface size, then the record across and along
    const double uv[2] = {0.4, 0.2};
    set_hgeos(w, 1, 0, uv, &h);
    EXPECT_NEAR(h, surface, 1e-9);
    w->tvsenv.hgeo_flag = 11;
    double frame[tvs_frame_size];
    set_hgeos_aniso(w, 1, 0, uv, frame);
    EXPECT_NEAR(frame[tvs_frame_h1], R * w->sizes.lambdas, 1e-9);
    EXPECT_NEAR(std::fabs(frame[tvs_frame_d2 + 2]), 1.0, 1e-9);  // the small curvature along z
    EXPECT_GT(frame[tvs_frame_h2], 4 * frame[tvs_frame_h1]);
    w->tvsenv.aspect_ratio = 0.25;
    set_hgeos_aniso(w, 1, 0, uv, frame);
    EXPECT_NEAR(frame[tvs_frame_h2], 4 * frame[tvs_frame_h1], 1e-9);
}

// The domain meshers' classic hooks answer with the functions above; the
// metric of a frame has the sizes along its directions.
TEST_F(classic_sizes, size_hooks_and_the_metric_of_a_frame)
{
    const double R = 0.5;
    add_face(nvtest::make_cylinder_patch(ctx(), R, pi / 2));
    model({{1, {{1, 1, 2, {0, 0.25}, {pi / 2, 0.25}, 1, 2}}}}, 2.0);
    w->tvsenv.hgeo_flag = 1;
    w->tvsenv.hgeomax = 10.0;
    kvtms_classic_hooks hooks{};
    tvs_fill_size_hooks(&hooks);
    ASSERT_TRUE(hooks.set_hphys && hooks.set_hgeos && hooks.set_hgeos_aniso && hooks.find_regular_surf1 &&
                hooks.find_regular_kappa);
    const double uv[2] = {0.4, 0.2};
    double a = 0, b = 0;
    hooks.set_hgeos(w, 1, 0, uv, &a);
    set_hgeos(w, 1, 0, uv, &b);
    EXPECT_DOUBLE_EQ(a, b);
    hooks.set_hphys(w, 1, uv, &a);
    EXPECT_DOUBLE_EQ(a, w->tvsenv.hphydef);
    w->tvsenv.hphy_flag = 7;
    hooks.set_hphys(w, 1, uv, &a);
    EXPECT_DOUBLE_EQ(a, -1.0);
    EXPECT_TRUE(out.sent("set_hphys 7\n"));
    w->tvsenv.hgeo_flag = 11;
    set_hgeos(w, 1, 0, uv, &a);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_DOUBLE_EQ(a, -1.0);
    tvw_clear_error(w);
    kvtms_frame frame{};
    hooks.set_hgeos_aniso(w, 1, 0, uv, &frame);
    double M[6];
    aniso_metric_from_frame(&frame, M);
    auto length2 = [&M](const double *d) {
        return M[0] * d[0] * d[0] + M[3] * d[1] * d[1] + M[5] * d[2] * d[2] +
               2 * (M[1] * d[0] * d[1] + M[2] * d[0] * d[2] + M[4] * d[1] * d[2]);
    };
    EXPECT_NEAR(length2(frame.d1), 1 / (frame.h1 * frame.h1), 1e-9 / (frame.h1 * frame.h1));
    EXPECT_NEAR(length2(frame.d2), 1 / (frame.h2 * frame.h2), 1e-9 / (frame.h1 * frame.h1));
    double su[3], sv[3];
    hooks.find_regular_kappa(w, 1, 0, uv, su, sv);
    EXPECT_NEAR(std::sqrt(su[0] * su[0] + su[1] * su[1] + su[2] * su[2]), R, 1e-12);
}

// A straight curve on a plane: r = 1 / kappamin in both terms; with an
// angle of 0 (kappamin 0) a zero curvature gives hgeomax.
TEST_F(classic_sizes, plane_sizes_from_the_curvature_floor)
{
    add_face(nvtest::make_unit_square(ctx()));
    for (double angle : {8.0, 0.0}) {
        SCOPED_TRACE(angle);
        model({{1, {{1, 1, 2, {0, 0}, {1, 0}, 1, 2}}}}, 2.0);
        w->tvsenv.hgeo_flag = 1;
        w->tvsenv.angle_meshc = w->tvsenv.angle_meshs = angle;
        w->tvsenv.hgeomax = 100.0;
        compute_env(w);
        double h = 0;
        set_hgeoc(w, 1, 0.5, &h, 9);
        EXPECT_EQ(w->err.status, 0);
        const double expected = angle > 0 ? w->sizes.lambdas / w->sizes.kappamin : 100.0;
        EXPECT_NEAR(h, expected, 1e-9);
        w->tvsenv.hgeomax = 0.3;
        set_hgeoc(w, 1, 0.5, &h, 9);
        EXPECT_DOUBLE_EQ(h, 0.3);
        const double uv[2] = {0.5, 0.5};
        set_hgeos(w, 1, 0, uv, &h);
        EXPECT_DOUBLE_EQ(h, 0.3);
        w->tvsenv.hgeo_flag = 11;
        double frame[tvs_frame_size];
        set_hgeos_aniso(w, 1, 0, uv, frame);
        EXPECT_DOUBLE_EQ(frame[tvs_frame_h1], 0.3);
        EXPECT_DOUBLE_EQ(frame[tvs_frame_h2], 0.3);
    }
}

// A curve shared by two patches whose faces answer 2 and 4: the mean by
// hmean_flag; the edge size wins; without any answer the end sizes are
// interpolated.
TEST_F(classic_sizes, curve_sizes_fold_the_faces_by_hmean_flag)
{
    add_face(nvtest::make_unit_square(ctx()));
    add_face(nvtest::make_unit_square(ctx()));
    model({{1, {{1, 1, 2, {0, 0}, {1, 0}, 1, 2}}}, {2, {{1, 1, 2, {1, 0}, {0, 0}, 1, 2, -1}}}}, 2.0);
    host_sizes host{{0, 2, 4}, {}, {}};
    host.attach(services);
    w->tvsenv.hphy_flag = 2;
    w->tvsenv.hphymin = 0.01;
    w->tvsenv.hphymax = 10;
    const struct {
        int32_t flag;
        double expected;
    } rows[] = {{0, 3.0}, {2, 3.0}, {1, std::sqrt(8.0)}, {-1, 2.0}};
    for (const auto &r : rows) {
        w->tvsenv.hmean_flag = r.flag;
        double h = 0;
        set_hphyc(w, 1, 0.3, &h);
        EXPECT_NEAR(h, r.expected, 1e-12) << r.flag;
    }
    host.edge = {0.5};  // the curves have no CAD edge position
    double h = 0;
    set_hphyc(w, 1, 0.3, &h);
    EXPECT_DOUBLE_EQ(h, 0.5);
    host.edge = {50};
    set_hphyc(w, 1, 0.3, &h);
    EXPECT_DOUBLE_EQ(h, 10.0);
    host = {};
    services.face_size = nullptr;
    services.edge_size = nullptr;
    w->tvs_glo.carte_extrem = static_cast<double *>(norvane_calloc(3, sizeof(double)));
    ASSERT_NE(w->tvs_glo.carte_extrem, nullptr);
    w->tvs_glo.carte_extrem[1] = 1.0;
    w->tvs_glo.carte_extrem[2] = 2.0;
    set_hphyc(w, 1, 0.25, &h);
    EXPECT_NEAR(h, 1.25, 1e-12);
    // the first parameter of the reference curve is the last of its reversed copy
    double t2 = -1;
    curve_param_transfer(w, 1, 1, 0.0, 2, 1, &t2);
    EXPECT_DOUBLE_EQ(t2, 1.0);
    curve_param_transfer(w, 1, 1, 0.25, 2, 1, &t2);
    EXPECT_NEAR(t2, 0.75, 1e-12);
}

// A CAD point shared by three curves whose edges answer 1, 2 and 4.
TEST_F(classic_sizes, point_sizes_from_the_edges_and_the_faces)
{
    add_face(nvtest::make_unit_square(ctx()));
    model({{1,
            {{1, 1, 2, {0.5, 0.5}, {1, 0.5}, 1, 2, 1, 1},
             {2, 1, 3, {0.5, 0.5}, {0.5, 1}, 1, 3, 1, 2},
             {3, 1, 4, {0.5, 0.5}, {0, 0.5}, 1, 4, 1, 3}}}},
          2.0);
    host_sizes host{{}, {0, 1, 2, 4}, {}};
    host.attach(services);
    w->tvsenv.hphy_flag = 2;
    w->tvsenv.hphymin = 0.01;
    w->tvsenv.hphymax = 10;
    for (auto [flag, expected] : {std::pair<int32_t, double>{0, 7.0 / 3}, {1, 2.0}}) {
        w->tvsenv.hmean_flag = flag;
        set_point_sizes(w);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_NEAR(w->tvs_glo.carte_extrem[1], expected, 1e-12) << flag;
        EXPECT_DOUBLE_EQ(w->tvs_glo.carte_extrem[2], 1.0);
        EXPECT_DOUBLE_EQ(w->tvs_glo.carte_extrem[4], 4.0);
    }
    // the host's point function wins; a point whose edges do not answer
    // gets hphymax from the fallback of each end that touches it
    host.point = {0, 0, 0.3};
    host.edge = {0, 1, 0, 4};
    host.face = {0, 0.7};
    w->tvsenv.hmean_flag = 0;
    set_point_sizes(w);
    EXPECT_DOUBLE_EQ(w->tvs_glo.carte_extrem[2], 0.3);
    EXPECT_DOUBLE_EQ(w->tvs_glo.carte_extrem[3], 10.0);
    EXPECT_NEAR(w->tvs_glo.carte_extrem[1], (1 + 10 + 4) / 3.0, 1e-12);
    // with the curve length enforced, the ends of the curves of length 0.5
    services.enforce_cad_edge_sizes = 1;
    set_point_sizes(w);
    for (int32_t p = 1; p <= 4; ++p) EXPECT_LE(w->tvs_glo.carte_extrem[p], 0.5) << p;
}

TEST_F(classic_sizes, anisotropic_record_operations)
{
    double iso[tvs_frame_size] = {1, 0, 0, 0, 1, 0, 1, 1, 2, 2};
    const double v[3] = {0.6, 0.8, 0};
    const double v2[3] = {3, 4, 0};
    EXPECT_DOUBLE_EQ(tvs_aniso_size_along(iso, v), 2.0);
    EXPECT_DOUBLE_EQ(tvs_aniso_length2(iso, v2), 25.0 / 4);
    tvs_aniso_scale_along(iso, v, 2.0, 1.0, 0.5);
    EXPECT_DOUBLE_EQ(iso[tvs_frame_h1], 1.0);
    EXPECT_DOUBLE_EQ(iso[tvs_frame_h2], 1.0);
    double M[tvs_frame_size] = {1, 0, 0, 0, 1, 0, 1, 1, 1, 4};
    const double d2[3] = {0, 1, 0};
    EXPECT_DOUBLE_EQ(tvs_aniso_size_along(M, d2), 4.0);
    tvs_aniso_scale_along(M, d2, 4.0, 2.0, 0.9);
    EXPECT_DOUBLE_EQ(M[tvs_frame_h1], 0.9);
    EXPECT_DOUBLE_EQ(M[tvs_frame_h2], 2.0);
    tvs_aniso_scale_along(M, d2, 2.0, 3.0, 0.1);  // no growth
    EXPECT_DOUBLE_EQ(M[tvs_frame_h2], 2.0);
    EXPECT_DOUBLE_EQ(tvs_aniso_gradation_size(0.7, 0.7, 1.0, 1.0, std::log(1.2)), 0.7);
    // the bisection stays in its interval: a size above the other end's
    // (a shrinking edge) always counts as honouring the goal
    const double h = tvs_aniso_gradation_size(1.0, 3.0, 1.0, 0.5, std::log(1.5));
    EXPECT_GT(h, 3.0 - 2.0 / 1024 - 1e-12);
    EXPECT_LT(h, 3.0);
}

// The node records of the patches and the end sizes of the global curves.
TEST_F(classic_sizes, set_backmaps_fills_node_records_and_curve_end_sizes)
{
    const double R = 0.5;
    add_face(nvtest::make_cylinder_patch(ctx(), R, pi / 2));
    model({{1, {{1, 1, 2, {0, 0.25}, {pi / 2, 0.25}, 1, 2}, {2, 2, 3, {pi / 2, 0.25}, {pi / 2, R}, 2, 3}}}}, 2.0);
    w->tvsenv.hgeo_flag = 11;
    w->tvsenv.hgeomax = 10.0;
    set_point_sizes(w);
    ASSERT_EQ(w->err.status, 0);
    set_backmaps(w);
    ASSERT_EQ(w->err.status, 0);
    const tvw_tvs_glo &g = w->tvs_glo;
    ASSERT_EQ(g.BACKC3D.nc, 2);
    ASSERT_NE(g.TSMO[1].backmap_aniso, nullptr);
    const double h_circle = R * w->sizes.lambdas;
    for (int32_t node = 1; node <= 3; ++node) {
        const double *M = g.TSMO[1].backmap_aniso + tvs_frame_size * (node - 1);
        EXPECT_LE(M[tvs_frame_h1], h_circle + 1e-9) << node;
        EXPECT_GE(M[tvs_frame_h2], M[tvs_frame_h1]) << node;
    }
    // the circle's ends: its own curvature; every end size at most the
    // record's size along the curve
    EXPECT_LE(g.BACKC3D.TC[1].carte[1], h_circle + 1e-9);
    for (int32_t igloc = 1; igloc <= 2; ++igloc)
        for (int end = 1; end <= 2; ++end) EXPECT_GT(g.BACKC3D.TC[igloc].carte[end], 0.0);
}

// Imported curves: the sizes at CAD points from their edge lengths (a curve
// with a red end is skipped with a message), and two imported global curves
// meeting at a point both get the longer end edge there.
TEST_F(classic_sizes, imported_curve_sizes)
{
    add_face(nvtest::make_unit_square(ctx()));
    model({{1, {{1, 1, 2, {0, 0}, {1, 0}, 1, 2}, {2, 2, 3, {1, 0}, {1, 1}, 2, 3}}}}, 2.0);
    tvw_tvs_glo &g = w->tvs_glo;
    g.carte_extrem = static_cast<double *>(norvane_calloc(g.npglo + 1, sizeof(double)));
    g.TI = static_cast<tsmo_import *>(norvane_calloc(3, sizeof(tsmo_import)));
    ASSERT_TRUE(g.carte_extrem && g.TI);
    g.nti = 2;
    auto import = [&](tsmo_import &ti, std::vector<int32_t> kinds, std::vector<point3> points) {
        ti.count = static_cast<int32_t>(kinds.size());
        ti.pcs = static_cast<int32_t *>(norvane_calloc(ti.count + 1, sizeof(int32_t)));
        ti.is = static_cast<int32_t *>(norvane_calloc(ti.count + 1, sizeof(int32_t)));
        ti.ic = static_cast<int32_t *>(norvane_calloc(ti.count + 1, sizeof(int32_t)));
        ti.xyz = static_cast<double *>(norvane_calloc(3 * ti.count, sizeof(double)));
        ASSERT_TRUE(ti.pcs && ti.is && ti.ic && ti.xyz);
        for (int32_t j = 1; j <= ti.count; ++j) {
            ti.pcs[j] = kinds[j - 1];
            ti.is[j] = 1;
            ti.ic[j] = 1;
            for (int k = 0; k < 3; ++k) ti.xyz[3 * (j - 1) + k] = points[j - 1][k];
        }
    };
    import(g.TI[1], {0, 4}, {{0, 0, 0}, {0.5, 0, 0}});
    import(g.TI[2], {0, 4, 1}, {{0, 0, 0}, {0.3, 0, 0}, {1, 0, 0}});
    w->env.verb = 10;
    set_hp_import(w);
    EXPECT_TRUE(out.sent("an extremity of imported curve 1/2 is a red point (0 4)\n"));
    EXPECT_DOUBLE_EQ(g.carte_extrem[1], 1.0);
    EXPECT_DOUBLE_EQ(g.carte_extrem[2], 0.7);
    EXPECT_DOUBLE_EQ(g.carte_extrem[3], 0.0);

    // two imported global curves of the current pass meeting at point 2
    tvs_init(w);
    ASSERT_EQ(w->err.status, 0);
    tsmo_patch_free(w, &g.C3D);
    tsmo_patch_init(w, &g.C3D, 2);
    const std::vector<std::vector<double>> s3d = {{0, 0.3, 0.8}, {0, 0.8, 0.9, 1.3}};
    for (int32_t c = 1; c <= 2; ++c) {
        tsmo_curve &t = g.C3D.TC[c];
        t.given = 1;
        t.np = static_cast<int32_t>(s3d[c - 1].size());
        t.refp1 = c == 1 ? 1 : 2;
        t.refp2 = c == 1 ? 2 : 3;
        t.s3d = static_cast<double *>(norvane_calloc(t.np + 1, sizeof(double)));
        ASSERT_NE(t.s3d, nullptr);
        for (int32_t j = 1; j <= t.np; ++j) t.s3d[j] = s3d[c - 1][j - 1];
    }
    set_carte_imported_curves(w);
    ASSERT_EQ(w->err.status, 0);
    const double *a = g.C3D.TC[1].carte, *b = g.C3D.TC[2].carte;
    ASSERT_TRUE(a && b);
    EXPECT_DOUBLE_EQ(a[1], 0.3);
    EXPECT_DOUBLE_EQ(a[2], 0.5);
    EXPECT_DOUBLE_EQ(a[3], 0.8);  // the end edges 0.5 and 0.8 meet at point 2
    EXPECT_DOUBLE_EQ(b[1], 0.8);
    EXPECT_DOUBLE_EQ(b[2], 0.8);
    EXPECT_DOUBLE_EQ(b[3], 0.4);
    EXPECT_DOUBLE_EQ(b[4], 0.4);
}

// End to end through norvane_tarnel_compute_mesh with
// use_deprecated_size_management: a box with a host face size of 0.02 on
// one face and 0.2 elsewhere, gradation 1.2: status 0 and a closed mesh
// whose sides follow the sizes.
int finer_first_face(int32_t face_id, const double *, double *size, void *)
{
    *size = face_id == 1 ? 0.02 : 0.2;
    return 0;
}

using classic_sizes_end_to_end = nvtest::compute_fixture;

TEST_F(classic_sizes_end_to_end, box_with_a_finer_face)
{
    set("use_deprecated_size_management", "yes");
    // the classic sizes read the host's face sizes in the local mode
    set("physical_size_mode", "local");
    set("global_physical_size", "0.2");
    set("gradation", "1.2");
    ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(session, finer_first_face, nullptr), 0);
    const nvtest::model_entry *box = nvtest::find_model("box");
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(norvane_tarnel_set_cad(session, box->build(context, {})), 0);
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats stats = nvtest::stats_of(mesh);
    EXPECT_TRUE(stats.closed());
    EXPECT_NEAR(stats.area, box->info.area, 1e-3 * box->info.area);
    EXPECT_GT(stats.triangles, 2 * 2500);  // the finer face alone asks for about 2,500 squares
}

}  // namespace
