#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "requests/request_dispatcher.h"

namespace {

using namespace std::chrono_literals;

constexpr auto LONG_WAIT = 60s;
constexpr int LONG_WAIT_MS = 60000;

// One request of every kind, each with an argument of its own.
const std::vector<Request> EVERY_KIND{
    {RequestKind::QUIT},
    {RequestKind::REBOOT},
    {RequestKind::POWER_OFF},
    {RequestKind::SET_MODE, {}, WatchdogOperatingMode::MAINTENANCE_MODE},
    {RequestKind::START, "a"},
    {RequestKind::STOP, "B"},
    {RequestKind::RESTART, "c"},
    {RequestKind::START_ALL},
    {RequestKind::STOP_ALL},
    {RequestKind::RESTART_ALL},
};

// What happened, in order, from any thread: "ran <request>" on the dispatcher's thread (checked),
// "done <request>" where a completion arrived.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<bool> ran_elsewhere{false};
    QThread* const dispatcher_thread = QThread::currentThread();

    void note(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        return std::move(events);
    }
    RequestDispatcher::Receiver receiver()
    {
        return [this](const Request& request) {
            if (QThread::currentThread() != dispatcher_thread)
                ran_elsewhere = true;
            note("ran " + text_form(request));
        };
    }
};

// A thread with an event loop of its own, like the command server's.
class LoopThread {
public:
    LoopThread()
    {
        _thread.start();
        _object->moveToThread(&_thread);
    }
    ~LoopThread()
    {
        run([this] { _object.reset(); });
        _thread.quit();
        _thread.wait();
    }
    QObject* object() const { return _object.get(); }
    // Runs `what` there and waits for it.
    template <class What>
    void run(What what)
    {
        QMetaObject::invokeMethod(_object.get(), what, Qt::BlockingQueuedConnection);
    }
    QThread* thread() { return &_thread; }

private:
    QThread _thread;
    std::unique_ptr<QObject> _object = std::make_unique<QObject>();
};

// Each kind reaches the receiver as it was asked, on the dispatcher's thread, and its completion
// is reported after it ran: asked on that thread (done before submit returns), from a worker
// that waits, and from a thread with its own loop (done on that thread).
TEST(RequestDispatcher, EveryKindIsCarriedOutOnItsThreadAndThenReported)
{
    for (const Request& request : EVERY_KIND) {
        SCOPED_TRACE(text_form(request));
        const std::vector<std::string> ran_then_done{"ran " + text_form(request), "done " + text_form(request)};
        Journal journal;
        RequestDispatcher dispatcher(journal.receiver());

        dispatcher.submit(request, {}, [&] { journal.note("done " + text_form(request)); });
        EXPECT_EQ(journal.taken(), ran_then_done) << "on the dispatcher's thread";

        auto worker = std::async(std::launch::async, [&] {
            const auto outcome = dispatcher.carry_out(request, LONG_WAIT);
            journal.note("done " + text_form(request));
            return outcome;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return worker.wait_for(0s) == std::future_status::ready; }, LONG_WAIT_MS));
        EXPECT_EQ(worker.get(), RequestDispatcher::Outcome::DONE);
        EXPECT_EQ(journal.taken(), ran_then_done) << "from a waiting worker";

        LoopThread loop;
        std::unique_ptr<RequestSubmitter> submitter;
        std::atomic<bool> done_there{false};
        loop.run([&] {
            submitter = std::make_unique<RequestSubmitter>(&dispatcher, loop.object());
            submitter->submit(request, [&] {
                journal.note("done " + text_form(request));
                done_there = QThread::currentThread() == loop.thread();
            });
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done_there.load(); }, LONG_WAIT_MS));
        EXPECT_EQ(journal.taken(), ran_then_done) << "from a thread with its own loop";
        loop.run([&] { submitter.reset(); });
        EXPECT_FALSE(journal.ran_elsewhere);
    }
}

