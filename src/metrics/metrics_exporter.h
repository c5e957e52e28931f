#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace prometheus {
class Exposer;
}

namespace metrics {

// The scrape endpoint: serves `exposition()` at /metrics over plain HTTP on every IPv4 interface,
// from threads of its own. It serves until the process ends, also once the object is gone: the
// library's stop waits up to two seconds for its polling thread, which would hold up every quit.
class MetricsExporter {
public:
    // Connections served at once, and how long one may take to send its request (or to take the
    // answer) before it is closed.
    static constexpr int SERVING_THREADS = 16;
    static constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{3000};

    // Port 0 takes a free port. Throws RuntimeError when the port cannot be listened on.
    explicit MetricsExporter(std::int64_t port);
    ~MetricsExporter();
    MetricsExporter(const MetricsExporter&) = delete;
    MetricsExporter& operator=(const MetricsExporter&) = delete;

    // The port listened on.
    int port() const;

private:
    std::unique_ptr<prometheus::Exposer> _exposer;
};

} // namespace metrics
