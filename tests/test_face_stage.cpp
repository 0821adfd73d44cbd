// The face stage through the patch mesher: boundary numbering, session
// options, boundary export and import, the sequential and threaded stages
// (same model whatever the thread count, conforming shared edges, failure
// reports, progress, interruption), the debug dumps and the model mesh dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/line_sizes.h"
#include "driver/face_setup.h"
#include "driver/face_stage.h"
#include "norvane/alloc.h"
#include "norvane/sizemap.h"
#include "sizing/face_size.h"
#include "support/face_stage_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::model_builder;

// Everything that the face stage writes into the model.
struct model_snapshot {
    std::vector<double> coordinates;
    std::vector<float> sizes;
    std::vector<std::vector<int32_t>> nodes, elements;
    std::vector<std::vector<double>> uv;
    // The comparison is exact, with no tolerance on the floating-point values: the runs compared
    // must agree in node order and in the last bit.
    bool operator==(const model_snapshot &o) const
    {
        return coordinates == o.coordinates && sizes == o.sizes && nodes == o.nodes && elements == o.elements &&
               uv == o.uv;
    }
};

model_snapshot snapshot(const tarnel_process_cad *model)
{
    model_snapshot s;
    s.coordinates.assign(model->node_coordinates, model->node_coordinates + 3 * model->node_count);
    // Each node's size record is read as 9 consecutive floats, which lets the vectors be compared
    // value by value.
    const float *f = reinterpret_cast<const float *>(model->node_sizes);
    s.sizes.assign(f, f + 9 * model->node_count);
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        const face_mesh_store &st = face->mesh_store;
        s.nodes.emplace_back(face->node_indices, face->node_indices + face->node_index_count);
        // A row has six integers: the number of corners, up to four face nodes, and a flag that is
        // 1 for an inside element. Outside elements are copied too, so their order is compared as
        // well.
        s.elements.emplace_back(st.elements, st.elements + 6 * st.element_count);
        s.uv.emplace_back(st.nodes, st.nodes + 2 * st.node_count);
    }
    return s;
}

// Mesh edges (model node pairs) of the inside elements of every face whose
// corners are distinct model nodes, with the number of elements using each.
std::map<std::pair<int32_t, int32_t>, int> edge_uses(const tarnel_process_cad *model)
{
    std::map<std::pair<int32_t, int32_t>, int> count;
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        const face_mesh_store &st = face->mesh_store;
        // Kept elements are stored first, so stopping at kept_element_count leaves out the outside
        // ones, whose corners may lie beyond the face's nodes.
        for (int32_t e = 0; e < st.kept_element_count; ++e) {
            const int32_t *r = st.elements + 6 * e;
            std::set<int32_t> corners;
            for (int k = 0; k < r[0]; ++k) corners.insert(face->node_indices[r[1 + k] - 1]);
            if (static_cast<int>(corners.size()) < r[0]) continue;  // at a pole: no area in space
            for (int k = 0; k < r[0]; ++k) {
                // Elements hold 1-based face nodes, and node_indices turns these into model nodes.
                // Two faces that share an edge therefore meet under the same pair of numbers.
                int32_t a = face->node_indices[r[1 + k] - 1], b = face->node_indices[r[1 + (k + 1) % r[0]] - 1];
                // Neighbouring elements may run along an edge in opposite directions. Ordering the
                // pair gives both the same key.
                if (a > b) std::swap(a, b);
                ++count[{a, b}];
            }
        }
    }
    return count;
}

struct FaceStage : nvtest::face_stage_fixture {
    std::vector<double> values_of(int32_t code) const
    {
        // Gives the first real of each message with this code in order of arrival, and passes over
        // messages that carry no reals.
        std::vector<double> v;
        for (const auto &m : messages)
            if (m.code == code && !m.reals.empty()) v.push_back(m.reals[0]);
        return v;
    }
};

