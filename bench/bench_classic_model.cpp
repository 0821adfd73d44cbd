// The classic model build: tvs_init + init_mesh_cont on patch records laid
// over the faces of the square lattices (n^3 squares, 4 n^3 patch curves)
// and the torus, per patch curve, with the fine sampling (edges without
// support vertices) and without it (the edges' support vertices taken);
// beside it the default path's model build (tarnel_process_cad_build and
// build_periodicity) on the same models, and the input check alone at
// verbosity 10.
#include <benchmark/benchmark.h>

#include <vector>

#include "classic/model/model_build.h"
#include "classic/model/model_check.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "driver/periodicity.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/session_process.h"
#include "support/models.h"

namespace {

int quiet(void *, int32_t, const char *) { return 0; }

norvane_cad *make_model(norvane_context *context, int32_t n, bool supports)
{
    nvtest::model_options options;
    options.support_vertices = supports;
    return n > 0 ? nvtest::make_square_lattice(context, n, options) : nvtest::make_torus(context, options);
}

// A classic workspace over the faces of one model.
struct classic_model {
    norvane_context *context = norvane_context_new();
    norvane_cad *cad = nullptr;
    tvw *w = tvw_new();
    tvs_services services{};
    std::vector<norvane_cad_face *> faces;
    int32_t curves = 0;

    classic_model(int32_t n, bool supports)
    {
        if (!context || !w) return;
        cad = make_model(context, n, supports);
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
    }
    ~classic_model()
    {
        release();
        tvw_free(w);
        if (context) norvane_context_delete(context);
    }
    bool ok() const { return cad && faces.size() > 1; }

    void release()
    {
        tvs_free(w);
        norvane_free(w->tvs_glo.TSMO);
        w->tvs_glo.TSMO = nullptr;
        w->tvs_glo.ns = 0;
    }

    // The session's records: patch i on face i, a curve per face edge.
    bool fill()
    {
        release();
        const int32_t F = services.face_count;
        tvw_tvs_glo &g = w->tvs_glo;
        g.TSMO = static_cast<tsmo_patch *>(norvane_calloc(static_cast<size_t>(F) + 1, sizeof(tsmo_patch)));
        if (!g.TSMO) return false;
        g.ns = F;
        curves = 0;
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
                int32_t degenerated = 0;
                norvane_cad_edge_get_id(edge, &c.refc);
                norvane_cad_edge_get_extremities(edge, &c.refp1, &c.refp2);
                norvane_cad_edge_get_uv_extremities(edge, &c.ref2d[0], &c.ref2d[1]);
                norvane_cad_edge_get_degenerated(edge, &degenerated);
                c.typc = 1;
                c.degenerated = degenerated ? 1 : 0;
                ++curves;
            }
        }
        return true;
    }

    // Removes the support vertices the previous build wrote.
    void clear_supports()
    {
        for (size_t i = 1; i < faces.size(); ++i) {
            int32_t nc = 0;
            norvane_cad_face_get_edge_count(faces[i], &nc);
            for (int32_t j = 1; j <= nc; ++j) {
                norvane_cad_edge *edge = nullptr;
                norvane_cad_face_get_edge(faces[i], j, &edge);
                norvane_cad_edge_set_support_vertex_count(edge, 0);
            }
        }
    }

    bool build()
    {
        tvs_init(w);
        if (!w->err.status) init_mesh_cont(w);
        return w->err.status == 0;
    }
};

void set_per_curve(benchmark::State &state, int32_t curves)
{
    state.counters["curves"] = curves;
    state.counters["per_curve"] =
        benchmark::Counter(curves, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The classic build; `sampled`: the edges carry no support vertices, so
// every curve is sampled (and the sampling written back, removed again
// outside the timing).
void classic_build(benchmark::State &state, bool sampled)
{
    const auto n = static_cast<int32_t>(state.range(0));
    classic_model m(n, !sampled);
    if (!m.ok()) {
        state.SkipWithError("model set-up failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (sampled) m.clear_supports();
        const bool filled = m.fill();
        state.ResumeTiming();
        if (!filled || !m.build()) {
            state.SkipWithError(m.w->err.text);
            return;
        }
    }
    set_per_curve(state, m.curves);
}

void BM_classic_build_sampled(benchmark::State &state) { classic_build(state, true); }
void BM_classic_build_supported(benchmark::State &state) { classic_build(state, false); }

// The default path's model build on the same model (support vertices on).
void BM_default_model_build(benchmark::State &state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    norvane_tarnel_session *session = norvane_tarnel_session_new(context);
    norvane_tarnel_set_cad(session, make_model(context, n, true));
    int64_t curves = 0;
    for (auto _ : state) {
        session->process = tarnel_process_new(context);
        if (!session->process) {
            state.SkipWithError("no process");
            break;
        }
        session->process->cad_model->cad = session->cad;
        int status = tarnel_set_process_params(session);
        if (!status) status = tarnel_process_cad_build(session->process->cad_model);
        if (!status) status = build_periodicity(session->process->cad_model);
        state.PauseTiming();
        curves = 0;
        for (int32_t f = 0; f < session->process->cad_model->face_count; ++f)
            curves += session->process->cad_model->faces[f]->edge_count;
        tarnel_process_free(session->process);
        session->process = nullptr;
        state.ResumeTiming();
        if (status) {
            state.SkipWithError("default build failed");
            break;
        }
    }
    set_per_curve(state, static_cast<int32_t>(curves));
    norvane_tarnel_session_delete(session);
    norvane_context_delete(context);
}

// The input check alone, at verbosity 10, on a built model.
void BM_check_tsmo_level10(benchmark::State &state)
{
    classic_model m(static_cast<int32_t>(state.range(0)), true);
    if (!m.ok() || !m.fill() || !m.build()) {
        state.SkipWithError("model set-up failed");
        return;
    }
    m.w->env.verb = 10;
    for (auto _ : state) {
        check_tsmo(m.w);
        if (m.w->err.status) {
            state.SkipWithError(m.w->err.text);
            return;
        }
    }
    set_per_curve(state, m.curves);
}

// tvs_init alone (the work stacks and the triangle mesher's arrays of the
// default capacities): the fixed part of every classic build above.
void BM_tvs_init(benchmark::State &state)
{
    classic_model m(0, true);
    if (!m.ok()) {
        state.SkipWithError("model set-up failed");
        return;
    }
    for (auto _ : state) {
        tvs_init(m.w);
        if (m.w->err.status) {
            state.SkipWithError(m.w->err.text);
            return;
        }
        state.PauseTiming();
        tvs_free(m.w);
        state.ResumeTiming();
    }
}

// n = 0 is the torus.
BENCHMARK(BM_tvs_init)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_classic_build_sampled)->Arg(0)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_classic_build_supported)->Arg(0)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_default_model_build)->Arg(0)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_check_tsmo_level10)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
