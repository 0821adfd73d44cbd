// Identification of overlapping curves: records of two faces joining the
// same two points within s become one curve; a face never gets the merged
// curve twice.
#include <gtest/gtest.h>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "support/xyz_fixture.h"
#include "support/xyz_models.h"

namespace {

struct overlap_test : nvtest::xyz_topology_test {
    const velkor_curve_class *curve_class(const velkor_edge *edge) const
    {
        return velkor_curve_class_of(model, edge->curve_id);
    }
    // The bowed pair (or the lens) with points 2 and 3 identified as the
    // input gives them.
    velkor_model *bowed(bool lens)
    {
        preparation how;
        how.input_topology = true;
        return prepare(nvtest::make_bowed_pair(context, lens), how);
    }
};

TEST_F(overlap_test, two_curves_joining_the_same_points_within_s_become_one)
{
    ASSERT_NE(bowed(false), nullptr);
    const velkor_edge *left = record_of(1, 2), *right = record_of(2, 8);
    ASSERT_NE(curve_class(left), curve_class(right));
    EXPECT_EQ(velkor_correct_face_overlaps(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
    EXPECT_EQ(curve_class(left), curve_class(right));
    EXPECT_EQ(curve_class(left)->live_face_count, 2);
    EXPECT_EQ(curve_class(left)->flags, VELKOR_CLASS_PROCESSED);  // 6, its done bit cleared
    EXPECT_EQ(counts().free_curves, 6);
}

TEST_F(overlap_test, a_third_curve_on_a_face_already_reached_stops_the_merging)
{
    session->options.verbosity = 100;
    ASSERT_NE(bowed(true), nullptr);
    const velkor_edge *left = record_of(1, 2), *straight = record_of(2, 8), *arc = record_of(2, 9);
    EXPECT_EQ(velkor_correct_face_overlaps(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
    // The closer candidate (the straight edge, on top of edge 2) is merged;
    // the arc is on the same face: the merging stops before it.
    EXPECT_EQ(curve_class(left), curve_class(straight));
    EXPECT_NE(curve_class(left), curve_class(arc));
    EXPECT_EQ(curve_class(left)->flags, VELKOR_CLASS_PROCESSED_REJECTED);  // 5, its done bit cleared
    EXPECT_EQ(curve_class(arc)->live_face_count, 1);
    EXPECT_GE(lines_with("checking face overlap2 for 1-2"), 1);
}

TEST_F(overlap_test, a_closing_edge_candidate_stops_the_merging)
{
    ASSERT_NE(bowed(false), nullptr);
    velkor_edge *left = record_of(1, 2), *right = record_of(2, 8);
    right->flags |= VELKOR_EDGE_CLOSING;
    EXPECT_EQ(velkor_correct_face_overlaps(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
    EXPECT_NE(curve_class(left), curve_class(right));
    EXPECT_EQ(curve_class(left)->flags, VELKOR_CLASS_PROCESSED_REJECTED);
}

TEST_F(overlap_test, a_candidate_not_identifiable_is_left_and_the_merging_goes_on)
{
    ASSERT_NE(bowed(false), nullptr);
    velkor_edge *left = record_of(1, 2), *right = record_of(2, 8);
    right->flags |= VELKOR_EDGE_REQUIRED;  // required entities are respected
    EXPECT_EQ(velkor_correct_face_overlaps(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
    EXPECT_NE(curve_class(left), curve_class(right));
    EXPECT_EQ(curve_class(left)->flags, VELKOR_CLASS_PROCESSED);
}

TEST_F(overlap_test, marks_keep_a_curve_from_being_treated_again)
{
    ASSERT_NE(bowed(false), nullptr);
    velkor_curve_class *left = velkor_curve_class_of(model, record_of(1, 2)->curve_id);
    velkor_curve_class *right = velkor_curve_class_of(model, record_of(2, 8)->curve_id);
    left->flags = right->flags = VELKOR_CLASS_PROCESSED;  // treated by an earlier call
    EXPECT_EQ(velkor_correct_face_overlaps(model, VELKOR_CLASS_PROCESSED_REJECTED | VELKOR_CLASS_PROCESSED), 0);
    EXPECT_NE(curve_class(record_of(1, 2)), curve_class(record_of(2, 8)));
    right->flags = VELKOR_CLASS_RETRY;  // asks for a retry
    EXPECT_EQ(velkor_correct_face_overlaps(model, VELKOR_CLASS_PROCESSED_REJECTED | VELKOR_CLASS_PROCESSED), 0);
    EXPECT_EQ(curve_class(record_of(1, 2)), curve_class(record_of(2, 8)));
}

TEST_F(overlap_test, nothing_without_process_3d_topology)
{
    ASSERT_NE(bowed(false), nullptr);
    option("process_3d_topology", "0");
    EXPECT_EQ(velkor_correct_face_overlaps(model, 0), 0);
    EXPECT_NE(curve_class(record_of(1, 2)), curve_class(record_of(2, 8)));
}

TEST_F(overlap_test, every_allocation_failure_returns_minus_5_without_leak)
{
    norvane_cad *cad = nvtest::make_separate_box(context);
    // The box with its corners identified: 24 curves that overlap in pairs.
    auto identify = [this] { ASSERT_EQ(velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED), 0); };
    const int64_t failures = each_allocation_failure(
        cad, preparation{}, identify,
        [this] { return velkor_correct_face_overlaps(model, VELKOR_CLASS_PROCESSED_REJECTED); },
        [this](int status, bool failed) {
            EXPECT_EQ(status, failed ? -5 : 0);
            if (!failed) {
                EXPECT_EQ(counts().manifold_curves, 12);
            }
        });
    EXPECT_GT(failures, 2);
}

}  // namespace
