/*
 * Notes the text form of each request a RequestDispatcher hands over, then passes the request to
 * an optional callback, either on the dispatcher's own thread or on the one that made the journal.
 * One mutex guards the notes and the thread flag, since they may be read while another thread
 * writes them.
 */
#include "request_journal.h"

#include <utility>

#include <QMetaObject>

RequestJournal::RequestJournal(Where where, std::function<void(const Request&)> then)
{
    _dispatcher = std::make_unique<RequestDispatcher>([this, then = std::move(then)](const Request& request) {
        {
            std::lock_guard lock(_mutex);
            _seen.push_back(text_form(request));
            if (QThread::currentThread() != _dispatcher->thread())
                _ran_elsewhere = true;
        }
        // Called with the lock released, so that the callback can use note or seen itself.
        if (then)
            then(request);
    });
    if (where == Where::OWN_THREAD) {
        _thread = std::make_unique<QThread>();
        _thread->setObjectName("RequestJournal");
        _dispatcher->moveToThread(_thread.get());
        _thread->start();
    }
}

RequestJournal::~RequestJournal()
{
    // On that same thread the blocking call would wait for itself forever, so the journal must be
    // destroyed from another.
    if (_thread) {
        // Destroyed on its thread, so that no request is half carried out meanwhile.
        QMetaObject::invokeMethod(_dispatcher.get(), [this] { _dispatcher.reset(); }, Qt::BlockingQueuedConnection);
        _thread->quit();
        _thread->wait();
    }
}

std::vector<std::string> RequestJournal::seen() const
{
    std::lock_guard lock(_mutex);
    return _seen;
}

void RequestJournal::clear()
{
    std::lock_guard lock(_mutex);
    _seen.clear();
}

void RequestJournal::note(std::string event)
{
    std::lock_guard lock(_mutex);
    _seen.push_back(std::move(event));
}

bool RequestJournal::ran_elsewhere() const
{
    std::lock_guard lock(_mutex);
    return _ran_elsewhere;
}
