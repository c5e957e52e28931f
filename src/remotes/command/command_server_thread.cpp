#include "remotes/command/command_server_thread.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include <QMetaObject>
#include <QThread>

#include "requests/app_controller.h"

// What the owner's thread and the server's thread share: the outcome of the listen, the one
// action the server's thread waits for, and whether that thread has let go of the server.
struct CommandServerThread::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false; // the listen has been tried
    std::exception_ptr start_error;
    quint16 port = 0;
    // The action waiting to be run on the owner's thread; the server's thread hands over one
    // at a time and waits until it is done.
    const std::function<void()>* action = nullptr;
    bool taken = false;
    bool done = false;
    std::exception_ptr action_error;
    bool finished = false; // the server is gone, the thread ends
    // While it exists; used only under the lock.
    CommandServer* server = nullptr;

    bool action_waiting() const { return action && !taken; }

    // On the owner's thread, `lock` held: runs the waiting action, if any is left.
    void run_waiting(std::unique_lock<std::mutex>& lock)
    {
        if (!action_waiting())
            return;
        taken = true;
        const std::function<void()>* const todo = action;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*todo)();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        action_error = error;
        done = true;
        changed.notify_all();
    }

    // On the server's thread: has `todo` run on the receiver's thread and waits for it; run
    // either by a call posted there or by a stop that waits for this thread meanwhile.
    void hand_over(QObject* receiver, const std::function<void()>& todo)
    {
        std::unique_lock lock(mutex);
        action = &todo;
        taken = false;
        done = false;
        changed.notify_all();
        lock.unlock();
        // The receiver outlives the thread and this outlives the receiver: see the owner.
        QMetaObject::invokeMethod(
            receiver,
            [this] {
                std::unique_lock waiting(mutex);
                run_waiting(waiting);
            },
            Qt::QueuedConnection);
        lock.lock();
        changed.wait(lock, [this] { return done; });
        action = nullptr;
        const std::exception_ptr error = std::exchange(action_error, nullptr);
        lock.unlock();
        if (error)
            std::rethrow_exception(error);
    }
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
        if (server)
            exec();
        std::unique_lock lock(_shared->mutex);
        _shared->server = nullptr;
        lock.unlock();
        // The listener and every connection are closed on the thread they belong to.
        server.reset();
        lock.lock();
        _shared->finished = true;
        _shared->changed.notify_all();
    }

private:
    const std::function<std::unique_ptr<CommandServer>()> _make;
    const std::shared_ptr<Shared> _shared;
};

CommandServerThread::CommandServerThread(std::int64_t listen_port, bool allow_shutdown, CommandContext context,
                                         AppController& bridge, CommandServerLimits limits)
    : _shared(std::make_shared<Shared>()), _receiver(std::make_unique<QObject>())
{
    Shared* const shared = _shared.get();
    QObject* const receiver = _receiver.get();
    auto make = [=, &bridge, context = std::move(context)] {
        auto server = std::make_unique<CommandServer>(listen_port, allow_shutdown, context, limits);
        server->pauseAccepting();
        connect_to_bridge(*server, bridge,
                          [shared, receiver](const std::function<void()>& action) { shared->hand_over(receiver, action); });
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
    {
        std::unique_lock lock(_shared->mutex);
        while (!_shared->finished) {
            _shared->changed.wait(lock, [this] { return _shared->finished || _shared->action_waiting(); });
            _shared->run_waiting(lock);
        }
    }
    _thread->wait();
}
