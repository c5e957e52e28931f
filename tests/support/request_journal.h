#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QThread>

#include "requests/request_dispatcher.h"

// A dispatcher for tests that notes each request it carries out (its text form) and then hands
// it to `then`, if given. It lives on the thread that made it, or on a thread of its own that
// stands in for the main thread while the test's thread waits on a client.
class RequestJournal {
public:
    enum class Where { THIS_THREAD, OWN_THREAD };
    explicit RequestJournal(Where where = Where::THIS_THREAD, std::function<void(const Request&)> then = {});
    ~RequestJournal();
    RequestJournal(const RequestJournal&) = delete;
    RequestJournal& operator=(const RequestJournal&) = delete;

    RequestDispatcher* dispatcher() const { return _dispatcher.get(); }
    // What has been noted so far, in order, from any thread.
    std::vector<std::string> seen() const;
    void clear();
    // Notes an event of the test's own in the same order (a reply that arrived, for one).
    void note(std::string event);
    // Whether a request was carried out on another thread than the dispatcher's.
    bool ran_elsewhere() const;

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _seen;
    bool _ran_elsewhere = false;
    std::unique_ptr<QThread> _thread;
    std::unique_ptr<RequestDispatcher> _dispatcher;
};
