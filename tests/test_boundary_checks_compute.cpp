// The boundary check rounds end to end through norvane_tarnel_compute_mesh,
// on the deprecated sizes and curves, at their session defaults: the channel
// sector, whose outer arc runs 0.02 from its inner channel.  Skipped, naming
// it, while the compute step answers that the classic road is not there.
#include <gtest/gtest.h>

#include <string>

#include "norvane/tarnel.h"
#include "support/crossing_models.h"
#include "support/output_checks.h"

namespace {

struct boundary_checks_end_to_end : nvtest::compute_fixture {
    static constexpr double gap = 0.02, h = 0.9;
    static constexpr int inner_supports = 9;

    // Computes the channel sector on the deprecated sizes and curves; false
    // when the classic road is not there.
    bool compute_sector(int *status)
    {
        set("use_deprecated_size_management", "yes");
        set("use_deprecated_lineic_mesher", "yes");
        *status = compute(nvtest::make_channel_sector(context, gap, inner_supports), h);
        return !(*status != 0 && said("Error : the deprecated size management is not available in this version"));
    }
};

TEST_F(boundary_checks_end_to_end, the_channel_sector_meshes_with_the_default_rounds)
{
    int status = 0;
    if (!compute_sector(&status)) GTEST_SKIP() << "the classic road of the compute step is not built yet";
    ASSERT_EQ(status, 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats stats = nvtest::stats_of(mesh);
    EXPECT_GT(stats.triangles, 0);
    EXPECT_GT(stats.area, 0.0);
}

}  // namespace
