// Beside the topology repair of the classic model build
// (bench_classic_topology, bench_classic_topology_repair): the
// pre-processor's topology processing (`process_3d_topology`, its XYZ
// passes then the topology processing) sewing the same square lattices
// (n^3 separate squares, 8 n^3 curve ends), per curve end, with the free
// curves left (the lattice's squares are apart: every curve stays free).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "support/models.h"
#include "support/velkor_records.h"
#include "support/xyz_fixture.h"

namespace {

constexpr int32_t ends_per_square = 8;

void BM_preprocessor_sewing(benchmark::State &state)
{
    const int32_t n = static_cast<int32_t>(state.range(0));
    nvtest::velkor_session_holder h;
    velkor_set_option(h.session, "process_3d_topology", "1");
    norvane_cad *cad = nvtest::make_square_lattice(h.context, n);
    nvtest::topology_counts after;
    for (auto _ : state) {
        state.PauseTiming();
        const char *failed = nullptr;
        velkor_model *model = nvtest::prepare_for_xyz(h.session, cad, false, &failed);
        if (!model) {
            state.SkipWithError(failed);
            break;
        }
        const double s = h.session->options.sewing_tolerance;
        state.ResumeTiming();
        velkor_process_xyz_topology(model);
        velkor_process_topology(model, 0, 0);
        state.PauseTiming();
        after = nvtest::count_topology(model);
        h.session->options.sewing_tolerance = s;
        state.ResumeTiming();
    }
    const double ends = static_cast<double>(ends_per_square) * n * n * n;
    state.counters["free_after"] = after.free_curves;
    state.counters["per_end"] = benchmark::Counter(ends * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_preprocessor_sewing)->Arg(5)->Arg(10)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
