// The default meshing path with a gradation, end to end through the driver:
// the passes, the graded field after each gradation, the faces re-meshed in
// later passes, the same result on one thread and on eight, the volume
// gradation and the volume proximity across two parallel squares, and
// periodic partners that keep agreeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/grid.h"
#include "driver/face_stage.h"
#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/cad.h"
#include "sizing/gradation.h"
#include "support/models.h"
#include "support/mpp_run.h"
#include "support/process_fixture.h"

namespace {

// What the stages saw, pass after pass.
struct pass_record {
    std::vector<int32_t> meshed;  // ids of the faces marked for meshing
    std::vector<int32_t> triangles;  // per face, its own elements after the face stage
};

struct run_log {
    std::vector<pass_record> passes;
    int gradations = 0;
    // Called after each gradation with the model.
    std::function<void(tarnel_process_cad *)> after_gradation;
};

thread_local run_log *current = nullptr;

template <int (*stage)(tarnel_process_cad *)>
int recorded_face_stage(tarnel_process *process)
{
    tarnel_process_cad *model = process->cad_model;
    pass_record r;
    for (int32_t i = 0; i < model->face_count; ++i)
        if (model->faces[i]->flags & PROCESS_FACE_TO_MESH) r.meshed.push_back(model->faces[i]->id);
    const int status = stage(model);
    for (int32_t i = 0; i < model->face_count; ++i) r.triangles.push_back(model->faces[i]->mesh_store.kept_element_count);
    current->passes.push_back(r);
    return status;
}

int recorded_gradation(tarnel_process_cad *model)
{
    const int status = model_gradation(model);
    ++current->gradations;
    if (status == 0 && current->after_gradation) current->after_gradation(model);
    return status;
}

const driver_stages recorded_stages = {recorded_face_stage<face_stage_sequential>,
                                       recorded_face_stage<face_stage_threaded>, nullptr, recorded_gradation};

// Face sizes by CAD face id: `fine` on face `fine_face`, `coarse` elsewhere.
struct face_sizes {
    int32_t fine_face;
    double fine, coarse;
};

int face_size(int32_t face_id, const double *, double *size, void *data)
{
    const face_sizes *s = static_cast<const face_sizes *>(data);
    *size = face_id == s->fine_face ? s->fine : s->coarse;
    return 0;
}

// Sizes growing along x: corresponding nodes of the periodic squares (one
// 2 apart from the other) get different sizes until they are made to agree.
int size_along_x(const double xyz[3], double *size, void *)
{
    *size = 0.06 + 0.05 * xyz[0];
    return 0;
}

// Everything the passes leave in the model mesh.
struct model_mesh {
    std::vector<double> coordinates;
    std::vector<float> sizes;
    std::vector<std::vector<int32_t>> nodes, elements;
    bool operator==(const model_mesh &o) const
    {
        return coordinates == o.coordinates && sizes == o.sizes && nodes == o.nodes && elements == o.elements;
    }
};

model_mesh snapshot(const tarnel_process_cad *model)
{
    model_mesh m;
    m.coordinates.assign(model->node_coordinates, model->node_coordinates + 3 * model->node_count);
    for (int32_t k = 0; k < model->node_count; ++k) m.sizes.push_back(model->node_sizes[k].dir1[0]);
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        m.nodes.emplace_back(face->node_indices, face->node_indices + face->node_index_count);
        m.elements.emplace_back(face->mesh_store.elements, face->mesh_store.elements + 6 * face->mesh_store.kept_element_count);
    }
    return m;
}

// The mesh edges of every face's own elements, as node pairs.
std::set<std::pair<int32_t, int32_t>> mesh_edges(const tarnel_process_cad *model)
{
    std::set<std::pair<int32_t, int32_t>> edges;
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        const face_mesh_store &st = face->mesh_store;
        for (int32_t e = 0; e < st.kept_element_count; ++e) {
            const int32_t *r = st.elements + 6 * e;
            const int n = r[0] == 4 ? 4 : 3;
            for (int k = 0; k < n; ++k) {
                const int32_t a = face->node_indices[r[1 + k] - 1], b = face->node_indices[r[1 + (k + 1) % n] - 1];
                if (a != b) edges.insert({std::min(a, b), std::max(a, b)});
            }
        }
    }
    return edges;
}

