// The pool the HTTP handlers run on, with real threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remotes/http/worker_pool.h"
#include "thread_gate.h"

namespace {

using namespace std::chrono_literals;

// A generous bound for closes that are expected to find every worker ended.
constexpr auto ENDED = 60s;

// A job's hold on something: expired once the job, or the pool's copy of it, is gone.
struct Holding {
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
};

TEST(WorkerPoolTest, EveryJobRunsAndOneWorkerTakesThemInOrder)
{
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        constexpr int JOBS = 100;
        const auto pool = WorkerPool::start(threads);
        std::mutex mutex;
        std::vector<int> order;
        std::latch done(JOBS);
        for (int i = 0; i < JOBS; ++i)
            pool->post([&, i] {
                {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                }
                done.count_down();
            });
        done.wait();
        EXPECT_TRUE(pool->close(ENDED));
        ASSERT_EQ(order.size(), std::size_t{JOBS});
        if (threads == 1) {
            for (int i = 0; i < JOBS; ++i)
                EXPECT_EQ(order[i], i);
        }
    }
}

TEST(WorkerPoolTest, CloseDropsTheJobsNotBegunAndWhatTheyHold)
{
    const auto pool = WorkerPool::start(1);
    ThreadGate gate;
    pool->post([&gate] { gate.pass(); });
    ASSERT_TRUE(gate.wait_arrived(1));
    Holding waiting;
    bool ran = false;
    pool->post([&ran, token = std::move(waiting.token)] { ran = true; });

    EXPECT_FALSE(pool->close(0ms)) << "the worker is still in its job";
    EXPECT_TRUE(waiting.watch.expired()) << "the dropped job was not released";
    gate.open();
    EXPECT_TRUE(pool->close(ENDED));
    EXPECT_FALSE(ran);

    Holding late;
    pool->post([token = std::move(late.token)] {});
    EXPECT_TRUE(late.watch.expired()) << "a job posted after the close was kept";
}

// The close returns, unsuccessful, while the hung job still runs; the job's late end and the
// pool's last release happen on the worker, after everyone else let go.
TEST(WorkerPoolTest, CloseWaitsNoLongerThanItsTimeoutForAHungJob)
{
    auto pool = WorkerPool::start(2);
    ThreadGate gate;
    std::atomic<bool> finished = false;
    Holding held;
    pool->post([&, token = std::move(held.token)] {
        gate.pass();
        finished = true;
    });
    ASSERT_TRUE(gate.wait_arrived(1));

    EXPECT_FALSE(pool->close(50ms));
    EXPECT_FALSE(finished);
    EXPECT_FALSE(held.watch.expired()) << "the running job lost what it holds";
    std::weak_ptr<WorkerPool> watch = pool;
    pool.reset();
    EXPECT_FALSE(watch.expired()) << "the workers no longer hold the pool";

    gate.open();
    // Closed by the last worker as it ends: nothing to wait for but that.
    while (!watch.expired())
        std::this_thread::yield();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(held.watch.expired());
}

TEST(WorkerPoolTest, WhatEndedJobsHeldIsReleasedWhenCloseReturns)
{
    constexpr int JOBS = 8;
    const auto pool = WorkerPool::start(4);
    std::vector<std::weak_ptr<int>> watches;
    std::latch ran(JOBS);
    for (int i = 0; i < JOBS; ++i) {
        Holding held;
        watches.push_back(held.watch);
        pool->post([&ran, token = std::move(held.token)] { ran.count_down(); });
    }
    ran.wait();
    ASSERT_TRUE(pool->close(ENDED));
    for (const auto& watch : watches)
        EXPECT_TRUE(watch.expired());
}

} // namespace
