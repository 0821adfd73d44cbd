// Whole decimation runs in library mode on three inputs: icospheres of
// 327,680 and 1.3M triangles (levels 7 and 8) and a pin-fin heat sink meshed
// finely by the default path through the public interface.  Each input runs
// in mode 0 (plain) and in mode 2 (tags, a uniform size at every vertex).
//
// Per case:
// - the reduction, in triangles and in vertices;
// - the two-sided distance between input and output (every vertex of each
//   to the other surface): largest and mean in % of the input's diagonal,
//   the vertices farther than the module's comparison tolerance, and the
//   module's own comparison (largest, mean, violations) beside them;
// - the shape quality (4 sqrt 3 area / sum of squared sides) in and out;
// - the ridges of the input at 45 degrees (the worst coverage of a ridge
//   line by output sides) and its corners kept;
// - the triangles removed per second with the phase times, and the time per
//   input triangle (which should stay flat from 3e5 to 1.3e6);
// - beside it, the default path's re-meshing of the same input
//   (`norvane_tarnel_set_mesh`) at the size that gives about the same number
//   of triangles: its time, triangles, quality and two-sided distance.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "common/clock.h"
#include "compute_bench.h"
#include "decimate/dravik.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "support/dravik_fixture.h"
#include "support/models.h"
#include "support/remesh_checks.h"
#include "support/surface_meshes.h"

namespace {

constexpr int kPinFinRows = 10;
constexpr double kPinFinSize = 0.03;      // the default path's size for the fine input
constexpr double kUniformSizeShare = 0.01;  // mode 2's size, of the input's diagonal
constexpr double kRidgeAngle = 45.0;       // degrees
constexpr double kCornerShare = 1e-9;      // of the diagonal: a corner kept in place
constexpr double kOnRidgeShare = 1e-6;     // of the diagonal: a vertex on a ridge line
constexpr int kModePlain = 0;
constexpr int kModeTags = 2;
constexpr double kPercent = 100.0;
// The module compares at 50 x levels x level length, in % of its diagonal.
constexpr double kComparisonScale = 50.0;

// The fine pin-fin sink as the default path meshes it.
nvtest::surface_mesh pin_fin_sink()
{
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    nvtest::model_options options;
    options.size = kPinFinSize;
    norvane_cad *cad = nvtest::make_pin_fin_sink(context, kPinFinRows, options);
    norvane_tarnel_session *session = nvbench::constant_size_session(context, cad, kPinFinSize, 8);
    nvtest::surface_mesh tables;
    norvane_mesh *mesh = nullptr;
    if (norvane_tarnel_compute_mesh(session) == 0 && norvane_tarnel_get_mesh(session, &mesh) == 0 && mesh)
        tables = nvtest::tables_of(mesh);
    norvane_tarnel_session_delete(session);
    norvane_cad_delete(cad);
    norvane_context_delete(context);
    return tables;
}

const nvtest::surface_mesh &input(int which)
{
    static std::map<int, nvtest::surface_mesh> cache;
    auto found = cache.find(which);
    if (found == cache.end())
        found = cache.emplace(which, which == 2 ? pin_fin_sink() : nvtest::icosphere(which == 0 ? 7 : 8)).first;
    return found->second;
}

const char *input_name(int which) { return which == 0 ? "icosphere(7)" : which == 1 ? "icosphere(8)" : "pin-fin sink"; }

double quality(const std::array<double, 3> &a, const std::array<double, 3> &b, const std::array<double, 3> &c)
{
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) sum += (b[k] - a[k]) * (b[k] - a[k]) + (c[k] - a[k]) * (c[k] - a[k]) +
                                       (c[k] - b[k]) * (c[k] - b[k]);
    return sum > 0 ? 4.0 * std::sqrt(3.0) * area / sum : 0.0;
}

struct shape {
    double q_min = 1.0, q_mean = 0.0, area = 0.0;
};

shape shape_of(const nvtest::surface_mesh &m)
{
    shape s;
    for (const auto &t : m.triangles) {
        const auto &a = m.vertices[static_cast<size_t>(t[0] - 1)], &b = m.vertices[static_cast<size_t>(t[1] - 1)],
                   &c = m.vertices[static_cast<size_t>(t[2] - 1)];
        const double q = quality(a, b, c);
        s.q_min = std::min(s.q_min, q);
        s.q_mean += q;
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        s.area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    }
    if (!m.triangles.empty()) s.q_mean /= static_cast<double>(m.triangles.size());
    return s;
}

