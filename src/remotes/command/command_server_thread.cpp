#include "remotes/command/command_server_thread.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

// What the owner's thread and the server's thread share: the outcome of the listen and the
// server while it exists.
struct CommandServerThread::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false; // the listen has been tried
    std::exception_ptr start_error;
    quint16 port = 0;
    // While it exists; used only under the lock.
    CommandServer* server = nullptr;
};

class CommandServerThread::Thread : public QThread {
public:
    Thread(std::function<std::unique_ptr<CommandServer>()> make, std::shared_ptr<Shared> shared)
        : _make(std::move(make)), _shared(std::move(shared))
    {
    }

protected:
    void run() override
    {
        std::unique_ptr<CommandServer> server;
        std::exception_ptr error;
        try {
            server = _make();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(_shared->mutex);
            _shared->started = true;
            _shared->start_error = error;
            if (server) {
                _shared->port = server->serverPort();
                _shared->server = server.get();
            }
            _shared->changed.notify_all();
        }
        // A stop asked for before the loop runs ends it at once.
        if (server) {
            exec();
            // The loop ends without the events still queued: completions posted before the stop
            // (the reply to the QUITWD that began it, for one) still reach their peers.
            QCoreApplication::sendPostedEvents();
        }
        {
            std::lock_guard lock(_shared->mutex);
            _shared->server = nullptr;
        }
        // The listener and every connection are closed on the thread they belong to.
        server.reset();
    }

private:
    const std::function<std::unique_ptr<CommandServer>()> _make;
    const std::shared_ptr<Shared> _shared;
};

CommandServerThread::CommandServerThread(std::int64_t listen_port, bool allow_shutdown, CommandContext context,
                                         CommandServerLimits limits)
    : _shared(std::make_shared<Shared>()), _receiver(std::make_unique<QObject>())
{
    Shared* const shared = _shared.get();
    QObject* const receiver = _receiver.get();
    auto make = [=, context = std::move(context)] {
        auto server = std::make_unique<CommandServer>(listen_port, allow_shutdown, context, limits);
        server->pauseAccepting();
        return server;
    };
    _thread = std::make_unique<Thread>(std::move(make), _shared);
    _thread->setObjectName("CommandServer");
    _thread->start();
    std::unique_lock lock(_shared->mutex);
    _shared->changed.wait(lock, [this] { return _shared->started; });
    if (const std::exception_ptr error = _shared->start_error) {
        lock.unlock();
        _thread->wait();
        std::rethrow_exception(error);
    }
    _port = _shared->port;
    // Peers are accepted once this thread runs its event loop, as by a server of this thread:
    // not while the rest of the start-up (the processes, for one) is still under way.
    QMetaObject::invokeMethod(
        receiver,
        [shared] {
            std::lock_guard started(shared->mutex);
            if (CommandServer* const server = shared->server)
                QMetaObject::invokeMethod(server, [server] { server->resumeAccepting(); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

CommandServerThread::~CommandServerThread()
{
    stop();
}

void CommandServerThread::stop()
{
    _thread->quit();
    _thread->wait();
}
