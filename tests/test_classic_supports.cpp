// The support triangulations of classic patches, on patch records built over
// the faces of the test models (one patch per face, one curve per face
// edge): the boundary steps against the patch curves, the sampling pattern,
// the split into four, the refinement against the surface, the finished
// record, the dumps, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "classic/model/fine_sampling.h"
#include "classic/model/supports.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/settings.h"
#include "domainmesh/kvtms.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "suite/alloc_testing.h"
#include "support/models.h"
#include "support/patch_model_fixture.h"

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr int32_t test_memory = 20000;

// The mesher's stages that are not in the library yet do nothing: the
// triangulation after the domain identification is a valid triangulation of
// the boundary points.
void no_stage(tvw *) {}

const kvtms_stage_table *stages_with_gaps_filled()
{
    static kvtms_stage_table table = [] {
        kvtms_stage_table t = *kvtms_default_stages();
        kvtms_stage_function *f = reinterpret_cast<kvtms_stage_function *>(&t);
        for (size_t k = 0; k < sizeof(t) / sizeof(kvtms_stage_function); ++k)
            if (!f[k]) f[k] = no_stage;
        return t;
    }();
    return &table;
}

double distance3(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

double area2(const double *a, const double *b, const double *c)
{
    return ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) * 0.5;
}

struct supports : nvtest::patch_model_fixture {
    norvane_context *context = nullptr;
    std::vector<norvane_cad_face *> faces;
    double *xyz = nullptr;  // the working support's xyz array of the step tests
    std::filesystem::path dir;

    void TearDown() override
    {
        end_steps();
        close();
        if (context) norvane_context_delete(context);
        if (!dir.empty()) std::filesystem::remove_all(dir);
        nvtest::patch_model_fixture::TearDown();
    }
    norvane_context *ctx()
    {
        if (!context) context = norvane_context_new();
        return context;
    }

