// Re-meshing large surface meshes through the public interface: a torus of
// 10^6 triangles (radii 2 and 0.7, 1000 x 500 points) and an icosphere of
// 327,680 triangles (level 7), generated in memory, re-meshed at h = 1 % of
// their diagonal (a constant size) on 1, 2, 4 and 8 threads.
//
// Each case runs once, in a child process of its own, so that its peak
// resident memory (getrusage's ru_maxrss) is the case's alone: the input mesh
// as the host holds it, the build of the CAD model from it, the meshing and
// the output.  The time is the compute step's (norvane_tarnel_compute_mesh);
// the counters give its stages as the session keeps them (ms): the mesh
// import, the ridges, the plane classes, the flat classes and the CAD
// creation of the mesh-to-CAD builder, the rest of the pre-processing, the
// meshing (process model, line and face stages, nodes, gradation) and the
// post-processing; the peak memory (MiB), the triangles made, their shape
// quality (min, mean), their sides over h (min, max) and the share of the
// sides in [h / sqrt 2, h sqrt 2], and a digest of the output.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "support/output_checks.h"
#include "support/remesh_checks.h"
#include "support/surface_meshes.h"

namespace {

constexpr double kSizeOfDiagonal = 0.01;
constexpr double kKiBPerMiB = 1024.0;

struct large_model {
    const char *name;
    nvtest::surface_mesh (*make)();
};

const large_model kModels[] = {
    {"torus_1e6", [] { return nvtest::torus(1000, 500); }},
    {"icosphere_327680", [] { return nvtest::icosphere(7); }},
};

// What a child reports: the stage times (s), the peak memory (MiB), the
// triangles made and the status of the compute step.
struct case_result {
    tarnel_stage_times times;
    double peak_mib;
    double input_mib;  // the peak before the compute step: the host's input
    int32_t triangles;
    int32_t status;
    double quality_min, quality_mean;  // 4 sqrt(3) area / sum of squared sides
    double side_min, side_max;         // triangle sides over h
    double band_share;                 // share of the sides in [h / sqrt 2, h sqrt 2]
    uint32_t digest;                   // of the output's coordinates and triangles
};

// FNV-1a over the bytes of a value.
template <class T>
void digest_add(uint32_t *digest, const T &value)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&value);
    for (size_t i = 0; i < sizeof value; ++i) *digest = (*digest ^ p[i]) * 16777619u;
}

// The shape and side figures of the output.
void measure_output(norvane_mesh *mesh, double h, case_result *r)
{
    const nvtest::output_stats stats = nvtest::stats_of(mesh, h);
    r->quality_min = stats.quality_min;
    r->quality_mean = stats.quality_mean;
    r->band_share = stats.band_share;
    r->digest = 2166136261u;
    r->side_min = HUGE_VAL;
    r->side_max = 0.0;
    for (int32_t t = 1; t <= r->triangles; ++t) {
        int32_t v[3];
        double p[3][3];
        norvane_mesh_get_triangle_vertices(mesh, t, v);
        for (int k = 0; k < 3; ++k) {
            norvane_mesh_get_vertex_coordinates(mesh, v[k], p[k]);
            digest_add(&r->digest, v[k]);
            for (double x : p[k]) digest_add(&r->digest, x);
        }
        for (int k = 0; k < 3; ++k) {
            const double *a = p[k], *b = p[(k + 1) % 3];
            const double side = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                          (a[2] - b[2]) * (a[2] - b[2])) / h;
            r->side_min = std::min(r->side_min, side);
            r->side_max = std::max(r->side_max, side);
        }
    }
}

double peak_mib()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / kKiBPerMiB;  // ru_maxrss is in KiB on Linux
}

