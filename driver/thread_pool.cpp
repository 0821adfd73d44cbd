// The thread pool: worker loop, posting, collection and shutdown.
#include "driver/thread_pool.h"

#include <cstdint>
#include <limits>
#include <new>
#include <system_error>

#include "norvane/alloc.h"
#include "norvane/status.h"

namespace {

// Unlinks the head node of a list and returns its payload (null when empty).
void *list_pop_head(list *l)
{
    list_node *node = l->head;
    if (!node) return nullptr;
    l->head = node->next;
    if (l->head)
        l->head->prev = nullptr;
    else
        l->tail = nullptr;
    --l->count;
    void *payload = node->payload;
    norvane_free(node);
    return payload;
}

// Frees every node of a list with the job record it carries.
void list_free_jobs(list *l)
{
    if (!l) return;
    while (l->head) norvane_free(list_pop_head(l));
    norvane_free(l);
}

void thread_record_free(thread_record *record)
{
    if (!record) return;
    record->~thread_record();
    norvane_free(record);
}

// The rank of the jobs that thread_pool_submit posts.
constexpr int64_t unranked = std::numeric_limits<int64_t>::min();

// Moves the tail node of a list before the first node whose job ranks below
// the tail's (it stays the tail when there is none).
void move_tail_by_rank(list *l)
{
    list_node *node = l->tail;
    const int64_t rank = static_cast<const thread_pool_job *>(node->payload)->rank;
    list_node *before = node->prev;  // the node would follow `before`
    while (before && static_cast<const thread_pool_job *>(before->payload)->rank < rank) before = before->prev;
    if (before == node->prev) return;
    // Unlink the tail...
    l->tail = node->prev;
    l->tail->next = nullptr;
    // ... and link it after `before` (at the head without one).
    list_node *after = before ? before->next : l->head;
    node->prev = before;
    node->next = after;
    after->prev = node;
    if (before)
        before->next = node;
    else
        l->head = node;
}

// Posts one job under the job queue lock: at the tail, then ahead of the
// queued jobs of lower rank.
int post(thread_pool *pool, thread_pool_function function, void *argument, int64_t rank)
{
    std::lock_guard<std::mutex> guard(pool->job_lock);
    auto *job = static_cast<thread_pool_job *>(norvane_calloc(1, sizeof(thread_pool_job)));
    if (!job) return NORVANE_STATUS_NOMEM;
    job->function = function;
    job->argument = argument;
    job->rank = rank;
    if (!list_append(pool->job_queue, job)) {
        norvane_free(job);
        return NORVANE_STATUS_NOMEM;
    }
    if (rank != unranked) move_tail_by_rank(pool->job_queue);
    pool->job_ready.notify_all();
    return NORVANE_STATUS_OK;
}

}  // namespace

int thread_record_start(thread_record *record)
{
    record->function(record->argument);
    return 0;
}

int thread_record_create(thread_record *record, void *)
{
    try {
        record->handle = std::thread(thread_record_start, record);
    } catch (...) {  // std::system_error, or the thread's state not allocated
        return NORVANE_STATUS_ERROR;
    }
    return NORVANE_STATUS_OK;
}

void thread_pool_worker(void *argument)
{
    auto *pool = static_cast<thread_pool *>(argument);
    for (;;) {
        thread_pool_job *job = nullptr;
        {
            std::unique_lock<std::mutex> lock(pool->job_lock);
            while (!(job = static_cast<thread_pool_job *>(list_pop_head(pool->job_queue)))) {
                if (pool->stopping) return;
                pool->job_ready.wait(lock);
            }
        }
        if (!job->function) {
            norvane_free(job);
            return;
        }
        job->function(job->argument);
        std::lock_guard<std::mutex> guard(pool->done_lock);
        if (!list_append(pool->done_queue, job)) {
            // The result cannot be handed back: the pool fails and this
            // worker ends.  The record is no one else's to free.
            norvane_free(job);
            pool->status = NORVANE_STATUS_NOMEM;
            pool->job_done.notify_one();
            return;
        }
        pool->job_done.notify_one();
    }
}

