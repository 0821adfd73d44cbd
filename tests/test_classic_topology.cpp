// The classic model's numbering and curve topology on hand-built patch
// models: compact renumbering and the reordering of the patches, cycles of
// two curves, the global curve lists with their representatives, the curve
// directions and lengths, and the identification of coinciding curves.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "classic/model/curve_identity.h"
#include "classic/model/renumber.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/dcad.h"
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

struct classic_topology : nvtest::patch_model_fixture {
    // Every patch curve's refc, in patch and curve order.
    std::vector<int32_t> refcs()
    {
        std::vector<int32_t> r;
        for (int32_t is = 1; is <= w->tvs_glo.ns; ++is)
            for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[is].nc; ++ic) r.push_back(curve(is, ic).refc);
        return r;
    }
    // The representative (patch, curve) of a global curve.
    std::pair<int32_t, int32_t> representative(int32_t igloc)
    {
        const int32_t k = w->tvs_glo.curv_head[igloc];
        return {w->tvs_glo.curv_list[3 * (k - 1) + 1], w->tvs_glo.curv_list[3 * (k - 1) + 2]};
    }
};

// A triangle patch with corner points p, q, r (references) at a, b, c.
patch_desc triangle(int32_t refs, int32_t curve0, std::array<int32_t, 3> corners, std::array<point3, 3> at)
{
    patch_desc p{refs, {}};
    for (int i = 0; i < 3; ++i)
        p.curves.push_back({curve0 + i, corners[i], corners[(i + 1) % 3], segment_points(at[i], at[(i + 1) % 3], 3)});
    return p;
}

// ---- RenumTV -------------------------------------------------------------------

TEST_F(classic_topology, renumbering_makes_references_compact_and_orders_the_patches)
{
    const struct {
        std::vector<int32_t> refs;
        bool moved;
    } cases[] = {{{10, 30, 20}, true}, {{1, 2, 3}, false}, {{7, 3, 5}, true}};
    for (const auto &c : cases) {
        std::vector<patch_desc> patches;
        for (size_t i = 0; i < c.refs.size(); ++i) {
            const int32_t r = c.refs[i];
            // curve and point references follow the surface's, sparse
            patches.push_back({r, {{100 * r, 1000 * r, 1000 * r + 1, segment_points({0, 0, 0}, {1, 0, 0}, 2)},
                                   {100 * r + 1, 1000 * r + 1, 1000 * r, segment_points({1, 0, 0}, {0, 0, 0}, 2)}}});
        }
        build(patches);
        const tsmo_patch *before = w->tvs_glo.TSMO;
        RenumTV(w);
        ASSERT_EQ(w->err.status, 0);
        const tvw_tvs_glo &g = w->tvs_glo;
        EXPECT_EQ(g.TSMO != before, c.moved);
        EXPECT_EQ(g.ncglo, 6);
        EXPECT_EQ(g.npglo, 6);
        std::vector<int32_t> sorted = c.refs;
        std::sort(sorted.begin(), sorted.end());
        for (int32_t is = 1; is <= 3; ++is) {
            EXPECT_EQ(g.TSMO[is].refs, is);
            EXPECT_EQ(g.renums[is], sorted[is - 1]);
            // the patch's curves came with it: their given numbers give back its reference
            const tsmo_curve &first = g.TSMO[is].TC[1];
            EXPECT_EQ(g.renumc[first.refc], 100 * g.renums[is]);
            EXPECT_EQ(g.renump[first.refp1], 1000 * g.renums[is]);
            EXPECT_EQ(g.renump[first.refp2], 1000 * g.renums[is] + 1);
            EXPECT_EQ(g.TSMO[is].TC[2].refp1, first.refp2);
        }
    }
}

