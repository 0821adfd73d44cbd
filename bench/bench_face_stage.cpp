// The face stage through the patch mesher on a model of 121 faces at a
// constant size, on 1, 2, 4 and 8 threads: wall time per stage and
// triangles per second.  Then, per model on one thread, the stage through
// the 2D domain meshers ("p1", "q1.0", "q1.1") beside the patch mesher
// (triangles, quad-dominant): the stage's time, elements per second, shape
// measures, sides near the size, quadrangle share and failed faces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "driver/face_stage.h"
#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/session_process.h"
#include "support/line_mesh_fill.h"
#include "support/models.h"

namespace {

struct grid_process {
    norvane_context *context = norvane_context_new();
    norvane_tarnel_session *session = nullptr;
    grid_process()
    {
        norvane_context_set_banner(context, 0);
        session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_cad(session, nvtest::make_square_grid(context));
    }
    ~grid_process()
    {
        tarnel_process_free(session->process);
        session->process = nullptr;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }
    // A fresh process with its line meshes at size h; 0 or a status.
    int prepare(double h, int32_t threads)
    {
        tarnel_process_free(session->process);
        session->process = tarnel_process_new(context);
        if (!session->process) return -5;
        session->process->cad_model->cad = session->cad;
        int status = tarnel_set_process_params(session);
        if (!status) status = tarnel_process_cad_build(session->process->cad_model);
        if (!status) status = tarnel_check_global_sizes(session->process);
        if (status) return status;
        tarnel_process_params *P = session->process->params;
        nvtest::use_global_size(P, h);
        P->max_number_of_threads = threads;
        tarnel_process_cad *model = session->process->cad_model;
        for (int32_t i = 0; i < model->face_count; ++i) model->faces[i]->flags |= PROCESS_FACE_TO_MESH;
        return nvtest::fill_line_meshes(model, h);
    }
};

void BM_FaceStage(benchmark::State &state)
{
    const int32_t threads = static_cast<int32_t>(state.range(0));
    grid_process grid;
    int64_t triangles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (grid.prepare(0.05, threads)) {
            state.SkipWithError("model set-up failed");
            break;
        }
        state.ResumeTiming();
        tarnel_process_cad *model = grid.session->process->cad_model;
        const int status = threads >= 2 ? face_stage_threaded(model) : face_stage_sequential(model);
        if (status) {
            state.SkipWithError("face stage failed");
            break;
        }
        for (int32_t i = 0; i < model->face_count; ++i) triangles += model->faces[i]->mesh_store.kept_element_count;
    }
    state.counters["triangles_per_s"] = benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FaceStage)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The face stage through the 2D domain meshers beside the patch mesher ------------

namespace {

// The roads a face stage can take: the patch mesher (triangles,
// quad-dominant) and the 2D domain meshers ("p1", "q1.0", "q1.1").
struct road {
    const char *name;
    const char *deprecated;  // use_deprecated_patch_mesher
    const char *elements;    // element_generation
    double side_share;       // the sides measured against h times this
};
const road roads[] = {{"patch_triangles", "no", "triangle", 1.0},
                      {"patch_quad_dominant", "no", "quad_dominant", 1.0},
                      {"domain_p1", "yes", "triangle", 1.0},
                      {"domain_q1.0", "yes", "quad_dominant", 1.0},
                      {"domain_q1.1", "no", "full_quad", 0.5}};
const char *const road_models[] = {"box", "cylinder", "sphere", "torus"};
constexpr double ROAD_SIZE = 0.05;

// The figures of the faces' meshes in space: the shape measure of every
// element (4 sqrt 3 area / sum of squared sides for a triangle; for a
// quadrangle the least of its corners' 2 |e1 x e2| / (|e1|^2 + |e2|^2), 1 for a
// square), the share of sides in [h / sqrt 2, h sqrt 2], the share of
// quadrangles and the failed faces; elements with a repeated model node are
// left out.
struct road_figures {
    double q_min = 1.0, q_sum = 0.0, band = 0.0, sides = 0.0;
    int64_t elements = 0, quadrangles = 0, failed = 0;
};

void add_face(const tarnel_process_cad *model, const process_face *face, double h, road_figures *f)
{
    if (face->flags & PROCESS_FACE_FAILED) ++f->failed;
    const face_mesh_store &st = face->mesh_store;
    auto at = [&](int32_t local) { return model->node_coordinates + 3 * face->node_indices[local - 1]; };
    auto sub = [](const double *a, const double *b, double *d) {
        for (int k = 0; k < 3; ++k) d[k] = a[k] - b[k];
    };
    auto dot = [](const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    auto cross_norm = [](const double *a, const double *b) {
        const double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        return std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    };
    for (int32_t e = 0; e < st.kept_element_count; ++e) {
        const int32_t *r = st.elements + 6 * e;
        const int32_t n = r[0];
        // An element with a repeated model node (at a pole) has no extent in
        // space: the output drops it.
        bool repeated = false;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < i; ++j) repeated = repeated || face->node_indices[r[1 + i] - 1] == face->node_indices[r[1 + j] - 1];
        if (repeated) continue;
        double q = 1.0, squares = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            double next[3], previous[3];
            sub(at(r[1 + (k + 1) % n]), at(r[1 + k]), next);
            sub(at(r[1 + (k + n - 1) % n]), at(r[1 + k]), previous);
            const double l = std::sqrt(dot(next, next));
            squares += l * l;
            f->band += l >= h / std::sqrt(2.0) && l <= h * std::sqrt(2.0);
            f->sides += 1;
            if (n == 4) q = std::min(q, 2.0 * cross_norm(next, previous) / (dot(next, next) + dot(previous, previous)));
        }
        if (n == 3) {
            double a[3], b[3];
            sub(at(r[2]), at(r[1]), a);
            sub(at(r[3]), at(r[1]), b);
            q = squares > 0 ? 2.0 * std::sqrt(3.0) * cross_norm(a, b) / squares : 0.0;
        }
        f->q_min = std::min(f->q_min, q);
        f->q_sum += q;
        ++f->elements;
        f->quadrangles += n == 4;
    }
}

