// The XYZ topology passes on models that the input leaves unsewn.
#include <gtest/gtest.h>

#include "cadprep/velkor_classes.h"
#include "cadprep/velkor_xyz.h"
#include "support/xyz_fixture.h"
#include "support/xyz_models.h"

namespace {

using nvtest::xyz_topology_test;

TEST_F(xyz_topology_test, separate_box_sews_into_a_closed_box)
{
    ASSERT_NE(prepare(nvtest::make_separate_box(context)), nullptr);
    nvtest::topology_counts before = counts();
    EXPECT_EQ(before.free_curves, 24);
    EXPECT_EQ(before.point_classes, 24);
    EXPECT_EQ(velkor_process_xyz_topology(model), 0);
    nvtest::topology_counts after = counts();
    EXPECT_EQ(after.free_curves, 0);
    EXPECT_EQ(after.manifold_curves, 12);
    EXPECT_EQ(after.point_classes, 8);
}

}  // namespace
