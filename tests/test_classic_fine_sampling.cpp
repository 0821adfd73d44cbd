// The classic fine sampling of patch boundary curves on hand-built patch
// records over the test models' faces: the curve evaluators, the sampling's
// ends, its deviation from the curve in scaled uv and in space, the closed
// curve start, the switched-off 3D phase, the end refinement and the
// overflow of the point stack with the copy the caller recovers from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "classic/model/fine_sampling.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/settings.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/models.h"
#include "support/patch_model_fixture.h"

namespace {

using nvtest::patch_desc;
using nvtest::segment_points;

constexpr double pi = 3.14159265358979323846;

// Each test first calls open_model or builds its own patch, then runs `tvs_smo2d_fine`, which
// leaves the sampled points in the stack arrays of `w->tvs_glo`. The helpers below read that stack
// and compare it with fresh evaluations of the curve and surface, so they must run before the next
// sampling replaces it.
struct fine_sampling : nvtest::patch_model_fixture {
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    // Indexed by face id, so slot 0 stays null. `services.face_table` points straight into this
    // buffer: resizing the vector without setting the table again would leave the workspace with a
    // dangling pointer.
    std::vector<norvane_cad_face *> faces;

    void TearDown() override
    {
        // The workspace goes first because its services still refer to faces of a model made from
        // this context.
        close();
        if (context) norvane_context_delete(context);
        nvtest::patch_model_fixture::TearDown();
    }

