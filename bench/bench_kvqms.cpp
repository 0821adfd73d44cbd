// The quadrilateral mesher's first stages on a triangle result of n triangles:
// a jittered k x k grid of squares, each cut along one diagonal, whose outer
// ring of cells lies outside the domain and whose four corners are the box
// corners (numbered last).  Measures READ DATA, the edge definition (adjacency
// through the edge hash, degrees, edges, edge qualities) and the pairing
// through the edge heap, each per triangle, and reports the paired share of
// the inside triangles.
//
// Then whole runs on the unit square at h = 1/70, 1/220 and 1/700 (about
// 10^4, 10^5 and 10^6 triangles): the triangle mesher's "q1.0" result (by
// the advancing front, a right-angled lattice, or by edge subdivision) handed to the quadrilateral mesher, whose run is timed
// per triangle, with its quad share and quality in the metric; and beside
// it the default path's quad-dominant mesh of the same square at the same
// size through the public interface: time, quad share, and the quality of
// its quadrangles and triangles (the same corner-based measure is not
// available there: triangles by 4 sqrt 3 area / sum of squared sides,
// quadrangles by the smallest of their four corner triangles' over that of
// a square's corner, so that a square measures 1).
//
// Last, the all-quadrangle stages on the "q1.1" result of the unit square
// with three-node boundary edges: the subdivision (with its statistics) and
// the smoothing of the bis mesh, each per 10^5 bis elements, with the bis
// mesh's quality before and after the smoothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "compute_bench.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "support/kvqms_bis_check.h"
#include "support/kvqms_check.h"
#include "support/kvtms_fixture.h"
#include "support/models.h"

namespace {

// Loads the grid as a triangle result with about `triangles` triangles.
void load_grid(tvw *w, int32_t triangles)
{
    const int32_t k = static_cast<int32_t>(std::lround(std::sqrt(triangles / 2.0)));
    kvtms_msh *m = w->msh;
    const int32_t side = k + 1;
    // vertex numbers: the grid's points row by row, then its four corners
    std::vector<int32_t> numbers(static_cast<size_t>(side) * side);
    int32_t next = 0;
    for (int32_t j = 0; j <= k; ++j)
        for (int32_t i = 0; i <= k; ++i) {
            const bool corner = (i == 0 || i == k) && (j == 0 || j == k);
            if (!corner) numbers[static_cast<size_t>(j * side + i)] = ++next;
        }
    const int32_t corners[4][2] = {{0, 0}, {k, 0}, {k, k}, {0, k}};
    for (const auto &c : corners) numbers[static_cast<size_t>(c[1] * side + c[0])] = ++next;
    auto number = [&](int32_t i, int32_t j) { return numbers[static_cast<size_t>(j * side + i)]; };
    m->nv = side * side;
    m->nt = 2 * k * k;
    m->nbv = m->nv_input = 0;
    m->ne = 0;
    m->nsd = 1;
    m->scale2 = 1.0;
    m->size_kind = 1;
    const double h = 1.0 / k;
    for (int32_t j = 0; j <= k; ++j)
        for (int32_t i = 0; i <= k; ++i) {
            kvtms_vertex &x = m->vx[number(i, j)];
            x = kvtms_vertex{};
            const bool border = i == 0 || j == 0 || i == k || j == k;
            const double jitter = border ? 0.0 : 0.2 * h * std::sin(12.9898 * i + 78.233 * j);
            x.x = i * h + jitter;
            x.y = j * h - jitter;
            x.m11 = x.m22 = 1.0 / (h * h);
        }
    int32_t t = 0;
    for (int32_t j = 0; j < k; ++j)
        for (int32_t i = 0; i < k; ++i) {
            const int32_t a = number(i, j), b = number(i + 1, j), c = number(i + 1, j + 1), d = number(i, j + 1);
            const int32_t ref = (i == 0 || j == 0 || i == k - 1 || j == k - 1) ? 0 : 1;
            const bool flip = ((i + j) % 2) != 0;
            const int32_t tri[2][3] = {{a, b, flip ? d : c}, {flip ? b : a, c, d}};
            for (const auto &v : tri) {
                kvtms_triangle &s = m->sx[++t];
                s = kvtms_triangle{};
                for (int q = 0; q < 3; ++q) s.v[q] = v[q];
                s.ref = ref;
            }
        }
    std::snprintf(w->env.element, sizeof w->env.element, "q1.0");
    std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "q1.0");
}