    // One patch per face of `cad` (all faces, or the first `count`), one
    // curve per face edge: its range, its uv ends as the patch's points, its
    // CAD points as the global ends, traversal direction 1.
    void open_model(norvane_cad *cad, int32_t count = 0)
    {
        ASSERT_NE(cad, nullptr);
        int32_t nf = 0;
        ASSERT_EQ(norvane_cad_get_face_count(cad, &nf), 0);
        if (count > 0) nf = std::min(nf, count);
        faces.assign(nf + 1, nullptr);
        std::vector<nvtest::patch_desc> patches;
        for (int32_t is = 1; is <= nf; ++is) {
            ASSERT_EQ(norvane_cad_get_face(cad, is, &faces[is]), 0);
            int32_t ne = 0;
            ASSERT_EQ(norvane_cad_face_get_edge_count(faces[is], &ne), 0);
            nvtest::patch_desc p{is, {}};
            for (int32_t k = 1; k <= ne; ++k) {
                norvane_cad_edge *edge = nullptr;
                ASSERT_EQ(norvane_cad_face_get_edge(faces[is], k, &edge), 0);
                int32_t id = 0, p1 = 0, p2 = 0;
                norvane_cad_edge_get_id(edge, &id);
                norvane_cad_edge_get_extremities(edge, &p1, &p2);
                p.curves.push_back({id, p1, p2, {}, 1, k});
            }
            patches.push_back(p);
        }
        services.face_table = faces.data();
        services.face_count = nf;
        ASSERT_TRUE(build(patches));
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        for (int32_t is = 1; is <= nf; ++is) {
            tsmo_patch &S = w->tvs_glo.TSMO[is];
            double ur[2], vr[2];
            ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(faces[is], ur, vr), 0);
            S.uvmin[0] = ur[0];
            S.uvmax[0] = ur[1];
            S.uvmin[1] = vr[0];
            S.uvmax[1] = vr[1];
            S.uvscale[0] = 1.0 / (ur[1] - ur[0]);
            S.uvscale[1] = 1.0 / (vr[1] - vr[0]);
            S.nref2d = 0;
            for (int32_t ic = 1; ic <= S.nc; ++ic) {
                tsmo_curve &c = S.TC[ic];
                norvane_cad_edge *edge = nullptr;
                ASSERT_EQ(norvane_cad_face_get_edge(faces[is], c.iccad, &edge), 0);
                ASSERT_EQ(norvane_cad_edge_get_range(edge, &c.tmin, &c.tmax), 0);
                ASSERT_EQ(norvane_cad_edge_get_uv_extremities(edge, &c.ref2d[0], &c.ref2d[1]), 0);
                S.nref2d = std::max({S.nref2d, c.ref2d[0], c.ref2d[1]});
                c.sens = 1;
                for (int j = 0; j <= 8; ++j) {
                    double uv[2], p[3];
                    norvane_cad_edge_curve(edge, c.tmin + (c.tmax - c.tmin) * j / 8, uv, nullptr, nullptr);
                    norvane_cad_face_surface(faces[is], uv, p, nullptr, nullptr, nullptr, nullptr, nullptr);
                    for (int k = 0; k < 3; ++k) {
                        lo[k] = std::min(lo[k], p[k]);
                        hi[k] = std::max(hi[k], p[k]);
                    }
                }
            }
        }
        prepare_settings(distance3(lo, hi));
    }
    void prepare_settings(double diagonal)
    {
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        w->tvsenv.memory = test_memory;
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        w->tvs_glo.diagonal = diagonal;
        w->tvsenv.eps_sup3d_d = 0.01 * diagonal;
        w->tvsenv.eps_sup3d_l = 1e-5 * diagonal;
        kvtms_msh *m = kvtms_msh_get(w);
        ASSERT_NE(m, nullptr);
        m->stages = stages_with_gaps_filled();
    }
    // A directory of this test for the dumps, as the workspace's prefix.
    void use_dump_directory()
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path() / (std::string("nv_supports_") + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::snprintf(w->prefix, sizeof(w->prefix), "%s/", dir.string().c_str());
    }
    std::vector<std::string> dump_files() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The working support's arrays, as the driver prepares them, for the
    // tests of single steps.
    void begin_steps()
    {
        w->env.communication = 2;
        kvtms_alloc_arrays(w);
        ASSERT_EQ(w->err.status, 0);
        kvtms_msh *m = w->msh;
        const int32_t jmax = w->tvs_glo.jmax_stack;
        m->ee = static_cast<kvtms_edge *>(norvane_calloc(jmax + 1, sizeof(kvtms_edge)));
        m->bound = static_cast<double *>(norvane_calloc(2 * jmax + 1, sizeof(double)));
        ASSERT_TRUE(m->ee && m->bound);
        m->ee_cap = jmax + 1;
        m->bound_cap = 2 * jmax + 1;
        xyz = static_cast<double *>(norvane_calloc(3 * static_cast<size_t>(w->env.memory), sizeof(double)));
        ASSERT_NE(xyz, nullptr);
    }
    void end_steps()
    {
        if (!w || !w->msh) return;
        kvtms_free_arrays(w);
        kvtms_free_input(w);
        norvane_free(xyz);
        xyz = nullptr;
    }
    void boundary_steps(int32_t is, int32_t through)
    {
        using step = void (*)(tvw *, int32_t, double *);
        const step steps[] = {support_initial, split_closed_support_curves, refine_support_boundary_uv,
                              refine_support_boundary_3d, remove_support_boundary_crossings, support_ratiomax};
        for (int32_t k = 0; k < through && w->err.status == 0; ++k) steps[k](w, is, xyz);
    }
    const kvtms_edge &edge(int32_t e) const { return w->msh->ee[e]; }
    const double *uv(int32_t p) const { return &w->msh->vx[p].x; }
    int32_t edge_curve(int32_t e) const { return w->tvs_glo.stack2_ijk[3 * (e - 1)]; }
    tsmo_support &sup(int32_t is) { return w->tvs_glo.TSMO[is].support; }

    void surface(int32_t is, const double uvp[2], double p[3]) const
    {
        ASSERT_EQ(norvane_cad_face_surface(faces[is], uvp, p, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }

    // Every boundary edge of the working support joins the points of its
    // curve at its parameters ta < tb, each curve's edges chain from tmin to
    // tmax, and every point lies on the surface.
    void expect_boundary_on_curves(int32_t is)
    {
        const tsmo_patch &S = w->tvs_glo.TSMO[is];
        const tsmo_support &s = S.support;
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            std::vector<std::pair<double, double>> intervals;
            for (int32_t e = 1; e <= s.ne; ++e) {
                if (edge_curve(e) != ic) continue;
                const double ta = w->tvs_glo.stack2_a[e], tb = w->tvs_glo.stack2_b[e];
                EXPECT_LT(ta, tb);
                for (const auto &[p, t] : {std::pair{edge(e).a, ta}, std::pair{edge(e).b, tb}}) {
                    double q[2];
                    curv0(w, is, ic, t, q);
                    EXPECT_NEAR(q[0], uv(p)[0], 1e-12) << ic << " " << e;
                    EXPECT_NEAR(q[1], uv(p)[1], 1e-12) << ic << " " << e;
                }
                intervals.push_back({ta, tb});
            }
            std::sort(intervals.begin(), intervals.end());
            ASSERT_FALSE(intervals.empty()) << ic;
            EXPECT_EQ(intervals.front().first, S.TC[ic].tmin);
            EXPECT_EQ(intervals.back().second, S.TC[ic].tmax);
            for (size_t k = 1; k < intervals.size(); ++k) EXPECT_EQ(intervals[k - 1].second, intervals[k].first);
        }
        for (int32_t p = 1; p <= s.np; ++p) {
            double q[3];
            surface(is, uv(p), q);
            EXPECT_LT(distance3(q, xyz + 3 * (p - 1)), 1e-12) << p;
        }
    }

    // The finished support of patch is: triangles counter-clockwise in uv
    // covering `area`, points on the surface; returns the largest deviation
    // of the surface from the flat triangles at points apart from the
    // refinement's samples, as a fraction of `eps_sup3d_d`.
    double check_finished(int32_t is, double area)
    {
        const tsmo_support &s = sup(is);
        EXPECT_EQ(s.kind, 1);
        EXPECT_GT(s.nt, 0);
        double total = 0.0, worst = 0.0;
        // the points of the triangles (the mesher's box corners stay unused)
        std::vector<char> used(s.np + 1, 0);
        for (int32_t t = 0; t < 3 * s.nt; ++t) used[s.tt[t]] = 1;
        for (int32_t p = 0; p < s.np; ++p) {
            if (!used[p + 1]) continue;
            double q[3];
            surface(is, s.uv + 2 * p, q);
            EXPECT_LT(distance3(q, s.xyz + 3 * p), 1e-12) << p;
        }
        // barycentric probes that no level of the 1/8 pattern reaches
        const double probes[][3] = {{0.3, 0.3, 0.4}, {0.55, 0.15, 0.3}, {0.1, 0.45, 0.45}, {0.8, 0.1, 0.1},
                                    {0.05, 0.9, 0.05}, {0.07, 0.13, 0.8}, {0.61, 0.37, 0.02}};
        for (int32_t t = 0; t < s.nt; ++t) {
            const int32_t *v = s.tt + 3 * t;
            for (int k = 0; k < 3; ++k) EXPECT_TRUE(v[k] >= 1 && v[k] <= s.np);
            const double *a = s.uv + 2 * (v[0] - 1), *b = s.uv + 2 * (v[1] - 1), *c = s.uv + 2 * (v[2] - 1);
            const double at = area2(a, b, c);
            EXPECT_GT(at, 0.0) << t;
            total += at;
            for (const auto &l : probes) {
                const double q[2] = {l[0] * a[0] + l[1] * b[0] + l[2] * c[0], l[0] * a[1] + l[1] * b[1] + l[2] * c[1]};
                double p3[3], flat[3];
                surface(is, q, p3);
                for (int k = 0; k < 3; ++k)
                    flat[k] = l[0] * s.xyz[3 * (v[0] - 1) + k] + l[1] * s.xyz[3 * (v[1] - 1) + k] +
                              l[2] * s.xyz[3 * (v[2] - 1) + k];
                worst = std::max(worst, distance3(p3, flat) / w->tvsenv.eps_sup3d_d);
            }
        }
        EXPECT_NEAR(total, area, 1e-9 * area);
        return worst;
    }
};