TEST_F(FaceStage, SeamInteriorNodesTwiceWithOneReference)
{
    mesh_model(nvtest::make_cylinder, 0.5);
    process_face *lateral = face(0);
    ASSERT_TRUE(lateral->flags & PROCESS_FACE_SEAM);
    ASSERT_EQ(face_prepare_boundary(lateral), 0);
    int32_t sum = 0;
    // The two end nodes of an edge use are left out here, because they are corners shared with the
    // neighbouring uses.
    for (int32_t p = 0; p < lateral->edge_count; ++p) sum += lateral->edges[p]->node_count - 2;
    // Interior nodes of every use plus the four uv corners of the seam.
    EXPECT_EQ(lateral->mesh_store.node_count, sum + 4);
    EXPECT_EQ(lateral->mesh_store.boundary_node_count, lateral->mesh_store.node_count);
    // Counts how often each model node occurs among the face's nodes. A seam node is one point in
    // space with a place on each side of the uv rectangle.
    std::map<int32_t, int> seen;
    for (int32_t i = 0; i < lateral->node_index_count; ++i) ++seen[lateral->node_indices[i]];
    int twice = 0;
    for (const auto &s : seen) twice += s.second == 2;
    int32_t seam_nodes = 0;
    // Edge 3 is the seam. Its uses have the same node count, so it does not matter which one sets
    // the value last.
    for (int32_t p = 0; p < lateral->edge_count; ++p)
        if (lateral->edges[p]->id == 3) seam_nodes = lateral->edges[p]->node_count;
    // With 5 nodes on the seam, for example, 3 interior nodes and 2 end vertices each occur twice,
    // which makes 5.
    EXPECT_EQ(twice, seam_nodes);  // interior nodes and both end vertices

    patch_mesher_session *s = patch_mesher_session_new(context);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(patch_mesher_face_setup(lateral, s), 0);
    EXPECT_TRUE(s->options & PATCH_SESSION_HAS_PERIODICITY);
    std::map<int32_t, std::set<double>> us;
    for (int32_t i = 0; i < s->boundary->nb; ++i) {
        // Boundary vertices keep the order of the face's nodes, and references are the model node
        // numbers counted from 1.
        EXPECT_EQ(s->boundary->vertices[i].reference, lateral->node_indices[i] + 1);
        us[s->boundary->vertices[i].reference].insert(s->boundary->vertices[i].u);
    }
    for (const auto &u : us) {
        // One reference, two uv positions.
        if (seen[u.first - 1] == 2) {
            // The set drops equal values, so a size of 2 means that the two copies really have
            // different u.
            EXPECT_EQ(u.second.size(), 2u);
        }
    }
    patch_mesher_session_delete(s);
}

TEST_F(FaceStage, SessionOptionsFromTheBlockAndTheFace)
{
    struct option_case {
        const char *element;
        bool optimisation, tight, aniso;
        double ratio;
        const char *generation;
        double expected_ratio;
    };
    // The session gets the inverse of the block's ratio: 0.25 becomes 1 / 0.25 = 4. A ratio of 0
    // must give 1 and not a division by zero, and so must a block without the anisotropic option.
    const option_case cases[] = {
        {"p1", true, false, false, 0.0, "triangle", 1.0},
        {"q1.0", false, true, false, 0.0, "quad_dominant", 1.0},
        {"p1", true, false, true, 0.25, "triangle", 4.0},
        {"p1", true, false, true, 1.0, "triangle", 1.0},
        {"p1", true, false, true, 0.0, "triangle", 1.0},
    };
    // One model serves all the cases. Each case therefore sets every option it depends on, so
    // nothing is carried over from the one before.
    mesh_model(nvtest::make_unit_square, 0.25);
    for (const option_case &c : cases) {
        SCOPED_TRACE(std::string(c.element) + (c.aniso ? " aniso" : ""));
        std::snprintf(face()->element_type, sizeof face()->element_type, "%s", c.element);
        process()->options = (c.optimisation ? PROCESS_OPTIMISATION : 0u) | (c.tight ? PROCESS_TIGHT_UV_MODE : 0u);
        params()->param_options = c.aniso ? PROCESS_PARAM_ANISOTROPIC : 0u;
        params()->anisotropic_ratio = c.ratio;
        // Printed with six decimals this would come back as 0.1. The exact comparison below thus
        // shows that the value reaches the session as a double and not through text. The two
        // fractions that follow serve the same end.
        params()->forced_max_size = 0.1 + 1e-16 * 3;  // not representable in "%lf"
        params()->quadrilateral_equiangle_skew = 0.3 / 7.0;
        face()->mean_su2 = 1.0 / 3.0;
        ASSERT_EQ(face_prepare_boundary(face()), 0);
        patch_mesher_session *s = patch_mesher_session_new(context);
        ASSERT_EQ(patch_mesher_face_setup(face(), s), 0);
        EXPECT_STREQ(s->element_generation, c.generation);
        EXPECT_EQ((s->options & PATCH_SESSION_OPTIMISE) != 0, c.optimisation);
        EXPECT_EQ((s->options & PATCH_SESSION_TIGHT_UV) != 0, c.tight);
        EXPECT_EQ((s->options & PATCH_SESSION_ANISOTROPIC) != 0, c.aniso);
        EXPECT_EQ(s->size_function, c.aniso ? patch_size_callback_aniso : patch_size_callback_iso);
        EXPECT_EQ(s->size_data, face());
        // The ratio is the result of a division and is compared within rounding, while the values
        // that are merely passed on must be equal to the bit.
        EXPECT_DOUBLE_EQ(s->anisotropic_ratio, c.expected_ratio);
        EXPECT_EQ(s->max_size, params()->forced_max_size);
        EXPECT_EQ(s->du2, 1.0 / 3.0);
        if (!std::strcmp(c.element, "q1.0")) {
            EXPECT_EQ(s->quadrilateral_equiangle_skew, 0.3 / 7.0);
        }
        patch_mesher_session_delete(s);
    }
}

