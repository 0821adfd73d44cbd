// The quadrilateral mesher's first stages on a triangle result of n triangles:
// a jittered k x k grid of squares, each cut along one diagonal, whose outer
// ring of cells lies outside the domain and whose four corners are the box
// corners (numbered last).  Measures READ DATA, the edge definition (adjacency
// through the edge hash, degrees, edges, edge qualities) and the pairing
// through the edge heap, each per triangle, and reports the paired share of
// the inside triangles.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"
#include "support/kvtms_fixture.h"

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

}  // namespace

BENCHMARK(kvqms_first_stages)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);
