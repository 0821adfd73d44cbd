// Topology repair of the classic model build on patch models whose faces
// share no numbers: the curve end-point numbering (by distance, per curve, as
// closed loops, by nearest pairing) with its cache files, the curve merging
// at smooth junctions into composite curves, the pairing of curve copies by
// their middles, and, on CAD faces built into patches one by one, two
// separate squares that share their side once repaired.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "classic/model/curve_pairing.h"
#include "classic/model/fine_sampling.h"
#include "classic/model/merge_curves.h"
#include "classic/model/model_build.h"
#include "classic/model/topo_points.h"
#include "classicmodel/settings.h"
#include "norvane/cad.h"
#include "support/host_models.h"
#include "support/models.h"
#include "support/patch_model_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::arc_points;
using nvtest::curve_desc;
using nvtest::patch_desc;
using nvtest::point3;
using nvtest::segment_points;

constexpr double pi = 3.14159265358979323846;

struct topology_repair : nvtest::patch_model_fixture {
    // Hands over the model with the classic defaults and the work stacks.
    void model(const std::vector<patch_desc> &patches)
    {
        tvw_clear_error(w);
        ASSERT_TRUE(build(patches));
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
    }
    std::vector<std::array<int32_t, 2>> ends()
    {
        std::vector<std::array<int32_t, 2>> r;
        for (int32_t is = 1; is <= w->tvs_glo.ns; ++is)
            for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[is].nc; ++ic) r.push_back({curve(is, ic).refp1, curve(is, ic).refp2});
        return r;
    }
};

// A segment curve from a to b with `count` points, references 0.
curve_desc seg(const point3 &a, const point3 &b, int32_t count = 3) { return {0, 0, 0, segment_points(a, b, count)}; }

// The unit square at x offset dx as a patch of four curves, counter-clockwise.
patch_desc square(int32_t refs, double dx, int32_t count = 3)
{
    const point3 p[4] = {{dx, 0, 0}, {dx + 1, 0, 0}, {dx + 1, 1, 0}, {dx, 1, 0}};
    patch_desc s{refs, {}};
    for (int i = 0; i < 4; ++i) s.curves.push_back(seg(p[i], p[(i + 1) % 4], count));
    return s;
}

// ---- End-point numbering --------------------------------------------------------------

TEST_F(topology_repair, distance_merging_joins_chains_and_takes_the_tolerance_itself)
{
    // Patch 1: three curves whose first ends A (x = 0), B (x = 0.5), C (x =
    // 1.0) lie 0.5 apart in a chain; patch 2 one curve whose first end lies
    // 0.25 from B.  The other ends lie far apart.
    const auto build_chain = [&] {
        model({{1,
                {seg({0, 0, 0}, {0, -5, 0}), seg({0.5, 0, 0}, {0.5, -10, 0}), seg({1.0, 0, 0}, {1.0, -15, 0})}},
               {2, {seg({0.5, 0.25, 0}, {0.5, 5, 0})}}});
    };
    const struct {
        int32_t mode;
        double eps1, eps2;
        std::vector<std::array<int32_t, 2>> ends;
    } cases[] = {
        // exactly at the tolerance: merged, A-B-C one label, within and across patches
        {1, 0.5, 0.5, {{1, 2}, {1, 4}, {1, 6}, {1, 8}}},
        // across patches only with mode 1
        {2, 0.5, 0.5, {{1, 2}, {1, 4}, {1, 6}, {7, 8}}},
        // just below: only patch 2 and B
        {1, 0.4999, 0.4999, {{1, 2}, {3, 4}, {5, 6}, {3, 8}}},
        // patch 2 joins B by eps2 alone, exactly at it
        {1, 0.1, 0.25, {{1, 2}, {3, 4}, {5, 6}, {3, 8}}},
        {1, 0.1, 0.2499, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        build_chain();
        w->tvsenv.topo_points = c.mode;
        w->tvsenv.topo_eps1 = c.eps1;
        w->tvsenv.topo_eps2 = c.eps2;
        topo_points_1(w);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_EQ(ends(), c.ends);
    }
}

TEST_F(topology_repair, per_curve_and_loop_numbering)
{
    const patch_desc triangle{1, {seg({0, 0, 0}, {1, 0, 0}), seg({1, 0, 0}, {0, 1, 0}), seg({0, 1, 0}, {0, 0, 0})}};
    model({triangle, {2, {}}, square(3, 5)});
    topo_points_4(w);
    EXPECT_EQ(ends(), (std::vector<std::array<int32_t, 2>>{{1, 2}, {2, 3}, {3, 1}, {4, 5}, {5, 6}, {6, 7}, {7, 4}}));
    topo_points_3(w);
    EXPECT_EQ(ends(), (std::vector<std::array<int32_t, 2>>{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}}));
}

