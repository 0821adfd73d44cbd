// Re-meshing a surface mesh end to end: the mesh handed to the session, the
// CAD model built from it, its faces meshed by the compute step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "support/output_checks.h"
#include "support/remesh_checks.h"
#include "support/surface_meshes.h"

namespace {

using nvtest::surface_mesh;

struct remesh_case {
    const char *name;
    surface_mesh (*make)();
    double size;
    double distance;  // the largest distance of an output vertex to the input, relative to its diagonal
    double quality;   // the smallest triangle shape quality expected
};

struct RemeshTest : nvtest::compute_fixture, testing::WithParamInterface<remesh_case> {
    norvane_mesh *input = nullptr;

    void TearDown() override
    {
        if (input) norvane_mesh_delete(input);
        input = nullptr;
        nvtest::compute_fixture::TearDown();
    }
    // Re-meshes the mesh at the size; the status.  With `process` "0" the
    // CAD model built from the mesh goes to the mesher as it is.
    int remesh(const surface_mesh &m, double size, const char *process)
    {
        set("process_topology", process);
        input = nvtest::build_mesh(context, m);
        return compute_mesh(input, size);
    }
};

// The output is closed and conforming, keeps the input's ridges as chains of
// its edges and lies on the input surface.
TEST_P(RemeshTest, TheOutputIsClosedAndKeepsTheRidgesOnTheInputSurface)
{
    const remesh_case &c = GetParam();
    const surface_mesh m = c.make();
    ASSERT_EQ(remesh(m, c.size, "0"), 0);
    norvane_mesh *out = output();
    ASSERT_NE(out, nullptr);
    const nvtest::output_stats stats = nvtest::stats_of(out, c.size);
    EXPECT_TRUE(stats.closed()) << stats.open_sides << " open, " << stats.repeated_sides << " repeated, "
                                << stats.crowded_sides << " crowded";
    EXPECT_GE(stats.quality_min, c.quality);
    const double diagonal = nvtest::diagonal_of(m);
    const double distance = nvtest::largest_distance_to_input(out, m);
    EXPECT_LE(distance, c.distance * diagonal);
    std::printf("   %s: %d triangles, quality min %.3f mean %.3f, largest distance to the input %.3g of the diagonal\n",
                c.name, stats.triangles, stats.quality_min, stats.quality_mean, distance / diagonal);
    const auto ridges = nvtest::input_ridges(m, 45.0);
    EXPECT_NEAR(nvtest::worst_ridge_coverage(out, m, ridges, 1e-6 * diagonal), 1.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RemeshTest,
    testing::Values(remesh_case{"cube", [] { return nvtest::cube(false); }, 0.2, 1e-12, 0.3},
                    remesh_case{"sliver_box", [] { return nvtest::sliver_box(4); }, 0.15, 1e-12, 0.3},
                    remesh_case{"capped_cylinder", [] { return nvtest::capped_cylinder(24, 4, 3); }, 0.25, 1e-12, 0.3},
                    remesh_case{"icosphere", [] { return nvtest::icosphere(3); }, 0.2, 1e-12, 0.3},
                    remesh_case{"irregular_torus", [] { return nvtest::irregular_torus(40, 14); }, 0.25, 1e-6, 0.0}),
    [](const testing::TestParamInfo<remesh_case> &info) { return std::string(info.param.name); });

// With the pre-processor's topology processing, every face of the built
// model is meshed and the two face edges of one CAD edge are one curve of
// the processed model: the faces share their nodes along it.
TEST_F(RemeshTest, WithTheTopologyProcessingTheFacesShareTheirEdges)
{
    const surface_mesh m = nvtest::cube(false);
    ASSERT_EQ(remesh(m, 0.2, "1"), 0);
    norvane_mesh *out = output();
    ASSERT_NE(out, nullptr);
    const nvtest::output_stats stats = nvtest::stats_of(out, 0.2);
    EXPECT_NEAR(stats.area, 6.0, 1e-9);
    EXPECT_EQ(stats.repeated_sides, 0);
    EXPECT_EQ(stats.crowded_sides, 0);
    EXPECT_EQ(stats.open_sides, 0);
    EXPECT_LE(nvtest::largest_distance_to_input(out, m), 1e-12);
}

// A size per input vertex: 0.1 everywhere.
int fine_size(int32_t vertex, double *size, void *data)
{
    static_cast<void>(vertex);
    static_cast<void>(data);
    *size = 0.1;
    return 0;
}

// A host's size per input mesh vertex answers on the faces built from the
// mesh, whether they are meshed as built or through the pre-processor's
// output (whose faces have other ids).
TEST_F(RemeshTest, ASizePerInputVertexAnswersOnTheBuiltFaces)
{
    for (const char *process : {"0", "1"}) {
        SCOPED_TRACE(process);
        new_session();
        if (input) norvane_mesh_delete(input);
        input = nvtest::build_mesh(context, nvtest::cube(false));
        norvane_sizemap *sizes = norvane_sizemap_new(input, NORVANE_SIZEMAP_ISO_MESH_VERTEX,
                                                     reinterpret_cast<norvane_generic_function>(fine_size), nullptr);
        ASSERT_NE(sizes, nullptr);
        ASSERT_EQ(norvane_tarnel_set_sizemap(session, sizes), 0);
        set("process_topology", process);
        set("physical_size_mode", "local");
        set("geometric_size_mode", "none");
        set("global_physical_size", "0.4");
        ASSERT_EQ(norvane_tarnel_set_mesh(session, input), 0);
        ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
        norvane_mesh *out = output();
        ASSERT_NE(out, nullptr);
        // About area / (sqrt(3) / 4 h^2) triangles at h = 0.1, not at 0.4.
        const double expected = 6.0 / (std::sqrt(3.0) / 4.0 * 0.01);
        const nvtest::output_stats stats = nvtest::stats_of(out, 0.1);
        EXPECT_GT(stats.triangles, 0.7 * expected);
        EXPECT_LT(stats.triangles, 1.4 * expected);
        norvane_sizemap_delete(sizes);
    }
}

}  // namespace
