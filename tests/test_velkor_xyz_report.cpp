// The uv identifications reported to 3D, the marking of degenerated edges,
// the coherence check and the sewing of seams and free curves.
#include <gtest/gtest.h>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "norvane/cad.h"
#include "support/xyz_fixture.h"
#include "support/xyz_models.h"

namespace {

// Each test brings a model to a known state, through the fixture's preparation and often by hand
// with uv merges or edge flags, then calls one step on it: the report, the marking, the
// verification or the sewing. Results are read through the classes: two ids stand for one 3D point
// or curve when their lookups give the same pointer, so the lookup is repeated after a step that
// may merge. Where a decision leaves no other trace, the tests count message lines, for which they
// raise the verbosity before preparing the model.
struct report_test : nvtest::xyz_topology_test {
    const velkor_point_class *point_class(int32_t id) const { return velkor_point_class_of(model, id); }
    const velkor_curve_class *curve_class(const velkor_edge *edge) const
    {
        return velkor_curve_class_of(model, edge->curve_id);
    }
    // Gives the first edge flagged as an internal point, or null when the face has none, so
    // callers check the result. The argument is the index from 0 that velkor_model_face takes, not
    // the 1 that record_of gets for the same face.
    velkor_edge *internal_point(int32_t f) const
    {
        const velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; e < face->edge_count; ++e)
            if (velkor_face_edge(face, e)->flags & VELKOR_EDGE_INTERNAL_POINT) return velkor_face_edge(face, e);
        return nullptr;
    }
};

// ---- Report ----------------------------------------------------------------------------

