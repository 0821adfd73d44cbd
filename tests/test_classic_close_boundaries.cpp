// Patch boundaries that run close to themselves, through
// norvane_tarnel_compute_mesh on the classic mesher's own curves: the thin
// strip and a square whose hole comes within 0.01 of a side, with the close
// and adjacent edge rounds at 3 against 0.  Every face meshes either way;
// with the rounds, neighbouring boundary segments end within 3 times of
// each other unless the rounds ran out.  The channel sector meshes at the
// default rounds without folded triangles or crossing boundary segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "support/crossing_models.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

constexpr double neighbour_ratio = 3.0;  // the adjacent-edge rule
constexpr double near_gap = 0.01;

struct close_case {
    const char *name;
    norvane_cad *(*make)(norvane_context *context);
    double size;
    double area;
};

constexpr double pi = 3.14159265358979323846;

const close_case close_cases[] = {
    {"thin_strip", [](norvane_context *c) { return nvtest::make_thin_strip(c, {}); }, 10.0, 50.0},
    {"near_hole", [](norvane_context *c) { return nvtest::make_square_with_near_hole(c, near_gap, {}); }, 0.1,
     1.0 - pi / 16},
};

// The largest ratio of two boundary segments that meet at a vertex of the
// output (along a curve or across the end of one).
double worst_neighbour_ratio(norvane_mesh *mesh)
{
    int32_t ne = 0;
    norvane_mesh_get_edge_count(mesh, &ne);
    std::map<int32_t, std::vector<double>> lengths;
    for (int32_t e = 1; e <= ne; ++e) {
        int32_t v[2] = {0, 0};
        norvane_mesh_get_edge_vertices(mesh, e, v);
        double a[3], b[3];
        norvane_mesh_get_vertex_coordinates(mesh, v[0], a);
        norvane_mesh_get_vertex_coordinates(mesh, v[1], b);
        const double l = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
        lengths[v[0]].push_back(l);
        lengths[v[1]].push_back(l);
    }
    double worst = 1.0;
    for (const auto &[v, at] : lengths) {
        const auto [lo, hi] = std::minmax_element(at.begin(), at.end());
        if (*lo > 0.0) worst = std::max(worst, *hi / *lo);
    }
    return worst;
}

struct close_boundaries : nvtest::compute_fixture, ::testing::WithParamInterface<close_case> {
    // Computes the case with both rounds at `rounds`; the output statistics.
    nvtest::output_stats compute_with_rounds(int rounds, double *ratio, bool *ran_out)
    {
        const close_case &c = GetParam();
        new_session();
        messages.clear();
        set("use_deprecated_size_management", "yes");
        set("use_deprecated_lineic_mesher", "yes");
        set("verbose", "5");  // the lines of the rounds
        set("CheckCloseEdges", std::to_string(rounds).c_str());
        set("CheckAdjacentEdges", std::to_string(rounds).c_str());
        EXPECT_EQ(compute(c.make(context), c.size), 0);
        EXPECT_FALSE(said("not meshed"));
        const std::string last = " round " + std::to_string(rounds) + ":";
        *ran_out = rounds > 0 && (said("CheckCloseEdges" + last) || said("CheckAdjacentEdges" + last));
        norvane_mesh *mesh = output();
        EXPECT_NE(mesh, nullptr);
        if (!mesh) return {};
        *ratio = worst_neighbour_ratio(mesh);
        return nvtest::stats_of(mesh, c.size);
    }
};