case_result run_case(const large_model &model, int threads)
{
    case_result r{};
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    norvane_mesh *mesh = nullptr;
    double h = 0.0;
    {
        const nvtest::surface_mesh tables = model.make();
        h = kSizeOfDiagonal * nvtest::diagonal_of(tables);
        mesh = nvtest::build_mesh(context, tables);
    }
    r.input_mib = peak_mib();
    char size[64];
    std::snprintf(size, sizeof size, "%.17g", h);
    norvane_tarnel_session *session = norvane_tarnel_session_new(context);
    norvane_tarnel_set_param(session, "physical_size_mode", "global");
    norvane_tarnel_set_param(session, "geometric_size_mode", "none");
    norvane_tarnel_set_param(session, "global_physical_size", size);
    norvane_tarnel_set_param(session, "max_number_of_threads", std::to_string(threads).c_str());
    norvane_tarnel_set_mesh(session, mesh);
    r.status = norvane_tarnel_compute_mesh(session);
    r.times = session->stage_times;
    norvane_mesh *result = nullptr;
    if (norvane_tarnel_get_mesh(session, &result) == 0 && result)
        norvane_mesh_get_triangle_count(result, &r.triangles);
    r.peak_mib = peak_mib();
    if (result) measure_output(result, h, &r);
    norvane_tarnel_session_delete(session);
    norvane_mesh_delete(mesh);
    norvane_context_delete(context);
    return r;
}

// Runs the case in a child process; false when the child could not report.
bool run_in_child(const large_model &model, int threads, case_result *out)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(pipe_ends[0]);
        const case_result r = run_case(model, threads);
        const char *p = reinterpret_cast<const char *>(&r);
        size_t left = sizeof r;
        while (left > 0) {
            const ssize_t n = write(pipe_ends[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(pipe_ends[1]);
    char *p = reinterpret_cast<char *>(out);
    size_t got = 0;
    while (got < sizeof *out) {
        const ssize_t n = read(pipe_ends[0], p + got, sizeof *out - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(pipe_ends[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    return got == sizeof *out;
}

void BM_remesh_large(benchmark::State &state)
{
    const large_model &model = kModels[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    case_result r{};
    for (auto _ : state) {
        if (!run_in_child(model, threads, &r) || r.status < 0) {
            state.SkipWithError("compute failed");
            break;
        }
        state.SetIterationTime(r.times.total);
    }
    const tarnel_stage_times &t = r.times;
    const double builder = t.mesh_import + t.ridges + t.plane_classes + t.flat_classes + t.cad_creation;
    state.SetLabel(std::string(model.name) + " threads " + std::to_string(threads));
    state.counters["import_ms"] = 1000.0 * t.mesh_import;
    state.counters["ridges_ms"] = 1000.0 * t.ridges;
    state.counters["plane_ms"] = 1000.0 * t.plane_classes;
    state.counters["flat_ms"] = 1000.0 * t.flat_classes;
    state.counters["cad_ms"] = 1000.0 * t.cad_creation;
    state.counters["pre_rest_ms"] = 1000.0 * (t.preprocess - builder);
    state.counters["mesh_ms"] = 1000.0 * (t.model_build + t.line_stage + t.face_stage + t.nodes + t.gradation);
    state.counters["post_ms"] = 1000.0 * t.post_process;
    state.counters["total_ms"] = 1000.0 * t.total;
    state.counters["peak_MiB"] = r.peak_mib;
    state.counters["input_MiB"] = r.input_mib;
    state.counters["triangles"] = r.triangles;
    state.counters["q_min"] = r.quality_min;
    state.counters["q_mean"] = r.quality_mean;
    state.counters["side_min_h"] = r.side_min;
    state.counters["side_max_h"] = r.side_max;
    state.counters["in_band"] = r.band_share;
    state.counters["digest"] = r.digest;  // the same on any thread count
}

void cases(benchmark::internal::Benchmark *b)
{
    for (int model : {0, 1})
        for (int threads : {1, 2, 4, 8}) b->Args({model, threads});
    b->ArgNames({"model", "threads"});
}

BENCHMARK(BM_remesh_large)->Apply(cases)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
