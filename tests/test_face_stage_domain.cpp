// The face stage through the 2D domain meshers, end to end: a host that asks
// for the deprecated patch mesher gets every face meshed by the triangle
// domain mesher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "driver/meshing_driver.h"
#include "domainmesh/kvtms.h"
#include "suite/alloc_testing.h"
#include "support/models.h"
#include "support/process_fixture.h"
#include "support/mpp_run.h"
#include "support/output_checks.h"

namespace {

using nvtest::compute_fixture;

constexpr double SIZE = 0.2;

class DomainStage : public compute_fixture,
                    public ::testing::WithParamInterface<std::tuple<const char *, const char *>> {
  protected:
    bool quadrangles() const { return std::string(std::get<1>(GetParam())) == "quad_dominant"; }
    int run(int threads)
    {
        set("use_deprecated_patch_mesher", "yes");
        set("element_generation", std::get<1>(GetParam()));
        const nvtest::model_entry *entry = nvtest::find_model(std::get<0>(GetParam()));
        if (!entry) return -100;
        return compute(entry->build(context, {}), SIZE, threads);
    }
};

// Closed (every inner side in two elements, opposite directions), outward,
// the model's area and volume, edges near the size, quadrangles where asked;
// the same on 8 threads.
TEST_P(DomainStage, MeshesEveryFaceClosedAndTheSameOnOneAndEightThreads)
{
    const nvtest::model_entry *entry = nvtest::find_model(std::get<0>(GetParam()));
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(run(1), 0);
    EXPECT_FALSE(said("not available in this version"));
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats s = nvtest::stats_of(mesh, SIZE);
    if (quadrangles()) {
        EXPECT_GT(s.quadrangles, s.triangles);
    } else {
        EXPECT_GT(s.triangles, 0);
        EXPECT_EQ(s.quadrangles, 0);
    }
    EXPECT_EQ(s.repeated_sides, 0);
    EXPECT_EQ(s.crowded_sides, 0);
    if (entry->info.closed) {
        EXPECT_TRUE(s.closed());
        EXPECT_NEAR(s.volume, entry->info.volume, 0.05 * entry->info.volume);
    }
    EXPECT_NEAR(s.area, entry->info.area, 0.03 * entry->info.area);
    EXPECT_GT(s.band_share, 0.6);
    if (!quadrangles()) {
        EXPECT_GT(s.quality_min, 0.2);
    }
    const nvtest::output_mesh one = nvtest::read_output(mesh);
    new_session();
    ASSERT_EQ(run(8), 0);
    EXPECT_TRUE(nvtest::read_output(output()) == one);
}

INSTANTIATE_TEST_SUITE_P(Models, DomainStage,
                         ::testing::Combine(::testing::Values("unit_square", "square_with_hole", "box", "cylinder", "sphere", "torus"),
                                            ::testing::Values("triangle", "quad_dominant")),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, const char *>> &info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

class DomainStageRuns : public compute_fixture {};

// The vertices lie on the cylinder: on its side (radius 1) or on a cap.
TEST_F(DomainStageRuns, CylinderVerticesLieOnTheSurface)
{
    set("use_deprecated_patch_mesher", "yes");
    ASSERT_EQ(compute(nvtest::make_cylinder(context), SIZE, 1), 0);
    const nvtest::output_mesh m = nvtest::read_output(output());
    ASSERT_GT(m.vertex_count(), 0);
    double zmin = m.xyz[2], zmax = m.xyz[2];
    for (int32_t i = 0; i < m.vertex_count(); ++i) {
        zmin = std::min(zmin, m.xyz[3 * i + 2]);
        zmax = std::max(zmax, m.xyz[3 * i + 2]);
    }
    for (int32_t i = 0; i < m.vertex_count(); ++i) {
        const double r = std::hypot(m.xyz[3 * i], m.xyz[3 * i + 1]), z = m.xyz[3 * i + 2];
        EXPECT_LE(r, 1.0 + 1e-9) << "vertex " << i + 1;
        const bool on_side = std::fabs(r - 1.0) < 1e-6;
        const bool on_cap = std::fabs(z - zmin) < 1e-9 || std::fabs(z - zmax) < 1e-9;
        EXPECT_TRUE(on_side || on_cap) << "vertex " << i + 1;
    }
}

// The sphere's one face has a seam and two poles: its vertices lie on the
// sphere, and no element joins the seam's two sides.
TEST_F(DomainStageRuns, SphereVerticesLieOnTheSphere)
{
    set("use_deprecated_patch_mesher", "yes");
    ASSERT_EQ(compute(nvtest::make_sphere(context), SIZE, 1), 0);
    const nvtest::output_mesh m = nvtest::read_output(output());
    ASSERT_GT(m.vertex_count(), 0);
    for (int32_t i = 0; i < m.vertex_count(); ++i)
        EXPECT_NEAR(std::hypot(m.xyz[3 * i], m.xyz[3 * i + 1], m.xyz[3 * i + 2]), 1.0, 1e-9) << "vertex " << i + 1;
    const nvtest::output_stats s = nvtest::stats_of(output(), SIZE);
    EXPECT_TRUE(s.closed());
    EXPECT_GT(s.volume, 0.0);
}

// At a size far above the sphere's the mesher puts no point inside: every
// triangle joins the seam's two sides or the poles and collapses on the model
// nodes.  The face fails with 8001 (its original id as the datum), and as it
// is the model's only face the computation fails: never an empty mesh
// reported as success.
TEST_F(DomainStageRuns, AFaceWhoseElementsAllCollapseFails)
{
    set("use_deprecated_patch_mesher", "yes");
    set("max_size", "20");
    set("geometric_size_mode", "none");
    ASSERT_EQ(compute(nvtest::make_sphere(context), 20.0, 1), -1);
    EXPECT_TRUE(said("all collapse"));
    EXPECT_TRUE(said("no face could be meshed"));
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const nvtest::received_message &m) {
        return m.code % 1000000 == 8001 && m.integers == std::vector<int32_t>{1};
    }));
}

