// Regularised derivatives and curvature on the analytic models, the surface
// point cache and the functions on support polylines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sizing/curvature.h"
#include "sizing/surface_point.h"
#include "support/sizing_fixture.h"

namespace {

using nvtest::sizing_fixture;
const double pi = 3.14159265358979323846;

// A (u, v) pair passed where the functions take an array.
struct uv2 {
    double v[2];
    // The pointer leads into the object. A temporary uv2 lasts until the end of the call it is
    // written in, so the callee may read the pair but must not keep the pointer.
    operator const double *() const { return v; }
};

// A struct, so that the free function check_kappa can call kappa_at on the fixture it is given.
struct Curvature : sizing_fixture {
    // |kappa| sorted, at uv of face `index`.
    void kappa_at(int32_t index, double u, double v, double out[2])
    {
        double xyz[3], su[3], sv[3], suu[3], suv[3], svv[3], kappa[2];
        ASSERT_EQ(face_principal_curvatures(face(index), uv2{{u, v}}, xyz, su, sv, suu, suv, svv,
                                            nullptr, nullptr, kappa),
                  0);
        // The sign of a curvature depends on which way the normal points, and the order of the two
        // is not relied on. Absolute values, smaller first, remove both differences.
        out[0] = std::fmin(std::fabs(kappa[0]), std::fabs(kappa[1]));
        out[1] = std::fmax(std::fabs(kappa[0]), std::fabs(kappa[1]));
    }
};

// Always looks at face 0. The small curvature may be expected to be 0, so its tolerance does not
// drop below 1e-9; the tolerance of the large one is purely relative and needs k_big above 0.
void check_kappa(Curvature &t, double u, double v, double k_small, double k_big)
{
    double k[2];
    t.kappa_at(0, u, v, k);
    EXPECT_NEAR(k[0], k_small, 1e-9 * std::fmax(1.0, k_small)) << u << " " << v;
    EXPECT_NEAR(k[1], k_big, 1e-9 * k_big) << u << " " << v;
}

// On a sphere of radius 1 both curvatures are 1 at every point, and the radius of curvature is 1
// as well.
TEST_F(Curvature, SphereCurvaturesAndRadius)
{
    load(nvtest::make_sphere);
    check_kappa(*this, 1.0, 0.3, 1.0, 1.0);
    double r = 0;
    ASSERT_EQ(face_curvature_radius(face(), uv2{{1.0, -0.4}}, &r), 0);
    EXPECT_NEAR(r, 1.0, 1e-9);
}

TEST_F(Curvature, CylinderCurvaturesAndRadius)
{
    load(nvtest::make_cylinder);
    // Flat along the axis and 1/radius = 1 around it. The radius below is that of the larger
    // curvature; the flat direction does not make it infinite.
    check_kappa(*this, 2.0, 1.0, 0.0, 1.0);
    double r = 0;
    ASSERT_EQ(face_curvature_radius(face(), uv2{{2.0, 1.0}}, &r), 0);
    EXPECT_NEAR(r, 1.0, 1e-9);
}

TEST_F(Curvature, TorusOuterAndInner)
{
    load(nvtest::make_torus);
    const double big = 2.0, small = 0.5;
    for (double theta : {0.0, 0.7, 2.0, pi}) {
        // Around the tube the curvature is 1/0.5 = 2 everywhere. The other one is 1/2.5 = 0.4 on
        // the outer side (theta 0) and 1/1.5 = 0.67 on the inner side (theta pi), where its sign
        // is reversed; hence the absolute value.
        const double c = std::fabs(std::cos(theta)) / (big + small * std::cos(theta));
        check_kappa(*this, 1.0, theta, std::fmin(c, 1 / small), std::fmax(c, 1 / small));
    }
}

TEST_F(Curvature, ConeIsFlatAlongTheRuling)
{
    load(nvtest::make_cone);
    const double R = 1.0, H = 1.5, v = 0.4;
    // At v = 0.4 the circle has radius 0.6 and the slant length is sqrt(3.25), so the curvature is
    // 1.5/(0.6 * 1.803), about 1.387. It grows without bound towards the apex at v = 1.
    check_kappa(*this, 1.0, v, 0.0, H / ((1 - v) * R * std::sqrt(R * R + H * H)));
}

// The u derivative vanishes at the pole of a sphere, so the two tangents span no plane there. The
// derivatives returned are those of a nearby point.
TEST_F(Curvature, PoleDerivativesComeFromTheFirstRegularNeighbour)
{
    load(nvtest::make_sphere);
    const process_face *f = face();
    const double pole[2] = {0.0, f->uv_max[1]};
    double su[3], sv[3];
    int regular = 0;
    ASSERT_EQ(face_regular_derivatives(f, pole, su, sv, nullptr, nullptr, nullptr, &regular), 0);
    // A result of 1 means that usable derivatives were found, even though they are not those of
    // the pole itself.
    EXPECT_EQ(regular, 1);
    // Ring 1, direction 4: 1 per cent of the v extent below the pole.
    const double below[2] = {0.0, f->uv_max[1] - 0.01 * f->uv_extent[1]};
    double su2[3], sv2[3];
    // Evaluates the surface directly at the expected neighbour, as an independent reference for
    // the derivatives returned above.
    ASSERT_EQ(norvane_cad_face_surface(f->face, below, nullptr, su2, sv2, nullptr, nullptr, nullptr), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(su[i], su2[i]);
        EXPECT_DOUBLE_EQ(sv[i], sv2[i]);
    }
    // The curvature at the pole is the sphere's.
    check_kappa(*this, pole[0], pole[1], 1.0, 1.0);
}

TEST(Degeneracy, TangentTests)
{
    const double x[3] = {1, 0, 0}, x2[3] = {2, 0, 0}, tiny[3] = {0, 1e-12, 0}, y[3] = {0, 1, 0};
    // Parallel tangents: E*G - F^2 = 1*4 - 2^2 = 0, whatever their lengths.
    EXPECT_EQ(tangents_degenerate(x, x2), 1);
    // At right angles but 1e-12 times as long: the comparison is relative, so the pair still
    // counts as degenerate.
    EXPECT_EQ(tangents_degenerate(x, tiny), 1);
    EXPECT_EQ(tangents_degenerate(x, y), 0);
    const double zero[3] = {0, 0, 0};
    EXPECT_EQ(tangents_degenerate(zero, y), 1);
    // A NaN in a tangent makes the pair degenerate, whether it reaches the
    // largest of |E|, |F|, |G| or not.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN times 0 is NaN, so a NaN component reaches the product F even where the other tangent is
    // zero. Comparisons with NaN are false, so a plain threshold test could miss it.
    const double x_nan[3] = {nan, 0, 0}, y_nan[3] = {0, 1, nan}, huge_nan[3] = {1e300, nan, 0};
    EXPECT_EQ(tangents_degenerate(x_nan, y), 1);
    EXPECT_EQ(tangents_degenerate(x, y_nan), 1);
    EXPECT_EQ(tangents_degenerate(huge_nan, y), 1);
    // Against a reference of 1, the lengths 0.07 and 700 are still accepted, while 0.069 and 701
    // are irregular.
    struct {
        double length;
        int irregular;
    } cases[] = {{0.07, 0}, {700, 0}, {0.069, 1}, {701, 1}, {1, 0}};
    for (const auto &c : cases) {
        const double su[3] = {c.length, 0, 0};
        EXPECT_EQ(tangent_norms_irregular(su, y, 1.0, 0.0), c.irregular) << c.length;
        // A reference of 0 switches the test off, so even the lengths refused above pass.
        EXPECT_EQ(tangent_norms_irregular(su, y, 0.0, 0.0), 0);
    }
}

TEST_F(Curvature, FlatPointsAndChordalSizes)
{
    load(nvtest::make_unit_square);
    tarnel_process_params *P = params();
    P->min_curvature = 0.5;
    double r = 0;
    // The flat face has curvature 0, which the floor raises to 0.5, hence a radius of 1/0.5 = 2.
    ASSERT_EQ(face_curvature_radius(face(), uv2{{0.5, 0.5}}, &r), 0);
    EXPECT_DOUBLE_EQ(r, 2.0);
    // No curvature floor: the radius of a flat point is infinite.
    P->min_curvature = 0.0;
    ASSERT_EQ(face_curvature_radius(face(), uv2{{0.5, 0.5}}, &r), 0);
    EXPECT_TRUE(std::isinf(r));

    P->max_size = 9.0;
    for (int force : {0, 1}) {
        P->force_chordal_error = force;
        const double f = force ? 0.75 : 1.0;
        // The chord of a circle of radius 1 that deviates by 0.5 is 2*sqrt(2*1*0.5 - 0.5^2) =
        // 2*sqrt(0.75), about 1.732. Forcing the chordal error multiplies it by 0.75.
        EXPECT_NEAR(chordal_size(P, 1, 0.5), 2 * std::sqrt(0.75) * f, 1e-12);
        EXPECT_NEAR(chordal_size(P, 1, 2), 4 * f, 1e-12);
        // A tolerance of 0 falls back to the largest size, 9. The factor applies here too, so the
        // forced result is 6.75.
        EXPECT_NEAR(chordal_size(P, 1, 0), 9 * f, 1e-12);
    }

    double m[3];
    iso_size_to_uv_metric(face(), 1, uv2{{0.5, 0.5}}, 0.0f, m);
    // Size 0 would need 1/0; a very large but finite entry takes its place.
    EXPECT_EQ(m[0], 1e38);
    EXPECT_EQ(m[1], 0.0);
    iso_size_to_uv_metric(face(), 1, uv2{{0.5, 0.5}}, 0.5f, m);
    // On the unit square the derivatives are unit vectors at right angles, so the metric is just
    // 1/0.5^2 = 4 on both diagonal entries.
    EXPECT_DOUBLE_EQ(m[0], 4.0);
    EXPECT_DOUBLE_EQ(m[2], 4.0);
    const float tensor[6] = {4, 0, 0, 9, 0, 1};  // order A
    // The entries along x and y, 4 and 9, are carried over, while the 1 along z drops out because
    // the face lies in the xy plane.
    metric_3d_to_uv(face(), 0, uv2{{0.5, 0.5}}, tensor, m);
    EXPECT_DOUBLE_EQ(m[0], 4.0);
    EXPECT_DOUBLE_EQ(m[1], 0.0);
    EXPECT_DOUBLE_EQ(m[2], 9.0);
}

// A surface whose derivatives vanish everywhere except where u > 0.9.
int mostly_degenerate(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                      double svv[3], void *user_data)
{
    int *calls = static_cast<int *>(user_data);
    // Counts every evaluation, which is how the cache tests tell a stored answer from a new one.
    ++*calls;
    const double s = uv[0] > 0.9 ? 1.0 : 0.0;
    double *outs[5] = {su, sv, suu, suv, svv};
    for (double *o : outs)
        if (o) o[0] = o[1] = o[2] = 0.0;
    if (xyz) xyz[0] = uv[0], xyz[1] = uv[1], xyz[2] = 0.0;
    // Where u > 0.9 the tangents are the x and y unit vectors, and elsewhere both are zero. A
    // first component of 1 in su therefore shows that the derivatives come from the regular strip.
    if (su) su[0] = s;
    if (sv) sv[1] = s;
    return 0;
}

TEST(SurfacePointCache, BitsAndDegenerateNeighbourhood)
{
    int calls = 0;
    surface_point p{};
    p.uv[0] = 0.5, p.uv[1] = 0.5;
    p.uv_max[0] = p.uv_max[1] = 1.0;
    p.uv_extent[0] = p.uv_extent[1] = 1.0;
    p.evaluate = mostly_degenerate;
    p.evaluate_data = &calls;
    double suu[3], suv[3], svv[3], xyz[3];
    ASSERT_EQ(surface_point_get_second_derivatives(&p, suu, suv, svv), 0);
    // Asking for the second derivatives sets all three low bits, so the position requested next is
    // answered without another evaluation.
    EXPECT_EQ(p.flags & 7u, 7u);
    const int after = calls;
    ASSERT_EQ(surface_point_get_xyz(&p, xyz), 0);
    EXPECT_EQ(calls, after);
    EXPECT_EQ(xyz[0], 0.5);
    // Every neighbour within 10 rings (u up to 0.6) is degenerate: the
    // point's own derivatives stay, not regular.
    p.flags = 0;
    // Starts at 1, so the 0 expected below has to be written by the call.
    int regular = 1;
    ASSERT_EQ(surface_point_evaluate(&p, 0, &regular), 0);
    EXPECT_EQ(regular, 0);
    EXPECT_EQ(p.su[0], 0.0);
    // Near u = 0.9 a ring-1 neighbour is regular; xyz stays the point's.
    p.uv[0] = 0.895;
    p.flags = 0;
    ASSERT_EQ(surface_point_evaluate(&p, 0, &regular), 0);
    EXPECT_EQ(regular, 1);
    // One step of 0.01 takes u from 0.895 to 0.905, inside the regular strip: su comes from there,
    // while the position stays at 0.895.
    EXPECT_EQ(p.su[0], 1.0);
    EXPECT_EQ(p.xyz[0], 0.895);
    EXPECT_EQ(surface_point_get_xyz(nullptr, xyz), -1);
}

TEST(SurfacePointCache, FirstDerivativesCacheTheirRegularity)
{
    int calls = 0;
    surface_point p{};
    p.uv_max[0] = p.uv_max[1] = 1.0;
    p.uv_extent[0] = p.uv_extent[1] = 1.0;
    p.evaluate = mostly_degenerate;
    p.evaluate_data = &calls;
    double su[3], sv[3];
    // (0.5, 0.5): no regular neighbour; (0.895, 0.5): a regular one.
    for (const double u : {0.5, 0.895}) {
        p.uv[0] = u, p.uv[1] = 0.5;
        // The flags mark what the point already holds, so they are cleared whenever uv moves;
        // otherwise the second round could return values of the first.
        p.flags = 0;
        int regular = -1;
        ASSERT_EQ(surface_point_get_first_derivatives(&p, su, sv, &regular), 0);
        const int expected = u > 0.8 ? 1 : 0;
        EXPECT_EQ(regular, expected) << u;
        // A cached answer calls nothing and gives the same regularity.
        const int after = calls;
        // Reset to -1, so the cached path has to deliver the regularity too and cannot leave the
        // earlier value standing.
        regular = -1;
        ASSERT_EQ(surface_point_get_first_derivatives(&p, su, sv, &regular), 0);
        EXPECT_EQ(calls, after);
        EXPECT_EQ(regular, expected) << u;
        // The regular strip has su[0] = 1 and the rest 0, so the expected regularity is also the
        // expected derivative.
        EXPECT_EQ(su[0], expected);
    }
    // A point without an evaluation function is refused, not evaluated.
    surface_point bare{};
    int regular = 1;
    double suu[3], suv[3], svv[3], xyz[3];
    EXPECT_EQ(surface_point_get_xyz(&bare, xyz), -1);
    EXPECT_EQ(surface_point_get_first_derivatives(&bare, su, sv, &regular), -1);
    EXPECT_EQ(surface_point_get_second_derivatives(&bare, suu, suv, svv), -1);
    EXPECT_EQ(surface_point_evaluate(&bare, 0, &regular), -1);
    // A refused evaluation still reports not regular, and the flags stay 0 so that nothing is
    // taken as already known.
    EXPECT_EQ(regular, 0);
    EXPECT_EQ(bare.flags, 0u);
}

TEST(SurfacePointCache, RepeatedDerivativesGiveAFreshPointsAnswer)
{
    // The point keeps the last test of its derivatives: every evaluation must
    // still answer (regularity, derivatives, calls) as a fresh point does,
    // the derivatives or the reference norms changed or not.
    struct step {
        // The parameter u of the point and the reference norm for its u derivative.
        double u, ref_u2;
    };
    // Repeats equal derivatives under an unchanged reference (0.95, 0.97), then changes only the
    // reference, then moves to zero derivatives (0.5, 0.6) and back. Each step thus differs from
    // the one before in the derivatives, in the reference or in neither.
    const step steps[] = {{0.95, 0.0}, {0.97, 0.0}, {0.95, 1e-8}, {0.97, 1e-8}, {0.95, 1.0}, {0.5, 1.0}, {0.6, 1.0},
                          {0.97, 1.0}};
    auto prepare = [](surface_point &p, int *calls) {
        p.uv_max[0] = p.uv_max[1] = 1.0;
        p.uv_extent[0] = p.uv_extent[1] = 1.0;
        p.evaluate = mostly_degenerate;
        p.evaluate_data = calls;
    };
    int kept_calls = 0;
    surface_point kept{};
    prepare(kept, &kept_calls);
    for (const step &s : steps) {
        int fresh_calls = 0;
        surface_point fresh{};
        prepare(fresh, &fresh_calls);
        for (surface_point *p : {&kept, &fresh}) {
            p->uv[0] = s.u, p->uv[1] = 0.5;
            p->ref_u2 = s.ref_u2;
            // Clearing the flags makes the kept point evaluate again, but what it remembers of its
            // last test stays. That memory is the one difference from the fresh point.
            p->flags = 0;
        }
        const int before = kept_calls;
        int kept_regular = -1, fresh_regular = -1;
        ASSERT_EQ(surface_point_evaluate(&kept, 0, &kept_regular), 0);
        ASSERT_EQ(surface_point_evaluate(&fresh, 0, &fresh_regular), 0);
        EXPECT_EQ(kept_regular, fresh_regular) << s.u << " " << s.ref_u2;
        // The kept counter runs on through all steps, so the difference is compared. A remembered
        // test must neither skip evaluations that a fresh point makes nor add any.
        EXPECT_EQ(kept_calls - before, fresh_calls) << s.u << " " << s.ref_u2;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(kept.su[i], fresh.su[i]);
            EXPECT_EQ(kept.sv[i], fresh.sv[i]);
        }
    }
}

