// Splitting the classic model's boundary curves at imported points: the two
// parts in every patch of the split global curve, their numbers, ends and
// arrays; the split point never on a curve end; a refused split (no length,
// no memory, disagreeing ends, no such curve) leaves the model as it was;
// the walk over imported points snaps ends and keeps the later points on
// the right part.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "classic/model/curve_split.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"
#include "suite/alloc_testing.h"
#include "support/classic_cad_patches.h"
#include "support/models.h"

namespace {

using nvtest::point3;

point3 point_of(const tsmo_curve &c, int32_t k)
{
    return {c.xyz[3 * (k - 1)], c.xyz[3 * (k - 1) + 1], c.xyz[3 * (k - 1) + 2]};
}

double gap(const point3 &a, const point3 &b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// What a split may not change when it is refused.
struct snapshot {
    struct curve {
        int32_t np, refc, refp1, refp2, sens;
        const double *t, *xyz;
    };
    std::vector<std::vector<curve>> patches;
    std::vector<std::array<int32_t, 3>> counts;  // nc, nref2d, npb
    int32_t iglocmax, iglopemax;

    explicit snapshot(const tvw *w)
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        iglocmax = g.topo_iglocmax;
        iglopemax = g.topo_iglopemax;
        for (int32_t is = 1; is <= g.ns; ++is) {
            const tsmo_patch &S = g.TSMO[is];
            counts.push_back({S.nc, S.nref2d, S.npb});
            patches.emplace_back();
            for (int32_t ic = 1; ic <= S.nc; ++ic) {
                const tsmo_curve &c = S.TC[ic];
                patches.back().push_back({c.np, c.refc, c.refp1, c.refp2, c.sens, c.t, c.xyz});
            }
        }
    }
    bool operator==(const snapshot &o) const
    {
        if (iglocmax != o.iglocmax || iglopemax != o.iglopemax || counts != o.counts) return false;
        for (size_t p = 0; p < patches.size(); ++p)
            for (size_t c = 0; c < patches[p].size(); ++c) {
                const curve &a = patches[p][c], &b = o.patches[p][c];
                if (a.np != b.np || a.refc != b.refc || a.refp1 != b.refp1 || a.refp2 != b.refp2 || a.sens != b.sens ||
                    a.t != b.t || a.xyz != b.xyz)
                    return false;
            }
        return true;
    }
};

struct curve_split : nvtest::classic_cad_patches {
    // The point at fraction `at` (1-based, fractional) of the polyline of
    // curve (is, ic), and its curve parameter.
    point3 along(int32_t is, int32_t ic, double at, double *t = nullptr)
    {
        const tsmo_curve &c = curve(is, ic);
        const int32_t k = static_cast<int32_t>(at);
        const double p = at - k;
        if (t) *t = c.t[k] + p * (k < c.np ? c.t[k + 1] - c.t[k] : 0.0);
        if (p == 0.0) return point_of(c, k);
        const point3 a = point_of(c, k), b = point_of(c, k + 1);
        return {a[0] + p * (b[0] - a[0]), a[1] + p * (b[1] - a[1]), a[2] + p * (b[2] - a[2])};
    }

