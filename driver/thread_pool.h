// The thread pool of the threaded face stage: a fixed set of worker threads
// that run posted jobs (a function and its argument) in posting order and
// hand each finished job back through a done queue, in the order in which
// the jobs finish.  A ranked job is queued ahead of the waiting jobs of
// lower rank.
//
// One thread, the one that created the pool, posts jobs, takes finished jobs
// and deletes the pool; the workers only run jobs.  The job queue has its
// lock and its job-ready condition; the done queue has its lock, which also
// guards the status, and its job-done condition.  No code holds both locks,
// and no lock is held while a job runs.
//
// The pool owns its job records (function and argument) from posting until
// the job is taken back; the arguments stay the caller's.  Deleting the pool
// lets the workers finish every job posted before, then joins them; results
// not taken by then are dropped (their records freed, their arguments
// untouched).
#ifndef NORVANE_DRIVER_THREAD_POOL_H
#define NORVANE_DRIVER_THREAD_POOL_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/list.h"

// A job's function; a job with a null function stops the worker that takes it.
typedef void (*thread_pool_function)(void *argument);

struct thread_pool_job {
    thread_pool_function function;
    void *argument;
    int64_t rank;  // the order of a ranked job in the job queue (higher first)
};

// One worker: its thread, and what the thread runs (the worker loop with the
// pool as argument).  Allocated with norvane_calloc and constructed in place.
struct thread_record {
    std::thread handle;
    void (*function)(void *argument);
    void *argument;
};

// Starts the thread of `record` at thread_record_start (record as argument)
// and stores its handle; 0, or -1 when the thread cannot be created.
// `data` is the user data given with the function to thread_pool_new_with.
typedef int (*thread_create_function)(thread_record *record, void *data);

struct thread_pool {
    int32_t worker_count;       // workers started
    thread_record **threads;    // one slot per requested worker
    list *job_queue;            // payloads: thread_pool_job
    list *done_queue;           // payloads: thread_pool_job
    int32_t status;             // 0, or -5 once a worker could not record a finished job
    std::condition_variable job_ready;
    std::mutex job_lock;        // guards job_queue and stopping
    std::condition_variable job_done;
    std::mutex done_lock;       // guards done_queue and status
    int32_t requested;          // workers asked for
    int32_t stopping;           // set by the deletion: workers end on an empty job queue
    int32_t outstanding;        // posted and not yet taken (calling thread only)
    thread_create_function create_thread;
    void *create_data;
};

// A pool of n >= 1 workers, all started, or null when n < 1, when memory
// runs out or when a worker cannot be started (the workers already started
// are stopped and joined, nothing is left allocated).
thread_pool *thread_pool_new(int32_t n);
// The same with the platform's thread creation replaced by `create` (null:
// the platform's), called once per worker.
thread_pool *thread_pool_new_with(int32_t n, thread_create_function create, void *data);

// A pool with room for n workers of which the first `started` (1 <= started
// <= n) are started, so that a job posted at once starts without waiting for
// the other threads to be created; null as thread_pool_new.
thread_pool *thread_pool_new_started(int32_t n, int32_t started);
// Starts the workers of the pool's room not started yet: 0, or -1 for a null
// pool or when a worker cannot be started (those started keep running).
int thread_pool_start_workers(thread_pool *pool);

// Posts a job at the tail of the job queue and wakes the idle workers; 0, -1
// for a null pool, or -5 when the job record or its queue node cannot be
// allocated (the queue is then unchanged).  A null function posts a stop job.
int thread_pool_submit(thread_pool *pool, thread_pool_function function, void *argument);

// Posts a job before the first queued job of a lower rank (behind every
// queued job of its rank or higher, so equal ranks keep their posting order);
// otherwise as thread_pool_submit.  A job posted by thread_pool_submit ranks
// below every ranked job.
int thread_pool_submit_ranked(thread_pool *pool, thread_pool_function function, void *argument, int64_t rank);

// Takes the oldest finished job, waiting until one is there: 0 with its
// argument in *argument (the job record is freed), the pool's status when a
// worker has failed, or -1 for a null pool or when no posted job is left to
// take (waiting would never end).
int thread_pool_take(thread_pool *pool, void **argument);

// Stops the workers once they have run every job posted before (each worker
// ends when it finds the job queue empty), joins them and frees the pool
// with the records left in its queues; null is accepted.
void thread_pool_delete(thread_pool *pool);

// The loop that every worker runs; `argument` is the pool.
void thread_pool_worker(void *argument);
// Allocates one thread record and starts its thread; 0, or -1 when the
// record cannot be allocated or the thread cannot be created.  On success
// the record is stored and counted.
int thread_pool_start_worker(thread_pool *pool);
// A thread's entry point: runs the record's function with its argument.
int thread_record_start(thread_record *record);
// The platform's thread creation (std::thread), as thread_create_function.
int thread_record_create(thread_record *record, void *data);

#endif
