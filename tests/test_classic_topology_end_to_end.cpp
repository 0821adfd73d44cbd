// Topology repair of the classic model build through
// norvane_tarnel_compute_mesh: faces given without shared edges or points,
// meshed with the session parameters "topo_points", "topo_project",
// "topo_curves" and the absolute "topo_eps1"/"topo_eps2", come out
// conforming (every inner side in two triangles, the sides along a common
// boundary through shared vertices) or, without the repair, cracked.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "support/defect_models.h"
#include "support/host_models.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/xyz_models.h"

namespace {

using nvtest::host_square;

constexpr double coordinate_tolerance = 1e-6;
constexpr double area_tolerance = 0.02;  // relative

host_square square_at(int32_t face, double x, double y, double side, int32_t first_id)
{
    host_square s = nvtest::separate_square(face, x, first_id);
    s.offset_y = y;
    s.scale = side;
    return s;
}

// The topology settings of a run.
struct topology {
    int32_t points, project, curves;
};

struct topology_end_to_end : nvtest::compute_fixture {
    // Classic path without the pre-processor; the repair settings as
    // session parameters.
    int run(norvane_cad *cad, const topology &t, double eps1, double eps2, double size)
    {
        new_session();
        set("use_velkor", "no");
        set("use_deprecated_size_management", "yes");
        set("topo_points", std::to_string(t.points).c_str());
        set("topo_project", std::to_string(t.project).c_str());
        set("topo_curves", std::to_string(t.curves).c_str());
        set("topo_eps1", std::to_string(eps1).c_str());
        set("topo_eps2", std::to_string(eps2).c_str());
        return compute(cad, size);
    }
};

bool near(double a, double b) { return std::fabs(a - b) < coordinate_tolerance; }

// Whether the side lies on the line x = c (or y = c) of the plane z = 0.
bool along_x(const nvtest::open_side &s, double c) { return near(s.a[0], c) && near(s.b[0], c); }
bool along_y(const nvtest::open_side &s, double c) { return near(s.a[1], c) && near(s.b[1], c); }

// Open sides of a planar union of rectangles that are not on its outline
// [0, X] x [0, Y].
int32_t inner_open_sides(norvane_mesh *mesh, double X, double Y)
{
    int32_t n = 0;
    for (const nvtest::open_side &s : nvtest::open_sides_of(mesh))
        if (!along_x(s, 0.0) && !along_x(s, X) && !along_y(s, 0.0) && !along_y(s, Y)) ++n;
    return n;
}

// ---- Planar squares ------------------------------------------------------------

struct planar_case {
    const char *name;
    bool t_junction;  // else two unit squares side by side
    topology settings;
    bool conforms;
};

std::vector<host_square> faces_of(const planar_case &c)
{
    if (c.t_junction)  // [0, 2]^2 beside [2, 3] x [0, 1] and [2, 3] x [1, 2]
        return {square_at(1, 0.0, 0.0, 2.0, 1), square_at(2, 2.0, 0.0, 1.0, 11), square_at(3, 2.0, 1.0, 1.0, 21)};
    return {square_at(1, 0.0, 0.0, 1.0, 1), square_at(2, 1.0, 0.0, 1.0, 11)};
}

class planar_topology : public topology_end_to_end, public ::testing::WithParamInterface<planar_case> {};

TEST_P(planar_topology, conforms_exactly_when_the_repair_joins_the_common_sides)
{
    const planar_case &c = GetParam();
    const double X = c.t_junction ? 3.0 : 2.0, Y = c.t_junction ? 2.0 : 1.0;
    const int status = run(nvtest::make_host_squares(context, faces_of(c)), c.settings, 1e-3, 1e-2, 0.2);
    // a crack leaves coincident sides that the post-processing reports as
    // possible intersections (status 1)
    ASSERT_EQ(status, c.conforms ? 0 : 1);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats s = nvtest::stats_of(mesh);
    EXPECT_NEAR(s.area, X * Y, area_tolerance * X * Y);
    EXPECT_EQ(s.repeated_sides, 0);
    EXPECT_EQ(s.crowded_sides, 0);
    const int32_t inner = inner_open_sides(mesh, X, Y);
    if (c.conforms) {
        EXPECT_EQ(inner, 0);
    } else {
        EXPECT_GT(inner, 0);
    }
}

const planar_case planar_cases[] = {
    {"squares_given_topology", false, {0, 0, 0}, false},
    {"squares_points_only", false, {1, 0, 0}, false},
    {"squares_points_pairing", false, {1, 0, 3}, true},
    {"squares_points_free_curves", false, {1, 0, 4}, true},
    {"squares_points_in_patches_pairing", false, {2, 0, 3}, true},
    {"squares_loops_projection_pairing", false, {4, 5, 3}, true},
    {"squares_pairs_projection_free_curves", false, {5, 1, 4}, true},
    {"t_junction_given_topology", true, {0, 0, 0}, false},
    {"t_junction_projection_5", true, {0, 5, 1}, true},
    {"t_junction_projection_1", true, {1, 1, 1}, true},
    {"t_junction_projection_5_free_curves", true, {0, 5, 4}, true},
};

INSTANTIATE_TEST_SUITE_P(classic_topology, planar_topology, ::testing::ValuesIn(planar_cases),
                         [](const ::testing::TestParamInfo<planar_case> &info) { return std::string(info.param.name); });

// ---- Gaps and unsewn copies -----------------------------------------------------

// The gap box with topo_eps2 just below and just above its gap: open, then
// closed with the box's area.
TEST_F(topology_end_to_end, the_gap_box_closes_only_when_topo_eps2_exceeds_the_gap)
{
    constexpr double gap_fraction = 1e-3;
    const double gap = gap_fraction * std::sqrt(6.0);
    constexpr double box_area = 10.0;  // [0, 2] x [0, 1] x [0, 1]
    for (const double eps2 : {0.8 * gap, 1.25 * gap}) {
        SCOPED_TRACE(eps2);
        const int status = run(nvtest::make_gap_box(context, gap_fraction), {1, 0, 4}, 1e-4, eps2, 0.25);
        ASSERT_EQ(status, 0);
        norvane_mesh *mesh = output();
        ASSERT_NE(mesh, nullptr);
        const nvtest::output_stats s = nvtest::stats_of(mesh);
        EXPECT_NEAR(s.area, box_area, area_tolerance * box_area);
        EXPECT_EQ(s.crowded_sides, 0);
        if (eps2 > gap) {
            EXPECT_TRUE(s.closed());
            // Euler characteristic of a closed triangulation: V - 3F/2 + F
            EXPECT_EQ(2 * s.vertices - s.triangles, 4);
        } else {
            EXPECT_GT(s.open_sides, 0);
        }
    }
}

// The box of six separate faces, nothing shared: with the points merged,
// the copies of each edge become one curve, by pairing or by matching the
// free curves, and the mesh is closed with the box's area.
TEST_F(topology_end_to_end, the_box_of_separate_faces_closes_once_its_edges_are_matched)
{
    constexpr double box_area = 10.0;  // [0, 2] x [0, 1] x [0, 1]
    for (const topology t : {topology{1, 0, 3}, topology{1, 0, 4}}) {
        SCOPED_TRACE(t.curves);
        const int status = run(nvtest::make_separate_box(context), t, 1e-4, 1e-3, 0.25);
        ASSERT_EQ(status, 0);
        norvane_mesh *mesh = output();
        ASSERT_NE(mesh, nullptr);
        const nvtest::output_stats s = nvtest::stats_of(mesh);
        EXPECT_NEAR(s.area, box_area, area_tolerance * box_area);
        EXPECT_EQ(s.crowded_sides, 0);
        EXPECT_TRUE(s.closed());
        EXPECT_EQ(2 * s.vertices - s.triangles, 4);  // Euler characteristic 2
    }
}

// The two quarter cylinders whose common arc is given twice: with the
// projection and the identification the copies become one curve and no
// open side is left along the arc (z = 1).
TEST_F(topology_end_to_end, the_unsewn_patches_share_their_common_arc_once_repaired)
{
    constexpr double quarter_cylinders_area = M_PI;  // two of radius 1, height 1
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair);
        const topology t = repair ? topology{0, 5, 1} : topology{0, 0, 0};
        const int status = run(nvtest::make_unsewn_patches(context), t, 1e-4, 1e-2, 0.1);
        ASSERT_EQ(status, repair ? 0 : 1);
        norvane_mesh *mesh = output();
        ASSERT_NE(mesh, nullptr);
        const nvtest::output_stats s = nvtest::stats_of(mesh);
        EXPECT_NEAR(s.area, quarter_cylinders_area, area_tolerance * quarter_cylinders_area);
        EXPECT_EQ(s.crowded_sides, 0);
        int32_t on_arc = 0;
        for (const nvtest::open_side &side : nvtest::open_sides_of(mesh))
            on_arc += near(side.a[2], 1.0) && near(side.b[2], 1.0) ? 1 : 0;
        if (repair) {
            EXPECT_EQ(on_arc, 0);
        } else {
            EXPECT_GT(on_arc, 0);
        }
    }
}

}  // namespace
