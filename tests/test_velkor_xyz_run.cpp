// The XYZ topology through the pre-processing driver (velkor_run) and its
// output model: unsewn models come out closed and conforming with
// `process_3d_topology`, duplicate and hanging faces are optimized out
// (8003), and the default options keep distinct input points apart.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "norvane/cad.h"
#include "support/velkor_records.h"
#include "support/xyz_fixture.h"
#include "support/models.h"
#include "support/xyz_models.h"

namespace {

struct run_test : nvtest::driver_run_test {
    void expect_watertight() const
    {
        std::string problem;
        EXPECT_TRUE(nvtest::check_watertight(out, nvtest::id_list{0, {}}, &problem)) << problem;
    }
};

const std::initializer_list<std::pair<const char *, const char *>> kProcess3d = {{"process_3d_topology", "1"}};

TEST_F(run_test, six_separate_faces_come_out_as_a_closed_box)
{
    ASSERT_EQ(run(nvtest::make_separate_box(context), kProcess3d), 0);
    expect_closed(12);
    EXPECT_EQ(counts().point_classes, 8);
    EXPECT_EQ(output_faces(), 6);
    EXPECT_EQ(output_edges(), 12);
    EXPECT_EQ(output_vertices(), 8);
    expect_watertight();
}

TEST_F(run_test, six_separate_faces_stay_apart_on_the_default_options)
{
    ASSERT_EQ(run(nvtest::make_separate_box(context), {}), 0);
    EXPECT_EQ(counts().free_curves, 24);
    EXPECT_EQ(output_edges(), 24);
}

TEST_F(run_test, a_t_junction_comes_out_conforming)
{
    ASSERT_EQ(run(nvtest::make_t_junction(context, 0.5, false), kProcess3d), 0);
    // The long side split at the junction: its halves shared with the short
    // sides above, the common side of the two upper faces shared too.
    const nvtest::topology_counts n = counts();
    EXPECT_EQ(n.manifold_curves, 3);
    EXPECT_EQ(n.free_curves, 7);
    EXPECT_EQ(output_faces(), 3);
    EXPECT_EQ(output_edges(), 10);
    EXPECT_EQ(output_vertices(), 8);
}

TEST_F(run_test, a_fin_is_optimized_out_with_the_manifold_option)
{
    ASSERT_EQ(run(nvtest::make_box_with_fin(context), {{"process_3d_topology", "1"}, {"manifold_geometry", "1"}}), 0);
    EXPECT_EQ(messages_with_code(VELKOR_MSG_FACE_OPTIMIZED_OUT), 1);
    EXPECT_EQ(lines_with("The CAD face with id 7 was optimized out"), 1);
    EXPECT_EQ(output_faces(), 6);
    expect_watertight();
}

TEST_F(run_test, without_the_manifold_option_the_fin_stays)
{
    ASSERT_EQ(run(nvtest::make_box_with_fin(context), kProcess3d), 0);
    EXPECT_EQ(messages_with_code(VELKOR_MSG_FACE_OPTIMIZED_OUT), 0);
    EXPECT_EQ(output_faces(), 7);
    EXPECT_EQ(counts().nonmanifold_curves, 1);
}

TEST_F(run_test, twin_faces_are_optimized_out_once)
{
    struct twin_case {
        const char *name;
        norvane_cad *(*build)(norvane_context *, const nvtest::model_options &);
        int32_t faces_out;
    };
    for (const twin_case &c : {twin_case{"box", nvtest::make_box_with_twin_face, 6},
                               twin_case{"cylinder patch", nvtest::make_twin_cylinder_patches, 1}}) {
        SCOPED_TRACE(c.name);
        inbox.messages.clear();
        norvane_cad_delete(out);
        out = nullptr;
        velkor_model_delete(session->model);
        session->model = nullptr;
        ASSERT_EQ(run(c.build(context, {}), kProcess3d), 0);
        EXPECT_EQ(model->stats.duplicate_faces_removed, 1);
        EXPECT_EQ(messages_with_code(VELKOR_MSG_FACE_OPTIMIZED_OUT), 1);
        EXPECT_EQ(output_faces(), c.faces_out);
    }
    EXPECT_EQ(counts().free_curves, 4);  // the cylinder patch: its four curves free again
}

TEST_F(run_test, a_seam_given_with_two_ids_comes_out_as_one_seam)
{
    ASSERT_EQ(run(nvtest::make_split_seam_cylinder(context), kProcess3d), 0);
    expect_closed(3);
    EXPECT_EQ(output_edges(), 3);
    expect_watertight();
}

TEST_F(run_test, wire_ends_near_a_face_are_projected)
{
    ASSERT_EQ(run(nvtest::make_square_with_wires(context), kProcess3d), 0);
    EXPECT_EQ(velkor_model_wire(model, 0)->flags & VELKOR_WIRE_END_PROJECTED, VELKOR_WIRE_END_PROJECTED);
    EXPECT_EQ(velkor_model_wire(model, 1)->flags & VELKOR_WIRE_END_PROJECTED, VELKOR_WIRE_END_PROJECTED);
    // Points: the square's 4 corners, the cut under wire 1 (its end), the
    // starts of wires 1 and 3 as one, the ends of wires 2 (a corner now) and 3.
    EXPECT_EQ(output_vertices(), 4 + 1 + 1 + 1 + 1);
}

// ---- Default options ---------------------------------------------------------------------------

TEST_F(run_test, a_micro_curve_between_two_input_points_stays)
{
    ASSERT_EQ(run(nvtest::make_micro_arc_sector(context), {}), 0);
    EXPECT_FALSE(record_of(1, 4)->flags & VELKOR_EDGE_DEGENERATED);
    EXPECT_EQ(output_vertices(), 4);
}


// A cylinder far thinner than the size, on the default options: its side
// comes out with its seam as one curve, used by both sides, and the two
// circles closed on the seam's ends, each with a support that goes round
// the whole circle.  Two curves between two points at one place instead
// leave the mesher a circle shorter than the size as one segment, and the
// side as slivers along its seam.
class thin_cylinder_run : public run_test, public ::testing::WithParamInterface<double> {};

TEST_P(thin_cylinder_run, keeps_its_side_with_one_seam_and_closed_circles)
{
    constexpr double r = 0.01, height = 100;
    constexpr int32_t kSide = 1;
    constexpr double kTurnShare = 0.8;  // of the circumference, for a support of four points or more
    nvtest::model_options options;
    options.size = GetParam();
    ASSERT_EQ(run(nvtest::make_cylinder_of(context, r, height, options), {}), 0);
    EXPECT_EQ(model->stats.undefined_faces_removed, 0);
    ASSERT_EQ(output_faces(), 3);

    std::vector<norvane_cad_edge *> seams, circles;
    for (const nvtest::handle_ref &h : nvtest::all_handles(out)) {
        int32_t face = 0, count = 0;
        norvane_cad_face_get_id(h.face, &face);
        if (face != kSide) continue;
        const double *xyz = nullptr;
        norvane_cad_edge_get_support_vertices(h.edge, &count, nullptr, nullptr, &xyz);
        ASSERT_GE(count, 2);
        const bool along = std::fabs(xyz[3 * (count - 1) + 2] - xyz[2]) > height / 2;
        (along ? seams : circles).push_back(h.edge);
    }
    ASSERT_EQ(seams.size(), 2u);
    ASSERT_EQ(circles.size(), 2u);
    int32_t ids[2] = {0, 0}, seam_ends[2][2] = {};
    for (int k = 0; k < 2; ++k) {
        norvane_cad_edge_get_id(seams[k], &ids[k]);
        norvane_cad_edge_get_extremities(seams[k], &seam_ends[k][0], &seam_ends[k][1]);
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(seam_ends[0][0], seam_ends[1][0]);
    EXPECT_EQ(seam_ends[0][1], seam_ends[1][1]);
    std::set<int32_t> circle_points;
    for (norvane_cad_edge *circle : circles) {
        int32_t start = 0, end = 0, count = 0;
        norvane_cad_edge_get_extremities(circle, &start, &end);
        EXPECT_EQ(start, end);
        circle_points.insert(start);
        const double *xyz = nullptr;
        norvane_cad_edge_get_support_vertices(circle, &count, nullptr, nullptr, &xyz);
        double length = 0;
        for (int32_t i = 1; i < count; ++i)
            length += std::hypot(xyz[3 * i] - xyz[3 * i - 3], xyz[3 * i + 1] - xyz[3 * i - 2]);
        EXPECT_GT(length, kTurnShare * 2 * M_PI * r);
    }
    EXPECT_EQ(circle_points, (std::set<int32_t>{seam_ends[0][0], seam_ends[0][1]}));
}

INSTANTIATE_TEST_SUITE_P(sizes, thin_cylinder_run, ::testing::Values(0.03, 0.05, 0.1, 0.15, 0.2),
                         [](const ::testing::TestParamInfo<double> &info) {
                             return "h" + std::to_string(static_cast<int>(std::lround(100 * info.param)));
                         });


// A seam whose two sides the input gives between distinct points stays
// two curves on the default options: the input's points are kept apart.
TEST_F(run_test, a_seam_between_distinct_input_points_stays_cut_on_the_default_options)
{
    ASSERT_EQ(run(nvtest::make_cut_cylinder_side(context), {}), 0);
    EXPECT_EQ(output_edges(), 4);
    std::set<int32_t> points;
    for (const nvtest::handle_ref &h : nvtest::all_handles(out)) {
        int32_t start = 0, end = 0;
        norvane_cad_edge_get_extremities(h.edge, &start, &end);
        EXPECT_NE(start, end);
        points.insert(start);
        points.insert(end);
    }
    EXPECT_EQ(points.size(), 4u);
}

TEST_F(run_test, twins_of_the_input_topology_are_optimized_out_on_the_default_options)
{
    // The import of the input topology identifies what the input shares
    // (here a stand-in): the two faces share every curve and point.
    velkor_steps steps = velkor_default_steps;
    if (!steps.import_input_topology)
        steps.import_input_topology = [](velkor_model *m) {
            const int status = nvtest::identify_input_ends(m);
            return status != 0 ? status : nvtest::identify_input_curves(m);
        };
    session->options.verbosity = 20;
    ASSERT_EQ(run(nvtest::make_cut_square_pair(context, 0), {}, &steps), 0);
    EXPECT_EQ(lines_with("Processing XYZ topology - step 4..."), 0);  // a driver line, below its verbosity
    EXPECT_EQ(model->stats.duplicate_faces_removed, 1);
    EXPECT_EQ(messages_with_code(VELKOR_MSG_FACE_OPTIMIZED_OUT), 1);
    EXPECT_EQ(output_faces(), 1);
}

}  // namespace
