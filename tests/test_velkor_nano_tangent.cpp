// Nano edges and faces, the tangent-ratio re-parametrisation of a face and
// the smoothing of an edge's support polyline: through the driver
// (velkor_run) and on prepared models.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/uv/velkor_uv.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "support/cleanup_models.h"
#include "support/velkor_records.h"
#include "support/xyz_fixture.h"

namespace {

using option_list = std::initializer_list<std::pair<const char *, const char *>>;

struct cleanup_test : nvtest::driver_run_test {
    // The driver at verbosity 10.
    int run(norvane_cad *cad, option_list options)
    {
        option("verbose", "10");
        return driver_run_test::run(cad, options);
    }
    int32_t output_count(int (*count)(norvane_cad *, int32_t *)) const
    {
        int32_t n = -1;
        count(out, &n);
        return n;
    }
    velkor_face *face(int32_t number) const { return velkor_model_face(model, number - 1); }
};

// ---- Nano entities ------------------------------------------------------------------------------------

TEST_F(cleanup_test, a_nano_edge_is_collapsed_only_with_remove_nano_edges)
{
    struct nano_case {
        const char *remove;
        double cut;
        int32_t edges;
    };
    // The nano tolerance is 1e-5 of the model size (sqrt 2).  On the flat
    // square the cut is as short in uv as in 3D, so that a nano cut is also
    // a tiny uv edge, which the UV stage collapses on the default options
    // before the nano step is reached: the UV stage keeps it here
    // (`remove_tiny_uv_edges` off, message 8042), and the nano step alone
    // decides.
    const nano_case cases[] = {{"1", 1e-6, 4}, {"1", 1e-4, 5}, {"0", 1e-6, 5}};
    for (const nano_case &c : cases) {
        SCOPED_TRACE(std::string(c.remove) + " " + std::to_string(c.cut));
        TearDown();
        SetUp();
        inbox.messages.clear();
        ASSERT_EQ(run(nvtest::make_square_with_nano_edge(context, c.cut),
                      {{"remove_nano_edges", c.remove}, {"remove_tiny_uv_edges", "0"}}),
                  0);
        const bool tiny = c.cut < 1e-5;
        EXPECT_EQ(messages_with_code(VELKOR_MSG_TINY_EDGE_KEPT) > 0, tiny);
        EXPECT_EQ(messages_with_code(VELKOR_MSG_TINY_EDGE_REMOVED), 0);
        EXPECT_EQ(output_edges(), c.edges);
        EXPECT_EQ(output_count(norvane_cad_get_vertex_count), c.edges);
        const bool runs = std::string(c.remove) == "1";
        EXPECT_EQ(lines_with("  number of nano edges collapsed : 1\n"), runs && c.edges == 4 ? 1 : 0);
        EXPECT_EQ(lines_with("Optimizing nano CAD edges...\n"), runs ? 1 : 0);
        EXPECT_EQ(lines_with("clpsnano @1 : "), c.edges == 4 ? 1 : 0);
    }
}

TEST_F(cleanup_test, a_nano_edge_that_is_also_tiny_in_uv_is_gone_before_the_nano_step)
{
    // On the default options the UV stage collapses the cut as a tiny edge
    // (message 8041), so that the nano step finds nothing left to collapse.
    ASSERT_EQ(run(nvtest::make_square_with_nano_edge(context, 1e-6), {{"remove_nano_edges", "1"}}), 0);
    EXPECT_EQ(messages_with_code(VELKOR_MSG_TINY_EDGE_REMOVED), 1);
    EXPECT_EQ(output_edges(), 4);
    EXPECT_EQ(output_count(norvane_cad_get_vertex_count), 4);
    EXPECT_EQ(lines_with("Optimizing nano CAD edges...\n"), 1);
    EXPECT_EQ(lines_with("  number of nano edges collapsed : 0\n"), 1);
    EXPECT_EQ(lines_with("clpsnano @1 : "), 0);
}

TEST_F(cleanup_test, a_sliver_face_disappears_and_counts_twice)
{
    ASSERT_EQ(run(nvtest::make_square_with_lens(context, 1e-7), {{"remove_nano_edges", "1"}}), 0);
    EXPECT_NE(face(2)->flags & VELKOR_FACE_REMOVED, 0u);
    EXPECT_EQ(face(1)->flags & VELKOR_FACE_REMOVED, 0u);
    EXPECT_EQ(output_count(norvane_cad_get_face_count), 1);
    EXPECT_EQ(lines_with("  number of nano faces collapsed : 1\n"), 1);
    EXPECT_EQ(model->stats.collapsed_faces_removed, 2);
}

TEST_F(cleanup_test, a_thin_face_wider_than_the_nano_tolerance_stays)
{
    ASSERT_EQ(run(nvtest::make_square_with_lens(context, 1e-3), {{"remove_nano_edges", "1"}}), 0);
    EXPECT_EQ(output_count(norvane_cad_get_face_count), 2);
    EXPECT_EQ(lines_with("  number of nano faces collapsed : 0\n"), 1);
}

TEST_F(cleanup_test, every_allocation_failure_of_the_nano_steps_gives_zero_or_minus_five_and_leaks_nothing)
{
    option("remove_nano_edges", "1");
    option("verbose", "10");  // the traces allocate their lines
    norvane_cad *cad = nvtest::make_square_with_lens(context, 1e-7);
    ASSERT_NE(cad, nullptr);
    const int64_t failures = each_allocation_failure(
        cad, preparation{},
        [&] {
            int status = velkor_collapse_nano_edges(model);
            if (status == 0) status = velkor_collapse_nano_faces(model);
            return status;
        },
        [&](int status, bool) { EXPECT_TRUE(status == 0 || status == -5) << status; });
    EXPECT_GT(failures, 0);
    norvane_cad_delete(cad);
}

// The allocation that fails in the driver's run, counted from the CAD edge
// merging on: the steps before it run whole.
int64_t fail_from_merge_at = 0;

int merge_cad_edges_armed(velkor_model *model)
{
    norvane_alloc_test_reset();
    norvane_alloc_test_fail_at(fail_from_merge_at, 0);
    return velkor_merge_cad_edges(model);
}

// The driver with every clean-up on: every allocation of the steps from the
// CAD edge merging to the end fails in turn; a run either succeeds with the
// lens collapsed or fails with -5, and leaves nothing behind.
TEST_F(cleanup_test, every_allocation_failure_of_the_last_clean_ups_gives_minus_five_and_leaks_nothing)
{
    norvane_cad *cad = nvtest::make_square_with_lens(context, 1e-7);
    ASSERT_NE(cad, nullptr);
    velkor_steps steps = velkor_default_steps;
    steps.merge_cad_edges = merge_cad_edges_armed;
    int64_t failures = 0;
    for (int64_t n = 1; n < 100000; ++n, ++failures) {
        const int64_t live = norvane_alloc_test_live_blocks();
        session->cad = cad;
        session->progress_max = 0;
        option("remove_nano_edges", "1");
        option("verbose", "10");
        fail_from_merge_at = n;
        const int status = velkor_run_steps(session, &steps);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        EXPECT_TRUE(status == 0 || (failed && status == -5)) << status << " at allocation " << n;
        if (status == 0) {
            EXPECT_NE(velkor_model_face(session->model, 1)->flags & VELKOR_FACE_REMOVED, 0u);
        }
        velkor_model_delete(session->model);
        session->model = model = nullptr;
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << "allocation " << n;
        if (!failed) break;
    }
    EXPECT_GT(failures, 0);
    norvane_cad_delete(cad);
}

// ---- Tangent ratio ---------------------------------------------------------------------------------

struct ratio_case {
    const char *name;
    std::array<double, 3> su, sv;
    double du, dv;
    bool tight;
    double a, b;  // the scale factors expected
};

TEST_F(cleanup_test, a_stretched_face_is_re_parametrised_so_that_both_stretches_agree)
{
    const ratio_case cases[] = {
        {"Su/Sv = 25", {25, 0, 0}, {0, 1, 0}, 1, 1, true, 1.0, 1.0 / 25},
        {"Sv/Su = 25", {1, 0, 0}, {0, 25, 0}, 1, 1, true, 1.0 / 25, 1.0},
        {"Su/Sv = 10", {10, 0, 0}, {0, 1, 0}, 1, 1, false, 1.0, 1.0},
        {"box 1 x 30, even stretch", {1, 0, 0}, {0, 1, 0}, 1, 30, true, 1.0, 1.0},
        // Flat along v: the stretch cannot be compared and the fallback makes
        // the 1 x 1000 box square.
        {"1 x 1000 fallback", {1, 0, 0}, {0, 0, 0}, 1, 1000, true, 1000.0, 1.0},
        {"1 x 100 fallback keeps", {1, 0, 0}, {0, 0, 0}, 1, 100, false, 1.0, 1.0},
    };
    // Each case with the stretches measured by the correction, and measured
    // ahead on several threads (for the face's box; without the traces of
    // the measurement, which the correction sends itself).
    for (const ratio_case &c : cases) {
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ahead ? ", measured ahead" : ""));
            TearDown();
            SetUp();
            inbox.messages.clear();
            option("verbose", ahead ? "5" : "10");
            norvane_cad *cad = nvtest::make_stretched_rectangle(context, c.su, c.sv, c.du, c.dv);
            ASSERT_NE(cad, nullptr);
            ASSERT_EQ(norvane_cad_set_thread_safety(cad, 1), 0);
            ASSERT_NE(import_cad(cad), nullptr);
            velkor_face *f = face(1);
            ASSERT_EQ(velkor_face_uv_box(f), 0);
            if (ahead) {
                session->thread_count = 4;
                EXPECT_EQ(velkor_measure_face_stretches(model), 0);
                EXPECT_TRUE(f->stretch_measure.measured);
            }
            norvane_cad_face *before = f->cad_face;
            double uv[2] = {0, 0};
            const velkor_edge *e = velkor_face_edge(f, 1);
            const double u_end = e->points[e->last].uv[0], v_end = e->points[e->last].uv[1];
            EXPECT_EQ(velkor_fix_tangent_ratio(f), 0);
            EXPECT_EQ((f->flags & VELKOR_FACE_UV_TIGHT) != 0, c.tight);
            EXPECT_NEAR(f->scale_u, c.a, 1e-9 * c.a);
            EXPECT_NEAR(f->scale_v, c.b, 1e-9 * c.b);
            EXPECT_NEAR(e->points[e->last].uv[0], u_end * c.a, 1e-9 * (1 + u_end * c.a));
            EXPECT_NEAR(e->points[e->last].uv[1], v_end * c.b, 1e-9 * (1 + v_end * c.b));
            EXPECT_EQ(f->cad_face != before, c.tight);
            // The new face is the old surface at (u / a, v / b).
            uv[0] = 0.5 * c.du * c.a;
            uv[1] = 0.5 * c.dv * c.b;
            double xyz[3];
            ASSERT_EQ(norvane_cad_face_surface(f->cad_face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
            EXPECT_NEAR(xyz[0], 0.5 * c.du * c.su[0] + 0.5 * c.dv * c.sv[0], 1e-9 * (1 + std::fabs(xyz[0])));
            EXPECT_NEAR(xyz[1], 0.5 * c.du * c.su[1] + 0.5 * c.dv * c.sv[1], 1e-9 * (1 + std::fabs(xyz[1])));
            // The records' CAD edges follow: their pcurves pass through the
            // scaled points.
            if (e->cad_edge) {
                double t0 = 0, t1 = 0, at[2] = {0, 0};
                ASSERT_EQ(norvane_cad_edge_get_range(e->cad_edge, &t0, &t1), 0);
                ASSERT_EQ(norvane_cad_edge_curve(e->cad_edge, e->points[e->last].t, at, nullptr, nullptr), 0);
                EXPECT_NEAR(at[0], e->points[e->last].uv[0], 1e-9 * (1 + std::fabs(at[0])));
                EXPECT_NEAR(at[1], e->points[e->last].uv[1], 1e-9 * (1 + std::fabs(at[1])));
            }
            // A second call leaves the face alone.
            const double su = f->scale_u, sv = f->scale_v;
            EXPECT_EQ(velkor_fix_tangent_ratio(f), 0);
            EXPECT_EQ(f->scale_u, su);
            EXPECT_EQ(f->scale_v, sv);
        }
    }
}

