// HTTP API throughput on the real binary: wrk on GET /api/v1/processes with 20 supervised
// processes and on GET /api/v1/health; requests per second, latency percentiles and the
// watchdog's resident memory during each run.
//   http_bench [seconds per run] [connections]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "bench_support.h"

namespace {

// Readiness probe for main: a one-second wrk run on a single connection. Requiring the result line
// as well as exit code 0 rules out a wrk that never started, since that leaves no output.
bool answers(int port)
{
    QProcess probe;
    probe.start("wrk", {"-t1", "-c1", "-d1s", "http://127.0.0.1:" + QString::number(port) + "/api/v1/health"});
    probe.waitForFinished(5000);
    return probe.exitCode() == 0 && probe.readAllStandardOutput().contains("Requests/sec");
}

// Needs at least 4 connections, because wrk refuses fewer connections than threads. The pid must
// be that of the running watchdog, whose memory is sampled while wrk works.
void run_wrk(const QString& label, int port, const QString& path, int seconds, int connections, qint64 pid)
{
    QProcess wrk;
    wrk.start("wrk", {"-t4", "-c" + QString::number(connections), "-d" + QString::number(seconds) + "s", "--latency",
                      "http://127.0.0.1:" + QString::number(port) + path});
    long rss_max = 0;
    const long rss_before = proc_status_kib(pid, "VmRSS");
    // The wait doubles as the sampling timer: it returns false after 200 ms with wrk still
    // running, so a 10 s run gives about 50 samples. A peak between two samples is not seen.
    while (!wrk.waitForFinished(200))
        rss_max = std::max(rss_max, proc_status_kib(pid, "VmRSS"));
    const QString out = QString::fromUtf8(wrk.readAllStandardOutput());
    // Gives the first group of the pattern as text, with wrk's own unit, or "?" without a match.
    // (?m) lets ^ match at every line start, so a line "  50%  635.91us" yields "635.91us".
    const auto capture = [&out](const QString& pattern) {
        const auto match = QRegularExpression(pattern).match(out);
        return match.hasMatch() ? match.captured(1) : QString("?");
    };
    // wrk prints the non-2xx line only when there were such responses, so a "?" there is turned
    // into 0.
    std::printf("%-28s %10s req/s   p50 %8s   p90 %8s   p99 %8s   errors %s   RSS %ld KiB before, %ld KiB max\n",
                label.toUtf8().constData(), capture(R"(Requests/sec:\s+([\d.]+))").toUtf8().constData(),
                capture(R"((?m)^\s+50%\s+(\S+))").toUtf8().constData(),
                capture(R"((?m)^\s+90%\s+(\S+))").toUtf8().constData(),
                capture(R"((?m)^\s+99%\s+(\S+))").toUtf8().constData(),
                capture(R"(Non-2xx or 3xx responses:\s+(\d+))").replace("?", "0").toUtf8().constData(), rss_before,
                rss_max);
    // Shows each result as soon as its run ends, even when stdout is a pipe and therefore block
    // buffered.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 64;

    // Declared before the watchdog, so it is destroyed after it: the directory with the
    // configuration and log goes only once the process object is gone.
    QTemporaryDir dir;
    const int port = free_port();
    std::string config = "options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n"
                         "remote_endpoints:\n  http_port: " + std::to_string(port) +
                         "\n  command_server_port: " + std::to_string(free_port()) +
                         "\n  prometheus_port: " + std::to_string(free_port()) + "\nprocesses:\n";
    for (int i = 0; i < 20; ++i)
        config += "  - name: player" + std::to_string(i) +
                  "\n    program: /bin/sleep\n    arguments: '100000'\n    autostart_delay: 0\n"
                  "    meta:\n      room: 'R" + std::to_string(i) + "'\n";
    const QString config_path = dir.filePath("wdconf.yaml");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // watchdog is started on it.
    std::ofstream(config_path.toStdString()) << config;

    QProcess watchdog;
    watchdog.setProcessEnvironment(headless_environment());
    // Neither output stream needs reading here: stdout passes through to the benchmark's own and
    // stderr goes to a file, so no pipe can fill up and block the watchdog.
    watchdog.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    watchdog.setStandardErrorFile(dir.filePath("watchdog.log"));
    // WD_BINARY in the environment runs another build, an earlier one for instance.
    const char* binary = std::getenv("WD_BINARY");
    // An empty variable counts as unset; the macro of the same name then supplies the path fixed
    // at build time.
    if (!binary || !*binary)
        binary = WD_BINARY;
    watchdog.start(binary, {"-c", config_path});
    if (!watchdog.waitForStarted()) {
        std::fprintf(stderr, "cannot start %s\n", binary);
        return 1;
    }
    bool up = false;
    // Stops at the first successful probe. The pauses alone allow 10 s (100 times 100 ms), and the
    // time spent in the probes comes on top.
    for (int i = 0; i < 100 && !up && watchdog.state() == QProcess::Running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        up = answers(port);
    }
    if (!up) {
        std::fprintf(stderr, "the watchdog did not answer (another instance running?)\n");
        return 1;
    }
    // Let the children start, so that the statuses are those of running processes.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::printf("wrk, 4 threads, %d connections, %d s per run, loopback\n", connections, seconds);
    // Both runs use the same watchdog process, so the "before" figure of the second includes
    // whatever memory the first left resident.
    run_wrk("GET /api/v1/processes (20)", port, "/api/v1/processes", seconds, connections, watchdog.processId());
    run_wrk("GET /api/v1/health", port, "/api/v1/health", seconds, connections, watchdog.processId());

    // Asks for an orderly end and allows 20 s for it; a process still running after that is killed
    // by the QProcess destructor.
    watchdog.terminate();
    watchdog.waitForFinished(20000);
    return 0;
}