int thread_pool_start_worker(thread_pool *pool)
{
    void *block = norvane_calloc(1, sizeof(thread_record));
    if (!block) return NORVANE_STATUS_ERROR;
    auto *record = new (block) thread_record{};
    record->function = thread_pool_worker;
    record->argument = pool;
    if (pool->create_thread(record, pool->create_data) != NORVANE_STATUS_OK || !record->handle.joinable()) {
        thread_record_free(record);
        return NORVANE_STATUS_ERROR;
    }
    pool->threads[pool->worker_count++] = record;
    return NORVANE_STATUS_OK;
}

namespace {

thread_pool *new_pool(int32_t n, int32_t started, thread_create_function create, void *data)
{
    if (n < 1 || started < 1 || started > n) return nullptr;
    void *block = norvane_calloc(1, sizeof(thread_pool));
    if (!block) return nullptr;
    auto *pool = new (block) thread_pool{};
    pool->requested = n;
    pool->create_thread = create ? create : thread_record_create;
    pool->create_data = data;
    pool->job_queue = static_cast<list *>(norvane_calloc(1, sizeof(list)));
    pool->done_queue = static_cast<list *>(norvane_calloc(1, sizeof(list)));
    pool->threads = static_cast<thread_record **>(norvane_calloc(static_cast<size_t>(n), sizeof(thread_record *)));
    if (!pool->job_queue || !pool->done_queue || !pool->threads) {
        thread_pool_delete(pool);
        return nullptr;
    }
    for (int32_t i = 0; i < started; ++i) {
        if (thread_pool_start_worker(pool) != NORVANE_STATUS_OK) {
            thread_pool_delete(pool);
            return nullptr;
        }
    }
    return pool;
}

}  // namespace

thread_pool *thread_pool_new_with(int32_t n, thread_create_function create, void *data)
{
    return new_pool(n, n, create, data);
}

thread_pool *thread_pool_new_started(int32_t n, int32_t started) { return new_pool(n, started, nullptr, nullptr); }

int thread_pool_start_workers(thread_pool *pool)
{
    if (!pool) return NORVANE_STATUS_ERROR;
    while (pool->worker_count < pool->requested)
        if (thread_pool_start_worker(pool) != NORVANE_STATUS_OK) return NORVANE_STATUS_ERROR;
    return NORVANE_STATUS_OK;
}

thread_pool *thread_pool_new(int32_t n) { return thread_pool_new_with(n, nullptr, nullptr); }

int thread_pool_submit(thread_pool *pool, thread_pool_function function, void *argument)
{
    if (!pool) return NORVANE_STATUS_ERROR;
    const int status = post(pool, function, argument, unranked);
    if (status == NORVANE_STATUS_OK && function) ++pool->outstanding;
    return status;
}

int thread_pool_submit_ranked(thread_pool *pool, thread_pool_function function, void *argument, int64_t rank)
{
    if (!pool) return NORVANE_STATUS_ERROR;
    const int status = post(pool, function, argument, rank == unranked ? unranked + 1 : rank);
    if (status == NORVANE_STATUS_OK && function) ++pool->outstanding;
    return status;
}

int thread_pool_take(thread_pool *pool, void **argument)
{
    if (!pool || pool->outstanding <= 0) return NORVANE_STATUS_ERROR;
    thread_pool_job *job = nullptr;
    {
        std::unique_lock<std::mutex> lock(pool->done_lock);
        for (;;) {
            if (pool->status != NORVANE_STATUS_OK) return pool->status;
            job = static_cast<thread_pool_job *>(list_pop_head(pool->done_queue));
            if (job) break;
            pool->job_done.wait(lock);
        }
    }
    --pool->outstanding;
    if (argument) *argument = job->argument;
    norvane_free(job);
    return NORVANE_STATUS_OK;
}

void thread_pool_delete(thread_pool *pool)
{
    if (!pool) return;
    if (pool->threads) {
        // The workers stop once the job queue is empty, that is behind every
        // job posted before; stopping needs no allocation, so it cannot fail.
        {
            std::lock_guard<std::mutex> guard(pool->job_lock);
            pool->stopping = 1;
            pool->job_ready.notify_all();
        }
        for (int32_t i = 0; i < pool->worker_count; ++i) {
            thread_record *record = pool->threads[i];
            if (record->handle.joinable()) record->handle.join();
            thread_record_free(record);
        }
        norvane_free(pool->threads);
    }
    list_free_jobs(pool->job_queue);
    list_free_jobs(pool->done_queue);
    pool->~thread_pool();
    norvane_free(pool);
}
