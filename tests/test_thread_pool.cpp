// The thread pool: results whatever the worker count, the order rules of the
// two queues, shutdown with pending jobs, failures of a worker and of the
// creation, and leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "driver/thread_pool.h"
#include "norvane/alloc.h"
#include "support/leak_fixture.h"
#include "support/test_util.h"

namespace {

using pool_test = nvtest::leak_fixture;

// A job computing a value from its index.
struct compute_job {
    int32_t index;
    uint64_t value;
};

void compute(void *argument)
{
    auto *job = static_cast<compute_job *>(argument);
    uint64_t x = static_cast<uint64_t>(job->index) + 1;
    for (int k = 0; k < 1000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
    job->value = x;
}

// Runs `count` compute jobs on n workers; the values by index, in the order
// of collection through `order`.
std::vector<uint64_t> run_all(int32_t n, int32_t count, std::vector<int32_t> *order)
{
    std::vector<compute_job> jobs(static_cast<size_t>(count));
    thread_pool *pool = thread_pool_new(n);
    EXPECT_NE(pool, nullptr);
    if (!pool) return {};
    EXPECT_EQ(pool->worker_count, n);
    for (int32_t i = 0; i < count; ++i) {
        jobs[static_cast<size_t>(i)] = {i, 0};
        EXPECT_EQ(thread_pool_submit(pool, compute, &jobs[static_cast<size_t>(i)]), 0);
    }
    for (int32_t i = 0; i < count; ++i) {
        void *argument = nullptr;
        EXPECT_EQ(thread_pool_take(pool, &argument), 0);
        if (argument) order->push_back(static_cast<compute_job *>(argument)->index);
    }
    thread_pool_delete(pool);
    std::vector<uint64_t> values;
    for (const compute_job &job : jobs) values.push_back(job.value);
    return values;
}

TEST_F(pool_test, every_job_comes_back_once_whatever_the_worker_count)
{
    const int32_t count = 200;
    std::vector<uint64_t> reference;
    for (int32_t n : {1, 2, 8}) {
        SCOPED_TRACE(n);
        std::vector<int32_t> order;
        const std::vector<uint64_t> values = run_all(n, count, &order);
        ASSERT_EQ(order.size(), static_cast<size_t>(count));
        EXPECT_EQ(std::set<int32_t>(order.begin(), order.end()).size(), static_cast<size_t>(count));
        if (reference.empty())
            reference = values;
        else
            EXPECT_EQ(values, reference);
        // One worker runs and finishes the jobs in posting order.
        if (n == 1) {
            for (int32_t i = 0; i < count; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
        }
    }
}

// Jobs that record their start and wait until the test releases them.
struct gate {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int32_t> started;
    std::set<int32_t> released;
    int32_t running = 0;
    int32_t most_running = 0;

    void wait_started(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return started.size() >= count; });
    }
    void release(int32_t index)
    {
        std::lock_guard<std::mutex> hold(lock);
        released.insert(index);
        changed.notify_all();
    }
};

struct gated_job {
    gate *g;
    int32_t index;
};

void gated(void *argument)
{
    auto *job = static_cast<gated_job *>(argument);
    gate *g = job->g;
    std::unique_lock<std::mutex> hold(g->lock);
    g->started.push_back(job->index);
    ++g->running;
    if (g->running > g->most_running) g->most_running = g->running;
    g->changed.notify_all();
    g->changed.wait(hold, [&] { return g->released.count(job->index) > 0; });
    --g->running;
}

TEST_F(pool_test, jobs_start_in_posting_order_and_come_back_as_they_finish)
{
    gate g;
    std::vector<gated_job> jobs;
    for (int32_t i = 0; i < 10; ++i) jobs.push_back({&g, i});
    thread_pool *pool = thread_pool_new(2);
    ASSERT_NE(pool, nullptr);
    for (gated_job &job : jobs) ASSERT_EQ(thread_pool_submit(pool, gated, &job), 0);

    // Two jobs run at a time: release the later of the two running ones
    // first, so that the done queue's order differs from the posting order.
    std::vector<int32_t> finished;
    g.wait_started(2);
    for (int32_t round = 0; round < 10; ++round) {
        int32_t pick = -1;
        {
            std::lock_guard<std::mutex> hold(g.lock);
            // The started jobs are a prefix of the posting order.
            std::set<int32_t> started(g.started.begin(), g.started.end());
            EXPECT_EQ(started.size(), g.started.size());
            for (int32_t i = 0; i < static_cast<int32_t>(started.size()); ++i) EXPECT_EQ(started.count(i), 1u) << i;
            for (auto it = g.started.rbegin(); it != g.started.rend(); ++it)
                if (!g.released.count(*it)) {
                    pick = *it;
                    break;
                }
        }
        ASSERT_GE(pick, 0);
        g.release(pick);
        void *argument = nullptr;
        ASSERT_EQ(thread_pool_take(pool, &argument), 0);
        finished.push_back(static_cast<gated_job *>(argument)->index);
        EXPECT_EQ(finished.back(), pick);
        // The freed worker takes the next job in posting order.
        if (round < 8) g.wait_started(static_cast<size_t>(round) + 3);
    }
    EXPECT_EQ(g.most_running, 2);
    EXPECT_EQ(std::set<int32_t>(finished.begin(), finished.end()).size(), 10u);
    EXPECT_NE(finished, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The first two start together (their records may come in either
    // order); every later one starts alone, when a worker is freed.
    ASSERT_EQ(g.started.size(), 10u);
    EXPECT_EQ(std::set<int32_t>(g.started.begin(), g.started.begin() + 2), (std::set<int32_t>{0, 1}));
    for (int32_t i = 2; i < 10; ++i) EXPECT_EQ(g.started[static_cast<size_t>(i)], i);
    thread_pool_delete(pool);
}

// One worker held by a first job while the others are queued: they start
// by rank, higher first, equal ranks in posting order, and the jobs posted
// without a rank after every ranked one.
TEST_F(pool_test, ranked_jobs_start_by_rank_then_in_posting_order)
{
    struct posted {
        bool ranked;
        int64_t rank;
    };
    struct order_case {
        const char *name;
        std::vector<posted> jobs;    // after the holding job 0
        std::vector<int32_t> start;  // the start order of jobs 1, 2, ...
    };
    const int64_t lowest = INT64_MIN;
    const std::vector<order_case> cases = {
        {"rising", {{true, 1}, {true, 2}, {true, 3}}, {3, 2, 1}},
        {"ties", {{true, 5}, {true, 7}, {true, 5}, {true, 7}, {true, 0}}, {2, 4, 1, 3, 5}},
        {"negative and lowest", {{true, -3}, {true, lowest}, {true, -1}}, {3, 1, 2}},
        {"unranked behind", {{false, 0}, {true, -9}, {false, 0}, {true, 4}}, {4, 2, 1, 3}},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.name);
        gate g;
        std::vector<gated_job> jobs;
        for (int32_t i = 0; i <= static_cast<int32_t>(c.jobs.size()); ++i) jobs.push_back({&g, i});
        thread_pool *pool = thread_pool_new(1);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(thread_pool_submit(pool, gated, &jobs[0]), 0);
        g.wait_started(1);
        for (size_t i = 0; i < c.jobs.size(); ++i) {
            const posted &p = c.jobs[i];
            ASSERT_EQ(p.ranked ? thread_pool_submit_ranked(pool, gated, &jobs[i + 1], p.rank)
                               : thread_pool_submit(pool, gated, &jobs[i + 1]),
                      0);
        }
        for (size_t i = 0; i < jobs.size(); ++i) g.release(static_cast<int32_t>(i));
        for (size_t i = 0; i < jobs.size(); ++i) {
            void *argument = nullptr;
            ASSERT_EQ(thread_pool_take(pool, &argument), 0);
        }
        thread_pool_delete(pool);
        std::vector<int32_t> expected = {0};
        expected.insert(expected.end(), c.start.begin(), c.start.end());
        EXPECT_EQ(g.started, expected);
    }
    EXPECT_EQ(thread_pool_submit_ranked(nullptr, gated, nullptr, 1), -1);
}

void slow(void *argument)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    static_cast<std::atomic<int> *>(argument)->fetch_add(1);
}

// A pool started with one worker runs a job posted at once; the workers
// started later join it, up to the room asked for.
TEST_F(pool_test, a_partly_started_pool_runs_at_once_and_grows_to_its_room)
{
    EXPECT_EQ(thread_pool_new_started(2, 0), nullptr);
    EXPECT_EQ(thread_pool_new_started(2, 3), nullptr);
    EXPECT_EQ(thread_pool_start_workers(nullptr), -1);
    const int32_t n = 4;
    gate g;
    std::vector<gated_job> jobs;
    for (int32_t i = 0; i < n; ++i) jobs.push_back({&g, i});
    thread_pool *pool = thread_pool_new_started(n, 1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->worker_count, 1);
    ASSERT_EQ(thread_pool_submit(pool, gated, &jobs[0]), 0);
    g.wait_started(1);
    for (int32_t i = 1; i < n; ++i) ASSERT_EQ(thread_pool_submit(pool, gated, &jobs[static_cast<size_t>(i)]), 0);
    ASSERT_EQ(thread_pool_start_workers(pool), 0);
    EXPECT_EQ(pool->worker_count, n);
    g.wait_started(static_cast<size_t>(n));
    EXPECT_EQ(g.most_running, n);
    for (int32_t i = 0; i < n; ++i) g.release(i);
    for (int32_t i = 0; i < n; ++i) {
        void *argument = nullptr;
        EXPECT_EQ(thread_pool_take(pool, &argument), 0);
    }
    EXPECT_EQ(thread_pool_start_workers(pool), 0);  // nothing left to start
    thread_pool_delete(pool);
}

TEST_F(pool_test, deleting_right_after_posting_runs_every_job_first)
{
    std::atomic<int> done{0};
    thread_pool *pool = thread_pool_new(2);
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(thread_pool_submit(pool, slow, &done), 0);
    thread_pool_delete(pool);
    EXPECT_EQ(done.load(), 5);
}

TEST_F(pool_test, deleting_an_idle_pool_and_taking_with_nothing_posted)
{
    thread_pool *pool = thread_pool_new(3);
    ASSERT_NE(pool, nullptr);
    void *argument = nullptr;
    EXPECT_EQ(thread_pool_take(pool, &argument), -1);  // nothing to wait for
    thread_pool_delete(pool);
    thread_pool_delete(nullptr);
    EXPECT_EQ(thread_pool_new(0), nullptr);
    EXPECT_EQ(thread_pool_submit(nullptr, compute, nullptr), -1);
    EXPECT_EQ(thread_pool_take(nullptr, &argument), -1);
}

// A job reporting its own failure: the pool hands it back like any other.
struct status_job {
    int32_t fail;
    int32_t status;
};

void run_status(void *argument)
{
    auto *job = static_cast<status_job *>(argument);
    job->status = job->fail ? -1 : 0;
}

TEST_F(pool_test, a_failing_job_is_collected_like_the_others)
{
    status_job jobs[4] = {{0, 9}, {1, 9}, {0, 9}, {0, 9}};
    thread_pool *pool = thread_pool_new(2);
    ASSERT_NE(pool, nullptr);
    for (status_job &job : jobs) ASSERT_EQ(thread_pool_submit(pool, run_status, &job), 0);
    int failed = 0;
    for (int i = 0; i < 4; ++i) {
        void *argument = nullptr;
        ASSERT_EQ(thread_pool_take(pool, &argument), 0);
        failed += static_cast<status_job *>(argument)->status != 0;
    }
    EXPECT_EQ(failed, 1);
    thread_pool_delete(pool);
}

// Once the test has posted everything, makes the next allocation, the
// worker's done-queue node, fail.
void fail_next_allocation(void *argument)
{
    auto *posted = static_cast<std::atomic<bool> *>(argument);
    while (!posted->load()) std::this_thread::yield();
    norvane_alloc_test_fail_at(1, 0);
}

TEST_F(pool_test, a_worker_that_cannot_record_its_job_fails_the_pool)
{
    std::atomic<int> done{0};
    std::atomic<bool> posted{false};
    thread_pool *pool = thread_pool_new(1);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(thread_pool_submit(pool, fail_next_allocation, &posted), 0);
    ASSERT_EQ(thread_pool_submit(pool, slow, &done), 0);  // left queued: its worker has ended
    posted = true;
    void *argument = nullptr;
    EXPECT_EQ(thread_pool_take(pool, &argument), -5);
    EXPECT_EQ(thread_pool_take(pool, &argument), -5);  // the status stays
    EXPECT_EQ(pool->status, -5);
    thread_pool_delete(pool);
    EXPECT_EQ(done.load(), 0);
}

// Thread creation that fails at call `fail_at` (from 1) and counts the
// threads started.
struct creation {
    int32_t calls = 0;
    int32_t fail_at = 0;
    int32_t started = 0;
};

int create_or_fail(thread_record *record, void *data)
{
    auto *c = static_cast<creation *>(data);
    if (++c->calls == c->fail_at) return -1;
    const int status = thread_record_create(record, nullptr);
    c->started += status == 0;
    return status;
}

TEST_F(pool_test, workers_that_cannot_start_give_no_pool)
{
    for (int32_t k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        creation c;
        c.fail_at = k;
        EXPECT_EQ(thread_pool_new_with(4, create_or_fail, &c), nullptr);
        EXPECT_EQ(c.calls, k);
        EXPECT_EQ(c.started, k - 1);  // stopped and joined: every record is freed (leak check)
    }
    creation ok;
    thread_pool *pool = thread_pool_new_with(4, create_or_fail, &ok);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(ok.started, 4);
    thread_pool_delete(pool);
}

TEST_F(pool_test, memory_failures_leave_nothing_behind)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        compute_job jobs[3] = {{0, 0}, {1, 0}, {2, 0}};
        thread_pool *pool = thread_pool_new(2);
        if (!pool) return false;
        int posted = 0;
        for (compute_job &job : jobs) {
            const int status = thread_pool_submit(pool, compute, &job);
            EXPECT_TRUE(status == 0 || status == -5);
            posted += status == 0;
        }
        int status = 0;
        for (int i = 0; i < posted && status == 0; ++i) {
            void *argument = nullptr;
            status = thread_pool_take(pool, &argument);
            EXPECT_TRUE(status == 0 || status == -5);
        }
        thread_pool_delete(pool);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0 && posted == 3;
    });
    EXPECT_GE(met, 4);
}

}  // namespace