double seconds_of(void (*step)(tvw *), tvw *w)
{
    const auto start = std::chrono::steady_clock::now();
    step(w);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void kvqms_first_stages(benchmark::State &state)
{
    const int32_t n = static_cast<int32_t>(state.range(0));
    nvtest::kvtms_host host;
    host.make(n / 2 + 2 * static_cast<int32_t>(std::sqrt(n)) + 1000);
    tvw *w = host.w;
    load_grid(w, n);
    kvqms_alloc_arrays(w, w->msh->nv, w->msh->nt);
    double read = 0, adjacency = 0, edges = 0, pairing = 0;
    for (auto _ : state) {
        kvqms_initialization(w);
        read += seconds_of(kvqms_read_data, w);
        adjacency += seconds_of(Q_SetSimplexAdjacency, w);
        edges += seconds_of(
            [](tvw *x) {
                kvqms_constrained_edges(x);
                kvqms_simplex_degree(x);
                kvqms_set_edges(x);
                kvqms_edge_quality(x);
            },
            w);
        pairing += seconds_of(kvqms_pair_triangles, w);
        if (w->err.status != 0) state.SkipWithError(w->err.text);
    }
    const kvtms_msh *m = w->msh;
    int32_t inside = 0, paired = 0;
    for (int32_t s = 1; s <= m->nt; ++s) {
        if (m->quad.qsx[s].state == 0) continue;
        ++inside;
        paired += m->quad.qsx[s].mate != 0;
    }
    const double runs = static_cast<double>(state.iterations()), nt = m->nt;
    state.counters["triangles"] = nt;
    state.counters["read_ns_per_triangle"] = 1e9 * read / runs / nt;
    state.counters["adjacency_ns_per_triangle"] = 1e9 * adjacency / runs / nt;
    state.counters["edges_ns_per_triangle"] = 1e9 * edges / runs / nt;
    state.counters["pairing_ns_per_triangle"] = 1e9 * pairing / runs / nt;
    state.counters["paired_share"] = inside > 0 ? static_cast<double>(paired) / inside : 0.0;
    tvw_free(w);
}

// The quadrilateral mesher's whole run on the triangle mesher's result of
// the unit square at h = 1 / range(0), field points by the front when
// range(1) is 1, by edge subdivision when 0.
void kvqms_whole_run(benchmark::State &state)
{
    const double h = 1.0 / static_cast<double>(state.range(0));
    const int32_t estimate = static_cast<int32_t>(3.0 / (h * h)) + 1000;
    nvtest::kvtms_host host;
    host.make(estimate);
    tvw *w = host.w;
    double seconds = 0;
    int32_t triangles = 0;
    nvtest::kvqms_figures f;
    for (auto _ : state) {
        state.PauseTiming();
        tvw_clear_error(w);
        std::snprintf(w->env.element, sizeof w->env.element, "q1.0");
        std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "q1.0");
        w->env.frontal = static_cast<int32_t>(state.range(1));
        host.load(nvtest::square_domain(h), h);
        kvtms_mesh(w);
        if (w->err.status == 0) kvqms_alloc_arrays(w, w->msh->nv, w->msh->nt);
        if (w->err.status != 0) {
            state.SkipWithError(w->err.text);
            break;
        }
        triangles = w->msh->nt;
        const auto start = std::chrono::steady_clock::now();
        kvqms_mesh(w);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (w->err.status != 0) {
            state.SkipWithError(w->err.text);
            break;
        }
        f = nvtest::kvqms_measure(w);
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["triangles_in"] = triangles;
    state.counters["ns_per_triangle"] = 1e9 * seconds / runs / triangles;
    state.counters["quadrangles"] = f.quadrangles;
    state.counters["triangles_out"] = f.triangles;
    state.counters["quad_share"] = f.quad_share();
    state.counters["quality_min"] = f.quality_min;
    state.counters["quality_mean"] = f.quality_mean;
    state.counters["unit_edges"] = f.unit_edge_share;
    tvw_free(w);
}

// The shape measure of a square's corner triangle (a right isosceles one).
const double kSquareCorner = std::sqrt(3.0) / 2.0;

double corner_quality(const double *a, const double *b, const double *c)
{
    double u[3], v[3], n[3];
    for (int k = 0; k < 3; ++k) u[k] = b[k] - a[k], v[k] = c[k] - a[k];
    n[0] = u[1] * v[2] - u[2] * v[1];
    n[1] = u[2] * v[0] - u[0] * v[2];
    n[2] = u[0] * v[1] - u[1] * v[0];
    const double area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    double sum = 0;
    for (int k = 0; k < 3; ++k) sum += u[k] * u[k] + v[k] * v[k] + (c[k] - b[k]) * (c[k] - b[k]);
    return sum > 0 ? 4.0 * std::sqrt(3.0) * area / sum : 0.0;
}

// The default path's quad-dominant mesh of the unit square at h = 1 / range(0).
void default_path_quad_dominant(benchmark::State &state)
{
    const double h = 1.0 / static_cast<double>(state.range(0));
    int32_t quadrangles = 0, triangles = 0;
    double q_min = 1.0, q_sum = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        norvane_context *context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        norvane_cad *cad = nvtest::make_unit_square(context, {});
        norvane_tarnel_session *session = nvbench::constant_size_session(context, cad, h, 1);
        norvane_tarnel_set_param(session, "element_generation", "quad_dominant");
        state.ResumeTiming();
        const int status = norvane_tarnel_compute_mesh(session);
        state.PauseTiming();
        norvane_mesh *mesh = nullptr;
        if (status != 0 || norvane_tarnel_get_mesh(session, &mesh) != 0 || !mesh) {
            state.SkipWithError("compute failed");
        } else {
            norvane_mesh_get_quadrangle_count(mesh, &quadrangles);
            norvane_mesh_get_triangle_count(mesh, &triangles);
            q_min = 1.0;
            q_sum = 0.0;
            double p[4][3];
            for (int32_t t = 1; t <= triangles; ++t) {
                int32_t v[3];
                norvane_mesh_get_triangle_vertices(mesh, t, v);
                for (int k = 0; k < 3; ++k) norvane_mesh_get_vertex_coordinates(mesh, v[k], p[k]);
                const double q = corner_quality(p[0], p[1], p[2]);
                q_min = std::min(q_min, q);
                q_sum += q;
            }
            for (int32_t e = 1; e <= quadrangles; ++e) {
                int32_t v[4];
                norvane_mesh_get_quadrangle_vertices(mesh, e, v);
                for (int k = 0; k < 4; ++k) norvane_mesh_get_vertex_coordinates(mesh, v[k], p[k]);
                double q = 1.0;
                for (int k = 0; k < 4; ++k)
                    q = std::min(q, corner_quality(p[k], p[(k + 1) % 4], p[(k + 3) % 4]) / kSquareCorner);
                q_min = std::min(q_min, q);
                q_sum += q;
            }
        }
        norvane_tarnel_session_delete(session);
        norvane_cad_delete(cad);
        norvane_context_delete(context);
        state.ResumeTiming();
    }
    const int32_t n = quadrangles + triangles;
    state.counters["quadrangles"] = quadrangles;
    state.counters["triangles_out"] = triangles;
    state.counters["quad_share"] = n > 0 ? static_cast<double>(quadrangles) / n : 0.0;
    state.counters["quality_min"] = q_min;
    state.counters["quality_mean"] = n > 0 ? q_sum / n : 0.0;
}

