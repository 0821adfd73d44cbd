// The periodicity stage of the pre-processor.  On a row of n squares whose
// face specifications {k} -> {k + 1} chain them all into one link class:
// the reading of the specifications and the first association, which
// registers n (n - 1) transformations.  On two unit squares periodic by a
// translation whose sides hold n edges each: the final recovery, with the
// sides matching edge for edge, and with the second square's bottom one
// edge that the recovery cuts at the images of the first's n - 3 bottom
// edges' ends.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/cad.h"
#include "support/models.h"
#include "support/velkor_records.h"

namespace {

struct chain_model {
    norvane_context *context = norvane_context_new();
    velkor_session *session = velkor_session_new(context);
    velkor_model *model = nullptr;

    explicit chain_model(int32_t n)
    {
        norvane_cad *cad = nvtest::make_square_row(context, n);
        for (int32_t k = 1; cad && k < n; ++k) {
            const int32_t next = k + 1;
            norvane_cad_add_face_multiple_periodicity(cad, &k, 1, &next, 1, nullptr, nullptr);
        }
        session->cad = cad;
        session->model = model = cad ? nvtest::records_from_cad(session) : nullptr;
        if (model && (velkor_initialise_classes(model) != 0 ||
                      velkor_session_compute_tolerances(session, model->size) != 0))
            model = nullptr;
    }
    ~chain_model() { norvane_context_delete(context); }
};

void read_and_associate(benchmark::State &state)
{
    const int32_t n = static_cast<int32_t>(state.range(0));
    chain_model chain(n);
    if (!chain.model) {
        state.SkipWithError("model not built");
        return;
    }
    int32_t transforms = 0, classes = 0;
    for (auto _ : state) {
        int status = periodicity_new(chain.model);
        if (status == 0) status = periodicity_read_input(chain.model);
        if (status == 0) status = periodicity_associate_faces(chain.model);
        if (status != 0) {
            state.SkipWithError("periodicity stage failed");
            break;
        }
        transforms = chain.model->periodicity->face_transform_count;
        classes = chain.model->periodicity->face_link_class_count;
        periodicity_free(chain.model);
    }
    state.counters["faces"] = n;
    state.counters["transforms"] = transforms;
    state.counters["classes"] = classes;
}

BENCHMARK(read_and_associate)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Two unit squares in z = 0, the second moved by (2, 0, 0), whose bottom
// sides are cut into n - 3 edges (the second's too when `matching`), and
// the face specification {1} -> {2}; the records as the topology
// processing leaves them and the periodicity read.
struct square_pair {
    norvane_context *context = norvane_context_new();
    velkor_session *session = velkor_session_new(context);
    velkor_model *model = nullptr;

    square_pair(int32_t n, bool matching)
    {
        std::vector<std::array<double, 3>> points;
        std::vector<std::vector<int32_t>> faces(2);
        const int32_t cuts = n - 3;
        for (int32_t s = 0; s < 2; ++s) {
            const double x = 2.0 * s;
            const int32_t pieces = s == 0 || matching ? cuts : 1;
            const int32_t first = int32_t(points.size()) + 1;
            for (int32_t k = 0; k <= pieces; ++k) points.push_back({x + double(k) / pieces, 0, 0});
            points.push_back({x + 1, 1, 0});
            points.push_back({x, 1, 0});
            for (int32_t p = first; p <= int32_t(points.size()); ++p) faces[size_t(s)].push_back(p);
        }
        nvtest::model_options options;
        options.size = 1.0 / cuts;
        norvane_cad *cad = nvtest::make_planar_polygons(context, points, faces, {}, options);
        const int32_t one = 1, two = 2;
        if (!cad || norvane_cad_add_face_multiple_periodicity(cad, &one, 1, &two, 1, nullptr, nullptr) != 0) return;
        session->cad = cad;
        session->model = model = nvtest::records_from_cad(session);
        if (model && (velkor_initialise_classes(model) != 0 || nvtest::identify_input_ends(model) != 0 ||
                      nvtest::identify_input_curves(model) != 0 ||
                      velkor_session_compute_tolerances(session, model->size) != 0 || periodicity_new(model) != 0 ||
                      periodicity_read_input(model) != 0 || periodicity_associate_faces(model) != 0))
            model = nullptr;
    }
    ~square_pair() { norvane_context_delete(context); }
};

void recover(benchmark::State &state, bool matching)
{
    const int32_t n = static_cast<int32_t>(state.range(0));
    int32_t splits = 0, combinations = 0, failed = 0;
    double best = 0;
    for (auto _ : state) {
        state.PauseTiming();
        square_pair pair(n, matching);
        if (!pair.model) {
            state.SkipWithError("model not built");
            break;
        }
        state.ResumeTiming();
        const int status = periodicity_recover(pair.model);
        state.PauseTiming();
        const periodicity_context *c = pair.model->periodicity;
        if (status != 0) {
            state.SkipWithError("recovery failed");
            break;
        }
        splits = c->split_count;
        combinations = c->combination_count;
        failed = c->failed_spec_count;
        best = c->association_count ? c->association_distances[0] : -1;
        state.ResumeTiming();
    }
    state.counters["edges_per_side"] = n;
    state.counters["splits"] = splits;
    state.counters["combinations"] = combinations;
    state.counters["best_total"] = best;
    state.counters["failed"] = failed;
}

void recover_matching(benchmark::State &state) { recover(state, true); }
void recover_cutting(benchmark::State &state) { recover(state, false); }

BENCHMARK(recover_matching)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(recover_cutting)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
