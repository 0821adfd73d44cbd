// The meshing driver's passes, line stage, backmaps and line maps on small
// models, with face stages and a gradation supplied by the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "driver/line_sizes.h"
#include "driver/periodicity.h"
#include "linemesh/dcm.h"
#include "driver/meshing_driver.h"
#include "norvane/sizemap.h"
#include "session/session_internal.h"
#include "sizing/edge_size.h"
#include "support/models.h"
#include "support/process_fixture.h"
#include "support/test_util.h"
#include "suite/alloc_testing.h"

namespace {

// A test reads the call counts after a run and steers the toy stage through the other two members.
// Assigning `stage = {}` between runs zeroes the counts and also restores face order and two
// interior nodes, so a test that changes these has to set them again after each reset.
struct stage_counts {
    int faces = 0;
    int gradations = 0;
    bool reverse = false;  // import the faces from the last one
    int32_t interior = 2;  // interior nodes the toy face stage gives each face
};

// The counts of the running test (the stages take no user data).
thread_local stage_counts *counts = nullptr;

// A face stage that meshes nothing.
int empty_face_stage(tarnel_process *)
{
    // One call covers all faces of a pass, so this counts passes and not faces.
    ++counts->faces;
    return 0;
}

int no_gradation(tarnel_process_cad *)
{
    // Counted apart from the face stage because the gradation runs between passes: three passes
    // give two calls.
    ++counts->gradations;
    return 0;
}

// A face stage that gives each marked face its boundary nodes and
// `interior` nodes (two by default) across the middle of its uv box,
// imported in face order or in reverse order.
int toy_face_stage(tarnel_process *process)
{
    ++counts->faces;
    tarnel_process_cad *model = process->cad_model;
    for (int32_t j = 0; j < model->face_count; ++j) {
        // In reverse order the index is mirrored: with six faces, j = 0 takes face 5 and j = 5
        // takes face 0. Each face is still visited once.
        process_face *face = model->faces[counts->reverse ? model->face_count - 1 - j : j];
        if (!(face->flags & PROCESS_FACE_TO_MESH)) continue;
        // The last node of an edge is the first node of the next edge round the face, so each edge
        // counts one node less than it has. Four edges of 5 nodes give 16 boundary nodes, not 20.
        int32_t boundary = 0;
        for (int32_t p = 0; p < face->edge_count; ++p) boundary += face->edges[p]->node_count - 1;
        face_mesh_store *store = &face->mesh_store;
        // A later pass comes back with the mesh of the pass before it, so both counts restart at
        // zero; otherwise the new nodes would be appended to the old ones.
        store->node_count = 0;
        face->node_index_count = 0;
        const int32_t interior = counts->interior;
        // Both arrays are made large enough for boundary and interior nodes before anything is
        // written, since the loops below write without checking the capacity.
        int status = face_mesh_reserve(store, boundary + interior, 0);
        if (status == 0) status = face_int_array_reserve(face, boundary + interior);
        if (status != 0) return status;
        for (int32_t p = 0; p < face->edge_count; ++p) {
            const process_face_edge *use = face->edges[p];
            // Stops one node short of the end of the edge, to match the count taken above; the
            // next edge supplies that node.
            for (int32_t k = 0; k + 1 < use->node_count; ++k) {
                // The line parameters come in groups of three per node. The second and third are
                // the uv position on this face; the first is not needed here.
                store->nodes[2 * store->node_count] = use->dcm_data->parameters[3 * k + 1];
                store->nodes[2 * store->node_count + 1] = use->dcm_data->parameters[3 * k + 2];
                // The uv pair and the model node number must land at the same position, so the
                // counter moves on only after both have been written.
                face->node_indices[store->node_count++] = use->node_indices[k];
            }
        }
        // Taken before the interior nodes are added: the index list covers the boundary nodes
        // alone, because the interior ones have no model number yet.
        face->node_index_count = store->node_count;
        store->boundary_node_count = store->node_count;
        store->embedded_node_count = 0;
        for (int32_t i = 0; i < interior; ++i) {
            const double *lo = face->uv_min, *hi = face->uv_max;
            // Spreads the nodes from 0.4 to 0.6 of the u range. Two nodes get steps 0.0 and 0.2; a
            // single node gets 0.0, and the test on `interior` avoids a division by zero for it.
            const double step = interior > 1 ? 0.2 * i / (interior - 1) : 0.0;
            store->nodes[2 * store->node_count] = lo[0] + (0.4 + step) * (hi[0] - lo[0]);
            // All interior nodes share the middle v, so they lie on one line and differ in u
            // alone.
            store->nodes[2 * store->node_count + 1] = lo[1] + 0.5 * (hi[1] - lo[1]);
            ++store->node_count;
        }
        // Has to follow the loops above, because it works from the finished uv list and the node
        // count of the store.
        status = face_node_xyz_sizes(face);
        if (status != 0) return status;
    }
    return 0;
}

// The same function stands in all three face entries, so the pass count comes out the same
// whichever entry the thread count and options make the driver use.
const driver_stages empty_stages = {empty_face_stage, empty_face_stage, empty_face_stage, no_gradation};
// Takes the place of the empty stages where a test needs interior nodes, as the renumbering and
// the allocation failure tests do.
const driver_stages toy_stages = {toy_face_stage, toy_face_stage, toy_face_stage, no_gradation};

// Each test gets its own counts, reached by the stages through the thread's `counts` pointer. The
// usual order is `load`, then parameters and callbacks, then the run; a test that runs several
// times calls `release_process` before the next `load`.
struct driver_fixture : nvtest::process_fixture {
    stage_counts stage;
    void SetUp() override
    {
        nvtest::process_fixture::SetUp();
        // The stages dereference this pointer without a check, so it must be set before a test
        // starts a run.
        counts = &stage;
    }
    void TearDown() override
    {
        // Cleared while `stage` still exists, so that no pointer to a destroyed fixture is left
        // for the next test on this thread.
        counts = nullptr;
        nvtest::process_fixture::TearDown();
    }
    // The session takes one CAD input: later loads reuse it.
    void load(nvtest::model_builder build)
    {
        // Within one test the first model stays: a second `load` with a different builder would
        // prepare the first model again. Loops over runs therefore use a single model each.
        if (!session->cad) {
            norvane_cad *cad = build(context, {});
            ASSERT_NE(cad, nullptr);
            ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        }
        // An assertion that fails in this helper ends the helper and not the test that called it,
        // so the test body goes on after a failed load.
        ASSERT_EQ(prepare(), 0);
    }
    void set_callback(int32_t kind, norvane_generic_function f, void *data)
    {
        // The callback table is indexed by position and not by kind. An unknown kind gives a
        // negative index, which must be caught before the table is written.
        const int index = tarnel_sizemap_callback_index(kind);
        ASSERT_GE(index, 0);
        params()->sizemaps[index].function = f;
        params()->sizemaps[index].user_data = data;
    }
    // Mixes two numberings: `face` is a position counted from 0, while `edge_id` is the edge's own
    // id. `use_of(1, 2)` is thus edge 2 as seen from the second face. If a face used an edge
    // twice, the first use would be returned.
    const process_face_edge *use_of(int32_t face, int32_t edge_id) const
    {
        const process_face *f = model()->faces[face];
        for (int32_t p = 0; p < f->edge_count; ++p)
            if (f->edges[p]->id == edge_id) return f->edges[p];
        // An edge that the face does not use gives null, so tests with a doubtful pair assert on
        // the result before reading it.
        return nullptr;
    }
    // Reads the record as a single size, so it suits isotropic runs; the anisotropic test reads
    // `h[0]` of the record instead.
    float size_of(int32_t node) const { return record_iso_size(model()->node_sizes[node]); }
};

// ---- Pass rule and progress --------------------------------------------------------

TEST_F(driver_fixture, PassCountFollowsGradationAndIterations)
{
    // The expected gradations are one less than the passes in every row, since no gradation
    // follows the last pass.
    struct row {
        double surface, volume;
        int32_t iterations;
        int passes, gradations;
    };
    const row rows[] = {
        {0.0, 0.0, 2, 1, 0},  // no gradation: one pass whatever the iterations
        {1.5, 0.0, 2, 3, 2},  // surface gradation
        {1.5, 0.0, 0, 1, 0},  // no iteration
        {0.0, 1.5, 3, 4, 3},  // volume gradation alone
        {1.5, 0.0, -2, 1, 0}, // a negative count counts as 0
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.surface << " " << r.volume << " " << r.iterations);
        // The parameters, the mesh and the progress belong to the process, so each row needs a new
        // one; otherwise it would inherit the gradation of the row before.
        release_process();
        messages.clear();
        stage = {};
        load(nvtest::make_two_squares);
        params()->gradation = r.surface;
        // The test writes the parameters directly, so it has to keep the logarithm in step with
        // the gradation itself: 1.5 goes with about 0.405. Zero stands in when there is no
        // gradation, as log(0) is minus infinity.
        params()->log_gradation = r.surface > 0.0 ? std::log(r.surface) : 0.0;
        params()->volume_gradation = r.volume;
        // With a volume gradation alone the surface gradation is set to the loose value 20 instead
        // of 0. The fourth row thus runs with 20 and 1.5, and 3 iterations give 4 passes.
        if (r.volume > 0.0 && r.surface == 0.0) {
            params()->gradation = 20.0;
            params()->log_gradation = std::log(20.0);
        }
        params()->gradation_iterations = r.iterations;
        ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
        EXPECT_EQ(stage.faces, r.passes);
        EXPECT_EQ(stage.gradations, r.gradations);
        // The rule is also asked directly, so that the count it promises and the passes that
        // really ran are compared with the same number.
        EXPECT_EQ(driver_pass_count(params()), r.passes);
        // Each pass is worth two units of progress: three passes make a total of 6.
        EXPECT_DOUBLE_EQ(process()->progress_total, 2.0 * r.passes);
    }
}