// A measurement taken for another box (the face's box moved since) is
// measured again: the even stretch of the rectangle keeps the face as it is.
TEST_F(cleanup_test, stretches_measured_for_another_box_are_measured_again)
{
    ASSERT_NE(import_cad(nvtest::make_stretched_rectangle(context, {1, 0, 0}, {0, 1, 0}, 1, 1)), nullptr);
    velkor_face *f = face(1);
    ASSERT_EQ(velkor_face_uv_box(f), 0);
    velkor_stretch_measure &m = f->stretch_measure;
    m = velkor_stretch_measure{f->cad_face, {f->uv_min[0], f->uv_min[1]}, {f->uv_max[0], f->uv_max[1]},
                               25.0, 1.0, true};
    m.uv_max[1] += 0.5;
    EXPECT_EQ(velkor_fix_tangent_ratio(f), 0);
    EXPECT_EQ(f->flags & VELKOR_FACE_UV_TIGHT, 0u);
    EXPECT_EQ(f->scale_v, 1.0);
}

TEST_F(cleanup_test, a_very_short_uv_edge_narrows_the_accepted_range)
{
    for (const bool short_edge : {false, true}) {
        SCOPED_TRACE(short_edge);
        TearDown();
        SetUp();
        inbox.messages.clear();
        option("verbose", "10");
        ASSERT_NE(import_cad(nvtest::make_stretched_rectangle(context, {4, 0, 0}, {0, 1, 0}, 1, 1)), nullptr);
        velkor_face *f = face(1);
        ASSERT_EQ(velkor_face_uv_box(f), 0);
        if (short_edge) velkor_face_edge(f, 2)->uv_length = 1e-8 * f->uv_size;
        EXPECT_EQ(velkor_fix_tangent_ratio(f), 0);
        EXPECT_EQ((f->flags & VELKOR_FACE_UV_TIGHT) != 0, short_edge);
        EXPECT_NEAR(f->scale_v, short_edge ? 0.25 : 1.0, 1e-9);
        EXPECT_EQ(lines_with(short_edge ? "| 1\n " : "| 0\n "), 1);
    }
}

