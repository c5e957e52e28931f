#pragma once

#include <cstdint>
#include <memory>

#include <QObject>

#include "remotes/command/command_server.h"

class AppController;

// The command server on a thread of its own, with its own event loop: its wake-ups poll its own
// sockets only, not every descriptor of the main loop. Made, used and stopped on the main
// thread. The server answers the read-only commands there through the view; every action is
// handed to the thread that made this object and carried out there before its reply is sent.
class CommandServerThread {
public:
    // Listens on the server's thread and waits for the outcome: a failure throws here, as the
    // server's own constructor does (RuntimeError "Cannot listen", its log line before it).
    // Connections are accepted once the event loop of this thread has run.
    CommandServerThread(std::int64_t listen_port, bool allow_shutdown, CommandContext context, AppController& bridge,
                        CommandServerLimits limits = {});
    // Stops the thread if it still runs.
    ~CommandServerThread();
    CommandServerThread(const CommandServerThread&) = delete;
    CommandServerThread& operator=(const CommandServerThread&) = delete;

    // The port listened on.
    quint16 port() const { return _port; }

    // Ends the server's event loop and its thread, closing the listener and every connection.
    // Actions the server hands over meanwhile are carried out here, so that neither thread
    // waits for the other for ever: the stop takes as long as the handlers of one turn.
    void stop();

private:
    class Thread;
    struct Shared;

    // Declared in this order: the thread ends before the receiver of its hand-overs goes, and
    // that before what they share.
    std::shared_ptr<Shared> _shared;
    // An object of the thread that made this one, where the hand-overs are run.
    std::unique_ptr<QObject> _receiver;
    std::unique_ptr<Thread> _thread;
    quint16 _port = 0;
};