TEST_F(driver_fixture, StartProgressCarriesTheStartValue)
{
    // The option is set before `load`, because the process is prepared there and the start value
    // has to be known by then.
    for (const char *velkor : {"0", "1"}) {
        release_process();
        messages.clear();
        set("use_velkor", velkor);
        load(nvtest::make_unit_square);
        ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
        const nvtest::received_message *progress = nullptr;
        // The search stops at the first progress message, since later ones carry other values and
        // the start value is what is tested.
        for (const auto &m : messages)
            if (m.code == 3009001) {
                progress = &m;
                break;
            }
        ASSERT_NE(progress, nullptr);
        // Checked with an assertion that ends the test, because the next lines read element 0.
        ASSERT_EQ(progress->reals.size(), 1u);
        const double expected = velkor[0] == '1' ? 6.0 : 0.0;
        EXPECT_DOUBLE_EQ(progress->reals[0], expected);
        char text[64];
        // The doubled percent sign prints as one, so the expected text for 6.0 is "Progress :
        // 6.00%" and a line end.
        std::snprintf(text, sizeof text, "Progress : %.2lf%%\n", expected);
        EXPECT_EQ(progress->text, text);
    }
}

TEST_F(driver_fixture, MissingFaceStageFailsThePass)
{
    load(nvtest::make_unit_square);
    // Zero threads select the sequential path, which is the one whose message is expected below.
    params()->max_number_of_threads = 0;
    const driver_stages none = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(process_generate_mesh_with(process(), &none), -1);
    // The failure is reported at two levels, first by the sequential stage and then by the surface
    // meshing around it, and each message must come exactly once.
    EXPECT_EQ(count_text("Failure in the sequential surface mesh generation\n"), 1);
    EXPECT_EQ(count_text("Failure in the surface mesh generation\n"), 1);
}

TEST_F(driver_fixture, MissingDomainMeshersFailThePassWithTheirMessage)
{
    load(nvtest::make_unit_square);
    // Without the patch mesher the driver turns to the domain meshers. Clearing this one bit
    // leaves the other options as they were prepared.
    process()->options &= ~static_cast<uint32_t>(PROCESS_USE_PATCH_MESHER);
    const driver_stages none = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(process_generate_mesh_with(process(), &none), -1);
    EXPECT_EQ(count_text("Error : the 2D domain meshers are not available in this version\n"), 1);
    EXPECT_EQ(count_text("Failure in the surface mesh generation\n"), 1);
}

TEST_F(driver_fixture, FailedFaceGivesOne)
{
    load(nvtest::make_unit_square);
    // With zero threads the driver takes the first entry, which is the one filled in below; the
    // others are null.
    params()->max_number_of_threads = 0;
    const driver_stages failing = {
        [](tarnel_process *p) {
            // The stage marks both the face and the model and still returns 0. A face that could
            // not be meshed is a result of the run, not an error of the stage, and so the run
            // gives 1 where a missing stage gives -1.
            p->cad_model->faces[0]->flags |= PROCESS_FACE_FAILED;
            p->cad_model->flags |= PROCESS_CAD_FACE_FAILED;
            return 0;
        },
        nullptr, nullptr, nullptr};
    EXPECT_EQ(process_generate_mesh_with(process(), &failing), 1);
}