    // One patch on face 1 of `model`, its curves the face's edges
    // `positions` (iccad), or one curve without CAD edge from uv p0 to p1
    // when `positions` is empty; the workspace prepared with the defaults.
    void open_model(norvane_cad *model, std::vector<int32_t> positions, const double p0[2] = nullptr,
                    const double p1[2] = nullptr)
    {
        ASSERT_NE(ctx(), nullptr);
        cad = model;
        ASSERT_NE(cad, nullptr);
        faces.assign(2, nullptr);
        ASSERT_EQ(norvane_cad_get_face(cad, 1, &faces[1]), 0);
        services.face_table = faces.data();
        services.face_count = 1;
        patch_desc patch{1, {}};
        const size_t count = positions.empty() ? 1 : positions.size();
        // The last value becomes `iccad`; 0 stands for a curve without CAD edge, and the loop
        // further down branches on it.
        for (size_t i = 0; i < count; ++i)
            patch.curves.push_back({static_cast<int32_t>(i + 1), 1, 2, segment_points({0, 0, 0}, {1, 0, 0}, 2), 1,
                                    positions.empty() ? 0 : positions[i]});
        ASSERT_TRUE(build(patch_desc_list(patch)));
        tsmo_patch &S = w->tvs_glo.TSMO[1];
        double ur[2], vr[2];
        ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(faces[1], ur, vr), 0);
        S.uvmin[0] = ur[0];
        S.uvmax[0] = ur[1];
        S.uvmin[1] = vr[0];
        S.uvmax[1] = vr[1];
        // Scaling turns the parametric range into length 1: a u range of [0, 4] gives 0.25, so a
        // distance in scaled uv is a fraction of the range and can be compared with
        // `eps_subdi_uv`.
        S.uvscale[0] = 1.0 / (ur[1] - ur[0]);
        S.uvscale[1] = 1.0 / (vr[1] - vr[0]);
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            tsmo_curve &c = S.TC[ic];
            if (c.iccad > 0) {
                // an edge the face lacks keeps the range [0, 1]
                norvane_cad_edge *edge = nullptr;
                c.tmax = 1.0;
                if (norvane_cad_face_get_edge(faces[1], c.iccad, &edge) == 0) {
                    ASSERT_EQ(norvane_cad_edge_get_range(edge, &c.tmin, &c.tmax), 0);
                }
            } else {
                c.tmin = 0.0;
                c.tmax = 1.0;
                c.uv = static_cast<double *>(norvane_calloc(4, sizeof(double)));
                ASSERT_NE(c.uv, nullptr);
                // The ends are read unconditionally here, so p0 and p1 must be given whenever
                // `positions` is empty; their null defaults suit calls with CAD edges. The layout
                // is u0, v0, u1, v1.
                c.uv[0] = p0[0];
                c.uv[1] = p0[1];
                c.uv[2] = p1[0];
                c.uv[3] = p1[1];
            }
        }
        // The order matters: `tvs_init` derives sizes from the settings, so the defaults have to
        // be in place before it. A test that changes `env.memory` later has to call `tvs_init`
        // again for the change to reach the stack size.
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        // Set by hand as the scale of the space tolerance: with `eps_subdi_xyz` at 5e-05 a chord
        // may stray 2.0 * 5e-05 = 1e-4 from the curve.
        w->tvs_glo.diagonal = 2.0;
    }
    // Created on first use, because tests call it while building the argument of open_model,
    // before that function runs. Later calls return the same context, so several models in one
    // test share it.
    norvane_context *ctx()
    {
        if (!context) context = norvane_context_new();
        return context;
    }
    static std::vector<patch_desc> patch_desc_list(const patch_desc &p) { return {p}; }

    struct point {
        double t, uv[2], xyz[3];
    };
    // Parameters are stored from index 1 while coordinates are packed from index 0. Point 3, for
    // example, has its parameter in `stack_a[3]`, its uv in `stack_uv[4]` and `[5]`, and its
    // position in `stack_xyz[6]` to `[8]`.
    std::vector<point> stack() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        std::vector<point> p(g.stack_n);
        for (int32_t k = 1; k <= g.stack_n; ++k) {
            point &q = p[k - 1];
            q.t = g.stack_a[k];
            for (int i = 0; i < 2; ++i) q.uv[i] = g.stack_uv[2 * (k - 1) + i];
            for (int i = 0; i < 3; ++i) q.xyz[i] = g.stack_xyz[3 * (k - 1) + i];
        }
        return p;
    }
    // A failed assertion returns from this helper alone; the calling function carries on with
    // whatever xyz holds.
    void surface(const double uv[2], double xyz[3])
    {
        ASSERT_EQ(norvane_cad_face_surface(faces[1], uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }

    // The largest deviations, as fractions of their tolerances, of the curve
    // from the sampling's chords, probed at `probes` parameters per interval:
    // in scaled uv against `eps_subdi_uv` and in space against the diagonal
    // times `eps_subdi_xyz`.
    std::pair<double, double> deviation_ratios(int32_t ic, int probes)
    {
        const std::vector<point> p = stack();
        const tsmo_patch &S = w->tvs_glo.TSMO[1];
        double worst_uv = 0.0, worst_xyz = 0.0;
        for (size_t k = 0; k + 1 < p.size(); ++k) {
            const double a[2] = {p[k].uv[0] * S.uvscale[0], p[k].uv[1] * S.uvscale[1]};
            const double b[2] = {p[k + 1].uv[0] * S.uvscale[0], p[k + 1].uv[1] * S.uvscale[1]};
            // Both ends are skipped since they lie on the chord by construction; 16 probes give 15
            // inner parameters, at 1/16 to 15/16 of the interval.
            for (int j = 1; j < probes; ++j) {
                const double t = p[k].t + (p[k + 1].t - p[k].t) * j / probes;
                double uv[2], xyz[3], s, d2;
                curv0(w, 1, ic, t, uv);
                surface(uv, xyz);
                const double q[2] = {uv[0] * S.uvscale[0], uv[1] * S.uvscale[1]};
                segment_distance2_2d(q, a, b, &s, &d2);
                // The distance functions return squares, hence the root. A ratio of 1.0 means a
                // deviation equal to the tolerance, which is why callers test against 1.0 whatever
                // the settings are.
                worst_uv = std::max(worst_uv, std::sqrt(d2) / w->tvsenv.eps_subdi_uv);
                segment_distance2_3d(xyz, p[k].xyz, p[k + 1].xyz, &s, &d2);
                worst_xyz = std::max(worst_xyz, std::sqrt(d2) / (w->tvs_glo.diagonal * w->tvsenv.eps_subdi_xyz));
            }
        }
        return {worst_uv, worst_xyz};
    }

    // Every point lies on the curve and the surface, in increasing
    // parameter from tmin to tmax.
    void expect_on_curve(int32_t ic)
    {
        const std::vector<point> p = stack();
        const tsmo_curve &c = curve(1, ic);
        // Fatal, because front() and back() on an empty vector are undefined.
        ASSERT_GE(p.size(), 2u);
        // Exact equality: the ends must be the curve's own range values, not sums of steps that
        // may round differently.
        EXPECT_EQ(p.front().t, c.tmin);
        EXPECT_EQ(p.back().t, c.tmax);
        for (size_t k = 0; k < p.size(); ++k) {
            if (k > 0) {
                EXPECT_LT(p[k - 1].t, p[k].t) << k;
            }
            double uv[2], xyz[3];
            curv0(w, 1, ic, p[k].t, uv);
            // Compared bit for bit, so the stack has to hold just what the evaluators return for
            // the stored parameter, with no interpolation between neighbours.
            EXPECT_EQ(uv[0], p[k].uv[0]);
            EXPECT_EQ(uv[1], p[k].uv[1]);
            surface(p[k].uv, xyz);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(xyz[i], p[k].xyz[i]);
        }
    }
};

TEST_F(fine_sampling, a_straight_curve_of_a_plane_gives_three_points)
{
    open_model(nvtest::make_unit_square(ctx()), {1, 2, 3, 4});
    w->env.verb = 100;
    for (int32_t ic = 1; ic <= 4; ++ic) {
        // The comparison below covers the whole list of messages, so those of the previous curve
        // must be gone.
        out.lines.clear();
        tvs_smo2d_fine(w, 1, ic);
        ASSERT_EQ(w->err.status, 0);
        ASSERT_EQ(w->tvs_glo.stack_n, 3) << ic;
        expect_on_curve(ic);
        const tsmo_curve &c = curve(1, ic);
        EXPECT_DOUBLE_EQ(w->tvs_glo.stack_a[2], 0.5 * (c.tmin + c.tmax));
        // The numbers are the stack count after each phase. A straight edge needs no split in uv
        // or in space, so the count stays at 2 until the middle point makes it 3.
        EXPECT_EQ(out.lines, (std::vector<std::string>{"subdi_uv 2\n", "subdi_xyz 2\n", "subdi_middle 3\n"}));
    }
}

TEST_F(fine_sampling, a_curve_without_cad_edge_is_the_segment_of_its_first_two_points)
{
    const double p0[2] = {0.2, 0.1}, p1[2] = {0.8, 0.9};
    open_model(nvtest::make_unit_square(ctx()), {}, p0, p1);
    // Parameters outside [0, 1] stop at the nearer end. Inside, t = 0.25 gives u = 0.2 + 0.25 *
    // 0.6 = 0.35 and v = 0.1 + 0.25 * 0.8 = 0.3.
    const struct {
        double t, u, v;
    } cases[] = {{-1.0, 0.2, 0.1}, {0.0, 0.2, 0.1}, {0.25, 0.35, 0.3}, {1.0, 0.8, 0.9}, {2.0, 0.8, 0.9}};
    for (const auto &c : cases) {
        double uv[2];
        curv0(w, 1, 1, c.t, uv);
        EXPECT_DOUBLE_EQ(uv[0], c.u) << c.t;
        EXPECT_DOUBLE_EQ(uv[1], c.v) << c.t;
    }
    // The parameter range has length 1, so the first derivative is p1 - p0 = (0.6, 0.8). The 5s in
    // d2 prove that `curv2` writes its zeros instead of leaving the output alone.
    double d1[2], d2[2] = {5, 5};
    curv1(w, 1, 1, 0.3, d1);
    curv2(w, 1, 1, 0.3, d2);
    EXPECT_DOUBLE_EQ(d1[0], 0.6);
    EXPECT_DOUBLE_EQ(d1[1], 0.8);
    EXPECT_EQ(d2[0], 0.0);
    EXPECT_EQ(d2[1], 0.0);
    tvs_smo2d_fine(w, 1, 1);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(w->tvs_glo.stack_n, 3);
    expect_on_curve(1);
}

TEST_F(fine_sampling, an_edge_the_face_lacks_is_a_data_error_with_outputs_preset)
{
    // The missing edge does not stop the setup; it shows when the curve is first evaluated.
    open_model(nvtest::make_unit_square(ctx()), {9});
    double uv[2] = {7, 7};
    curv0(w, 1, 1, 0.5, uv);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_STREQ(w->err.file, "sharesmo");
    EXPECT_EQ(uv[0], 0.0);
    EXPECT_EQ(uv[1], 0.0);
    // Without this, the status checked below could be the one left by `curv0` rather than one
    // raised by the sampling.
    tvw_clear_error(w);
    tvs_smo2d_fine(w, 1, 1);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
}

// The circle's two ends coincide in uv, so the sampling starts with a further point between them.
// The verbosities 49 and 50 sit on either side of the threshold for the warning and the phase
// messages.
TEST_F(fine_sampling, a_circle_closed_in_the_domain_starts_from_three_points)
{
    open_model(nvtest::make_disc(ctx()), {1});
    for (const int32_t verb : {49, 50}) {
        out.lines.clear();
        w->env.verb = verb;
        tvs_smo2d_fine(w, 1, 1);
        ASSERT_EQ(w->err.status, 0);
        const bool warned = out.sent("tvs_smo2d_fine: warning, close extremities 1 1\n");
        EXPECT_EQ(warned, verb >= 50);
        EXPECT_EQ(out.lines.size(), verb >= 50 ? 3u : 0u);
    }
    expect_on_curve(1);
    // Rules out a sampling that stopped near its three starting points.
    EXPECT_GT(w->tvs_glo.stack_n, 20);
    const auto ratios = deviation_ratios(1, 16);
    EXPECT_LE(ratios.first, 1.0);
    EXPECT_LE(ratios.second, 1.0);
    RecordProperty("max_uv_deviation_ratio", std::to_string(ratios.first));
    RecordProperty("max_xyz_deviation_ratio", std::to_string(ratios.second));
}

TEST_F(fine_sampling, curved_edges_follow_the_curve_in_uv_and_in_space)
{
    const struct {
        norvane_cad *(*make)(norvane_context *);
        std::vector<int32_t> edges;
    } models[] = {
        {[](norvane_context *x) { return nvtest::make_cylinder_patch(x, 1.0, 0.75 * pi); }, {1, 2, 3, 4}},
        {[](norvane_context *x) { return nvtest::make_square_with_hole(x); }, {5}},
    };
    for (const auto &m : models) {
        open_model(m.make(ctx()), m.edges);
        for (int32_t ic = 1; ic <= static_cast<int32_t>(m.edges.size()); ++ic) {
            // Each call starts the stack afresh; otherwise expect_on_curve would find the previous
            // curve's points in front.
            tvs_smo2d_fine(w, 1, ic);
            ASSERT_EQ(w->err.status, 0);
            expect_on_curve(ic);
            const auto ratios = deviation_ratios(ic, 16);
            EXPECT_LE(ratios.first, 1.0) << ic;
            EXPECT_LE(ratios.second, 1.0) << ic;
        }
        // The next model needs a new workspace, as open_model builds its patch into an open one.
        // The context is kept.
        close();
        ASSERT_TRUE(open());
    }
}

TEST_F(fine_sampling, without_the_3d_phase_only_the_ends_move_toward_a_bent_arc)
{
    // the bottom circle of a cylinder is straight in uv and bent in space
    open_model(nvtest::make_cylinder_patch(ctx(), 1.0, 0.75 * pi), {1});
    // A tolerance this large turns the space phase off altogether, which shows in its message
    // being absent, not merely in fewer points.
    w->tvsenv.eps_subdi_xyz = 1e38;
    w->env.verb = 100;
    tvs_smo2d_fine(w, 1, 1);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_FALSE(out.sent("subdi_xyz 3\n") || out.sent("subdi_xyz 2\n"));
    EXPECT_TRUE(out.sent("subdi_uv 2\n"));
    EXPECT_TRUE(out.sent("subdi_middle 3\n"));
    // one point at most next to each end, between the end and the middle
    const std::vector<point> p = stack();
    // The middle phase reported 3 points, so the two extra ones come from the end refinement that
    // follows it: end, refined, middle, refined, end.
    ASSERT_EQ(p.size(), 5u);
    const tsmo_curve &c = curve(1, 1);
    const double middle = 0.5 * (c.tmin + c.tmax);
    EXPECT_EQ(p[2].t, middle);
    EXPECT_GT(p[1].t, c.tmin);
    EXPECT_LT(p[1].t, middle);
    EXPECT_GT(p[3].t, middle);
    EXPECT_LT(p[3].t, c.tmax);
    expect_on_curve(1);
    // with the 3D phase on, the arc is followed within the tolerance
    w->tvsenv.eps_subdi_xyz = 5e-05;
    tvs_smo2d_fine(w, 1, 1);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_GT(w->tvs_glo.stack_n, 5);
    EXPECT_LE(deviation_ratios(1, 16).second, 1.0);
}

TEST_F(fine_sampling, an_overflowing_phase_leaves_its_start_in_the_copy_stack)
{
    const struct {
        bool disc;
        double eps_uv, eps_xyz;
        int32_t copy_count;  // points at the start of the failing phase
    } cases[] = {
        {true, 1e-9, 5e-05, 3},   // uv phase of a closed circle: its three starting points
        {false, 1e-05, 1e-12, 2}, // 3D phase of an arc straight in uv: the uv phase's two points
    };
    for (const auto &k : cases) {
        // Each case makes one phase unable to finish. For the arc the space tolerance is 2.0 *
        // 1e-12 = 2e-12, out of reach for 1000 points.
        open_model(k.disc ? nvtest::make_disc(ctx()) : nvtest::make_cylinder_patch(ctx(), 1.0, 0.75 * pi), {1});
        // a small memory setting: 1000 points
        w->env.memory = 2000;
        // Repeated because open_model already ran it with the default memory; 2000 now gives room
        // for 1000 points.
        tvs_init(w);
        ASSERT_EQ(w->tvs_glo.jmax_stack, 1000);
        w->tvsenv.eps_subdi_uv = k.eps_uv;
        w->tvsenv.eps_subdi_xyz = k.eps_xyz;
        tvs_smo2d_fine(w, 1, 1);
        EXPECT_EQ(w->err.status, TVW_ERR_MEMORY);
        EXPECT_STREQ(w->err.text, "push123: stack overflow (too many points) 1000\n");
        EXPECT_STREQ(w->err.file, "sharesmo");
        const tvw_tvs_glo &g = w->tvs_glo;
        // Fatal, since the copy loop below relies on this count.
        ASSERT_EQ(g.stack2_n, k.copy_count);
        // the caller's recovery: the copy is a sampling of the whole curve
        tvw_clear_error(w);
        // The failing phase leaves the main stack unfinished, so the count and the three arrays
        // are all taken from the copy. Both stacks use the same index layout, and the restored
        // points must pass the same checks as a normal sampling.
        w->tvs_glo.stack_n = g.stack2_n;
        for (int32_t i = 1; i <= g.stack2_n; ++i) {
            w->tvs_glo.stack_a[i] = g.stack2_a[i];
            for (int j = 0; j < 2; ++j) w->tvs_glo.stack_uv[2 * (i - 1) + j] = g.stack2_uv[2 * (i - 1) + j];
            for (int j = 0; j < 3; ++j) w->tvs_glo.stack_xyz[3 * (i - 1) + j] = g.stack2_xyz[3 * (i - 1) + j];
        }
        expect_on_curve(1);
        close();
        ASSERT_TRUE(open());
    }
}

}  // namespace

