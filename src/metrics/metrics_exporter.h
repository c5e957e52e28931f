#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace metrics {

// The scrape endpoint: serves `exposition_text()` at /metrics over plain HTTP on every IPv4
// interface, from a thread of its own. One event loop serves every connection: a connection that
// sends nothing holds no thread, and nothing runs while no request comes.
//
// It has an event loop of its own rather than a place on the HTTP server's: it runs whether the
// API is enabled or not, a port it cannot bind fails its construction at once (the API server
// waits for its port instead), and a scrape never waits behind the API's traffic.
class MetricsExporter {
public:
    // Threads that serve the connections, all of them at once.
    static constexpr int SERVING_THREADS = 1;
    // How long a connection may take to send its request, or to take the answer, before it is
    // closed; also how long a kept-alive connection may wait idle for its next request.
    static constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{3000};
    // Connections beyond these at once are closed as soon as they are accepted (from one
    // address: a fleet's scrapers may all come through one proxy).
    static constexpr int MAX_CONNECTIONS = 128;
    static constexpr int MAX_CONNECTIONS_PER_PEER = MAX_CONNECTIONS;
    // Descriptors left to the rest of the program (the children, files): a connection accepted
    // with fewer left is closed at once. Below the other servers' reserves, so that a scrape is
    // still answered while they hold all they may.
    static constexpr int DESCRIPTOR_RESERVE = 16;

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
