// Topology repair of the classic model build on faces given without shared
// edges or points: the projections of curve ends onto the curves of other
// patches, the matching of free boundary curves and the skeleton, on patch
// models laid over host CAD models (one patch per face, one curve per face
// edge, every face with its own edges and points).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "classic/model/model_build.h"
#include "classic/model/skeleton.h"
#include "classicmodel/meshfiles.h"
#include "classic/model/topo_free_curves.h"
#include "classic/model/topo_project.h"
#include "support/classic_cad_patches.h"
#include "support/host_models.h"
#include "support/defect_models.h"
#include "support/models.h"
#include "support/test_util.h"
#include "support/output_checks.h"
#include "suite/alloc_testing.h"

namespace {

using nvtest::host_square;

constexpr double eps1 = 1e-3;
constexpr double eps2 = 1e-2;

// A square of its own at (x, y) with side `side`.
host_square square_at(int32_t face, double x, double y, double side, int32_t first_id)
{
    host_square s = nvtest::separate_square(face, x, first_id);
    s.offset_y = y;
    s.scale = side;
    return s;
}

// [0, 2]^2 beside [2, 3] x [0, 1] and [2, 3] x [1, 2].
std::vector<host_square> t_junction()
{
    return {square_at(1, 0.0, 0.0, 2.0, 1), square_at(2, 2.0, 0.0, 1.0, 11), square_at(3, 2.0, 1.0, 1.0, 21)};
}

// [0, 2]^2 beside squares of sides 0.6, 0.8 and 0.6 stacked along x = 2: its
// right side meets their corners at 0.3 and 0.7 of its length.
std::vector<host_square> three_neighbours()
{
    return {square_at(1, 0.0, 0.0, 2.0, 1), square_at(2, 2.0, 0.0, 0.6, 11), square_at(3, 2.0, 0.6, 0.8, 21),
            square_at(4, 2.0, 1.4, 0.6, 31)};
}

std::vector<host_square> two_squares() { return {square_at(1, 0.0, 0.0, 1.0, 1), square_at(2, 1.0, 0.0, 1.0, 11)}; }

struct topology_repair : nvtest::classic_cad_patches {
    void open_squares(const std::vector<host_square> &squares)
    {
        open_cad(nvtest::make_host_squares(ctx(), squares));
        w->tvsenv.topo_eps1 = eps1;
        w->tvsenv.topo_eps2 = eps2;
    }

    // How many patch curves use each global curve.
    std::map<int32_t, int32_t> usage() const
    {
        std::map<int32_t, int32_t> u;
        for (int32_t is = 1; is <= w->tvs_glo.ns; ++is)
            for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[is].nc; ++ic) ++u[w->tvs_glo.TSMO[is].TC[ic].refc];
        return u;
    }
    int32_t curves_used(int32_t times) const
    {
        int32_t n = 0;
        for (const auto &e : usage()) n += e.second == times ? 1 : 0;
        return n;
    }

    const double *first_point(int32_t is, int32_t ic) { return curve(is, ic).xyz; }
    const double *last_point(int32_t is, int32_t ic) { return curve(is, ic).xyz + 3 * (curve(is, ic).np - 1); }
};

void expect_at(const double *p, double x, double y)
{
    EXPECT_NEAR(p[0], x, 1e-9);
    EXPECT_NEAR(p[1], y, 1e-9);
}

// ---- Through the model build ---------------------------------------------------

TEST_F(topology_repair, two_separate_squares_share_their_side_only_when_points_and_curves_are_matched)
{
    const struct {
        int32_t project, curves;
        int32_t globals, shared, points;
    } cases[] = {
        {0, 0, 8, 0, 8},  // given topology: a crack along x = 1
        {0, 4, 8, 0, 8},  // free curves without common ends stay apart
        {5, 0, 8, 0, 6},  // points merged, the two copies stay two curves
        {5, 1, 7, 1, 6},
        {5, 4, 7, 1, 6},  // the two copies of the common side meet in one chain
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.project) + " " + std::to_string(c.curves));
        close();
        ASSERT_TRUE(open());
        open_squares(two_squares());
        w->tvsenv.topo_project = c.project;
        w->tvsenv.topo_curves = c.curves;
        init_mesh_cont(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        EXPECT_EQ(w->tvs_glo.ncglo, c.globals);
        EXPECT_EQ(curves_used(2), c.shared);
        EXPECT_EQ(w->tvs_glo.npglo, c.points);
    }
}