    // The two parts of a split curve in one patch are consistent with the
    // old curve `old` (copied before the split): ends, ranges, arrays.
    void expect_parts(int32_t is, int32_t a, const snapshot::curve &old, double old_length, const point3 &split)
    {
        const tsmo_curve &A = curve(is, a);
        ASSERT_GT(A.partner, 0);
        const tsmo_curve &B = curve(is, A.partner);
        EXPECT_EQ(A.refp1, old.refp1);
        EXPECT_EQ(B.refp2, old.refp2);
        EXPECT_EQ(A.refp2, w->tvs_glo.topo_iglopemax);
        EXPECT_EQ(B.refp1, w->tvs_glo.topo_iglopemax);
        EXPECT_EQ(A.ref2d[1], B.ref2d[0]);
        EXPECT_EQ(A.tmax, B.tmin);
        EXPECT_EQ(A.t[A.np], A.tmax);
        EXPECT_EQ(B.t[1], B.tmin);
        EXPECT_TRUE(A.np + B.np == old.np + 1 || A.np + B.np == old.np + 2);
        EXPECT_LT(gap(point_of(A, A.np), split), 1e-12);
        EXPECT_EQ(point_of(A, A.np), point_of(B, 1));
        EXPECT_EQ(B.s2d[1], 0.0);
        EXPECT_EQ(B.s3d[1], 0.0);
        EXPECT_NEAR(A.s3d[A.np] + B.s3d[B.np], old_length, 1e-12);
        EXPECT_EQ(A.iglopc, nullptr);
        EXPECT_EQ(B.carte, nullptr);
        EXPECT_EQ(A.sens, B.sens);
    }
};

TEST_F(curve_split, a_shared_curve_splits_in_both_patches_and_the_start_piece_keeps_its_number)
{
    open_cad(nvtest::make_two_squares(ctx()));
    // curve 2 of patch 1 and curve 4 of patch 2 are edge 2, run both ways
    ASSERT_EQ(curve(1, 2).refc, 2);
    ASSERT_EQ(curve(2, 4).refc, 2);
    ASSERT_EQ(curve(2, 4).refp1, curve(1, 2).refp2);
    const snapshot before(w);
    const double length = curve(1, 2).s3d[curve(1, 2).np];
    const point3 split = {1.0, 0.37, 0.0};
    const int32_t old_curve = w->tvs_glo.topo_iglocmax, old_point = w->tvs_glo.topo_iglopemax;
    insert_tsmo_point(w, 2, split.data());
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->tvs_glo.topo_iglocmax, old_curve + 1);
    EXPECT_EQ(w->tvs_glo.topo_iglopemax, old_point + 1);
    const struct {
        int32_t is, ic, sens;
    } occurrences[] = {{1, 2, 1}, {2, 4, -1}};
    for (const auto &o : occurrences) {
        const tsmo_patch &S = w->tvs_glo.TSMO[o.is];
        const auto &count = before.counts[o.is - 1];
        EXPECT_EQ(S.nc, count[0] + 1);
        EXPECT_EQ(S.nref2d, count[1] + 1);
        EXPECT_EQ(S.npb, count[2] + 1);
        EXPECT_EQ(curve(o.is, o.ic).partner, count[0] + 1);
        expect_parts(o.is, o.ic, before.patches[o.is - 1][o.ic - 1], length, split);
        EXPECT_EQ(curve(o.is, o.ic).sens, o.sens);
        // the piece holding the global curve's start (point 2) keeps number 2
        for (const int32_t ic : {o.ic, count[0] + 1}) {
            const tsmo_curve &c = curve(o.is, ic);
            const bool has_start = c.refp1 == 2 || c.refp2 == 2;
            EXPECT_EQ(c.refc, has_start ? 2 : old_curve + 1) << o.is << " " << ic;
        }
        // the other curves are the same records
        for (int32_t ic = 1; ic <= count[0]; ++ic)
            if (ic != o.ic) {
                EXPECT_EQ(curve(o.is, ic).xyz, before.patches[o.is - 1][ic - 1].xyz);
            }
    }
}