TEST_F(classic_topology, renumbering_shares_repeated_curve_and_point_references)
{
    build({{5, {{40, 9, 3, segment_points({0, 0, 0}, {1, 0, 0}, 2)}, {7, 3, 9, segment_points({1, 0, 0}, {0, 0, 0}, 2)}}},
           {6, {{40, 3, 9, segment_points({1, 0, 0}, {0, 0, 0}, 2)}}}});
    RenumTV(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(w->tvs_glo.ncglo, 2);
    EXPECT_EQ(w->tvs_glo.npglo, 2);
    EXPECT_EQ(refcs(), (std::vector<int32_t>{2, 1, 2}));
    EXPECT_EQ(curve(1, 1).refp1, 2);
    EXPECT_EQ(curve(1, 1).refp2, 1);
    EXPECT_EQ(curve(2, 1).refp1, 1);
}

TEST_F(classic_topology, two_patches_with_one_reference_stop_with_code_5)
{
    build({triangle(4, 1, {1, 2, 3}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}),
           triangle(4, 4, {2, 3, 5}, {{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}})});
    RenumTV(w);
    EXPECT_EQ(w->err.status, 5);
    EXPECT_STREQ(w->err.text, "RenumTV: at least two surfaces have the same reference\n");
    EXPECT_EQ(w->tvs_glo.TSMO[1].refs, 4);
    EXPECT_EQ(w->tvs_glo.TSMO[2].refs, 4);
    EXPECT_EQ(refcs(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

// ---- Cycles and curve lists --------------------------------------------------------

TEST_F(classic_topology, cut_circle_halves_make_a_cycle_and_shared_copies_do_not)
{
    // patch 1: a disc bounded by two half circles between points 1 and 2;
    // patch 2 shares the upper half (same refc) and closes with a chord
    build({{1, {{1, 1, 2, arc_points(0, pi, 9)}, {2, 2, 1, arc_points(pi, 2 * pi, 9)}}},
           {2, {{1, 2, 1, arc_points(pi, 0, 9)}, {3, 1, 2, segment_points({1, 0, 0}, {-1, 0, 0}, 2)}}}});
    RenumTV(w);
    set_cycles(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(curve(1, 1).cycle, 1);
    EXPECT_EQ(curve(1, 2).cycle, 1);
    EXPECT_EQ(curve(2, 1).cycle, 1);  // the shared copy closes the cycle with the other half and the chord
    EXPECT_EQ(curve(2, 2).cycle, 1);
    // two copies of one curve alone are no cycle
    build({triangle(1, 1, {1, 2, 3}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}),
           {2, {{2, 3, 2, segment_points({0, 1, 0}, {1, 0, 0}, 3)},
                {4, 2, 4, segment_points({1, 0, 0}, {1, 1, 0}, 2)},
                {5, 4, 3, segment_points({1, 1, 0}, {0, 1, 0}, 2)}}}});
    RenumTV(w);
    set_cycles(w);
    ASSERT_EQ(w->err.status, 0);
    for (int32_t is = 1; is <= 2; ++is)
        for (int32_t ic = 1; ic <= 3; ++ic) EXPECT_EQ(curve(is, ic).cycle, 0) << is << " " << ic;
}

TEST_F(classic_topology, curve_lists_chain_every_copy_behind_the_first)
{
    build({triangle(1, 1, {1, 2, 3}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}),
           {2, {{2, 3, 2, segment_points({0, 1, 0}, {1, 0, 0}, 3)},
                {4, 2, 4, segment_points({1, 0, 0}, {1, 1, 0}, 2)},
                {5, 4, 3, segment_points({1, 1, 0}, {0, 1, 0}, 2)}}},
           {3, {{2, 2, 3, segment_points({1, 0, 0}, {0, 1, 0}, 3)}}}});
    RenumTV(w);
    set_curve_lists(w);
    ASSERT_EQ(w->err.status, 0);
    const tvw_tvs_glo &g = w->tvs_glo;
    EXPECT_EQ(representative(2), std::make_pair(1, 2));
    // the chain of curve 2: patch 1, patch 2, patch 3
    std::vector<int32_t> chain;
    for (int32_t k = g.curv_head[2]; k != 0; k = g.curv_list[3 * (k - 1)]) chain.push_back(g.curv_list[3 * (k - 1) + 1]);
    EXPECT_EQ(chain, (std::vector<int32_t>{1, 2, 3}));
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) EXPECT_NE(g.curv_head[igloc], 0);
}

TEST_F(classic_topology, cycles_and_lists_refuse_numbers_that_are_not_compact)
{
    // given references that RenumTV has not made compact
    build({triangle(1, 1, {1, 2, 30}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}})});
    w->tvs_glo.npglo = 3;
    set_cycles(w);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_STREQ(w->err.text, "set_cycles: curve 2 of patch 1: points 2 30 not in 1..3\n");
    tvw_clear_error(w);
    w->tvs_glo.ncglo = 2;
    set_curve_lists(w);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_STREQ(w->err.text, "set_curve_lists: curve 3 of patch 1: refc 3 not in 1..2\n");
}