// The rebuilt points keep naming the given points they lie on: every curve
// end's point, back through the renumbering, is one of the given numbers at
// its position (the smallest where the repair joined several), and distinct
// points keep distinct numbers.
TEST_F(topology_repair, rebuilt_points_take_the_given_numbers_at_their_positions)
{
    using position = std::pair<long long, long long>;
    auto key = [](const double *x) {
        constexpr double grid = 1e6;
        return position{std::llround(x[0] * grid), std::llround(x[1] * grid)};
    };
    const struct {
        bool t_junction;
        int32_t points, project, curves;
    } cases[] = {{false, 1, 0, 0}, {false, 1, 0, 3}, {false, 2, 0, 3}, {false, 4, 5, 3},
                 {false, 5, 1, 1}, {true, 0, 5, 1},  {true, 1, 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.t_junction) + " " + std::to_string(c.points) + " " +
                     std::to_string(c.project) + " " + std::to_string(c.curves));
        std::map<position, std::set<int32_t>> given;
        for (int repair = 0; repair < 2; ++repair) {
            close();
            ASSERT_TRUE(open());
            open_squares(c.t_junction ? t_junction() : two_squares());
            w->tvsenv.topo_points = repair ? c.points : 0;
            w->tvsenv.topo_project = repair ? c.project : 0;
            w->tvsenv.topo_curves = repair ? c.curves : 0;
            init_mesh_cont(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            std::map<int32_t, position> at;
            for (int32_t is = 1; is <= w->tvs_glo.ns; ++is)
                for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[is].nc; ++ic) {
                    const tsmo_curve &k = curve(is, ic);
                    if (!k.xyz) continue;
                    const std::pair<int32_t, const double *> ends[2] = {{k.refp1, k.xyz},
                                                                        {k.refp2, k.xyz + 3 * (k.np - 1)}};
                    for (const auto &end : ends) {
                        const int32_t number = w->tvs_glo.renump[end.first];
                        if (repair == 0) {
                            given[key(end.second)].insert(number);
                            continue;
                        }
                        const std::set<int32_t> &here = given[key(end.second)];
                        ASSERT_FALSE(here.empty());
                        EXPECT_EQ(number, *here.begin());
                        const auto seen = at.emplace(number, key(end.second));
                        EXPECT_EQ(seen.first->second, key(end.second)) << number;
                    }
                }
        }
    }
}

TEST_F(topology_repair, curve_projection_needs_the_point_step)
{
    open_squares(two_squares());
    w->tvsenv.topo_project = 1;
    init_mesh_cont(w);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_STREQ(w->err.text, "topo_project = 1 => topo_points should be different from 0\n");
}

TEST_F(topology_repair, t_junction_conforms_once_the_long_side_is_split)
{
    // (projection, curve step): the free curve matching numbers the split
    // pieces before pairing them, as the identification does
    const int32_t settings[][2] = {{0, 1}, {5, 1}, {5, 4}};
    for (const auto &s : settings) {
        const int32_t project = s[0];
        SCOPED_TRACE(std::to_string(project) + " " + std::to_string(s[1]));
        close();
        ASSERT_TRUE(open());
        open_squares(t_junction());
        w->tvsenv.topo_project = project;
        w->tvsenv.topo_curves = s[1];
        init_mesh_cont(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        if (project == 0) {
            EXPECT_EQ(w->tvs_glo.npglo, 12);
            EXPECT_EQ(w->tvs_glo.ncglo, 12);
            EXPECT_EQ(curves_used(2), 0);
            continue;
        }
        // the long side in two pieces, each shared with a small square's
        // side, and the small squares' common side
        EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 5);
        EXPECT_EQ(w->tvs_glo.npglo, 8);
        EXPECT_NE(curve(1, 2).refc, 0);
        EXPECT_NE(curve(1, 5).refc, 0);
        EXPECT_NE(curve(1, 2).refc, curve(1, 5).refc);
        EXPECT_EQ(w->tvs_glo.ncglo, 10);
        EXPECT_EQ(curves_used(2), 3);
        EXPECT_EQ(curves_used(1), 7);
    }
}

