// The checks of one patch boundary in its parameter domain: CheckCloseEdges
// and CheckWellDefined on a boundary of 500 and 2000 edges (a wavy ring of
// four curves, nothing to mark), in edges per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "classic/checks/boundary_checks.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"

namespace {

// Times two boundary checks on a patch record filled by hand, without a CAD model. ring_patch sets
// up a workspace with one patch whose four curves close into a wavy ring, and run calls the check
// it is given on that patch. The count npil is set to zero before each call and has to be zero
// after the last one, otherwise the benchmark reports an error.
constexpr double pi = 3.14159265358979323846;
constexpr int32_t curves = 4;
constexpr double wave = 0.05;  // relative amplitude of the ring's waves
constexpr int32_t waves = 12;

// The workspace keeps a pointer to the services member, so the object has to stay in place while w
// is in use.
struct ring_patch {
    tvw *w = nullptr;
    tvs_services services{};
    std::vector<tvs_boundary_edge> ta;

    // Returns false at the first failure and leaves the release to the destructor. The number of
    // edges should be a multiple of 4, since the division below drops the remainder.
    bool open(int32_t edges)
    {
        w = tvw_new();
        if (!w) return false;
        w->services = &services;
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->tvsenv.verb = 0;
        w->env.verb = 0;
        w->env.memory = 20000;
        tvs_init(w);
        if (w->err.status) return false;
        tvw_tvs_glo &g = w->tvs_glo;
        g.ns = 1;
        // Patches are numbered from 1, so two records are allocated for one patch.
        g.TC2D = static_cast<tsmo_patch *>(norvane_calloc(2, sizeof(tsmo_patch)));
        if (!g.TC2D) return false;
        tsmo_patch &P = g.TC2D[1];
        tsmo_patch_init(w, &P, curves);
        if (w->err.status) return false;
        P.nref2d = curves;
        const int32_t per_curve = edges / curves;
        // Numbers 1 to 4 belong to the corners between curves; interior points are numbered from 5
        // on.
        int32_t next_point = curves;
        for (int32_t c = 1; c <= curves; ++c) {
            tsmo_curve &t = P.TC[c];
            t.np = per_curve + 1;
            t.refc = c;
            t.ref2d[0] = c;
            t.ref2d[1] = c % curves + 1;
            // iglopc and s2d are indexed from 1 and need np + 1 entries, while uv holds its pairs
            // from 0.
            t.iglopc = static_cast<int32_t *>(norvane_calloc(t.np + 1, sizeof(int32_t)));
            t.uv = static_cast<double *>(norvane_calloc(2 * t.np, sizeof(double)));
            t.s2d = static_cast<double *>(norvane_calloc(t.np + 1, sizeof(double)));
            if (!t.iglopc || !t.uv || !t.s2d) return false;
            for (int32_t k = 1; k <= t.np; ++k) {
                // With 500 edges a curve has 125 of them, so curve 2 starts at 2 pi * 125 / 500, a
                // quarter turn, where curve 1 ended.
                const double a = 2.0 * pi * ((c - 1) * per_curve + (k - 1)) / (curves * per_curve);
                const double r = 1.0 + wave * std::sin(waves * a);
                t.uv[2 * (k - 1)] = r * std::cos(a);
                t.uv[2 * (k - 1) + 1] = r * std::sin(a);
                // The end of a curve reuses the number of the next curve's start; curve 4 ends on
                // point 1.
                t.iglopc[k] = k == 1 ? c : (k == t.np ? c % curves + 1 : ++next_point);
                if (k > 1)
                    t.s2d[k] = t.s2d[k - 1] + std::hypot(t.uv[2 * (k - 1)] - t.uv[2 * (k - 2)],
                                                         t.uv[2 * (k - 1) + 1] - t.uv[2 * (k - 2) + 1]);
            }
        }
        g.npglo = curves;
        ta.assign(static_cast<size_t>(edges) + 8, tvs_boundary_edge{});
        return true;
    }

    ~ring_patch()
    {
        if (!w) return;
        tvs_free(w);
        tvw_free(w);
    }
};

void run(benchmark::State &state, void (*check)(tvw *, int32_t, tvs_boundary_edge *, int32_t))
{
    ring_patch p;
    const auto edges = static_cast<int32_t>(state.range(0));
    if (!p.open(edges)) {
        state.SkipWithError("the ring patch could not be built");
        return;
    }
    for (auto _ : state) {
        p.w->tvs_glo.npil = 0;
        // The last argument is the highest valid index of ta: for 500 edges, 508 entries and 507
        // passed.
        check(p.w, 1, p.ta.data(), static_cast<int32_t>(p.ta.size()) - 1);
        benchmark::DoNotOptimize(p.w->tvs_glo.npil);
    }
    if (p.w->err.status || p.w->tvs_glo.npil) state.SkipWithError("the ring should pass the check unmarked");
    state.SetItemsProcessed(state.iterations() * edges);
}

void BM_CheckCloseEdges(benchmark::State &state) { run(state, CheckCloseEdges); }
void BM_CheckWellDefined(benchmark::State &state) { run(state, CheckWellDefined); }

BENCHMARK(BM_CheckCloseEdges)->Arg(500)->Arg(2000);
BENCHMARK(BM_CheckWellDefined)->Arg(500)->Arg(2000);

}  // namespace
