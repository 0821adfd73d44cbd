// Import of CAD models into the pre-processor's model, with and without
// support vertices (time per edge record in the counters), and the worst case
// of the curve discretization: a Koch curve, which turns by 60 or 120 degrees
// at every midpoint, so that its segments are split in mode 2 with the fine
// test until their turns fall below the flat uv tolerance (the parameter
// closeness would stop it one level further).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>

#include "cadprep/model/velkor_import.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/cad.h"
#include "suite/alloc_testing.h"
#include "support/models.h"

namespace {

struct bench_session {
    norvane_context *context = norvane_context_new();
    velkor_session *session = velkor_session_new(context);
    bench_session() { session->progress_max = 0; }
    ~bench_session() { norvane_context_delete(context); }
};

int32_t edge_records(const velkor_model *model)
{
    int32_t n = 0;
    for (int32_t f = 0; f < model->face_count; ++f) n += velkor_model_face(model, f)->edge_count;
    return n + model->wire_count;
}

void import_model(benchmark::State &state, nvtest::model_builder build, bool supports)
{
    bench_session b;
    nvtest::model_options options;
    options.support_vertices = supports;
    b.session->cad = build(b.context, options);
    int32_t records = 0, points = 0;
    for (auto _ : state) {
        int status = 0;
        velkor_model *model = velkor_model_new(b.session, &status);
        if (!model) {
            state.SkipWithError("import failed");
            return;
        }
        records = edge_records(model);
        points = 0;
        for (int32_t f = 0; f < model->face_count; ++f) {
            const velkor_face *face = velkor_model_face(model, f);
            for (int32_t e = 0; e < face->edge_count; ++e) {
                const velkor_edge *edge = velkor_face_edge(face, e);
                points += edge->last - edge->first + 1;
            }
        }
        velkor_model_delete(model);
    }
    state.counters["records"] = records;
    state.counters["points"] = points;
    state.counters["per_record"] =
        benchmark::Counter(records, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_import(benchmark::State &state, nvtest::model_builder build, bool supports)
{
    import_model(state, build, supports);
}
BENCHMARK_CAPTURE(BM_import, square_grid_supports, nvtest::make_square_grid, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_import, square_grid_bare, nvtest::make_square_grid, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_import, box_bare, nvtest::make_box, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_import, cylinder_bare, nvtest::make_cylinder, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_import, sphere_bare, nvtest::make_sphere, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_import, torus_bare, nvtest::make_torus, false)->Unit(benchmark::kMicrosecond);

// The Koch curve over t in [0, 1] from (0.05, 0.3) to (0.95, 0.3) in the
// unit square's parameters, followed through 30 levels of base-4 digits.
int koch_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *)
{
    double a[2] = {0.05, 0.3}, b[2] = {0.95, 0.3};
    double s = std::fmin(std::fmax(t, 0.0), 1.0);
    for (int level = 0; level < 30; ++level) {
        const double d[2] = {(b[0] - a[0]) / 3, (b[1] - a[1]) / 3};
        const double p1[2] = {a[0] + d[0], a[1] + d[1]}, p2[2] = {a[0] + 2 * d[0], a[1] + 2 * d[1]};
        // The apex: the middle third turned by 60 degrees to the left.
        const double apex[2] = {p1[0] + 0.5 * d[0] - 0.8660254037844386 * d[1],
                                p1[1] + 0.8660254037844386 * d[0] + 0.5 * d[1]};
        const int digit = s >= 1 ? 3 : static_cast<int>(s * 4);
        s = s * 4 - digit;
        const double *from[4] = {a, p1, apex, p2}, *to[4] = {p1, apex, p2, b};
        const double na[2] = {from[digit][0], from[digit][1]}, nb[2] = {to[digit][0], to[digit][1]};
        a[0] = na[0], a[1] = na[1], b[0] = nb[0], b[1] = nb[1];
    }
    if (uv) uv[0] = a[0] + s * (b[0] - a[0]), uv[1] = a[1] + s * (b[1] - a[1]);
    if (duv) duv[0] = 1, duv[1] = 0;
    if (d2uv) d2uv[0] = d2uv[1] = 0;
    return 0;
}

void BM_discretize_koch(benchmark::State &state)
{
    bench_session b;
    nvtest::model_options options;
    options.support_vertices = false;
    norvane_cad *cad = nvtest::make_unit_square(b.context, options);
    norvane_cad_face *face = nullptr;
    norvane_cad_get_face(cad, 1, &face);
    norvane_cad_edge_new(face, 9, 0, 1, koch_pcurve, nullptr);
    b.session->cad = cad;
    int32_t points = 0;
    size_t heap = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
        int status = 0;
        velkor_model *model = velkor_model_new(b.session, &status);
        if (!model) {
            state.SkipWithError("import failed");
            return;
        }
        const velkor_edge *koch = velkor_face_edge(velkor_model_face(model, 0), 4);
        points = koch->last - koch->first + 1;
        heap = mallinfo2().uordblks + mallinfo2().hblkhd - before;
        velkor_model_delete(model);
    }
    state.counters["points"] = points;
    state.counters["depth"] = std::log2(static_cast<double>(points - 1));
    state.counters["model_bytes"] = static_cast<double>(heap);
}
BENCHMARK(BM_discretize_koch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