// Free curves left by the build, given topology against projection 5 and
// identification: the gap box closes only when topo_eps2 exceeds its gap,
// the unsewn patches lose their two copies of the common arc.
TEST_F(topology_repair, gaps_and_unsewn_copies_close_within_topo_eps2_only)
{
    constexpr double gap_fraction = 1e-3;
    const double gap = gap_fraction * std::sqrt(6.0);
    const struct {
        const char *name;
        bool gap_box;
        double eps2;
        int32_t closed_curves;  // free curves the repair removes
    } cases[] = {
        {"gap box, eps2 below the gap", true, 0.5 * gap, 0},
        {"gap box, eps2 above the gap", true, 2.0 * gap, 8},
        {"unsewn patches", false, 1e-2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t free_curves[2] = {0, 0};
        for (int repair = 0; repair < 2; ++repair) {
            close();
            ASSERT_TRUE(open());
            open_cad(c.gap_box ? nvtest::make_gap_box(ctx(), gap_fraction) : nvtest::make_unsewn_patches(ctx()));
            w->tvsenv.topo_eps1 = 1e-4;
            w->tvsenv.topo_eps2 = c.eps2;
            w->tvsenv.topo_project = repair ? 5 : 0;
            w->tvsenv.topo_curves = repair ? 1 : 0;
            init_mesh_cont(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            free_curves[repair] = curves_used(1);
        }
        EXPECT_EQ(free_curves[0] - free_curves[1], c.closed_curves);
        if (c.gap_box) {
            EXPECT_EQ(free_curves[0], 8);
        }
    }
}

// ---- The projections -----------------------------------------------------------

// Curve 2 of patch 1 (x = 2 from y = 0 to 2) is cut at y = 0.6 and 1.4.
TEST_F(topology_repair, splits_at_three_and_seven_tenths_in_place_or_appended_last_first)
{
    for (const int32_t step : {1, 5}) {
        SCOPED_TRACE(step);
        close();
        ASSERT_TRUE(open());
        open_squares(three_neighbours());
        const double t0 = curve(1, 2).tmin, t1 = curve(1, 2).tmax;
        const int32_t first = curve(1, 2).refp1, last = curve(1, 2).refp2;
        w->tvsenv.topo_points = 1;
        if (step == 1)
            topo_project_1(w);
        else
            topo_project_5(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        ASSERT_EQ(w->tvs_glo.TSMO[1].nc, 6);
        // the pieces from y = 0: in place for step 1, else the first in
        // place and the last two appended in the order last, middle
        const int32_t at[2][3] = {{2, 3, 4}, {2, 6, 5}};
        const int32_t *piece = at[step == 1 ? 0 : 1];
        const double ends[4] = {0.0, 0.3, 0.7, 1.0};
        for (int k = 0; k < 3; ++k) {
            const tsmo_curve &c = curve(1, piece[k]);
            EXPECT_EQ(c.refc, 0);
            EXPECT_NEAR((c.tmin - t0) / (t1 - t0), ends[k], 1e-9);
            EXPECT_NEAR((c.tmax - t0) / (t1 - t0), ends[k + 1], 1e-9);
            ASSERT_GE(c.np, 2);
            expect_at(first_point(1, piece[k]), 2.0, 2.0 * ends[k]);
            expect_at(last_point(1, piece[k]), 2.0, 2.0 * ends[k + 1]);
        }
        EXPECT_EQ(curve(1, piece[0]).refp1, first);
        EXPECT_EQ(curve(1, piece[2]).refp2, last);
        // the cut points are those of the neighbours' corners
        EXPECT_EQ(curve(1, piece[0]).refp2, curve(1, piece[1]).refp1);
        EXPECT_EQ(curve(1, piece[1]).refp2, curve(1, piece[2]).refp1);
        EXPECT_EQ(curve(1, piece[0]).refp2, curve(3, 1).refp1);
        EXPECT_EQ(curve(1, piece[1]).refp2, curve(4, 1).refp1);
    }
}

// The two small squares of the T-junction a little apart (less than
// topo_eps1): their corners next to (2, 1) make one point and one split.
TEST_F(topology_repair, corners_closer_than_topo_eps1_inside_a_curve_make_one_split)
{
    std::vector<host_square> model = t_junction();
    model[2].offset_y += 0.5 * eps1;
    open_squares(model);
    w->tvsenv.topo_points = 1;
    topo_project_1(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_EQ(w->tvs_glo.TSMO[1].nc, 5);
    const int32_t cut = curve(1, 2).refp2;
    EXPECT_EQ(curve(1, 3).refp1, cut);
    EXPECT_EQ(curve(2, 3).refp2, cut);  // the lower square's top ends at (2, 1)
    EXPECT_EQ(curve(3, 1).refp1, cut);  // the upper square's bottom starts there
}

TEST_F(topology_repair, ends_near_a_curve_end_merge_and_ends_farther_than_the_tolerance_do_not)
{
    for (const double gap : {0.5 * eps2, 2.0 * eps2}) {
        SCOPED_TRACE(gap);
        close();
        ASSERT_TRUE(open());
        open_squares({square_at(1, 0.0, 0.0, 1.0, 1), square_at(2, 1.0 + gap, 0.0, 1.0, 11)});
        topo_project_5(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // patch 2's left side runs from (1, 1) down to (1, 0)
        const bool merged = gap < eps2;
        EXPECT_EQ(curve(2, 4).refp2 == curve(1, 2).refp1, merged);
        EXPECT_EQ(curve(2, 4).refp1 == curve(1, 2).refp2, merged);
        EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 4);
        EXPECT_EQ(w->tvs_glo.TSMO[2].nc, 4);
    }
}

TEST_F(topology_repair, lengths_report_the_shortest_curve_longer_than_the_tolerance)
{
    open_squares(t_junction());
    w->tvs_glo.diagonal = 1.0;
    fprintf_lengths(w);
    EXPECT_TRUE(out.sent("fprintf_lengths: diagonal length diag = 1   topo_eps1 = 0.001   topo_eps2 = 0.01\n"));
    EXPECT_TRUE(out.sent("fprintf_lengths: length of the shortest curve greater than topo_eps1: short = 1 - patch "
                         "2/3 (refs 2) - curve 1/4\n"));
    EXPECT_TRUE(out.sent("fprintf_lengths: hints for choosing topo_eps2: diag/10000 = 0.0001   short/2 = 0.5\n"));
    out.lines.clear();
    w->tvsenv.topo_eps1 = 10.0;
    fprintf_lengths(w);
    EXPECT_TRUE(out.sent("fprintf_lengths: length of the shortest curve greater than topo_eps1: short = 1e+38 - "
                         "patch 0/3 (refs 0) - curve 0/0\n"));
}

// ---- Free curve matching -------------------------------------------------------

// The T-junction with the points already shared and only the long side and
// the two short sides facing it free (the other sides carry numbers used
// twice); `spare` adds a free side elsewhere.
std::vector<host_square> facing_sides(bool spare)
{
    std::vector<host_square> s = t_junction();
    const int32_t P1 = 1, P2 = 2, P3 = 3, P9 = 9;
    // long side 2 (P2 -> P3); small squares' left sides through P9 at (2, 1)
    s[0].edge_ids[0] = 100, s[1].edge_ids[0] = 100;  // bottoms
    s[0].edge_ids[2] = 101, s[2].edge_ids[2] = 101;  // tops
    s[0].edge_ids[3] = 102, s[1].edge_ids[1] = 102;  // big left, lower right
    s[1].edge_ids[2] = 103, s[2].edge_ids[0] = 103;  // the small squares' common side
    if (!spare) s[2].edge_ids[1] = 102;               // upper right: a third use
    s[0].points[0][0] = P1, s[0].points[0][1] = P2;
    s[1].points[0][0] = P2, s[1].points[3][1] = P2;
    s[1].points[2][1] = P9, s[1].points[3][0] = P9;
    s[2].points[0][0] = P9, s[2].points[3][1] = P9;
    s[2].points[2][1] = P3, s[2].points[3][0] = P3;
    return s;
}

TEST_F(topology_repair, a_long_free_curve_facing_two_short_ones_is_split_and_both_pieces_paired)
{
    open_squares(facing_sides(true));
    w->env.verb = 10;
    topo_curves_4(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(out.sent("- belonging to <= 1 patch:   4\n"));
    EXPECT_TRUE(out.sent("topo_project_dps 3\n"));
    ASSERT_EQ(w->tvs_glo.TSMO[1].nc, 5);
    // the long side ends at (2, 1) and its new piece goes on to (2, 2)
    expect_at(last_point(1, 2), 2.0, 1.0);
    expect_at(first_point(1, 5), 2.0, 1.0);
    expect_at(last_point(1, 5), 2.0, 2.0);
    EXPECT_EQ(curve(1, 2).refc, curve(2, 4).refc);
    EXPECT_EQ(curve(1, 5).refc, curve(3, 4).refc);
    EXPECT_NE(curve(1, 2).refc, curve(1, 5).refc);
    EXPECT_EQ(curve(1, 2).refp2, 9);
    EXPECT_EQ(curve(1, 5).refp1, 9);
}

TEST_F(topology_repair, a_split_in_a_chain_of_every_free_curve_overflows)
{
    open_squares(facing_sides(false));
    topo_curves_4(w);
    EXPECT_EQ(w->err.status, 2);
    EXPECT_STREQ(w->err.text, "overflow 4 > 3\n");
}

TEST_F(topology_repair, a_closed_model_only_reports_its_census)
{
    open_cad(nvtest::make_box(ctx()));
    w->env.verb = 10;
    const auto before = usage();
    topo_curves_4(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(out.sent("- belonging to == 2 patches: 12\n"));
    EXPECT_TRUE(out.sent("- belonging to >= 3 patches: 0 (manifold)\n"));
    EXPECT_TRUE(out.sent("- total: 0 + 12 + 0 = 12\n"));
    EXPECT_EQ(usage(), before);
}

// ---- Skeleton -------------------------------------------------------------------

// A skeleton of the two squares: two vertices per square side (its start
// and end corners, with the corner's point number), and per patch the sides
// listed (square side k, curve position ref), one interface edge each.
using side_list = std::vector<std::pair<int, int>>;

std::string skeleton_text(const std::vector<side_list> &patches, const std::string &sections, int dimension = 3)
{
    const double corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const int points[2][4] = {{1, 2, 3, 4}, {11, 12, 13, 14}};
    std::string t = "MeshVersionFormatted 1\nDimension " + std::to_string(dimension) + "\nVertices 16\n";
    for (int sq = 0; sq < 2; ++sq)
        for (int k = 0; k < 4; ++k)
            for (int e = 0; e < 2; ++e) {
                const int c = (k + e) % 4;
                t += std::to_string(sq + corner[c][0]) + " " + std::to_string(corner[c][1]) + " 0 " +
                     std::to_string(points[sq][c]) + "\n";
            }
    int edges = 0;
    for (const side_list &l : patches) edges += static_cast<int>(l.size());
    t += "Triangles " + std::to_string(edges) + "\n";
    for (size_t sq = 0; sq < patches.size(); ++sq)
        for (const auto &side : patches[sq]) {
            const int a = 8 * static_cast<int>(sq) + 2 * side.first + 1;
            t += std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a) + " " +
                 std::to_string(side.second) + "\n";
        }
    return t + sections + "End\n";
}

const side_list all_sides = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};

// Square 1's right side and square 2's left side as one curve, their ends
// as one point each (and a link group of no vertex, skipped).
const char *const link_common_side =
    "Link_Vertices 3\n2 3 16\n2 4 15\n0\n"
    "Link_Curves 7\n1 1 1\n1 1 3\n1 1 4\n2 1 2 2 4\n1 2 1\n1 2 2\n1 2 3\n";

struct skeleton_repair : topology_repair {
    nvtest::temp_dir dir;  // each run its own, so that runs side by side never share a file
    std::string prefix = dir.path + "/";
    std::string path;

    void TearDown() override
    {
        if (!path.empty()) std::remove(path.c_str());
        topology_repair::TearDown();
    }
    // Files in the fixture's own directory.
    void write(const std::string &name, const std::string &text)
    {
        path = prefix + name;
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    // Reads the file and applies it to the model.
    void apply(const std::string &text)
    {
        write("nv_skeleton_apply.txt", text);
        FILE *f = std::fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        sk s{};
        read_skeleton(w, f, &s);
        std::fclose(f);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        modify_tsmo_using_skeleton(w, &s);
    }
};

TEST_F(skeleton_repair, a_skeleton_linking_the_common_side_conforms_two_separate_squares)
{
    open_squares(two_squares());
    write("nv_skeleton_link.txt", skeleton_text({all_sides, all_sides}, link_common_side));
    std::strcpy(w->prefix, prefix.c_str());
    std::strcpy(w->tvsenv.skeleton, path.substr(prefix.size()).c_str());
    init_mesh_cont(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->tvs_glo.ncglo, 7);
    EXPECT_EQ(curves_used(2), 1);
    EXPECT_EQ(w->tvs_glo.npglo, 6);
}

TEST_F(skeleton_repair, without_links_every_curve_is_its_own_and_the_ends_are_the_vertices)
{
    open_squares(two_squares());
    apply(skeleton_text({all_sides, all_sides}, "Edges 1\n1 2 1\nAdditional_Curves 1\n1 2 3 4 5\n"));
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(curves_used(1), 8);
    EXPECT_EQ(curve(2, 4).refp1, 14);
    EXPECT_EQ(curve(2, 4).refp2, 11);
}

TEST_F(skeleton_repair, null_curves_short_ones_dropped_and_long_ones_back_as_degenerate_curves)
{
    open_squares(two_squares());
    w->tvsenv.eps_pardom = 0.1;
    // square 1's bottom side as null curve (a whole side of the domain: kept
    // aside), then appended again; the other curves linked one by one
    apply(skeleton_text({{{1, 1}, {2, 2}, {3, 3}}, all_sides},
                        "Null_Curves 1\n1 1\nLink_Curves 7\n1 1 1\n1 1 2\n1 1 3\n1 2 1\n1 2 2\n1 2 3\n1 2 4\n"));
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const tsmo_patch &S = w->tvs_glo.TSMO[1];
    ASSERT_EQ(S.nc, 4);
    const tsmo_curve &back = S.TC[4];
    EXPECT_EQ(back.refp1, back.refp2);
    EXPECT_EQ(back.refc, w->tvs_glo.topo_iglocmax);
    EXPECT_EQ(back.refc, 8);
    // attached to the end nearest to its first point (0, 0)
    EXPECT_EQ(back.refp1, 1);
    expect_at(back.xyz, 0.0, 0.0);
    // a curve short in the domain is simply dropped
    close();
    ASSERT_TRUE(open());
    open_squares(two_squares());
    w->tvsenv.eps_pardom = 2.0;
    apply(skeleton_text({{{1, 1}, {2, 2}, {3, 3}}, all_sides}, "Null_Curves 1\n1 1\n"));
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 3);
}

TEST_F(skeleton_repair, each_stage_fails_with_code_4_naming_it)
{
    const struct {
        const char *name;
        std::vector<side_list> lists;
        std::string sections;
        int dimension;
        const char *text;
    } cases[] = {
        {"no patch list", {all_sides, all_sides}, "", 2, "stage 1 is 0 ns 2 ic 0 nc 0\n"},
        {"null curve patch", {all_sides, all_sides}, "Null_Curves 1\n3 1\n", 3, "stage 1 is 3 ns 2 ic 1 nc 0\n"},
        {"count", {{{0, 1}, {1, 2}, {2, 3}}, all_sides}, "", 3, "stage 1 is 1 ns 2 ic 3 nc 4\n"},
        {"null curve number", {{{0, 1}, {1, 2}, {2, 3}}, all_sides}, "Null_Curves 1\n1 7\n", 3,
         "stage 2 is 1 ns 2 ic 7 nc 4\n"},
        {"additional vertex curve", {{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 5}}, all_sides},
         "Additional_Vertices 1\n1 1 9\n", 3, "stage 4 is 1 ns 2 ic 9 nc 4\n"},
        {"curve position", {{{0, 1}, {1, 2}, {2, 5}, {3, 4}}, all_sides}, "", 3, "stage 5 is 1 ns 2 ic 5 nc 4\n"},
        {"link curve", {all_sides, all_sides}, "Link_Curves 1\n1 1 5\n", 3, "stage 7 is 1 ns 2 ic 5 nc 4\n"},
        {"preserved curve alone", {{{1, 1}, {2, 2}, {3, 3}}, all_sides},
         "Null_Curves 1\n1 1\nLink_Curves 3\n0 1 1\n0 1 2\n0 1 3\n", 3, "stage 9 is 1 ns 2 ic 1 nc 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        close();
        ASSERT_TRUE(open());
        open_squares(two_squares());
        apply(skeleton_text(c.lists, c.sections, c.dimension));
        EXPECT_EQ(w->err.status, 4);
        EXPECT_EQ(std::string(w->err.text), std::string("modify_tsmo_using_skeleton: ") + c.text);
    }
}

// ---- The projection cache ------------------------------------------------------

// A patch curve as the model build leaves it.
struct curve_state {
    int32_t refc, refp1, refp2;
    double tmin, tmax;
    bool operator==(const curve_state &o) const
    {
        return refc == o.refc && refp1 == o.refp1 && refp2 == o.refp2 && tmin == o.tmin && tmax == o.tmax;
    }
};

struct projection_cache : skeleton_repair {
    std::vector<std::vector<curve_state>> model() const
    {
        std::vector<std::vector<curve_state>> m;
        for (int32_t is = 1; is <= w->tvs_glo.ns; ++is) {
            m.emplace_back();
            for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[is].nc; ++ic) {
                const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
                m.back().push_back({c.refc, c.refp1, c.refp2, c.tmin, c.tmax});
            }
        }
        return m;
    }
    void open_t_junction(int32_t tconf)
    {
        close();
        ASSERT_TRUE(open());
        open_squares(t_junction());
        std::strcpy(w->prefix, prefix.c_str());
        w->tvsenv.topo_points = 1;
        w->tvsenv.tconf = tconf;
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const char *name : {"x-pnt1.tconf", "x-prj1.tconf"})
            if (!nvtest::read_file(prefix + name).empty()) names.push_back(name);
        return names;
    }
};

TEST_F(projection_cache, written_then_read_back_gives_the_same_model_without_projecting)
{
    std::vector<std::vector<curve_state>> built[2];
    for (const int32_t tconf : {2, 1}) {
        SCOPED_TRACE(tconf);
        open_t_junction(tconf);
        w->tvsenv.topo_project = 1;
        w->tvsenv.topo_curves = 1;
        w->env.verb = 10;
        init_mesh_cont(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        built[tconf - 1] = model();
        EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 5);
        EXPECT_TRUE(out.sent("topo_project_1: " + std::string(tconf == 2 ? "write " : "read ") + prefix +
                             "x-prj1.tconf\n"));
        EXPECT_EQ(out.sent("topo_project_1: loop for 0 patches\n"), tconf == 1);
        EXPECT_EQ(files(), (std::vector<std::string>{"x-pnt1.tconf", "x-prj1.tconf"}));
    }
    EXPECT_EQ(built[0], built[1]);
}

TEST_F(projection_cache, a_damaged_cache_is_code_4_and_changes_nothing)
{
    open_t_junction(2);
    topo_project_1(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const std::string good = nvtest::read_file(prefix + "x-prj1.tconf");
    ASSERT_FALSE(good.empty());
    const size_t blank = good.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string labels = good.substr(0, blank + 1);
    const struct {
        const char *name;
        std::string text;
        const char *message;
    } cases[] = {
        {"early end", good.substr(0, good.size() - 6), "read_tconf: the file ends early\n"},
        {"split patch", labels + "\n1\n4 2 1 0.5 0.5\n", "read_tconf: patch out of range\n"},
        {"text", labels + "\n1\n1 2 x 0.5 0.5\n", "read_tconf: not a number\n"},
        {"label above the largest point", "24\n99\n" + labels.substr(labels.find('\n', 3) + 1) + "\n0\n",
         "read_tconf: label out of range\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_t_junction(1);
        write("x-prj1.tconf", c.text);
        const auto before = model();
        topo_project_1(w);
        EXPECT_EQ(w->err.status, 4);
        EXPECT_STREQ(w->err.text, c.message);
        EXPECT_EQ(model(), before);
    }
}

// ---- Debug meshes of the free curve matching --------------------------------------

// With intermedfile 1 the free curve entries left by the matching land as two
// meshes under the workspace prefix, nowhere else: their vertices on the
// free curves (the entry number as reference), their edges along them.
TEST_F(projection_cache, free_curve_matching_writes_its_two_debug_meshes_under_the_prefix_only)
{
    open_squares(facing_sides(true));
    std::strcpy(w->prefix, prefix.c_str());
    w->tvsenv.intermedfile = 1;
    topo_curves_4(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"intermed-smo4-1.mesh", "intermed-smo4-2.mesh"}));
    const nvtest::mesh_file first = nvtest::read_mesh_file(prefix + "intermed-smo4-1.mesh");
    ASSERT_TRUE(first.read);
    EXPECT_TRUE(first.ended);
    EXPECT_EQ(nvtest::read_file(prefix + "intermed-smo4-2.mesh"), nvtest::read_file(prefix + "intermed-smo4-1.mesh"));
    // five entries in patch and curve order: the long side, the lower short
    // side, the spare side (entry 3, on x = 3), the upper short side and the
    // long side's new piece; all but the spare on x = 2
    ASSERT_FALSE(first["Vertices"].empty());
    std::set<int> entries;
    for (const auto &v : first["Vertices"]) {
        ASSERT_EQ(v.size(), 4u);
        entries.insert(static_cast<int>(v[3]));
        EXPECT_NEAR(v[0], v[3] == 3.0 ? 3.0 : 2.0, 1e-9) << v[3];
    }
    EXPECT_EQ(entries, (std::set<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(first["Edges"].size(), first["Vertices"].size() - entries.size());
}

// ---- Memory ---------------------------------------------------------------------

// Every allocation of each step failing in turn: status 2 (the model as far
// as it was changed, released whole), nothing leaked.
TEST_F(skeleton_repair, failed_allocations_are_status_2_and_leak_nothing)
{
    write("nv_skeleton_memory.txt", skeleton_text({all_sides, all_sides}, link_common_side));
    const std::string skeleton = path.substr(prefix.size());
    const struct {
        const char *name;
        std::vector<host_square> model;
        void (*run)(tvw *);
    } cases[] = {
        {"topo_project_1", three_neighbours(),
         [](tvw *v) {
             v->tvsenv.topo_points = 1;
             topo_project_1(v);
         }},
        {"topo_project_5", three_neighbours(), topo_project_5},
        {"topo_curves_4", facing_sides(true), topo_curves_4},
        {"skeleton", two_squares(), init_mesh_cont},
        {"rebuilt points", two_squares(),
         [](tvw *v) {
             v->tvsenv.topo_points = 1;
             v->tvsenv.topo_curves = 3;
             init_mesh_cont(v);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t met = 0;
        for (int64_t n = 1; n < 100000; ++n) {
            close();
            ASSERT_TRUE(open());
            open_squares(c.model);
            std::strcpy(w->prefix, prefix.c_str());
            const bool whole_build = std::strcmp(c.name, "skeleton") == 0 || std::strcmp(c.name, "rebuilt points") == 0;
            if (c.run == init_mesh_cont) std::strcpy(w->tvsenv.skeleton, skeleton.c_str());
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            c.run(w);
            const bool hit = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            // the whole build also writes the samplings onto the CAD edges,
            // whose own failures it passes over
            if (whole_build)
                EXPECT_TRUE(w->err.status == 0 || w->err.status == 2) << n << " " << w->err.text;
            else
                EXPECT_EQ(w->err.status, hit ? 2 : 0) << n << " " << w->err.text;
            if (!hit) break;
            ++met;
        }
        EXPECT_GT(met, 0);
    }
}

}  // namespace
