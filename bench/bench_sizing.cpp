// Size callbacks of the patch mesher on the sphere and the torus: isotropic
// and anisotropic queries per second on 1 and 8 threads (fresh surface
// points, each asked once for its size and once more, as the patch mesher
// does when it compares candidates), and the surface-point cache hit rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>

#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/session_process.h"
#include "sizing/face_size.h"
#include "support/models.h"

namespace {

struct counted_face {
    process_face *face;
    std::atomic<long> *evaluations;
};

int evaluate(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
             double svv[3], void *data)
{
    auto *c = static_cast<counted_face *>(data);
    c->evaluations->fetch_add(1, std::memory_order_relaxed);
    return norvane_cad_face_surface(c->face->face, uv, xyz, su, sv, suu, suv, svv);
}

struct setup {
    norvane_context *context = nullptr;
    norvane_tarnel_session *session = nullptr;
    explicit setup(nvtest::model_builder build)
    {
        context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_cad(session, build(context, {}));
        session->process = tarnel_process_new(context);
        session->process->cad_model->cad = session->cad;
        tarnel_set_process_params(session);
        tarnel_process_cad_build(session->process->cad_model);
        tarnel_check_global_sizes(session->process);
        tarnel_process_params *P = session->process->params;
        P->geometric_size_mode = 1;
        P->physical_size_mode = 1;
        P->global_physical_size = 0.2;
        P->param_options |= PROCESS_PARAM_ANISOTROPIC;
    }
    ~setup()
    {
        tarnel_process_free(session->process);
        session->process = nullptr;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }
    process_face *face() const { return session->process->cad_model->faces[0]; }
};

template <bool Aniso>
void run_queries(benchmark::State &state, nvtest::model_builder build)
{
    static setup *shared = nullptr;
    if (state.thread_index() == 0) shared = new setup(build);
    std::atomic<long> evaluations{0};
    // Threads start together after thread 0's set-up (the benchmark loop
    // synchronises them at its start).
    long local_queries = 0;
    unsigned n = 977u * (state.thread_index() + 1);
    for (auto _ : state) {
        process_face *f = shared->face();
        counted_face data{f, &evaluations};
        surface_point p{};
        n = n * 1103515245u + 12345u;
        p.uv[0] = f->uv_min[0] + f->uv_extent[0] * ((n >> 8) % 1000) / 1000.0;
        p.uv[1] = f->uv_min[1] + f->uv_extent[1] * ((n >> 18) % 997) / 997.0;
        for (int i = 0; i < 2; ++i) {
            p.uv_min[i] = f->uv_min[i];
            p.uv_max[i] = f->uv_max[i];
            p.uv_extent[i] = f->uv_extent[i];
        }
        p.evaluate = evaluate;
        p.evaluate_data = &data;
        double out[9];
        for (int q = 0; q < 2; ++q) {
            if (Aniso)
                patch_size_callback_aniso(&p, out, f);
            else
                patch_size_callback_iso(&p, out, f);
            benchmark::DoNotOptimize(out[0]);
        }
        local_queries += 2;
    }
    state.SetItemsProcessed(local_queries);
    // Every query asks the cache for xyz, su/sv and the second derivatives;
    // the hits are the requests answered without an evaluation (the mean
    // over the threads).
    const double requests = 3.0 * local_queries;
    state.counters["cache_hit_rate"] = benchmark::Counter(
        requests > 0 ? 1.0 - evaluations.load() / requests : 0.0, benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
}

void BM_sphere_iso(benchmark::State &s) { run_queries<false>(s, nvtest::make_sphere); }
void BM_sphere_aniso(benchmark::State &s) { run_queries<true>(s, nvtest::make_sphere); }
void BM_torus_iso(benchmark::State &s) { run_queries<false>(s, nvtest::make_torus); }
void BM_torus_aniso(benchmark::State &s) { run_queries<true>(s, nvtest::make_torus); }

}  // namespace

BENCHMARK(BM_sphere_iso)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_sphere_aniso)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_torus_iso)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_torus_aniso)->Threads(1)->Threads(8)->UseRealTime();