TEST(classic_topology_cad, a_given_discretization_makes_its_copy_the_representative)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_cad *cad = nvtest::make_two_squares(context);
    ASSERT_NE(cad, nullptr);
    norvane_dcad *dcad = norvane_dcad_new(cad);
    ASSERT_NE(dcad, nullptr);
    norvane_cad_face *faces[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &faces[1]), 0);
    ASSERT_EQ(norvane_cad_get_face(cad, 2, &faces[2]), 0);
    // the shared edge 2 is the 4th edge of face 2: give that use a discretization
    norvane_cad_edge *shared = nullptr;
    ASSERT_EQ(norvane_cad_face_get_edge(faces[2], 4, &shared), 0);
    norvane_dcad_edge_discretization *given = nullptr;
    ASSERT_EQ(norvane_dcad_get_edge_discretization(dcad, shared, &given), 0);
    for (const bool face_2_first : {false, true}) {
        nvtest::patch_model f;
        ASSERT_TRUE(f.open());
        f.services.face_table = faces;
        f.services.face_count = 2;
        f.services.dcad = dcad;
        // patch references are the face numbers; the patch of face 2 comes first or last
        const patch_desc square1{1, {{1, 1, 2, segment_points({0, 0, 0}, {1, 0, 0}, 2), 1, 1},
                                     {2, 2, 3, segment_points({1, 0, 0}, {1, 1, 0}, 2), 1, 2}}};
        const patch_desc square2{2, {{5, 2, 5, segment_points({1, 0, 0}, {2, 0, 0}, 2), 1, 1},
                                     {2, 3, 2, segment_points({1, 1, 0}, {1, 0, 0}, 2), 1, 4}}};
        ASSERT_TRUE(f.build(face_2_first ? std::vector<patch_desc>{square2, square1}
                                         : std::vector<patch_desc>{square1, square2}));
        EXPECT_EQ(tarnel_face_edge_is_fixed(f.w, 2, 4), 1);
        EXPECT_EQ(tarnel_face_edge_is_fixed(f.w, 1, 2), 0);
        EXPECT_EQ(tarnel_face_edge_is_fixed(f.w, 3, 1), 0);
        RenumTV(f.w);
        set_curve_lists(f.w);
        ASSERT_EQ(f.w->err.status, 0);
        const int32_t igloc = f.curve(2, 2).refc;  // after ordering, patch 2 is face 2
        const int32_t k = f.w->tvs_glo.curv_head[igloc];
        EXPECT_EQ(f.w->tvs_glo.curv_list[3 * (k - 1) + 1], 2) << face_2_first;
        EXPECT_EQ(f.w->tvs_glo.curv_list[3 * (k - 1) + 2], 2) << face_2_first;
        f.close();
    }
    norvane_dcad_delete(dcad);
    norvane_context_delete(context);
}

TEST_F(classic_topology, representative_listing_from_level_70)
{
    build({triangle(1, 1, {1, 2, 3}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}})});
    RenumTV(w);
    w->env.verb = 70;
    set_curve_lists(w);
    EXPECT_TRUE(out.sent("\n    GLOBAL:    Curve    LOCAL:   Surface     Curve\n"));
    EXPECT_TRUE(out.sent("                   3                   1         3\n"));
}

// ---- Curve directions ------------------------------------------------------------

TEST_F(classic_topology, copies_take_their_direction_and_the_representative_length)
{
    // curve 2 joins points 2 and 3 in patch 1; patch 2 runs it backwards with
    // a longer polyline through a bulge, patch 3 forwards
    build({triangle(1, 1, {1, 2, 3}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}),
           {2, {{2, 3, 2, {{0, 1, 0}, {0.6, 0.6, 0.1}, {1, 0, 0}}}}},
           {3, {{2, 2, 3, segment_points({1, 0, 0}, {0, 1, 0}, 5)}}}});
    RenumTV(w);
    set_curve_lists(w);
    set_curve_directions(w);
    ASSERT_EQ(w->err.status, 0);
    const double L0 = curve(1, 2).s3d[curve(1, 2).np];
    EXPECT_NEAR(L0, std::sqrt(2.0), 1e-12);
    EXPECT_EQ(curve(1, 2).sens, 1);
    EXPECT_NE(curve(1, 2).xyz, nullptr);
    EXPECT_EQ(curve(2, 1).sens, -1);
    EXPECT_EQ(curve(3, 1).sens, 1);
    for (const auto &[is, ic] : {std::make_pair(2, 1), std::make_pair(3, 1)}) {
        const tsmo_curve &c = curve(is, ic);
        EXPECT_EQ(c.xyz, nullptr);  // only the representative keeps its points
        EXPECT_EQ(c.s3d[1], 0.0);
        EXPECT_EQ(c.s3d[c.np], L0);
        for (int32_t i = 2; i <= c.np; ++i) EXPECT_GT(c.s3d[i], c.s3d[i - 1]);
    }
}