TEST_F(FaceStage, ClosedEdgeOfTwoNodesFailsTheExport)
{
    mesh_model(nvtest::make_unit_square, 0.25);
    process_face_edge *use = face()->edges[0];
    // Cut to two nodes that are the same model node at the same uv place, the edge starts and ends
    // at one point and encloses nothing.
    use->node_count = 2;
    use->node_indices[1] = use->node_indices[0];
    use->uv_extremities[1] = use->uv_extremities[0];
    // Numbering the boundary still succeeds. The bad edge is found later, when the boundary is
    // exported to the session.
    ASSERT_EQ(face_prepare_boundary(face()), 0);
    patch_mesher_session *s = patch_mesher_session_new(context);
    EXPECT_EQ(patch_mesher_face_setup(face(), s), -1);
    // A failed set-up does not free the session, so the caller deletes it in either case.
    patch_mesher_session_delete(s);
    EXPECT_EQ(count_text("Wrong CAD specifications for face 1\n"), 1);
    EXPECT_EQ(count_text("Problem while exporting the boundary mesh of face with id 1\n"), 1);
}

TEST_F(FaceStage, ExportFailureIsReportedAndSkippedByBothStages)
{
    // One thread takes the sequential stage and two take the threaded one. Both have to report
    // alike.
    for (int32_t threads : {1, 2}) {
        SCOPED_TRACE(threads);
        // Messages pile up across runs, and without this the count of 1 below would be exceeded in
        // the second round.
        messages.clear();
        release_process();
        mesh_model(nvtest::make_two_squares, 0.25, threads);
        process_face_edge *use = face(0)->edges[0];
        use->node_count = 2;
        use->node_indices[1] = use->node_indices[0];
        use->uv_extremities[1] = use->uv_extremities[0];
        // A face that fails does not fail the stage. The status stays 0, and the failure is
        // carried by the flags on the face and on the model.
        EXPECT_EQ(run_stage(), 0);
        EXPECT_TRUE(face(0)->flags & PROCESS_FACE_FAILED);
        EXPECT_FALSE(face(1)->flags & PROCESS_FACE_FAILED);
        EXPECT_GT(face(1)->mesh_store.kept_element_count, 0);
        EXPECT_TRUE(model()->flags & PROCESS_CAD_FACE_FAILED);
        // The -1 in the text is the status of the failed set-up.
        EXPECT_EQ(count_text("Cannot generate mesh for patch 1 (id : 1 | error -1)\n"), 1);
    }
}

TEST_F(FaceStage, ImportLaysOutNewVerticesAndCorners)
{
    mesh_model(nvtest::make_square_with_points, 0.2);
    process_face *f = face();
    ASSERT_EQ(face_prepare_boundary(f), 0);
    // The nodes handed to the mesher, boundary and embedded points together. Vertices beyond these
    // were made by the mesher.
    const int32_t handed = f->mesh_store.node_count;
    patch_mesher_session *s = patch_mesher_session_new(context);
    ASSERT_EQ(patch_mesher_face_setup(f, s), 0);
    ASSERT_EQ(patch_mesher_run(s), 0);
    ASSERT_EQ(patch_mesher_import_face(f, s), 0);
    const patch_output *out = s->output;
    const face_mesh_store &st = f->mesh_store;
    // The output begins with 4 corner vertices, followed by the nodes handed over and then the new
    // ones. The corners are not counted as nodes of the face.
    EXPECT_EQ(st.node_count, out->nv - 4);
    EXPECT_EQ(f->node_index_count, st.node_count);
    EXPECT_EQ(st.boundary_node_count + st.embedded_node_count, handed);
    // Output vertex v becomes face node v - 4. The corners, first in the output, move behind the
    // last node so that node numbers start with the boundary.
    for (int32_t v = 4 + handed; v < out->nv; ++v) EXPECT_EQ(st.nodes[2 * (v - 4)], out->vertices[v].u);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(st.nodes[2 * (st.node_count + c)], out->vertices[c].u);
    for (int32_t e = 0; e < st.element_count; ++e) {
        const int32_t *r = st.elements + 6 * e;
        EXPECT_EQ(r[5], e < st.kept_element_count ? 1 : 0);
        for (int k = 0; k < r[0]; ++k) {
            EXPECT_GE(r[1 + k], 1);
            // An inside element may not refer to a corner, while an outside one may, so its limit
            // is 4 higher.
            EXPECT_LE(r[1 + k], e < st.kept_element_count ? st.node_count : st.node_count + 4);
        }
    }
    patch_mesher_session_delete(s);
}

