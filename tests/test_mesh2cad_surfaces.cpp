// Re-meshing plain triangle surfaces like those hosts hand in: a coarse
// tessellation of a machined part (long thin triangles), a riser strip much
// narrower than the size between two large faces, a fine icosphere and a
// fine torus.  The output is measured against the input: closed, no
// triangle turned over, its worst triangle, its
// sides against the size, its distance to the input surface, and the same on
// 1 and 8 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/output_checks.h"
#include "support/remesh_checks.h"
#include "support/surface_meshes.h"

namespace {

using nvtest::surface_mesh;

struct surface_case {
    const char *name;
    surface_mesh (*make)(double h);
    double h;             // the size
    double quality_min;   // the smallest shape quality expected
    double side_min;      // the shortest triangle side expected, over h
    double side_max;      // the longest triangle side expected, over h
    double distance;      // the largest distance of an output vertex to the input, over h
};

// The shortest and longest triangle sides of a mesh.
struct side_range {
    double shortest = HUGE_VAL, longest = 0.0;
};

side_range sides_of(norvane_mesh *mesh)
{
    side_range r;
    int32_t n = 0;
    norvane_mesh_get_triangle_count(mesh, &n);
    for (int32_t t = 1; t <= n; ++t) {
        int32_t v[3];
        double p[3][3];
        norvane_mesh_get_triangle_vertices(mesh, t, v);
        for (int k = 0; k < 3; ++k) norvane_mesh_get_vertex_coordinates(mesh, v[k], p[k]);
        for (int k = 0; k < 3; ++k) {
            const double *a = p[k], *b = p[(k + 1) % 3];
            const double l = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                       (a[2] - b[2]) * (a[2] - b[2]));
            r.shortest = std::min(r.shortest, l);
            r.longest = std::max(r.longest, l);
        }
    }
    return r;
}

// The number of triangles turned against every neighbour across their sides
// (their normals opposed).
int turned_over(norvane_mesh *mesh)
{
    int32_t n = 0;
    norvane_mesh_get_triangle_count(mesh, &n);
    std::vector<std::array<double, 3>> normal(static_cast<size_t>(n) + 1);
    std::map<std::pair<int32_t, int32_t>, std::vector<int32_t>> sides;
    for (int32_t t = 1; t <= n; ++t) {
        int32_t v[3];
        double p[3][3];
        norvane_mesh_get_triangle_vertices(mesh, t, v);
        for (int k = 0; k < 3; ++k) norvane_mesh_get_vertex_coordinates(mesh, v[k], p[k]);
        const double a[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double b[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        normal[static_cast<size_t>(t)] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                          a[0] * b[1] - a[1] * b[0]};
        for (int k = 0; k < 3; ++k)
            sides[{std::min(v[k], v[(k + 1) % 3]), std::max(v[k], v[(k + 1) % 3])}].push_back(t);
    }
    std::vector<int> against(static_cast<size_t>(n) + 1, 0), neighbours(static_cast<size_t>(n) + 1, 0);
    for (const auto &side : sides)
        for (int32_t t : side.second)
            for (int32_t u : side.second) {
                if (t == u) continue;
                const auto &a = normal[static_cast<size_t>(t)], &b = normal[static_cast<size_t>(u)];
                ++neighbours[static_cast<size_t>(t)];
                if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] < 0.0) ++against[static_cast<size_t>(t)];
            }
    int count = 0;
    for (int32_t t = 1; t <= n; ++t)
        if (neighbours[static_cast<size_t>(t)] > 0 &&
            against[static_cast<size_t>(t)] == neighbours[static_cast<size_t>(t)])
            ++count;
    return count;
}

// The vertex coordinates and triangles of a mesh, in order.
std::vector<double> contents_of(norvane_mesh *mesh)
{
    std::vector<double> out;
    int32_t vertices = 0, triangles = 0;
    norvane_mesh_get_vertex_count(mesh, &vertices);
    norvane_mesh_get_triangle_count(mesh, &triangles);
    for (int32_t v = 1; v <= vertices; ++v) {
        double p[3];
        norvane_mesh_get_vertex_coordinates(mesh, v, p);
        out.insert(out.end(), p, p + 3);
    }
    for (int32_t t = 1; t <= triangles; ++t) {
        int32_t v[3];
        norvane_mesh_get_triangle_vertices(mesh, t, v);
        out.insert(out.end(), v, v + 3);
    }
    return out;
}

struct SurfaceTest : nvtest::compute_fixture, testing::WithParamInterface<surface_case> {
    norvane_mesh *input = nullptr;

    void TearDown() override
    {
        if (input) norvane_mesh_delete(input);
        input = nullptr;
        nvtest::compute_fixture::TearDown();
    }
    // Re-meshes the mesh at the size on the threads (a new session each
    // time); the status.
    int remesh(const surface_mesh &m, double h, int threads)
    {
        new_session();
        if (input) norvane_mesh_delete(input);
        input = nvtest::build_mesh(context, m);
        return compute_mesh(input, h, threads);
    }
};

