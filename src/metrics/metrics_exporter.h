#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace metrics {

// The scrape endpoint: serves `exposition_text()` at /metrics over plain HTTP on every IPv4
// interface, from a thread of its own. One event loop serves every connection: a connection that
// sends nothing holds no thread, and nothing runs while no request comes.
class MetricsExporter {
public:
    // Threads that serve the connections, all of them at once.
    static constexpr int SERVING_THREADS = 1;
    // How long a connection may take to send its request, or to take the answer, before it is
    // closed; also how long a kept-alive connection may wait idle for its next request.
    static constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{3000};

    // Port 0 takes a free port. Throws RuntimeError when the port cannot be listened on.
    explicit MetricsExporter(std::int64_t port);
    // Stops serving; open connections are closed.
    ~MetricsExporter();
    MetricsExporter(const MetricsExporter&) = delete;
    MetricsExporter& operator=(const MetricsExporter&) = delete;

    // The port listened on.
    int port() const;

private:
    struct Server;
    std::unique_ptr<Server> _server;
};

} // namespace metrics
