// The checks of one patch boundary in its parameter domain and the
// re-splitting of marked curve edges: the close-edge band, two-edge and flat
// three-edge contours, the 3x rule of neighbouring segments, crossings and
// folds, and the splits in space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "classic/checks/boundary_checks.h"
#include "classic/mesh/curve_discretization.h"
#include "classic/mesh/patch_boundary.h"
#include "classic/model/model_build.h"
#include "support/classic_cad_model.h"

namespace {

using nvtest::classic_cad_model;

constexpr double pi = 3.14159265358979323846;

// One boundary curve of a hand-made patch: global curve, its points' global
// numbers and (u, v); the 2D extremity numbers of its ends.
struct hand_curve {
    int32_t refc;
    std::vector<int32_t> points;
    std::vector<std::array<double, 2>> uv;
    int32_t ref2d[2];
};

struct checks_fixture : classic_cad_model {
    tsmo_patch hand[2]{};
    tsmo_patch *kept = nullptr;
    bool in_use = false;
    std::vector<tvs_boundary_edge> ta;

    void SetUp() override
    {
        classic_cad_model::SetUp();
        open_cad(nvtest::make_unit_square);
    }

    void TearDown() override
    {
        drop_hand();
        classic_cad_model::TearDown();
    }

    void drop_hand()
    {
        if (!in_use) return;
        tsmo_patch_free(w, &hand[1]);
        w->tvs_glo.TC2D = kept;
        in_use = false;
    }

    // Patch 1 of the boundary checks becomes the hand-made patch (the
    // workspace's own boundaries are set aside until the test ends).
    void use_patch(const std::vector<hand_curve> &curves, int32_t nref2d)
    {
        drop_hand();
        kept = w->tvs_glo.TC2D;
        w->tvs_glo.TC2D = hand;
        in_use = true;
        tsmo_patch_init(w, &hand[1], static_cast<int32_t>(curves.size()));
        ASSERT_EQ(w->err.status, 0);
        hand[1].nref2d = nref2d;
        for (size_t i = 0; i < curves.size(); ++i) {
            const hand_curve &h = curves[i];
            tsmo_curve &c = hand[1].TC[i + 1];
            c.np = static_cast<int32_t>(h.points.size());
            c.refc = h.refc;
            c.ref2d[0] = h.ref2d[0], c.ref2d[1] = h.ref2d[1];
            c.iglopc = static_cast<int32_t *>(norvane_calloc(c.np + 1, sizeof(int32_t)));
            c.uv = static_cast<double *>(norvane_calloc(2 * c.np, sizeof(double)));
            c.s2d = static_cast<double *>(norvane_calloc(c.np + 1, sizeof(double)));
            for (int32_t k = 1; k <= c.np; ++k) {
                c.iglopc[k] = h.points[k - 1];
                c.uv[2 * (k - 1)] = h.uv[k - 1][0], c.uv[2 * (k - 1) + 1] = h.uv[k - 1][1];
                if (k > 1)
                    c.s2d[k] = c.s2d[k - 1] + std::hypot(h.uv[k - 1][0] - h.uv[k - 2][0], h.uv[k - 1][1] - h.uv[k - 2][1]);
            }
        }
        ta.assign(256, tvs_boundary_edge{});
    }

    std::set<std::tuple<int32_t, int32_t, int32_t>> marks() const
    {
        std::set<std::tuple<int32_t, int32_t, int32_t>> out;
        for (int32_t e = 0; e < w->tvs_glo.npil; ++e) {
            const int32_t *x = w->tvs_glo.PilAretes + 3 * e;
            out.insert({x[0], x[1], x[2]});
        }
        return out;
    }