TEST_F(cleanup_test, a_one_dimensional_patch_is_left_alone)
{
    option("verbose", "10");
    ASSERT_NE(import_cad(nvtest::make_stretched_rectangle(context, {1, 0, 0}, {0, 1, 0}, 1, 1)), nullptr);
    velkor_face *f = face(1);
    ASSERT_EQ(velkor_face_uv_box(f), 0);
    f->uv_max[1] = f->uv_min[1] + 1e-10;
    EXPECT_EQ(velkor_fix_tangent_ratio(f), 0);
    EXPECT_EQ(f->flags & VELKOR_FACE_UV_TIGHT, 0u);
    EXPECT_EQ(lines_with("1D  patch !!\n"), 1);
}

TEST_F(cleanup_test, every_allocation_failure_of_the_re_parametrisation_gives_minus_five_and_leaks_nothing)
{
    norvane_cad *cad = nvtest::make_stretched_rectangle(context, {25, 0, 0}, {0, 1, 0}, 1, 1);
    ASSERT_NE(cad, nullptr);
    int64_t failures = 0;
    for (int64_t n = 1; n < 100000; ++n, ++failures) {
        const int64_t live = norvane_alloc_test_live_blocks();
        ASSERT_NE(import_cad(cad), nullptr);
        velkor_face *f = face(1);
        ASSERT_EQ(velkor_face_uv_box(f), 0);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = velkor_fix_tangent_ratio(f);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        EXPECT_TRUE(status == 0 || status == -5) << status;
        velkor_model_delete(model);
        session->model = model = nullptr;
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << "allocation " << n;
        if (!failed) break;
    }
    EXPECT_GT(failures, 0);
    norvane_cad_delete(cad);
}