TEST_F(classic_topology, closed_representative_direction)
{
    const struct {
        bool degenerated;
        double length;
        int32_t deprecated;
        int32_t sens;
    } cases[] = {{true, 1.0, 0, 0}, {false, 1e-4, 0, 1}, {false, 1e-4, 1, 0}, {false, 1.0, 1, 1}};
    w->tvsenv.topo_eps1 = 1e-3;
    for (const auto &c : cases) {
        services.use_deprecated_lineic_mesher = c.deprecated;
        const double r = c.length / (2 * pi);
        std::vector<point3> loop = arc_points(0, 2 * pi, 17);
        for (auto &p : loop) p = {r * p[0], r * p[1], 0.0};
        curve_desc closed{1, 1, 1, loop};
        closed.degenerated = c.degenerated;
        build({{1, {closed}}});
        RenumTV(w);
        set_curve_lists(w);
        set_curve_directions(w);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_EQ(curve(1, 1).sens, c.sens) << c.degenerated << " " << c.length << " " << c.deprecated;
    }
}

// ---- set_sens_parcours and the curve identification -------------------------------

TEST_F(classic_topology, direction_of_closed_and_open_curves)
{
    const std::vector<point3> loop = arc_points(0, 2 * pi, 13);
    const std::vector<point3> reversed(loop.rbegin(), loop.rend());
    curve_desc degenerated{3, 1, 1, loop};
    degenerated.degenerated = true;
    build({{1, {{1, 1, 1, loop}, {2, 1, 1, loop}, {3, 1, 1, reversed}, degenerated}},
           {2, {{4, 2, 3, segment_points({0, 0, 0}, {1, 0, 0}, 2)}, {5, 3, 2, segment_points({1, 0, 0}, {0, 0, 0}, 4)},
                {6, 2, 4, segment_points({0, 0, 0}, {0, 1, 0}, 2)}}}});
    const struct {
        int32_t is_b;
        int32_t ic_b;
        int32_t is_a;
        int32_t ic_a;
        int32_t direction;
    } cases[] = {{1, 2, 1, 1, 1}, {1, 3, 1, 1, -1}, {1, 1, 1, 4, 0}, {2, 1, 2, 1, 1}, {2, 2, 2, 1, -1}};
    for (const auto &c : cases) {
        int32_t direction = 7;
        set_sens_parcours(w, c.is_a, c.ic_a, c.is_b, c.ic_b, &direction);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_EQ(direction, c.direction) << c.is_b << " " << c.ic_b;
    }
    EXPECT_EQ(topo_identical_curves(w, 1, 4, 1, 1), 0);  // undecided direction
    int32_t direction = 7;
    set_sens_parcours(w, 2, 1, 2, 3, &direction);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_STREQ(w->err.text, "set_sens_parcours: wrong iglope 2 1 - 2 3 - 2 3 2 4\n");
    EXPECT_EQ(direction, 7);
}

TEST(classic_polyline, follows_only_forward_within_the_tolerance)
{
    const double P[] = {0, 0, 0, 1, 0, 0, 2, 0, 0};
    const double near_in_order[] = {0, 0, 0, 0.5, 0.01, 0, 1.5, -0.01, 0, 2, 0, 0};
    const double backwards[] = {0, 0, 0, 1.5, 0, 0, 0.5, 0, 0, 2, 0, 0};
    const double far[] = {0, 0, 0, 1, 0.2, 0, 2, 0, 0};
    const double two[] = {0, 0, 0, 5, 5, 5};
    const double d2 = 0.05 * 0.05;
    EXPECT_EQ(polyline_follows(P, 3, near_in_order, 4, d2), 1);
    EXPECT_EQ(polyline_follows(P, 3, backwards, 4, d2), 0);
    EXPECT_EQ(polyline_follows(P, 3, far, 3, d2), 0);
    EXPECT_EQ(polyline_follows(P, 3, two, 2, d2), 1);
}