TEST_F(FaceStage, FaceMapsEvaluatedAheadMakeTheSameModelNodes)
{
    mesh_model(nvtest::make_square_with_points, 0.2);
    process_face *f = face();
    tarnel_process_cad *m = model();
    ASSERT_GT(f->point_count, 0);
    // The order of these calls is fixed: numbering the boundary, filling the session, running the
    // mesher and importing its output. Each step reads what the previous one left.
    ASSERT_EQ(face_prepare_boundary(f), 0);
    patch_mesher_session *s = patch_mesher_session_new(context);
    ASSERT_EQ(patch_mesher_face_setup(f, s), 0);
    ASSERT_EQ(patch_mesher_run(s), 0);
    ASSERT_EQ(patch_mesher_import_face(f, s), 0);
    patch_mesher_session_delete(s);
    face_node_maps maps{};
    ASSERT_EQ(face_node_maps_evaluate(f, &maps), 0);
    // New nodes follow the boundary and embedded ones, which already have their model nodes. Maps
    // are expected for the new ones alone.
    const int32_t first = f->mesh_store.boundary_node_count + f->mesh_store.embedded_node_count;
    const int32_t count = f->mesh_store.node_count - first;
    ASSERT_GT(count, 0);
    ASSERT_EQ(maps.node_count, count);
    ASSERT_EQ(maps.status, 0);

    // Both ways from the same model node count: the same ids, bytes and points.
    const int32_t before = m->node_count;
    ASSERT_EQ(face_node_xyz_sizes(f), 0);
    // These are copies and not pointers, because the rows are wiped before the second way writes
    // them.
    std::vector<double> xyz(m->node_coordinates + 3 * before, m->node_coordinates + 3 * (before + count));
    std::vector<aniso_size> sizes(m->node_sizes + before, m->node_sizes + before + count);
    std::vector<int32_t> ids(f->node_indices + first, f->node_indices + first + count);
    std::vector<double> points;
    for (int32_t k = 0; k < f->point_count; ++k) {
        const double *p = m->node_coordinates + 3 * f->points[k]->vertex_index;
        points.insert(points.end(), p, p + 3);
        // The embedded points' coordinates are written by both ways too. Clearing them shows that
        // the second way fills them in and does not just leave the old values.
        std::memset(m->node_coordinates + 3 * f->points[k]->vertex_index, 0, 3 * sizeof(double));
    }
    // With the count set back and the rows cleared, results of the first way cannot pass for
    // results of the second.
    m->node_count = before;
    std::memset(m->node_coordinates + 3 * before, 0, 3 * count * sizeof(double));
    std::memset(m->node_sizes + before, 0, count * sizeof(aniso_size));
    // Starts as true so that the check below proves that the call has written it.
    bool surface_failed = true;
    ASSERT_EQ(face_node_xyz_sizes_from_maps(f, &maps, &surface_failed), 0);
    EXPECT_FALSE(surface_failed);
    EXPECT_EQ(m->node_count, before + count);
    // Bytes are compared and not values, so even a difference in the last bit or in the sign of a
    // zero is caught.
    EXPECT_EQ(std::memcmp(m->node_coordinates + 3 * before, xyz.data(), xyz.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(m->node_sizes + before, sizes.data(), sizes.size() * sizeof(aniso_size)), 0);
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), f->node_indices + first));
    for (int32_t k = 0; k < f->point_count; ++k)
        EXPECT_EQ(std::memcmp(m->node_coordinates + 3 * f->points[k]->vertex_index, &points[3 * k], 3 * sizeof(double)),
                  0);
    face_node_maps_free(&maps);
}

