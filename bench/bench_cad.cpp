// CAD model kernels: the trimmed-face inside test on a face with many
// boundary segments, and the dispatch cost of face and edge evaluation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "norvane/cad.h"
#include "norvane/context.h"

namespace {

// Times inside tests on a trimmed planar face, and the evaluation of faces and edges, through the
// norvane_cad calls. Every benchmark builds its own model, adds what it needs to that model's face
// before its timing loop, and then repeats one query or evaluation. The geometry comes from two
// callbacks, a plane and a unit circle, which fill just the outputs whose pointers are non-null
// and return 0. The set-up stays outside the loop, so the times are those of the repeated call.
int plane_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                  double svv[3], void *)
{
    if (xyz) {
        xyz[0] = uv[0];
        xyz[1] = uv[1];
        xyz[2] = 0.0;
    }
    // The plane maps (u, v) to (u, v, 0), so the requested derivatives are cleared first and then
    // just su = (1, 0, 0) and sv = (0, 1, 0) get a non-zero entry.
    for (double *d : {su, sv, suu, suv, svv})
        if (d) d[0] = d[1] = d[2] = 0.0;
    if (su) su[0] = 1.0;
    if (sv) sv[1] = 1.0;
    return 0;
}

// Unit circle run counter-clockwise with t in radians; the second derivative is the point negated.
int circle_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *)
{
    if (uv) {
        uv[0] = std::cos(t);
        uv[1] = std::sin(t);
    }
    if (duv) {
        duv[0] = -std::sin(t);
        duv[1] = std::cos(t);
    }
    if (d2uv) {
        d2uv[0] = -std::cos(t);
        d2uv[1] = -std::sin(t);
    }
    return 0;
}

// The destructor deletes the context alone; cad and face are made from it and are not deleted
// here. Members are initialised in declaration order, so context has to stay declared before cad,
// whose initialiser uses it.
struct model {
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    norvane_cad_face *face = nullptr;
    model() : context(norvane_context_new()), cad(norvane_cad_new(context))
    {
        face = norvane_cad_face_new(cad, 1, plane_surface, nullptr);
    }
    ~model() { norvane_context_delete(context); }
};

// A star-shaped loop of range(0) polyline pieces split over 8 edges: smooth
// (range(1) == 0, like a sampled CAD curve) or with a random radius at every
// point (range(1) == 1, every piece spans much of the height: the worst case
// of the slab index).
void BM_CheckUvManySegments(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const bool jagged = state.range(1) != 0;
    model m;
    std::mt19937 random(1);
    std::uniform_real_distribution<double> radius(0.5, 1.0);
    std::vector<double> uv(2 * (n + 1));
    for (int k = 0; k < n; ++k) {
        const double angle = 2 * M_PI * k / n;
        // The smooth radius stays between 0.55 and 0.95 with seven lobes.
        const double r = jagged ? radius(random) : 0.75 + 0.2 * std::sin(7 * angle);
        uv[2 * k] = r * std::cos(angle);
        uv[2 * k + 1] = r * std::sin(angle);
    }
    // The first point is copied rather than computed at 2 pi, so that rounding cannot leave a gap
    // in the loop.
    uv[2 * n] = uv[0];
    uv[2 * n + 1] = uv[1];
    for (int j = 0; j < 8; ++j) {
        // Neighbouring edges share an end point. With n = 64, edge 1 takes points 0 to 8 and edge
        // 2 points 8 to 16, hence the + 1 in the point count.
        const int first = j * n / 8;
        const int last = (j + 1) * n / 8;
        norvane_cad_edge_new_newton1(m.face, j + 1, last - first + 1, uv.data() + 2 * first, nullptr);
    }
    std::vector<double> queries(2 * 1024);
    // The square reaches past the largest radius, 1, so the queries fall both inside and outside
    // the loop.
    std::uniform_real_distribution<double> coordinate(-1.1, 1.1);
    for (double &q : queries) q = coordinate(random);
    int32_t inside = 0;
    norvane_cad_face_check_uv(m.face, queries.data(), 0.0, &inside);  // builds the index
    size_t i = 0;
    for (auto _ : state) {
        norvane_cad_face_check_uv(m.face, &queries[2 * i], 0.0, &inside);
        benchmark::DoNotOptimize(inside);
        // The mask wraps the index because the number of queries, 1024, is a power of two.
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckUvManySegments)->Args({64, 0})->Args({1024, 0})->Args({16384, 0})->Args({16384, 1});

// Sampled circle pcurve (no support): the index is built from the pcurve.
void BM_CheckUvSampledCircle(benchmark::State &state)
{
    model m;
    norvane_cad_edge_new(m.face, 1, 0.0, 2 * M_PI, circle_pcurve, nullptr);
    // This point lies 0.5 from the centre, well away from the boundary. No query precedes the
    // loop, so whatever the first one builds is timed.
    const double uv[2] = {0.3, 0.4};
    int32_t inside = 0;
    for (auto _ : state) {
        norvane_cad_face_check_uv(m.face, uv, 1e-6, &inside);
        benchmark::DoNotOptimize(inside);
    }
}
BENCHMARK(BM_CheckUvSampledCircle);

void BM_FaceSurfaceDispatch(benchmark::State &state)
{
    model m;
    const double ur[2] = {-10, 10}, vr[2] = {-10, 10};
    norvane_cad_face_set_surface_parametric_range(m.face, ur, vr);
    const double scale[2] = {2.0, 3.0};
    norvane_cad_face *face = m.face;
    if (state.range(0) >= 0)
        face = norvane_cad_face_new_pafftrans(m.cad, m.face, 2, scale, nullptr, state.range(0) == 1 ? 1 : 0, 0);
    double uv[2] = {0.25, 0.5};
    double xyz[3], su[3], sv[3];
    for (auto _ : state) {
        norvane_cad_face_surface(face, uv, xyz, su, sv, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(xyz);
        benchmark::DoNotOptimize(su);
        // The tiny step changes the argument at each call while the point hardly moves: a million
        // calls add 0.001.
        uv[0] += 1e-9;
    }
}
// -1: host face; 0: re-parametrised; 1: re-parametrised with swap.
BENCHMARK(BM_FaceSurfaceDispatch)->Arg(-1)->Arg(0)->Arg(1);

void BM_EdgeCurveDispatch(benchmark::State &state)
{
    model m;
    norvane_cad_edge *edge = nullptr;
    if (state.range(0) == 0) {
        edge = norvane_cad_edge_new(m.face, 1, 0.0, 2 * M_PI, circle_pcurve, nullptr);
    } else {
        std::vector<double> uv(2 * 512);
        for (int k = 0; k < 512; ++k) {
            // The polyline is an open arc from 0 to 5.11 radians.
            uv[2 * k] = std::cos(k * 0.01);
            uv[2 * k + 1] = std::sin(k * 0.01);
        }
        edge = norvane_cad_edge_new_newton1(m.face, 1, 512, uv.data(), nullptr);
    }
    // Both kinds of edge get the range [0, 1], so the same sweep of t, about 10^4 steps before it
    // wraps, serves for either.
    norvane_cad_edge_set_range(edge, 0.0, 1.0);
    double t = 0.0;
    double uv[2], duv[2];
    for (auto _ : state) {
        norvane_cad_edge_curve(edge, t, uv, duv, nullptr);
        benchmark::DoNotOptimize(uv);
        t += 1e-4;
        if (t > 1.0) t = 0.0;
    }
}
// 0: host pcurve; 1: polyline of 512 points.
BENCHMARK(BM_EdgeCurveDispatch)->Arg(0)->Arg(1);

}  // namespace