double distance(const tarnel_process_cad *model, int32_t a, int32_t b)
{
    const double *p = model->node_coordinates + 3 * a, *q = model->node_coordinates + 3 * b;
    return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]));
}

// The largest excess of a mesh edge over the gradation bound, relative to the
// larger size.
double largest_violation(const tarnel_process_cad *model)
{
    const double L = model->process->params->log_gradation;
    double worst = 0;
    for (const auto &e : mesh_edges(model)) {
        const double ha = model->node_sizes[e.first].dir1[0], hb = model->node_sizes[e.second].dir1[0];
        worst = std::max(worst, (std::fabs(hb - ha) - L * distance(model, e.first, e.second)) / std::max(ha, hb));
    }
    return worst;
}

struct GradationPath : nvtest::process_fixture {
    run_log log;
    void SetUp() override
    {
        nvtest::process_fixture::SetUp();
        current = &log;
    }
    void TearDown() override
    {
        current = nullptr;
        nvtest::process_fixture::TearDown();
    }
    void load(nvtest::model_builder build)
    {
        norvane_cad *cad = build(context, {});
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    }
    // Prepares the process as the compute step does and runs the passes.
    int run(int threads)
    {
        release_process();
        log.passes.clear();
        log.gradations = 0;
        set("max_number_of_threads", std::to_string(threads).c_str());
        int status = prepare(false);
        if (status == 0) status = build_periodicity(model());
        if (status == 0) status = tarnel_check_global_sizes(process());
        if (status == 0) status = process_generate_mesh_with(process(), &recorded_stages);
        return status;
    }
    void face_size_map(face_sizes *sizes)
    {
        set("physical_size_mode", "local");
        set("geometric_size_mode", "none");
        ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(session, face_size, sizes), 0);
    }
};