TEST_F(topology_repair, nearest_pairing_joins_each_corner_and_merges_only_strictly_closer_ends)
{
    // A square whose corner (1, 0) is split: the end of curve 2 is 0.5 off.
    // Pairing gives every end a partner; the merge then uses topo_eps1 strictly.
    const auto build_square = [&] {
        model({{1,
                {seg({0, 0, 0}, {1, 0, 0}), seg({1.5, 0, 0}, {1, 1, 0}), seg({1, 1, 0}, {0, 1, 0}),
                 seg({0, 1, 0}, {0, 0, 0})}},
               square(2, 5)});
    };
    build_square();
    w->tvsenv.topo_eps1 = 1e-6;
    topo_points_5(w);
    ASSERT_EQ(w->err.status, 0);
    const auto paired = ends();
    EXPECT_EQ(paired[0][0], paired[3][1]);
    EXPECT_EQ(paired[0][1], paired[1][0]);  // the offset end is the nearest unnumbered one
    EXPECT_EQ(paired[1][1], paired[2][0]);
    EXPECT_EQ(paired[2][1], paired[3][0]);
    // no point shared between the patches
    for (int i = 0; i < 4; ++i)
        for (int j = 4; j < 8; ++j)
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b) EXPECT_NE(paired[i][a], paired[j][b]);
    // A triangle with a fourth curve whose first end lies 0.25 from the
    // corner (1, 0): merged only when strictly within topo_eps1.
    for (const double eps : {0.25, 0.3}) {
        SCOPED_TRACE(eps);
        model({{1,
                {seg({0, 0, 0}, {1, 0, 0}), seg({1, 0, 0}, {0, 1, 0}), seg({0, 1, 0}, {0, 0, 0}),
                 seg({1.25, 0, 0}, {2, 0, 0})}}});
        w->tvsenv.topo_eps1 = eps;
        w->env.verb = 50;
        out.lines.clear();
        topo_points_5(w);
        const auto merged = ends();
        EXPECT_EQ(merged[0][1], merged[1][0]);
        EXPECT_EQ(merged[3][0] == merged[0][1], eps == 0.3);
        EXPECT_EQ(out.joined().find("topo_points_5: 3D points are merged - patch 1/1 - curve 1/4 ext. 2/2 and curve "
                                    "4/4 ext. 1/2") != std::string::npos,
                  eps == 0.3);
    }
}

// ---- Cache files -----------------------------------------------------------------------

struct topology_cache : topology_repair {
    nvtest::temp_dir dir;
    std::string file() const { return dir.file("x-pnt1.tconf"); }
    void two_squares()
    {
        model({square(1, 0), square(2, 1)});
        std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.path.c_str());
        w->tvsenv.topo_points = 1;
        w->tvsenv.topo_eps1 = w->tvsenv.topo_eps2 = 1e-6;
    }
    void write(const std::string &text) { std::ofstream(file()) << text; }
};