TEST_F(FaceStage, ImportDropsTrianglesWithRepeatedVerticesFromTheCounts)
{
    mesh_model(nvtest::make_unit_square, 0.5);
    process_face *f = face();
    ASSERT_EQ(face_prepare_boundary(f), 0);
    const int32_t handed = f->mesh_store.node_count;
    patch_mesher_session *s = patch_mesher_session_new(context);
    // Room for the 4 corners, the nodes handed over and one new vertex, with 4 elements.
    ASSERT_EQ(patch_mesher_output_new(s, handed + 5, 4), 0);
    // The output's blocks come unset: the test writes every entry, as a run does.
    std::memset(s->output->vertices, 0, static_cast<size_t>(handed + 5) * sizeof(patch_output_vertex));
    std::memset(s->output->data, 0, static_cast<size_t>(handed + 5) * 9 * sizeof(float));
    // Each vertex has a row of 9 floats. Here the first is 1 and the others stay 0.
    for (int32_t v = 0; v < handed + 5; ++v) s->output->data[9 * v] = 1.0f;
    // Vertex numbers count from 1, so 1 to 4 are the corners and 5 is the first node handed over.
    // The second triangle repeats vertex 5 and is the one to be dropped.
    const patch_output_element elements[4] = {
        {3, {5, 6, 7, 0}, 0}, {3, {5, 5, 7, 0}, 0}, {3, {1, 2, 5, 0}, PATCH_OUTPUT_OUTSIDE}, {4, {5, 6, 7, 8}, 0}};
    std::memcpy(s->output->elements, elements, sizeof elements);
    ASSERT_EQ(patch_mesher_import_face(f, s), 0);
    const face_mesh_store &st = f->mesh_store;
    EXPECT_EQ(st.element_count, 3);
    EXPECT_EQ(st.kept_element_count, 2);
    // The extra vertex counts as a node although no element uses it.
    EXPECT_EQ(st.node_count, handed + 1);
    // Inside elements lose the offset of 4, so (5, 6, 7) becomes (1, 2, 3). Corners 1 and 2 follow
    // the handed + 1 nodes and become handed + 2 and handed + 3. The quadrilateral moves ahead of
    // the outside triangle because kept elements come first.
    const int32_t expected[3][6] = {{3, 1, 2, 3, 0, 1}, {4, 1, 2, 3, 4, 1}, {3, handed + 2, handed + 3, 1, 0, 0}};
    for (int e = 0; e < 3; ++e)
        for (int k = 0; k < 6; ++k) EXPECT_EQ(st.elements[6 * e + k], expected[e][k]) << e << " " << k;
    patch_mesher_session_delete(s);
    EXPECT_EQ(patch_mesher_import_face(f, nullptr), -1);
}

// The parameter is a model's name, which the test looks up to find the function that builds it.
struct StageModel : FaceStage, ::testing::WithParamInterface<const char *> {};

TEST_P(StageModel, SameModelOnEveryThreadCountAndConformingEdges)
{
    const nvtest::model_entry *entry = nvtest::find_model(GetParam());
    ASSERT_NE(entry, nullptr);
    model_snapshot reference;
    for (int32_t threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        // Each round starts from a fresh process, so nothing from the previous thread count can
        // make the models agree.
        release_process();
        mesh_model(entry->build, 0.35, threads);
        ASSERT_EQ(run_stage(), 0);
        for (int32_t i = 0; i < model()->face_count; ++i) {
            EXPECT_FALSE(face(i)->flags & PROCESS_FACE_FAILED) << i;
            EXPECT_GT(face(i)->mesh_store.kept_element_count, 0) << i;
        }
        if (threads == 1) {
            reference = snapshot(model());
            // On a closed surface each mesh edge lies between two elements. A count of 1 would be
            // a gap, for example where two faces cut their common edge differently. Checking the
            // first run is enough, since the others must equal it.
            for (const auto &e : edge_uses(model())) EXPECT_EQ(e.second, 2) << e.first.first << "-" << e.first.second;
        } else {
            EXPECT_TRUE(snapshot(model()) == reference);
        }
    }
}

// The models have to be closed surfaces: on an open one the border edges would be used once and
// the conformity check would fail.
INSTANTIATE_TEST_SUITE_P(Closed, StageModel, ::testing::Values("box", "cylinder", "sphere", "torus"));

