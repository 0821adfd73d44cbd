// The topology repair steps of the classic model build on the square
// lattices (n^3 separate squares, 4 n^3 patch curves, 8 n^3 curve ends):
// the projections of curve ends onto the curves of other patches
// (topo_project 1 and 5) and the free curve matching (topo_curves 4), per
// curve end, on a model built once with every topology step off (the
// lattice's squares are apart, so every call finds the model as it left it).
#include <benchmark/benchmark.h>

#include <vector>

#include "classic/model/model_build.h"
#include "classic/model/topo_free_curves.h"
#include "classic/model/topo_project.h"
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

int quiet(void *, int32_t, const char *) { return 0; }

struct lattice_model {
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

    bool fill()
    {
        const int32_t F = services.face_count;
        tvw_tvs_glo &g = w->tvs_glo;
        g.TSMO = static_cast<tsmo_patch *>(norvane_calloc(static_cast<size_t>(F) + 1, sizeof(tsmo_patch)));
        if (!g.TSMO) return false;
        g.ns = F;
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
                norvane_cad_edge_get_uv_extremities(edge, &c.ref2d[0], &c.ref2d[1]);
                c.typc = 1;
                ends += 2;
            }
        }
        return true;
    }
    bool build()
    {
        tvs_init(w);
        if (!w->err.status) init_mesh_cont(w);
        return w->err.status == 0;
    }
};

void run_step(benchmark::State &state, void (*step)(tvw *))
{
    lattice_model m(static_cast<int32_t>(state.range(0)));
    if (!m.built) {
        state.SkipWithError("model set-up failed");
        return;
    }
    m.w->tvsenv.topo_points = 1;  // the curve projection asks for the point step's numbering
    for (auto _ : state) {
        step(m.w);
        if (m.w->err.status) {
            state.SkipWithError(m.w->err.text);
            return;
        }
    }
    state.counters["ends"] = m.ends;
    state.counters["per_end"] =
        benchmark::Counter(m.ends, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_topo_project_1(benchmark::State &state) { run_step(state, topo_project_1); }
void BM_topo_project_5(benchmark::State &state) { run_step(state, topo_project_5); }
void BM_topo_curves_4(benchmark::State &state) { run_step(state, topo_curves_4); }

BENCHMARK(BM_topo_project_1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_topo_project_5)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_topo_curves_4)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