// The result of a run as tables: the output numbers of the vertices and the
// active triangles.
nvtest::surface_mesh result_of(const dravik_mesh &m)
{
    nvtest::surface_mesh out;
    std::map<int32_t, int32_t> number;
    for (int32_t t = 1; t <= m.ns; ++t) {
        const dravik_triangle &tri = m.sx[t];
        if (!tri.active) continue;
        std::array<int32_t, 3> v{};
        for (int k = 0; k < 3; ++k) {
            auto found = number.find(tri.v[k]);
            if (found == number.end()) {
                const dravik_vertex &p = m.vx[tri.v[k]];
                found = number.emplace(tri.v[k], out.vertex(p.x, p.y, p.z)).first;
            }
            v[static_cast<size_t>(k)] = found->second;
        }
        out.triangles.push_back(v);
        out.triangle_tags.push_back(tri.ref);
    }
    return out;
}

// The input's corners: the vertices where ridges do not meet in twos.
std::vector<int32_t> corners_of(const std::vector<std::array<int32_t, 2>> &ridges)
{
    std::map<int32_t, int> degree;
    for (const auto &r : ridges) ++degree[r[0]], ++degree[r[1]];
    std::vector<int32_t> corners;
    for (const auto &d : degree)
        if (d.second != 2) corners.push_back(d.first);
    return corners;
}

// How many of the input's corners have an output vertex within `tolerance`.
int corners_kept(const nvtest::surface_mesh &in, const nvtest::surface_mesh &out, const std::vector<int32_t> &corners,
                 double tolerance)
{
    std::set<std::array<double, 3>> positions(out.vertices.begin(), out.vertices.end());
    int kept = 0;
    for (int32_t c : corners) {
        const auto &p = in.vertices[static_cast<size_t>(c - 1)];
        if (positions.count(p)) {
            ++kept;
            continue;
        }
        for (const auto &q : out.vertices)
            if (std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]) <= tolerance) {
                ++kept;
                break;
            }
    }
    return kept;
}

// The ridge coverage of `out` against `in`, through a core mesh.
nvtest::ridge_coverage ridge_coverage(const nvtest::surface_mesh &in, const nvtest::surface_mesh &out,
                                      const std::vector<std::array<int32_t, 2>> &ridges, double tolerance)
{
    if (ridges.empty()) return {};
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    norvane_mesh *mesh = nvtest::build_mesh(context, out);
    const nvtest::ridge_coverage coverage =
        mesh ? nvtest::ridge_coverage_of(mesh, in, ridges, tolerance) : nvtest::ridge_coverage{0.0, 0.0, 0};
    norvane_mesh_delete(mesh);
    norvane_context_delete(context);
    return coverage;
}

// The module's own comparison figures, read from its log.
struct comparison {
    double largest = -1.0, mean = -1.0;
    int32_t violations = -1;
};

comparison parse_comparison(const std::string &log)
{
    comparison c;
    const char *text = log.c_str();
    if (const char *p = std::strstr(text, "distance max     -->")) std::sscanf(p, "distance max     --> %lf", &c.largest);
    if (const char *p = std::strstr(text, "distance average -->"))
        std::sscanf(p, "distance average --> %lf", &c.mean);
    // The violation line is the one whose interval has no upper bound.
    for (const char *p = std::strstr(text, "<= DIS          -->"); p; p = std::strstr(p + 1, "<= DIS          -->"))
        std::sscanf(p, "<= DIS          --> %d", &c.violations);
    return c;
}

// The default path's re-meshing of `in` at size h: its seconds and tables.
nvtest::surface_mesh remesh(const nvtest::surface_mesh &in, double h, double *seconds)
{
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    norvane_mesh *mesh = nvtest::build_mesh(context, in);
    norvane_tarnel_session *session = norvane_tarnel_session_new(context);
    char size[64];
    std::snprintf(size, sizeof size, "%.17g", h);
    norvane_tarnel_set_param(session, "physical_size_mode", "global");
    norvane_tarnel_set_param(session, "geometric_size_mode", "none");
    norvane_tarnel_set_param(session, "global_physical_size", size);
    norvane_tarnel_set_param(session, "max_number_of_threads", "1");
    norvane_tarnel_set_mesh(session, mesh);
    nvtest::surface_mesh out;
    const double start = nv_wall_clock_seconds();
    const int status = norvane_tarnel_compute_mesh(session);
    *seconds = nv_wall_clock_seconds() - start;
    norvane_mesh *result = nullptr;
    if (status >= 0 && norvane_tarnel_get_mesh(session, &result) == 0 && result) out = nvtest::tables_of(result);
    norvane_tarnel_session_delete(session);
    norvane_mesh_delete(mesh);
    norvane_context_delete(context);
    return out;
}