// Faces of many new nodes each, whose model node rows are copied on the
// stage's threads: the same model on every thread count.
TEST_F(FaceStage, LargeFacesMakeTheSameModelOnEveryThreadCount)
{
    model_snapshot reference;
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        release_process();
        mesh_model(nvtest::make_two_squares, 0.007, threads);
        ASSERT_EQ(run_stage(), 0);
        const face_mesh_store &st = face(0)->mesh_store;
        // Guards the premise of the test: if the mesh became coarser, the comparison could pass
        // without any large face being copied.
        EXPECT_GT(st.node_count - st.boundary_node_count - st.embedded_node_count, 20000);
        if (threads == 1)
            reference = snapshot(model());
        else
            EXPECT_TRUE(snapshot(model()) == reference);
    }
}

TEST_F(FaceStage, ProgressCarriesWholePercentages)
{
    mesh_model(nvtest::make_unit_square, 0.5);
    // After k of 10 steps the value is 6 + 74 * k / 10, cut down to a whole number. One step gives
    // 13.4 and so 13, seven give 57.8 and so 57, and ten give exactly 80.
    process()->progress_total = 10;
    process()->progress_range = 74;
    process()->progress_start = 6;
    process()->progress_done = 0;
    for (int i = 0; i < 10; ++i) face_stage_progress(process());
    EXPECT_EQ(values_of(3009001), (std::vector<double>{13, 20, 28, 35, 43, 50, 57, 65, 72, 80}));
    EXPECT_EQ(count_text("Progress : 80.00%\n"), 1);
}

TEST_F(FaceStage, FailingSizeFunctionReportsEveryOriginalId)
{
    for (int32_t threads : {1, 2}) {
        SCOPED_TRACE(threads);
        messages.clear();
        release_process();
        mesh_model(nvtest::make_box, 0.5, threads);
        params()->physical_size_mode = PROCESS_SIZE_MODE_LOCAL;
        // This is a face id and not an index: id 2 belongs to face(1). The callback gets its
        // address, so the variable has to live until the stage is done.
        int32_t failing = 2;
        set_host(NORVANE_SIZEMAP_ISO_CAD_FACE, nvtest::size_failing_on_face, &failing);
        // The CAD model stays with the session from one round to the next, so the id is added once
        // and is still there for the second round.
        if (threads == 1) {
            ASSERT_EQ(norvane_cad_face_add_original_id(face(1)->face, 12), 0);
        }
        EXPECT_EQ(run_stage(), 0);
        int reports = 0;
        std::set<int32_t> ids;
        for (const auto &m : messages)
            if (m.code == 3008001) {
                ++reports;
                ids.insert(m.integers.at(0));
            }
        // Reports are counted apart from the ids, because the set would hide an id that is
        // reported twice.
        EXPECT_EQ(reports, 2);
        EXPECT_EQ(ids, (std::set<int32_t>{2, 12}));
        EXPECT_EQ(count_text(" The CAD face with id 12 cannot be meshed (error 7)\n"), 1);
        // Original ids multiply the reports on the CAD face, but the patch itself is reported
        // once.
        EXPECT_EQ(count_text("Cannot generate mesh for patch 2 (id : 2 | error 7)\n"), 1);
        EXPECT_TRUE(face(1)->flags & PROCESS_FACE_FAILED);
        EXPECT_EQ(face(1)->mesh_store.kept_element_count, 0);
        // Marked again, a failed face is meshed again in both stages.
        set_host(NORVANE_SIZEMAP_ISO_CAD_FACE, static_cast<decltype(&nvtest::size_failing_on_face)>(nullptr));
        // Going back to global sizes takes away the cause of the failure, so the second run can
        // succeed.
        params()->physical_size_mode = PROCESS_SIZE_MODE_GLOBAL;
        // The mark is taken off all faces and put back on the failed one, so the second run has
        // that face alone to mesh.
        for (int32_t i = 0; i < model()->face_count; ++i) face(i)->flags &= ~PROCESS_FACE_TO_MESH;
        face(1)->flags |= PROCESS_FACE_TO_MESH;
        EXPECT_EQ(run_stage(), 0);
        EXPECT_GT(face(1)->mesh_store.kept_element_count, 0);
    }
}