TEST_F(classic_topology, identification_numbers_coinciding_copies_alike)
{
    w->tvsenv.topo_eps2 = 1e-3;
    // curve copies between points 1 and 2: a straight line of 3 points, the
    // same line of 5 points reversed, the two halves of a circle through 1
    // and 2, two straight two-point lines; an internal curve on the line
    const std::vector<point3> line5 = segment_points({-1, 0, 0}, {1, 0, 0}, 5);
    const std::vector<point3> reversed5(line5.rbegin(), line5.rend());
    curve_desc internal{0, 1, 2, segment_points({-1, 0, 0}, {1, 0, 0}, 3)};
    internal.typc = 2;
    build({{1, {{0, 1, 2, segment_points({-1, 0, 0}, {1, 0, 0}, 3)}, {0, 2, 1, arc_points(0, pi, 9)}}},
           {2, {{0, 2, 1, reversed5}, {0, 1, 2, arc_points(pi, 2 * pi, 9)}, internal}},
           {3, {{0, 1, 3, segment_points({-1, 0, 0}, {0, 2, 0}, 2)}, {0, 3, 1, segment_points({0, 2, 0}, {-1, 0, 0}, 2)},
                {0, 2, 1, arc_points(0, pi, 9)}}}});
    topo_curves_1(w);
    ASSERT_EQ(w->err.status, 0);
    // classes: the lines {1, 3} (not the internal 5); the upper halves {2, 8};
    // the lower half 4 alone; the two-point lines between 1 and 3 {6, 7}
    EXPECT_EQ(refcs(), (std::vector<int32_t>{1, 2, 1, 4, 5, 6, 6, 2}));
    // the reversed copy is back in its own order
    EXPECT_EQ(curve(2, 1).xyz[0], 1.0);
    EXPECT_EQ(curve(2, 1).xyz[3 * 4], -1.0);
}

// A lattice of n x n unit squares in z = 0, every edge twice (once per
// square that has it, boundary edges once), some copies with more points.
// The classes are checked against the closure of the pairwise answers.
TEST_F(classic_topology, identification_classes_are_the_closure_of_coinciding_pairs)
{
    constexpr int32_t n = 4;
    w->tvsenv.topo_eps2 = 1e-6;
    auto id = [](int32_t i, int32_t j) { return 1 + i + (n + 1) * j; };
    auto at = [](int32_t i, int32_t j) { return point3{double(i), double(j), 0.0}; };
    std::vector<patch_desc> patches;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i) {
            const int32_t c[4][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
            patch_desc p{1 + i + n * j, {}};
            for (int e = 0; e < 4; ++e) {
                const auto &a = c[e];
                const auto &b = c[(e + 1) % 4];
                const int32_t count = 2 + (i + j + e) % 3;
                p.curves.push_back({0, id(a[0], a[1]), id(b[0], b[1]), segment_points(at(a[0], a[1]), at(b[0], b[1]), count)});
            }
            patches.push_back(p);
        }
    build(patches);
    topo_curves_1(w);
    ASSERT_EQ(w->err.status, 0);
    const std::vector<int32_t> labels = refcs();
    // expected: curves with the same ends (all straight) form one class labelled by its first member
    std::map<std::pair<int32_t, int32_t>, int32_t> first;
    std::vector<int32_t> expected;
    int32_t k = 0;
    for (int32_t is = 1; is <= w->tvs_glo.ns; ++is)
        for (int32_t ic = 1; ic <= 4; ++ic) {
            ++k;
            const tsmo_curve &c = curve(is, ic);
            const auto key = std::make_pair(std::min(c.refp1, c.refp2), std::max(c.refp1, c.refp2));
            expected.push_back(first.emplace(key, k).first->second);
        }
    EXPECT_EQ(labels, expected);
    int32_t classes = 0;
    for (size_t i = 0; i < labels.size(); ++i) classes += labels[i] == static_cast<int32_t>(i + 1);
    EXPECT_EQ(classes, 2 * n * (n + 1));  // the edges of the lattice
}

TEST(classic_topology_memory, identification_and_renumbering_fail_with_code_2_and_leak_nothing)
{
    const long long live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        nvtest::patch_model f;
        if (!f.open()) return false;
        bool ok = f.build({triangle(3, 1, {1, 2, 3}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}),
                           triangle(1, 4, {3, 2, 4}, {{{0, 1, 0}, {1, 0, 0}, {1, 1, 0}}})});
        if (ok) {
            topo_curves_1(f.w);
            if (!f.w->err.status) RenumTV(f.w);
            if (!f.w->err.status) set_cycles(f.w);
            if (!f.w->err.status) set_curve_lists(f.w);
            if (!f.w->err.status) set_curve_directions(f.w);
            ok = f.w->err.status == 0;
            if (!ok) {
                EXPECT_EQ(f.w->err.status, 2);
                EXPECT_EQ(std::string(f.w->err.text).rfind("malloc failed: ", 0), 0u) << f.w->err.text;
            }
        }
        f.close();
        return ok;
    });
    EXPECT_GT(met, 10);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

}  // namespace
