// The conformation of every face to its input 2D topology, the step the
// driver runs in place of the UV stage when `process_2d_topology` is off.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/uv/velkor_uv.h"
#include "suite/alloc_testing.h"
#include "support/velkor_records.h"

namespace {

// The input 2D topology is discarded by default: these tests respect it
// unless they say otherwise.
struct import_2d_test : nvtest::velkor_records_test {
    void SetUp() override
    {
        velkor_records_test::SetUp();
        ASSERT_EQ(velkor_set_option(session, "discard_input_2d_topology", "0"), 0);
    }
    // The distinct uv-point classes of the loop ends of face f (0-based).
    int32_t end_classes(int32_t f) const
    {
        const velkor_face *face = velkor_model_face(model, f);
        std::set<const velkor_uv_point_class *> classes;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (!edge || (edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_INTERNAL_POINT))) continue;
            classes.insert(velkor_uv_point_class_of(face, edge->start_uv_id));
            classes.insert(velkor_uv_point_class_of(face, edge->end_uv_id));
        }
        return static_cast<int32_t>(classes.size());
    }
    // The distinct uv extremity ids the input gives face f's handles.
    int32_t input_uv_vertices(int32_t f) const
    {
        norvane_cad_face *host = nullptr;
        int32_t edges = 0;
        EXPECT_EQ(norvane_cad_get_face(model->cad, f + 1, &host), 0);
        EXPECT_EQ(norvane_cad_face_get_edge_count(host, &edges), 0);
        std::set<int32_t> ids;
        for (int32_t e = 1; e <= edges; ++e) {
            norvane_cad_edge *edge = nullptr;
            int32_t a = 0, b = 0;
            EXPECT_EQ(norvane_cad_face_get_edge(host, e, &edge), 0);
            EXPECT_EQ(norvane_cad_edge_get_uv_extremities(edge, &a, &b), 0);
            ids.insert(a);
            ids.insert(b);
        }
        return static_cast<int32_t>(ids.size());
    }
    int32_t error_lines() const
    {
        int32_t n = 0;
        for (const nvtest::received_message &m : inbox.messages)
            if (m.code == VELKOR_MSG_ERROR && m.text.rfind(" unable to import 2d topology @", 0) == 0) ++n;
        return n;
    }
};

TEST_F(import_2d_test, the_driver_table_conforms_the_faces_in_place_of_the_uv_stage)
{
    EXPECT_EQ(velkor_default_steps.import_2d_topology, &velkor_import_2d_topology);
}

// Each face's loop ends come out as the input's uv vertices say; with
// `discard_input_2d_topology` the step changes nothing.
TEST_F(import_2d_test, faces_follow_their_input_uv_vertices_unless_it_is_discarded)
{
    for (const char *name : {"unit_square", "two_squares", "box", "cylinder", "square_with_hole", "l_shape"}) {
        for (const bool discard : {false, true}) {
            SCOPED_TRACE(std::string(name) + (discard ? " discarded" : " respected"));
            ASSERT_EQ(velkor_set_option(session, "discard_input_2d_topology", discard ? "1" : "0"), 0);
            ASSERT_NE(import_model(name), nullptr);
            std::vector<int32_t> before;
            for (int32_t f = 0; f < model->face_count; ++f) before.push_back(end_classes(f));
            inbox.messages.clear();
            EXPECT_EQ(velkor_import_2d_topology(model), 0);
            EXPECT_EQ(error_lines(), 0);
            for (int32_t f = 0; f < model->face_count; ++f) {
                if (discard) EXPECT_EQ(end_classes(f), before[static_cast<size_t>(f)]) << "face " << f + 1;
                else EXPECT_EQ(end_classes(f), input_uv_vertices(f)) << "face " << f + 1;
            }
        }
    }
}

TEST_F(import_2d_test, a_removed_face_is_left_as_it_is)
{
    ASSERT_NE(import_model("two_squares"), nullptr);
    velkor_model_face(model, 0)->flags |= VELKOR_FACE_REMOVED;
    const int32_t before = end_classes(0);
    EXPECT_EQ(velkor_import_2d_topology(model), 0);
    EXPECT_EQ(end_classes(0), before);
    EXPECT_EQ(end_classes(1), input_uv_vertices(1));
}

// A face that runs out of memory is reported with the error line and the
// step ends with -5 (the failure is not dropped); nothing leaks.
TEST_F(import_2d_test, every_allocation_failure_is_reported_and_ends_the_step_with_minus_5)
{
    norvane_cad *box = nvtest::make_box(context);
    ASSERT_NE(box, nullptr);
    int64_t met = 0;
    for (int64_t n = 1; n < 10000; ++n) {
        const int64_t live = norvane_alloc_test_live_blocks();
        ASSERT_NE(import_cad(box), nullptr);
        inbox.messages.clear();
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = velkor_import_2d_topology(model);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (failed) {
            EXPECT_EQ(status, -5) << "allocation " << n;
            EXPECT_EQ(error_lines(), 1) << "allocation " << n;
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(error_lines(), 0);
        }
        velkor_model_delete(model);
        session->model = model = nullptr;
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << "allocation " << n;
        if (!failed) break;
        ++met;
    }
    EXPECT_GT(met, 0);
}

}  // namespace