TEST_F(GradationPath, BoxWithAFineFaceGradesItsNeighboursAndLeavesTheFarFace)
{
    load(nvtest::make_box);
    face_sizes sizes = {1, 0.02, 0.2};  // face 1 is x = 0, face 2 x = 2
    face_size_map(&sizes);
    set("gradation", "1.2");
    set("gradation_iterations", "2");
    std::vector<double> violations;
    std::vector<float> graded;
    std::vector<double> graded_xyz;
    log.after_gradation = [&](tarnel_process_cad *model) {
        violations.push_back(largest_violation(model));
        graded.clear();
        graded_xyz.assign(model->node_coordinates, model->node_coordinates + 3 * model->node_count);
        for (int32_t k = 0; k < model->node_count; ++k) graded.push_back(model->node_sizes[k].dir1[0]);
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run(1), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const tarnel_process_cad *model = this->model();

    // Three passes, two gradations; face x = 2 meshed once only.
    ASSERT_EQ(log.passes.size(), 3u);
    EXPECT_EQ(log.gradations, 2);
    EXPECT_EQ(process()->pass, 3);
    for (size_t p = 1; p < log.passes.size(); ++p) {
        const std::vector<int32_t> &m = log.passes[p].meshed;
        EXPECT_EQ(std::count(m.begin(), m.end(), 2), 0) << "pass " << p + 1;
        EXPECT_EQ(std::count(m.begin(), m.end(), 1), 0) << "the fine face keeps its sizes, pass " << p + 1;
        EXPECT_FALSE(m.empty());
    }
    EXPECT_EQ(log.passes[2].triangles[1], log.passes[0].triangles[1]);
    EXPECT_FALSE(model->flags & PROCESS_CAD_FACE_FAILED);

    // The graded field holds the bound after each gradation.
    ASSERT_EQ(violations.size(), 2u);
    for (double v : violations) EXPECT_LT(v, 1e-4);

    // The final edges against the last graded field, extended off its nodes
    // by the growth it allows: h(X) = min over nodes of h + ln(g) |X - x|,
    // the nodes searched in growing boxes around X.
    const double L = std::log(1.2);
    const double lo[3] = {-0.1, -0.1, -0.1}, hi[3] = {2.1, 1.1, 1.1};
    grid3d *nodes = grid3d_new(lo, hi, static_cast<int>(graded.size()), static_cast<int>(graded.size()));
    ASSERT_NE(nodes, nullptr);
    for (size_t k = 0; k < graded.size(); ++k)
        ASSERT_EQ(grid3d_insert_box(nodes, &graded_xyz[3 * k], &graded_xyz[3 * k], static_cast<int>(k)), 0);
    const double smallest = *std::min_element(graded.begin(), graded.end());
    auto field = [&](const double X[3]) {
        double best = 1e30;
        for (double r = 0.02;; r *= 2) {
            const double a[3] = {X[0] - r, X[1] - r, X[2] - r}, b[3] = {X[0] + r, X[1] + r, X[2] + r};
            grid3d_box_iter it{nodes, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            grid3d_box_iter_begin(&it, a, b);
            for (int entry = grid3d_box_iter_next(&it); entry; entry = grid3d_box_iter_next(&it)) {
                const int k = nodes->items[entry];
                const double *x = &graded_xyz[3 * k];
                const double d = std::sqrt((x[0] - X[0]) * (x[0] - X[0]) + (x[1] - X[1]) * (x[1] - X[1]) +
                                           (x[2] - X[2]) * (x[2] - X[2]));
                best = std::min(best, graded[k] + L * d);
            }
            if (best <= smallest + L * r || r > 4) return best;
        }
    };
    int within = 0, total = 0;
    double finest = 1e30;
    std::vector<double> ratios;
    for (const auto &e : mesh_edges(model)) {
        const double *p = model->node_coordinates + 3 * e.first, *q = model->node_coordinates + 3 * e.second;
        const double mid[3] = {(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2};
        const double h = field(mid);
        const double l = distance(model, e.first, e.second);
        ratios.push_back(l / h);
        within += l >= h / std::sqrt(2.0) && l <= h * std::sqrt(2.0);
        ++total;
        finest = std::min(finest, h);
    }
    grid3d_free(nodes);
    const double share = static_cast<double>(within) / total;
    std::sort(ratios.begin(), ratios.end());

    std::printf("[ figures  ] box, fine face 0.02, gradation 1.2, 2 iterations: %d nodes, %d edges, %.2f%% within "
                "[h/sqrt2, h sqrt2] of the graded field (length / h: min %.3f, median %.3f, max %.3f); violation "
                "after the gradations %.2e, %.2e; %.2f s\n",
                model->node_count, total, 100 * share, ratios.front(), ratios[ratios.size() / 2], ratios.back(),
                violations[0], violations[1], seconds);
    for (size_t p = 0; p < log.passes.size(); ++p) {
        int32_t triangles = 0;
        for (int32_t t : log.passes[p].triangles) triangles += t;
        std::printf("[ figures  ]   pass %zu: %zu faces meshed, %d own elements in all\n", p + 1,
                    log.passes[p].meshed.size(), triangles);
    }
    EXPECT_GT(share, 0.7);
    EXPECT_NEAR(finest, 0.02, 0.005);

    // Eight threads: the same model mesh, node ids and sizes included.
    const model_mesh one = snapshot(model);
    ASSERT_EQ(run(8), 0);
    EXPECT_TRUE(snapshot(this->model()) == one) << "the graded mesh depends on the thread count";
}

// Through the compute step: the output mesh of a graded box is closed, fine
// on the fine face and coarse on the far one, and the same on 1 and 8
// threads (a session computes once: one session per run).
TEST_F(GradationPath, ComputeStepDeliversTheGradedBox)
{
    face_sizes sizes = {1, 0.02, 0.2};
    auto compute = [&](const char *threads, nvtest::output_mesh *out) {
        norvane_tarnel_session *s = norvane_tarnel_session_new(context);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(s, nvtest::make_box(context, {})), 0);
        for (const auto &p : std::vector<std::pair<const char *, const char *>>{{"physical_size_mode", "local"},
                                                                                {"geometric_size_mode", "none"},
                                                                                {"gradation", "1.2"},
                                                                                {"gradation_iterations", "2"},
                                                                                {"max_number_of_threads", threads},
                                                                                // Closed only unprocessed, until the
                                                                                // pre-processor identifies the
                                                                                // curves its faces share.
                                                                                {"process_topology", "0"}})
            ASSERT_EQ(norvane_tarnel_set_param(s, p.first, p.second), 0) << p.first;
        ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(s, face_size, &sizes), 0);
        ASSERT_EQ(norvane_tarnel_compute_mesh(s), 0);
        norvane_mesh *mesh = nullptr;
        ASSERT_EQ(norvane_tarnel_get_mesh(s, &mesh), 0);
        *out = nvtest::read_output(mesh);
        ASSERT_EQ(norvane_tarnel_regain_mesh(s), 0);
        norvane_tarnel_session_delete(s);
    };
    nvtest::output_mesh out, eight;
    compute("1", &out);
    ASSERT_GT(out.triangle_count(), 0);
    // Closed: every side used once each way.
    std::map<std::pair<int32_t, int32_t>, int> sides;
    for (int32_t t = 0; t < out.triangle_count(); ++t)
        for (int k = 0; k < 3; ++k) ++sides[{out.triangles[3 * t + k], out.triangles[3 * t + (k + 1) % 3]}];
    int open = 0;
    for (const auto &side : sides) open += side.second != 1 || !sides.count({side.first.second, side.first.first});
    EXPECT_EQ(open, 0);
    // Mean side length per face tag.
    std::map<int32_t, std::pair<double, int>> mean;
    for (int32_t t = 0; t < out.triangle_count(); ++t)
        for (int k = 0; k < 3; ++k) {
            const double *p = &out.xyz[3 * (out.triangles[3 * t + k] - 1)];
            const double *q = &out.xyz[3 * (out.triangles[3 * t + (k + 1) % 3] - 1)];
            auto &m = mean[out.triangle_tags[t]];
            m.first += std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]));
            ++m.second;
        }
    const double fine = mean[1].first / mean[1].second, far = mean[2].first / mean[2].second;
    std::printf("[ figures  ] compute step, graded box: %d triangles, mean side %.4f on x = 0, %.4f on x = 2\n",
                out.triangle_count(), fine, far);
    EXPECT_NEAR(fine, 0.02, 0.005);
    EXPECT_NEAR(far, 0.2, 0.05);
    compute("8", &eight);
    EXPECT_TRUE(eight == out) << "the output depends on the thread count";
}