// ---- Shared edges ---------------------------------------------------------------------

int face_sizes(int32_t face_id, const double *, double *size, void *)
{
    *size = face_id == 1 ? 0.2 : 0.05;
    // Zero reports that a size was given; `point_counts` further down shows a callback that
    // reports an error instead.
    return 0;
}

TEST_F(driver_fixture, SharedEdgeGetsOneReversedNodeSetWithTheSmallerSize)
{
    load(nvtest::make_two_squares);
    // With the geometric sizes off and the physical ones local, the sizes come from the callback,
    // so the expected values can be exact.
    params()->geometric_size_mode = PROCESS_SIZE_MODE_NONE;
    params()->physical_size_mode = PROCESS_SIZE_MODE_LOCAL;
    set_callback(NORVANE_SIZEMAP_ISO_CAD_FACE, reinterpret_cast<norvane_generic_function>(face_sizes), nullptr);
    ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);

    // Edge 2 is the common edge of the two squares, and each face has its own use of it.
    const process_face_edge *a = use_of(0, 2), *b = use_of(1, 2);
    ASSERT_TRUE(a && b);
    // The two faces run along the edge in opposite directions; the reversed comparison below is
    // right only in that case.
    ASSERT_NE(a->coorientation, b->coorientation);
    ASSERT_EQ(a->node_count, b->node_count);
    const int32_t n = a->node_count;
    // More than two nodes are needed, or the loops over the interior nodes would be empty and
    // prove nothing.
    ASSERT_GT(n, 2);
    // With n = 5, node 0 of one use is node 4 of the other. Equal numbers, and not just equal
    // positions, are what joins the two face meshes along the edge.
    for (int32_t k = 0; k < n; ++k) EXPECT_EQ(b->node_indices[k], a->node_indices[n - 1 - k]);
    // The smaller of 0.2 and 0.05 wins on the shared edge. The end nodes are left out because a
    // vertex takes its size from all the edges that meet there.
    for (int32_t k = 1; k + 1 < n; ++k) EXPECT_FLOAT_EQ(size_of(a->node_indices[k]), 0.05f);
    // An edge of face 1 alone keeps face 1's size.
    const process_face_edge *own = use_of(0, 1);
    ASSERT_NE(own, nullptr);
    for (int32_t k = 1; k + 1 < own->node_count; ++k) EXPECT_FLOAT_EQ(size_of(own->node_indices[k]), 0.2f);
    // Interior line nodes are new model nodes after the vertex nodes.
    for (int32_t k = 1; k + 1 < n; ++k) EXPECT_GE(a->node_indices[k], model()->vertex_count);
    // Vertex nodes keep the number of their vertex, so the ends of a line can be compared with
    // vertex indices directly.
    EXPECT_EQ(a->node_indices[0], a->vertex_indices[0]);
    EXPECT_EQ(a->node_indices[n - 1], a->vertex_indices[1]);
}

// A size that changes from face to face and along each face.
int graded_face_sizes(int32_t face_id, const double *uv, double *size, void *)
{
    *size = 0.04 + 0.01 * face_id + 0.05 * std::fabs(uv[0]);
    return 0;
}

// An anisotropic metric (xx, xy, yy, xz, yz, zz) that turns and changes
// along the model.
int graded_tensor(const double *xyz, double metric[6], void *)
{
    // A metric entry is one over the squared size. At x = 0 the size is 0.05 and the entry 400; at
    // x = 1 the size is 0.1 and the entry 100.
    const double a = 1.0 / ((0.05 + 0.05 * std::fabs(xyz[0])) * (0.05 + 0.05 * std::fabs(xyz[0])));
    const double b = 1.0 / ((0.07 + 0.04 * std::fabs(xyz[2])) * (0.07 + 0.04 * std::fabs(xyz[2])));
    // The cross term is a fraction of sqrt(a * b), which keeps the metric positive definite while
    // 0.3 |y| stays below 1. It grows with y, and this is what turns the principal directions.
    const double c = 0.3 * std::sqrt(a * b) * std::fabs(xyz[1]);
    const double m[6] = {a, c, b, 0.0, 0.0, 0.5 * (a + b)};
    for (int i = 0; i < 6; ++i) metric[i] = m[i];
    return 0;
}

// Sizes along and across that differ from edge to edge.
int edge_tensor_sizes(int32_t id, double *along, double *across, void *)
{
    *along = 0.04 + 0.013 * (id % 5);
    *across = 0.09 - 0.011 * (id % 4);
    // Edge 7, for example, gets 0.066 along (7 % 5 = 2) and 0.057 across (7 % 4 = 3).
    return 0;
}

