// Placing 3D points on the classic model: the nearest boundary curve and
// the nearest support triangle found through the search grids agree with a
// scan of every item, leave no mark behind, and fail as their layer walk
// allows; the descents along a curve and over a patch stay within the
// curve's range and the patch's domain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "classic/model/projection.h"
#include "classic/model/search_grids.h"
#include "classic/model/supports.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"
#include "support/classic_cad_patches.h"
#include "support/models.h"

namespace {

constexpr double pi = 3.14159265358979323846;

struct projection : nvtest::classic_cad_patches {
    std::mt19937 random{7};

    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); }

    // A random point in the model's box grown by `grow` times its extent
    // on each side.
    void random_point(double grow, double P[3])
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        for (int d = 0; d < 3; ++d) {
            const double e = std::max(g.bb_max[d] - g.bb_min[d], 0.1);
            P[d] = uniform(g.bb_min[d] - grow * e, g.bb_max[d] + grow * e);
        }
    }

    double nearest_segment2(const double P[3])
    {
        double best = 1e300;
        const tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t is = 1; is <= g.ns; ++is)
            for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
                const tsmo_curve &c = curve(is, ic);
                for (int32_t k = 1; k < c.np; ++k) {
                    double t, d2;
                    segment_distance2_3d(P, c.xyz + 3 * (k - 1), c.xyz + 3 * k, &t, &d2);
                    best = std::min(best, d2);
                }
            }
        return best;
    }

    // Gives every patch a support over its whole uv box: n x n cells of two
    // triangles, vertices on the surface.
    void grid_supports(int32_t n)
    {
        tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t is = 1; is <= g.ns; ++is) {
            tsmo_patch &S = g.TSMO[is];
            tsmo_support &s = S.support;
            s.kind = 1;
            s.np = (n + 1) * (n + 1);
            s.nt = 2 * n * n;
            s.uv = static_cast<double *>(norvane_calloc(2 * s.np, sizeof(double)));
            s.xyz = static_cast<double *>(norvane_calloc(3 * s.np, sizeof(double)));
            s.tt = static_cast<int32_t *>(norvane_calloc(3 * s.nt, sizeof(int32_t)));
            ASSERT_TRUE(s.uv && s.xyz && s.tt);
            for (int32_t i = 0; i <= n; ++i)
                for (int32_t j = 0; j <= n; ++j) {
                    const int32_t v = i * (n + 1) + j;
                    double *uv = s.uv + 2 * v;
                    uv[0] = S.uvmin[0] + (S.uvmax[0] - S.uvmin[0]) * i / n;
                    uv[1] = S.uvmin[1] + (S.uvmax[1] - S.uvmin[1]) * j / n;
                    surface(is, uv, s.xyz + 3 * v);
                }
            int32_t *t = s.tt;
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < n; ++j) {
                    const int32_t a = i * (n + 1) + j + 1, b = a + (n + 1), c = b + 1, d = a + 1;
                    *t++ = a, *t++ = b, *t++ = c;
                    *t++ = a, *t++ = c, *t++ = d;
                }
        }
        build_support_grid(w);
        ASSERT_EQ(w->err.status, 0);
    }

    double nearest_triangle2(const double P[3])
    {
        double best = 1e300;
        const tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t is = 1; is <= g.ns; ++is) {
            const tsmo_support &s = g.TSMO[is].support;
            for (int32_t it = 0; it < s.nt; ++it) {
                const int32_t *v = s.tt + 3 * it;
                double d2, lambda[3];
                locate_in_triangle_3d(P, s.xyz + 3 * (v[0] - 1), s.xyz + 3 * (v[1] - 1), s.xyz + 3 * (v[2] - 1), &d2,
                                      lambda);
                best = std::min(best, d2);
            }
        }
        return best;
    }

    bool no_marks() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t is = 1; is <= g.ns; ++is) {
            const tsmo_support &s = g.TSMO[is].support;
            for (int32_t k = 0; k < 3 * s.nt; ++k)
                if (s.tt[k] <= 0) return false;
        }
        return true;
    }
};

