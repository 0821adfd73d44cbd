// Parallel ranges: every item visited once, results merged in chunk order
// are the same on any thread count, and the first failing chunk's status is
// the one reported.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "common/parallel.h"

namespace {

struct squares {
    std::vector<int64_t> out;
    std::vector<std::atomic<int>> visits;
    explicit squares(int32_t n) : out(static_cast<size_t>(n)), visits(static_cast<size_t>(n)) {}
};

int square_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *s = static_cast<squares *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        s->out[static_cast<size_t>(i)] = static_cast<int64_t>(i) * i;
        s->visits[static_cast<size_t>(i)].fetch_add(1);
    }
    return 0;
}

TEST(ParallelRanges, EveryItemOnceOnAnyThreadCount)
{
    for (int32_t threads : {0, 1, 2, 3, 8, 64}) {
        for (int32_t chunks : {1, 7, 64, 5000}) {
            const int32_t n = 1237;
            squares s(n);
            ASSERT_EQ(nv_parallel_ranges(threads, n, chunks, square_range, &s), 0);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(s.visits[static_cast<size_t>(i)].load(), 1) << threads << " " << chunks << " " << i;
                ASSERT_EQ(s.out[static_cast<size_t>(i)], static_cast<int64_t>(i) * i);
            }
        }
    }
}

TEST(ParallelRanges, ChunksCoverTheRangeInOrder)
{
    for (int32_t n : {1, 2, 10, 1000}) {
        for (int32_t chunks : {1, 3, 10}) {
            if (chunks > n) continue;
            EXPECT_EQ(nv_chunk_begin(n, chunks, 0), 0);
            EXPECT_EQ(nv_chunk_begin(n, chunks, chunks), n);
            for (int32_t c = 0; c < chunks; ++c) EXPECT_LT(nv_chunk_begin(n, chunks, c), nv_chunk_begin(n, chunks, c + 1));
        }
    }
    EXPECT_EQ(nv_chunk_count(0, 100, 8), 1);
    EXPECT_EQ(nv_chunk_count(250, 100, 8), 2);
    EXPECT_EQ(nv_chunk_count(1000000, 100, 8), 8);
}

int fail_from_chunk_three(void *argument, int32_t chunk, int32_t, int32_t)
{
    static_cast<std::atomic<int> *>(argument)->fetch_add(1);
    return chunk >= 3 ? -(chunk) : 0;
}

TEST(ParallelRanges, FirstFailingChunkInChunkOrderAndEveryChunkRuns)
{
    for (int32_t threads : {1, 4}) {
        std::atomic<int> runs{0};
        EXPECT_EQ(nv_parallel_ranges(threads, 100, 10, fail_from_chunk_three, &runs), -3);
        EXPECT_EQ(runs.load(), 10);
    }
    std::atomic<int> runs{0};
    EXPECT_EQ(nv_parallel_ranges(4, 0, 10, fail_from_chunk_three, &runs), 0);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(nv_parallel_ranges(4, 10, 10, nullptr, nullptr), -1);
}

}  // namespace