// ---- The boundary --------------------------------------------------------------------

TEST_F(supports, boundary_edges_follow_their_curves_in_uv_and_in_space)
{
    const struct {
        const char *name;
        norvane_cad *(*make)(norvane_context *);
    } models[] = {
        {"cylinder patch", [](norvane_context *x) { return nvtest::make_cylinder_patch(x, 1.0, 0.75 * pi); }},
        {"disc", [](norvane_context *x) { return nvtest::make_disc(x); }},
        {"square with hole", [](norvane_context *x) { return nvtest::make_square_with_hole(x); }},
        {"torus", [](norvane_context *x) { return nvtest::make_torus(x); }},
        {"sphere", [](norvane_context *x) { return nvtest::make_sphere(x); }},
    };
    for (const auto &m : models) {
        SCOPED_TRACE(m.name);
        ASSERT_NO_FATAL_FAILURE(open_model(m.make(ctx())));
        ASSERT_NO_FATAL_FAILURE(begin_steps());
        boundary_steps(1, 4);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        expect_boundary_on_curves(1);
        // after the 3D step, every edge follows its curve within the bounds
        const tsmo_patch &S = w->tvs_glo.TSMO[1];
        const tvs_env &env = w->tvsenv;
        for (int32_t e = 1; e <= sup(1).ne; ++e) {
            const int32_t ic = edge_curve(e);
            const double ta = w->tvs_glo.stack2_a[e], tb = w->tvs_glo.stack2_b[e];
            const double *xa = xyz + 3 * (edge(e).a - 1), *xb = xyz + 3 * (edge(e).b - 1);
            const double chord = distance3(xa, xb);
            for (int j = 1; j < 16; ++j) {
                double q[2], p[3], s = 0, d2 = 0;
                curv0(w, 1, ic, ta + (tb - ta) * j / 16, q);
                surface(1, q, p);
                segment_distance2_3d(p, xa, xb, &s, &d2);
                if (chord > env.eps_sup3d_l) {
                    EXPECT_LE(std::sqrt(d2), 1.05 * std::max(env.eps_sup3d_d, env.eps_sup3d_r * chord)) << e;
                }
                const double a[2] = {uv(edge(e).a)[0] * S.uvscale[0], uv(edge(e).a)[1] * S.uvscale[1]};
                const double b[2] = {uv(edge(e).b)[0] * S.uvscale[0], uv(edge(e).b)[1] * S.uvscale[1]};
                const double qs[2] = {q[0] * S.uvscale[0], q[1] * S.uvscale[1]};
                segment_distance2_2d(qs, a, b, &s, &d2);
                EXPECT_LE(std::sqrt(d2), 1.05 * env.eps_support_o) << e;
            }
        }
        // the last two steps keep the edges on their curves
        remove_support_boundary_crossings(w, 1, xyz);
        support_ratiomax(w, 1, xyz);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        expect_boundary_on_curves(1);
        end_steps();
        close();
        ASSERT_TRUE(open());
    }
}