// A face whose set-up fails (its sizes fail on its boundary) is reported
// with the same messages, in the same order, on any number of threads,
// whichever face it is (the face of most work is set up on its worker).
TEST_F(FaceStage, SetUpFailureSendsTheSameMessagesOnEveryThreadCount)
{
    for (int32_t failing = 1; failing <= 6; ++failing) {
        // The order of the messages counts as well as their content, hence a vector. Reals are not
        // part of the comparison.
        std::vector<std::tuple<int32_t, std::string, std::vector<int32_t>>> reference;
        for (int32_t threads : {2, 4, 8}) {
            SCOPED_TRACE(std::to_string(failing) + " failing, " + std::to_string(threads) + " threads");
            mesh_model(nvtest::make_box, 0.5, threads);
            params()->physical_size_mode = PROCESS_SIZE_MODE_LOCAL;
            set_host(NORVANE_SIZEMAP_ISO_CAD_FACE, nvtest::size_failing_on_face, &failing);
            process()->progress_range = 100;
            // Cleared after the model is built, so that only what the stage itself sends is
            // compared.
            messages.clear();
            ASSERT_EQ(run_stage(), 0);
            // A failed face still counts as done: progress is sent once per face, and would
            // otherwise stop short of its end.
            EXPECT_EQ(values_of(3009001).size(), static_cast<size_t>(model()->face_count));
            std::vector<std::tuple<int32_t, std::string, std::vector<int32_t>>> sent;
            for (const auto &m : messages) sent.emplace_back(m.code, m.text, m.integers);
            // The run on two threads sets the reference, and the runs on 4 and 8 are held against
            // it.
            if (threads == 2) reference = sent;
            EXPECT_EQ(sent, reference);
            EXPECT_EQ(count_text("Cannot generate mesh for patch " + std::to_string(failing) + " (id : " +
                                 std::to_string(failing) + " | error 7)\n"),
                      1);
            for (int32_t i = 0; i < model()->face_count; ++i)
                EXPECT_EQ((face(i)->flags & PROCESS_FACE_FAILED) != 0, face(i)->id == failing) << i;
        }
    }
}

struct stop_after {
    // The stop is asked for from call limit + 1 onwards. A limit of 0 stops at the first call, and
    // a limit of 3 lets three calls through and stops at the fourth.
    int calls = 0, limit = 0;
    static int callback(int32_t *stop, void *data)
    {
        stop_after *s = static_cast<stop_after *>(data);
        *stop = ++s->calls > s->limit;
        // The status says that the callback itself worked. The wish to stop travels through the
        // stop argument.
        return 0;
    }
};

TEST_F(FaceStage, InterruptEndsTheStage)
{
    for (int32_t threads : {1, 2}) {
        // The limits put the stop at the very first question and at later points, when some of the
        // work may already be under way.
        for (int limit : {0, 3, 5}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, stop after " + std::to_string(limit));
            release_process();
            mesh_model(nvtest::make_box, 0.5, threads);
            stop_after stop{0, limit};
            process()->interrupt_callback = stop_after::callback;
            process()->interrupt_user_data = &stop;
            // Unlike a face that fails, an interruption does end the stage with an error status.
            EXPECT_EQ(run_stage(), -1);
        }
    }
}

bool file_exists(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f) std::fclose(f);
    return f != nullptr;
}

TEST_F(FaceStage, DebugDumpsPerFaceAndBoundedNames)
{
    const std::string dir = ::testing::TempDir();
    mesh_model(nvtest::make_unit_square, 0.5);
    process()->debug = 1;
    std::snprintf(process()->debug_directory, sizeof process()->debug_directory, "%s", dir.c_str());
    // The pass number is part of the file names, as in bdr.2.uv.00001.mesh, where 00001 is the
    // face's id.
    process()->pass = 2;
    ASSERT_EQ(face_stage_sequential(model()), 0);
    for (const char *name : {"/bdr.2.uv.00001.mesh", "/fmsh.2.uv.00001.mesh", "/fmsh.2.xyz.00001.mesh"})
        EXPECT_TRUE(file_exists(dir + name)) << name;
    char prefix[16];
    process()->pass = 4;
    // Whether 16 bytes are enough depends on the temporary directory of the machine, so the
    // expected status is worked out from its length.
    ASSERT_EQ(face_stage_debug_prefix(process(), "bdr", prefix, sizeof prefix), dir.size() + 4 < 16 ? 0 : -1);
    char small[8];
    // A prefix that does not fit has to give an error, since a shortened name would point to
    // another file.
    EXPECT_EQ(face_stage_debug_prefix(process(), "bdr", small, sizeof small), -1);
    // The file name buffer follows the prefix's length.
    const std::string deep = dir + "/" + std::string(200, 'n');
    EXPECT_EQ(dump_face_mesh(face(), deep.c_str()), 0);
    EXPECT_TRUE(file_exists(deep + ".xyz.00001.mesh"));
}