// The first pass's backmaps, vertex records and line node sizes, which the
// rows of the edge map get on several threads, are those of one thread, bit
// for bit, with an isotropic and with an anisotropic metric.
TEST_F(driver_fixture, LineSizesAreIndependentOfTheThreadCount)
{
    for (bool aniso : {false, true}) {
        SCOPED_TRACE(aniso);
        std::vector<unsigned char> sizes[2];
        std::vector<int32_t> lists[2];
        const int threads[2] = {1, 8};
        for (int run = 0; run < 2; ++run) {
            release_process();
            // Both runs start from a newly prepared process with the same settings, so the thread
            // count is the one thing that differs.
            load(nvtest::make_box);
            params()->max_number_of_threads = threads[run];
            params()->geometric_size_mode = PROCESS_SIZE_MODE_NONE;
            params()->physical_size_mode = PROCESS_SIZE_MODE_LOCAL;
            if (aniso) {
                params()->param_options |= PROCESS_PARAM_ANISOTROPIC;
                // Two sources are given at once, a metric in space and sizes per edge, so the
                // threads have to combine both in the same way.
                set_callback(NORVANE_SIZEMAP_ANISO_XYZ, reinterpret_cast<norvane_generic_function>(graded_tensor),
                             nullptr);
                set_callback(NORVANE_SIZEMAP_ANISO_CAD_EDGE,
                             reinterpret_cast<norvane_generic_function>(edge_tensor_sizes), nullptr);
            } else {
                set_callback(NORVANE_SIZEMAP_ISO_CAD_FACE,
                             reinterpret_cast<norvane_generic_function>(graded_face_sizes), nullptr);
            }
            ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
            const tarnel_process_cad *m = model();
            // Records are compared as raw bytes, which is stricter than comparing floats: 0.0 and
            // -0.0 would count as different.
            auto add = [&](const aniso_size *records, int32_t count) {
                const auto *bytes = reinterpret_cast<const unsigned char *>(records);
                sizes[run].insert(sizes[run].end(), bytes, bytes + count * sizeof(aniso_size));
            };
            add(m->node_sizes, m->node_count);
            // The vertex records are added one by one, because each size is embedded in its vertex
            // and the sizes are not contiguous.
            for (int32_t v = 0; v < m->vertex_count; ++v) add(&m->vertices[v].size, 1);
            for (int32_t c = 0; c < m->edge_class_count; ++c)
                add(m->edge_classes[c].line_map_sizes, m->edge_classes[c].line_map_count);
            // The bounds start inverted, so any real size replaces both. With one uniform size
            // they would end up equal and the check below would fail, since such a model could not
            // show a mixed-up order.
            float lo = 1e30f, hi = 0.0f;
            for (int32_t i = 0; i < m->face_count; ++i)
                for (int32_t p = 0; p < m->faces[i]->edge_count; ++p) {
                    const process_face_edge *use = m->faces[i]->edges[p];
                    lists[run].insert(lists[run].end(), use->node_indices, use->node_indices + use->node_count);
                    for (int32_t k = 0; k < use->node_count; ++k) {
                        const aniso_size &r = m->node_sizes[use->node_indices[k]];
                        // For an anisotropic record the first of its sizes is enough to see that
                        // the nodes differ.
                        const float h = aniso ? r.h[0] : record_iso_size(r);
                        lo = std::min(lo, h);
                        hi = std::max(hi, h);
                    }
                }
            EXPECT_LT(lo, hi);  // sizes that differ from node to node
        }
        EXPECT_EQ(lists[0], lists[1]);
        EXPECT_EQ(sizes[0], sizes[1]);
    }
}

// The line meshes the import gives every edge use on several threads (the
// chains walked and the lines filled on the threads) are those of one
// thread: node numbers, parameters, abscissas and node coordinates.  The
// sewn patches have a use whose line is the reverse of its reference's.
struct line_import_test : driver_fixture, ::testing::WithParamInterface<nvtest::model_builder> {};

TEST_P(line_import_test, IsIndependentOfTheThreadCount)
{
    std::vector<double> reals[2];
    std::vector<int32_t> numbers[2];
    const int threads[2] = {1, 8};
    for (int run = 0; run < 2; ++run) {
        release_process();
        load(GetParam());
        params()->max_number_of_threads = threads[run];
        ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
        const tarnel_process_cad *m = model();
        // The node count goes first, so the two number lists differ from the first element if the
        // runs made different numbers of nodes.
        numbers[run].push_back(m->node_count);
        reals[run].assign(m->node_coordinates, m->node_coordinates + 3 * m->node_count);
        for (int32_t i = 0; i < m->face_count; ++i)
            for (int32_t p = 0; p < m->faces[i]->edge_count; ++p) {
                const process_face_edge *use = m->faces[i]->edges[p];
                // Count and direction are recorded even for a use that has no line data, so a use
                // that loses its line on several threads still shows up as a difference.
                numbers[run].insert(numbers[run].end(), {use->node_count, use->line_direction});
                if (!use->dcm_data) continue;
                numbers[run].insert(numbers[run].end(), use->node_indices, use->node_indices + use->node_count);
                reals[run].insert(reals[run].end(), use->dcm_data->parameters,
                                  use->dcm_data->parameters + 3 * use->node_count);
                // The values are stored untyped and hold one double per node, the abscissa along
                // the line, while the parameters hold three.
                const auto *s = static_cast<const double *>(use->dcm_data->values);
                reals[run].insert(reals[run].end(), s, s + use->node_count);
            }
    }
    // One entry is the node count itself; more than one proves that at least one edge use was
    // recorded.
    EXPECT_GT(numbers[0].size(), 1u);
    EXPECT_EQ(numbers[0], numbers[1]);
    // Vectors of doubles are compared exactly, without a tolerance, so even a different order of
    // additions on the threads would be noticed.
    EXPECT_EQ(reals[0], reals[1]);
}

INSTANTIATE_TEST_SUITE_P(Models, line_import_test,
                         ::testing::Values(nvtest::make_box, nvtest::make_cylinder, nvtest::make_periodic_squares,
                                           nvtest::make_sewn_patches));

// The import runs short of memory at every allocation in turn, on one thread
// and on eight: -5 or done, every line's old data replaced one for one,
// nothing leaked.
TEST_F(driver_fixture, LineImportOutOfMemoryLeaksNothing)
{
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        release_process();
        load(nvtest::make_box);
        params()->max_number_of_threads = threads;
        // A full run comes first, so that every import in the loop below finds old line data to
        // replace.
        ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
        bool failed = true;
        // The failing allocation moves on by one each time. The loop ends with the first import
        // that meets no failure, which means that n has gone past its last allocation.
        for (int64_t n = 1; failed; ++n) {
            // Taken anew in each round, because the import just before it may have replaced the
            // line data.
            const int64_t live = norvane_alloc_test_live_blocks();
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            const int status = line_mesh_import(process());
            // Must be read before the reset that follows, which clears the count and also stops
            // further failures.
            failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            // A failure that a threaded loop absorbs leaves the import done.
            EXPECT_TRUE(status == 0 || (failed && status == -5)) << n << ": " << status;
            // Equality catches both mistakes: a higher count is a leak, a lower one is old data
            // freed without a replacement.
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << n;
        }
    }
}

// ---- Renumbering ----------------------------------------------------------------------

TEST_F(driver_fixture, RenumberingIsIndependentOfTheImportOrder)
{
    std::vector<double> coordinates[2];
    std::vector<int32_t> lists[2];
    for (int run = 0; run < 2; ++run) {
        release_process();
        stage = {};
        // The second run imports the faces from the last to the first, so before the renumbering
        // its interior nodes carry other numbers than in the first run.
        stage.reverse = run == 1;
        load(nvtest::make_box);
        params()->max_number_of_threads = 4;
        ASSERT_EQ(process_generate_mesh_with(process(), &toy_stages), 0);
        const tarnel_process_cad *m = model();
        coordinates[run].assign(m->node_coordinates, m->node_coordinates + 3 * m->node_count);
        for (int32_t i = 0; i < m->face_count; ++i)
            lists[run].insert(lists[run].end(), m->faces[i]->node_indices,
                              m->faces[i]->node_indices + m->faces[i]->node_index_count);
    }
    // The lists are walked in face order in both runs, so they agree only if the final numbers
    // follow from the model and not from the order of import.
    EXPECT_EQ(lists[0], lists[1]);
    EXPECT_EQ(coordinates[0], coordinates[1]);
}

