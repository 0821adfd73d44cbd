// Small helpers shared by the tests.
#ifndef NORVANE_TESTS_SUPPORT_TEST_UTIL_H
#define NORVANE_TESTS_SUPPORT_TEST_UTIL_H

#include <cstdint>
#include <string>

namespace nvtest {

// A fresh, empty directory for one test, removed by the destructor.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);

// Runs `body` with the N-th allocation failing, for N = 1, 2, ... until a run
// completes without meeting the injected failure; returns the number of runs
// in which the failure was met.  `body` returns true when it succeeded and
// must release everything it made, whatever happened.  Stops after
// `max_runs` runs.
template <class Body>
int64_t for_each_allocation_failure(Body body, int64_t max_runs = 100000);

}  // namespace nvtest

#include "suite/alloc_testing.h"

namespace nvtest {

template <class Body>
int64_t for_each_allocation_failure(Body body, int64_t max_runs)
{
    int64_t met = 0;
    for (int64_t n = 1; n <= max_runs; ++n) {
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        body();
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) break;
        ++met;
    }
    return met;
}

}  // namespace nvtest

#endif