TEST_F(curve_split, the_split_point_never_falls_on_a_curve_end)
{
    const struct {
        double at;        // position on curve 1 of patch 1 (1-based, fractional)
        int32_t a_points;
        bool b_repeats;   // B starts with A's last point and then the same point again
    } cases[] = {
        {1.0, 2, false},   // the first vertex: moved to 0.001 of the first segment
        {5.0, 5, true},    // an interior vertex, reached from its left segment
        {5.5, 6, false},   // inside a segment
        {33.0, 33, false}, // the last vertex: moved to 0.999 of the last segment
    };
    for (const auto &c : cases) {
        open_cad(nvtest::make_unit_square(ctx()));
        const tsmo_curve old = curve(1, 1);
        const int32_t np = old.np;
        const point3 first = point_of(old, 1), second = point_of(old, 2);
        const point3 split = along(1, 1, c.at);
        insert_tsmo_point(w, curve(1, 1).refc, split.data());
        ASSERT_EQ(w->err.status, 0) << c.at;
        const tsmo_curve &A = curve(1, 1), &B = curve(1, curve(1, 1).partner);
        EXPECT_EQ(A.np, c.a_points) << c.at;
        EXPECT_EQ(B.np, c.at == np ? 2 : np - static_cast<int32_t>(c.at) + 1 + (c.b_repeats ? 1 : 0)) << c.at;
        EXPECT_EQ(point_of(B, 1) == point_of(B, 2), c.b_repeats) << c.at;
        if (c.at == 1.0) {
            const point3 expected = {0.999 * first[0] + 0.001 * second[0], 0.999 * first[1] + 0.001 * second[1],
                                     0.999 * first[2] + 0.001 * second[2]};
            EXPECT_LT(gap(point_of(A, 2), expected), 1e-15);
        }
        close();
        ASSERT_TRUE(open());
    }
}

TEST_F(curve_split, a_refused_split_leaves_the_model_as_it_was)
{
    open_cad(nvtest::make_two_squares(ctx()));
    const point3 split = {1.0, 0.5, 0.0};
    const snapshot before(w);

    // no such global curve
    insert_tsmo_point(w, 99, split.data());
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_STREQ(w->err.text, "insert_tsmo_point: curve igloc 99 not found\n");
    EXPECT_TRUE(snapshot(w) == before);
    tvw_clear_error(w);

    // the second occurrence's ends disagree with the first's
    const int32_t saved = curve(2, 4).refp1;
    curve(2, 4).refp1 = 99;
    const snapshot wrong_ends(w);
    insert_tsmo_point(w, 2, split.data());
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_TRUE(snapshot(w) == wrong_ends);
    curve(2, 4).refp1 = saved;
    tvw_clear_error(w);

    // a second part of no length in the domain, in the second patch
    double *s2d = curve(2, 4).s2d;
    std::vector<double> kept(s2d, s2d + curve(2, 4).np + 1);
    for (int32_t k = 3; k <= curve(2, 4).np; ++k) s2d[k] = s2d[2];
    insert_tsmo_point(w, 2, split.data());
    EXPECT_EQ(w->err.status, TVW_ERR_GEOMETRY);
    const std::string text = w->err.text;
    EXPECT_EQ(text.rfind("zero length in parametric domain: igloc 2 is 2 ic 4 np ", 0), 0u) << text;
    EXPECT_NE(text.find("(case B)\n"), std::string::npos) << text;
    EXPECT_TRUE(snapshot(w) == before);
    std::copy(kept.begin(), kept.end(), s2d);
    tvw_clear_error(w);

    // every allocation in turn fails
    int64_t n = 1;
    for (;; ++n) {
        norvane_alloc_test_fail_at(n, 0);
        insert_tsmo_point(w, 2, split.data());
        norvane_alloc_test_fail_at(0, 0);
        if (w->err.status == 0) break;
        ASSERT_EQ(w->err.status, TVW_ERR_MEMORY) << n;
        EXPECT_NE(std::string(w->err.text).find("malloc failed: "), std::string::npos) << w->err.text;
        EXPECT_TRUE(snapshot(w) == before) << n;
        tvw_clear_error(w);
    }
    EXPECT_GT(n, 10);
    EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 5);
}

struct imported_points : curve_split {
    std::vector<tsmo_import> records;