TEST_F(supports, straight_or_short_edges_are_not_split)
{
    const struct {
        bool plane;
        double eps_l;  // fraction of the diagonal
        int32_t edges_after_3d;
    } cases[] = {
        {true, 1e-5, 4},   // straight in uv and in space
        {false, 10.0, 4},  // an arc straight in uv, shorter than eps_sup3d_l
    };
    for (const auto &k : cases) {
        ASSERT_NO_FATAL_FAILURE(open_model(k.plane ? nvtest::make_unit_square(ctx())
                                                   : nvtest::make_cylinder_patch(ctx(), 1.0, 0.75 * pi)));
        w->tvsenv.eps_sup3d_l = k.eps_l * w->tvs_glo.diagonal;
        ASSERT_NO_FATAL_FAILURE(begin_steps());
        boundary_steps(1, 4);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_EQ(sup(1).ne, k.edges_after_3d);
        EXPECT_EQ(sup(1).np, 4);
        end_steps();
        close();
        ASSERT_TRUE(open());
    }
}

TEST_F(supports, a_closed_curve_opens_into_four_edges_and_a_null_curve_makes_none)
{
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_disc(ctx())));
    ASSERT_NO_FATAL_FAILURE(begin_steps());
    support_initial(w, 1, xyz);
    ASSERT_EQ(sup(1).ne, 1);
    EXPECT_EQ(edge(1).a, edge(1).b);
    split_closed_support_curves(w, 1, xyz);
    ASSERT_EQ(w->err.status, 0);
    ASSERT_EQ(sup(1).ne, 4);
    // in order along the curve: start, m2, m1, m3, end
    const tsmo_curve &c = curve(1, 1);
    std::vector<std::pair<double, double>> ranges;
    for (int32_t e = 1; e <= 4; ++e) ranges.push_back({w->tvs_glo.stack2_a[e], w->tvs_glo.stack2_b[e]});
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges.front().first, c.tmin);
    EXPECT_EQ(ranges.back().second, c.tmax);
    for (size_t k = 1; k < 4; ++k) EXPECT_EQ(ranges[k - 1].second, ranges[k].first);
    // a direction of 0 keeps the closed edge whole
    curve(1, 1).sens = 0;
    support_initial(w, 1, xyz);
    split_closed_support_curves(w, 1, xyz);
    EXPECT_EQ(sup(1).ne, 1);

    // a curve without CAD edge whose two points coincide
    tsmo_curve &n = curve(1, 1);
    n.iccad = 0;
    n.tmin = 0.0;
    n.tmax = 1.0;
    n.uv = static_cast<double *>(norvane_calloc(4, sizeof(double)));
    ASSERT_NE(n.uv, nullptr);
    std::fill(n.uv, n.uv + 4, 0.5);
    for (const int32_t verb : {9, 10}) {
        out.lines.clear();
        w->env.verb = verb;
        support_initial(w, 1, xyz);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_EQ(sup(1).ne, 0);
        EXPECT_EQ(out.sent("Warning: null curve, is 1 ic 1 (in support_initial)\n"), verb >= 10);
    }
}

TEST_F(supports, the_arc_midpoint_halves_the_arc_or_falls_back_to_the_straight_midpoint)
{
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_unit_square(ctx())));
    tsmo_curve &c = curve(1, 1);
    c.iccad = 0;
    c.uv = static_cast<double *>(norvane_calloc(4, sizeof(double)));
    ASSERT_NE(c.uv, nullptr);
    c.uv[2] = 1.0;  // the segment (0, 0) -> (1, 0), t clamped to [0, 1]
    const struct {
        double ta, tb, ub;  // the end B given at (ub, 0)
        double t, u;
    } cases[] = {
        {0.0, 1.0, 1.0, 0.5, 0.5},    // halfway along the segment
        {-1.0, 1.0, 1.0, 0.5, 0.5},   // halfway along the arc, not in parameter
        {0.0, 1.0, 0.5, 0.5, 0.25},   // the arc runs past B and back: straight midpoint
        {2.0, 3.0, 1.0, 2.5, 1.0},    // no length: straight midpoint
    };
    for (const auto &k : cases) {
        const double uvA[2] = {k.ta >= 2.0 ? 1.0 : 0.0, 0.0}, uvB[2] = {k.ub, 0.0};
        double t = -9, q[2] = {-9, -9};
        curve_arc_midpoint(w, 1, 1, k.ta, k.tb, uvA, uvB, &t, q);
        EXPECT_DOUBLE_EQ(t, k.t) << k.ta << " " << k.ub;
        EXPECT_DOUBLE_EQ(q[0], k.u) << k.ta << " " << k.ub;
        EXPECT_EQ(q[1], 0.0);
    }
}

TEST_F(supports, the_ratio_control_balances_neighbours_and_stops_quietly_when_full)
{
    // a strip 100 x 0.5: its long sides are halved until no edge is more
    // than twice the shortest edge at one of its ends
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_thin_strip(ctx())));
    ASSERT_NO_FATAL_FAILURE(begin_steps());
    boundary_steps(1, 6);
    ASSERT_EQ(w->err.status, 0);
    const tsmo_support &s = sup(1);
    EXPECT_GT(s.ne, 8);
    std::vector<double> shortest(s.np + 1, 1e38);
    auto length2 = [&](int32_t e) {
        const double *a = uv(edge(e).a), *b = uv(edge(e).b);
        return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
    };
    for (int32_t e = 1; e <= s.ne; ++e)
        for (int32_t p : {edge(e).a, edge(e).b}) shortest[p] = std::min(shortest[p], length2(e));
    for (int32_t e = 1; e <= s.ne; ++e)
        EXPECT_TRUE(shortest[edge(e).a] > length2(e) / 4 && shortest[edge(e).b] > length2(e) / 4) << e;
    expect_boundary_on_curves(1);

    // with room for ten edges the step ends after its message, no error
    w->tvs_glo.jmax_stack = 10;
    w->env.verb = 10;
    boundary_steps(1, 6);
    EXPECT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(s.ne, 10);
    EXPECT_TRUE(out.sent("support_ratiomax: is 1 ne 11 > max 10\n"));
    expect_boundary_on_curves(1);
}

