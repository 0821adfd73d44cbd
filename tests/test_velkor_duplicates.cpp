// Duplicate faces (the topological test on the curves, the planar shortcut,
// the box test, the sampling) and faces hanging on non-manifold curves.
#include <gtest/gtest.h>

#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_surface.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "norvane/alloc.h"
#include "support/xyz_fixture.h"
#include "support/xyz_models.h"

namespace {

struct duplicate_test : nvtest::xyz_topology_test {
    velkor_face *face(int32_t number) const { return velkor_model_face(model, number - 1); }
    bool removed(int32_t number) const { return (face(number)->flags & VELKOR_FACE_REMOVED) != 0; }
    bool triangulated(int32_t number) const
    {
        const velkor_surface_analysis *a = face(number)->surface_analysis;
        return a && a->triangulation;
    }
    std::vector<int32_t> absorbed(int32_t number) const
    {
        const int_array *list = face(number)->absorbed_faces;
        return list ? std::vector<int32_t>(list->data, list->data + list->count) : std::vector<int32_t>{};
    }
    // The periodicity specifications name these CAD faces.
    void periodic_faces(std::initializer_list<int32_t> ids)
    {
        periodicity_free(model);
        model->periodicity = static_cast<periodicity_context *>(norvane_calloc(1, sizeof(periodicity_context)));
        ASSERT_NE(model->periodicity, nullptr);
        model->periodicity->periodic_face_ids = int_hash_new_default(5);
        ASSERT_NE(model->periodicity->periodic_face_ids, nullptr);
        for (int32_t id : ids) ASSERT_NE(int_hash_insert(model->periodicity->periodic_face_ids, id), 0);
    }
};

TEST_F(duplicate_test, a_planar_twin_is_removed_without_sampling)
{
    session->options.verbosity = 20;
    ASSERT_NE(sewn(nvtest::make_box_with_twin_face(context)), nullptr);
    inbox.messages.clear();
    EXPECT_EQ(velkor_remove_duplicate_faces(model), 0);
    // Face 6 comes first in the shared curves' face sets: it goes, face 7
    // keeps its number.
    EXPECT_TRUE(removed(6));
    EXPECT_FALSE(removed(7));
    EXPECT_EQ(absorbed(7), std::vector<int32_t>{6});
    EXPECT_EQ(messages_with_code(VELKOR_MSG_FACE_OPTIMIZED_OUT), 1);  // face 6 has one original id
    EXPECT_EQ(lines_with("The CAD face with id 6 was optimized out"), 1);
    EXPECT_EQ(model->stats.duplicate_faces_removed, 1);
    EXPECT_EQ(lines_with(" removing double face 6 "), 1);
    EXPECT_EQ(lines_with("Removed 1 duplicate faces"), 1);
    EXPECT_FALSE(triangulated(6));
    EXPECT_FALSE(triangulated(7));
    expect_closed(12);
}

TEST_F(duplicate_test, a_curved_twin_is_removed_by_sampling)
{
    ASSERT_NE(sewn(nvtest::make_twin_cylinder_patches(context)), nullptr);
    EXPECT_EQ(velkor_faces_both_planar(face(1), face(2)), 0);
    EXPECT_EQ(velkor_remove_duplicate_faces(model), 0);
    EXPECT_TRUE(removed(1));
    EXPECT_FALSE(removed(2));
    EXPECT_TRUE(triangulated(1));
    EXPECT_TRUE(triangulated(2));
    EXPECT_EQ(messages_with_code(VELKOR_MSG_FACE_OPTIMIZED_OUT), 1);
    EXPECT_EQ(counts().free_curves, 4);
}

TEST_F(duplicate_test, faces_on_one_boundary_apart_inside_are_kept_and_remembered)
{
    session->options.verbosity = 100;
    preparation how;
    how.input_topology = true;
    ASSERT_NE(prepare(nvtest::make_bump_over_square(context), how), nullptr);
    EXPECT_EQ(velkor_remove_duplicate_faces(model), 0);
    EXPECT_FALSE(removed(1));
    EXPECT_FALSE(removed(2));
    // Same boundary, same boxes: the samples of the bump are off the square.
    EXPECT_GE(lines_with(" No equality for point "), 1);
    EXPECT_TRUE(triangulated(1));
    EXPECT_TRUE(triangulated(2));
    const int32_t pair[2] = {2, 1};
    EXPECT_NE(pair_hash_find_unordered(model->compared_face_pairs, pair), 0);
    inbox.messages.clear();
    EXPECT_EQ(velkor_remove_duplicate_faces(model), 0);
    EXPECT_GE(lines_with(" face 1-2 not duplicate (seen)"), 1);
    EXPECT_EQ(lines_with("may be duplicate"), 0);
}

TEST_F(duplicate_test, faces_whose_boxes_differ_by_more_than_the_tolerance_are_kept_untriangulated)
{
    session->options.verbosity = 100;
    for (int corner = 0; corner < 2; ++corner) {
        SCOPED_TRACE(corner);
        inbox.messages.clear();
        preparation how;
        how.input_topology = true;
        ASSERT_NE(prepare(nvtest::make_bump_over_square(context), how), nullptr);
        // A box corner of face 2 moved by 1.01 s (t2 = s^2 here).
        double *moved = corner ? face(2)->box_max : face(2)->box_min;
        moved[2] += (corner ? 1.01 : -1.01) * sewing();
        EXPECT_EQ(velkor_remove_duplicate_faces(model), 0);
        EXPECT_FALSE(removed(1));
        EXPECT_FALSE(removed(2));
        EXPECT_EQ(lines_with(corner ? " face !eq max @1-2" : " face !eq min @1-2"), 1);
        EXPECT_FALSE(triangulated(1));
        EXPECT_FALSE(triangulated(2));
    }
}

TEST_F(duplicate_test, too_many_short_unshared_curves_make_no_candidate)
{
    session->options.verbosity = 100;
    struct cut_case {
        int32_t cuts;  // short curves of each face among its 8
        bool removed;
    };
    for (const cut_case &c : {cut_case{3, false}, cut_case{2, true}}) {
        SCOPED_TRACE(c.cuts);
        inbox.messages.clear();
        preparation how;
        how.input_topology = true;
        ASSERT_NE(prepare(nvtest::make_cut_square_pair(context, c.cuts), how), nullptr);
        EXPECT_EQ(velkor_remove_duplicate_faces(model), 0);
        EXPECT_EQ(removed(1), c.removed);
        const std::string counts_line = std::to_string(8 - c.cuts) + " " + std::to_string(c.cuts) + " 0 8|| " +
                                        std::to_string(8 - c.cuts) + " " + std::to_string(c.cuts) + " 0 8)";
        // A pair that is no candidate is looked at from each of its shared
        // curves; a removal ends it at the first.
        EXPECT_EQ(lines_with((c.removed ? " face 1-2 may be duplicate (" : " face 1-2 not duplicate : (") + counts_line),
                  c.removed ? 1 : 8 - c.cuts);
    }
}

TEST_F(duplicate_test, faces_of_periodicity_specifications)
{
    for (int both = 0; both < 2; ++both) {
        SCOPED_TRACE(both);
        session->options.verbosity = 20;
        inbox.messages.clear();
        ASSERT_NE(sewn(nvtest::make_box_with_twin_face(context)), nullptr);
        if (both) periodic_faces({6, 7});
        else periodic_faces({6});
        EXPECT_EQ(velkor_remove_duplicate_faces(model), 0);
        if (both) {
            // Neither goes, and the pair is examined again next time (from
            // each of the four curves they share).
            EXPECT_FALSE(removed(6));
            EXPECT_FALSE(removed(7));
            EXPECT_EQ(lines_with("may be duplicate"), 4);
            EXPECT_EQ(velkor_remove_duplicate_faces(model), 0);
            EXPECT_EQ(lines_with("may be duplicate"), 8);
        } else {
            // The face outside the specifications goes.
            EXPECT_FALSE(removed(6));
            EXPECT_TRUE(removed(7));
            EXPECT_EQ(absorbed(6), std::vector<int32_t>{7});
            EXPECT_EQ(lines_with(" removing double face bis 7 "), 1);
        }
    }
}

TEST_F(duplicate_test, a_chain_of_absorptions_passes_the_numbers_on)
{
    ASSERT_NE(prepare(nvtest::make_separate_box(context)), nullptr);
    ASSERT_EQ(velkor_face_absorb_duplicate(face(1), face(2)), 0);
    ASSERT_EQ(velkor_face_absorb_duplicate(face(3), face(2)), 0);
    ASSERT_EQ(velkor_face_absorb_duplicate(face(2), face(4)), 0);
    EXPECT_EQ(absorbed(4), (std::vector<int32_t>{2, 1, 3}));
    ASSERT_EQ(velkor_face_absorb_duplicate(face(4), face(5)), 0);
    EXPECT_EQ(absorbed(5), (std::vector<int32_t>{4, 2, 1, 3}));
}

TEST_F(duplicate_test, an_absorption_that_runs_out_of_memory_removes_nothing)
{
    ASSERT_NE(prepare(nvtest::make_separate_box(context)), nullptr);
    ASSERT_EQ(velkor_face_absorb_duplicate(face(1), face(2)), 0);
    ASSERT_EQ(velkor_face_absorb_duplicate(face(3), face(2)), 0);  // face 2's list full: 2 of 2
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(velkor_face_absorb_duplicate(face(4), face(2)), -5);
    norvane_alloc_test_reset();
    EXPECT_EQ(absorbed(2), (std::vector<int32_t>{1, 3}));

    // In the duplicate search: -5 and the face is not removed.  (A message
    // whose text cannot be allocated goes out as the fixed text instead.)
    int32_t refused = 0;
    ASSERT_NE(sewn(nvtest::make_box_with_twin_face(context)), nullptr);
    for (int64_t n = 1; n < 100; ++n) {
        norvane_alloc_test_fail_at(n, 0);
        const int status = velkor_remove_duplicate_faces(model);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) break;
        EXPECT_TRUE(status == 0 || status == -5);
        if (status == -5) {
            ++refused;
            EXPECT_FALSE(removed(6));
            EXPECT_FALSE(removed(7));
        }
        if (removed(6)) break;
    }
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(removed(6));
}

