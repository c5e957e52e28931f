#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <QThread>

#include "remotes/http/api_context.h"
#include "remotes/http/web_directories.h"

class WebApplication;

namespace spdlog {
class logger;
}

// The HTTP face of the watchdog on a thread of its own: this thread runs the server's event
// loop (accepting, reading, the root redirect); every other request is answered on a pool of
// worker threads, which also send the replies.
//
// A handler that ends after the server (one stuck on a slow tool) finds all it uses still there:
// neither the thread nor the quit of the program waits for such a handler. Who owns what is told
// at the top of http_server.cpp; the steps of the stop, in order, are `_shut_down`.
class HTTPServer : public QThread {
    Q_OBJECT
public:
    static constexpr int SHUTDOWN_MAX_WAIT = 2000; // ms
    static constexpr const char* LISTEN_ADDRESS = "0.0.0.0";
    // A client that takes longer to send its request, or stays idle on a kept-alive connection
    // for longer, or takes no part of an answer for that long, is disconnected.
    static constexpr int REQUEST_TIME_LIMIT = 10000; // ms
    static constexpr int WORKER_THREADS = 4;
    // While the port cannot be listened on, it is tried again this often.
    static constexpr int LISTEN_RETRY_INTERVAL = 3000; // ms
    // Connections beyond these at once are closed as soon as they are accepted.
    static constexpr int MAX_CONNECTIONS = 256;
    // From one address: the kiosk's browser and a fleet's tools may all come through one proxy.
    static constexpr int MAX_CONNECTIONS_PER_PEER = MAX_CONNECTIONS;
    // Descriptors left to the rest of the program (children, the other servers, files): a
    // connection accepted with fewer left is closed at once.
    static constexpr int DESCRIPTOR_RESERVE = 128;

    // Throws RuntimeError naming the directory when the web UI or the documentation assets are
    // missing. Port 0 takes a free port (see `listening`). `request_time_limit` is
    // REQUEST_TIME_LIMIT but for tests.
    HTTPServer(std::int64_t port, bool enable_access_log, ApiContext context, const WebDirectories& directories,
               QObject* parent = nullptr,
               std::chrono::milliseconds request_time_limit = std::chrono::milliseconds(REQUEST_TIME_LIMIT));
    // Stops the server if it still runs and waits for the thread, which ends within
    // SHUTDOWN_MAX_WAIT of the stop whatever its handlers do.
    ~HTTPServer() override;

    std::int64_t port() const { return _port; }
    bool enable_access_log() const { return _enable_access_log; }

    // Asks a running server to exit and waits at most SHUTDOWN_MAX_WAIT for the thread; whether
    // it ended in time is not examined. A server not yet created will not start serving, and
    // one waiting for its port gives up.
    void stop();

    const WebApplication& application() const { return *_application; }

Q_SIGNALS:
    // Emitted from the server thread once it accepts connections, with the port bound.
    void listening(int port);

protected:
    void run() override;

private:
    struct Loop;

    // Tries the port until it is listened on (true) or the stop comes first (false).
    bool _listen(const std::shared_ptr<Loop>& loop);
    // Waits for the next listening attempt; false when the stop came first.
    bool _wait_before_retry();
    // The stop, step by step, on this thread once the loop has been stopped or never ran.
    void _shut_down(Loop& loop);

    const std::int64_t _port;
    const bool _enable_access_log;
    const std::chrono::milliseconds _request_time_limit;
    std::shared_ptr<const WebApplication> _application;
    std::shared_ptr<spdlog::logger> _log;

    std::mutex _mutex; // guards the two below
    std::condition_variable _stop_asked;
    std::shared_ptr<Loop> _loop;
    bool _stop_requested = false;
};