// The output is closed, without a warning, no triangle is turned over, its
// worst triangle and its sides stay within the case's
// bounds, and its vertices lie on the input surface.
TEST_P(SurfaceTest, TheOutputIsClosedWellShapedAndOnTheInputSurface)
{
    const surface_case &c = GetParam();
    const surface_mesh m = c.make(c.h);
    ASSERT_EQ(remesh(m, c.h, 1), 0);
    norvane_mesh *out = output();
    ASSERT_NE(out, nullptr);
    const nvtest::output_stats stats = nvtest::stats_of(out, c.h);
    EXPECT_TRUE(stats.closed()) << stats.open_sides << " open, " << stats.repeated_sides << " repeated, "
                                << stats.crowded_sides << " crowded";
    for (const auto &msg : messages) EXPECT_EQ(msg.text.find("intersection"), std::string::npos) << msg.text;
    EXPECT_EQ(turned_over(out), 0);
    const side_range sides = sides_of(out);
    const double distance = nvtest::largest_distance_to_input(out, m);
    std::printf("   %s: %d triangles, quality min %.3f mean %.3f, sides %.3f h to %.3f h (%.3f in band), "
                "largest distance to the input %.3g h\n",
                c.name, stats.triangles, stats.quality_min, stats.quality_mean, sides.shortest / c.h,
                sides.longest / c.h, stats.band_share, distance / c.h);
    EXPECT_GE(stats.quality_min, c.quality_min);
    EXPECT_GE(sides.shortest, c.side_min * c.h);
    EXPECT_LE(sides.longest, c.side_max * c.h);
    EXPECT_LE(distance, c.distance * c.h);
}

// The same output on 1 and 8 threads.
using ThreadTest = SurfaceTest;

TEST_P(ThreadTest, TheOutputIsTheSameOnOneAndEightThreads)
{
    const surface_case &c = GetParam();
    const surface_mesh m = c.make(c.h);
    ASSERT_EQ(remesh(m, c.h, 1), 0);
    ASSERT_NE(output(), nullptr);
    const std::vector<double> one = contents_of(output());
    ASSERT_EQ(remesh(m, c.h, 8), 0);
    ASSERT_NE(output(), nullptr);
    EXPECT_TRUE(contents_of(output()) == one);
}

// Sizes: about 1 % of the diagonal for the part and the block, coarser for
// the fine shapes so that the tests stay quick; the sphere also at sizes
// close to its input edges (0.03 on the unit sphere), where its flat faces
// are the largest and their charts were the most strained.
constexpr double kPlateSize = 0.04;
constexpr double kBlockSize = 0.05;
constexpr double kSphereSize = 0.08;
constexpr double kSphereFineSizes[] = {0.025, 0.03, 0.04};
constexpr double kTorusSize = 0.15;

// Every output vertex on the input surface (to rounding).
constexpr double kOnTheSurface = 1e-9;

// The sides stay within [h / 2, 2 h] where the input allows it: the riser of
// the stepped block is 0.2 h high.
const surface_case kCases[] = {
    surface_case{"holed_plate", [](double) { return nvtest::holed_plate(64); }, kPlateSize, 0.5, 0.5, 2.0,
                 kOnTheSurface},
    surface_case{"stepped_block", [](double h) { return nvtest::stepped_block(0.2 * h); }, kBlockSize, 0.3, 0.19,
                 2.0, kOnTheSurface},
    surface_case{"icosphere", [](double) { return nvtest::icosphere(5); }, kSphereSize, 0.5, 0.5, 2.0,
                 kOnTheSurface},
    surface_case{"torus", [](double) { return nvtest::torus(150, 75); }, kTorusSize, 0.5, 0.5, 2.0,
                 kOnTheSurface},
    surface_case{"icosphere_h025", [](double) { return nvtest::icosphere(5); }, kSphereFineSizes[0], 0.5, 0.5,
                 2.0, kOnTheSurface},
    surface_case{"icosphere_h030", [](double) { return nvtest::icosphere(5); }, kSphereFineSizes[1], 0.5, 0.5,
                 2.0, kOnTheSurface},
    surface_case{"icosphere_h040", [](double) { return nvtest::icosphere(5); }, kSphereFineSizes[2], 0.5, 0.5,
                 2.0, kOnTheSurface},
    surface_case{"finer_icosphere", [](double) { return nvtest::icosphere(6); }, kSphereFineSizes[0], 0.5, 0.5,
                 2.0, kOnTheSurface}};

std::string case_name(const testing::TestParamInfo<surface_case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Surfaces, SurfaceTest, testing::ValuesIn(kCases), case_name);
// The torus and the finer sphere, the slowest, are left out, and of the
// sphere at sizes near its input edges only the middle one is kept.
INSTANTIATE_TEST_SUITE_P(Surfaces, ThreadTest, testing::ValuesIn(kCases, kCases + 3), case_name);
INSTANTIATE_TEST_SUITE_P(FineSpheres, ThreadTest, testing::ValuesIn(kCases + 5, kCases + 6), case_name);

// On a rough scanned-like surface (noise of about two thirds of its input
// edges), whose flat faces have jagged borders in their (u, v) charts, the
// mesher's points beyond a chart's border still land on the input surface.
TEST_F(SurfaceTest, NoOutputVertexLeavesARoughScannedSurface)
{
    constexpr double kSize = 0.08, kNoise = 0.3 * kSize, kLargestDistance = 1e-9;
    const surface_mesh m = nvtest::noisy_sphere(5, kNoise);
    ASSERT_EQ(remesh(m, kSize, 1), 0);
    norvane_mesh *out = output();
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(nvtest::stats_of(out, kSize).closed());
    EXPECT_LE(nvtest::largest_distance_to_input(out, m), kLargestDistance * kSize);
}

}  // namespace