// A submitter on the dispatcher's own thread gets its completion before submit returns, so
// that it may go on at once; a completion may submit the next request.
TEST(RequestDispatcher, SubmitterOnTheDispatchersThreadIsToldAtOnce)
{
    Journal journal;
    RequestDispatcher dispatcher(journal.receiver());
    QObject receiver;
    RequestSubmitter submitter(&dispatcher, &receiver);
    EXPECT_TRUE(submitter.submit(EVERY_KIND[0], [&] {
        journal.note("done first");
        submitter.submit(EVERY_KIND[1], [&] { journal.note("done second"); });
    }));
    EXPECT_EQ(journal.taken(), (std::vector<std::string>{"ran QUIT", "done first", "ran REBOOT", "done second"}));
}

// The dispatcher's thread does not turn: the wait runs out and the request is dropped for good,
// so the answer "not carried out" stays true once the loop turns again.
TEST(RequestDispatcher, RequestNotTakenInTimeIsDroppedForGood)
{
    Journal journal;
    RequestDispatcher dispatcher(journal.receiver());
    const auto outcome = std::async(std::launch::async, [&] { return dispatcher.carry_out(EVERY_KIND[0], 0ms); }).get();
    EXPECT_EQ(outcome, RequestDispatcher::Outcome::DROPPED);
    QCoreApplication::processEvents();
    EXPECT_TRUE(journal.taken().empty());
}

// A submitter that goes (a server that stops) drops what its dispatcher has not taken yet, and
// a completion on its way reaches nobody.
TEST(RequestDispatcher, SubmitterThatGoesDropsItsRequestsAndItsCompletions)
{
    Journal journal;
    RequestDispatcher dispatcher(journal.receiver());
    std::atomic<int> completions{0};
    {
        LoopThread loop;
        auto submitter = std::make_unique<RequestSubmitter>(&dispatcher, loop.object());
        loop.run([&] { submitter->submit(EVERY_KIND[0], [&] { ++completions; }); });
        loop.run([&] { submitter.reset(); });
        QCoreApplication::processEvents();
        EXPECT_TRUE(journal.taken().empty()) << "carried out after its submitter had gone";
    }
    {
        // Taken, then the submitter goes before the completion reaches its thread.
        LoopThread loop;
        auto submitter = std::make_unique<RequestSubmitter>(&dispatcher, loop.object());
        std::promise<void> leave;
        loop.run([&] { submitter->submit(EVERY_KIND[1], [&] { ++completions; }); });
        // The loop thread is held up until the request has been carried out here.
        QMetaObject::invokeMethod(
            loop.object(),
            [&, gate = leave.get_future().share()] {
                gate.wait();
                submitter.reset();
            },
            Qt::QueuedConnection);
        QCoreApplication::processEvents();
        EXPECT_EQ(journal.taken(), std::vector<std::string>{"ran REBOOT"});
        leave.set_value();
        loop.run([] {});
    }
    EXPECT_EQ(completions, 0);
}

// Without a dispatcher a submitter refuses at once.
TEST(RequestDispatcher, SubmitterWithoutDispatcherRefuses)
{
    QObject receiver;
    RequestSubmitter submitter(nullptr, &receiver);
    bool done = false;
    EXPECT_FALSE(submitter.submit(EVERY_KIND[0], [&] { done = true; }));
    EXPECT_FALSE(done);
}

// A receiver's fault does not leave its asker waiting.
TEST(RequestDispatcher, ReceiverThatThrowsStillReportsCompletion)
{
    RequestDispatcher dispatcher([](const Request&) { throw std::runtime_error("broken"); });
    auto worker = std::async(std::launch::async, [&] { return dispatcher.carry_out(EVERY_KIND[0], LONG_WAIT); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.wait_for(0s) == std::future_status::ready; }, LONG_WAIT_MS));
    EXPECT_EQ(worker.get(), RequestDispatcher::Outcome::DONE);
}

} // namespace
