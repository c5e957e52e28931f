#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Threads that take jobs in the order posted. The threads are detached and each holds the pool,
// so that a job that never returns holds up nothing but its own thread: whoever made the pool may
// let go of it, and close it, while such a job still runs.
class WorkerPool {
public:
    using Job = std::function<void()>;

    // A pool with `threads` workers waiting for jobs.
    static std::shared_ptr<WorkerPool> start(int threads);

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job; once the pool is closed, the job is dropped at once.
    void post(Job job);

    // Drops the jobs not begun and waits at most `timeout` for the workers to end; true when they
    // all did. Whatever the dropped jobs and the ended ones held is released by then. Further
    // calls wait again.
    bool close(std::chrono::milliseconds timeout);

private:
    WorkerPool() = default;
    void _work();

    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Job> _jobs;
    int _running = 0;
    bool _closing = false;
};