    // TI with one curve of the given points, all on patch curves (kind 2).
    struct on_curve {
        int32_t is, ic;
        double at;
    };
    void import(const std::vector<on_curve> &points)
    {
        tvw_tvs_glo &g = w->tvs_glo;
        g.nti = 1;
        g.TI = static_cast<tsmo_import *>(norvane_calloc(2, sizeof(tsmo_import)));
        ASSERT_NE(g.TI, nullptr);
        tsmo_import &ti = g.TI[1];
        const size_t n = points.size();
        ti.count = static_cast<int32_t>(n);
        ti.pcs = static_cast<int32_t *>(norvane_calloc(n + 1, sizeof(int32_t)));
        ti.is = static_cast<int32_t *>(norvane_calloc(n + 1, sizeof(int32_t)));
        ti.ic = static_cast<int32_t *>(norvane_calloc(n + 1, sizeof(int32_t)));
        ti.t = static_cast<double *>(norvane_calloc(n + 1, sizeof(double)));
        ti.xyz = static_cast<double *>(norvane_calloc(3 * n, sizeof(double)));
        ASSERT_TRUE(ti.pcs && ti.is && ti.ic && ti.t && ti.xyz);
        for (size_t k = 1; k <= n; ++k) {
            const on_curve &p = points[k - 1];
            ti.pcs[k] = 2;
            ti.is[k] = p.is;
            ti.ic[k] = p.ic;
            const point3 x = along(p.is, p.ic, p.at, &ti.t[k]);
            for (int d = 0; d < 3; ++d) ti.xyz[3 * (k - 1) + d] = x[d];
        }
    }
    tsmo_import &ti() { return w->tvs_glo.TI[1]; }
};

TEST_F(imported_points, every_split_point_ends_the_curve_it_refers_to_whatever_the_order)
{
    const std::vector<std::vector<on_curve>> orders = {
        {{1, 1, 10.4}, {1, 1, 22.7}},  // along the curve
        {{1, 1, 22.7}, {1, 1, 10.4}},  // against it
    };
    for (const auto &points : orders) {
        open_cad(nvtest::make_unit_square(ctx()));
        import(points);
        insert_tsmo_points(w, w->tvs_glo.TI);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 6);
        for (int32_t ip = 1; ip <= ti().count; ++ip) {
            EXPECT_EQ(ti().pcs[ip], 1) << ip;
            const tsmo_curve &c = curve(ti().is[ip], ti().ic[ip]);
            const point3 p = {ti().xyz[3 * (ip - 1)], ti().xyz[3 * (ip - 1) + 1], ti().xyz[3 * (ip - 1) + 2]};
            EXPECT_LT(gap(point_of(c, c.np), p), 1e-12) << ip;
        }
        // the three pieces chain from the old start to the old end
        int32_t end = 1, pieces = 0;
        for (bool found = true; found && pieces < 4;) {
            found = false;
            for (const int32_t ic : {1, 5, 6})
                if (curve(1, ic).refp1 == end) {
                    end = curve(1, ic).refp2;
                    ++pieces;
                    found = true;
                    break;
                }
        }
        EXPECT_EQ(pieces, 3);
        EXPECT_EQ(end, 2);
        close();
        ASSERT_TRUE(open());
    }
}

TEST_F(imported_points, a_point_near_a_curve_end_only_takes_its_kind)
{
    const struct {
        double at;
        int32_t kind;
    } cases[] = {{1.0, 0}, {33.0, 1}};
    for (const auto &c : cases) {
        open_cad(nvtest::make_unit_square(ctx()));
        import({{1, 1, c.at}});
        // within topo_eps1 of the end, not on it
        ti().xyz[1] += 0.5 * w->tvsenv.topo_eps1;
        w->env.verb = 10;
        insert_tsmo_points(w, w->tvs_glo.TI);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_EQ(ti().pcs[1], c.kind);
        EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 4);
        EXPECT_TRUE(out.sent("insert_tsmo_points\n"));
        close();
        ASSERT_TRUE(open());
    }
}

}  // namespace
