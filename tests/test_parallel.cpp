// Parallel ranges: every item visited once, results merged in chunk order
// are the same on any thread count, and the first failing chunk's status is
// the one reported.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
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

// Each chunk runs a loop of its own: the inner runs find the workers busy.
int nested_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *failures = static_cast<std::atomic<int> *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        squares s(300);
        if (nv_parallel_ranges(3, 300, 7, square_range, &s) != 0) failures->fetch_add(1);
        for (int32_t k = 0; k < 300; ++k)
            if (s.visits[static_cast<size_t>(k)].load() != 1 || s.out[static_cast<size_t>(k)] != int64_t(k) * k)
                failures->fetch_add(1);
    }
    return 0;
}

TEST(ParallelRanges, RunsAtOnceFromSeveralThreadsAndFromInsideAChunk)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h)
        hosts.emplace_back([&failures] {
            for (int round = 0; round < 20; ++round) {
                squares s(1000);
                if (nv_parallel_ranges(4, 1000, 16, square_range, &s) != 0) failures.fetch_add(1);
                for (int32_t i = 0; i < 1000; ++i)
                    if (s.visits[static_cast<size_t>(i)].load() != 1) failures.fetch_add(1);
            }
        });
    for (std::thread &h : hosts) h.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(nv_parallel_ranges(4, 8, 8, nested_range, &failures), 0);
    EXPECT_EQ(failures.load(), 0);
}

// A loop whose first chunk to start waits until a chunk has started on
// another thread: it passes only when a worker joined the loop.
struct joined_loop {
    std::atomic<int> started{0};
    std::atomic<int> waited_in_vain{0};
};

int wait_for_a_second_thread(void *argument, int32_t, int32_t, int32_t)
{
    auto *loop = static_cast<joined_loop *>(argument);
    if (loop->started.fetch_add(1) > 0) return 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (loop->started.load() < 2)
        if (std::chrono::steady_clock::now() > give_up) {
            loop->waited_in_vain.store(1);
            return -1;
        }
    return 0;
}

TEST(ParallelRanges, WorkersTakeTheNextLoopWhetherTheyLookForItOrSleep)
{
    for (bool asleep : {false, true}) {
        for (int gap_ms : {0, 20}) {
            if (asleep) nv_parallel_sleep_begin();
            for (int round = 0; round < 3; ++round) {
                joined_loop loop;
                EXPECT_EQ(nv_parallel_ranges(4, 8, 8, wait_for_a_second_thread, &loop), 0) << asleep << " " << gap_ms;
                EXPECT_EQ(loop.waited_in_vain.load(), 0);
                EXPECT_EQ(loop.started.load(), 8);
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            }
            if (asleep) nv_parallel_sleep_end();
        }
    }
}

// A loop whose chunks on the workers outlast the caller's by far: the caller
// stops looking and sleeps until they leave, and what they wrote is there
// when the loop returns, run after run.
struct slow_workers {
    std::thread::id caller;
    joined_loop joined;
    std::vector<int> written;
};

int slow_on_workers(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    auto *loop = static_cast<slow_workers *>(argument);
    if (wait_for_a_second_thread(&loop->joined, chunk, begin, end) != 0) return -1;
    if (std::this_thread::get_id() != loop->caller) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    loop->written[static_cast<size_t>(chunk)] = chunk + 1;
    return 0;
}

TEST(ParallelRanges, TheCallerWaitsForWorkersInLongChunks)
{
    for (int round = 0; round < 10; ++round) {
        slow_workers loop{std::this_thread::get_id(), {}, std::vector<int>(8, 0)};
        EXPECT_EQ(nv_parallel_ranges(4, 8, 8, slow_on_workers, &loop), 0);
        EXPECT_EQ(loop.joined.waited_in_vain.load(), 0);
        for (int c = 0; c < 8; ++c) EXPECT_EQ(loop.written[static_cast<size_t>(c)], c + 1);
    }
}

TEST(ParallelRanges, AForkedProcessRunsItsOwnLoops)
{
    squares before(500);
    ASSERT_EQ(nv_parallel_ranges(4, 500, 10, square_range, &before), 0);  // the workers exist
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        squares s(500);
        int bad = nv_parallel_ranges(4, 500, 10, square_range, &s) != 0;
        for (int32_t i = 0; i < 500; ++i) bad |= s.visits[static_cast<size_t>(i)].load() != 1;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ParallelRanges, TouchingPagesKeepsEveryByte)
{
    // Blocks of one byte up to several page tables' worth, starting off a
    // page boundary and ending where the vector ends (the address checker
    // sees a touch past it).
    for (size_t bytes : {size_t{1}, size_t{300000}, size_t{1} << 20, (size_t{5} << 20) + 4321}) {
        std::vector<unsigned char> block(bytes + 13);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
        const std::vector<unsigned char> before = block;
        for (int32_t threads : {1, 4}) {
            nv_touch_pages(threads, block.data() + 13, bytes);
            EXPECT_EQ(block, before) << bytes << " bytes, " << threads << " threads";
        }
    }
    nv_touch_pages(4, nullptr, 1 << 20);  // no block: nothing to do
}

TEST(ParallelRanges, ZeroingPagesClearsTheBlockAlone)
{
    // Blocks off a page boundary with bytes kept on both sides, small ones
    // (zeroed on the calling thread) and several page tables' worth.
    constexpr size_t before = 13, after = 7;
    for (size_t bytes : {size_t{1}, size_t{300000}, size_t{1} << 20, (size_t{5} << 20) + 4321}) {
        for (int32_t threads : {1, 4}) {
            std::vector<unsigned char> block(before + bytes + after);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7) | 1;
            std::vector<unsigned char> expected = block;
            std::fill(expected.begin() + before, expected.end() - after, 0);
            nv_zero_pages(threads, block.data() + before, bytes);
            EXPECT_EQ(block, expected) << bytes << " bytes, " << threads << " threads";
        }
    }
    nv_zero_pages(4, nullptr, 1 << 20);  // no block: nothing to do
}

}  // namespace
