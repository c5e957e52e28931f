#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QObject>

#include "requests/request.h"

// Carries out every request on the thread it lives on (the main thread), whoever asks: the
// remotes on their own threads, the window on this one. Each asker is handed the dispatcher and
// learns when its request has been carried out, so that a reply can tell the truth.
class RequestDispatcher : public QObject {
    Q_OBJECT
public:
    // Carries out one request; called on the dispatcher's thread, where a receiver asks for what
    // the request wants and returns without waiting for it to happen.
    using Receiver = std::function<void(const Request&)>;

    explicit RequestDispatcher(Receiver receiver, QObject* parent = nullptr);

    // Any thread. Has `request` carried out on the dispatcher's thread: at once when called
    // there, else once its event loop turns. `wanted`, when given, is asked there just before:
    // false drops the request, and `done` is not called. `done` is called there once the request
    // has been carried out (also when the receiver threw: the fault is written to standard error).
    void submit(Request request, std::function<bool()> wanted = {}, std::function<void()> done = {});

    enum class Outcome {
        DONE,
        // The dispatcher's thread did not take the request in time: it has been dropped and
        // will never be carried out.
        DROPPED,
    };
    // Any thread: submits `request` and waits for it. A request the dispatcher's thread has not
    // taken within `limit` is dropped; one it has taken is waited for until carried out, which
    // takes no longer than its receiver. Called on the dispatcher's thread it is carried out at
    // once.
    Outcome carry_out(Request request, std::chrono::milliseconds limit);

private:
    void _run(const Request& request, const std::function<bool()>& wanted, const std::function<void()>& done) const;

    const Receiver _receiver;
};

// The requests of an asker with an event loop of its own (the command server): their
// completions are called on the thread of `receiver`, and none arrives after this object has
// gone.
class RequestSubmitter {
public:
    // `receiver` outlives this object, which is destroyed on the receiver's thread. Without a
    // dispatcher every request is refused.
    RequestSubmitter(RequestDispatcher* dispatcher, QObject* receiver);
    // Requests not taken yet are dropped; completions not delivered yet go nowhere.
    ~RequestSubmitter();
    RequestSubmitter(const RequestSubmitter&) = delete;
    RequestSubmitter& operator=(const RequestSubmitter&) = delete;

    // Has `request` carried out, then `done` called on the receiver's thread: before this returns
    // when that is the dispatcher's thread, else once the receiver's event loop turns. False,
    // and `done` never called, without a dispatcher.
    bool submit(Request request, std::function<void()> done);

private:
    struct Link;
    RequestDispatcher* const _dispatcher;
    // Shared with the completions on their way.
    std::shared_ptr<Link> _link;
};