// The node tables after the renumbering of a model of many nodes (their
// moves cut into chunks) are the same on one thread and on eight.
TEST_F(driver_fixture, RenumberingOfManyNodesIsIndependentOfTheThreadCount)
{
    std::vector<double> coordinates[2];
    std::vector<int32_t> flags[2], lists[2];
    std::vector<unsigned char> sizes[2];
    const int threads[2] = {1, 8};
    for (int run = 0; run < 2; ++run) {
        release_process();
        stage = {};
        // Importing in reverse makes sure that the renumbering has real moves to do; nodes already
        // in order could stay where they are.
        stage.reverse = true;
        stage.interior = 5000;
        load(nvtest::make_box);
        params()->max_number_of_threads = threads[run];
        ASSERT_EQ(process_generate_mesh_with(process(), &toy_stages), 0);
        const tarnel_process_cad *m = model();
        // A box has six faces, so more than 30000 nodes must have reached the model. With fewer,
        // the test would no longer cover moves that are cut into chunks.
        ASSERT_GT(m->node_count, 6 * stage.interior);
        coordinates[run].assign(m->node_coordinates, m->node_coordinates + 3 * m->node_count);
        // Flags and sizes are held in tables of their own, apart from the coordinates, and have to
        // make the same moves.
        flags[run].assign(m->node_flags, m->node_flags + m->node_count);
        const auto *bytes = reinterpret_cast<const unsigned char *>(m->node_sizes);
        sizes[run].assign(bytes, bytes + m->node_count * sizeof(aniso_size));
        for (int32_t i = 0; i < m->face_count; ++i)
            lists[run].insert(lists[run].end(), m->faces[i]->node_indices,
                              m->faces[i]->node_indices + m->faces[i]->node_index_count);
    }
    EXPECT_EQ(lists[0], lists[1]);
    EXPECT_EQ(coordinates[0], coordinates[1]);
    EXPECT_EQ(flags[0], flags[1]);
    EXPECT_EQ(sizes[0], sizes[1]);
}

// Out of memory in the renumbering of many nodes, or in a growth of the node
// tables, at any allocation: -5 with the tables as they were, nothing
// leaked, on one thread and on eight.
TEST_F(driver_fixture, NodeTableMovesOutOfMemoryKeepTheTables)
{
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        release_process();
        stage = {};
        stage.reverse = true;
        stage.interior = 5000;
        load(nvtest::make_box);
        params()->max_number_of_threads = threads;
        ASSERT_EQ(process_generate_mesh_with(process(), &toy_stages), 0);
        tarnel_process_cad *m = model();
        // Unused nodes at the end, so that the compaction has work.
        const int32_t used = m->node_count;
        // The argument is the number of free entries wanted beyond the current count, so raising
        // the count to twice `used` stays within the tables.
        ASSERT_EQ(model_entries_reserve(m, 3 * used), 0);
        m->node_count = 2 * used;
        // Covers the unused half as well: after a failure the whole table must be unchanged, not
        // just the nodes in use.
        const std::vector<double> coordinates(m->node_coordinates, m->node_coordinates + 3 * m->node_count);
        const int32_t capacity = m->node_capacity;
        bool failed = true;
        // The limit of 100 keeps the test from looping for ever if a failure were met each time;
        // the check after the loop then reports it.
        for (int64_t n = 1; failed && n < 100; ++n) {
            const int64_t live = norvane_alloc_test_live_blocks();
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            // The growth comes first, so small values of n fail inside it and larger ones get past
            // it and fail in the renumbering.
            const int grown = model_entries_resize(m, 2 * capacity);
            // Skipped after a failed growth, so one round tests one failed step and the tables can
            // be checked right after it.
            const int renumbered = grown ? 0 : compact_and_renumber_model_nodes(m);
            failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            // No failure was met, so both steps ran to the end and the compaction must have
            // dropped the unused half, from 2 * `used` back to `used`.
            if (!failed) {
                EXPECT_EQ(grown, 0);
                EXPECT_EQ(renumbered, 0);
                EXPECT_EQ(m->node_count, used);
                break;
            }
            // Unlike the line import, no failure may be absorbed here: whichever step met it has
            // to return -5.
            EXPECT_EQ(grown ? grown : renumbered, -5) << n;
            if (!grown) {  // a growth that succeeded is taken back
                ASSERT_EQ(model_entries_resize(m, capacity), 0);
            }
            EXPECT_EQ(m->node_capacity, capacity) << n;
            ASSERT_EQ(m->node_count, 2 * used) << n;
            EXPECT_TRUE(std::equal(coordinates.begin(), coordinates.end(), m->node_coordinates)) << n;
            // Compared after the growth has been taken back, so that the tables are again the same
            // blocks in number as at the start of the round.
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << n;
        }
        EXPECT_FALSE(failed);
    }
}

