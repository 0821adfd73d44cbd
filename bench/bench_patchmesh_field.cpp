// Whole face runs of the patch mesher on synthetic surfaces: triangles per
// second on one thread and the figures of the mesh (count against the ideal
// count, shape quality with its deciles, share of edges of metric length in
// [1/sqrt(2), sqrt(2)]), with a digest of the output record (FNV-1a over
// the vertices, their size data and the elements) in the label, so that a
// change to the mesher can be checked to keep these meshes bit for bit.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/patch_quality.h"

namespace {

// Quality of a quadrangle: the smallest sine of its four corner angles (1 for
// a rectangle); minimum and mean over the quadrangles.
void quad_quality(const patch_output *out, double *q_min, double *q_mean)
{
    double sum = 0.0, lowest = 1.0;
    int32_t n = 0;
    for (int32_t k = 0; k < out->ne; ++k) {
        const patch_output_element &e = out->elements[k];
        if (e.nodes != 4) continue;
        double q = 1.0;
        for (int i = 0; i < 4; ++i) {
            const patch_output_vertex &p = out->vertices[e.v[i] - 1], &a = out->vertices[e.v[(i + 3) % 4] - 1],
                                      &b = out->vertices[e.v[(i + 1) % 4] - 1];
            const double u[3] = {a.x - p.x, a.y - p.y, a.z - p.z}, w[3] = {b.x - p.x, b.y - p.y, b.z - p.z};
            const double cr[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
            const double nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            const double nw = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
            const double sine = nu > 0 && nw > 0 ? std::sqrt(cr[0] * cr[0] + cr[1] * cr[1] + cr[2] * cr[2]) / (nu * nw) : 0.0;
            q = std::fmin(q, sine);
        }
        lowest = std::fmin(lowest, q);
        sum += q;
        ++n;
    }
    *q_min = n ? lowest : 0.0;
    *q_mean = n ? sum / n : 0.0;
}

uint64_t output_digest(const patch_output *out)
{
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](const void *data, size_t size) {
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    add(&out->nv, sizeof out->nv);
    add(&out->ne, sizeof out->ne);
    for (int32_t k = 0; k < out->nv; ++k) {
        const patch_output_vertex &p = out->vertices[k];
        const double c[5] = {p.u, p.v, p.x, p.y, p.z};
        add(c, sizeof c);
    }
    if (out->data) add(out->data, static_cast<size_t>(out->nv) * 9 * sizeof(float));
    for (int32_t k = 0; k < out->ne; ++k) {
        const patch_output_element &e = out->elements[k];
        add(&e.nodes, sizeof e.nodes);
        add(e.v, sizeof e.v);
        const uint32_t outside = e.flags & PATCH_OUTPUT_OUTSIDE;
        add(&outside, sizeof outside);
    }
    return h;
}

void run_case(benchmark::State &state, nvtest::face_case c)
{
    uint64_t digest = 0;
    nvtest::mesh_figures f;
    double q_min = 0.0, q_mean = 0.0;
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
        quad_quality(s->output, &q_min, &q_mean);
        digest = output_digest(s->output);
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
    if (f.quads) {
        state.counters["quad_share"] = 2.0 * f.quads / (2.0 * f.quads + f.triangles);
        state.counters["quad_q_min"] = q_min;
        state.counters["quad_q_mean"] = q_mean;
    }
    state.counters["tri_per_s"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
    std::string hist;
    for (int k = 0; k < 10; ++k) hist += (k ? " " : "q deciles: ") + std::to_string(f.histogram[k]);
    char tail[40];
    std::snprintf(tail, sizeof tail, " digest %016" PRIx64, digest);
    state.SetLabel(hist + tail);
}

void planar_square(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::flat_surface;
    c.h = std::sqrt(1.0 / (std::sqrt(3.0) / 4.0 * static_cast<double>(state.range(0))));
    run_case(state, c);
}

// The unit square with a 10 x 10 grid of round holes, as the top of a
// pin-fin plate: 101 loops.
void planar_plate_with_holes(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = nvtest::flat_surface;
    c.holes = 10;
    c.hole_radius = 0.3;
    const double area = 1.0 - c.holes * c.holes * 3.14159265358979323846 * 0.03 * 0.03;
    c.h = std::sqrt(area / (std::sqrt(3.0) / 4.0 * static_cast<double>(state.range(0))));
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
BENCHMARK(planar_plate_with_holes)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(sphere_near_pole)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(cone_near_apex)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(torus_patch)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(thin_strip)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(linear_gradient)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(anisotropic_ratio4)->Unit(benchmark::kMillisecond)->Iterations(1);
void cylinder_quad_dominant(benchmark::State &state)
{
    nvtest::face_case c;
    c.surface = [](const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                   double svv[3], void *) {
        const double r = 1.0, cu = std::cos(uv[0]), s_u = std::sin(uv[0]);
        nvtest::put3(xyz, r * cu, r * s_u, uv[1]);
        nvtest::put3(su, -r * s_u, r * cu, 0);
        nvtest::put3(sv, 0, 0, 1);
        nvtest::put3(suu, -r * cu, -r * s_u, 0);
        nvtest::put3(suv, 0, 0, 0);
        nvtest::put3(svv, 0, 0, 0);
        return 0;
    };
    c.u1 = 2.0, c.v1 = 1.0;
    c.h = 0.01;
    c.elements = "quad_dominant";
    run_case(state, c);
}

BENCHMARK(planar_quad_dominant)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(cylinder_quad_dominant)->Unit(benchmark::kMillisecond)->Iterations(1);
