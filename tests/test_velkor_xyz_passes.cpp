// The XYZ topology passes on models that the input leaves unsewn: the
// tolerance schedule, the topology processing with its passes and bounds,
// the thin-curve collapse and the stolg correction, the count of free and
// non-manifold curves, the degeneration of micro curves.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "norvane/alloc.h"
#include "support/xyz_fixture.h"
#include "support/xyz_models.h"

namespace {

// Builds small CAD models, brings them to the state a topology pass expects, runs that pass
// directly, and reads back curve and point classes, record flags, statistics and message lines.
// After prepare the faces are still separate unless the input topology is used; sewn hands over a
// model whose faces are already joined. The sewing tolerance is the state shared by the passes:
// the XYZ processing puts it back, while the topology processing leaves it grown by 1.21 for a
// pass it ran. Options and verbosity are set before the model is built, and the inbox is cleared
// where only later messages may count.
struct passes_test : nvtest::xyz_topology_test {
    const velkor_point_class *point_class(int32_t id) const { return velkor_point_class_of(model, id); }
    // Takes face numbers from 1, while velkor_model_face counts from 0: removed(7) looks at face
    // 6.
    bool removed(int32_t number) const { return velkor_model_face(model, number - 1)->flags & VELKOR_FACE_REMOVED; }
};

// ---- XYZ passes --------------------------------------------------------------------------

TEST_F(passes_test, six_separate_faces_sew_into_a_closed_box)
{
    session->options.verbosity = 20;
    ASSERT_NE(prepare(nvtest::make_separate_box(context)), nullptr);
    const nvtest::topology_counts before = counts();
    // Six faces of four sides share nothing yet: 6 x 4 = 24 free curves and as many corner
    // classes.
    EXPECT_EQ(before.free_curves, 24);
    EXPECT_EQ(before.point_classes, 24);
    const double s = sewing();
    EXPECT_EQ(velkor_process_xyz_topology(model), 0);
    const nvtest::topology_counts after = counts();
    EXPECT_EQ(after.free_curves, 0);
    // The 24 sides pair up into 12 curves and the 24 corners, three to a corner of the box, into 8
    // classes. Sewing joins classes and drops no record, so 24 records stay live, two to a curve.
    EXPECT_EQ(after.manifold_curves, 12);
    EXPECT_EQ(after.nonmanifold_curves, 0);
    EXPECT_EQ(after.point_classes, 8);
    EXPECT_EQ(after.live_records, 24);
    // Compared exactly, not nearly: the tolerance has to be restored from a saved value, since
    // scaling it back could leave a rounding difference.
    EXPECT_EQ(sewing(), s);
    for (const char *line : {"Processing XYZ topology - step 1-1...", "Processing XYZ topology - step 2-2...",
                             "Processing XYZ topology - step 3-1...", "Processing XYZ topology - step 3-2..."})
        EXPECT_EQ(lines_with(line), 1) << line;
    // The tolerance lines: the scaled ones at verbosity 30, the last at 20.
    int32_t tolerance_lines = 0;
    for (const nvtest::received_message &m : inbox.messages)
        if (m.text.rfind("e : ", 0) == 0) ++tolerance_lines;
    EXPECT_EQ(tolerance_lines, 1);
}

TEST_F(passes_test, the_tolerance_is_put_back_when_a_pass_fails)
{
    norvane_cad *cad = nvtest::make_separate_box(context);
    double s = 0;
    // The first lambda notes the tolerance before the pass is run with a failing allocation, the
    // last compares it afterwards. A status of 0 is accepted even when an allocation failed, but
    // -5 only when one did.
    const int64_t failures = each_allocation_failure(
        cad, preparation{}, [this, &s] { s = sewing(); }, [this] { return velkor_process_xyz_topology(model); },
        [this, &s](int status, bool failed) {
            EXPECT_TRUE(status == 0 || (failed && status == -5)) << status;
            EXPECT_EQ(sewing(), s);
        });
    // Guards against a loop that ends before it has made the pass fail at a useful number of
    // places.
    EXPECT_GT(failures, 10);
}

TEST_F(passes_test, a_grid_of_separate_squares_keeps_only_its_outline_free)
{
    ASSERT_NE(prepare(nvtest::make_unsewn_square_grid(context, 16)), nullptr);
    // 16 x 16 = 256 squares with four free sides give 1024 curves.
    EXPECT_EQ(counts().free_curves, 4 * 256);
    EXPECT_EQ(velkor_process_xyz_topology(model), 0);
    EXPECT_EQ(velkor_process_topology(model, 0, 0), 0);
    const nvtest::topology_counts n = counts();
    // The outline keeps 4 x 16 = 64 free sides; 15 inner lines in two directions, of 16 sides,
    // give 480 shared curves. The sum agrees with the start: 64 + 2 x 480 = 1024.
    EXPECT_EQ(n.free_curves, 4 * 16);
    EXPECT_EQ(n.manifold_curves, 2 * 16 * 15);
    EXPECT_EQ(n.point_classes, 17 * 17);
}

// ---- Topology processing ---------------------------------------------------------------------

TEST_F(passes_test, a_fin_is_removed_by_the_manifold_passes_and_the_box_closed)
{
    session->options.verbosity = 20;
    ASSERT_NE(sewn(nvtest::make_box_with_fin(context)), nullptr);
    const double s = sewing();
    // Drops the messages of the sewing, so that the counts below belong to the topology processing
    // alone.
    inbox.messages.clear();
    EXPECT_EQ(velkor_process_topology(model, 1, 0), 0);
    // Face 7 is the fin; with it gone, the box's 12 curves have two faces apiece again.
    EXPECT_TRUE(removed(7));
    EXPECT_EQ(messages_with_code(VELKOR_MSG_FACE_OPTIMIZED_OUT), 1);
    expect_closed(12);
    EXPECT_EQ(lines_with("Processing topology...pass 1 substep 6..."), 1);
    EXPECT_EQ(lines_with("Processing topology...pass 2 "), 0);
    // One pass: the tolerance stays grown once.
    EXPECT_DOUBLE_EQ(sewing(), s * 1.21);
}

TEST_F(passes_test, without_manifold_no_pass_runs)
{
    session->options.verbosity = 20;
    ASSERT_NE(sewn(nvtest::make_box_with_fin(context)), nullptr);
    const double s = sewing();
    inbox.messages.clear();
    // The non-manifold curve of the fin is still there to repair, but the second argument is 0, so
    // the numbered substeps run once and the passes, with their growth of the tolerance, do not.
    EXPECT_EQ(velkor_process_topology(model, 0, 1), 0);
    EXPECT_FALSE(removed(7));
    EXPECT_EQ(counts().nonmanifold_curves, 1);
    for (const char *line : {"Processing topology...substep 0-0 (", "Processing topology...substep 1-0 (",
                             "Processing topology...substep 4...", "Processing topology...substep 5..."})
        EXPECT_EQ(lines_with(line), 1) << line;
    EXPECT_EQ(lines_with("pass 1"), 0);
    EXPECT_EQ(sewing(), s);
}

TEST_F(passes_test, a_closed_watertight_model_runs_no_pass)
{
    session->options.verbosity = 20;
    ASSERT_NE(sewn(nvtest::make_separate_box(context)), nullptr);
    const double s = sewing();
    // Both arguments ask for repairs, yet the sewn box has neither free nor non-manifold curves,
    // so the tolerance must not even be scaled.
    EXPECT_EQ(velkor_process_topology(model, 1, 1), 0);
    EXPECT_EQ(lines_with("pass 1"), 0);
    EXPECT_EQ(sewing(), s);
}

TEST_F(passes_test, no_pass_reaches_the_absolute_bound)
{
    struct bound_case {
        const char *tolerance;
        bool pass;
    };
    // The two tolerances lie on either side of the bound once grown: 0.009 x 1.21 = 0.01089 is
    // refused, 0.008 x 1.21 = 0.00968 is below 0.01 and lets the pass remove the fin.
    for (const bound_case &c : {bound_case{"0.009", false}, bound_case{"0.008", true}}) {
        SCOPED_TRACE(c.tolerance);
        inbox.messages.clear();
        session->options.verbosity = 20;
        option("eps_sewing", c.tolerance);
        ASSERT_NE(sewn(nvtest::make_box_with_fin(context)), nullptr);
        const double s = sewing();
        EXPECT_EQ(velkor_process_topology(model, 1, 0), 0);
        // 0.009 x 1.21 is not below 0.01: no pass, the tolerance stays.
        EXPECT_EQ(removed(7), c.pass);
        EXPECT_EQ(lines_with("pass 1 substep 1"), c.pass ? 1 : 0);
        EXPECT_DOUBLE_EQ(sewing(), c.pass ? s * 1.21 : s);
    }
}

TEST_F(passes_test, non_manifold_count_resets_the_marks_of_what_is_not_manifold)
{
    ASSERT_NE(sewn(nvtest::make_box_with_fin(context)), nullptr);
    int32_t free_count = -1, nonmanifold = -1;
    // Marks the live classes first, since a flag of 0 afterwards proves a reset only if it was set
    // before. The lookup can give null for an id, hence the test.
    for (int32_t k = 1; k <= model->point_class_count; ++k)
        if (velkor_point_class *c = velkor_point_class_of(model, k)) c->flags = VELKOR_CLASS_PROCESSED;
    velkor_count_nonmanifold_curves(model, &free_count, &nonmanifold);
    // The fin has three free sides; its fourth lies on the box, where it makes the one curve with
    // more than two faces.
    EXPECT_EQ(free_count, 3);
    EXPECT_EQ(nonmanifold, 1);
    const velkor_edge *fin_top = nullptr;
    // Keeps the last record of the fin's face. Which side it is does not matter: each corner of
    // the fin touches a free side, so its class must lose the mark.
    for (int32_t e = 0; e < velkor_model_face(model, 6)->edge_count; ++e)
        fin_top = velkor_face_edge(velkor_model_face(model, 6), e);
    EXPECT_EQ(point_class(fin_top->start_point_id)->flags, 0u);
    // The corners of the face x = 0, away from the fin, keep their marks.
    const velkor_edge *away = velkor_face_edge(velkor_model_face(model, 0), 0);
    EXPECT_EQ(point_class(away->start_point_id)->flags, VELKOR_CLASS_PROCESSED);
}

// ---- Thin curves and stolg artifacts --------------------------------------------------------------

TEST_F(passes_test, a_slot_narrower_than_s_is_pinched_at_its_bottom)
{
    ASSERT_NE(sewn(nvtest::make_slot_square(context)), nullptr);
    const velkor_edge *bottom = record_of(1, 5);
    // Only a curve shorter than the tolerance is a candidate; without this check a changed model
    // could make the test fail for the wrong reason.
    ASSERT_LT(bottom->xyz_length, sewing());
    int32_t collapsed = -1;
    EXPECT_EQ(velkor_collapse_thin_curves(model, &collapsed, 0), 0);
    EXPECT_EQ(collapsed, 1);
    // A collapsed record stays in its face with the flag set, so its class ids can still be read:
    // both ends now lead to one class.
    EXPECT_TRUE(bottom->flags & VELKOR_EDGE_REMOVED);
    EXPECT_EQ(point_class(bottom->start_point_id), point_class(bottom->end_point_id));
    // The walls' tops stay apart: they share the face.
    EXPECT_NE(point_class(record_of(1, 4)->start_point_id), point_class(record_of(1, 6)->end_point_id));
}

TEST_F(passes_test, a_short_manifold_curve_without_free_curves_is_never_collapsed)
{
    preparation how;
    how.input_topology = true;
    ASSERT_NE(prepare(nvtest::make_cut_square_pair(context, 2), how), nullptr);
    ASSERT_EQ(velkor_process_xyz_topology(model), 0);  // the cut edges of both faces become one
    ASSERT_EQ(counts().free_curves, 0);
    const velkor_edge *cut = record_of(1, 101);
    ASSERT_LT(cut->xyz_length, sewing());
    // The cut is short enough to collapse, but two live faces share it and no curve of the model
    // is free. These checks make sure that it is kept for that reason and not for its length.
    ASSERT_EQ(velkor_curve_class_of(model, cut->curve_id)->live_face_count, 2);
    int32_t collapsed = -1;
    EXPECT_EQ(velkor_collapse_thin_curves(model, &collapsed, 1), 0);
    EXPECT_EQ(collapsed, 0);
    EXPECT_FALSE(cut->flags & VELKOR_EDGE_REMOVED);
}

TEST_F(passes_test, a_required_discretization_keeps_a_thin_curve)
{
    session->options.verbosity = 5;
    ASSERT_NE(sewn(nvtest::make_slot_square(context)), nullptr);
    velkor_edge *bottom = record_of(1, 5);
    // Set after the sewing, so the collapse is the step that meets the requirement. The same slot
    // bottom collapses in the test above without this flag.
    bottom->flags |= VELKOR_EDGE_REQUIRED_DISCRETIZATION;
    const int32_t conflicts = model->stats.required_conflicts;
    int32_t collapsed = -1;
    EXPECT_EQ(velkor_collapse_thin_curves(model, &collapsed, 0), 0);
    EXPECT_EQ(collapsed, 0);
    EXPECT_FALSE(bottom->flags & VELKOR_EDGE_REMOVED);
    // Counted from the value before the call, as earlier steps may have added conflicts of their
    // own.
    EXPECT_EQ(model->stats.required_conflicts, conflicts + 1);
    EXPECT_EQ(lines_with("Warning : Not collapsing a curve because of its required discretization @1 (ts)"), 1);
}

TEST_F(passes_test, stolg_artifacts_are_merged_only_when_aligned_and_of_similar_lengths)
{
    struct stolg_case {
        double angle, length;  // of the second face's edge from the shared point
        const char *tolerance;
        bool merged;
        const char *line;
    };
    // The distance between the far ends is below the tolerance in these cases, so only the angle
    // or the lengths decide. At 30 degrees with equal lengths it is about 0.518 against 0.8; at a
    // cosine of 0.7, about 0.775 against 0.8; with lengths 1 and 2.5, about 1.709 against 2. The
    // line prints the outcome, the cosine and the two lengths, which stay 0 when the cosine
    // already refuses the pair.
    const stolg_case cases[] = {
        {30, 1, "0.8", true, "  Correcting stolg artifact @1 : 1 : 0.866025 | (1.000000, 1.000000)"},
        {std::acos(0.7) * 180 / 3.14159265358979323846, 1, "0.8", false,
         "  Correcting stolg artifact @1 : 0 : 0.700000 | (0.000000, 0.000000)"},
        {30, 2.5, "2", false, "  Correcting stolg artifact @1 : 0 : 0.866025 | (1.000000, 2.500000)"},
    };
    for (const stolg_case &c : cases) {
        SCOPED_TRACE(c.line);
        inbox.messages.clear();
        session->options.verbosity = 10;
        option("eps_sewing", c.tolerance);
        preparation how;
        how.input_topology = true;
        ASSERT_NE(prepare(nvtest::make_fanned_squares(context, c.angle, c.length), how), nullptr);
        const velkor_edge *a = record_of(1, 1), *b = record_of(2, 5);
        // The two edges must start in one class, or there would be no shared point from which to
        // compare their directions.
        ASSERT_EQ(point_class(a->start_point_id), point_class(b->start_point_id));
        int32_t collapsed = -1;
        EXPECT_EQ(velkor_collapse_thin_curves(model, &collapsed, 0), 0);
        // A merge of far ends is not counted as a collapse: the count is 0 even in the case that
        // merges.
        EXPECT_EQ(collapsed, 0);
        EXPECT_EQ(point_class(a->end_point_id) == point_class(b->end_point_id), c.merged);
        EXPECT_EQ(lines_with(c.line), 1);
    }
}

// ---- Micro curves ---------------------------------------------------------------------------------------

TEST_F(passes_test, micro_curves_between_distinct_input_points_stay_unless_the_input_is_discarded)
{
    for (bool discard : {false, true}) {
        SCOPED_TRACE(discard);
        inbox.messages.clear();
        session->options.verbosity = 20;
        option("discard_input_topology", discard ? "1" : "0");
        preparation how;
        how.process_3d = false;
        ASSERT_NE(prepare(nvtest::make_micro_arc_sector(context), without_uv_stage(how)), nullptr);
        const velkor_edge *arc = record_of(1, 4);
        EXPECT_EQ(velkor_degenerate_micro_curves(model), 0);
        // Degeneration and the merging of the end classes go together: with the input kept, the
        // arc's distinct end points hold them apart and neither happens; with it discarded, both
        // do.
        EXPECT_EQ((arc->flags & VELKOR_EDGE_DEGENERATED) != 0, discard);
        EXPECT_EQ(point_class(arc->start_point_id) == point_class(arc->end_point_id), discard);
        EXPECT_EQ(lines_with("degen2 @1 : " + std::to_string(arc->curve_id)), discard ? 1 : 0);
        for (int32_t id = 1; id <= 3; ++id) EXPECT_FALSE(record_of(1, id)->flags & VELKOR_EDGE_DEGENERATED);
    }
}

TEST_F(passes_test, free_internal_points_and_closed_micro_curves_are_degenerated)
{
    preparation how;
    how.process_3d = false;
    ASSERT_NE(prepare(nvtest::make_micro_arc_sector(context), without_uv_stage(how)), nullptr);
    velkor_edge *arc = record_of(1, 4);
    // Joins the arc's ends by hand, which makes it a closed curve: no distinct input points are
    // left to protect it, and it degenerates without the input being discarded here.
    ASSERT_GT(velkor_merge_point_classes(model, arc->start_point_id, arc->end_point_id), 0);
    EXPECT_EQ(velkor_degenerate_micro_curves(model), 0);
    EXPECT_TRUE(arc->flags & VELKOR_EDGE_DEGENERATED);

    ASSERT_NE(prepare(nvtest::make_square_with_points(context), how), nullptr);
    EXPECT_EQ(velkor_degenerate_micro_curves(model), 0);
    int32_t points = 0;
    const velkor_face *face = velkor_model_face(model, 0);
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!(edge->flags & VELKOR_EDGE_INTERNAL_POINT)) {
            EXPECT_FALSE(edge->flags & VELKOR_EDGE_DEGENERATED);
            // Ordinary sides of the square must come through untouched; only the internal points
            // go on to the checks below.
            continue;
        }
        ++points;
        EXPECT_TRUE(edge->flags & VELKOR_EDGE_DEGENERATED);
        EXPECT_EQ(point_class(edge->start_point_id), point_class(edge->end_point_id));
    }
    // Without this count the loop would also pass on a face that holds no internal point.
    EXPECT_EQ(points, 2);
}

}  // namespace
