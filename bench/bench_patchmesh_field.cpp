// Whole face runs of the patch mesher on synthetic surfaces: triangles per
// second on one thread and the figures of the mesh (count against the ideal
// count, shape quality with its deciles, share of edges of metric length in
// [1/sqrt(2), sqrt(2)]).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "support/patch_quality.h"

namespace {

void run_case(benchmark::State &state, nvtest::face_case c)
{
    nvtest::mesh_figures f;
    int64_t made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The session is attached to its context, which deletes it.
        norvane_context *context = norvane_context_new();
        patch_mesher_session *s = context ? nvtest::case_session(context, c) : nullptr;
        state.ResumeTiming();
        const int status = s ? patch_mesher_run(s) : -5;
        state.PauseTiming();
        if (status || !s->output) {
            state.SkipWithError("run failed");
            norvane_context_delete(context);
            break;
        }
        f = nvtest::measure_output(c, s->output);
        made += f.triangles + 2 * f.quads;
        norvane_context_delete(context);
        state.ResumeTiming();
    }
    state.counters["triangles"] = f.triangles;
    state.counters["quads"] = f.quads;
    state.counters["count_vs_ideal"] = (f.triangles + 2.0 * f.quads) / f.ideal;
    state.counters["q_min"] = f.min_quality;
    state.counters["q_mean"] = f.mean_quality;
    state.counters["edges_in_band"] = f.in_band;
    state.counters["tri_per_s"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
    std::string hist;
    for (int k = 0; k < 10; ++k) hist += (k ? " " : "q deciles: ") + std::to_string(f.histogram[k]);
    state.SetLabel(hist);
}

void planar_square(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::flat_surface;
    c.h = std::sqrt(1.0 / (std::sqrt(3.0) / 4.0 * static_cast<double>(state.range(0))));
    run_case(state, c);
}

void sphere_near_pole(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::sphere_surface;
    c.u0 = 0.0, c.u1 = 1.5, c.v0 = 0.05, c.v1 = 0.8;
    c.h = 0.02;
    run_case(state, c);
}

void cone_near_apex(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::cone_surface;
    c.u0 = 0.0, c.u1 = 1.5, c.v0 = 0.05, c.v1 = 1.0;
    c.h = 0.02;
    run_case(state, c);
}

void torus_patch(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::torus_surface;
    c.u0 = 0.0, c.u1 = 1.0, c.v0 = 0.0, c.v1 = 3.0;
    c.h = 0.02;
    run_case(state, c);
}

void thin_strip(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::flat_surface;
    c.u1 = 1.0, c.v1 = 0.04;
    c.h = 0.01;
    run_case(state, c);
}

void linear_gradient(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::flat_surface;
    c.h = 0.005;
    c.gradient = 4.0;
    run_case(state, c);
}

void anisotropic_ratio4(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::flat_surface;
    c.h = 0.005;
    c.ratio = 4.0;
    run_case(state, c);
}

void planar_quad_dominant(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::flat_surface;
    c.h = 0.01;
    c.elements = "quad_dominant";
    run_case(state, c);
}

}  // namespace

BENCHMARK(planar_square)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(sphere_near_pole)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(cone_near_apex)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(torus_patch)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(thin_strip)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(linear_gradient)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(anisotropic_ratio4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(planar_quad_dominant)->Unit(benchmark::kMillisecond)->Iterations(1);
