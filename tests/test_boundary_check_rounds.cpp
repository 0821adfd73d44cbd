// The boundary check rounds of the classic meshing pass: patch boundaries
// that cross, fold back or run in a thin band are split in space, for every
// patch sharing the curves, before the patches are meshed; a well-defined
// model goes through unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "classic/checks/boundary_checks.h"
#include "classic/mesh/curve_discretization.h"
#include "classic/mesh/mesh_pass.h"
#include "classic/mesh/patch_boundary.h"
#include "classic/model/model_build.h"
#include "norvane/cad.h"
#include "support/classic_cad_model.h"
#include "support/crossing_models.h"
#include "suite/alloc_testing.h"

namespace {

using nvtest::classic_cad_model;

double cross(const double *o, const double *a, const double *b)
{
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Proper crossing of segments ab and cd (ends touching do not count).
bool segments_cross(const double *a, const double *b, const double *c, const double *d)
{
    const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

struct segment {
    const double *a, *b;
};

// The boundary edges of a patch joining every step-th point of its curves
// (2: the element edges of quadratic elements).
std::vector<segment> boundary_segments(const tsmo_patch &P, int32_t step)
{
    std::vector<segment> out;
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &c = P.TC[ic];
        for (int32_t k = 1; k + step <= c.np; k += step) out.push_back({c.uv + 2 * (k - 1), c.uv + 2 * (k + step - 1)});
    }
    return out;
}

// Pairs of boundary edges of a patch that cross, brute force.
int32_t crossing_pairs(const tsmo_patch &P, int32_t step = 1)
{
    const auto s = boundary_segments(P, step);
    int32_t n = 0;
    for (size_t i = 0; i < s.size(); ++i)
        for (size_t j = i + 1; j < s.size(); ++j) n += segments_cross(s[i].a, s[i].b, s[j].a, s[j].b) ? 1 : 0;
    return n;
}

norvane_cad *channel_sector(norvane_context *context, const nvtest::model_options &)
{
    constexpr double gap = 0.02;
    constexpr int inner_supports = 9;
    return nvtest::make_channel_sector(context, gap, inner_supports);
}

struct rounds_fixture : classic_cad_model {
    std::vector<std::string> lines;

    static int record(void *user, int32_t, const char *text)
    {
        static_cast<rounds_fixture *>(user)->lines.push_back(text);
        return 0;
    }

    // the periodic vertex ids of a periodic pass belong to the session
    void TearDown() override
    {
        norvane_free(services.periodic_vertex_ids);
        services.periodic_vertex_ids = nullptr;
        classic_cad_model::TearDown();
    }

    void prepare(nvtest::model_builder make, const char *element, double h, int32_t close, int32_t adjacent,
                 int32_t well_defined)
    {
        norvane_free(services.periodic_vertex_ids);
        reopen();
        open_cad(make);
        use_constant_size(h);
        std::strcpy(w->tvsenv.element, element);
        std::strcpy(w->env.element, element);
        w->tvsenv.CheckCloseEdges = close;
        w->tvsenv.CheckAdjacentEdges = adjacent;
        w->tvsenv.CheckWellDefined = well_defined;
        w->message = record;
        w->message_user = this;
        lines.clear();
    }

    int32_t count_lines(const char *prefix) const
    {
        int32_t n = 0;
        for (const auto &l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    int32_t curve_points() const
    {
        int32_t n = 0;
        for (int32_t c = 1; c <= w->tvs_glo.C3D.nc; ++c) n += w->tvs_glo.C3D.TC[c].np;
        return n;
    }

    // Every element of every patch mesh turns the same way in (u, v).
    void expect_positive_elements() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t is = 1; is <= g.ns; ++is) {
            const ms &m = g.TC2D[is].ms2d;
            int32_t positive = 0, negative = 0;
            const int32_t nodes = !std::strcmp(m.element, "p2") ? 6 : (m.element[0] == 'q' ? 4 : 3);
            for (int32_t e = 1; e <= m.ne; ++e) {
                const int32_t *f = m.F + nodes * (e - 1);
                const double a = cross(m.P + 2 * (f[0] - 1), m.P + 2 * (f[1] - 1), m.P + 2 * (f[2] - 1));
                positive += a > 0 ? 1 : 0, negative += a < 0 ? 1 : 0;
            }
            EXPECT_TRUE(positive == 0 || negative == 0) << "patch " << is << ": " << positive << " " << negative;
            EXPECT_GT(positive + negative, 0);
        }
    }
};

TEST_F(rounds_fixture, a_boundary_crossing_in_uv_is_split_until_well_defined_and_the_face_meshes)
{
    constexpr double h = 0.9;  // the outer arc's chords cut the channel
    constexpr int32_t rounds = 7;
    for (const char *element : {"p1", "p2", "q1.0"}) {
        SCOPED_TRACE(element);
        // the boundary as the meshers would get it, before and after the rounds
        prepare(channel_sector, element, h, 0, 0, rounds);
        w->tvsenv.verb = 20;
        init_mesh_cont(w);
        create_mc3d(w);
        create_tc2d(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const int32_t step = element[1] == '2' ? 2 : 1;
        const int32_t points = curve_points();
        EXPECT_GT(crossing_pairs(w->tvs_glo.TC2D[1], step), 0);
        tvs_boundary_check_rounds(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        EXPECT_GT(curve_points(), points);
        EXPECT_EQ(crossing_pairs(w->tvs_glo.TC2D[1], step), 0);
        EXPECT_EQ(w->tvs_glo.npil, 0);  // the last round marked nothing
        EXPECT_LT(count_lines("CheckWellDefined "), rounds);
        // the whole pass: without the rounds the face fails, with them it meshes
        prepare(channel_sector, element, h, 0, 0, 0);
        tvs_mesh(w);
        EXPECT_NE(w->tvs_glo.TC2D[1].status, 0);
        EXPECT_EQ(count_lines(" The CAD face with id 1 cannot be meshed"), 1);
        prepare(channel_sector, element, h, 0, 0, rounds);
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        EXPECT_EQ(w->tvs_glo.TC2D[1].status, 0);
        expect_positive_elements();
        EXPECT_EQ(crossing_pairs(w->tvs_glo.TC2D[1], step), 0);
    }
}

TEST_F(rounds_fixture, a_thin_band_is_refined_until_neighbouring_segments_are_within_three_times)
{
    constexpr double h = 10.0;  // the strip is 0.5 wide
    constexpr int32_t rounds = 8;
    prepare(nvtest::make_thin_strip, "p1", h, rounds, rounds, 0);
    init_mesh_cont(w);
    create_mc3d(w);
    create_tc2d(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int32_t points = curve_points();
    tvs_boundary_check_rounds(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_GT(curve_points(), points);
    EXPECT_LT(count_lines("CheckCloseEdges "), rounds);
    EXPECT_LT(count_lines("CheckAdjacentEdges "), rounds);
    // both kinds of rounds ended on their own: every segment within 3 times
    // its neighbours, along the curves and across their ends
    const tsmo_patch &P = w->tvs_glo.TC2D[1];
    std::vector<double> shortest(w->tvs_glo.npglo + 1, 1e38);
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &c = P.TC[ic];
        shortest[c.iglopc[1]] = std::min(shortest[c.iglopc[1]], c.s2d[2]);
        shortest[c.iglopc[c.np]] = std::min(shortest[c.iglopc[c.np]], c.s2d[c.np] - c.s2d[c.np - 1]);
    }
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &c = P.TC[ic];
        for (int32_t k = 2; k < c.np; ++k) {
            const double a = c.s2d[k] - c.s2d[k - 1], b = c.s2d[k + 1] - c.s2d[k];
            EXPECT_LE(std::max(a, b), 3.0 * std::min(a, b)) << ic << " " << k;
        }
        EXPECT_LE(c.s2d[2], 3.0 * shortest[c.iglopc[1]]);
        EXPECT_LE(c.s2d[c.np] - c.s2d[c.np - 1], 3.0 * shortest[c.iglopc[c.np]]);
    }
    prepare(nvtest::make_thin_strip, "p1", h, rounds, rounds, 0);
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->tvs_glo.TC2D[1].status, 0);
    expect_positive_elements();
}

TEST_F(rounds_fixture, well_defined_models_pass_the_default_rounds_unchanged_and_closed)
{
    constexpr double h = 0.25;
    const struct {
        const char *name;
        nvtest::model_builder make;
        bool closed;
        bool coarse;  // a few edges around the poles get marked by the close and adjacent checks at this size
    } models[] = {
        {"box", nvtest::make_box, true, false},
        {"cylinder", nvtest::make_cylinder, true, false},
        {"sphere", nvtest::make_sphere, true, true},
        {"square with a hole", nvtest::make_square_with_hole, false, false},
    };
    for (const auto &m : models)
        for (const int32_t more : {0, 3}) {
            if (more && m.coarse) continue;
            SCOPED_TRACE(std::string(m.name) + (more ? " with close and adjacent rounds" : ""));
            prepare(m.make, "p1", h, 0, 0, 0);
            tvs_mesh(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            const int32_t points = curve_points(), vertices = w->tvs_glo.maxps;
            prepare(m.make, "p1", h, more, more, 7);  // the rounds as a new session sets them, and more
            w->tvsenv.verb = 20;
            tvs_mesh(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            EXPECT_EQ(count_lines("CheckWellDefined 1/7"), 1);
            EXPECT_EQ(count_lines("CheckWellDefined 2/7"), 0);
            EXPECT_EQ(count_lines("CheckCloseEdges 2/"), 0);
            EXPECT_EQ(count_lines("CheckAdjacentEdges 2/"), 0);
            EXPECT_EQ(curve_points(), points);
            EXPECT_EQ(w->tvs_glo.maxps, vertices);
            // every patch meshed; on a closed model every mesh edge in two elements
            std::map<std::pair<int32_t, int32_t>, int32_t> uses;
            const tvw_tvs_glo &g = w->tvs_glo;
            for (int32_t is = 1; is <= g.ns; ++is) {
                const tsmo_patch &P = g.TC2D[is];
                EXPECT_EQ(P.status, 0);
                for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
                    if (P.ms2d.FRef[e] < 1 || P.ms2d.FRef[e] > P.ms2d.nsubdomain) continue;  // outside the domain
                    int32_t v[3];
                    for (int c = 0; c < 3; ++c) v[c] = P.iglops[P.ms2d.F[3 * (e - 1) + c]];
                    if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0]) continue;
                    for (int c = 0; c < 3; ++c) ++uses[{std::min(v[c], v[(c + 1) % 3]), std::max(v[c], v[(c + 1) % 3])}];
                }
            }
            int32_t open_edges = 0;
            for (const auto &u : uses) {
                EXPECT_LE(u.second, 2);
                open_edges += u.second == 1 ? 1 : 0;
            }
            if (m.closed) {
                EXPECT_EQ(open_edges, 0);
            } else {
                EXPECT_GT(open_edges, 0);
            }
        }
}

TEST_F(rounds_fixture, every_allocation_failure_of_the_rounds_is_code_2_or_changes_nothing_and_leaks_nothing)
{
    const struct {
        const char *name;
        nvtest::model_builder make;
        double h;
        int32_t close, adjacent, well_defined;
    } cases[] = {
        {"channel sector", channel_sector, 0.9, 2, 2, 7},
        {"thin strip", nvtest::make_thin_strip, 10.0, 4, 0, 0},  // patches large enough for the grid of pairs
    };
    for (const auto &m : cases) {
        SCOPED_TRACE(m.name);
        auto boundaries = [&] {
            prepare(m.make, "p1", m.h, m.close, m.adjacent, m.well_defined);
            init_mesh_cont(w);
            create_mc3d(w);
            create_tc2d(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
        };
        boundaries();
        norvane_alloc_test_reset();
        tvs_boundary_check_rounds(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const int64_t calls = norvane_alloc_test_call_count();
        const int32_t points = curve_points();
        ASSERT_GT(calls, 0);
        for (int64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE(n);
            boundaries();
            const int64_t live = norvane_alloc_test_live_blocks();
            norvane_alloc_test_fail_at(n, 0);
            tvs_boundary_check_rounds(w);
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            EXPECT_TRUE(failed);
            // code 2, or the close-edge check went through all its pairs instead
            if (w->err.status == 0) {
                EXPECT_EQ(curve_points(), points);
            } else {
                EXPECT_EQ(w->err.status, TVW_ERR_MEMORY) << w->err.text;
            }
            // the curves stay whole: every point numbered, lengths increasing
            for (int32_t c = 1; c <= w->tvs_glo.C3D.nc; ++c) {
                const tsmo_curve &C = w->tvs_glo.C3D.TC[c];
                for (int32_t k = 1; k < C.np; ++k) EXPECT_GE(C.s3d[k + 1], C.s3d[k]);
                for (int32_t k = 1; k <= C.np; ++k) EXPECT_GT(C.iglopc[k], 0);
            }
            EXPECT_LE(norvane_alloc_test_live_blocks(), live);  // nothing left behind by the failure
        }
    }
}

int32_t same_direction(void *, int32_t, int32_t) { return 1; }

TEST_F(rounds_fixture, the_long_sides_of_a_periodic_thin_strip_are_split_alike)
{
    // the strip's long sides declared one periodic class, running opposite
    // ways: each round splits the leader's marks on both, mirrored
    constexpr double h = 10.0;
    constexpr int32_t rounds = 8;
    const int32_t start[] = {0, 1, 3}, members[] = {0, 1, 3}, orientation[] = {0, 1, -1};
    prepare(nvtest::make_thin_strip, "p1", h, rounds, rounds, 7);
    services.has_periodicity = 1;
    services.edge_classes = tvs_classes{1, start, members, orientation};
    services.edge_orientation = same_direction;
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_LT(count_lines("CheckCloseEdges "), rounds);
    EXPECT_LT(count_lines("CheckAdjacentEdges "), rounds);
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t a = 0, b = 0;
    for (int32_t c = 1; c <= g.ncglo; ++c) {
        if (g.renumc[c] == 1) a = c;
        if (g.renumc[c] == 3) b = c;
    }
    ASSERT_TRUE(a && b);
    const tsmo_curve &A = g.C3D.TC[a], &B = g.C3D.TC[b];
    ASSERT_EQ(A.np, B.np);
    EXPECT_GT(A.np, 11);
    for (int32_t k = 1; k <= A.np; ++k) EXPECT_NEAR(A.s3d[k] + B.s3d[A.np + 1 - k], A.s3d[A.np], 1e-9) << k;
    EXPECT_EQ(g.TC2D[1].status, 0);
    expect_positive_elements();
}

}  // namespace