TEST_P(close_boundaries, every_face_meshes_and_the_rounds_even_out_the_boundary)
{
    const close_case &c = GetParam();
    struct run {
        int rounds;
        nvtest::output_stats stats;
        double ratio = 0.0;
        bool ran_out = false;
    } runs[] = {{0, {}}, {3, {}}};
    for (run &r : runs) {
        SCOPED_TRACE(r.rounds);
        r.stats = compute_with_rounds(r.rounds, &r.ratio, &r.ran_out);
        EXPECT_GT(r.stats.triangles, 0);
        EXPECT_EQ(r.stats.element_tags.count(1), 1u);
        EXPECT_NEAR(r.stats.area, c.area, 0.01 * c.area);
        EXPECT_EQ(r.stats.repeated_sides, 0);
        EXPECT_EQ(r.stats.crowded_sides, 0);
        EXPECT_GT(r.stats.quality_min, 0.0);
        const std::string at = "rounds_" + std::to_string(r.rounds);
        RecordProperty(at + "_q_min", std::to_string(r.stats.quality_min));
        RecordProperty(at + "_q_mean", std::to_string(r.stats.quality_mean));
        RecordProperty(at + "_vertices", std::to_string(r.stats.vertices));
        RecordProperty(at + "_neighbour_ratio", std::to_string(r.ratio));
    }
    const run &checked = runs[1];
    if (!checked.ran_out) {
        EXPECT_LE(checked.ratio, neighbour_ratio);
    }
    // the rounds only add boundary points, and the worst triangle gets no worse
    EXPECT_GE(checked.stats.vertices, runs[0].stats.vertices);
    EXPECT_GE(checked.stats.quality_min, runs[0].stats.quality_min);
}

// The channel sector, whose outer arc runs `gap` from its inner channel, at
// the default rounds: every triangle turns like the face (+z), and no two
// boundary segments of the output cross (every pair scanned).
double turn(const double a[3], const double b[3], const double c[3])
{
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

int32_t crossing_segment_pairs(norvane_mesh *mesh)
{
    int32_t ne = 0;
    norvane_mesh_get_edge_count(mesh, &ne);
    std::vector<std::array<int32_t, 2>> ends(static_cast<size_t>(ne));
    std::vector<std::array<double, 6>> xyz(static_cast<size_t>(ne));
    for (int32_t e = 0; e < ne; ++e) {
        norvane_mesh_get_edge_vertices(mesh, e + 1, ends[e].data());
        norvane_mesh_get_vertex_coordinates(mesh, ends[e][0], xyz[e].data());
        norvane_mesh_get_vertex_coordinates(mesh, ends[e][1], xyz[e].data() + 3);
    }
    int32_t crossings = 0;
    for (int32_t i = 0; i < ne; ++i)
        for (int32_t j = i + 1; j < ne; ++j) {
            const auto &a = ends[i], &b = ends[j];
            if (a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1]) continue;
            const double *p = xyz[i].data(), *q = p + 3, *r = xyz[j].data(), *u = r + 3;
            if (turn(p, q, r) * turn(p, q, u) < 0.0 && turn(r, u, p) * turn(r, u, q) < 0.0) ++crossings;
        }
    return crossings;
}

class channel_sector : public nvtest::compute_fixture, public ::testing::WithParamInterface<double> {};

TEST_P(channel_sector, meshes_without_folds_or_crossing_boundaries_at_the_default_rounds)
{
    constexpr double h = 0.9;
    constexpr int inner_supports = 9;
    set("use_deprecated_size_management", "yes");
    set("use_deprecated_lineic_mesher", "yes");
    ASSERT_EQ(compute(nvtest::make_channel_sector(context, GetParam(), inner_supports), h), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    int32_t nt = 0;
    norvane_mesh_get_triangle_count(mesh, &nt);
    ASSERT_GT(nt, 0);
    for (int32_t t = 1; t <= nt; ++t) {
        int32_t v[3] = {0, 0, 0};
        double a[3], b[3], c[3];
        norvane_mesh_get_triangle_vertices(mesh, t, v);
        norvane_mesh_get_vertex_coordinates(mesh, v[0], a);
        norvane_mesh_get_vertex_coordinates(mesh, v[1], b);
        norvane_mesh_get_vertex_coordinates(mesh, v[2], c);
        EXPECT_GT(turn(a, b, c), 0.0) << "triangle " << t;
    }
    EXPECT_EQ(crossing_segment_pairs(mesh), 0);
}

INSTANTIATE_TEST_SUITE_P(classic_close_boundaries, channel_sector, ::testing::Values(0.02, 0.005),
                         [](const ::testing::TestParamInfo<double> &info) {
                             return info.param == 0.02 ? std::string("gap_0_02") : std::string("gap_0_005");
                         });

INSTANTIATE_TEST_SUITE_P(classic_close_boundaries, close_boundaries, ::testing::ValuesIn(close_cases),
                         [](const ::testing::TestParamInfo<close_case> &info) { return std::string(info.param.name); });

}  // namespace