TEST_F(topology_cache, written_labels_are_read_back_instead_of_merging)
{
    two_squares();
    w->tvsenv.tconf = 2;
    topo_points_1(w);
    ASSERT_EQ(w->err.status, 0);
    const auto merged = ends();
    EXPECT_EQ(merged[1][0], merged[7][1]);  // the shared side's ends
    const std::string text = nvtest::read_file(file());
    EXPECT_EQ(text.substr(0, 3), "16\n");
    EXPECT_EQ(text.substr(text.size() - 3), "\n0\n");
    // Moved far apart, the squares still get the file's numbers.
    for (int32_t ic = 1; ic <= 4; ++ic)
        for (int32_t k = 0; k < curve(2, ic).np; ++k) curve(2, ic).xyz[3 * k] += 10.0;
    w->tvsenv.tconf = 1;
    topo_points_1(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(ends(), merged);
    // A model without curves writes "0", an empty line and "0".
    model({{1, {}}});
    std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.path.c_str());
    w->tvsenv.tconf = 2;
    topo_points_1(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(nvtest::read_file(file()), "0\n\n0\n");
}

TEST_F(topology_cache, malformed_files_are_status_4_and_nothing_is_applied)
{
    std::string labels;
    for (int e = 1; e <= 16; ++e) labels += std::to_string(e) + "\n";
    const struct {
        const char *name;
        std::string text;
        const char *message;
    } cases[] = {
        {"count", "14\n", "read_tconf: imax_tconf 14 != 16\n"},
        {"label 0", "16\n0\n" + labels.substr(2), "read_tconf: label out of range\n"},
        {"label 17", "16\n17\n" + labels.substr(2), "read_tconf: label out of range\n"},
        {"early end", "16\n1\n2\n3\n", "read_tconf: the file ends early\n"},
        {"text", "16\n1\nabc\n" + labels.substr(4), "read_tconf: not a number\n"},
        {"K above the stack", "16\n" + labels + "\n99999999\n", "read_tconf: entry count out of range\n"},
        {"patch", "16\n" + labels + "\n1\n3 1 1 0.5 0.5\n", "read_tconf: patch out of range\n"},
        {"curve", "16\n" + labels + "\n1\n1 5 1 0.5 0.5\n", "read_tconf: curve out of range\n"},
        {"end", "16\n" + labels + "\n1\n1 1 17 0.5 0.5\n", "read_tconf: end number out of range\n"},
        {"parameter", "16\n" + labels + "\n1\n1 1 1 1.5 0.5\n", "read_tconf: curve parameter out of range\n"},
        {"parameter nan", "16\n" + labels + "\n1\n1 1 1 nan 0.5\n", "read_tconf: curve parameter out of range\n"},
        {"entry early end", "16\n" + labels + "\n2\n1 1 1 0.5 0.5\n", "read_tconf: the file ends early\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        two_squares();
        for (int32_t ic = 1; ic <= 4; ++ic) {
            curve(1, ic).tmin = 0.0;
            curve(1, ic).tmax = 1.0;
        }
        write(c.text);
        w->tvsenv.tconf = 1;
        topo_points_1(w);
        EXPECT_EQ(w->err.status, 4);
        EXPECT_STREQ(w->err.text, c.message);
        // the curves keep the end numbers
        EXPECT_EQ(curve(2, 4).refp2, 16);
        EXPECT_EQ(curve(1, 2).refp1, 3);
    }
    // A valid entry reaches the stacks.
    two_squares();
    curve(1, 2).tmin = 0.0;
    curve(1, 2).tmax = 1.0;
    write("16\n" + labels + "\n1\n1 2 3 0.25 0.75\n");
    FILE *f = std::fopen(file().c_str(), "r");
    ASSERT_NE(f, nullptr);
    int32_t read[17] = {0}, K = -1;
    read_tconf(w, f, read, 16, 16, &K);
    std::fclose(f);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(K, 1);
    EXPECT_EQ(read[16], 16);
    EXPECT_EQ(w->tvs_glo.stack_ijk[0], 1);
    EXPECT_EQ(w->tvs_glo.stack_ijk[1], 2);
    EXPECT_EQ(w->tvs_glo.stack_ijk[2], 3);
    EXPECT_EQ(w->tvs_glo.stack_a[1], 0.25);
    EXPECT_EQ(w->tvs_glo.stack_b[1], 0.75);
    // a missing file is a file error
    std::remove(file().c_str());
    two_squares();
    w->tvsenv.tconf = 1;
    topo_points_1(w);
    EXPECT_EQ(w->err.status, 3);
}

// ---- Curve merging ---------------------------------------------------------------------

// Three curves of 5, 7 and 4 points along a polyline bent by `turn` degrees
// at each inner point, closed back by one straight curve; the middle curve
// runs reversed.
std::vector<patch_desc> bent_chain(double turn, int32_t iccad0 = 1)
{
    const double a = turn * pi / 180.0;
    const point3 p0{0, 0, 0}, p1{1, 0, 0}, p2{1 + std::cos(a), std::sin(a), 0};
    const point3 p3{p2[0] + std::cos(2 * a), p2[1] + std::sin(2 * a), 0};
    std::vector<curve_desc> curves = {{1, 1, 2, segment_points(p0, p1, 5)},
                                      {2, 3, 2, segment_points(p2, p1, 7)},
                                      {3, 3, 4, segment_points(p2, p3, 4)},
                                      {4, 4, 1, segment_points(p3, p0, 3)}};
    for (int i = 0; i < 4; ++i) curves[i].iccad = iccad0 + i;
    return {{1, curves}};
}

void set_parameters(tsmo_curve &c)
{
    c.tmin = 2.0;
    c.tmax = 4.0;
    c.t = static_cast<double *>(norvane_calloc(c.np + 1, sizeof(double)));
    c.s2d = static_cast<double *>(norvane_calloc(c.np + 1, sizeof(double)));
    for (int32_t k = 1; k <= c.np; ++k) {
        c.t[k] = 2.0 + 2.0 * (k - 1) / (c.np - 1);
        c.s2d[k] = c.s3d[k];
    }
}

TEST_F(topology_repair, smooth_junctions_make_one_composite_curve)
{
    for (const double turn : {1.0, 3.0}) {
        SCOPED_TRACE(turn);
        model(bent_chain(turn));
        for (int32_t ic = 1; ic <= 4; ++ic) set_parameters(curve(1, ic));
        topo_merge_curves(w);
        ASSERT_EQ(w->err.status, 0);
        const tsmo_patch &S = w->tvs_glo.TSMO[1];
        if (turn == 3.0) {
            EXPECT_EQ(S.nc, 4);
            continue;
        }
        ASSERT_EQ(S.nc, 2);
        EXPECT_EQ(S.TC[1].refc, 4);  // the unmerged curve first
        const tsmo_curve &c = S.TC[2];
        EXPECT_EQ(c.iccad, -1);
        EXPECT_EQ(c.nsub, 3);
        EXPECT_EQ(c.np, 14);
        EXPECT_EQ(c.tmin, 0.0);
        EXPECT_EQ(c.tmax, 3.0);
        EXPECT_EQ(c.refp1, 1);
        EXPECT_EQ(c.refp2, 4);
        EXPECT_EQ(c.t[5], 1.0);
        EXPECT_EQ(c.t[11], 2.0);
        EXPECT_EQ(c.t[14], 3.0);
        for (int32_t k = 2; k <= c.np; ++k) {
            EXPECT_GT(c.t[k], c.t[k - 1]);
            EXPECT_GT(c.s3d[k], c.s3d[k - 1]);
        }
        EXPECT_NEAR(c.s3d[14], 3.0, 1e-12);  // three pieces of length 1
        EXPECT_NEAR(c.xyz[3 * 5], 1.0 + std::cos(pi / 180.0) / 6.0, 1e-12);  // the reversed piece starts at p1
        EXPECT_EQ(c.subcurves[1].iccad, 1);
        EXPECT_EQ(c.subcurves[2].iccad, -2);
        EXPECT_EQ(c.subcurves[3].iccad, 3);
        EXPECT_EQ(c.subcurves[2].tmin, 2.0);
        EXPECT_EQ(c.subcurves[2].tmax, 4.0);
    }
}

TEST_F(topology_repair, a_circle_of_four_arcs_becomes_one_closed_curve)
{
    std::vector<curve_desc> arcs;
    for (int i = 0; i < 4; ++i)
        // 64 segments per arc: the polyline turns by 1.4 degrees at a junction
        arcs.push_back({i + 1, i + 1, (i + 1) % 4 + 1, arc_points(i * pi / 2, (i + 1) * pi / 2, 65)});
    model({{1, arcs}});
    topo_merge_curves(w);
    ASSERT_EQ(w->err.status, 0);
    const tsmo_patch &S = w->tvs_glo.TSMO[1];
    ASSERT_EQ(S.nc, 1);
    const tsmo_curve &c = S.TC[1];
    EXPECT_EQ(c.nsub, 4);
    EXPECT_EQ(c.np, 257);
    EXPECT_EQ(c.refp1, 1);
    EXPECT_EQ(c.refp2, 1);
    for (int32_t k = 0; k < c.np; ++k) EXPECT_NEAR(std::hypot(c.xyz[3 * k], c.xyz[3 * k + 1]), 1.0, 1e-12);
    // A point that is smooth in one patch, (0, 1) between the arcs, but a
    // corner in the patch across the second arc, is merged in neither.
    std::vector<curve_desc> other = {{5, 2, 3, arc_points(pi / 2, pi, 65)}, {6, 3, 2, segment_points({-1, 0, 0}, {0, 1, 0}, 3)}};
    model({{1, {arcs[0], arcs[1], {7, 3, 1, segment_points({-1, 0, 0}, {1, 0, 0}, 3)}}}, {2, other}});
    topo_merge_curves(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 3);
}

// ---- Curve pairing ---------------------------------------------------------------------

TEST_F(topology_repair, copies_pair_by_their_middles_with_ends_matched_by_position)
{
    // Two unit squares side by side, each its own loop; the second square's
    // copy of the shared side runs the other way.
    model({square(1, 0, 4), square(2, 1, 5)});
    int32_t refc = 0;
    for (int32_t is = 1; is <= 2; ++is)
        for (int32_t ic = 1; ic <= 4; ++ic) curve(is, ic).refc = ++refc;
    topo_points_4(w);
    w->tvsenv.topo_eps1 = 1e-6;
    topo_curves_3(w);
    ASSERT_EQ(w->err.status, 0);
    // curve 2 of square 1 (x = 1, upward) and curve 4 of square 2 (x = 1, downward)
    EXPECT_EQ(curve(2, 4).refc, 2);
    EXPECT_EQ(curve(2, 4).refp2, curve(1, 2).refp1);
    EXPECT_EQ(curve(2, 4).refp1, curve(1, 2).refp2);
    // the outer curves find no mutual partner and keep their numbers
    for (int32_t ic : {1, 3, 4}) EXPECT_EQ(curve(1, ic).refc, ic);
    EXPECT_TRUE(out.joined().find("topo_curves_3: middle of curve 1 1 is on") != std::string::npos);
    // ends that join the shared side follow it: the squares share two points
    EXPECT_EQ(curve(2, 1).refp1, curve(1, 1).refp2);
    EXPECT_EQ(curve(2, 3).refp2, curve(1, 3).refp1);
}

TEST_F(topology_repair, short_closed_and_internal_curves_are_reported_degenerated)
{
    model({{1, {{1, 1, 1, segment_points({0, 0, 0}, {1e-9, 0, 0}, 2)}, {2, 2, 3, segment_points({0, 0, 0}, {1, 0, 0}, 2)}}},
           {2, {{3, 4, 5, segment_points({0, 0, 0}, {1, 0, 0}, 3), 2}, {4, 6, 7, segment_points({1, 0, 0}, {0, 0, 0}, 2)}}}});
    w->tvsenv.topo_eps1 = 1e-6;
    topo_curves_3(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_TRUE(out.sent("topo_curves_3: degenerated curve 1 1\n"));
    EXPECT_TRUE(out.sent("topo_curves_3: degenerated curve 2 1\n"));
    EXPECT_EQ(curve(1, 1).refc, 1);
    EXPECT_EQ(curve(2, 2).refc, 2);  // the chord midpoints coincide
    EXPECT_EQ(curve(2, 2).refp1, 3);
    EXPECT_EQ(curve(2, 2).refp2, 2);
}

TEST_F(topology_repair, ties_go_to_the_first_curve_in_patch_and_curve_order)
{
    // Three copies of one segment in three patches, each with a far curve.
    std::vector<patch_desc> patches;
    for (int32_t is = 1; is <= 3; ++is)
        patches.push_back({is, {{10 * is, 0, 0, segment_points({0, 0, 0}, {1, 0, 0}, 3)},
                                {10 * is + 1, 0, 0, segment_points({0, 5.0 * is, 0}, {1, 5.0 * is, 0}, 3)}}});
    model(patches);
    topo_points_3(w);
    w->tvsenv.topo_eps1 = 1e-6;
    topo_curves_3(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(curve(2, 1).refc, 10);
    EXPECT_EQ(curve(3, 1).refc, 30);
    EXPECT_TRUE(out.sent("topo_curves_3: middle of curve 3 1 is on 1 1, but middle of curve 1 1 is on 2 1\n"));
}

// ---- Memory -------------------------------------------------------------------------------

TEST(topology_repair_memory, a_failed_allocation_is_status_2_leaves_the_model_whole_and_leaks_nothing)
{
    const struct {
        const char *name;
        std::vector<patch_desc> patches;
        void (*step)(tvw *);
    } cases[] = {
        {"topo_points_1", {square(1, 0), square(2, 1)}, topo_points_1},
        {"topo_merge_curves", bent_chain(1.0), topo_merge_curves},
        {"topo_curves_3", {square(1, 0), square(2, 1)}, topo_curves_3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nvtest::patch_model m;
        ASSERT_TRUE(m.open());
        ASSERT_TRUE(m.build(c.patches));
        tvs_set_defaults(m.w);
        kv2d_set_defaults(m.w);
        kv2d_settings_from_tvs(m.w);
        tvs_init(m.w);
        ASSERT_EQ(m.w->err.status, 0);
        m.w->tvsenv.topo_eps1 = m.w->tvsenv.topo_eps2 = 1e-6;
        const auto run = [&] {
            const long long live = norvane_alloc_test_live_blocks();
            tvw_clear_error(m.w);
            c.step(m.w);
            const int32_t status = m.w->err.status;
            EXPECT_TRUE(status == 0 || status == 2) << status;
            // every curve still has its points (a failed merge leaves the patch as it was)
            int32_t points = 0;
            for (int32_t is = 1; is <= m.w->tvs_glo.ns; ++is)
                for (int32_t ic = 1; ic <= m.w->tvs_glo.TSMO[is].nc; ++ic) {
                    EXPECT_NE(m.curve(is, ic).xyz, nullptr);
                    points += m.curve(is, ic).np;
                }
            EXPECT_GT(points, 0);
            if (status == 0) return true;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return false;
        };
        EXPECT_GT(nvtest::for_each_allocation_failure(run), 0);
        m.close();
    }
}

// ---- The model build on CAD models ------------------------------------------------------

// The faces of a CAD model as patches (one curve per face edge, the host's
// ids as references), built by init_mesh_cont with the topology switches.
struct cad_repair : nvtest::patch_model_fixture {
    norvane_context *context = nullptr;
    std::vector<norvane_cad_face *> faces;

    void TearDown() override
    {
        close();
        if (context) norvane_context_delete(context);
        nvtest::patch_model_fixture::TearDown();
    }

    void open_cad(norvane_cad *(*make)(norvane_context *))
    {
        close();
        ASSERT_TRUE(open());
        if (context) norvane_context_delete(context);
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_cad *cad = make(context);
        ASSERT_NE(cad, nullptr);
        int32_t F = 0;
        ASSERT_EQ(norvane_cad_get_face_count(cad, &F), 0);
        faces.assign(static_cast<size_t>(F) + 1, nullptr);
        std::vector<patch_desc> patches;
        for (int32_t i = 1; i <= F; ++i) {
            ASSERT_EQ(norvane_cad_get_face(cad, i, &faces[i]), 0);
            int32_t nc = 0;
            ASSERT_EQ(norvane_cad_face_get_edge_count(faces[i], &nc), 0);
            patch_desc p{i, {}};
            for (int32_t j = 1; j <= nc; ++j) {
                norvane_cad_edge *edge = nullptr;
                ASSERT_EQ(norvane_cad_face_get_edge(faces[i], j, &edge), 0);
                curve_desc c{0, 0, 0, {}};
                norvane_cad_edge_get_id(edge, &c.refc);
                norvane_cad_edge_get_extremities(edge, &c.refp1, &c.refp2);
                p.curves.push_back(c);
            }
            patches.push_back(p);
        }
        services.face_table = faces.data();
        services.face_count = F;
        ASSERT_TRUE(build(patches));
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->tvsenv.verb = w->env.verb = 0;
        w->env.memory = 2000;
        w->env.maxc = 100;
        w->env.maxs = 100;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        for (int32_t is = 1; is <= F; ++is)
            for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[is].nc; ++ic) tsmo_curve_free(&curve(is, ic));
    }

    // Global curves, global points, and the global curves used once (free)
    // or by more than two patch curves, after the build.
    struct topology {
        int32_t curves, points, free, crowded;
    };
    topology built(int32_t points, int32_t curves)
    {
        w->tvsenv.topo_points = points;
        w->tvsenv.topo_curves = curves;
        init_mesh_cont(w);
        EXPECT_EQ(w->err.status, 0) << w->err.text;
        const tvw_tvs_glo &g = w->tvs_glo;
        std::vector<int32_t> uses(static_cast<size_t>(g.ncglo) + 1, 0);
        for (int32_t is = 1; is <= g.ns; ++is)
            for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) ++uses[curve(is, ic).refc];
        topology t{g.ncglo, g.npglo, 0, 0};
        for (int32_t k = 1; k <= g.ncglo; ++k) {
            t.free += uses[k] == 1;
            t.crowded += uses[k] > 2;
        }
        return t;
    }
};

norvane_cad *separate_squares(norvane_context *context)
{
    return nvtest::make_host_squares(context, {nvtest::separate_square(1, 0.0, 1), nvtest::separate_square(2, 1.0, 5)});
}

TEST_F(cad_repair, two_separate_squares_share_their_side_once_repaired)
{
    const struct {
        int32_t points, curves;
        int32_t global_curves, global_points, free;
    } cases[] = {
        {0, 0, 8, 8, 8},  // a crack along x = 1
        {1, 0, 8, 6, 8},  // shared points, but the copies stay two curves
        {1, 1, 7, 6, 6},
        {1, 3, 7, 6, 6},
        {2, 3, 7, 6, 6},
        {4, 3, 7, 6, 6},
        {5, 3, 7, 6, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.points) + " " + std::to_string(c.curves));
        open_cad(separate_squares);
        const topology t = built(c.points, c.curves);
        EXPECT_EQ(t.curves, c.global_curves);
        EXPECT_EQ(t.points, c.global_points);
        EXPECT_EQ(t.free, c.free);
        EXPECT_EQ(t.crowded, 0);
    }
}

// The quarter cylinders of make_unsewn_patches: face 2's bottom arc is its
// own copy of face 1's top arc, sampled differently.  Merged ends give the
// faces their two common points; the copies become one curve when they
// coincide within topo_eps2.
TEST_F(cad_repair, unsewn_patches_get_one_curve_for_the_coincident_edges)
{
    open_cad([](norvane_context *c) { return nvtest::make_unsewn_patches(c); });
    const topology given = built(0, 0);
    EXPECT_EQ(given.free, given.curves);
    open_cad([](norvane_context *c) { return nvtest::make_unsewn_patches(c); });
    const topology merged = built(1, 0);
    EXPECT_EQ(merged.curves, given.curves);
    EXPECT_EQ(merged.points, given.points - 2);
    open_cad([](norvane_context *c) { return nvtest::make_unsewn_patches(c); });
    w->tvsenv.topo_eps2 = 0.01;
    const topology sewn = built(1, 1);
    EXPECT_EQ(sewn.curves, given.curves - 1);
    EXPECT_EQ(sewn.points, given.points - 2);
    EXPECT_EQ(sewn.free, given.free - 2);
    EXPECT_EQ(sewn.crowded, 0);
}

TEST_F(cad_repair, a_disc_of_four_arcs_builds_with_one_closed_composite_curve)
{
    open_cad([](norvane_context *c) { return nvtest::make_quartered_disc(c); });
    w->tvsenv.merge_curves = 1;
    // the fine sampling cuts each quarter into 8 segments: the boundary turns
    // by 11.25 degrees at a junction
    w->tvsenv.angle_merge_curves = 12.0;
    const topology t = built(0, 0);
    EXPECT_EQ(t.curves, 1);
    EXPECT_EQ(t.points, 1);
    ASSERT_EQ(w->tvs_glo.TSMO[1].nc, 1);
    const tsmo_curve &c = curve(1, 1);
    EXPECT_EQ(c.iccad, -1);
    EXPECT_EQ(c.nsub, 4);
    EXPECT_EQ(c.refp1, c.refp2);
    EXPECT_EQ(c.tmax, 4.0);
    for (int32_t k = 0; k < c.np; ++k)
        EXPECT_NEAR(std::hypot(c.xyz[3 * k] - 0.5, c.xyz[3 * k + 1] - 0.5), 0.5, 1e-9) << k;
    // evaluated through its pieces, the composite curve gives back its points
    for (int32_t k = 1; k <= c.np; ++k) {
        double uv[2] = {0, 0};
        curv0(w, 1, 1, c.t[k], uv);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_NEAR(uv[0], c.uv[2 * (k - 1)], 1e-12) << k;
        EXPECT_NEAR(uv[1], c.uv[2 * (k - 1) + 1], 1e-12) << k;
    }
    // and its tangent along the circle, scaled by the piece's range
    double duv[2] = {0, 0};
    curv1(w, 1, 1, 1.5, duv);
    EXPECT_NEAR(std::hypot(duv[0], duv[1]), 3.14159265358979323846 / 4, 1e-9);
}

}  // namespace
