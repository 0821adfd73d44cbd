// The topology repair steps of the classic model build on the square
// lattices (n^3 separate squares, 4 n^3 patch curves, 8 n^3 curve ends),
// per curve end: the end-point merging by distance (topo_points_1), the
// curve pairing by middles (topo_curves_3, on ends numbered per curve), and
// the whole model build with neither for comparison.  The patch curves are
// sampled once by a first model build; the steps then run on them.
#include <benchmark/benchmark.h>

#include <vector>

#include "classic/model/curve_pairing.h"
#include "classic/model/model_build.h"
#include "classic/model/topo_points.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/models.h"

namespace {

// Times single topology steps, and the model build they belong to, on a workspace held by
// lattice_model. Its constructor loads the lattice, fills the patch records and builds the model;
// `built` tells whether all of that succeeded and is checked before any timing. The two step
// benchmarks keep reusing that one model, while BM_model_build calls fill and build again in each
// iteration. The figures are scaled by `ends`, which fill counts.
int quiet(void *, int32_t, const char *) { return 0; }

// A classic workspace over the lattice's faces, built once.
struct lattice_model {
    // Both handles are created before the constructor body runs, and an early return there leaves
    // `built` false.
    norvane_context *context = norvane_context_new();
    tvw *w = tvw_new();
    tvs_services services{};
    std::vector<norvane_cad_face *> faces;
    int32_t ends = 0;
    bool built = false;

    explicit lattice_model(int32_t n)
    {
        if (!context || !w) return;
        norvane_cad *cad = nvtest::make_square_lattice(context, n);
        int32_t F = 0;
        if (!cad || norvane_cad_get_face_count(cad, &F) != 0) return;
        faces.assign(static_cast<size_t>(F) + 1, nullptr);
        for (int32_t i = 1; i <= F; ++i) norvane_cad_get_face(cad, i, &faces[i]);
        services.face_table = faces.data();
        services.face_count = F;
        w->services = &services;
        w->message = quiet;
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->tvsenv.verb = w->env.verb = 0;
        built = fill() && build();
    }
    ~lattice_model()
    {
        tvs_free(w);
        norvane_free(w->tvs_glo.TSMO);
        tvw_free(w);
        if (context) norvane_context_delete(context);
    }

    // Drops the former patches before allocating new ones, so it can be called repeatedly on the
    // same workspace. Afterwards the records hold only what the CAD model gives, and build must
    // run before any step uses them.
    bool fill()
    {
        tvs_free(w);
        norvane_free(w->tvs_glo.TSMO);
        const int32_t F = services.face_count;
        tvw_tvs_glo &g = w->tvs_glo;
        g.TSMO = static_cast<tsmo_patch *>(norvane_calloc(static_cast<size_t>(F) + 1, sizeof(tsmo_patch)));
        if (!g.TSMO) return false;
        g.ns = F;
        // Restarted at each fill, or repeated builds would inflate the count. Two ends per curve
        // make 125 squares x 4 curves x 2 = 1000 for n = 5.
        ends = 0;
        for (int32_t i = 1; i <= F; ++i) {
            int32_t nc = 0;
            norvane_cad_face_get_edge_count(faces[i], &nc);
            tsmo_patch &S = g.TSMO[i];
            tsmo_patch_init(w, &S, nc);
            if (w->err.status) return false;
            S.refs = i;
            for (int32_t j = 1; j <= nc; ++j) {
                norvane_cad_edge *edge = nullptr;
                norvane_cad_face_get_edge(faces[i], j, &edge);
                tsmo_curve &c = S.TC[j];
                norvane_cad_edge_get_id(edge, &c.refc);
                norvane_cad_edge_get_extremities(edge, &c.refp1, &c.refp2);
                c.typc = 1;
                ends += 2;
            }
        }
        return true;
    }
    bool build()
    {
        tvs_init(w);
        // Skipped when tvs_init has already recorded an error, so that the first error is the one
        // reported.
        if (!w->err.status) init_mesh_cont(w);
        return w->err.status == 0;
    }
};

void set_per_end(benchmark::State &state, int32_t ends)
{
    state.counters["ends"] = ends;
    // The count is multiplied by the iterations, divided by the time and then inverted, which
    // leaves seconds per end. 1000 ends over 10 iterations in 0.02 s give 2e-6.
    state.counters["per_end"] =
        benchmark::Counter(ends, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_topo_points_1(benchmark::State &state)
{
    lattice_model m(static_cast<int32_t>(state.range(0)));
    if (!m.built) {
        state.SkipWithError("model set-up failed");
        return;
    }
    m.w->tvsenv.topo_points = 1;
    // The model is not refilled between iterations, so from the second on the step meets the
    // numbering that the previous one left.
    for (auto _ : state) {
        topo_points_1(m.w);
        if (m.w->err.status) {
            state.SkipWithError(m.w->err.text);
            return;
        }
    }
    set_per_end(state, m.ends);
}

void BM_topo_curves_3(benchmark::State &state)
{
    lattice_model m(static_cast<int32_t>(state.range(0)));
    if (!m.built) {
        state.SkipWithError("model set-up failed");
        return;
    }
    int64_t paired = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The end numbering and the curve references are renewed with the clock stopped, since the
        // pairing changes the references. Each curve gets a number of its own.
        topo_points_3(m.w);
        int32_t k = 0;
        for (int32_t is = 1; is <= m.w->tvs_glo.ns; ++is)
            for (int32_t ic = 1; ic <= m.w->tvs_glo.TSMO[is].nc; ++ic) m.w->tvs_glo.TSMO[is].TC[ic].refc = ++k;
        state.ResumeTiming();
        topo_curves_3(m.w);
        if (m.w->err.status) {
            state.SkipWithError(m.w->err.text);
            return;
        }
        state.PauseTiming();
        // Walks the curves in the same order as the numbering above, so k is again each curve's
        // own number and any difference marks a curve that was given another's. If curve 7 took
        // reference 3, it would count once. The total is restarted each time and so describes the
        // last iteration.
        paired = 0;
        k = 0;
        for (int32_t is = 1; is <= m.w->tvs_glo.ns; ++is)
            for (int32_t ic = 1; ic <= m.w->tvs_glo.TSMO[is].nc; ++ic) paired += m.w->tvs_glo.TSMO[is].TC[ic].refc != ++k;
        state.ResumeTiming();
    }
    state.counters["paired"] = static_cast<double>(paired);
    set_per_end(state, m.ends);
}

// The model build itself, all topology switches 0, for scale.
void BM_model_build(benchmark::State &state)
{
    lattice_model m(static_cast<int32_t>(state.range(0)));
    if (!m.built) {
        state.SkipWithError("model set-up failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Only the build is timed; freeing the old records and reading the CAD model again happen
        // while the clock is stopped.
        const bool filled = m.fill();
        state.ResumeTiming();
        if (!filled || !m.build()) {
            state.SkipWithError(m.w->err.text);
            return;
        }
    }
    set_per_end(state, m.ends);
}

}  // namespace

// The ends number 1000, 8000 and 64000, eight times more at each step, so a steady `per_end` means
// a cost linear in the model.
BENCHMARK(BM_topo_points_1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_topo_curves_3)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_model_build)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
