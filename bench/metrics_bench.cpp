// Scrape latency and exposition size of the metrics endpoint with the families of N supervised
// processes (every sample a running watchdog shows, the exit figures for a third of them), the
// info metric and the boot-history families:
//   metrics_bench [processes] [scrapes]
// Scrapes go over loopback HTTP, one connection each, while nothing else changes the values.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include "metrics/metric_families.h"
#include "metrics/metrics_exporter.h"
#include "metrics/metrics_registry.h"
#include "metrics/system_stats_metrics.h"
#include "supervision/process_metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

// One scrape as Prometheus makes it, with a plain blocking client (Connection: close), so that the
// figure is the server's: the whole answer, or an empty string.
std::string scrape(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Asking for Connection: close makes the end of the stream the end of the answer, so the
        // loop below reads until recv returns 0 and has no length header to parse.
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // With MSG_NOSIGNAL, a peer that has already closed gives a failed send instead of a
        // SIGPIPE that would end the bench. A failed or partial send leaves the answer empty.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[65536];
            for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
                answer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

// Takes the values by copy, so sorting leaves the caller's list in its own order. The list must
// not be empty, because size() - 1 would wrap around.
double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    // With 200 values, 0.5 picks index 100, the upper of the two middle ones, and 0.95 picks index
    // 190. A fraction of 1.0 gives 200, which the clamp brings back to 199, the maximum.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // atoi turns text that is no number into 0, which max raises to 1. For the scrapes this also
    // keeps both sample lists non-empty, as percentile needs.
    const int processes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const int scrapes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

    metrics::add_info(metrics::INFO.name, metrics::INFO.help,
                      {{"core_version", "5.2.2"}, {"comm_proto_version", "2"}, {"node", "kiosk1"}});
    auto& families = process_metrics();
    for (int i = 0; i < processes; ++i) {
        const metrics::Labels labels{{"name", "process-" + std::to_string(i)}};
        families.errors.Add(labels).Increment(static_cast<double>(i % 7));
        families.clean_exits.Add(labels);
        families.states.set(labels, i % 3 ? ProcessState::RUNNING : ProcessState::STOPPED);
        families.starts.Add(labels).Increment(static_cast<double>(1 + i % 4));
        families.start_time.Add(labels).Set(1781234567.123 + i);
        families.crash_loop.Add(labels).Set(0);
        // The same indices that were set to STOPPED above (0, 3, 6 and so on) get the exit
        // figures. With 500 processes that makes 167 of them.
        if (i % 3 == 0) {
            families.last_exit_code.Add(labels).Set(143);
            families.last_exit_signal.Add(labels).Set(15);
        }
    }
    metrics::get_system_stats([] {
        SystemStats stats;
        stats.total_startups = 40;
        stats.total_uptime = 1234.0;
        return stats;
    });

    // The port is read back through port() for each scrape. The main thread blocks inside scrape
    // and never enters the Qt event loop, so the exporter has to answer without either.
    metrics::MetricsExporter exporter(0);
    std::size_t bytes = 0;
    std::vector<double> latencies_ms;
    for (int i = -5; i < scrapes; ++i) { // the first five warm up
        const auto start = Clock::now();
        const std::string answer = scrape(exporter.port());
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
        const auto body = answer.find("\r\n\r\n");
        // rfind with position 0 tests only the start of the answer. The empty string of a failed
        // connection is caught here too.
        if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) {
            std::fprintf(stderr, "scrape failed: %s\n", answer.substr(0, answer.find("\r\n")).c_str());
            return 1;
        }
        // Takes off the headers and the four bytes of the blank line: 1104 bytes with the
        // separator at 100 leave a body of 1000. The last round's size is the one printed.
        bytes = answer.size() - body - 4;
        if (i >= 0)
            latencies_ms.push_back(elapsed.count());
    }

    std::vector<double> collect_ms;
    // The same text built without HTTP, for comparison with the scrape figures. It runs after the
    // scrapes, so it has no warm-up rounds of its own.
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
