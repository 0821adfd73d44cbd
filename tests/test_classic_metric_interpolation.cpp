// The interpolation between two 3D metrics of the classic anisotropic sizes:
// the ends, sizes varying linearly along every principal direction shared by
// the two metrics, and the entry by entry fallback.
#include <gtest/gtest.h>

#include <cmath>

#include "classic/mesh/metric_interpolation.h"

namespace {

// The diagonal metric of sizes hx, hy, hz along the axes.
void axes_metric(double hx, double hy, double hz, double m[6])
{
    const double r[6] = {1 / (hx * hx), 0, 0, 1 / (hy * hy), 0, 1 / (hz * hz)};
    for (int k = 0; k < 6; ++k) m[k] = r[k];
}

TEST(metric_interpolation, sizes_vary_linearly_between_the_two_ends)
{
    double a[6], b[6], out[6];
    axes_metric(1.0, 0.5, 2.0, a);
    axes_metric(3.0, 0.25, 2.0, b);
    for (double t : {0.0, 0.25, 0.5, 1.0}) {
        SCOPED_TRACE(t);
        metric_interpolate(t, a, b, out);
        const double h[3] = {1.0 + 2.0 * t, 0.5 - 0.25 * t, 2.0};
        EXPECT_NEAR(out[0], 1 / (h[0] * h[0]), 1e-12);
        EXPECT_NEAR(out[3], 1 / (h[1] * h[1]), 1e-12);
        EXPECT_NEAR(out[5], 1 / (h[2] * h[2]), 1e-12);
        for (int k : {1, 2, 4}) EXPECT_NEAR(out[k], 0.0, 1e-12);
    }
    // a full metric comes back at its own end
    const double full[6] = {4, 1, 0.5, 3, 0.25, 2};
    metric_interpolate(1.0, a, full, out);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(out[k], full[k], 1e-12) << k;
    metric_interpolate(0.0, full, b, out);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(out[k], full[k], 1e-12) << k;
}

TEST(metric_interpolation, a_metric_that_is_not_positive_definite_is_interpolated_entry_by_entry)
{
    const double a[6] = {1, 2, 0, 1, 0, 1};  // xy too large
    double b[6], out[6];
    axes_metric(1.0, 1.0, 1.0, b);
    metric_interpolate(0.5, a, b, out);
    for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(out[k], 0.5 * (a[k] + b[k])) << k;
}

}  // namespace