// The compaction and the renumbering in one go give what the two give one
// after the other, on one thread and on eight, on a model with unused nodes
// among the used ones and the first uses out of order.
TEST_F(driver_fixture, CompactionAndRenumberingInOneGoMatchTheTwoSteps)
{
    // Everything that a compaction or a renumbering may change, copied out so that it survives the
    // release of the process.
    struct tables {
        std::vector<double> coordinates;
        std::vector<int32_t> flags, references;
        std::vector<unsigned char> sizes;
        int32_t count = 0, capacity = 0;
    };
    // Run 0 takes the two separate steps, run 1 the combined one on one thread and run 2 the
    // combined one on eight.
    tables result[3];
    for (int run = 0; run < 3; ++run) {
        release_process();
        stage = {};
        load(nvtest::make_box);
        ASSERT_EQ(process_generate_mesh_with(process(), &toy_stages), 0);
        tarnel_process_cad *m = model();
        // Unused nodes, one of them between used ones, flagged and placed.
        ASSERT_EQ(model_entries_reserve(m, 3), 0);
        const int32_t n = m->node_count;
        process_face *face = m->faces[0];
        // The toy stage adds the interior nodes last, so this is an interior node of the first
        // face and not one on an edge.
        const int32_t moved = face->node_indices[face->node_index_count - 1];
        for (int32_t k = 0; k < 3; ++k) {
            m->node_coordinates[3 * (n + k)] = 100.0 + k;
            m->node_flags[n + k] = 1;
        }
        // The new node n + 1 takes over the x of `moved`, which is left with 101. The pair thus
        // changes roles: the old entry becomes a hole among the used nodes, and the new one lies
        // between the unused n and n + 2.
        std::swap(m->node_coordinates[3 * moved], m->node_coordinates[3 * (n + 1)]);
        m->node_flags[n + 1] = 0;
        m->node_count = n + 3;
        // All references to the old entry are redirected, so `moved`, n and n + 2 are now the
        // three nodes that nothing uses.
        for (int32_t i = 0; i < m->face_count; ++i)
            for (int32_t k = 0; k < m->faces[i]->node_index_count; ++k)
                if (m->faces[i]->node_indices[k] == moved) m->faces[i]->node_indices[k] = n + 1;
        // Reversing one list makes the first uses run against the current numbers, so the
        // renumbering has an order to repair besides closing the gaps.
        std::reverse(m->faces[1]->node_indices, m->faces[1]->node_indices + m->faces[1]->node_index_count);
        if (run == 0) {
            ASSERT_EQ(compact_model_nodes(m), 0);
            ASSERT_EQ(process_renumber_nodes(m), 0);
        } else {
            // Set only now, after the mesh has been generated, so that the three runs enter the
            // compared step with the same tables.
            params()->max_number_of_threads = run == 1 ? 1 : 8;
            ASSERT_EQ(compact_and_renumber_model_nodes(m), 0);
        }
        tables &t = result[run];
        t.count = m->node_count;
        t.capacity = m->node_capacity;
        t.coordinates.assign(m->node_coordinates, m->node_coordinates + 3 * m->node_capacity);
        t.flags.assign(m->node_flags, m->node_flags + 3 * m->node_capacity);
        const auto *bytes = reinterpret_cast<const unsigned char *>(m->node_sizes);
        t.sizes.assign(bytes, bytes + m->node_capacity * sizeof(aniso_size));
        for (int32_t i = 0; i < m->face_count; ++i) {
            const process_face *f = m->faces[i];
            t.references.insert(t.references.end(), f->node_indices, f->node_indices + f->node_index_count);
            // The edge lists hold model numbers too. If they were not renumbered along with the
            // face lists, the lines would point to other nodes.
            for (int32_t p = 0; p < f->edge_count; ++p)
                t.references.insert(t.references.end(), f->edges[p]->node_indices,
                                    f->edges[p]->node_indices + f->edges[p]->node_count);
        }
    }
    for (int run = 1; run < 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(result[0].count, result[run].count);
        EXPECT_EQ(result[0].capacity, result[run].capacity);
        EXPECT_EQ(result[0].coordinates, result[run].coordinates);
        EXPECT_EQ(result[0].flags, result[run].flags);
        EXPECT_EQ(result[0].sizes, result[run].sizes);
        EXPECT_EQ(result[0].references, result[run].references);
    }
}

TEST_F(driver_fixture, CompactionKeepsVertexNodesAndFixedFlags)
{
    load(nvtest::make_unit_square);
    ASSERT_EQ(process_generate_mesh_with(process(), &toy_stages), 0);
    tarnel_process_cad *m = model();
    const int32_t before = m->node_count;
    // A node nobody uses is dropped; a fixed flag moves with its node.
    ASSERT_EQ(model_entries_reserve(m, 1), 0);
    // Raising the count is enough to make a node that no list refers to.
    const int32_t orphan = m->node_count++;
    (void)orphan;
    process_face *face = m->faces[0];
    const int32_t last = face->node_indices[face->node_index_count - 1];
    // The flag is put on the last node of the face, whose index is read again after the compaction
    // because the node may have another number by then.
    m->node_flags[last] = 1;
    const double x = m->node_coordinates[3 * last];
    ASSERT_EQ(compact_model_nodes(m), 0);
    EXPECT_EQ(m->node_count, before);
    // The tables shrink to the nodes that remain, so code that adds nodes after a compaction has
    // to reserve room first.
    EXPECT_EQ(m->node_capacity, before);
    const int32_t moved = face->node_indices[face->node_index_count - 1];
    EXPECT_EQ(m->node_flags[moved], 1);
    EXPECT_EQ(m->node_coordinates[3 * moved], x);
    // The first node of each line must still have the number of its vertex, a rule that other code
    // relies on when it uses a vertex index as a node index.
    for (int32_t p = 0; p < face->edge_count; ++p)
        EXPECT_EQ(face->edges[p]->node_indices[0], face->edges[p]->vertex_indices[0]);
}

// ---- Backmaps --------------------------------------------------------------------------

TEST_F(driver_fixture, BackmapGradingLimitsTheGrowth)
{
    load(nvtest::make_unit_square);
    // The records below hold a single size, so the grading must not read them as anisotropic ones.
    params()->param_options &= ~PROCESS_PARAM_ANISOTROPIC;
    // The class is built by hand on the stack and borrows the local arrays, so it needs no
    // release. The model serves for its parameters.
    process_edge_class record = {};
    aniso_size sizes[2] = {};
    double abscissas[2] = {0.0, 1.0};
    record_set_iso_size(&sizes[0], 1.0f);
    record_set_iso_size(&sizes[1], 4.0f);
    record.line_map_count = 2;
    record.line_map_sizes = sizes;
    record.line_map_values = abscissas;
    double change = 0.0;
    ASSERT_EQ(backmap_grade(model(), &record, std::log(2.0), &change), 0);
    EXPECT_FLOAT_EQ(record_iso_size(sizes[0]), 1.0f);
    // The size may grow by log(2) per unit of length. Over the distance 1 the small end 1.0 allows
    // about 1.693, so 4.0 is cut to that, while the small end itself stays.
    EXPECT_FLOAT_EQ(record_iso_size(sizes[1]), static_cast<float>(1.0 + std::log(2.0)));

    // A single sample is not graded.
    record.line_map_count = 1;
    record_set_iso_size(&sizes[0], 3.0f);
    ASSERT_EQ(backmap_grade(model(), &record, std::log(2.0), &change), 0);
    EXPECT_FLOAT_EQ(record_iso_size(sizes[0]), 3.0f);
}

