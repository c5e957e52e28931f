// Per-line cost of logging to a file target with the window feed and the history attached:
//   log_bench [lines per batch] [batches]
// Prints the median over the batches of the mean time per line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include "log/logger_proxy.h"
#include "log/logging.h"

namespace {

// Times batches of formatted log calls on one logger and reports the median of the batch means, so
// that a few slow batches hardly move the result. main runs it twice: first with no slot connected
// to new_line_added, then with one that only adds up line lengths, so the two figures differ by
// the cost of a receiver. The order matters, as the slot stays connected.
double median_ns_per_line(spdlog::logger& logger, int lines, int batches)
{
    std::vector<double> per_line;
    per_line.reserve(static_cast<std::size_t>(batches));
    for (int batch = -1; batch < batches; ++batch) { // batch -1 warms up
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < lines; ++i)
            logger.info("Process player output: frame {} decoded in {} ms, queue depth {}", i, 16, batch);
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        if (batch >= 0)
            per_line.push_back(elapsed.count() / lines);
    }
    std::sort(per_line.begin(), per_line.end());
    // With the default 51 batches this is index 25, the exact middle.
    return per_line[per_line.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0 and is raised to 1, which keeps the division and the
    // median's index valid.
    const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int batches = argc > 2 ? std::max(1, std::atoi(argv[2])) : 51;

    std::string pattern = (std::filesystem::temp_directory_path() / "log_bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    // Copied only now, because mkdtemp has just filled in the real name.
    const std::filesystem::path dir = pattern;
    const auto file = dir / "bench.log";

    LoggerProxy* proxy = logging::init("file://" + file.string(), 2000, false);
    auto logger = logging::get_logger("bench");

    const double without_feed = median_ns_per_line(*logger, lines, batches);

    qsizetype received = 0;
    QObject::connect(proxy, &LoggerProxy::new_line_added, [&received](const QString& line) { received += line.size(); });
    const double with_feed = median_ns_per_line(*logger, lines, batches);

    std::printf("log_bench: %d batches of %d lines, file target + window feed + history (2000)\n", batches, lines);
    std::printf("median per-line cost, feed without receiver: %.0f ns\n", without_feed);
    std::printf("median per-line cost, feed with a receiver:  %.0f ns\n", with_feed);

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // If the receiver got nothing, the second figure did not measure delivery, so the run counts
    // as failed.
    return received > 0 ? 0 : 1;
}