TEST_F(projection, the_nearest_curve_is_the_nearest_segment_of_all_polylines)
{
    open_cad(nvtest::make_cylinder(ctx()), 17);
    build_smo3d_grid(w);
    ASSERT_EQ(w->err.status, 0);
    // near the model, and far outside its grid (the walk then covers it all)
    for (int q = 0; q < 160; ++q) {
        double P[3];
        random_point(q < 150 ? 0.3 : 20.0, P);
        int32_t is, ic;
        double t, d2;
        find_nearest_curve(w, P, &is, &ic, &t, &d2);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        EXPECT_NEAR(d2, nearest_segment2(P), 1e-12 * (1.0 + d2)) << q;
        const tsmo_curve &c = curve(is, ic);
        EXPECT_GE(t, std::min(c.tmin, c.tmax));
        EXPECT_LE(t, std::max(c.tmin, c.tmax));
    }
    // on a polyline: no distance, and the parameter of the point
    const tsmo_curve &c = curve(1, 1);
    for (const double p : {0.0, 0.25, 0.5}) {
        const int32_t k = 5;
        double P[3];
        for (int d = 0; d < 3; ++d) P[d] = (1 - p) * c.xyz[3 * (k - 1) + d] + p * c.xyz[3 * k + d];
        int32_t is, ic;
        double t, d2;
        find_nearest_curve(w, P, &is, &ic, &t, &d2);
        EXPECT_LT(d2, 1e-28);
        if (curve(is, ic).refc == c.refc) {
            EXPECT_NEAR(t, (1 - p) * c.t[k] + p * c.t[k + 1], 1e-12);
        }
    }
}

TEST_F(projection, the_layer_walk_reaches_the_far_side_of_the_grid_and_ends_after_64_layers)
{
    // one patch whose curves fill the first cells of a box 100 times larger:
    // from the far corner the items lie 63 layers away, beyond what the work
    // stacks could list of a whole layer
    open_cad(nvtest::make_unit_square(ctx()), 5);
    tvw_tvs_glo &g = w->tvs_glo;
    for (int d = 0; d < 3; ++d) g.bb_max[d] = g.bb_min[d] + 100.0;
    build_smo3d_grid(w);
    ASSERT_EQ(w->err.status, 0);
    ASSERT_EQ(g.smo3d_grid_n[0], 64);
    const double P[3] = {99.9, 99.9, 99.9};
    int32_t is, ic;
    double t, d2;
    find_nearest_curve(w, P, &is, &ic, &t, &d2);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_NEAR(d2, nearest_segment2(P), 1e-9);

    // an empty grid ends after the last layer
    build_support_grid(w);  // no support: no item
    ASSERT_EQ(w->err.status, 0);
    const double Q[3] = {0.5, 0.5, 0.0};
    double uv[2];
    find_nearest_surface(w, Q, &is, uv, &d2);
    EXPECT_EQ(w->err.status, TVW_ERR_GEOMETRY);
    EXPECT_STREQ(w->err.text, "find_nearest_surface: maximum level reached 64\n");
}

TEST_F(projection, the_nearest_support_triangle_is_found_once_and_unmarked)
{
    open_cad(nvtest::make_cylinder(ctx()), 9);
    grid_supports(12);
    for (int q = 0; q < 130; ++q) {
        double P[3];
        random_point(q < 120 ? 0.2 : 10.0, P);
        int32_t is;
        double uv[2], d2;
        find_nearest_surface(w, P, &is, uv, &d2);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        EXPECT_NEAR(d2, nearest_triangle2(P), 1e-12 * (1.0 + d2)) << q;
        const tsmo_patch &S = w->tvs_glo.TSMO[is];
        for (int k = 0; k < 2; ++k) {
            EXPECT_GE(uv[k], S.uvmin[k] - 1e-12);
            EXPECT_LE(uv[k], S.uvmax[k] + 1e-12);
        }
    }
    EXPECT_TRUE(no_marks());
}

TEST_F(projection, more_triangles_than_the_work_stack_fail_and_leave_no_mark)
{
    open_cad(nvtest::make_unit_square(ctx()), 5);
    grid_supports(120);
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t kept = g.jmax_stack;
    g.jmax_stack = 26;  // layers 0 and 1 can still be listed
    const double P[3] = {0.5, 0.5, 0.0};
    int32_t is;
    double uv[2], d2;
    find_nearest_surface(w, P, &is, uv, &d2);
    g.jmax_stack = kept;
    EXPECT_EQ(w->err.status, TVW_ERR_MEMORY);
    EXPECT_STREQ(w->err.text, "stack overflow 26\n");
    EXPECT_TRUE(no_marks());
    tvw_clear_error(w);
    find_nearest_surface(w, P, &is, uv, &d2);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_LT(d2, 1e-28);
    EXPECT_NEAR(uv[0], 0.5, 1e-12);
    EXPECT_NEAR(uv[1], 0.5, 1e-12);
}