TEST_F(driver_fixture, SharedVertexTakesTheSmallestEndSize)
{
    load(nvtest::make_two_squares);
    params()->geometric_size_mode = PROCESS_SIZE_MODE_NONE;
    params()->physical_size_mode = PROCESS_SIZE_MODE_LOCAL;
    set_callback(NORVANE_SIZEMAP_ISO_CAD_FACE, reinterpret_cast<norvane_generic_function>(face_sizes), nullptr);
    // Called by itself, without a run: sizes reach the vertices before any line has been meshed.
    ASSERT_EQ(line_backmaps(model()), 0);
    // Every vertex of face 2 sees face 2's size, the others face 1's.
    for (int32_t v = 0; v < model()->vertex_count; ++v) {
        // A vertex on both squares sees 0.2 from one and 0.05 from the other and takes 0.05,
        // whatever order the edges are visited in.
        const int32_t id = model()->vertices[v].point_id;
        const float expected = (id == 2 || id == 3 || id == 5 || id == 6) ? 0.05f : 0.2f;
        EXPECT_FLOAT_EQ(record_iso_size(model()->vertices[v].size), expected) << id;
    }
    // The snapshot is taken and the backmap ends carry the vertex sizes.
    ASSERT_NE(model()->vertex_data, nullptr);
    for (int32_t c = 0; c < model()->edge_class_count; ++c) {
        const process_edge_class &record = model()->edge_classes[c];
        // Both ends of the edge need a sample of their own, so two is the least a backmap can
        // have.
        ASSERT_GE(record.line_map_count, 2);
        EXPECT_FLOAT_EQ(record_iso_size(record.line_map_sizes[0]),
                        record_iso_size(model()->vertices[record.edge->vertex_indices[0]].size));
    }
}

TEST_F(driver_fixture, GivenSpacingIsClampedAndFixed)
{
    load(nvtest::make_unit_square);
    ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
    process_face_edge *use = model()->faces[0]->edges[0];
    ASSERT_GE(use->node_count, 2);
    // Two nodes: both take the clamped length of the single segment.
    use->node_count = 2;
    double *s = static_cast<double *>(use->dcm_data->values);
    s[0] = 0.0;
    s[1] = params()->max_size * 10.0;
    // The second entry may have been an interior node of the longer line. It now has to be the end
    // vertex, so that the sizes go to the two ends of the segment.
    use->node_indices[1] = use->vertex_indices[1];
    ASSERT_EQ(line_maps_given_edge(use), 0);
    EXPECT_FLOAT_EQ(size_of(use->node_indices[0]), static_cast<float>(params()->max_size));
    EXPECT_FLOAT_EQ(size_of(use->node_indices[1]), static_cast<float>(params()->max_size));
    // The second call must replace the sizes of the first one: they were at the maximum and now
    // have to be at the minimum.
    s[1] = params()->min_size * 0.1;
    ASSERT_EQ(line_maps_given_edge(use), 0);
    EXPECT_FLOAT_EQ(size_of(use->node_indices[0]), static_cast<float>(params()->min_size));
    EXPECT_EQ(model()->node_flags[use->node_indices[0]], 1);
}

TEST_F(driver_fixture, TangentOfACoincidentPolylineFails)
{
    load(nvtest::make_unit_square);
    process_face_edge *use = model()->faces[0]->edges[0];
    double tangent[3];
    // Half of the last support length is the middle of the edge, away from both ends.
    ASSERT_EQ(polyline_tangent_at(use, nullptr, 0.5 * use->support_length[use->support_count - 1], tangent), 0);
    // For a unit vector in the plane this sum is 1 only along an axis; a diagonal direction would
    // give about 1.41. The sign is left open, as it depends on the direction of the edge.
    EXPECT_NEAR(std::fabs(tangent[0]) + std::fabs(tangent[1]), 1.0, 1e-12);
    // Every point is (0.25, 0.25, 0.25), so no segment has a length from which a direction could
    // be taken.
    std::vector<double> same(3 * use->support_count, 0.25);
    const double *saved = use->support_xyz;
    use->support_xyz = same.data();
    // This check does not end the test when it fails, so the line that restores the pointer is
    // reached in any case.
    EXPECT_EQ(polyline_tangent_at(use, nullptr, 0.0, tangent), -1);
    // The edge must not keep a pointer into the local vector, which is destroyed before the
    // fixture releases the process.
    use->support_xyz = saved;
}

TEST(inverse_size_integral, MatchesTheLinearSizeIntegral)
{
    // For a size that goes linearly from a to b over a unit length, the integral of 1/h is log(b /
    // a) / (b - a), here log(2) / 1.
    EXPECT_NEAR(inverse_size_integral_linear(1.0, 2.0), std::log(2.0), 1e-15);
    // With equal ends that formula would divide zero by zero; the right value is 1/h, so 0.5 gives
    // 2.
    EXPECT_NEAR(inverse_size_integral_linear(0.5, 0.5), 2.0, 1e-12);
}

// ---- Required counts and polygonal faces ------------------------------------------------

int point_counts(int32_t edge_id, int32_t *count, void *)
{
    // The count is left untouched in the error case and for edges other than 1, so those edges
    // keep what the driver had set.
    if (edge_id == 2) return 7;  // an error for this edge only
    if (edge_id == 1) *count = 9;
    return 0;
}

TEST_F(driver_fixture, RequiredPointCountsAreHonouredAndErrorsSkipped)
{
    load(nvtest::make_unit_square);
    params()->physical_size_mode = PROCESS_SIZE_MODE_LOCAL;
    set_callback(NORVANE_SIZEMAP_CAD_EDGE_POINT_COUNT, reinterpret_cast<norvane_generic_function>(point_counts),
                 nullptr);
    // The run succeeds although the callback returned 7 for one edge: the error costs that edge
    // its required count and nothing more.
    ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
    const process_face_edge *one = use_of(0, 1), *two = use_of(0, 2);
    // The required number includes both end vertices, so 9 points make 8 segments.
    EXPECT_EQ(one->node_count, 9);
    EXPECT_TRUE(one->flags & PROCESS_EDGE_IMPOSED);
    EXPECT_FALSE(two->flags & PROCESS_EDGE_IMPOSED);
    EXPECT_TRUE(model()->flags & PROCESS_CAD_DISCRETIZED);
    // The imposed edge's nodes are sized by their spacing and fixed.
    EXPECT_EQ(model()->node_flags[one->node_indices[1]], 1);
}