TEST_F(GradationPath, VolumeGradationReachesTheFacingSquare)
{
    load(nvtest::make_parallel_squares);
    face_sizes sizes = {1, 0.02, 0.2};
    face_size_map(&sizes);
    set("gradation_iterations", "1");
    // Largest size left on face 2 after the gradation, and its mesh after the
    // second pass.
    set("gradation", "1.2");
    for (bool volume : {false, true}) {
        SCOPED_TRACE(volume);
        set("volume_gradation", volume ? "1.2" : "0");
        float largest = 0, smallest = 1e30f;
        log.after_gradation = [&](tarnel_process_cad *model) {
            const process_face *far = model->faces[1];
            largest = 0;
            smallest = 1e30f;
            for (int32_t k = 0; k < far->node_index_count; ++k) {
                largest = std::max(largest, model->node_sizes[far->node_indices[k]].dir1[0]);
                smallest = std::min(smallest, model->node_sizes[far->node_indices[k]].dir1[0]);
            }
        };
        ASSERT_EQ(run(1), 0);
        ASSERT_EQ(log.gradations, 1);
        if (volume) {
            // Every node of face 2 is at most 0.1 (plus its offset along the
            // square) from face 1: 0.02 + ln 1.2 x 0.1 at the nearest.
            EXPECT_LT(smallest, 0.02 + std::log(1.2) * 0.1 + 0.01);
            EXPECT_LT(largest, 0.1);
            const std::vector<int32_t> &m = log.passes[1].meshed;
            EXPECT_EQ(std::count(m.begin(), m.end(), 2), 1) << "face 2 is re-meshed";
            EXPECT_GT(log.passes[1].triangles[1], 4 * log.passes[0].triangles[1]);
        } else {
            EXPECT_FLOAT_EQ(smallest, 0.2f);
            EXPECT_TRUE(log.passes[1].meshed.empty());
        }
    }
}