TEST_F(supports, crossing_edges_are_all_marked_once_found)
{
    // random edges on one segment curve; the first split finds no room, so
    // the marks of the first pass stay to be compared with a test of every
    // pair
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_unit_square(ctx())));
    ASSERT_NO_FATAL_FAILURE(begin_steps());
    nv_rand rng;
    nv_rand_seed(&rng, 7);
    tsmo_support &s = sup(1);
    const int32_t ne = 400;
    s.ne = ne;
    for (int32_t e = 1; e <= ne; ++e) {
        for (int32_t p : {2 * e - 1, 2 * e}) {
            w->msh->vx[p].x = (nv_rand_next(&rng) / static_cast<double>(NV_RAND_MAX));
            w->msh->vx[p].y = (nv_rand_next(&rng) / static_cast<double>(NV_RAND_MAX)) * 0.5;
        }
        // some edges share a point with the one before
        w->msh->ee[e] = kvtms_edge{e % 5 == 0 ? 2 * e - 2 : 2 * e - 1, 2 * e, 0, 0, 0, 1};
        w->tvs_glo.stack2_ijk[3 * (e - 1)] = 1;
        w->tvs_glo.stack2_a[e] = 0.0;
        w->tvs_glo.stack2_b[e] = 1.0;
    }
    s.np = w->env.memory;
    remove_support_boundary_crossings(w, 1, xyz);
    EXPECT_EQ(w->err.status, TVW_ERR_MEMORY);
    int32_t marked = 0;
    for (int32_t i = 1; i <= ne; ++i) {
        bool crosses = false;
        for (int32_t j = 1; j <= ne && !crosses; ++j) {
            const kvtms_edge &x = edge(i), &y = edge(j);
            if (i == j || x.a == y.a || x.a == y.b || x.b == y.a || x.b == y.b) continue;
            crosses = AreteCoupe(w, uv(x.a), uv(x.b), uv(y.a), uv(y.b)) != 0;
        }
        EXPECT_EQ(edge(i).mid != 0, crosses) << i;
        marked += crosses;
    }
    EXPECT_GT(marked, 100);
}

// ---- The triangles ---------------------------------------------------------------------

TEST_F(supports, the_sampling_pattern_runs_from_the_centroid_to_the_corners)
{
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_unit_square(ctx())));
    ASSERT_NO_FATAL_FAILURE(begin_steps());
    double *d = nullptr;
    int32_t *c = nullptr;
    support_pattern(w, &d, &c);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_TRUE(d && c);
    const std::vector<int32_t> head(c, c + 7), tail(c + 43, c + 46);
    EXPECT_EQ(head, (std::vector<int32_t>{67, 5, 6, 4, 21, 20, 19}));
    EXPECT_EQ(tail, (std::vector<int32_t>{2, 3, 1}));
    const double expected[][3] = {{1.0 / 3, 1.0 / 3, 1.0 / 3}, {0, 0.5, 0.5},     {0.5, 0, 0.5},
                                  {0.5, 0.5, 0},               {0.375, 0.375, 0.25}, {0.375, 0.25, 0.375},
                                  {0.25, 0.375, 0.375}};
    for (int k = 0; k < 7; ++k)
        for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(d[3 * k + i], expected[k][i]) << k;
    const double corners[][3] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(d[3 * (43 + k) + i], corners[k][i]);
    // the patch's counts are left as they were
    EXPECT_EQ(sup(1).np, 0);
    EXPECT_EQ(sup(1).nt, 0);
    norvane_free(d);
    norvane_free(c);
}

TEST_F(supports, a_plane_keeps_the_triangles_of_the_mesher)
{
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_unit_square(ctx())));
    ASSERT_NO_FATAL_FAILURE(begin_steps());
    double *d = nullptr;
    int32_t *c = nullptr;
    support_pattern(w, &d, &c);
    boundary_steps(1, 6);
    build_support_one_patch(w, 1);
    triangulate_support(w, 1);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    renumber_support_triangles(w, 1, xyz);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int32_t nt = sup(1).nt;
    ASSERT_GE(nt, 2);
    // every triangle edge along the boundary names its boundary edge
    int32_t along = 0;
    for (int32_t t = 1; t <= nt; ++t)
        for (int k = 0; k < 3; ++k) {
            const int32_t r = w->msh->sx[t].flag[k];
            if (r == 0) continue;
            ++along;
            const kvtms_edge &e = edge(std::abs(r));
            const int32_t p = w->msh->sx[t].v[k], q = w->msh->sx[t].v[(k + 1) % 3];
            EXPECT_EQ(r > 0 ? e.a : e.b, p);
            EXPECT_EQ(r > 0 ? e.b : e.a, q);
        }
    EXPECT_EQ(along, sup(1).ne);
    for (int32_t t = 1; t <= nt; ++t) refine_support_triangle(w, 1, t, xyz, d, c, SUPPORT_PATTERN_LAST);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(sup(1).nt, nt);
    sup(1).kind = 1;
    store_support(w, 1, xyz);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_LT(check_finished(1, 1.0), 1e-9);
    // a second copy replaces the arrays (the fixture checks for leaks)
    store_support(w, 1, xyz);
    EXPECT_EQ(sup(1).nt, nt);
    norvane_free(d);
    norvane_free(c);
}