void BM_dravik_decimation(benchmark::State &state)
{
    const int which = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const nvtest::surface_mesh &in = input(which);
    if (in.triangles.empty()) {
        state.SkipWithError("the input could not be made");
        return;
    }
    const double diagonal = nvtest::diagonal_of(in);
    const double size = kUniformSizeShare * diagonal;
    double seconds = 0.0, topology = 0.0, geometry = 0.0, quality_s = 0.0, removal = 0.0;
    nvtest::surface_mesh out;
    comparison own;
    double tau = 0.0;
    for (auto _ : state) {
        nvtest::dravik_case c(mode);
        c.fill(in);
        if (mode == kModeTags)
            for (int32_t v = 1; v <= c.mesh.nv; ++v) c.mesh.vx[v].size = size;
        c.settings.compare = 1;
        c.settings.verbosity = 1.0;
        char *buffer = nullptr;
        size_t length = 0;
        c.settings.log = open_memstream(&buffer, &length);
        const double start = nv_wall_clock_seconds();
        dravik_s(&c.mesh, &c.settings);
        seconds += nv_wall_clock_seconds() - start;
        std::fclose(c.settings.log);
        c.settings.log = nullptr;
        own = parse_comparison(buffer ? std::string(buffer, length) : std::string());
        std::free(buffer);
        if (c.settings.error) {
            state.SkipWithError(c.settings.message);
            return;
        }
        tau = kComparisonScale * c.settings.levels * c.settings.level_length;
        topology += c.mesh.t_topology;
        geometry += c.mesh.t_geometry;
        quality_s += c.mesh.t_quality;
        removal += c.mesh.t_removal;
        out = result_of(c.mesh);
    }
    const double n = static_cast<double>(state.iterations());
    const double triangles_in = static_cast<double>(in.triangles.size());
    const double triangles_out = static_cast<double>(out.triangles.size());
    const shape shape_in = shape_of(in), shape_out = shape_of(out);
    // The module's tolerance is in % of its box diagonal.
    const nvtest::distance_figures d = nvtest::two_sided_distances(in, out, tau * diagonal / kPercent);
    const auto ridges = nvtest::input_ridges(in, kRidgeAngle);
    const auto corners = corners_of(ridges);
    const double tolerance = kCornerShare * diagonal;

    // The default path at the size of an equilateral triangle of the
    // output's mean area.
    const double h = std::sqrt(4.0 * shape_out.area / (std::sqrt(3.0) * std::max(triangles_out, 1.0)));
    double remesh_seconds = 0.0;
    const nvtest::surface_mesh re = remesh(in, h, &remesh_seconds);
    const shape shape_re = shape_of(re);
    const nvtest::distance_figures dr = nvtest::two_sided_distances(in, re, tau * diagonal / kPercent);

    state.SetLabel(std::string(input_name(which)) + (mode == kModeTags ? " mode 2" : " mode 0"));
    state.counters["triangles_in"] = triangles_in;
    state.counters["triangles_out"] = triangles_out;
    state.counters["reduction"] = triangles_out / triangles_in;
    state.counters["vertex_reduction"] =
        static_cast<double>(out.vertices.size()) / static_cast<double>(in.vertices.size());
    state.counters["dist_max_pct"] = kPercent * d.largest / diagonal;
    state.counters["dist_mean_pct"] = kPercent * d.mean() / diagonal;
    state.counters["beyond_tau"] = static_cast<double>(d.beyond);
    state.counters["tau_pct"] = tau;
    state.counters["own_max_pct"] = own.largest;
    state.counters["own_mean_pct"] = own.mean;
    state.counters["own_violations"] = own.violations;
    state.counters["q_min_in"] = shape_in.q_min;
    state.counters["q_mean_in"] = shape_in.q_mean;
    state.counters["q_min_out"] = shape_out.q_min;
    state.counters["q_mean_out"] = shape_out.q_mean;
    // A side counts as on a ridge line when both its ends lie on the
    // line's polyline (a looser tolerance counts the short sides that cross
    // a line near it).
    const nvtest::ridge_coverage coverage = ridge_coverage(in, out, ridges, kOnRidgeShare * diagonal);
    state.counters["ridge_lines"] = coverage.lines;
    state.counters["ridge_worst"] = coverage.worst;
    state.counters["ridge_total"] = coverage.total;
    state.counters["corners"] = static_cast<double>(corners.size());
    state.counters["corners_kept"] = corners_kept(in, out, corners, tolerance);
    state.counters["removed_per_s"] = (triangles_in - triangles_out) / (seconds / n);
    state.counters["us_per_input_triangle"] = seconds * 1e6 / triangles_in / n;
    state.counters["t_topology_s"] = topology / n;
    state.counters["t_geometry_s"] = geometry / n;
    state.counters["t_quality_s"] = quality_s / n;
    state.counters["t_removal_s"] = removal / n;
    state.counters["remesh_h"] = h;
    state.counters["remesh_s"] = remesh_seconds;
    state.counters["remesh_triangles"] = static_cast<double>(re.triangles.size());
    state.counters["remesh_q_min"] = shape_re.q_min;
    state.counters["remesh_q_mean"] = shape_re.q_mean;
    state.counters["remesh_dist_max_pct"] = kPercent * dr.largest / diagonal;
    state.counters["remesh_dist_mean_pct"] = kPercent * dr.mean() / diagonal;
}
BENCHMARK(BM_dravik_decimation)
    ->ArgsProduct({{0, 1, 2}, {kModePlain, kModeTags}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