struct road_process {
    norvane_context *context = norvane_context_new();
    norvane_tarnel_session *session = nullptr;
    road_process() { norvane_context_set_banner(context, 0); }
    ~road_process() { release(); norvane_context_delete(context); }
    void release()
    {
        if (!session) return;
        tarnel_process_free(session->process);
        session->process = nullptr;
        norvane_tarnel_session_delete(session);
        session = nullptr;
    }
    // A fresh session and process of the model on the road, every pass run
    // on one thread; the status.
    int run(const char *model_name, const road &r)
    {
        release();
        session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_cad(session, nvtest::find_model(model_name)->build(context, {}));
        norvane_tarnel_set_param(session, "physical_size_mode", "global");
        norvane_tarnel_set_param(session, "geometric_size_mode", "none");
        norvane_tarnel_set_param(session, "global_physical_size", std::to_string(ROAD_SIZE).c_str());
        norvane_tarnel_set_param(session, "max_number_of_threads", "1");
        norvane_tarnel_set_param(session, "use_deprecated_patch_mesher", r.deprecated);
        norvane_tarnel_set_param(session, "element_generation", r.elements);
        session->process = tarnel_process_new(context);
        if (!session->process) return -5;
        session->process->cad_model->cad = session->cad;
        int status = tarnel_set_process_params(session);
        if (!status) status = tarnel_process_cad_build(session->process->cad_model);
        if (!status) status = build_periodicity(session->process->cad_model);
        if (!status) status = tarnel_check_global_sizes(session->process);
        if (!status) status = process_generate_mesh(session->process);
        return status;
    }
};

// Arguments: the model, the road.  The time is the face stage's own (the
// driver's lap), on one thread.
void BM_FaceStageRoads(benchmark::State &state)
{
    const char *model_name = road_models[state.range(0)];
    const road &r = roads[state.range(1)];
    state.SetLabel(std::string(model_name) + " " + r.name);
    road_process run;
    road_figures f;
    double seconds = 0.0;
    for (auto _ : state) {
        const int status = run.run(model_name, r);
        if (status < 0) {
            state.SkipWithError("the passes failed");
            break;
        }
        const double stage = run.session->process->stage_times.face_stage;
        state.SetIterationTime(stage);
        seconds += stage;
        f = road_figures{};
        const tarnel_process_cad *model = run.session->process->cad_model;
        for (int32_t i = 0; i < model->face_count; ++i) add_face(model, model->faces[i], ROAD_SIZE * r.side_share, &f);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["elements_per_s"] = seconds > 0 ? static_cast<double>(f.elements) * iterations / seconds : 0.0;
    state.counters["elements"] = static_cast<double>(f.elements);
    state.counters["q_min"] = f.elements ? f.q_min : 0.0;
    state.counters["q_mean"] = f.elements ? f.q_sum / static_cast<double>(f.elements) : 0.0;
    state.counters["sides_in_band"] = f.sides > 0 ? f.band / f.sides : 0.0;
    state.counters["quad_share"] = f.elements ? static_cast<double>(f.quadrangles) / static_cast<double>(f.elements) : 0.0;
    state.counters["failed_faces"] = static_cast<double>(f.failed);
}

void road_arguments(benchmark::internal::Benchmark *b)
{
    for (int64_t m = 0; m < static_cast<int64_t>(sizeof road_models / sizeof road_models[0]); ++m)
        for (int64_t r = 0; r < static_cast<int64_t>(sizeof roads / sizeof roads[0]); ++r) b->Args({m, r});
}

}  // namespace

BENCHMARK(BM_FaceStageRoads)->Apply(road_arguments)->Unit(benchmark::kMillisecond)->UseManualTime();
