// The UV stage of the pre-processor: the time of velkor_face_process_uv_topology
// per face on the clean analytic faces and on the UV defect models, and on
// the 121 faces of the square grid (the import, classes and proximity grid
// made before each timed run, outside the timing).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/uv/velkor_uv.h"
#include "support/defect_models.h"
#include "support/models.h"
#include "support/velkor_records.h"

namespace {

std::vector<std::string> fixture_names()
{
    std::vector<std::string> names = {"square_with_hole", "cylinder", "sphere", "cone", "torus", "square_grid"};
    for (const nvtest::defect_model &d : nvtest::uv_defect_model_table()) names.push_back(d.name);
    return names;
}

norvane_cad *build(norvane_context *context, const std::string &name)
{
    if (name == "square_grid") return nvtest::make_square_grid(context);
    for (const nvtest::defect_model &d : nvtest::uv_defect_model_table())
        if (name == d.name) return d.build(context, {});
    const nvtest::model_entry *entry = nvtest::find_model(name);
    return entry ? entry->build(context, {}) : nullptr;
}

// The model as the driver has it when the UV stage starts.
bool prepare(nvtest::velkor_session_holder &h, norvane_cad *cad)
{
    velkor_model_delete(h.session->model);
    h.session->model = nullptr;
    h.session->cad = cad;
    int status = 0;
    velkor_model *model = h.session->model = velkor_model_new(h.session, &status);
    return model && velkor_session_compute_tolerances(h.session, model->size) == 0 &&
           velkor_initialise_classes(model) == 0 && velkor_analyse_topology(model) == 0 &&
           periodicity_new(model) == 0 && velkor_build_proximity_grid(model) == 0;
}

void BM_uv_stage(benchmark::State &state)
{
    const std::string name = fixture_names()[static_cast<size_t>(state.range(0))];
    nvtest::velkor_session_holder h;
    h.session->options.verbosity = 0;
    norvane_cad *cad = build(h.context, name);
    if (!cad) {
        state.SkipWithError("model not built");
        return;
    }
    state.SetLabel(name);
    int64_t faces = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!prepare(h, cad)) {
            state.SkipWithError("model not prepared");
            return;
        }
        velkor_model *model = h.session->model;
        state.ResumeTiming();
        for (int32_t f = 0; f < model->face_count; ++f)
            benchmark::DoNotOptimize(velkor_face_process_uv_topology(velkor_model_face(model, f)));
        velkor_remove_bad_internal_points(model);
        faces += model->face_count;
    }
    state.counters["faces"] = benchmark::Counter(static_cast<double>(faces), benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

BENCHMARK(BM_uv_stage)->DenseRange(0, static_cast<int>(fixture_names().size()) - 1)->Unit(benchmark::kMicrosecond);

}  // namespace
