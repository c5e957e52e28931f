// Memory taken by parallel reads of a large log history, on the real binary: the history is filled
// with 64 KiB lines, then several clients read GET /api/v1/logs (or /logs.txt) at once; the
// watchdog's peak resident memory over the reads is set against its memory before them.
//   log_read_bench [readers] [repetitions] [binary]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "bench_support.h"

namespace {

constexpr int LINES = 2000;
constexpr int LINE_BYTES = 64 * 1024;

// Starts the peak (VmHWM) afresh from the current resident size.
void reset_peak(qint64 pid)
{
    // The temporary stream is closed at the end of the statement, so the reset has been written
    // before the caller reads VmRSS.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// One GET; the whole answer is read and dropped. Returns the bytes received.
std::size_t fetch(int port, const std::string& target, std::string* head = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    // A name the watchdog knows as its own: any other is refused.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) < 0) {
        ::close(fd);
        return 0;
    }
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        if (head && head->size() < 4096)
            head->append(buffer.data(), static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

// The history's running total, from an answer that holds no lines.
long log_total(int port)
{
    std::string head;
    fetch(port, "/api/v1/logs?from_timestamp=99999999999999", &head);
    const auto at = head.find("X-Log-Total: ");
    // 13 is the length of "X-Log-Total: ". The result is -1 both when the header is missing and
    // when there was no answer.
    return at == std::string::npos ? -1 : std::strtol(head.c_str() + at + 13, nullptr, 10);
}

// Whether the writer's last line has reached the log: from the history's running total, or, from a
// watchdog that does not send it, from its standard error.
bool history_filled(int port, const QString& stderr_path)
{
    if (const long total = log_total(port); total >= 0)
        return total >= LINES;
    QFile file(stderr_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < LINE_BYTES)
        return false;
    // The number stands at the start of a line longer than LINE_BYTES, so a window of one line
    // length could miss it. The "x" after the number is the first byte of the line's filling.
    file.seek(file.size() - 2 * LINE_BYTES);
    return file.read(2 * LINE_BYTES).contains("(writer/stdout): " + QByteArray::number(LINES - 1) + "x");
}

// Takes a copy, since it sorts. Needs at least one value; with an even count it gives the upper of
// the two middle ones, index 2 of 4.
long median(std::vector<long> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int readers = argc > 1 ? std::atoi(argv[1]) : 4;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const QString binary = argc > 3 ? QString(argv[3]) : QString(WD_BINARY);

    QTemporaryDir dir;
    const int port = free_port();
    const QString config = QString(R"(options:
  max_history: %1
  quit_key: null
  show_key: null
  hide_key: null
remote_endpoints:
  http_port: %2
  command_server_port: %3
  prometheus_port: %4
  allow_shutdown: false
processes:
  - name: writer
    program: /bin/sh
    arguments: "-c 's=$(head -c %5 /dev/zero | tr \"\\\\0\" x); i=0; while [ $i -lt %1 ]; do echo \"$i$s\"; i=$((i+1)); done; exec sleep 600'"
    autostart_delay: 0
)")
                               .arg(LINES)
                               .arg(port)
                               .arg(free_port())
                               .arg(free_port())
                               .arg(LINE_BYTES);
    QFile file(dir.filePath("wdconf.yaml"));
    file.open(QIODevice::WriteOnly);
    file.write(config.toUtf8());
    file.close();

    QProcess watchdog;
    watchdog.setProcessEnvironment(headless_environment());
    watchdog.setStandardErrorFile(dir.filePath("stderr.log"));
    watchdog.start(binary, {"-c", file.fileName()});
    if (!watchdog.waitForStarted()) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(binary));
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool filled = false;
    while (!(filled = history_filled(port, dir.filePath("stderr.log"))) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!filled) {
        std::fprintf(stderr, "the history did not fill, see %s\n", qPrintable(dir.filePath("stderr.log")));
        dir.setAutoRemove(false);
        watchdog.kill();
        watchdog.waitForFinished();
        return 1;
    }
    const qint64 pid = watchdog.processId();
    const std::size_t body = fetch(port, "/api/v1/logs");
    // The capture may keep less of each line than was written.
    std::printf("history: %d lines written of %d KiB (%.1f KiB kept), /api/v1/logs answer %.1f MiB, %d readers at "
                "once, %d runs\n",
                LINES, LINE_BYTES / 1024, static_cast<double>(body) / LINES / 1024,
                static_cast<double>(body) / (1024 * 1024), readers, repetitions);

    for (const char* target : {"/api/v1/logs", "/api/v1/logs.txt"}) {
        // A watchdog without the download.
        if (std::string(target) == "/api/v1/logs.txt" && log_total(port) < 0)
            continue;
        std::vector<long> before;
        std::vector<long> extra;
        for (int run = 0; run < repetitions; ++run) {
            reset_peak(pid);
            const long rss = proc_status_kib(pid, "VmRSS");
            std::vector<std::thread> threads;
            for (int i = 0; i < readers; ++i)
                threads.emplace_back([port, target] { fetch(port, target); });
            for (auto& thread : threads)
                thread.join();
            before.push_back(rss);
            extra.push_back(proc_status_kib(pid, "VmHWM") - rss);
        }
        std::printf("%-18s RSS before %7ld KiB, peak during the reads +%7ld KiB (median), +%.2f copies of the answer\n",
                    target, median(before), median(extra),
                    static_cast<double>(median(extra)) * 1024 / static_cast<double>(body));
    }
    watchdog.terminate();
    watchdog.waitForFinished(10000);
    return 0;
}