TEST_F(projection, the_curve_descent_stays_in_the_range_and_steps_at_most_a_thousandth)
{
    open_cad(nvtest::make_cylinder_patch(ctx(), 1.0, 0.5 * pi), 9);
    // curve 1: the arc v = 0, angle from 0 to pi/2
    const tsmo_curve &c = curve(1, 1);
    const double range = c.tmax - c.tmin;
    w->env.verb = 100;
    const struct {
        double P[3];
        double t0;
        double angle;          // the foot's angle, when it is reached
        double t_low, t_high;  // else where the descent must end
        bool limit;            // it runs out of iterations
    } cases[] = {
        // nearest point at angle 0.6 from a start nearby: found
        {{1.5 * std::cos(0.6), 1.5 * std::sin(0.6), 0.2}, c.tmin + 0.55 / (0.5 * pi) * range, 0.6, 0.0, 0.0, false},
        // a point far beyond the end, from the start: 100 steps of at most 0.001
        {{-5.0, 50.0, 0.0}, c.tmin, -1.0, c.tmin, c.tmin + 0.1 * range, true},
        // a point beyond the start, from the start: no step out of the range
        {{5.0, -50.0, 0.0}, c.tmin, -1.0, c.tmin, c.tmin, false},
    };
    for (const auto &k : cases) {
        out.lines.clear();
        double t, uv[2], xyz[3];
        const int32_t iterations = steepest_dsc_curve(w, k.P, 1, 1, k.t0, &t, uv, xyz);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_GE(t, c.tmin);
        EXPECT_LE(t, c.tmax);
        if (k.angle >= 0.0) {
            EXPECT_NEAR(std::atan2(xyz[1], xyz[0]), k.angle, 1e-5);
        } else {
            EXPECT_GE(t, k.t_low);
            EXPECT_LE(t, k.t_high + 1e-12 * range);
        }
        EXPECT_EQ(iterations == 101, k.limit);
        const bool reported = std::any_of(out.lines.begin(), out.lines.end(), [](const std::string &line) {
            return line.rfind("steepest_dsc_curve: maximum iterations exceeded: is 1 ic 1 iter 101 t ", 0) == 0;
        });
        EXPECT_EQ(reported, k.limit);
        double on[3];
        surface(1, uv, on);
        for (int d = 0; d < 3; ++d) EXPECT_EQ(on[d], xyz[d]);
    }
}

TEST_F(projection, the_surface_descent_finds_the_foot_and_never_leaves_the_domain)
{
    open_cad(nvtest::make_cylinder_patch(ctx(), 1.0, 0.5 * pi), 17);
    build_smo2d_grid(w);
    ASSERT_EQ(w->err.status, 0);
    const tsmo_patch &S = w->tvs_glo.TSMO[1];
    const double h = 1.0;  // the cylinder's height: v in [0, 1]
    ASSERT_NEAR(S.uvmax[1], h, 1e-12);

    // a point on the surface at the start: no iteration
    const double uv0[2] = {0.4, 0.3};
    double P[3], uv[2], xyz[3];
    surface(1, uv0, P);
    EXPECT_EQ(steepest_dsc_surface(w, P, 1, uv0, uv, xyz), 0);
    EXPECT_EQ(uv[0], uv0[0]);
    EXPECT_EQ(uv[1], uv0[1]);

    // the foot of a point off the surface, inside the domain
    const double foot[2] = {0.5, 0.45};
    double Q[3];
    surface(1, foot, Q);
    const double off[3] = {1.3 * Q[0], 1.3 * Q[1], Q[2]};
    const double start[2] = {0.45, 0.5};
    steepest_dsc_surface(w, off, 1, start, uv, xyz);
    // it stops once the distance changes by less than 1e-6 of the diagonal
    EXPECT_NEAR(uv[0], foot[0], 1e-3);
    EXPECT_NEAR(uv[1], foot[1], 1e-3);
    EXPECT_NEAR(std::sqrt((xyz[0] - off[0]) * (xyz[0] - off[0]) + (xyz[1] - off[1]) * (xyz[1] - off[1]) +
                          (xyz[2] - off[2]) * (xyz[2] - off[2])),
                0.3, 1e-6);

    // points whose foot lies beyond a side: the descent ends at the side
    const struct {
        double uv_beyond[2];
        double start[2];
        int axis;
        double side;
    } beyond[] = {
        {{-0.2, 0.5}, {0.03, 0.5}, 0, 0.0},
        {{0.5 * pi + 0.2, 0.5}, {0.5 * pi - 0.03, 0.5}, 0, 0.5 * pi},
        {{0.7, -0.3}, {0.7, 0.03}, 1, 0.0},
        {{0.7, 1.3}, {0.7, 0.97}, 1, h},
    };
    for (const auto &b : beyond) {
        const double a = b.uv_beyond[0];
        const double target[3] = {1.2 * std::cos(a), 1.2 * std::sin(a), b.uv_beyond[1]};
        steepest_dsc_surface(w, target, 1, b.start, uv, xyz);
        EXPECT_GE(uv[0], S.uvmin[0] - 1e-12) << b.side;
        EXPECT_LE(uv[0], S.uvmax[0] + 1e-12) << b.side;
        EXPECT_GE(uv[1], S.uvmin[1] - 1e-12) << b.side;
        EXPECT_LE(uv[1], S.uvmax[1] + 1e-12) << b.side;
        EXPECT_NEAR(uv[b.axis], b.side, 1e-3) << b.side;
    }
}

}  // namespace
