// The merging of degenerated curves that meet end to end ("Ensuring strong
// CAD coherency..."): two pieces of a sphere's pole become one record again,
// with the classes and the entity table following; pairs with a required
// discretization or a required joint end stay apart.
#include <gtest/gtest.h>

#include <string>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/edit/velkor_edit.h"
#include "norvane/cad.h"
#include "support/velkor_records.h"
#include "support/xyz_fixture.h"

namespace {

struct degenerated_merge_test : nvtest::xyz_topology_test {
    velkor_face *face() const { return velkor_model_face(model, 0); }
    int32_t degenerated_records() const
    {
        int32_t n = 0;
        for (int32_t i = 0; i < face()->edge_count; ++i) {
            const velkor_edge *e = velkor_face_edge(face(), i);
            if (velkor_edge_live(e) && (e->flags & VELKOR_EDGE_DEGENERATED)) ++n;
        }
        return n;
    }
    // The sphere prepared, the first record along its pole line v = -pi/2
    // (a closing edge of the UV stage, marked degenerated as the report to
    // XYZ marks it) cut in two halves: the first half and the second,
    // appended to the face.  As the marking does, the ends of each half
    // become one point class, the pole's.
    bool split_pole(velkor_edge **first, velkor_edge **second, norvane_cad *sphere = nullptr)
    {
        option("verbose", "10");
        if (!prepare(sphere ? sphere : nvtest::make_sphere(context))) return false;
        velkor_edge *pole = nullptr;
        for (int32_t i = 0; i < face()->edge_count && !pole; ++i) {
            velkor_edge *e = velkor_face_edge(face(), i);
            if (velkor_edge_live(e) && (e->flags & VELKOR_EDGE_DEGENERATE_SIDE_CLOSING) && e->last > e->first &&
                e->points[e->first].uv[1] < 0)
                pole = e;
        }
        if (!pole) return false;
        pole->flags |= VELKOR_EDGE_DEGENERATED;
        const int32_t middle = (pole->first + pole->last) / 2;
        velkor_edge *half = velkor_split_curve(pole, middle, 0, 0.5, 0, 0);
        if (!half || velkor_face_append_edge(face(), half) != 0) return false;
        half->flags |= VELKOR_EDGE_DEGENERATED;
        if (velkor_merge_point_classes(model, pole->start_point_id, pole->end_point_id) < 0 ||
            velkor_merge_point_classes(model, half->start_point_id, half->end_point_id) < 0)
            return false;
        *first = pole;
        *second = half;
        return true;
    }
    // Every live record of the face is listed at both its ends' uv-point
    // classes, and every listed id names a live record with an end there.
    void expect_uv_lists_follow_the_records() const
    {
        for (int32_t i = 0; i < face()->edge_count; ++i) {
            const velkor_edge *e = velkor_face_edge(face(), i);
            if (!velkor_edge_live(e)) continue;
            for (int32_t uv : {e->start_uv_id, e->end_uv_id}) {
                const velkor_uv_point_class *c = velkor_uv_point_class_of(face(), uv);
                ASSERT_NE(c, nullptr);
                int32_t listed = 0;
                for (int32_t k = 0; k < c->edges->count; ++k) listed += c->edges->data[k] == e->curve_id;
                EXPECT_GE(listed, 1) << "record " << e->curve_id;
            }
        }
        for (int32_t uv = 1; uv <= face()->uv_point_class_count; ++uv) {
            const velkor_uv_point_class *c = velkor_uv_point_class_of(face(), uv);
            if (!c || c->id != uv) continue;
            for (int32_t k = 0; k < c->edges->count; ++k) {
                const velkor_edge *e = velkor_edge_of(model, c->edges->data[k]);
                if (!velkor_edge_live(e)) continue;
                const velkor_uv_point_class *s = velkor_uv_point_class_of(face(), e->start_uv_id);
                const velkor_uv_point_class *t = velkor_uv_point_class_of(face(), e->end_uv_id);
                EXPECT_TRUE(s == c || t == c) << "record " << e->curve_id << " listed at uv class " << uv;
            }
        }
    }
};

TEST_F(degenerated_merge_test, two_pole_pieces_become_one_record)
{
    velkor_edge *first = nullptr, *second = nullptr;
    ASSERT_TRUE(split_pole(&first, &second));
    const int32_t before = degenerated_records();
    const int32_t records = face()->edge_count;
    const int32_t id = first->curve_id, dropped = second->curve_id;
    const int32_t points = (first->last - first->first + 1) + (second->last - second->first + 1);
    EXPECT_EQ(velkor_merge_degenerated_curves(model), 0);
    EXPECT_EQ(degenerated_records(), before - 1);
    EXPECT_EQ(face()->edge_count, records - 1);
    EXPECT_EQ(lines_with(" Merging degenerated curves @1 \n"), 1);
    const velkor_edge *joined = velkor_edge_of(model, id);
    ASSERT_NE(joined, nullptr);
    EXPECT_NE(joined->flags & VELKOR_EDGE_DEGENERATED, 0u);
    EXPECT_EQ(joined->last - joined->first + 1, points);
    EXPECT_EQ(velkor_edge_of(model, dropped), nullptr);
    const velkor_point_class *pole = velkor_point_class_of(model, joined->start_point_id);
    ASSERT_NE(pole, nullptr);
    EXPECT_EQ(velkor_point_class_of(model, joined->end_point_id), pole);
    EXPECT_NE(int_hash_find(pole->curves, id), 0);
    EXPECT_EQ(int_hash_find(pole->curves, dropped), 0);
    expect_uv_lists_follow_the_records();
}

TEST_F(degenerated_merge_test, pieces_that_may_not_be_joined_stay_apart)
{
    struct refusal {
        const char *name;
        uint32_t first_flags, second_flags;
    };
    const refusal cases[] = {
        {"required discretization", VELKOR_EDGE_REQUIRED_DISCRETIZATION, 0},
        {"required discretization on the second", 0, VELKOR_EDGE_REQUIRED_DISCRETIZATION},
        {"required joint ends", VELKOR_EDGE_START_REQUIRED | VELKOR_EDGE_END_REQUIRED, 0},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        velkor_edge *first = nullptr, *second = nullptr;
        ASSERT_TRUE(split_pole(&first, &second));
        first->flags |= c.first_flags;
        second->flags |= c.second_flags;
        const int32_t before = degenerated_records();
        EXPECT_EQ(velkor_merge_degenerated_curves(model), 0);
        EXPECT_EQ(degenerated_records(), before);
        EXPECT_NE(first->cad_edge, nullptr);
        EXPECT_NE(second->cad_edge, nullptr);
        expect_uv_lists_follow_the_records();
        velkor_model_delete(model);
        session->model = model = nullptr;
    }
}

// Through the driver each pole line is one closing record: the seam, seen
// twice by the face, is resolved as a curve cycle in the UV stage, and the
// closing runs along the period lines.  Each pole record meets those seam
// records at both ends, which are no degenerated curves: nothing is merged.
TEST_F(degenerated_merge_test, pole_pieces_that_meet_a_seam_stay_through_the_driver)
{
    option("verbose", "10");
    session->cad = nvtest::make_sphere(context);
    session->progress_max = 0;
    ASSERT_EQ(velkor_run(session), 0);
    model = session->model;
    EXPECT_EQ(degenerated_records(), 2);
    for (int32_t i = 0; i < face()->edge_count; ++i) {
        const velkor_edge *e = velkor_face_edge(face(), i);
        if (!velkor_edge_live(e) || !(e->flags & VELKOR_EDGE_DEGENERATED)) continue;
        for (int32_t uv : {e->start_uv_id, e->end_uv_id}) {
            const velkor_uv_point_class *c = velkor_uv_point_class_of(face(), uv);
            ASSERT_NE(c, nullptr);
            int32_t seams = 0;
            for (int32_t k = 0; k < c->edges->count; ++k) {
                const velkor_edge *other = velkor_edge_of(model, c->edges->data[k]);
                if (velkor_edge_live(other) && other != e) {
                    EXPECT_EQ(other->flags & VELKOR_EDGE_DEGENERATED, 0u);
                    ++seams;
                }
            }
            EXPECT_GE(seams, 1) << "record " << e->curve_id;
        }
    }
    EXPECT_EQ(lines_with(" Merging degenerated curves"), 0);
    EXPECT_EQ(lines_with("Ensuring strong CAD coherency...\n"), 1);
    norvane_cad *out = velkor_get_cad(session);
    ASSERT_NE(out, nullptr);
    norvane_cad_delete(out);
}

// Pieces of a pole line whose joint a seam also reaches: the joint has two
// partners for each piece, and the pieces stay apart.
TEST_F(degenerated_merge_test, pole_pieces_whose_joint_a_seam_reaches_stay_apart)
{
    velkor_edge *first = nullptr, *second = nullptr;
    ASSERT_TRUE(split_pole(&first, &second));
    // The seam record that starts where the first piece starts (on the
    // period line u = umin) is made to reach the joint too: the joint's uv
    // class is merged with that of the seam's start.  The joint then holds
    // the two pieces and the seam.
    velkor_edge *seam = nullptr;
    for (int32_t i = 0; i < face()->edge_count && !seam; ++i) {
        velkor_edge *e = velkor_face_edge(face(), i);
        if (velkor_edge_live(e) && e != first && e != second && !(e->flags & VELKOR_EDGE_DEGENERATED) &&
            velkor_uv_point_class_of(face(), e->start_uv_id) == velkor_uv_point_class_of(face(), first->start_uv_id))
            seam = e;
    }
    ASSERT_NE(seam, nullptr);
    ASSERT_GT(velkor_merge_uv_point_classes(face(), seam->start_uv_id, first->end_uv_id), -1);
    ASSERT_EQ(velkor_uv_point_class_of(face(), seam->start_uv_id), velkor_uv_point_class_of(face(), first->end_uv_id));
    const int32_t before = degenerated_records();
    EXPECT_EQ(velkor_merge_degenerated_curves(model), 0);
    EXPECT_EQ(degenerated_records(), before);
    EXPECT_EQ(lines_with(" Merging degenerated curves"), 0);
    EXPECT_NE(first->cad_edge, nullptr);
    EXPECT_NE(second->cad_edge, nullptr);
}

TEST_F(degenerated_merge_test, every_allocation_failure_leaves_the_face_whole_and_leaks_nothing)
{
    norvane_cad *sphere = nvtest::make_sphere(context);
    ASSERT_NE(sphere, nullptr);
    int64_t failures = 0;
    for (int64_t n = 1; n < 100000; ++n, ++failures) {
        velkor_edge *first = nullptr, *second = nullptr;
        const int64_t live = norvane_alloc_test_live_blocks();
        ASSERT_TRUE(split_pole(&first, &second, sphere));
        const int32_t before = degenerated_records();
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        EXPECT_EQ(velkor_merge_degenerated_curves(model), 0);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        const int32_t after = degenerated_records();
        EXPECT_TRUE(after == before || after == before - 1);
        expect_uv_lists_follow_the_records();
        velkor_model_delete(model);
        session->model = model = nullptr;
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        if (!failed) break;
    }
    EXPECT_GT(failures, 0);
    norvane_cad_delete(sphere);
}

}  // namespace