TEST_F(duplicate_test, every_allocation_failure_of_the_sampling_returns_minus_5_without_leak)
{
    nvtest::model_options coarse;  // fewer support vertices: a quicker run per failure
    coarse.size = 0.25;
    norvane_cad *cad = nvtest::make_twin_cylinder_patches(context, coarse);
    auto sew = [this] { ASSERT_EQ(velkor_process_xyz_topology(model), 0); };
    const int64_t failures = each_allocation_failure(
        cad, preparation{}, sew, [this] { return velkor_remove_duplicate_faces(model); },
        [this](int status, bool failed) {
            EXPECT_TRUE(status == 0 || (failed && status == -5)) << status;
            const int32_t pair[2] = {1, 2};
            if (status == -5) {
                EXPECT_FALSE(removed(1));
                EXPECT_EQ(pair_hash_find_unordered(model->compared_face_pairs, pair), 0);
            } else {
                // Only the messages may have lost their text.
                EXPECT_TRUE(removed(1));
            }
        });
    EXPECT_GT(failures, 5);
}

// ---- Non-manifold faces ----------------------------------------------------------------------

TEST_F(duplicate_test, a_fin_on_a_box_edge_is_removed_and_the_box_closed)
{
    session->options.verbosity = 10;
    ASSERT_NE(sewn(nvtest::make_box_with_fin(context)), nullptr);
    const nvtest::topology_counts before = counts();
    EXPECT_EQ(before.nonmanifold_curves, 1);
    EXPECT_EQ(before.free_curves, 3);
    inbox.messages.clear();
    EXPECT_EQ(velkor_remove_nonmanifold_faces(model), 0);
    EXPECT_TRUE(removed(7));
    for (int32_t f = 1; f <= 6; ++f) EXPECT_FALSE(removed(f)) << f;
    EXPECT_EQ(lines_with(" removing face 7 to make it manifold"), 1);
    EXPECT_EQ(messages_with_code(VELKOR_MSG_FACE_OPTIMIZED_OUT), 1);
    expect_closed(12);
}

TEST_F(duplicate_test, a_face_of_a_periodicity_specification_is_never_removed_as_non_manifold)
{
    ASSERT_NE(sewn(nvtest::make_box_with_fin(context)), nullptr);
    periodic_faces({7});
    EXPECT_EQ(velkor_remove_nonmanifold_faces(model), 0);
    EXPECT_FALSE(removed(7));
}

TEST_F(duplicate_test, a_long_manifold_curve_keeps_its_face)
{
    // The box twin sewn: the top face and its twin share the four top curves
    // with three faces each, and nothing else; every side has a manifold
    // curve.
    ASSERT_NE(sewn(nvtest::make_box_with_twin_face(context)), nullptr);
    EXPECT_EQ(velkor_remove_nonmanifold_faces(model), 0);
    // The top face goes first; its twin is then left with manifold curves.
    EXPECT_TRUE(removed(6));
    EXPECT_FALSE(removed(7));
    for (int32_t f = 1; f <= 5; ++f) EXPECT_FALSE(removed(f)) << f;
    EXPECT_EQ(counts().manifold_curves, 12);
}

}  // namespace