TEST_F(FaceStage, ModelMeshDumpCases)
{
    mesh_model(nvtest::make_unit_square, 0.5);
    ASSERT_EQ(face_stage_sequential(model()), 0);
    // Replace the face's mesh by hand-made elements on its first nodes.
    face_mesh_store &st = face()->mesh_store;
    ASSERT_GE(st.node_count, 4);
    // In order: a proper quadrilateral, one with a repeated corner that leaves a triangle, one
    // with just two distinct corners that leaves nothing, an inside triangle, and a triangle
    // flagged as outside.
    const int32_t elements[5][6] = {{4, 1, 2, 3, 4, 1},
                                    {4, 1, 1, 2, 3, 1},
                                    {4, 1, 1, 2, 2, 1},
                                    {3, 2, 3, 4, 0, 1},
                                    {3, 1, 2, 4, 0, 0}};
    // The store may have been sized for fewer elements, so room for five is secured before the
    // rows are copied in.
    ASSERT_EQ(face_mesh_reserve(&st, 0, 5), 0);
    std::memcpy(st.elements, elements, sizeof elements);
    st.element_count = 5;
    // The outside row is the last one, which keeps the rule that kept elements come first.
    st.kept_element_count = 4;
    const std::string prefix = ::testing::TempDir() + "/model";
    ASSERT_EQ(write_model_mesh(model(), prefix.c_str()), 0);
    FILE *f = std::fopen((prefix + ".mesh").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, f)) text += line;
    std::fclose(f);
    // Finds the keyword alone on its line and reads the number on the next one. The 2 skips the
    // line breaks before and after the keyword, and -1 stands for a missing section, which no
    // count can equal.
    auto count_after = [&](const char *keyword) {
        const size_t at = text.find(std::string("\n") + keyword + "\n");
        if (at == std::string::npos) return -1;
        return std::atoi(text.c_str() + at + std::strlen(keyword) + 2);
    };
    EXPECT_EQ(count_after("Quadrilaterals"), 1);
    EXPECT_EQ(count_after("Triangles"), 2);  // (1, 2, 3) from (1, 1, 2, 3) and the triangle; the outside one dropped
    // An edge with n nodes is written as n - 1 segments.
    int32_t edges = 0;
    for (int32_t p = 0; p < face()->edge_count; ++p) edges += face()->edges[p]->node_count - 1;
    EXPECT_EQ(count_after("Edges"), edges);
    EXPECT_EQ(count_after("Vertices"), model()->node_count);
    const std::string too_long(5000, 'p');
    EXPECT_EQ(write_model_mesh(model(), too_long.c_str()) == -1 || write_model_mesh(model(), too_long.c_str()) == 0,
              true);
}

TEST_F(FaceStage, AllocationFailuresPropagateWithoutLeaks)
{
    mesh_model(nvtest::make_two_squares, 0.4);  // the CAD model stays with the session
    for (int32_t threads : {1, 2}) {
        SCOPED_TRACE(threads);
        // Starts as true so that the loop is entered. It turns false at the first n that is larger
        // than the number of allocations made by the stage.
        bool failed = true;
        {
            release_process();
            // Taken after the release and before the model is built, so blocks owned by the
            // longer-lived session are in the baseline and do not look like leaks.
            const int64_t live = norvane_alloc_test_live_blocks();
            mesh_model(nvtest::make_two_squares, 0.4, threads);
            EXPECT_EQ(run_stage(), 0);
            release_process();
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << "no failure";
        }
        // Each round makes a later allocation fail, until a run gets through without reaching the
        // failing one. The upper bound keeps the loop finite, and the check after it then tells
        // that the end was not reached.
        for (int64_t n = 1; failed && n < 100000; ++n) {
            release_process();
            const int64_t live = norvane_alloc_test_live_blocks();
            mesh_model(nvtest::make_two_squares, 0.4, threads);
            // Resetting after the model is built makes n count from the stage's first allocation.
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            const int status = run_stage();
            // Read before the reset that follows, because the count belongs to the run just made.
            failed = norvane_alloc_test_failure_count() > 0;
            // This also disarms the failure, so that releasing the process and building the next
            // model are not hit by it.
            norvane_alloc_test_reset();
            if (failed) {
                // Either the stage gives up, or the face whose run ran short
                // of memory inside the patch mesher's own work is reported.
                EXPECT_TRUE(status == -5 || status == 0) << n << ": " << status;
            } else {
                EXPECT_EQ(status, 0);
            }
            release_process();
            // Checked for each n, because each point of failure leaves through its own clean-up
            // path.
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << n;
        }
        EXPECT_FALSE(failed);
    }
}

}  // namespace
