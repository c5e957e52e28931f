#pragma once

#include <cstdint>
#include <memory>

#include "remotes/command/command_server.h"

// The command server on a thread of its own, with its own event loop: its wake-ups poll its own
// sockets only, not every descriptor of the main loop. Made, used and stopped on the main
// thread. The server answers the read-only commands there through the view and submits every
// action to the context's dispatcher; it never waits for the main thread, which may therefore
// stop it at any time.
class CommandServerThread {
public:
    // Listens on the server's thread and waits for the outcome: a failure throws here, as the
    // server's own constructor does (RuntimeError "Cannot listen", its log line before it).
    // Connections are accepted once the event loop of this thread has run.
    CommandServerThread(std::int64_t listen_port, bool allow_shutdown, CommandContext context,
                        CommandServerLimits limits = {});
    // Stops the thread if it still runs.
    ~CommandServerThread();
    CommandServerThread(const CommandServerThread&) = delete;
    CommandServerThread& operator=(const CommandServerThread&) = delete;

    // The port listened on.
    quint16 port() const { return _port; }

    // Ends the server's event loop and its thread, closing the listener and every connection.
    // Actions the server submitted and the dispatcher has not taken yet are dropped: nothing is
    // carried out for this server after the stop, and no reply is sent.
    void stop();

private:
    class Thread;
    struct Shared;

    std::shared_ptr<Shared> _shared;
    // An object of the thread that made this one, where accepting is resumed from.
    std::unique_ptr<QObject> _receiver;
    std::unique_ptr<Thread> _thread;
    quint16 _port = 0;
};