TEST_F(report_test, ends_of_one_uv_point_get_one_3d_point_removed_internal_points_included)
{
    ASSERT_NE(import_model("square_with_points"), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    velkor_edge *e1 = record_of(1, 1), *e2 = record_of(1, 2), *e3 = record_of(1, 3), *e4 = record_of(1, 4);
    velkor_edge *point = internal_point(0);
    ASSERT_TRUE(e1 && e2 && e3 && e4 && point);
    // e1's end and e2's start are one uv point; so are the removed internal
    // point and e1's start; and e3's end with the removed (not internal) e4.
    ASSERT_GT(velkor_merge_uv_point_classes(face, e1->end_uv_id, e2->start_uv_id), 0);
    ASSERT_GT(velkor_merge_uv_point_classes(face, point->start_uv_id, e1->start_uv_id), 0);
    ASSERT_GT(velkor_merge_uv_point_classes(face, e3->end_uv_id, e4->start_uv_id), 0);
    // Both edges are removed after their uv points were merged, so the report meets removed
    // records that still share a uv point with live ones. They differ in the internal point flag,
    // and that decides which of the two joins reaches 3D.
    velkor_remove_edge(point);
    velkor_remove_edge(e4);
    // Shows that the ends are still apart in 3D after the uv merges; without this the equality
    // below could hold before the report did anything.
    ASSERT_NE(point_class(e1->end_point_id), point_class(e2->start_point_id));

    EXPECT_EQ(velkor_report_uv_topology_to_xyz(model), 0);
    EXPECT_EQ(point_class(e1->end_point_id), point_class(e2->start_point_id));
    EXPECT_EQ(point_class(point->start_point_id), point_class(e1->start_point_id));
    EXPECT_NE(point_class(e3->end_point_id), point_class(e4->start_point_id));
    EXPECT_NE(point_class(e2->end_point_id), point_class(e3->start_point_id));  // never joined in uv
}

TEST_F(report_test, every_allocation_failure_of_the_report_returns_minus_5_without_leak)
{
    norvane_cad *cad = nvtest::make_separate_box(context);
    preparation how;
    // The first callback restores the state before each attempt, the second is the call under
    // test, and the third compares its status with whether an allocation was made to fail.
    const int64_t failures = each_allocation_failure(
        cad, how,
        [this] {
            // Undo the report of the preparation: each end its own 3D point.
            velkor_free_point_classes(model);
            // An assertion that fails here leaves only this lambda, not the whole test.
            ASSERT_EQ(velkor_init_point_classes(model), 0);
        },
        [this] { return velkor_report_uv_topology_to_xyz(model); },
        [](int status, bool failed) { EXPECT_EQ(status, failed ? -5 : 0); });
    // With no failure provoked, the -5 branch above would never have been tried and the test would
    // pass emptily.
    EXPECT_GT(failures, 0);
}

// ---- Degenerated edges ---------------------------------------------------------------------

TEST_F(report_test, micro_curve_between_two_uv_points_is_degenerated_and_its_ends_merged)
{
    session->options.verbosity = 20;
    ASSERT_NE(prepare(nvtest::make_micro_arc_sector(context), without_uv_stage()), nullptr);
    velkor_edge *arc = record_of(1, 4);
    ASSERT_NE(arc, nullptr);
    // The arc starts with two distinct 3D ends, so their equality further down is the work of the
    // marking.
    ASSERT_NE(point_class(arc->start_point_id), point_class(arc->end_point_id));
    EXPECT_EQ(velkor_mark_degenerated_edges(model), 0);
    EXPECT_TRUE(arc->flags & VELKOR_EDGE_DEGENERATED);
    EXPECT_FALSE(arc->flags & VELKOR_EDGE_SMALL);
    EXPECT_EQ(point_class(arc->start_point_id), point_class(arc->end_point_id));
    EXPECT_EQ(lines_with("degen @1 : " + std::to_string(arc->curve_id)), 1);
    EXPECT_EQ(lines_with("degenid @1 : " + std::to_string(arc->curve_id)), 1);
    // The three other edges of the sector must keep both flags clear, so the marking stays
    // confined to the arc.
    for (int32_t id = 1; id <= 3; ++id) {
        const velkor_edge *edge = record_of(1, id);
        EXPECT_FALSE(edge->flags & (VELKOR_EDGE_DEGENERATED | VELKOR_EDGE_SMALL)) << id;
    }
}

TEST_F(report_test, micro_curve_whose_ends_are_one_uv_point_is_left)
{
    session->options.verbosity = 20;
    ASSERT_NE(prepare(nvtest::make_micro_arc_sector(context), without_uv_stage()), nullptr);
    velkor_edge *arc = record_of(1, 4);
    // This merge is what sets the case apart from the previous test: the same arc now closes on
    // itself in uv and is rejected.
    ASSERT_GT(velkor_merge_uv_point_classes(arc->face, arc->start_uv_id, arc->end_uv_id), 0);
    // Set by hand to show that a rejected edge keeps its flags, whereas an ordinary long edge has
    // a stale one cleared.
    arc->flags |= VELKOR_EDGE_SMALL;
    EXPECT_EQ(velkor_mark_degenerated_edges(model), 0);
    EXPECT_FALSE(arc->flags & VELKOR_EDGE_DEGENERATED);
    EXPECT_TRUE(arc->flags & VELKOR_EDGE_SMALL);  // left as it was
    EXPECT_NE(point_class(arc->start_point_id), point_class(arc->end_point_id));
    EXPECT_EQ(lines_with("degen rej @1 : " + std::to_string(arc->curve_id)), 1);
}

TEST_F(report_test, short_flag_follows_the_sewing_tolerance)
{
    ASSERT_NE(prepare(nvtest::make_slot_square(context)), nullptr);
    velkor_edge *bottom = record_of(1, 5);  // the slot's bottom, 0.3 s long
    velkor_edge *side = record_of(1, 1);
    side->flags |= VELKOR_EDGE_SMALL;  // stale: refreshed
    EXPECT_EQ(velkor_mark_degenerated_edges(model), 0);
    EXPECT_TRUE(bottom->flags & VELKOR_EDGE_SMALL);
    EXPECT_FALSE(side->flags & VELKOR_EDGE_SMALL);
    EXPECT_FALSE(bottom->flags & VELKOR_EDGE_DEGENERATED);  // not micro: as long in 3D as in uv
}

// ---- Coherence check ----------------------------------------------------------------------

TEST_F(report_test, verification_reports_uv_and_degenerated_incoherences_and_changes_nothing)
{
    ASSERT_NE(prepare(nvtest::make_separate_box(context)), nullptr);
    // The clean model gives no message, so those counted later come from the two faults planted
    // below. The status is 0 in both calls: incoherences are told by messages, not by the return
    // value.
    EXPECT_EQ(velkor_verify_topology(model), 0);
    EXPECT_EQ(messages_with_code(-1, false), 0);

    velkor_edge *a = record_of(1, 1), *b = record_of(1, 3);
    ASSERT_GT(velkor_merge_uv_point_classes(a->face, a->start_uv_id, b->start_uv_id), 0);
    velkor_edge *c = record_of(2, 5);
    // Only the flag is set; the edge's two 3D ends stay distinct, which contradicts a degenerated
    // edge and gives one line.
    c->flags |= VELKOR_EDGE_DEGENERATED;
    const int32_t a_class = point_class(a->start_point_id)->id, b_class = point_class(b->start_point_id)->id;
    EXPECT_EQ(velkor_verify_topology(model), 0);
    // Four ends in the joined uv point (a's start and the corner's end before
    // it, b's start and the corner's end before it), two 3D points: each
    // record's two ends against the other two, from both sides.
    EXPECT_EQ(lines_with("uvid prolem : " + std::to_string(a_class) + " != " + std::to_string(b_class)), 4);
    EXPECT_EQ(lines_with("uvid prolem : " + std::to_string(b_class) + " != " + std::to_string(a_class)), 4);
    EXPECT_EQ(lines_with("degen/xyz_id problem"), 1);
    // 4 + 4 uv lines and 1 degenerated line make 9, so nothing else was reported.
    EXPECT_EQ(messages_with_code(-1, false), 9);
    EXPECT_NE(point_class(a->start_point_id), point_class(b->start_point_id));
}

// ---- Sewing ------------------------------------------------------------------------------------

TEST_F(report_test, seam_given_with_two_ids_is_sewn_into_one_curve)
{
    session->options.verbosity = 100;
    ASSERT_NE(prepare(nvtest::make_split_seam_cylinder(context)), nullptr);
    velkor_edge *seam = record_of(1, 3), *back = record_of(1, 4);
    ASSERT_TRUE(seam && back);
    ASSERT_NE(point_class(seam->start_point_id), point_class(back->start_point_id));
    EXPECT_EQ(velkor_sew_curves(model), 0);
    EXPECT_EQ(point_class(seam->start_point_id), point_class(back->start_point_id));
    EXPECT_EQ(point_class(seam->end_point_id), point_class(back->end_point_id));
    EXPECT_EQ(curve_class(seam), curve_class(back));
    // Both records lie on face 1, so a count of 2 means that the face counts once for each side of
    // the seam.
    EXPECT_EQ(curve_class(seam)->live_face_count, 2);
    EXPECT_EQ(lines_with("p-periodic face (1)"), 2);
    EXPECT_GE(lines_with("c-periodic face (1)"), 1);
    // The circles of the lateral face have no free partner on their face.
    EXPECT_EQ(curve_class(record_of(1, 1))->live_face_count, 1);
}

TEST_F(report_test, ends_close_in_space_and_along_the_surface_are_not_sewn)
{
    session->options.verbosity = 100;
    ASSERT_NE(prepare(nvtest::make_slot_square(context)), nullptr);
    // The walls run in opposite directions round the slot, so the start of one faces the end of
    // the other across its mouth.
    const velkor_edge *right_wall = record_of(1, 4), *left_wall = record_of(1, 6);
    EXPECT_EQ(velkor_sew_curves(model), 0);
    EXPECT_NE(point_class(right_wall->start_point_id), point_class(left_wall->end_point_id));
    // The rejection line proves that the pair was examined and turned down, not merely missed.
    EXPECT_GE(lines_with("p-periodic face prej (1)"), 1);
    EXPECT_EQ(lines_with("p-periodic face (1)"), 0);
}

TEST_F(report_test, face_periodic_in_neither_direction_is_skipped)
{
    session->options.verbosity = 100;
    ASSERT_NE(prepare(nvtest::make_slot_square(context)), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    ASSERT_EQ(norvane_cad_face_set_surface_periodicity(face->cad_face, 0, 0, 0.0, 0.0), 0);
    EXPECT_EQ(velkor_sew_curves(model), 0);
    // This text begins both the acceptance and the rejection line, so zero means that no pair was
    // even tried, though the same model gives a rejection while its surface is periodic.
    EXPECT_EQ(lines_with("p-periodic face"), 0);
}

TEST_F(report_test, free_curves_joining_one_pair_of_points_are_sewn_unless_not_identifiable)
{
    for (bool required : {false, true}) {
        SCOPED_TRACE(required);
        preparation how;
        how.input_topology = true;
        // Prepared anew in each pass, so that the second does not start from the curves sewn in
        // the first.
        ASSERT_NE(prepare(nvtest::make_bowed_pair(context, false), how), nullptr);
        velkor_edge *left = record_of(1, 2), *right = record_of(2, 8);
        // The curves share their points before the sewing, so only the curves are left to join.
        ASSERT_EQ(point_class(left->start_point_id), point_class(right->start_point_id));
        // The flag on one of the two curves is enough to keep them apart, each then with its
        // single face.
        if (required) right->flags |= VELKOR_EDGE_REQUIRED;
        EXPECT_EQ(velkor_sew_curves(model), 0);
        EXPECT_EQ(curve_class(left) == curve_class(right), !required);
        EXPECT_EQ(curve_class(left)->live_face_count, required ? 1 : 2);
    }
}

}  // namespace
