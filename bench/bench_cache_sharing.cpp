// The machine's shared cache, which bounds what several threads gain on the
// memory-bound stages: a chain of dependent loads through a random cycle of a
// given working set, run on 1 thread and on 8 threads at once (each thread on
// its own chain of the same size).  The time is per load.  When the 8-thread
// figure at a working set that fits the last-level cache on its own is far
// above the 1-thread one, the threads are evicting each other's data, and a
// stage whose working set is of that size cannot scale with the threads.
// This measures the machine, not the library; it is kept beside the compute
// benchmarks to read their speed-ups against.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr int64_t loads_per_iteration = 1 << 20;
constexpr unsigned chain_seed = 17;

// A single cycle through every slot of the working set (Sattolo's shuffle),
// so that the chain never settles in a small loop.
std::vector<uint32_t> random_cycle(size_t bytes, unsigned seed)
{
    const size_t n = bytes / sizeof(uint32_t);
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::mt19937 rng(seed);
    for (size_t i = n - 1; i > 0; --i) {
        std::uniform_int_distribution<size_t> pick(0, i - 1);
        std::swap(order[i], order[pick(rng)]);
    }
    std::vector<uint32_t> next(n);
    for (size_t i = 0; i < n; ++i) next[order[i]] = order[(i + 1) % n];
    return next;
}

void BM_dependent_loads(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(state.range(0)) << 10;
    const std::vector<uint32_t> next = random_cycle(bytes, chain_seed + static_cast<unsigned>(state.thread_index()));
    uint32_t at = 0;
    for (size_t i = 0; i < next.size(); ++i) at = next[at];  // brought into the cache once
    for (auto _ : state) {
        for (int64_t i = 0; i < loads_per_iteration; ++i) at = next[at];
        benchmark::DoNotOptimize(at);
    }
    state.SetItemsProcessed(state.iterations() * loads_per_iteration);
    // Seconds per load of one thread (the threads' figures averaged).
    state.counters["per_load"] =
        benchmark::Counter(static_cast<double>(state.iterations() * loads_per_iteration),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert | benchmark::Counter::kAvgThreads);
}

// Working sets in KiB: inside the private caches, about a core's share of the
// last-level cache, the whole of it, and beyond it.
BENCHMARK(BM_dependent_loads)->Arg(256)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
