// Disk taken by the log file target of the real watchdog binary while a child writes lines as
// fast as it can:
//   log_disk_bench [seconds (60)] [max_size (1M)]
// Samples the size of the log directory every 250 ms and prints its median and largest value
// against the bound of nine times max_size, and the number of parts cut.
// The watchdog holds a machine-wide single-instance lock: run nothing else that starts it.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QProcess>

namespace {

namespace fs = std::filesystem;

// Lets a child flood the watchdog's log and checks that the directory stays within its bound. main
// samples size_of until the time is up or the watchdog ends, stops the watchdog, and only then
// reads part numbers and the final size, before deleting everything. The logs have a subdirectory
// of their own so that the configuration file is not counted. Exit status 0 means the bound held,
// 2 that it was exceeded, and 1 that the run failed.
std::uintmax_t size_of(const fs::path& directory)
{
    std::uintmax_t total = 0;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from `error` because a file may be renamed or deleted between listing and
        // measuring; it is then left out and the walk goes on.
        std::error_code size_error;
        const auto size = fs::file_size(it->path(), size_error);
        if (!size_error)
            total += size;
    }
    return total;
}

// A K, M or G suffix, in either case, multiplies by a power of 1024: "1M" becomes 1 x 1048576.
// Without a suffix the number is in bytes. std::stoull throws if no digits are left, as for "M"
// alone.
std::uintmax_t parse_size(std::string text)
{
    std::uintmax_t unit = 1;
    switch (text.empty() ? '\0' : text.back()) {
    case 'K':
    case 'k':
        unit = 1u << 10;
        break;
    case 'M':
    case 'm':
        unit = 1u << 20;
        break;
    case 'G':
    case 'g':
        unit = 1u << 30;
        break;
    default:
        break;
    }
    if (unit != 1)
        text.pop_back();
    return std::stoull(text) * unit;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    // The text itself goes into the configuration, while the parsed value serves the bound below,
    // so both must mean the same size.
    const std::string max_size_text = argc > 2 ? argv[2] : "1M";
    const std::uintmax_t max_size = parse_size(max_size_text);

    char pattern[] = "/tmp/wdlogbench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path dir(pattern);
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    // `yes` repeats its argument without end, here as lines of 200 characters plus the line feed.
    const std::string config = "options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n"
                               "  log_target: file://" + (logs / "wd.log").string() + "?max_size=" + max_size_text +
                               "\nprocesses:\n  - name: flood\n    program: /usr/bin/yes\n    arguments: " +
                               std::string(200, 'y') + "\n    autostart_delay: 0\n";
    std::ofstream(dir / "wdconf.yaml") << config;

    QProcess watchdog;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    watchdog.setProcessEnvironment(environment);
    watchdog.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    watchdog.start(WD_BINARY, {"-c", QString::fromStdString((dir / "wdconf.yaml").string())});
    if (!watchdog.waitForStarted(10000))
        return 1;

    std::vector<std::uintmax_t> samples;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until && watchdog.state() == QProcess::Running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        samples.push_back(size_of(logs));
    }
    // Noted before SIGTERM is sent, since afterwards a stopped watchdog would look like one that
    // ended early.
    const bool ran = watchdog.state() == QProcess::Running;
    ::kill(static_cast<pid_t>(watchdog.processId()), SIGTERM);
    watchdog.waitForFinished(60000);

    int last_part = 0;
    // Captures the six-digit part number, so a name ending in .000042 gives 42. Taking the highest
    // number instead of counting files includes parts that are no longer there.
    const std::regex part(R"(wd\.log\.\d{4}-\d\d-\d\d\.(\d{6}))");
    for (const auto& entry : fs::directory_iterator(logs)) {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, match, part))
            last_part = std::max(last_part, std::stoi(match[1]));
    }
    const std::uintmax_t final_size = size_of(logs);
    fs::remove_all(dir);
    // This check also protects the median and the maximum below, which need at least one sample.
    if (!ran || samples.empty()) {
        std::fprintf(stderr, "the watchdog ended early\n");
        return 1;
    }
    std::sort(samples.begin(), samples.end());
    const double mib = 1 << 20;
    std::printf("log directory over %d s, max_size %s: median %.2f MiB, largest %.2f MiB, at the end %.2f MiB; "
                "bound 9 x max_size = %.2f MiB (largest/bound %.3f)\n",
                seconds, max_size_text.c_str(), samples[samples.size() / 2] / mib, samples.back() / mib,
                final_size / mib, 9 * max_size / mib, static_cast<double>(samples.back()) / (9.0 * max_size));
    std::printf("parts cut: %d, about %.1f MiB/s logged\n", last_part,
                static_cast<double>(last_part) * max_size / mib / seconds);
    // Allows 4096 bytes over max_size for each of nine files: with 1M, 9 x 1052672 = 9474048
    // bytes. The printed ratio uses the plain bound, so it can reach about 1.004 while the run
    // still succeeds.
    return samples.back() <= 9 * (max_size + 4096) ? 0 : 2;
}