namespace {

// The plane z = 0 over [0, 1]^2 only: it fails outside.
int bounded_plane(const double uv[2], double xyz[3], double *, double *, double *, double *, double *, void *)
{
    // Failure leaves xyz unwritten, so coordinates for an outside point can come only from a
    // second evaluation at clamped uv.
    if (uv[0] < 0.0 || uv[0] > 1.0 || uv[1] < 0.0 || uv[1] > 1.0) return 1;
    xyz[0] = uv[0];
    xyz[1] = uv[1];
    xyz[2] = 0.0;
    return 0;
}

TEST_F(fine_sampling, a_point_outside_the_surface_is_evaluated_once_more_clamped)
{
    context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    cad = norvane_cad_new(context);
    ASSERT_NE(cad, nullptr);
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, bounded_plane, nullptr);
    ASSERT_NE(face, nullptr);
    const double range[2] = {0.0, 1.0};
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(face, range, range), 0);
    norvane_cad_face *table[2] = {nullptr, face};
    services.face_table = table;
    services.face_count = 1;
    const struct {
        int32_t face;
        double u, v;
        int status;
        double x, y;
    } cases[] = {{1, 0.25, 0.5, 0, 0.25, 0.5}, {1, 1.5, -0.5, 0, 1.0, 0.0}, {2, 0.25, 0.5, -1, 0.0, 0.0}};
    // In the second case (1.5, -0.5) is clamped to (1, 0) and still succeeds. Face 2 is beyond the
    // table's single face and gives -1 with xyz set to zero, which the preset 9s make visible.
    for (const auto &k : cases) {
        const double uv[2] = {k.u, k.v};
        double xyz[3] = {9, 9, 9};
        EXPECT_EQ(tarnel_face_xyz(w, k.face, uv, xyz), k.status);
        EXPECT_EQ(xyz[0], k.x);
        EXPECT_EQ(xyz[1], k.y);
        EXPECT_EQ(xyz[2], 0.0);
    }
    // the sampling keeps the unclamped uv with the clamped point
    ASSERT_TRUE(build({{1, {{1, 1, 2, segment_points({0, 0, 0}, {1, 0, 0}, 2)}}}}));
    tsmo_curve &c = curve(1, 1);
    c.tmax = 1.0;
    c.uv = static_cast<double *>(norvane_calloc(4, sizeof(double)));
    ASSERT_NE(c.uv, nullptr);
    // The segment runs from u = 0.5 to u = 1.5 at v = 0.5, so its second half lies outside the
    // surface.
    const double ends[4] = {0.5, 0.5, 1.5, 0.5};
    std::copy(ends, ends + 4, c.uv);
    tvs_set_defaults(w);
    kv2d_set_defaults(w);
    tvs_init(w);
    w->tvs_glo.diagonal = 2.0;
    tvs_smo2d_fine(w, 1, 1);
    ASSERT_EQ(w->err.status, 0);
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t n = g.stack_n;
    // The last point keeps u = 1.5 as the curve gives it, while its x is 1.0 from the clamped
    // evaluation. Mapping the stored uv directly through `bounded_plane` would therefore fail.
    EXPECT_EQ(g.stack_uv[2 * (n - 1)], 1.5);
    EXPECT_EQ(g.stack_xyz[3 * (n - 1)], 1.0);
}

}  // namespace
