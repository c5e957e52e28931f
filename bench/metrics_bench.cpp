// Scrape latency and exposition size of the metrics endpoint with the families of N supervised
// processes (every counter and state sample present), the info metric and the boot-history
// families:
//   metrics_bench [processes] [scrapes]
// Scrapes go over loopback HTTP, one connection each, while nothing else changes the values.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "exposition_check.h"
#include "metrics/metric_families.h"
#include "metrics/metrics_exporter.h"
#include "metrics/metrics_registry.h"
#include "metrics/system_stats_metrics.h"
#include "supervision/process_metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int processes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const int scrapes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

    metrics::add_info(metrics::INFO.name, metrics::INFO.help,
                      {{"core_version", "5.2.2"}, {"comm_proto_version", "2"}, {"node", "kiosk1"}});
    auto& families = process_metrics();
    for (int i = 0; i < processes; ++i) {
        const prometheus::Labels labels{{"name", "process-" + std::to_string(i)}};
        families.errors.Add(labels).Increment(static_cast<double>(i % 7));
        families.clean_exits.Add(labels);
        families.states.set(labels, i % 3 ? ProcessState::RUNNING : ProcessState::STOPPED);
    }
    metrics::get_system_stats([] {
        SystemStats stats;
        stats.total_startups = 40;
        stats.total_uptime = 1234.0;
        return stats;
    });

    metrics::MetricsExporter exporter(0);
    std::size_t bytes = 0;
    std::vector<double> latencies_ms;
    for (int i = -5; i < scrapes; ++i) { // the first five warm up
        const auto start = Clock::now();
        const HttpReply reply = http_get(exporter.port());
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
        if (reply.status != 200) {
            std::fprintf(stderr, "scrape failed with status %d\n", reply.status);
            return 1;
        }
        bytes = reply.body.size();
        if (i >= 0)
            latencies_ms.push_back(elapsed.count());
    }

    std::vector<double> collect_ms;
    for (int i = 0; i < scrapes; ++i) {
        const auto start = Clock::now();
        const std::string text = metrics::exposition_text();
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
        collect_ms.push_back(elapsed.count());
    }

    std::printf("processes: %d, scrapes: %d\n", processes, scrapes);
    std::printf("exposition size: %zu bytes (%.1f KiB)\n", bytes, static_cast<double>(bytes) / 1024.0);
    std::printf("scrape over loopback: median %.3f ms, p95 %.3f ms, max %.3f ms\n", percentile(latencies_ms, 0.5),
                percentile(latencies_ms, 0.95), percentile(latencies_ms, 1.0));
    std::printf("collect and serialise in process: median %.3f ms, p95 %.3f ms\n", percentile(collect_ms, 0.5),
                percentile(collect_ms, 0.95));
    return 0;
}