// Graded sizes (a fine size near one side) with two gradation iterations:
// the later passes mesh the marked faces again, and the mesh stays closed.
TEST_F(DomainStageRuns, GradedPassesStayClosed)
{
    set("use_deprecated_patch_mesher", "yes");
    set("gradation", "1.3");
    set("gradation_iterations", "2");
    ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(
                  session,
                  [](int32_t, const double uv[2], double *size, void *) {
                      *size = 0.03 + 0.2 * std::fabs(uv[0]);
                      return 0;
                  },
                  nullptr),
              0);
    set("physical_size_mode", "local");
    set("geometric_size_mode", "none");
    set("max_size", "0.2");
    set("max_number_of_threads", "1");
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_box(context)), 0);
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    EXPECT_GT(session->stage_times.gradation, 0.0);
    const nvtest::output_stats s = nvtest::stats_of(output());
    EXPECT_TRUE(s.closed());
    EXPECT_NEAR(s.volume, 2.0, 0.1);
}

// Every allocation of a pass through the domain stage may fail: the pass
// gives 0, 1 (a face failed) or -5, and once the process is released nothing
// is left but the workspace's own arrays, which are released before counting.
struct DomainStageAllocation : nvtest::process_fixture {};

TEST_F(DomainStageAllocation, EveryFailureGivesZeroOneOrMinusFiveAndLeaksNothing)
{
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_unit_square(context)), 0);
    set("use_deprecated_patch_mesher", "yes");
    set("global_physical_size", "0.25");
    set("max_number_of_threads", "1");
    // A first pass makes the workspace's record of the meshers.
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(process_generate_mesh(session->process), 0);
    release_process();
    kvtms_free_arrays(session->workspace);
    bool failed = true;
    for (int64_t n = 1; failed; ++n) {
        const int64_t live = norvane_alloc_test_live_blocks();
        ASSERT_EQ(prepare(), 0);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = process_generate_mesh(session->process);
        failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        release_process();
        kvtms_free_arrays(session->workspace);
        if (!failed) {
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_TRUE(status == 0 || status == 1 || status == -5) << n << ": " << status;
        }
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << n;
    }
}

}  // namespace
