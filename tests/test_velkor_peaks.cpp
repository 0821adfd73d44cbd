// Removal of peaks and U-turns from uv polylines: the 63-point threshold of
// the peak search, peaks that change the geometry, an end stored one period
// away, U-turns in uv and in 3D on collapsed micro curves and on other
// records, and a record left with two points.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/cad.h"
#include "support/velkor_records.h"

namespace {

const double pi = 3.14159265358979323846;

struct peaks_test : nvtest::velkor_records_test {
    velkor_face *face(int32_t i) { return velkor_model_face(model, i); }
    velkor_edge *edge(int32_t f, int32_t e) { return velkor_face_edge(face(f), e); }
};

// n points evenly along the bottom of the unit square, the middle one lifted
// by `lift` in v only (and in y too when `in_space`).
void straight_with_peak(velkor_edge *edge, int32_t n, double lift, bool in_space)
{
    std::vector<velkor_point> points;
    for (int32_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / (n - 1);
        points.push_back(velkor_point{x, {x, 0.0}, {x, 0.0, 0.0}});
    }
    velkor_point &peak = points[static_cast<size_t>(n / 2)];
    peak.uv[1] = lift;
    if (in_space) peak.xyz[1] = lift;
    nvtest::set_polyline(edge, points);
}

TEST_F(peaks_test, a_peak_is_removed_from_63_points_and_kept_on_62)
{
    session->options.verbosity = 0;  // the peak line goes out at every verbosity
    for (int32_t n : {63, 62, 101}) {
        SCOPED_TRACE(n);
        ASSERT_NE(load_identified("unit_square"), nullptr);
        velkor_edge *bottom = edge(0, 0);
        straight_with_peak(bottom, n, 0.02, false);
        inbox.messages.clear();
        const int32_t corrected = velkor_correct_upeak(face(0));
        const bool removed = n >= 63;
        EXPECT_EQ(corrected, removed ? 1 : 0);
        EXPECT_EQ(bottom->last - bottom->first + 1, removed ? n - 1 : n);
        EXPECT_EQ((bottom->flags & VELKOR_EDGE_NOT_ON_CURVE) != 0, removed);
        EXPECT_EQ(sent("upeak @1 - (0, 1 : " + std::to_string(n / 2) + ") : (0 -> "), removed);
        EXPECT_EQ(bottom->pieces[0].last, bottom->last);
        for (int32_t i = bottom->first; i <= bottom->last; ++i) EXPECT_EQ(bottom->points[i].uv[1], removed ? 0.0 : bottom->points[i].uv[1]);
        EXPECT_NEAR(bottom->uv_length, removed ? 1.0 : bottom->uv_length, 1e-12);
    }
}

TEST_F(peaks_test, a_peak_that_moves_the_geometry_is_kept)
{
    ASSERT_NE(load_identified("unit_square"), nullptr);
    straight_with_peak(edge(0, 0), 80, 0.02, true);
    EXPECT_EQ(velkor_correct_upeak(face(0)), 0);
    EXPECT_EQ(edge(0, 0)->last - edge(0, 0)->first + 1, 80);
}

TEST_F(peaks_test, an_end_stored_one_period_away_is_unwrapped_first)
{
    ASSERT_NE(load_identified("cylinder"), nullptr);
    velkor_edge *circle = edge(0, 0);  // the bottom circle, u from 0 to 2 pi at v = 0
    const int32_t n = 100;
    std::vector<velkor_point> points;
    for (int32_t i = 0; i < n; ++i) {
        const double u = 2 * pi * i / (n - 1);
        points.push_back(velkor_point{u, {u, 0.0}, {std::cos(u), std::sin(u), 0.0}});
    }
    points[0].uv[0] += 2 * pi;  // the first point one period away
    points[n / 2].uv[1] = 0.3;  // a peak in v that leaves the 3D point on the circle
    nvtest::set_polyline(circle, points);
    EXPECT_EQ(velkor_correct_upeak(face(0)), 1);
    EXPECT_EQ(circle->last - circle->first + 1, n - 1);
    EXPECT_EQ(circle->points[circle->first].uv[0], 2 * pi);  // the points themselves are not moved
}

// A record of the unit square's face with `uv` and `xyz` polylines (z = 0).
void set_points(velkor_edge *edge, const std::vector<std::array<double, 2>> &uv,
                const std::vector<std::array<double, 2>> &xyz)
{
    std::vector<velkor_point> points;
    for (size_t i = 0; i < uv.size(); ++i)
        points.push_back(velkor_point{static_cast<double>(i), {uv[i][0], uv[i][1]}, {xyz[i][0], xyz[i][1], 0.0}});
    nvtest::set_polyline(edge, points);
}

TEST_F(peaks_test, uturns_in_uv_always_go_and_in_space_only_off_collapsed_micro_curves)
{
    const std::vector<std::array<double, 2>> straight = {{0, 0}, {0.25, 0}, {0.5, 0}, {0.75, 0}, {1, 0}};
    const std::vector<std::array<double, 2>> back = {{0, 0}, {0.25, 0}, {0.6, 0}, {0.5, 0}, {1, 0}};
    struct uturn_case {
        const char *what;
        bool micro;
        bool turn_in_uv;  // else in space
        bool removed;
    };
    const uturn_case cases[] = {
        {"a uv U-turn on a collapsed micro curve", true, true, true},
        {"a uv U-turn on another record", false, true, true},
        {"a U-turn in space on a collapsed micro curve", true, false, false},
        {"a U-turn in space on another record", false, false, true},
    };
    session->options.verbosity = 20;
    for (const uturn_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(load_identified("unit_square"), nullptr);
        // A collapsed micro curve, while the 3D topology is not processed:
        // a curve of one face, taken as micro, whose ends are one point.
        session->topology_flags &= ~VELKOR_TOPO_PROCESS_3D_TOPOLOGY;
        velkor_edge *bottom = edge(0, 0);
        if (c.micro) {
            bottom->flags |= VELKOR_EDGE_DEGENERATE_SIDE_CLOSING;
            ASSERT_GE(velkor_merge_point_classes(model, bottom->start_point_id, bottom->end_point_id), 0);
        }
        set_points(bottom, c.turn_in_uv ? back : straight, c.turn_in_uv ? straight : back);
        inbox.messages.clear();
        EXPECT_EQ(velkor_correct_uturn(face(0)), c.removed ? 1 : 0);
        EXPECT_EQ(bottom->last - bottom->first + 1, c.removed ? 4 : 5);
        EXPECT_EQ(sent(std::string(" uturn @1 - (0, 1 : ") + (c.micro ? "1" : "0") + ") : 0/"), c.removed);
        EXPECT_FALSE(bottom->flags & VELKOR_EDGE_REMOVED);
    }
}

TEST_F(peaks_test, a_record_left_with_two_points_is_collapsed)
{
    ASSERT_NE(load_identified("unit_square"), nullptr);
    velkor_edge *bottom = edge(0, 0);
    nvtest::set_planar_polyline(bottom, {{0, 0}, {1.5, 0}, {1, 0}});
    EXPECT_EQ(velkor_correct_uturn(face(0)), 1);
    EXPECT_EQ(bottom->last - bottom->first, 1);
    EXPECT_TRUE(bottom->flags & VELKOR_EDGE_REMOVED);
    EXPECT_EQ(velkor_uv_point_class_of(face(0), bottom->start_uv_id),
              velkor_uv_point_class_of(face(0), bottom->end_uv_id));
    // Nothing to correct any more.
    EXPECT_EQ(velkor_correct_uturn(face(0)), 0);
    EXPECT_EQ(velkor_correct_upeak(face(0)), 0);
}

}  // namespace
