// Identification classes of the pre-processor: building them on the
// 121-square grid and on a synthetic model of 10^5 edge records (time, and
// the heap the classes take, in counters), and 10^5 merges of a one-member
// class into a large one on tables of 2 x 10^5 and 2 x 10^6 identifiers,
// whose time must not grow with the table.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "suite/alloc_testing.h"
#include "support/models.h"
#include "support/velkor_records.h"

namespace {

// A context with a pre-processor session whose model is made by `fill`.
struct bench_model : nvtest::velkor_session_holder {
    velkor_model *model = nullptr;
};

// The records of the 121-square grid.
void grid_records(bench_model &b)
{
    nvtest::model_options options;
    options.size = 0.25;
    b.session->cad = nvtest::make_square_grid(b.context, options);
    b.session->model = b.model = nvtest::records_from_cad(b.session);
}

// `faces` faces of 10 edge records each.  With `cad_edges` every record
// holds clones of an edge of the unit square (its ids and extremities are
// read by the builders), else none.
void synthetic_records(bench_model &b, int32_t faces, bool cad_edges)
{
    nvtest::model_options options;
    options.support_vertices = false;
    b.session->cad = nvtest::make_unit_square(b.context, options);
    norvane_cad_face *cad_face = nullptr;
    norvane_cad_get_face(b.session->cad, 1, &cad_face);
    velkor_model *model = velkor_model_new_empty(b.session);
    b.session->model = b.model = model;
    model->faces = ptr_array_new(faces);
    model->face_count = faces;
    for (int32_t f = 0; f < faces; ++f) {
        velkor_face *face = velkor_face_new(model, cad_face);
        model->faces->slots[f] = face;
        face->edges = ptr_array_new(10);
        face->edge_count = 10;
        for (int32_t e = 0; e < 10; ++e) {
            norvane_cad_edge *cad_edge = nullptr;
            norvane_cad_face_get_edge(cad_face, e % 4 + 1, &cad_edge);
            face->edges->slots[e] = velkor_edge_new(face, cad_edges ? cad_edge : nullptr);
        }
    }
}

void release_classes(velkor_model *model)
{
    velkor_free_curve_classes(model);
    velkor_free_point_classes(model);
    for (int32_t f = 0; f < model->face_count; ++f) velkor_face_free_uv_point_classes(velkor_model_face(model, f));
}

// Times the classes initialisation and reports, of one build, the heap
// blocks and bytes the classes hold.
void time_initialisation(benchmark::State &state, velkor_model *model)
{
    if (!model) {
        state.SkipWithError("model not built");
        return;
    }
    release_classes(model);
    const int64_t blocks = norvane_alloc_test_live_blocks();
    const size_t bytes = mallinfo2().uordblks;
    velkor_initialise_classes(model);
    state.counters["class_blocks"] = static_cast<double>(norvane_alloc_test_live_blocks() - blocks);
    state.counters["class_bytes"] = static_cast<double>(mallinfo2().uordblks - bytes);
    int32_t records = 0;
    for (int32_t f = 0; f < model->face_count; ++f) records += velkor_model_face(model, f)->edge_count;
    state.counters["records"] = records;
    for (auto _ : state) benchmark::DoNotOptimize(velkor_initialise_classes(model));
}

void BM_initialise_classes_square_grid(benchmark::State &state)
{
    bench_model b;
    grid_records(b);
    time_initialisation(state, b.model);
}
BENCHMARK(BM_initialise_classes_square_grid)->Unit(benchmark::kMicrosecond);

void BM_initialise_classes_synthetic_1e5(benchmark::State &state)
{
    bench_model b;
    synthetic_records(b, 10000, true);
    time_initialisation(state, b.model);
}
BENCHMARK(BM_initialise_classes_synthetic_1e5)->Unit(benchmark::kMillisecond);

constexpr int32_t merge_count = 100000;

// 10^5 merges of one identifier after the other into the class of the first,
// on a model of state.range(0) records (two point ids each).
template <int32_t (*merge)(velkor_model *, int32_t, int32_t)>
void time_merges(benchmark::State &state)
{
    bench_model b;
    synthetic_records(b, static_cast<int32_t>(state.range(0) / 10), false);
    for (auto _ : state) {
        state.PauseTiming();
        velkor_initialise_classes(b.model);
        state.ResumeTiming();
        for (int32_t id = 2; id <= merge_count + 1; ++id) benchmark::DoNotOptimize(merge(b.model, 1, id));
    }
    state.counters["point_ids"] = b.model->point_class_count;
    state.counters["curve_ids"] = b.model->curve_class_count;
    state.counters["merges"] = merge_count;
}

void BM_point_class_merges(benchmark::State &state) { time_merges<velkor_merge_point_classes>(state); }
BENCHMARK(BM_point_class_merges)->Arg(100000)->Arg(1000000)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_curve_class_merges(benchmark::State &state) { time_merges<velkor_merge_curve_classes>(state); }
BENCHMARK(BM_curve_class_merges)->Arg(200000)->Arg(1000000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
