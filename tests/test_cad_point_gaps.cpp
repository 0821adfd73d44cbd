// A CAD point whose curves end a little apart through the whole computation:
// a curve shorter than the pre-processor's nano tolerance whose end misses
// its point by more than half its length (one node there would fold it) is
// collapsed into the point with a warning, and the model meshes closed; the
// same gap at a curve above that tolerance is refused with the message of
// the host contract.
#include <gtest/gtest.h>

#include <string>

#include "support/cad_figures.h"
#include "support/cleanup_models.h"
#include "support/output_checks.h"

namespace {

constexpr double kSize = 0.05;
// The unit cube's diagonal: the pre-processor's nano tolerance is 1e-5 of it
// (3.5e-4 of the size).
constexpr double kCubeDiagonal = 1.7320508075688772;
constexpr double kNanoTolerance = 1e-5 * kCubeDiagonal;

struct cad_point_gaps : nvtest::compute_fixture {};

TEST_F(cad_point_gaps, a_nano_edge_that_misses_its_point_is_collapsed_and_a_longer_one_is_refused)
{
    const struct {
        const char *name;
        double length, overshoot;
        bool mended;
    } cases[] = {
        {"below the nano tolerance", 3e-4 * kSize, 2e-4 * kSize, true},
        {"above the nano tolerance", 4e-4 * kSize, 2.4e-4 * kSize, false},
    };
    const int32_t short_edge = nvtest::planar_polygon_edge(nvtest::box_with_overshooting_edge_faces(), 8, 9);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.length < kNanoTolerance, c.mended);
        new_session();
        messages.clear();
        const int status = compute(nvtest::make_box_with_overshooting_edge(context, c.length, c.overshoot), kSize);
        if (!c.mended) {
            EXPECT_EQ(status, -1);
            EXPECT_TRUE(said("Error : the CAD point with id 8 ends the curves"));
            continue;
        }
        ASSERT_TRUE(status == 0 || status == 1) << status;
        EXPECT_TRUE(said("Warning : the CAD edge with id " + std::to_string(short_edge)));
        EXPECT_TRUE(said("at the CAD point with id 8: it has been collapsed"));
        EXPECT_FALSE(said("Error"));
        // The short edge is gone: the cube's twelve edges and eight corners.
        norvane_cad *out = nvtest::preprocessed_cad(session);
        ASSERT_NE(out, nullptr);
        const nvtest::cad_figures f = nvtest::figures_of(out);
        EXPECT_EQ(f.edge_ids, 12);
        EXPECT_EQ(f.vertices, 8);
        const nvtest::output_stats s = nvtest::stats_of(output(), kSize);
        EXPECT_TRUE(s.closed());
        EXPECT_NEAR(s.area, 6.0, 0.01);
        EXPECT_NEAR(s.volume, 1.0, 0.01);
    }
}

}  // namespace