TEST_F(GradationPath, VolumeProximityBoundsEverySize)
{
    load(nvtest::make_parallel_squares);
    set("physical_size_mode", "global");
    set("geometric_size_mode", "none");
    set("global_physical_size", "0.2");
    set("gradation", "1.5");
    set("gradation_iterations", "1");
    set("use_volume_proximity", "yes");
    set("volume_proximity_ratio", "0.8");
    set("volume_proximity_layers", "2");
    float largest = 0;
    log.after_gradation = [&](tarnel_process_cad *model) {
        for (int32_t k = 0; k < model->node_count; ++k) largest = std::max(largest, model->node_sizes[k].dir1[0]);
    };
    ASSERT_EQ(run(1), 0);
    const double bound = std::max(0.1 * 0.8 / 2, params()->min_size);
    EXPECT_LE(largest, bound * (1 + 1e-6));
    // Both squares are meshed again at the proximity size.
    ASSERT_EQ(log.passes.size(), 2u);
    EXPECT_EQ(log.passes[1].meshed.size(), 2u);
    double mean = 0;
    const auto edges = mesh_edges(model());
    for (const auto &e : edges) mean += distance(model(), e.first, e.second);
    mean /= edges.size();
    // The second pass reads the graded sizes between the nodes of the first
    // mesh (0.2 apart) grown by ln(1.5) over the distance to them.
    std::printf("[ figures  ] parallel squares, proximity 0.1 x 0.8 / 2: largest graded size %.4f, mean edge of "
                "the second pass %.4f\n",
                largest, mean);
    EXPECT_LT(mean, 0.1);
    EXPECT_GT(mean, 0.5 * bound);
}

TEST_F(GradationPath, PeriodicSquaresStayCopiesWithAgreeingSizes)
{
    load(nvtest::make_periodic_squares);
    set("physical_size_mode", "local");
    set("geometric_size_mode", "none");
    ASSERT_EQ(norvane_tarnel_set_sizemap(session, norvane_sizemap_new(session->cad, NORVANE_SIZEMAP_ISO_XYZ,
                                                                       reinterpret_cast<norvane_generic_function>(size_along_x),
                                                                       nullptr)),
              0);
    set("gradation", "1.1");
    set("gradation_iterations", "2");
    int checked = 0;
    log.after_gradation = [&](tarnel_process_cad *model) {
        const process_face *a = model->faces[0], *b = model->faces[1];
        ASSERT_TRUE(a->flags & PROCESS_FACE_PERIODIC_MESH);
        ASSERT_EQ(a->node_index_count, b->node_index_count);
        for (int32_t k = a->mesh_store.boundary_node_count; k < a->node_index_count; ++k)
            EXPECT_EQ(model->node_sizes[a->node_indices[k]].dir1[0], model->node_sizes[b->node_indices[k]].dir1[0]);
        ++checked;
    };
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        checked = 0;
        ASSERT_EQ(run(threads), 0);
        EXPECT_EQ(checked, 2);
        // The faces are re-meshed together and stay each other's copies.
        for (size_t p = 1; p < log.passes.size(); ++p) EXPECT_NE(log.passes[p].meshed.size(), 1u);
        const tarnel_process_cad *m = model();
        EXPECT_TRUE(m->faces[1]->flags & PROCESS_FACE_PERIODIC_MESH);
        EXPECT_EQ(m->faces[0]->mesh_store.kept_element_count, m->faces[1]->mesh_store.kept_element_count);
    }
}

}  // namespace
