// The periodicity stage of the pre-processor on a row of n squares whose
// face specifications {k} -> {k + 1} chain them all into one link class:
// the reading of the specifications and the first association, which
// registers n (n - 1) transformations.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cadprep/periodicity.h"
#include "cadprep/velkor_classes.h"
#include "cadprep/velkor_model.h"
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

}  // namespace