TEST_F(supports, curved_patches_stay_within_the_tolerance)
{
    const struct {
        const char *name;
        norvane_cad *(*make)(norvane_context *);
        double area;
    } models[] = {
        {"cylinder patch", [](norvane_context *x) { return nvtest::make_cylinder_patch(x, 1.0, 0.75 * pi); },
         0.75 * pi},
        {"bump", [](norvane_context *x) { return nvtest::make_bump_square(x, 0.3); }, 1.0},
        {"sphere", [](norvane_context *x) { return nvtest::make_sphere(x); }, 2 * pi * pi},
        {"torus", [](norvane_context *x) { return nvtest::make_torus(x); }, 4 * pi * pi},
    };
    for (const auto &m : models) {
        SCOPED_TRACE(m.name);
        ASSERT_NO_FATAL_FAILURE(open_model(m.make(ctx()), 1));
        build_supports(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const double worst = check_finished(1, m.area);
        EXPECT_LE(worst, 1.25);
        EXPECT_GT(sup(1).nt, 8);
        RecordProperty(std::string(m.name) + " triangles", sup(1).nt);
        RecordProperty(std::string(m.name) + " deviation ratio", std::to_string(worst));
        close();
        ASSERT_TRUE(open());
    }
}

// The plane z = 0 with a narrow bump of height 0.1 at (0.125, 0), one
// eighth of the way from (0, 0) to (1, 0).
int plane_with_a_spike(const double uv[2], double xyz[3], double *, double *, double *, double *, double *, void *)
{
    const double du = uv[0] - 0.125, dv = uv[1];
    xyz[0] = uv[0];
    xyz[1] = uv[1];
    xyz[2] = 0.1 * std::exp(-(du * du + dv * dv) / 0.0004);
    return 0;
}

TEST_F(supports, a_deviation_near_one_corner_only_splits_the_triangle)
{
    norvane_cad *cad = norvane_cad_new(ctx());
    ASSERT_NE(cad, nullptr);
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, plane_with_a_spike, nullptr);
    ASSERT_NE(face, nullptr);
    const double range[2] = {0.0, 1.0};
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(face, range, range), 0);
    faces = {nullptr, face};
    services.face_table = faces.data();
    services.face_count = 1;
    ASSERT_TRUE(build({{1, {}}}));
    ASSERT_NO_FATAL_FAILURE(prepare_settings(1.5));
    w->tvsenv.eps_sup3d_d = 0.05;
    ASSERT_NO_FATAL_FAILURE(begin_steps());
    double *d = nullptr;
    int32_t *c = nullptr;
    support_pattern(w, &d, &c);
    ASSERT_EQ(w->err.status, 0);
    const double corners[3][2] = {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}};
    tsmo_support &s = sup(1);
    s.np = 3;
    s.ne = 0;
    s.nt = 1;
    for (int32_t p = 1; p <= 3; ++p) {
        w->msh->vx[p].x = corners[p - 1][0];
        w->msh->vx[p].y = corners[p - 1][1];
        surface(1, corners[p - 1], xyz + 3 * (p - 1));
    }
    kvtms_triangle &t = w->msh->sx[1];
    t.v[0] = 1;
    t.v[1] = 2;
    t.v[2] = 3;
    t.flag[0] = t.flag[1] = t.flag[2] = 0;
    // the only sample off the flat triangle is one eighth of an edge from a
    // corner, among the last six of the pattern
    std::vector<int32_t> off;
    for (int32_t k = 0; k < SUPPORT_PATTERN_SAMPLES; ++k) {
        const double *l = d + 3 * k;
        const double q[2] = {l[1], l[2]};
        double p3[3];
        surface(1, q, p3);
        if (p3[2] > 0.05) off.push_back(k);
    }
    ASSERT_EQ(off.size(), 1u);
    EXPECT_GE(off[0], 37);
    refine_support_triangle(w, 1, 1, xyz, d, c, SUPPORT_PATTERN_LAST);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_GT(s.nt, 4);
    norvane_free(d);
    norvane_free(c);
}