TEST_F(cleanup_test, a_stretched_face_through_the_driver_comes_out_re_parametrised)
{
    ASSERT_EQ(run(nvtest::make_stretched_rectangle(context, {25, 0, 0}, {0, 1, 0}, 1, 1), {}), 0);
    EXPECT_NE(face(1)->flags & VELKOR_FACE_UV_TIGHT, 0u);
    EXPECT_NEAR(face(1)->scale_v, 1.0 / 25, 1e-12);
    std::string problem;
    EXPECT_TRUE(nvtest::check_topology(out, &problem)) << problem;
}

TEST_F(cleanup_test, a_thin_long_cylinder_gets_its_lateral_face_re_parametrised)
{
    ASSERT_EQ(run(nvtest::make_cylinder_of(context, 0.01, 100), {}), 0);
    const velkor_face *lateral = face(1);
    EXPECT_NE(lateral->flags & VELKOR_FACE_UV_TIGHT, 0u);
    // The u stretch (the radius) is raised to the v stretch, then the box
    // ratio is kept at 0.001 or more.
    const double q1 = lateral->scale_u * 2 * M_PI / (lateral->scale_v * 100);
    EXPECT_GE(q1, 0.001 * (1 - 1e-9));
    EXPECT_LE(q1, 1000.0);
    EXPECT_EQ(output_count(norvane_cad_get_face_count), 3);
}

