#include "remotes/http/worker_pool.h"

#include <thread>
#include <utility>

std::shared_ptr<WorkerPool> WorkerPool::start(int threads)
{
    std::shared_ptr<WorkerPool> pool(new WorkerPool);
    for (int i = 0; i < threads; ++i) {
        {
            std::lock_guard lock(pool->_mutex);
            ++pool->_running;
        }
        try {
            std::thread([pool] { pool->_work(); }).detach();
        } catch (...) {
            std::lock_guard lock(pool->_mutex);
            --pool->_running; // or a close would wait for a worker that never was
            throw;
        }
    }
    return pool;
}

void WorkerPool::post(Job job)
{
    {
        std::lock_guard lock(_mutex);
        if (_closing)
            return; // `job` goes here, outside the lock
        _jobs.push_back(std::move(job));
    }
    _changed.notify_one();
}

bool WorkerPool::close(std::chrono::milliseconds timeout)
{
    // Declared before the lock: the dropped jobs are destroyed after it is released, since what
    // they hold may take the pool's lock again (a job that holds a job).
    std::deque<Job> dropped;
    std::unique_lock lock(_mutex);
    _closing = true;
    dropped.swap(_jobs);
    _changed.notify_all();
    return _changed.wait_for(lock, timeout, [this] { return _running == 0; });
}

void WorkerPool::_work()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        _changed.wait(lock, [this] { return _closing || !_jobs.empty(); });
        if (_closing)
            break;
        Job job = std::move(_jobs.front());
        _jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what it holds goes before the worker counts as idle or ended
        lock.lock();
    }
    --_running;
    _changed.notify_all();
}