TEST_F(supports, a_split_without_positive_area_is_refused_with_its_dump)
{
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_cylinder_patch(ctx(), 1.0, 0.75 * pi)));
    use_dump_directory();
    ASSERT_NO_FATAL_FAILURE(begin_steps());
    tsmo_support &s = sup(1);
    const struct {
        double points[3][2];
        const char *text;
    } cases[] = {
        {{{0, 0}, {1, 0}, {2, 0}}, "make_4_subtriangles_p1: triangle is not P1-valid -- is 1 it 4 vertices 3 6 5\n"},
        {{{0, 0}, {0, 0}, {1, 1}}, "flat triangle is 1 it 1\n"},
    };
    for (const auto &k : cases) {
        s.np = 3;
        s.ne = 0;
        s.nt = 1;
        for (int32_t p = 1; p <= 3; ++p) {
            w->msh->vx[p].x = k.points[p - 1][0];
            w->msh->vx[p].y = k.points[p - 1][1];
        }
        kvtms_triangle &t = w->msh->sx[1];
        t.v[0] = 1;
        t.v[1] = 2;
        t.v[2] = 3;
        t.flag[0] = t.flag[1] = t.flag[2] = 0;
        make_4_subtriangles_p1(w, 1, 1, 0);
        EXPECT_EQ(w->err.status, TVW_ERR_GEOMETRY);
        EXPECT_STREQ(w->err.text, k.text);
        tvw_clear_error(w);
    }
    // in the refinement of a curved patch, with the dumps on, the refused
    // split writes the 2D error dump and ends the build
    double *d = nullptr;
    int32_t *c = nullptr;
    support_pattern(w, &d, &c);
    ASSERT_EQ(w->err.status, 0);
    const double points[3][2] = {{0, 0}, {1, 0}, {2, 0}};
    s.np = 3;
    s.ne = 0;
    s.nt = 1;
    for (int32_t p = 1; p <= 3; ++p) {
        w->msh->vx[p].x = points[p - 1][0];
        w->msh->vx[p].y = points[p - 1][1];
        surface(1, points[p - 1], xyz + 3 * (p - 1));
    }
    kvtms_triangle &t = w->msh->sx[1];
    t.v[0] = 1;
    t.v[1] = 2;
    t.v[2] = 3;
    t.flag[0] = t.flag[1] = t.flag[2] = 0;
    for (const int32_t dumps : {0, 1}) {
        w->tvsenv.intermedfile = dumps;
        refine_support_triangle(w, 1, 1, xyz, d, c, SUPPORT_PATTERN_LAST);
        EXPECT_EQ(w->err.status, TVW_ERR_GEOMETRY);
        tvw_clear_error(w);
        EXPECT_EQ(dump_files().size(), dumps ? 1u : 0u);
    }
    EXPECT_EQ(dump_files(), (std::vector<std::string>{"intermed-1-support01-err-2d.mesh"}));
    norvane_free(d);
    norvane_free(c);
}

TEST_F(supports, a_point_is_placed_on_the_triangle_or_on_its_nearest_edge)
{
    const double a[3] = {0, 0, 0}, b[3] = {2, 0, 0}, c[3] = {0, 2, 0};
    const struct {
        double p[3];
        double d2;
        double lambda[3];
    } cases[] = {
        {{0.5, 0.5, 3.0}, 9.0, {0.5, 0.25, 0.25}},  // above the inside
        {{1.0, -1.0, 0.0}, 1.0, {0.5, 0.5, 0.0}},   // beside edge (a, b)
        {{2.0, 2.0, 1.0}, 3.0, {0.0, 0.5, 0.5}},    // beside edge (b, c), above it
        {{-1.0, -1.0, 0.0}, 2.0, {1.0, 0.0, 0.0}},  // beyond corner a
    };
    for (const auto &k : cases) {
        double d2 = -1, l[3] = {-1, -1, -1};
        locate_in_triangle_3d(k.p, a, b, c, &d2, l);
        EXPECT_DOUBLE_EQ(d2, k.d2) << k.p[0] << " " << k.p[1];
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(l[i], k.lambda[i], 1e-15) << k.p[0] << " " << k.p[1];
        // the same in the plane, without the height
        if (k.p[2] == 0.0 || k.d2 == 9.0) {
            double l2[3];
            locate_in_triangle_2d(k.p, a, b, c, &d2, l2);
            EXPECT_DOUBLE_EQ(d2, k.d2 == 9.0 ? 0.0 : k.d2);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(l2[i], k.lambda[i], 1e-15);
        }
    }
    // a triangle of no area: the nearest of its edges, (b, c) first
    const double e[3] = {1, 0, 0}, p[3] = {1, 1, 0};
    double d2 = -1, l[3];
    locate_in_triangle_3d(p, a, e, b, &d2, l);
    EXPECT_DOUBLE_EQ(d2, 1.0);
    EXPECT_DOUBLE_EQ(l[0], 0.0);
    EXPECT_DOUBLE_EQ(l[1], 1.0);
    EXPECT_DOUBLE_EQ(l[2], 0.0);
}

// ---- The driver ------------------------------------------------------------------------

TEST_F(supports, every_patch_gets_its_support_and_a_second_build_replaces_it)
{
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_square_row(ctx(), 3)));
    w->env.communication = 1;
    // supports are linear whatever the elements asked for
    std::snprintf(w->env.element, sizeof(w->env.element), "%s", "p2");
    for (int pass = 0; pass < 2; ++pass) {
        build_supports(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        for (int32_t is = 1; is <= 3; ++is) EXPECT_LT(check_finished(is, 1.0), 1e-9);
    }
    // the driver gave back what it took
    EXPECT_EQ(w->env.communication, 1);
    EXPECT_STREQ(w->env.element, "p2");
    EXPECT_EQ(w->msh->ee, nullptr);
    EXPECT_EQ(w->msh->bound, nullptr);
    EXPECT_EQ(w->msh->vx, nullptr);
}

