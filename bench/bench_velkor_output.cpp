// The output of the pre-processor: the build of the output CAD model from a
// processed model (the 121-square grid and the pin on the box), and the
// re-targeted size callbacks the meshers call per point (an edge answering
// for one input edge, a face answering for four after absorbing three), on
// one thread and on eight.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/output/velkor_output.h"
#include "norvane/cad.h"
#include "norvane/sizemap.h"
#include "support/models.h"

namespace {

// A session whose model went through the driver.
struct processed {
    norvane_context *context = norvane_context_new();
    velkor_session *session = velkor_session_new(context);
    explicit processed(nvtest::model_builder build)
    {
        session->progress_max = 0;
        session->cad = build(context, {});
        if (velkor_run(session) != 0) session->model = nullptr;
    }
    ~processed() { norvane_context_delete(context); }
};

void output_build(benchmark::State &state, nvtest::model_builder build)
{
    processed p(build);
    if (!p.session->model) {
        state.SkipWithError("run failed");
        return;
    }
    int32_t edges = 0;
    for (auto _ : state) {
        norvane_cad *out = nullptr;
        if (velkor_build_output_cad(p.session->model, &out, nullptr) != 0) {
            state.SkipWithError("output failed");
            return;
        }
        edges = p.session->model->curve_class_count;
        norvane_cad_delete(out);
    }
    state.counters["records"] = edges;
    state.counters["per_record"] = benchmark::Counter(static_cast<double>(edges) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(output_build, square_grid, nvtest::make_square_grid)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(output_build, pin_on_box, nvtest::make_pin_on_box)->Unit(benchmark::kMicrosecond);

int host_size(int32_t id, double, double *size, void *)
{
    *size = 0.01 * (id % 7 + 1);
    return 0;
}

int host_face_size(int32_t id, const double *, double *size, void *)
{
    *size = 0.01 * (id % 5 + 1);
    return 0;
}

// The re-targeted maps of the 121-square grid: edge sizes, and face sizes
// with faces 2, 3 and 4 absorbed by face 1.
struct maps {
    processed p{nvtest::make_square_grid};
    norvane_sizemap *edges = nullptr, *faces = nullptr;
    int32_t ids = 0;
    maps()
    {
        velkor_model *m = p.session->model;
        if (!m) return;
        velkor_face *first = velkor_model_face(m, 0);
        first->absorbed_faces = int_array_new(4);
        for (int32_t f : {2, 3, 4}) {
            velkor_model_face(m, f - 1)->flags |= VELKOR_FACE_REMOVED;
            int_array_append(first->absorbed_faces, f);
        }
        norvane_cad *out = nullptr;
        if (velkor_build_output_cad(m, &out, nullptr) != 0) return;
        norvane_sizemap *host_edges = norvane_sizemap_new(p.session->cad, NORVANE_SIZEMAP_ISO_CAD_EDGE,
                                                          reinterpret_cast<norvane_generic_function>(host_size), nullptr);
        norvane_sizemap *host_faces =
            norvane_sizemap_new(p.session->cad, NORVANE_SIZEMAP_ISO_CAD_FACE,
                                reinterpret_cast<norvane_generic_function>(host_face_size), nullptr);
        velkor_transfer_cad_sizemap(m, host_edges, out, &edges);
        velkor_transfer_cad_sizemap(m, host_faces, out, &faces);
        ids = m->curve_class_count;
    }
};

maps &shared_maps()
{
    static maps instance;
    return instance;
}

void edge_size_callback(benchmark::State &state)
{
    maps &m = shared_maps();
    if (!m.edges) {
        state.SkipWithError("no map");
        return;
    }
    void *user = nullptr;
    norvane_sizemap_get_user_data(m.edges, &user);
    int32_t id = 1 + state.thread_index();
    double sum = 0;
    for (auto _ : state) {
        double size = 0;
        velkor_edge_size_callback(id, 0.5, &size, user);
        sum += size;
        id = id % m.ids + 1;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(edge_size_callback)->Threads(1)->Threads(8);

void face_size_callback(benchmark::State &state)
{
    maps &m = shared_maps();
    if (!m.faces) {
        state.SkipWithError("no map");
        return;
    }
    void *user = nullptr;
    norvane_sizemap_get_user_data(m.faces, &user);
    const double uv[2] = {0.5, 0.5};
    double sum = 0;
    for (auto _ : state) {
        double size = 0;
        velkor_face_size_callback(1, uv, &size, user);  // four input faces
        sum += size;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(face_size_callback)->Threads(1)->Threads(8);

}  // namespace
