// The classic path beside the default path through the public interface, on
// the test models at one global physical size: time per computation, the
// elements made, elements per second, the triangle quality and the share of
// element sides near the size, for triangles and quad-dominant meshes, and
// the classic all-quadrangle meshes.
#include <benchmark/benchmark.h>

#include <string>

#include "compute_bench.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

const char *const models[] = {"box", "cylinder", "sphere", "torus"};
constexpr double size = 0.04;

// The path and the elements of a variant.
struct variant {
    const char *name;
    bool classic;
    const char *element_generation;
};

const variant variants[] = {
    {"default triangles", false, "triangle"},
    {"classic triangles", true, "triangle"},
    {"default quad_dominant", false, "quad_dominant"},
    {"classic quad_dominant", true, "quad_dominant"},
    {"classic full_quad", true, "full_quad"},
};

void BM_compute_classic(benchmark::State &state)
{
    const char *model = models[state.range(0)];
    const variant &v = variants[state.range(1)];
    const nvtest::model_entry *entry = nvtest::find_model(model);
    state.SetLabel(std::string(model) + " " + v.name + " h " + std::to_string(size));
    nvtest::output_stats stats;
    bool warned = false;  // the post-processor left warnings (status 1)
    for (auto _ : state) {
        state.PauseTiming();
        norvane_context *context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        nvtest::model_options options;
        options.size = size;
        norvane_cad *cad = entry->build(context, options);
        norvane_tarnel_session *session = nvbench::constant_size_session(context, cad, size, 1);
        norvane_tarnel_set_param(session, "element_generation", v.element_generation);
        if (v.classic) norvane_tarnel_set_param(session, "use_deprecated_size_management", "yes");
        // full quadrangles take the classic mesher's own curves, without their check rounds
        if (std::string(v.element_generation) == "full_quad") norvane_tarnel_set_param(session, "CheckWellDefined", "0");
        state.ResumeTiming();
        const int status = norvane_tarnel_compute_mesh(session);
        state.PauseTiming();
        norvane_mesh *mesh = nullptr;
        norvane_tarnel_get_mesh(session, &mesh);
        if (status >= 0 && mesh) stats = nvtest::stats_of(mesh, size);
        warned = status == 1;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        if (status < 0) {
            state.SkipWithError(("compute failed with status " + std::to_string(status)).c_str());
            break;
        }
        state.ResumeTiming();
    }
    const double elements = stats.triangles + stats.quadrangles;
    state.counters["elements"] = elements;
    state.counters["elements_per_s"] =
        benchmark::Counter(elements * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["q_min"] = stats.quality_min;
    state.counters["q_mean"] = stats.quality_mean;
    state.counters["band"] = stats.band_share;
    state.counters["warned"] = warned ? 1 : 0;
}

BENCHMARK(BM_compute_classic)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
