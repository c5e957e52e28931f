#include "requests/request_dispatcher.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include <QMetaObject>
#include <QThread>

#include "models/errors.h"

RequestDispatcher::RequestDispatcher(Receiver receiver, QObject* parent) : QObject(parent), _receiver(std::move(receiver))
{
}

void RequestDispatcher::submit(Request request, std::function<bool()> wanted, std::function<void()> done)
{
    if (QThread::currentThread() == thread()) {
        _run(request, wanted, done);
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, request = std::move(request), wanted = std::move(wanted), done = std::move(done)] {
            _run(request, wanted, done);
        },
        Qt::QueuedConnection);
}

void RequestDispatcher::_run(const Request& request, const std::function<bool()>& wanted,
                             const std::function<void()>& done) const
{
    if (wanted && !wanted())
        return;
    try {
        _receiver(request);
    } catch (const std::exception& error) {
        // The asker is still told: it waits for the request, not for its success.
        std::fprintf(stderr, "Error in the handler of the request %s: %s: %s\n%s\n", text_form(request).c_str(),
                     error_kind(error).c_str(), error.what(), error_trace(error).c_str());
    }
    if (done)
        done();
}

RequestDispatcher::Outcome RequestDispatcher::carry_out(Request request, std::chrono::milliseconds limit)
{
    if (QThread::currentThread() == thread()) {
        _run(request, {}, {});
        return Outcome::DONE;
    }
    struct Waiting {
        enum class State { PENDING, TAKEN, DONE, DROPPED };
        std::mutex mutex;
        std::condition_variable changed;
        State state = State::PENDING;
    };
    using State = Waiting::State;
    // Shared with the queued call, which may run after this wait has given up.
    const auto waiting = std::make_shared<Waiting>();
    const auto wanted = [waiting] {
        std::lock_guard lock(waiting->mutex);
        if (waiting->state != State::PENDING)
            return false;
        waiting->state = State::TAKEN;
        return true;
    };
    const auto done = [waiting] {
        std::lock_guard lock(waiting->mutex);
        waiting->state = State::DONE;
        waiting->changed.notify_all();
    };
    submit(std::move(request), wanted, done);
    std::unique_lock lock(waiting->mutex);
    if (waiting->changed.wait_for(lock, limit, [&] { return waiting->state == State::DONE; }))
        return Outcome::DONE;
    if (waiting->state == State::PENDING) {
        waiting->state = State::DROPPED;
        return Outcome::DROPPED;
    }
    waiting->changed.wait(lock, [&] { return waiting->state == State::DONE; });
    return Outcome::DONE;
}

struct RequestSubmitter::Link {
    std::mutex mutex;
    // Null once the submitter has gone; the receiver is not destroyed while this is held.
    QObject* receiver;
};

RequestSubmitter::RequestSubmitter(RequestDispatcher* dispatcher, QObject* receiver)
    : _dispatcher(dispatcher), _link(std::make_shared<Link>())
{
    _link->receiver = receiver;
}

RequestSubmitter::~RequestSubmitter()
{
    std::lock_guard lock(_link->mutex);
    _link->receiver = nullptr;
}

bool RequestSubmitter::submit(Request request, std::function<void()> done)
{
    if (!_dispatcher)
        return false;
    const auto wanted = [link = _link] {
        std::lock_guard lock(link->mutex);
        return link->receiver != nullptr;
    };
    auto deliver = [link = _link, done = std::move(done)] {
        std::unique_lock lock(link->mutex);
        QObject* const receiver = link->receiver;
        if (!receiver)
            return;
        if (receiver->thread() == QThread::currentThread()) {
            // Nothing on this thread can take the receiver away meanwhile; `done` may submit again.
            lock.unlock();
            done();
            return;
        }
        // Under the lock: the submitter, and the receiver after it, cannot go before it is posted.
        // Looked at again on arrival, on the thread where the submitter goes.
        QMetaObject::invokeMethod(
            receiver,
            [link, done] {
                std::unique_lock arrived(link->mutex);
                const bool wanted = link->receiver != nullptr;
                arrived.unlock();
                if (wanted)
                    done();
            },
            Qt::QueuedConnection);
    };
    _dispatcher->submit(std::move(request), wanted, std::move(deliver));
    return true;
}