// The bis mesh's quality: smallest and mean over its inside complixes.
void bis_quality(tvw *w, double *q_min, double *q_mean)
{
    kvqms_share *q = kvqms_share_of(w);
    *q_min = 1.0;
    double sum = 0.0;
    int32_t n = 0;
    for (int32_t b = 1; b <= q->ncbx; ++b) {
        if (!nvtest::kvqms_inside(w, q->cbx[b])) continue;
        kvqms_complix_bis_quality(w, b);
        *q_min = std::min(*q_min, q->cbx[b].quality);
        sum += q->cbx[b].quality;
        ++n;
    }
    *q_mean = n > 0 ? sum / n : 0.0;
}

// Subdivision and smoothing of the "q1.1" mesh of the unit square at
// h = 1 / range(0).
void kvqms_subdivision_and_smoothing(benchmark::State &state)
{
    const double h = 1.0 / static_cast<double>(state.range(0));
    nvtest::kvtms_host host;
    host.make(static_cast<int32_t>(3.0 / (h * h)) + 1000);
    tvw *w = host.w;
    double subdivision = 0, smoothing = 0, before_min = 0, before_mean = 0, after_min = 0, after_mean = 0;
    int32_t elements = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tvw_clear_error(w);
        std::snprintf(w->env.element, sizeof w->env.element, "q1.1");
        std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "q1.1");
        host.load(nvtest::with_middle_nodes(nvtest::square_domain(h)), h);
        kvtms_mesh(w);
        if (w->err.status == 0) kvqms_alloc_arrays(w, w->msh->nv, w->msh->nt);
        kvqms_initialization(w);
        for (auto stage : {kvqms_read_data, kvqms_edge_definition, kvqms_q1_generation, kvqms_q1_optimization})
            if (w->err.status == 0) stage(w);
        if (w->err.status != 0) {
            state.SkipWithError(w->err.text);
            break;
        }
        subdivision += seconds_of(kvqms_q1_bis_generation, w);
        bis_quality(w, &before_min, &before_mean);
        smoothing += seconds_of(kvqms_q1_bis_optimization, w);
        bis_quality(w, &after_min, &after_mean);
        if (w->err.status != 0) {
            state.SkipWithError(w->err.text);
            break;
        }
        elements = 0;
        for (int32_t b = 1; b <= w->msh->quad.ncbx; ++b) elements += nvtest::kvqms_inside(w, w->msh->quad.cbx[b]);
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations()), per = 1e5 / std::max(elements, 1);
    state.counters["bis_elements"] = elements;
    state.counters["subdivision_ms_per_1e5"] = 1e3 * subdivision / runs * per;
    state.counters["smoothing_ms_per_1e5"] = 1e3 * smoothing / runs * per;
    state.counters["both_ms_per_1e5"] = 1e3 * (subdivision + smoothing) / runs * per;
    state.counters["quality_min_before"] = before_min;
    state.counters["quality_mean_before"] = before_mean;
    state.counters["quality_min_after"] = after_min;
    state.counters["quality_mean_after"] = after_mean;
    tvw_free(w);
}

}  // namespace

BENCHMARK(kvqms_subdivision_and_smoothing)->Arg(80)->Arg(160)->Arg(320)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(kvqms_whole_run)->ArgsProduct({{70, 220, 700}, {1, 0}})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(default_path_quad_dominant)->Arg(70)->Arg(220)->Arg(700)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(kvqms_first_stages)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);