TEST_F(supports, no_patch_is_a_data_error_before_any_allocation)
{
    ASSERT_NO_FATAL_FAILURE(prepare_settings(1.0));
    const int64_t calls = norvane_alloc_test_call_count();
    build_supports(w);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_STREQ(w->err.text, "number of patches <= 0\n");
    EXPECT_EQ(norvane_alloc_test_call_count(), calls);
}

TEST_F(supports, the_dumps_of_one_patch_and_of_all_supports)
{
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_square_row(ctx(), 3)));
    use_dump_directory();
    w->tvsenv.intermedfile = 1;
    // refs naming no patch: only the file of all supports
    w->tvsenv.refs = 9;
    build_supports(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_EQ(dump_files(), (std::vector<std::string>{"intermed-support-F1.mesh"}));
    // its triangles of patch 2 refer past patch 1's points and carry 2
    FILE *f = std::fopen((dir / "intermed-support-F1.mesh").string().c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    std::vector<std::string> lines;
    while (std::fgets(line, sizeof(line), f)) lines.push_back(line);
    std::fclose(f);
    const auto tri = std::find(lines.begin(), lines.end(), "Triangles\n");
    ASSERT_NE(tri, lines.end());
    const int32_t np1 = sup(1).np, nt1 = sup(1).nt;
    int a = 0, b = 0, c = 0, ref = 0;
    ASSERT_EQ(std::sscanf((tri + 2 + nt1)->c_str(), "%d %d %d %d", &a, &b, &c, &ref), 4);
    EXPECT_EQ(ref, 2);
    EXPECT_GT(std::min({a, b, c}), np1);
    EXPECT_EQ(lines.back(), "End\n");
    std::filesystem::remove(dir / "intermed-support-F1.mesh");

    // refs naming patch 3: its sixteen step files, its boundary description
    // in the 2D mesher's data format and the file of all supports
    w->tvsenv.refs = 3;
    build_supports(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    std::vector<std::string> expected{"intermed-3-kv2d.data", "intermed-support-F1.mesh"};
    for (int32_t step : {1, 2, 4, 5, 6, 7, 8, 12})
        for (int32_t dim : {2, 3}) {
            char name[64];
            std::snprintf(name, sizeof(name), "intermed-3-support-F1-step%.2d-%dd.mesh", step, dim);
            expected.push_back(name);
        }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dump_files(), expected);
    // the first step in the plane: the four corners and the four edges with
    // their curves
    f = std::fopen((dir / "intermed-3-support-F1-step01-2d.mesh").string().c_str(), "r");
    ASSERT_NE(f, nullptr);
    lines.clear();
    while (std::fgets(line, sizeof(line), f)) lines.push_back(line);
    std::fclose(f);
    ASSERT_GE(lines.size(), 18u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"MeshVersionFormatted 2\n", "Dimension\n", "2\n", "Interpolation P1\n",
                                        "Vertices\n", "4\n"}));
    EXPECT_EQ(lines[10], "Edges\n");
    EXPECT_EQ(lines[11], "4\n");
    EXPECT_EQ(lines[12], "1 2 1\n");
    EXPECT_EQ(lines[16], "Triangles\n");
    EXPECT_EQ(lines[17], "0\n");
    EXPECT_LT(check_finished(3, 1.0), 1e-9);
    // the data file: the counts raised by 10, one line per curve point, one
    // line group per curve
    f = std::fopen((dir / "intermed-3-kv2d.data").string().c_str(), "r");
    ASSERT_NE(f, nullptr);
    lines.clear();
    while (std::fgets(line, sizeof(line), f)) lines.push_back(line);
    std::fclose(f);
    const tsmo_patch &S = w->tvs_glo.TSMO[3];
    int32_t points = 0;
    for (int32_t ic = 1; ic <= S.nc; ++ic) points += S.TC[ic].np;
    ASSERT_GT(lines.size(), static_cast<size_t>(points) + 1 + S.nc);
    EXPECT_EQ(lines[0], std::to_string(points + 10) + " " + std::to_string(S.nc + 10) + " 11\n");
    EXPECT_EQ(lines[static_cast<size_t>(points) + 1], "; ;\n");
    EXPECT_EQ(lines.back(), ";\n");
}

TEST_F(supports, a_failed_allocation_is_code_2_and_leaks_nothing)
{
    ASSERT_NO_FATAL_FAILURE(open_model(nvtest::make_cylinder_patch(ctx(), 1.0, 0.75 * pi)));
    w->env.communication = 1;  // the driver allocates the mesher's arrays too
    bool completed = false;
    for (int64_t n = 1; n < 400 && !completed; ++n) {
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        build_supports(w);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            completed = true;
            break;
        }
        EXPECT_EQ(w->err.status, TVW_ERR_MEMORY) << n << " " << w->err.text;
        // the record stays whole: counts match the arrays
        const tsmo_support &s = sup(1);
        EXPECT_EQ(s.np > 0, s.uv != nullptr) << n;
        EXPECT_EQ(s.nt > 0, s.tt != nullptr) << n;
        // and the driver gave back what it took
        EXPECT_EQ(w->env.communication, 1) << n;
        EXPECT_EQ(w->msh ? w->msh->ee : nullptr, nullptr) << n;
        EXPECT_EQ(w->msh ? w->msh->vx : nullptr, nullptr) << n;
        tvw_clear_error(w);
    }
    EXPECT_TRUE(completed);
    check_finished(1, 0.75 * pi);
}

}  // namespace