    void close_check()
    {
        w->tvs_glo.npil = 0;
        CheckCloseEdges(w, 1, ta.data(), static_cast<int32_t>(ta.size()) - 1);
    }
};

// A triangle with corners 1, 2, 3 (2D and global numbers alike), one curve
// per side.
std::vector<hand_curve> triangle(const std::array<double, 2> &a, const std::array<double, 2> &b,
                                 const std::array<double, 2> &c)
{
    return {{1, {1, 2}, {a, b}, {1, 2}}, {2, {2, 3}, {b, c}, {2, 3}}, {3, {3, 1}, {c, a}, {3, 1}}};
}

using mark_set = std::set<std::tuple<int32_t, int32_t, int32_t>>;

// Quality of the triangle (0, 0), (2, 0), (1, h), as the flat-triangle test
// rates it, and the height of a given quality by bisection (it grows with h
// up to the equilateral one).
double quality_at(double h)
{
    const double side = std::hypot(1.0, h);
    return (6.0 / std::sqrt(3.0)) * (2.0 * h) / (2.0 + 2.0 * side) / std::max(2.0, side);
}
double height_of(double q)
{
    double lo = 0.0, hi = std::sqrt(3.0);
    for (int i = 0; i < 200; ++i) (quality_at(0.5 * (lo + hi)) < q ? lo : hi) = 0.5 * (lo + hi);
    return 0.5 * (lo + hi);
}

TEST_F(checks_fixture, a_three_edge_boundary_below_quality_one_half_gets_its_longest_edge_marked)
{
    const struct {
        const char *name;
        double height;
        bool marked;
    } cases[] = {
        {"quality 0.49", height_of(0.49), true},
        {"quality 0.51", height_of(0.51), false},
        {"equilateral", std::sqrt(3.0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        use_patch(triangle({0, 0}, {2, 0}, {1, c.height}), 3);
        close_check();
        EXPECT_EQ(w->err.status, 0);
        EXPECT_EQ(marks(), (c.marked ? mark_set{{1, 1, 2}} : mark_set{}));
    }
}

TEST_F(checks_fixture, two_edges_between_the_same_two_points_are_both_marked)
{
    use_patch({{1, {1, 2}, {{{0, 0}, {1, 0}}}, {1, 2}}, {2, {2, 1}, {{{1, 0}, {0, 0}}}, {2, 1}}}, 2);
    close_check();
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(marks(), (mark_set{{1, 1, 2}, {2, 1, 2}}));
}

// The rectangle [0, length] x [0, 0.5], corners 1..4 counter-clockwise, one
// curve per side.
std::vector<hand_curve> rectangle(double length)
{
    return {{1, {1, 2}, {{{0, 0}, {length, 0}}}, {1, 2}},
            {2, {2, 3}, {{{length, 0}, {length, 0.5}}}, {2, 3}},
            {3, {3, 4}, {{{length, 0.5}, {0, 0.5}}}, {3, 4}},
            {4, {4, 1}, {{{0, 0.5}, {0, 0}}}, {4, 1}}};
}

TEST_F(checks_fixture, the_long_sides_of_a_thin_band_are_marked_and_a_square_is_left_alone)
{
    use_patch(rectangle(10.0), 4);
    close_check();
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(marks(), (mark_set{{1, 1, 2}, {3, 3, 4}}));
    use_patch(rectangle(0.5), 4);
    close_check();
    EXPECT_TRUE(marks().empty());
}

TEST_F(checks_fixture, on_a_long_boundary_the_band_marks_are_those_of_the_pairs)
{
    // the bottom side one edge, the top side 70: only the bottom edge's
    // rectangle holds another edge
    constexpr int32_t top_edges = 70;
    auto band = rectangle(10.0);
    hand_curve &top = band[2];
    for (int32_t i = 1; i < top_edges; ++i) {
        top.points.insert(top.points.end() - 1, 100 + i);
        top.uv.insert(top.uv.end() - 1, {10.0 - 10.0 * i / top_edges, 0.5});
    }
    use_patch(band, 4);
    close_check();
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(marks(), (mark_set{{1, 1, 2}}));
    // a thin strip of 70 edges a side: every edge of both long sides
    auto strip = rectangle(10.0);
    for (hand_curve *side : {&strip[0], &strip[2]}) {
        const auto a = side->uv.front(), b = side->uv.back();
        for (int32_t i = 1; i < top_edges; ++i) {
            side->points.insert(side->points.end() - 1, 100 * side->refc + i);
            const double t = static_cast<double>(i) / top_edges;
            side->uv.insert(side->uv.end() - 1, {a[0] + t * (b[0] - a[0]), a[1]});
        }
    }
    use_patch(strip, 4);
    close_check();
    EXPECT_EQ(w->err.status, 0);
    EXPECT_TRUE(marks().empty());  // 0.14 long edges 0.5 apart: no band
}

TEST_F(checks_fixture, with_quadratic_elements_a_mark_covers_the_whole_element_edge)
{
    std::strcpy(w->tvsenv.element, "p2");
    auto thin = rectangle(10.0);
    for (auto &c : thin) {
        // a middle node on every side, numbered 10 + curve
        c.points.insert(c.points.begin() + 1, 10 + c.refc);
        c.uv.insert(c.uv.begin() + 1, {0.5 * (c.uv[0][0] + c.uv[1][0]), 0.5 * (c.uv[0][1] + c.uv[1][1])});
    }
    use_patch(thin, 4);
    close_check();
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(marks(), (mark_set{{1, 1, 11}, {1, 2, 11}, {3, 3, 13}, {3, 4, 13}}));
    EXPECT_EQ(max_patch_boundary_edges(w), 4);
    // a curve of an odd segment count is no boundary of quadratic elements
    hand[1].TC[2].np = 2;
    EXPECT_EQ(max_patch_boundary_edges(w), 0);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_STREQ(w->err.text, "wrong number of points is 1 ic 2 np 2 nsa 2\n");
    hand[1].TC[2].np = 3;
}

TEST_F(checks_fixture, a_segment_more_than_three_times_its_neighbour_is_marked)
{
    for (const double x : {3.0, 3.0001}) {
        SCOPED_TRACE(x);
        // sides of segments (x, 1), 1, (3, 1), 1 around [0, x + 1] x [0, 1]
        use_patch({{1, {1, 5, 2}, {{{0, 0}, {x, 0}, {x + 1, 0}}}, {1, 2}},
                   {2, {2, 3}, {{{x + 1, 0}, {4, 1}}}, {2, 3}},
                   {3, {3, 6, 4}, {{{4, 1}, {1, 1}, {0, 1}}}, {3, 4}},
                   {4, {4, 1}, {{{0, 1}, {0, 0}}}, {4, 1}}},
                  4);
        std::vector<double> tmin(w->tvs_glo.npglo + 1 > 7 ? w->tvs_glo.npglo + 1 : 7);
        const int32_t kept_npglo = w->tvs_glo.npglo;
        w->tvs_glo.npglo = 6;
        w->tvs_glo.npil = 0;
        CheckAdjacentEdges(w, 1, tmin.data());
        w->tvs_glo.npglo = kept_npglo;
        EXPECT_EQ(w->err.status, 0);
        EXPECT_EQ(marks(), (x > 3.0 ? mark_set{{1, 1, 5}} : mark_set{}));
    }
}

// A quadrangle (0, 0), (1, 0), corner 3, (0, 1) whose third corner lies 0.5
// from the second, at `degrees` from the way back along the first side.
std::vector<hand_curve> folded_quad(double degrees)
{
    const double a = degrees * pi / 180.0;
    const std::array<double, 2> c3 = {1.0 - 0.5 * std::cos(a), 0.5 * std::sin(a)};
    return {{1, {1, 2}, {{{0, 0}, {1, 0}}}, {1, 2}},
            {2, {2, 3}, {{{1, 0}, c3}}, {2, 3}},
            {3, {3, 4}, {{c3, {0, 1}}}, {3, 4}},
            {4, {4, 1}, {{{0, 1}, {0, 0}}}, {4, 1}}};
}

// A bow tie: its first and third sides cross; `extra` more points on the
// first side.
std::vector<hand_curve> bow_tie(int32_t extra)
{
    hand_curve first{1, {1}, {{{0, 0}}}, {1, 2}};
    for (int32_t i = 1; i <= extra; ++i) {
        first.points.push_back(100 + i);
        first.uv.push_back({static_cast<double>(i) / (extra + 1), static_cast<double>(i) / (extra + 1)});
    }
    first.points.push_back(2);
    first.uv.push_back({1, 1});
    return {first,
            {2, {2, 3}, {{{1, 1}, {1, 0}}}, {2, 3}},
            {3, {3, 4}, {{{1, 0}, {0, 1}}}, {3, 4}},
            {4, {4, 1}, {{{0, 1}, {0, 0}}}, {4, 1}}};
}

TEST_F(checks_fixture, crossing_and_folding_pairs_get_an_edge_marked)
{
    const struct {
        const char *name;
        std::vector<hand_curve> curves;
        bool marked;
    } cases[] = {
        {"fold at 0.08 degrees", folded_quad(0.08), true},
        {"open at 0.09 degrees", folded_quad(0.09), false},
        {"crossing", bow_tie(0), true},
        {"crossing at 2000 edges", bow_tie(tvs_well_defined_edges_max - 4), true},
        {"2001 edges are not examined", bow_tie(tvs_well_defined_edges_max - 3), false},
        {"a convex quadrangle", folded_quad(90.0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        use_patch(c.curves, 4);
        ta.assign(tvs_well_defined_edges_max + 8, tvs_boundary_edge{});
        w->tvs_glo.npil = 0;
        CheckWellDefined(w, 1, ta.data(), static_cast<int32_t>(ta.size()) - 1);
        EXPECT_EQ(w->err.status, 0);
        EXPECT_EQ(!marks().empty(), c.marked);
    }
    // the fold marks the longer of the two edges
    use_patch(folded_quad(0.08), 4);
    w->tvs_glo.npil = 0;
    CheckWellDefined(w, 1, ta.data(), static_cast<int32_t>(ta.size()) - 1);
    EXPECT_EQ(marks(), (mark_set{{1, 1, 2}}));
}

// The two squares sharing edge 2, discretized at size 0.25 with the classic
// mesher's own curves: the global curve of that shared edge.
struct split_fixture : checks_fixture {
    int32_t shared = 0;

    void build(const char *element, nvtest::model_builder make = nvtest::make_two_squares)
    {
        reopen();
        open_cad(make);
        use_constant_size(0.25);
        std::strcpy(w->tvsenv.element, element);
        std::strcpy(w->env.element, element);
        init_mesh_cont(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        create_mc3d(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        create_tc2d(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        for (int32_t c = 1; c <= w->tvs_glo.ncglo; ++c)
            if (w->tvs_glo.renumc[c] == 2) shared = c;
        ASSERT_GT(shared, 0);
    }

    const tsmo_curve &curve() const { return w->tvs_glo.C3D.TC[shared]; }

    void mark(int32_t igloc, int32_t a, int32_t b)
    {
        int32_t *x = w->tvs_glo.PilAretes + 3 * w->tvs_glo.npil++;
        x[0] = igloc, x[1] = std::min(a, b), x[2] = std::max(a, b);
    }
};

TEST_F(split_fixture, a_marked_edge_is_split_into_equal_pieces_of_3d_length_for_every_patch_sharing_it)
{
    for (const char *element : {"p1", "p2"}) {
        SCOPED_TRACE(element);
        build(element);
        const int32_t nsa = element[1] == '1' ? 2 : 3;
        const tsmo_curve before_copy = curve();
        const std::vector<double> s(before_copy.s3d, before_copy.s3d + before_copy.np + 1);
        const std::vector<int32_t> ids(before_copy.iglopc, before_copy.iglopc + before_copy.np + 1);
        const int32_t np = before_copy.np, top = w->tvs_glo.C3D.iglopmax;
        ASSERT_GE(np, 3);
        w->tvs_glo.npil = 0;
        mark(shared, ids[2], ids[3]);
        ModifMC3d(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const tsmo_curve &c = curve();
        ASSERT_EQ(c.np, np + nsa - 1);
        EXPECT_EQ(w->tvs_glo.C3D.iglopmax, top + nsa - 1);
        for (int32_t k = 1; k <= np; ++k) {
            const int32_t to = k <= 2 ? k : k + nsa - 1;
            EXPECT_EQ(c.iglopc[to], ids[k]);
            EXPECT_EQ(c.s3d[to], s[k]);
        }
        for (int32_t i = 1; i < nsa; ++i) {
            EXPECT_EQ(c.iglopc[2 + i], top + i);
            EXPECT_NEAR(c.s3d[2 + i], s[2] + i * (s[3] - s[2]) / nsa, 1e-12);
            // edge 2 is the segment x = 1, z = 0 from (1, 0) to (1, 1)
            const double *p = c.xyz + 3 * (2 + i - 1);
            EXPECT_NEAR(p[0], 1.0, 1e-12);
            EXPECT_NEAR(p[2], 0.0, 1e-12);
            EXPECT_NEAR(std::fabs(p[1] - c.xyz[1]), c.s3d[2 + i], 1e-9);
            if (c.carte) {
                EXPECT_NEAR(c.carte[2 + i], 0.25, 1e-12);
            }
        }
        // both squares see the new points once their boundaries are rebuilt
        create_tc2d(w);
        ASSERT_EQ(w->err.status, 0);
        int32_t seen = 0;
        for (int32_t is = 1; is <= w->tvs_glo.ns; ++is)
            for (int32_t ic = 1; ic <= w->tvs_glo.TC2D[is].nc; ++ic) {
                const tsmo_curve &t = w->tvs_glo.TC2D[is].TC[ic];
                if (t.refc != shared) continue;
                ++seen;
                ASSERT_EQ(t.np, c.np);
                std::set<int32_t> a(t.iglopc + 1, t.iglopc + t.np + 1), b(c.iglopc + 1, c.iglopc + c.np + 1);
                EXPECT_EQ(a, b);
            }
        EXPECT_EQ(seen, 2);
    }
}

TEST_F(split_fixture, two_marks_on_one_curve_are_both_split_and_an_edge_not_on_its_curve_is_reported)
{
    build("p1");
    const tsmo_curve &c = curve();
    const int32_t np = c.np;
    const std::vector<int32_t> ids(c.iglopc, c.iglopc + np + 1);
    w->tvs_glo.npil = 0;
    mark(shared, ids[np - 1], ids[np]);  // the last edge first
    mark(shared, ids[1], ids[2]);
    mark(shared, ids[1], ids[3]);  // points 1 and 3 do not make an edge
    out.lines.clear();
    ModifMC3d(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(curve().np, np + 2);
    EXPECT_EQ(w->tvs_glo.npil, 3);
    const std::string missing = "ModifMC3d: edge not found - curve " + std::to_string(shared) + " - points " +
                                std::to_string(std::min(ids[1], ids[3])) + " " + std::to_string(std::max(ids[1], ids[3])) +
                                "\n";
    EXPECT_EQ(std::count(out.lines.begin(), out.lines.end(), missing), 1);
    // the split edges halve, the others stay
    const tsmo_curve &d = curve();
    for (int32_t k = 1; k < d.np; ++k) EXPECT_GT(d.s3d[k + 1], d.s3d[k]);
    EXPECT_NEAR(d.s3d[2], 0.5 * (d.s3d[3]), 1e-12);
}

int32_t face_orientation = 1;
int32_t orientation_in_face(void *, int32_t, int32_t) { return face_orientation; }

// Global curve of the session edge number e.
int32_t curve_of_edge(const tvw *w, int32_t e)
{
    for (int32_t c = 1; c <= w->tvs_glo.ncglo; ++c)
        if (w->tvs_glo.renumc[c] == e) return c;
    return 0;
}

TEST_F(split_fixture, a_periodic_pair_running_opposite_ways_is_split_at_mirrored_edges_by_its_leader_only)
{
    // edges 1 (y = 0) and 3 (y = 1) of the unit square, declared periodic
    // and running opposite ways
    const int32_t start[] = {0, 1, 3}, members[] = {0, 1, 3}, orientation[] = {0, 1, -1};
    const struct {
        const char *name;
        int32_t face;
        int32_t status;
    } cases[] = {{"both split", 1, 0}, {"no orientation in the face", 0, 98}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        build("p1", nvtest::make_unit_square);
        services.has_periodicity = 1;
        services.edge_classes = tvs_classes{1, start, members, orientation};
        services.edge_orientation = orientation_in_face;
        face_orientation = t.face;
        const int32_t a = curve_of_edge(w, 1), b = curve_of_edge(w, 3);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        const tsmo_curve &A = w->tvs_glo.C3D.TC[a], &B = w->tvs_glo.C3D.TC[b];
        const int32_t np = A.np;
        ASSERT_EQ(B.np, np);
        ASSERT_GE(np, 3);
        const std::vector<double> sb(B.s3d, B.s3d + np + 1);
        w->tvs_glo.npil = 0;
        mark(a, A.iglopc[1], A.iglopc[2]);  // a's first edge: its leader for this call
        mark(b, B.iglopc[1], B.iglopc[2]);  // dropped: b is not the leader
        ModifMC3d(w);
        EXPECT_EQ(w->err.status, t.status);
        if (t.status != 0) {
            EXPECT_EQ(A.np, np);
            EXPECT_EQ(B.np, np);
            continue;
        }
        ASSERT_EQ(A.np, np + 1);
        ASSERT_EQ(B.np, np + 1);
        // b's last edge, from point np - 1 to np, got the new middle point
        EXPECT_NEAR(B.s3d[np], 0.5 * (sb[np - 1] + sb[np]), 1e-12);
        EXPECT_EQ(B.s3d[2], sb[2]);
        for (int32_t k = 1; k <= np + 1; ++k) EXPECT_NEAR(A.s3d[k] + B.s3d[np + 2 - k], A.s3d[np + 1], 1e-12);
    }
}

}  // namespace
