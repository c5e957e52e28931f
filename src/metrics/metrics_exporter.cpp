#include "metrics/metrics_exporter.h"

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/exposer.h>

#include "metrics/metrics_registry.h"
#include "models/errors.h"

namespace metrics {

MetricsExporter::MetricsExporter(std::int64_t port)
{
    if (port < 0 || port > 65535)
        throw RuntimeError("Cannot start the Prometheus endpoint: invalid port " + std::to_string(port));
    try {
        // One thread per connection: with the library's two, two idle connections held every
        // scrape for the 30 s the server waits for a request. More threads and a short wait
        // keep a scrape answered while idle or slow clients are connected.
        _exposer = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
            "listening_ports", "0.0.0.0:" + std::to_string(port),
            "num_threads", std::to_string(SERVING_THREADS),
            "request_timeout_ms", std::to_string(REQUEST_TIME_LIMIT.count()),
        });
    } catch (const std::exception& error) {
        // The library says only that its server has no context; the usual cause is the port.
        throw RuntimeError("Cannot start the Prometheus endpoint on port " + std::to_string(port) +
                           " (in use or not permitted): " + error.what());
    }
    _exposer->RegisterCollectable(exposition());
}

MetricsExporter::~MetricsExporter()
{
    // Kept where the leak checker sees it reachable; never destroyed.
    static auto& serving = *new std::vector<std::unique_ptr<prometheus::Exposer>>;
    static std::mutex serving_mutex;
    const std::lock_guard lock(serving_mutex);
    serving.push_back(std::move(_exposer));
}

int MetricsExporter::port() const
{
    const auto ports = _exposer->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

} // namespace metrics
