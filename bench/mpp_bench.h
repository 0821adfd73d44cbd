// What the post-processor's benchmarks share: the time per 10^5 elements of
// the mesh they run on.
#ifndef NORVANE_BENCH_MPP_BENCH_H
#define NORVANE_BENCH_MPP_BENCH_H

#include <benchmark/benchmark.h>

#include <cstdint>

namespace nvbench {

// The element count of the mesh and the seconds per 10^5 of its elements of
// one iteration, as counters of the state.
inline void per_elements(benchmark::State &state, int64_t elements)
{
    state.counters["elements"] = static_cast<double>(elements);
    state.counters["s_per_1e5_elements"] =
        benchmark::Counter(static_cast<double>(elements) * static_cast<double>(state.iterations()) / 1e5,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace nvbench

#endif
