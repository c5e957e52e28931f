#pragma once

#include <atomic>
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
// loop (accepting, reading, the root redirect); every other route runs on a pool of worker
// threads, which also send the replies.
class HTTPServer : public QThread {
    Q_OBJECT
public:
    static constexpr int SHUTDOWN_MAX_WAIT = 2000; // ms
    static constexpr const char* LISTEN_ADDRESS = "0.0.0.0";
    // A client that takes longer to send its request, or stays idle on a kept-alive connection
    // for longer, is disconnected.
    static constexpr int REQUEST_TIME_LIMIT = 10000; // ms
    static constexpr int WORKER_THREADS = 4;

    // Throws RuntimeError naming the directory when the web UI or the documentation assets are
    // missing. Port 0 takes a free port (see `listening`).
    HTTPServer(std::int64_t port, bool enable_access_log, ApiContext context, const WebDirectories& directories,
               QObject* parent = nullptr);
    // Stops the server if it still runs and waits for the thread, however long that takes.
    ~HTTPServer() override;

    std::int64_t port() const { return _port; }
    bool enable_access_log() const { return _enable_access_log; }

    // Asks a running server to exit and waits at most SHUTDOWN_MAX_WAIT for the thread; whether
    // it ended in time is not examined. A server not yet created will not start serving.
    void stop();

    const WebApplication& application() const { return *_application; }

Q_SIGNALS:
    // Emitted from the server thread once it accepts connections, with the port bound.
    void listening(int port);

protected:
    void run() override;

private:
    struct Loop;

    const std::int64_t _port;
    const bool _enable_access_log;
    std::unique_ptr<WebApplication> _application;
    std::shared_ptr<spdlog::logger> _log;

    std::mutex _mutex; // guards the two below
    Loop* _loop = nullptr;
    bool _stop_requested = false;
};
