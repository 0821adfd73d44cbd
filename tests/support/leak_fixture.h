// A fixture that checks one test body for leaks: the blocks live after the
// test are the blocks live before it (allocation failures reset around it).
#ifndef NORVANE_TESTS_SUPPORT_LEAK_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_LEAK_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>

#include "suite/alloc_testing.h"

namespace nvtest {

struct leak_fixture : ::testing::Test {
    int64_t live = 0;
    void SetUp() override
    {
        norvane_alloc_test_reset();
        live = norvane_alloc_test_live_blocks();
    }
    void TearDown() override
    {
        norvane_alloc_test_reset();
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
    }
};

}  // namespace nvtest

#endif