// ---- Edge support smoothing --------------------------------------------------------------------------

struct smoothing_test : cleanup_test {
    velkor_edge *edge = nullptr;
    // Edge 1 of the prepared unit square given the polyline along y = 0 with
    // a spike of 3e-4 at x = 0.5003 (point 4).
    void spiked()
    {
        ASSERT_NE(prepare(nvtest::make_unit_square(context)), nullptr);
        option("verbose", "10");
        edge = velkor_face_edge(face(1), 0);
        nvtest::set_planar_polyline(edge, {{0, 0}, {0.25, 0}, {0.4, 0}, {0.5, 0}, {0.5003, 0.0003}, {0.5006, 0},
                                           {0.6, 0}, {0.8, 0}, {1, 0}});
    }
};

TEST_F(smoothing_test, the_tip_of_a_zigzag_is_found_and_removed)
{
    spiked();
    int32_t flags[9];
    for (int32_t j = 0; j < 9; ++j) {
        flags[j] = 0;
        EXPECT_EQ(velkor_edge_point_is_zigzag(edge, j, &flags[j]), 0);
        EXPECT_EQ(flags[j], j == 4 ? 1 : 0) << j;
    }
    EXPECT_EQ(velkor_smooth_edge_support(edge), 0);
    EXPECT_EQ(edge->last - edge->first + 1, 8);
    for (int32_t k = edge->first; k <= edge->last; ++k) EXPECT_EQ(edge->points[k].uv[1], 0.0);
    EXPECT_EQ(lines_with("esps @1 - "), 1);
}

TEST_F(smoothing_test, a_zigzag_point_ending_a_history_piece_survives)
{
    spiked();
    // Two pieces meeting at the tip.
    auto *pieces = static_cast<velkor_edge_piece *>(norvane_realloc(edge->pieces, 2 * sizeof(velkor_edge_piece)));
    ASSERT_NE(pieces, nullptr);
    edge->pieces = pieces;
    pieces[1] = velkor_edge_piece{norvane_cad_edge_clone(pieces[0].cad_edge), 4, edge->last};
    pieces[0].last = 4;
    edge->piece_count = 2;
    EXPECT_EQ(velkor_smooth_edge_support(edge), 0);
    EXPECT_EQ(edge->last - edge->first + 1, 9);
    EXPECT_EQ(edge->points[4].uv[1], 0.0003);
    EXPECT_EQ(lines_with("esps @"), 0);
}

TEST_F(smoothing_test, a_repeated_point_next_to_an_end_is_removed)
{
    ASSERT_NE(prepare(nvtest::make_unit_square(context)), nullptr);
    edge = velkor_face_edge(face(1), 0);
    nvtest::set_planar_polyline(edge, {{0, 0}, {0, 0}, {0.5, 0}, {1, 0}, {1, 0}});
    EXPECT_EQ(velkor_smooth_edge_support(edge), 0);
    EXPECT_EQ(edge->last - edge->first + 1, 3);
}

// A record of two points at one place has nothing to remove: the smoothing
// succeeds (the point removal needs three points).
TEST_F(smoothing_test, a_two_point_record_at_one_place_is_left_as_it_is)
{
    ASSERT_NE(prepare(nvtest::make_unit_square(context)), nullptr);
    edge = velkor_face_edge(face(1), 0);
    nvtest::set_planar_polyline(edge, {{0.5, 0}, {0.5, 0}});
    EXPECT_EQ(velkor_smooth_edge_support(edge), 0);
    EXPECT_EQ(edge->last - edge->first + 1, 2);
}

TEST_F(smoothing_test, every_allocation_failure_of_the_smoothing_gives_minus_five_and_leaks_nothing)
{
    int64_t failures = 0;
    for (int64_t n = 1; n < 1000; ++n, ++failures) {
        spiked();
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = velkor_smooth_edge_support(edge);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        EXPECT_TRUE(status == 0 || (failed && status == -5)) << status;
        EXPECT_EQ(edge->last - edge->first + 1, status == -5 ? 9 : 8);
        if (!failed) break;
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