TEST_F(driver_fixture, PolygonalFaceEdgesGetTwoNodes)
{
    load(nvtest::make_unit_square);
    tarnel_process_cad *m = model();
    // A triangle on three corners of the square, sharing its edge 1.
    m->polygonal_faces = static_cast<process_polygonal_face **>(norvane_calloc(1, sizeof(process_polygonal_face *)));
    ASSERT_NE(m->polygonal_faces, nullptr);
    m->polygonal_faces[0] = static_cast<process_polygonal_face *>(norvane_calloc(1, sizeof(process_polygonal_face)));
    ASSERT_NE(m->polygonal_faces[0], nullptr);
    m->polygonal_face_count = 1;
    process_polygonal_face *triangle = m->polygonal_faces[0];
    triangle->side_count = 3;
    const process_face_edge *one = use_of(0, 1);
    // The corners follow edge 1 from start to end and then go to the end of edge 2, so the third
    // side is the diagonal of the square.
    triangle->vertex_indices[0] = one->vertex_indices[0];
    triangle->vertex_indices[1] = one->vertex_indices[1];
    triangle->vertex_indices[2] = use_of(0, 2)->vertex_indices[1];
    for (int k = 0; k < 3; ++k) {
        const int32_t v = triangle->vertex_indices[k];
        const double corner[3][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
        // A vertex index also serves as a node index, so the corners can be written straight into
        // the node coordinates.
        for (int c = 0; c < 3; ++c) m->node_coordinates[3 * v + c] = corner[k][c];
    }
    m->polygonal_edges = int_hash_new_default(11);
    ASSERT_NE(m->polygonal_edges, nullptr);
    // The set holds edge ids. Edge 2 also runs along the triangle but is left out, and so it is
    // still split as usual below.
    ASSERT_TRUE(int_hash_insert(m->polygonal_edges, 1));
    ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
    // Two nodes are the bare ends: the side of a polygon is one straight segment and must not be
    // split.
    EXPECT_EQ(use_of(0, 1)->node_count, 2);
    EXPECT_GT(use_of(0, 2)->node_count, 2);
    // The set is used up by the run, which leaves a null pointer behind.
    EXPECT_EQ(m->polygonal_edges, nullptr);
}

// ---- Periodic edges ---------------------------------------------------------------------

TEST_F(driver_fixture, PeriodicEdgesGetTheSameNodeCount)
{
    load(nvtest::make_periodic_squares);
    // The periodic pairs have to be known before the run, because the line stage discretizes the
    // edges of a class together.
    ASSERT_EQ(build_periodicity(model()), 0);
    ASSERT_TRUE(model()->flags & PROCESS_CAD_PERIODIC);
    ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
    ASSERT_NE(process()->dcm->curve_tables, nullptr);
    // One shared discretization per class: the first segments of the two
    // periodic edges are in one group.
    const dcm_segment *first = process()->dcm->faces[0].edges[0].first_segment;
    ASSERT_NE(first, nullptr);
    // One edge on each side makes a group of two; a count of 1 would mean that each edge was
    // divided by itself.
    EXPECT_EQ(first->group_count, 2);
    // Edges 5..8 of face 2 are the images of edges 1..4 of face 1.
    for (int32_t id = 1; id <= 4; ++id) {
        // The ids are offset by four, so edge 1 of the first face is compared with edge 5 of the
        // second.
        const process_face_edge *a = use_of(0, id), *b = use_of(1, id + 4);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->node_count, b->node_count) << id;
    }
}

// A class whose orientation between members is missing fails the line
// stage with -1 and leaves the line mesher's groups intact (freed cleanly).
TEST_F(driver_fixture, MissingClassOrientationFailsAndKeepsTheGroups)
{
    load(nvtest::make_periodic_squares);
    ASSERT_EQ(build_periodicity(model()), 0);
    periodicity_model *pm = model()->periodicity;
    pair_map_free(pm->orient_per);
    // An empty map takes the place of the filled one, so every lookup of an orientation comes back
    // without a result while the classes themselves remain.
    pm->orient_per = pair_map_new(10, 10);
    ASSERT_NE(pm->orient_per, nullptr);
    // The line stage is called directly here and not through a run, so the test has to create the
    // context of the line mesher itself.
    ASSERT_EQ(dcm_process_context_new(process()), 0);
    EXPECT_EQ(process_line_stage(model()), -1);
    const dcm_segment *first = process()->dcm->faces[0].edges[0].first_segment;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->group, nullptr);
    // The segment still leads its own group with orientation 1, so the failure came before the
    // groups were changed and the release can free them in the usual way.
    EXPECT_EQ(first->group[0], first);
    EXPECT_EQ(first->orientation, 1);
}

// ---- Wires and memory failures -------------------------------------------------------------

TEST_F(driver_fixture, WiresOnlyModelGetsWireLines)
{
    load(nvtest::make_wires);
    ASSERT_EQ(process_generate_mesh_with(process(), &empty_stages), 0);
    for (int32_t w = 0; w < model()->wire_count; ++w) {
        const process_wire *wire = model()->wires[w];
        // Even the shortest wire needs its two end nodes, and the next line reads the first of
        // them.
        ASSERT_GE(wire->node_count, 2);
        EXPECT_EQ(wire->node_indices[0], wire->vertex_indices[0]);
        for (int32_t k = 1; k + 1 < wire->node_count; ++k) EXPECT_GT(size_of(wire->node_indices[k]), 0.0f);
    }
}

// `periodic` adds the building of the periodicity to the steps under test, so its allocations are
// made to fail as well.
struct failure_case {
    nvtest::model_builder build;
    bool periodic;
};

class driver_failure : public driver_fixture, public ::testing::WithParamInterface<failure_case> {};

TEST_P(driver_failure, AllocationFailuresPropagate)
{
    // The CAD input is built here, outside the measured part. The process made along with it is
    // released at once, so the count below covers just what outlives a run.
    load(GetParam().build);
    release_process();
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&]() {
        // The steps are repeated from the beginning each time, since a failed attempt leaves
        // nothing to continue from.
        stage = {};
        // Called in place of `load`, whose assertions would treat an expected memory failure as a
        // test failure.
        int status = prepare();
        if (status == 0 && GetParam().periodic) status = build_periodicity(model());
        // The toy stages allocate in the face meshes too, so failures inside a face stage are
        // covered along with those of the driver.
        if (status == 0) status = process_generate_mesh_with(process(), &toy_stages);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        release_process();
        messages.clear();
        // Checked after each attempt, successful or not: releasing the process must bring the
        // count back to the starting level.
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0;
    });
    // Guards against a test that passes because no failure was ever met.
    EXPECT_GT(met, 0);
}

INSTANTIATE_TEST_SUITE_P(models, driver_failure,
                         ::testing::Values(failure_case{nvtest::make_two_squares, false},
                                           failure_case{nvtest::make_periodic_squares, true}));

}  // namespace
