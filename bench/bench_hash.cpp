// Integer hash tables at 10^6 keys: insertion into a table that grows from a
// small capacity, then a lookup of every key, for int_hash and int_map, with
// std::unordered_map doing the same work beside them.  The bucket count is
// the one a caller sizing for the key count would pick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/hash.h"

namespace {

constexpr int32_t key_count = 1000000;

// Distinct keys in a scrambled order (a dense range would make the modulo
// buckets trivially perfect); mesh vertex ids spread like this once
// renumbered.
const std::vector<int32_t> &keys()
{
    static const std::vector<int32_t> list = [] {
        std::vector<int32_t> k(key_count);
        for (int32_t i = 0; i < key_count; ++i) k[static_cast<size_t>(i)] = 3 * i - key_count;
        std::mt19937 rng(11);
        std::shuffle(k.begin(), k.end(), rng);
        return k;
    }();
    return list;
}

constexpr int32_t buckets = key_count + 3;

void BM_int_hash_insert_find(benchmark::State &state)
{
    const std::vector<int32_t> &k = keys();
    for (auto _ : state) {
        int_hash *h = int_hash_new(buckets, 11);
        for (int32_t key : k) benchmark::DoNotOptimize(int_hash_insert(h, key));
        int64_t sum = 0;
        for (int32_t key : k) sum += int_hash_find(h, key);
        benchmark::DoNotOptimize(sum);
        hash_free(h);
    }
    state.SetItemsProcessed(state.iterations() * key_count * 2);
}
BENCHMARK(BM_int_hash_insert_find)->Unit(benchmark::kMillisecond);

void BM_int_map_set_find(benchmark::State &state)
{
    const std::vector<int32_t> &k = keys();
    for (auto _ : state) {
        int_map *m = int_map_new(buckets, 11);
        for (int32_t key : k) benchmark::DoNotOptimize(int_map_set(m, key, key ^ 5));
        int64_t sum = 0;
        int32_t value = 0;
        for (int32_t key : k) sum += int_map_find(m, key, &value) + value;
        benchmark::DoNotOptimize(sum);
        int_map_free(m);
    }
    state.SetItemsProcessed(state.iterations() * key_count * 2);
}
BENCHMARK(BM_int_map_set_find)->Unit(benchmark::kMillisecond);

void BM_unordered_map_insert_find(benchmark::State &state)
{
    const std::vector<int32_t> &k = keys();
    for (auto _ : state) {
        std::unordered_map<int32_t, int32_t> m;
        m.reserve(static_cast<size_t>(buckets));
        for (int32_t key : k) benchmark::DoNotOptimize(m.emplace(key, key ^ 5));
        int64_t sum = 0;
        for (int32_t key : k) sum += m.find(key)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * key_count * 2);
}
BENCHMARK(BM_unordered_map_insert_find)->Unit(benchmark::kMillisecond);

// The same with few buckets (a caller that sized for a thousand keys): the
// chains grow to about a thousand entries.
void BM_int_hash_long_chains(benchmark::State &state)
{
    const std::vector<int32_t> &k = keys();
    const int32_t n = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        int_hash *h = int_hash_new(1009, 11);
        for (int32_t i = 0; i < n; ++i) benchmark::DoNotOptimize(int_hash_insert(h, k[static_cast<size_t>(i)]));
        hash_free(h);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_int_hash_long_chains)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
