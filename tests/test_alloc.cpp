// Allocation library and its failure injection hook.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "norvane/alloc.h"
#include "suite/alloc_testing.h"

namespace {

// Exercises the allocation wrappers and the hook that makes a chosen call fail, using its call,
// failure and live-block counts as evidence. A test arms the hook with a call number and a flag, 0
// for a single failure or 1 for failing from there on, then allocates and reads the counts. The
// hook's state outlives a test, so tear-down resets it; otherwise an armed failure could hit the
// next test.
class AllocTest : public ::testing::Test {
protected:
    void TearDown() override { norvane_alloc_test_reset(); }
};

TEST_F(AllocTest, CallocZeroFillsAndFreeAcceptsNull)
{
    auto *block = static_cast<unsigned char *>(norvane_calloc(1000, 8));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 8000; ++i) ASSERT_EQ(block[i], 0);
    norvane_free(block);
    norvane_free(nullptr);
}

TEST_F(AllocTest, ZeroSizesGiveValidBlocksAndOverflowFails)
{
    void *a = norvane_malloc(0);
    void *b = norvane_calloc(0, 16);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_NE(a, b);
    norvane_free(a);
    norvane_free(b);
    // The product exceeds SIZE_MAX, so the request must be refused rather than wrapped to a
    // smaller size.
    EXPECT_EQ(norvane_calloc(SIZE_MAX / 2, 4), nullptr);
}

TEST_F(AllocTest, FailedReallocKeepsTheOldBlock)
{
    auto *block = static_cast<char *>(norvane_malloc(16));
    ASSERT_NE(block, nullptr);
    std::strcpy(block, "kept");
    // Armed after the first allocation, so call 1 is the realloc below; being one-shot, it lets
    // the retry through.
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(norvane_realloc(block, 1 << 20), nullptr);
    EXPECT_STREQ(block, "kept");
    auto *grown = static_cast<char *>(norvane_realloc(block, 1 << 20));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "kept");
    norvane_free(grown);
}

TEST_F(AllocTest, TheNthAllocationFailsOnce)
{
    norvane_alloc_test_fail_at(3, 0);
    void *first = norvane_malloc(8);
    void *second = norvane_calloc(1, 8);
    void *third = norvane_malloc(8);
    // Realloc of null counts as an allocation: it is call 4, and its success shows that the
    // failure at call 3 did not persist.
    void *fourth = norvane_realloc(nullptr, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    EXPECT_EQ(norvane_alloc_test_call_count(), 4);
    EXPECT_EQ(norvane_alloc_test_failure_count(), 1);
    norvane_free(first);
    norvane_free(second);
    norvane_free(fourth);
}

TEST_F(AllocTest, PersistentFailureAndLiveBlockCount)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    void *kept = norvane_malloc(8);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live + 1);
    norvane_alloc_test_fail_at(2, 1);
    void *ok = norvane_malloc(8);
    EXPECT_NE(ok, nullptr);
    // `ok` was call 1, so these are calls 2 to 6 and all five fail, adding no live blocks.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(norvane_malloc(8), nullptr);
    EXPECT_EQ(norvane_alloc_test_failure_count(), 5);
    // Clears the failure but must keep the live count, since both blocks are still held and the
    // final comparison needs their frees to bring it back to `live`.
    norvane_alloc_test_reset();
    norvane_free(ok);
    norvane_free(kept);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST_F(AllocTest, InjectionIsThreadSafe)
{
    // 8 threads x 1000 calls; exactly one of them meets the injected failure.
    norvane_alloc_test_fail_at(4000, 0);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([k, &failures] {
            for (int i = 0; i < 1000; ++i) {
                void *p = norvane_malloc(32);
                // Each thread writes only its own slot, so the tally needs no lock.
                if (!p) ++failures[k];
                norvane_free(p);
            }
        });
    }
    for (auto &t : threads) t.join();
    int total = 0;
    for (int f : failures) total += f;
    EXPECT_EQ(total, 1);
    EXPECT_EQ(norvane_alloc_test_call_count(), 8000);
}

TEST_F(AllocTest, CountsOutliveTheThreadsThatMadeThem)
{
    // Blocks made on threads that end, in rounds (a new thread takes the
    // counts of an ended one), freed on this thread.
    norvane_alloc_test_reset();
    const int64_t live = norvane_alloc_test_live_blocks();
    std::vector<void *> blocks(6 * 50, nullptr);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> threads;
        for (int k = 0; k < 3; ++k)
            threads.emplace_back([&blocks, round, k] {
                // Slots are disjoint per round and thread: round 1, k = 2 fills 250 to 299.
                for (int i = 0; i < 50; ++i) blocks[(round * 3 + k) * 50 + i] = norvane_malloc(16);
            });
        for (auto &t : threads) t.join();
    }
    EXPECT_EQ(norvane_alloc_test_call_count(), 300);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live + 300);
    for (void *block : blocks) {
        ASSERT_NE(block, nullptr);
        norvane_free(block);
    }
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

}  // namespace
