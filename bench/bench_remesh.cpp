// Re-meshing surface meshes through the library, and the surface of the flat
// faces built from them.
//
// BM_remesh: a triangulated box (12 triangles), a finer box whose squares are
// cut into slivers, a capped cylinder, an icosphere and a torus with jittered
// vertices, slivers and needles, re-meshed at a size h by the compute step
// with the CAD model built from the mesh meshed as it is.  The timed part is
// the whole compute step; the counters give the times of the mesh-to-CAD
// build alone and of the pre-processing step (the build and the
// pre-processor's pass) measured on their own, the triangle counts in and
// out, the output count against area / (sqrt(3) / 4 h^2), and the shape
// quality (4 sqrt(3) area / sum of squared sides) of input and output.
//
// BM_flat_eval: evaluations of a flat surface (the layout of an icosphere's
// first flat face) at points inside its triangles, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "cadprep/velkor.h"
#include "mesh2cad/flat_surface.h"
#include "mesh2cad/mesh2cad.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "support/remesh_checks.h"
#include "support/surface_meshes.h"

namespace {


struct model {
    const char *name;
    nvtest::surface_mesh (*make)();
    double h;
};

const model kModels[] = {
    {"box_12", [] { return nvtest::cube(false); }, 0.05},
    {"sliver_box", [] { return nvtest::sliver_box(20); }, 0.02},
    {"capped_cylinder", [] { return nvtest::capped_cylinder(96, 40, 12); }, 0.05},
    {"icosphere", [] { return nvtest::icosphere(5); }, 0.03},
    {"irregular_torus", [] { return nvtest::irregular_torus(160, 60); }, 0.05},
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double quality(const double *a, const double *b, const double *c)
{
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double sum = u[0] * u[0] + u[1] * u[1] + u[2] * u[2] + v[0] * v[0] + v[1] * v[1] + v[2] * v[2] +
                       (c[0] - b[0]) * (c[0] - b[0]) + (c[1] - b[1]) * (c[1] - b[1]) + (c[2] - b[2]) * (c[2] - b[2]);
    return sum > 0 ? 4.0 * std::sqrt(3.0) * area / sum : 0.0;
}

struct shape_stats {
    int32_t triangles = 0;
    double area = 0.0, quality_min = 1.0, quality_mean = 0.0;
};

template <class Corner>
shape_stats stats_of(int32_t triangles, Corner corner)
{
    shape_stats s;
    s.triangles = triangles;
    for (int32_t t = 1; t <= triangles; ++t) {
        double p[3][3];
        for (int k = 0; k < 3; ++k) corner(t, k, p[k]);
        const double q = quality(p[0], p[1], p[2]);
        s.quality_min = std::min(s.quality_min, q);
        s.quality_mean += q;
        const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        s.area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    }
    if (triangles) s.quality_mean /= triangles;
    return s;
}

void BM_remesh(benchmark::State &state)
{
    const model &m = kModels[state.range(0)];
    const nvtest::surface_mesh tables = m.make();
    const shape_stats in = stats_of(static_cast<int32_t>(tables.triangles.size()), [&](int32_t t, int k, double *p) {
        const auto &v = tables.vertices[static_cast<size_t>(tables.triangles[static_cast<size_t>(t - 1)][k] - 1)];
        p[0] = v[0], p[1] = v[1], p[2] = v[2];
    });
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    norvane_mesh *mesh = nvtest::build_mesh(context, tables);
    // The build and the pre-processing step, each on its own.
    double build_seconds = 0.0, preprocess_seconds = 0.0;
    {
        velkor_session *velkor = velkor_session_new(context);
        velkor->options.verbosity = 0;
        mesh2cad_install_hooks(velkor);
        norvane_cad *cad = nullptr;
        norvane_dcad *dcad = nullptr;
        auto start = std::chrono::steady_clock::now();
        if (velkor_mesh2cad_build_cad(velkor, mesh, &cad, &dcad) != 0) state.SkipWithError("build failed");
        build_seconds = seconds_since(start);
        norvane_dcad_delete(dcad);
        norvane_cad_delete(cad);
        velkor_session_delete(velkor);
        velkor = velkor_session_new(context);
        velkor->options.verbosity = 0;
        mesh2cad_install_hooks(velkor);
        velkor_set_option(velkor, "process_topology", "0");
        velkor->mesh = mesh;
        start = std::chrono::steady_clock::now();
        if (velkor_run(velkor) != 0) state.SkipWithError("pre-processing failed");
        preprocess_seconds = seconds_since(start);
        velkor_session_delete(velkor);
    }
    shape_stats out;
    char h[64];
    std::snprintf(h, sizeof h, "%.17g", m.h);
    for (auto _ : state) {
        norvane_tarnel_session *session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_param(session, "physical_size_mode", "global");
        norvane_tarnel_set_param(session, "geometric_size_mode", "none");
        norvane_tarnel_set_param(session, "global_physical_size", h);
        norvane_tarnel_set_param(session, "max_number_of_threads", "1");
        norvane_tarnel_set_param(session, "process_topology", "0");
        norvane_tarnel_set_mesh(session, mesh);
        if (norvane_tarnel_compute_mesh(session) != 0) state.SkipWithError("compute failed");
        state.PauseTiming();
        norvane_mesh *result = nullptr;
        norvane_tarnel_get_mesh(session, &result);
        int32_t count = 0;
        if (result) norvane_mesh_get_triangle_count(result, &count);
        out = stats_of(count, [&](int32_t t, int k, double *p) {
            int32_t v[3];
            norvane_mesh_get_triangle_vertices(result, t, v);
            norvane_mesh_get_vertex_coordinates(result, v[k], p);
        });
        norvane_tarnel_session_delete(session);
        state.ResumeTiming();
    }
    state.SetLabel(m.name);
    state.counters["in_triangles"] = in.triangles;
    state.counters["out_triangles"] = out.triangles;
    state.counters["count_vs_area"] = out.triangles / (in.area / (std::sqrt(3.0) / 4.0 * m.h * m.h));
    state.counters["q_in_min"] = in.quality_min;
    state.counters["q_in_mean"] = in.quality_mean;
    state.counters["q_out_min"] = out.quality_min;
    state.counters["q_out_mean"] = out.quality_mean;
    state.counters["build_s"] = build_seconds;
    state.counters["preprocess_s"] = preprocess_seconds;
    norvane_mesh_delete(mesh);
    norvane_context_delete(context);
}

BENCHMARK(BM_remesh)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);

// The layout of the icosphere's first flat face, built once.
struct flat_input {
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    norvane_dcad *dcad = nullptr;
    const flat_surface *surface = nullptr;
};

const flat_input &flat()
{
    static flat_input in;
    if (!in.context) {
        in.context = norvane_context_new();
        velkor_session *velkor = velkor_session_new(in.context);
        velkor->options.verbosity = 0;
        mesh2cad_install_hooks(velkor);
        norvane_mesh *mesh = nvtest::build_mesh(in.context, nvtest::icosphere(6));
        velkor_mesh2cad_build_cad(velkor, mesh, &in.cad, &in.dcad);
        norvane_cad_face *face = nullptr;
        norvane_cad_get_face(in.cad, 1, &face);
        norvane_cad_surface_function fn = nullptr;
        void *data = nullptr;
        norvane_cad_face_get_surf(face, &fn, &data);
        in.surface = static_cast<const flat_surface *>(data);
    }
    return in;
}

void BM_flat_eval(benchmark::State &state)
{
    const flat_surface *s = flat().surface;
    // Points inside the layout, as a mesher asks for them: a point of each
    // triangle in turn, at barycentric coordinates that change with it.
    int64_t n = state.thread_index() * 7919;
    double sink = 0.0;
    for (auto _ : state) {
        const flat_surface_triangle &t = s->triangles[1 + n % s->triangle_count];
        const double a = 0.1 + 0.8 * std::fmod(n * 0.6180339887, 1.0), b = (1.0 - a) * std::fmod(n * 0.4142135623, 1.0);
        const flat_surface_vertex &p = s->vertices[t.v[0]], &q = s->vertices[t.v[1]], &r = s->vertices[t.v[2]];
        const double uv[2] = {a * p.u + b * q.u + (1 - a - b) * r.u, a * p.v + b * q.v + (1 - a - b) * r.v};
        double xyz[3], su[3], sv[3];
        flat_surface_eval(uv, xyz, su, sv, nullptr, nullptr, nullptr, const_cast<flat_surface *>(s));
        sink += xyz[0];
        n += 7;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    state.counters["triangles"] = benchmark::Counter(s->triangle_count, benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_flat_eval)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