TEST_F(Curvature, SurfacePointAtThePole)
{
    load(nvtest::make_sphere);
    process_face *f = face();
    surface_point p = point_of(f, 0.0, f->uv_max[1]);
    double su[3], sv[3], xyz[3];
    ASSERT_EQ(surface_point_get_first_derivatives(&p, su, sv), 0);
    ASSERT_EQ(surface_point_get_xyz(&p, xyz), 0);
    // The position is the pole's own, z = 1 on the unit sphere, although the derivatives come from
    // a neighbour.
    EXPECT_NEAR(xyz[2], 1.0, 1e-12);
    EXPECT_EQ(tangents_degenerate(su, sv), 0);
    double kappa[2], suu[3], suv[3], svv[3];
    ASSERT_EQ(surface_point_principal_curvatures(f, &p, process(), su, sv, suu, suv, svv, nullptr, nullptr, kappa),
              0);
    EXPECT_NEAR(std::fabs(kappa[0]), 1.0, 1e-9);
}

TEST(DiscreteCurve, TangentWideningAndParameterMap)
{
    const double t[4] = {0, 1, 2, 3};
    const double xyz[12] = {0, 0, 0, 0, 0, 0, 2, 0, 0, 3, 0, 0};
    process_face_edge a{};
    a.support_count = 4;
    a.support_t = t;
    a.support_xyz = xyz;
    double T[3];
    // The parameter 0.5 lies between two coinciding points, which give no direction. Reaching on
    // to point 2 gives (2, 0, 0), or (1, 0, 0) after normalising.
    ASSERT_EQ(discrete_curve_tangent(&a, nullptr, 0.5, T), 0);  // widened to points 0 and 2
    EXPECT_DOUBLE_EQ(T[0], 1.0);
    const double same[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    a.support_xyz = same;
    // When all points coincide, widening never finds a direction and the call fails.
    EXPECT_EQ(discrete_curve_tangent(&a, nullptr, 0.5, T), -1);

    // Two occurrences of one edge of length 3, opposite coorientations.
    double length_a[4] = {0, 0, 2, 3}, length_b[3] = {0, 1.5, 3};
    // The parameters of b run from 10 to 12 while those of a run from 0 to 3, so the two can be
    // matched only through length along the edge.
    const double tb[3] = {10, 11, 12};
    a.support_xyz = xyz;
    a.support_length = length_a;
    a.coorientation = 1;
    process_face_edge b{};
    b.support_count = 3;
    b.support_t = tb;
    b.support_length = length_b;
    b.coorientation = -1;
    int32_t hint = 0;
    double t_b = 0;
    ASSERT_EQ(discrete_curve_map_param(&a, &b, 0.0, &hint, &t_b), 0);
    // At t = 0 the length along a is 0. The coorientations are opposite, so b is read from its far
    // end: 3 - 0 = 3, which is its last parameter.
    EXPECT_EQ(t_b, 12.0);
    // At t = 1.75 the length is three quarters of the way from 0 to 2, that is 1.5. Seen from the
    // other end it is 3 - 1.5 = 1.5, where b has the parameter 11.
    ASSERT_EQ(discrete_curve_map_param(&a, &b, 1.75, &hint, &t_b), 0);  // the middle of a's length
    EXPECT_DOUBLE_EQ(t_b, 11.0);
    // A hint far out of range is clamped.
    hint = 1000;
    ASSERT_EQ(discrete_curve_map_param(&a, &b, 2.5, &hint, &t_b), 0);
    // The same rule gives length 2.5 on a, 0.5 on b and a parameter of about 10.33; the check only
    // asks that it stays within b's range.
    EXPECT_GE(t_b, 10.0);
    EXPECT_LE(t_b, 12.0);
    double zero[4] = {0, 0, 0, 0};
    a.support_length = zero;
    // An edge of length 0 has no fraction of its length to carry over, so the mapping fails.
    EXPECT_EQ(discrete_curve_map_param(&a, &b, 1.5, &hint, &t_b), -1);
}

}  // namespace
