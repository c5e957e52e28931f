// Supervision figures, measured on the real watchdog binary with a file log target:
//   supervision_bench [channel|capture|respawn|footprint]...   (all without arguments)
// capture:   one child writes 1,000,000 lines of 100 bytes as fast as it can; lines/s, the
//            watchdog's CPU seconds, and a check that every line arrived whole and in order.
// respawn:   a child that runs 2.5 s and ends, respawn_delay 1 (slower than the crash-loop guard's
//            floor); median time from one child's last line to the next child's first, minus 1 s.
// footprint: RSS of the watchdog with 20 and 200 sleeping children, its CPU over 60 idle s and the
//            times each of its threads was put on a processor meanwhile (wake-ups).
// channel:   in-process, the capture's own share per line: the same output in pipe-sized reads
//            through the line assembly into a logger whose sink drops every record.
// The watchdog holds a machine-wide single-instance lock: run nothing else that starts it.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "supervision/output_channel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr long CAPTURE_LINES = 1000000;
// The newline is counted, so a logged payload has 99 bytes.
constexpr long CAPTURE_LINE_BYTES = 100;
// The number of gaps between runs, which takes one run more of the child.
constexpr int RESPAWNS = 20;
constexpr auto IDLE_TIME = 60s;

// Reads to the end of the stream without asking for a size, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Opening at the end makes tellg the file size: with 200000 bytes, reading starts at 134464. A
// missing file gives -1, which the two max calls turn into an empty text. The first line of the
// result may be cut.
std::string read_tail(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    const std::streamoff from = std::max<std::streamoff>(0, size - 65536);
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(0, size - from)), '\0');
    in.seekg(from);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// Counts matches that do not overlap. `what` must not be empty, or the search would never move on.
std::size_t count_of(std::string_view text, std::string_view what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// The watchdog with a configuration of its own in `dir`; standard error goes to a file.
class Watchdog {
public:
    // `processes` is the YAML list as process_entry builds it. The constructor returns once the
    // watchdog has stayed up for a second, which does not yet mean that its children run; wait_for
    // is there for that.
    Watchdog(const fs::path& dir, const std::string& processes) : _log(dir / "wd.log")
    {
        const fs::path config = dir / "wdconf.yaml";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the watchdog starts.
        std::ofstream(config) << "options:\n  log_target: file://" << _log.string()
                              << "\n  quit_key:\n  show_key:\n  hide_key:\nprocesses:\n"
                              << processes;
        const std::string stderr_path = (dir / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is opened in the child and truncated at each start, so after several attempts
        // it holds the output of the last one.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // The bench's two values replace inherited ones, which the loop leaves out so that no name
        // occurs twice. The compared lengths 16 and 25 include the "=", so a longer name such as
        // QT_QPA_PLATFORM_PLUGIN_PATH is still passed on.
        std::vector<std::string> env_strings{"QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0)
                env_strings.emplace_back(*e);
        // Points into env_strings, which must not change from here until the last posix_spawn.
        std::vector<char*> env;
        for (auto& s : env_strings)
            env.push_back(s.data());
        env.push_back(nullptr);
        // $WD_BINARY runs another build of the watchdog, e.g. to compare with an earlier one.
        const char* other_binary = std::getenv("WD_BINARY");
        // An empty variable counts as unset. Binary and arguments are std::string objects because
        // argv needs writable characters.
        std::string binary = other_binary && *other_binary ? other_binary : WD_BINARY;
        std::string option = "-c";
        std::string config_text = config.string();
        char* argv[] = {binary.data(), option.data(), config_text.data(), nullptr};
        // Another instance (of someone else) holds the lock: wait for it to end.
        for (int attempt = 0;; ++attempt) {
            if (posix_spawn(&_pid, binary.c_str(), &actions, nullptr, argv, env.data()) != 0) {
                std::perror("posix_spawn");
                std::exit(1);
            }
            std::this_thread::sleep_for(1s);
            int status = 0;
            // With WNOHANG, waitpid gives 0 while the watchdog runs, and that counts as started.
            if (::waitpid(_pid, &status, WNOHANG) != _pid)
                break;
            // Only exit status 255 is taken for a held lock and tried again; any other end stops
            // the bench. Attempts 0 to 100 make 101 starts, about five minutes with the pauses.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 255 || attempt == 100) {
                std::fprintf(stderr, "the watchdog ended at start with status %d\n", status);
                std::exit(1);
            }
            std::fprintf(stderr, "another watchdog instance runs; waiting\n");
            std::this_thread::sleep_for(2s);
        }
        posix_spawn_file_actions_destroy(&actions);
        _stderr = dir / "stderr.txt";
    }

    ~Watchdog()
    {
        // stop sets _pid to -1, so a watchdog that was stopped by hand is not signalled a second
        // time.
        if (_pid > 0)
            stop();
    }

    // Waits until the log holds `count` lines with `text` (only its last 64 KiB are looked at with
    // `tail_only`, so that the bench does not compete with the watchdog); exits on timeout.
    std::string wait_for(std::string_view text, std::size_t count, std::chrono::seconds timeout, bool tail_only = false)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The returned text is what was searched: the whole log, or just its tail with
            // `tail_only`. In that case all `count` matches must fit into the last 64 KiB.
            std::string log = tail_only ? read_tail(_log) : read_text(_log);
            if (count_of(log, text) >= count)
                return log;
            int status = 0;
            // The log is looked at first, so a watchdog that wrote the awaited lines and then
            // ended still counts as a success.
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(_pid, &status, WNOHANG) == _pid) {
                std::fprintf(stderr, "gave up waiting for %zu x \"%.*s\"\n%s\n", count, static_cast<int>(text.size()),
                             text.data(), read_text(_stderr).c_str());
                std::exit(1);
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // utime + stime of the watchdog itself, in seconds.
    double cpu_seconds() const
    {
        const std::string stat = read_text("/proc/" + std::to_string(_pid) + "/stat");
        // The command name in parentheses may itself hold blanks or brackets, so the split starts
        // after the last ")". The first field read is then number 3 of the line.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        // Fields 14 and 15 are the watchdog's own user and system ticks; those of its children
        // come later and are not added. At 100 ticks per second, 1234 ticks are 12.34 s.
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stol(field);
        return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // Per thread (name and id): how often it has been put on a processor so far.
    std::vector<std::pair<std::string, long long>> thread_runs() const
    {
        std::vector<std::pair<std::string, long long>> runs;
        const fs::path tasks = "/proc/" + std::to_string(_pid) + "/task";
        // With an error code the iterator does not throw if the process has gone; the loop then
        // has nothing to visit.
        std::error_code error;
        for (const auto& task : fs::directory_iterator(tasks, error)) {
            std::string comm = read_text(task.path() / "comm");
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            std::istringstream schedstat(read_text(task.path() / "schedstat"));
            long long on_cpu = 0, waited = 0, slices = 0;
            // The third number is the count of time slices. A thread that ends between the listing
            // and this read gives no numbers and is left out. The id in the key keeps threads of
            // the same name apart.
            if (schedstat >> on_cpu >> waited >> slices)
                runs.emplace_back(comm + "/" + task.path().filename().string(), slices);
        }
        return runs;
    }

    double rss_mib() const
    {
        std::istringstream status(read_text("/proc/" + std::to_string(_pid) + "/status"));
        // stod skips the blanks and stops at the unit, so 20480 kB gives 20 MiB.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stod(line.substr(6)) / 1024.0;
        return 0;
    }

    // SIGTERM, then the seconds until it has ended; the watchdog's exit status must be 0.
    double stop()
    {
        const auto start = std::chrono::steady_clock::now();
        ::kill(_pid, SIGTERM);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        // From here on the object has no process, so CPU, memory and thread figures must be read
        // before stop. A bad exit status is only reported, and the bench goes on.
        _pid = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "watchdog ended with status %d\n", status);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    const fs::path& log() const { return _log; }

private:
    fs::path _log;
    fs::path _stderr;
    pid_t _pid = -1;
};

// `arguments` goes into single quotes in YAML, so it must not contain one. `more` takes whole
// lines, indented by four blanks and each ending in a newline.
std::string process_entry(const std::string& name, const std::string& arguments, const std::string& more = {})
{
    return "  - name: " + name + "\n    program: " + BENCH_CHILD + "\n    arguments: '" + arguments +
           "'\n    autostart_delay: 0\n" + more;
}

// Milliseconds of the day from a line's "[YYYY-MM-DD HH:MM:SS,mmm]".
std::optional<double> line_time_ms(std::string_view line)
{
    if (line.size() < 25 || line[0] != '[')
        return std::nullopt;
    // The value stays 0 where there are no digits, so a damaged time gives a wrong number, not an
    // error.
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        std::from_chars(line.data() + at, line.data() + at + length, value);
        return value;
    };
    // 10:02:03,004 gives ((10 * 60 + 2) * 60 + 3) * 1000 + 4 = 36123004. The date is not read, so
    // two results can be compared only within one day.
    return ((number(12, 2) * 60.0 + number(15, 2)) * 60.0 + number(18, 2)) * 1000.0 + number(21, 3);
}

void capture(const fs::path& dir)
{
    Watchdog watchdog(dir, process_entry("bench", "flood " + std::to_string(CAPTURE_LINES) + " " +
                                                      std::to_string(CAPTURE_LINE_BYTES),
                                         "    respawn_delay:\n"));
    // The log grows beyond 100 MB, so only its tail is read at each poll; the exit message comes
    // after the child's run and is found there.
    watchdog.wait_for("Process bench exited with code 0", 1, 600s, true);
    // Has to come before stop, while the process still has its entry under /proc.
    const double cpu = watchdog.cpu_seconds();
    watchdog.stop();

    // Every line whole and in order: "<9-digit number> " then 'x' up to 99 bytes.
    const std::string log = read_text(watchdog.log());
    // Lines without this marker, such as the watchdog's own messages, are skipped and do not move
    // the expected number.
    const std::string_view marker = "] INFO [APP] (bench/stdout): ";
    long expected = 0;
    long bad = 0;
    std::optional<double> first_ms;
    double last_ms = 0;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        const std::string_view line(log.data() + pos, end - pos);
        pos = end + 1;
        const auto at = line.find(marker);
        if (at == std::string_view::npos)
            continue;
        const std::string_view payload = line.substr(at + marker.size());
        // Stays -1 if the payload does not begin with digits, which never equals an expected
        // number.
        long number = -1;
        std::from_chars(payload.data(), payload.data() + std::min<std::size_t>(9, payload.size()), number);
        // Nine digits, a blank and 89 x make the 99 bytes. The size is tested first, so payload[9]
        // is not reached on a short line; two lines merged into one fail by their length.
        const bool whole = payload.size() == CAPTURE_LINE_BYTES - 1 && payload[9] == ' ' &&
                           payload.find_first_not_of('x', 10) == std::string_view::npos;
        if (!whole || number != expected)
            ++bad;
        ++expected;
        if (const auto ms = line_time_ms(line)) {
            if (!first_ms)
                first_ms = ms;
            last_ms = *ms;
        }
    }
    // The floor of a millisecond keeps the rate finite if no line, or only one moment, was found.
    const double seconds = std::max(0.001, (last_ms - first_ms.value_or(last_ms)) / 1000.0);
    std::printf("capture: %ld lines of %ld bytes through the file log target\n", CAPTURE_LINES, CAPTURE_LINE_BYTES);
    std::printf("  lines logged: %ld, malformed or out of order: %ld, expected: %ld -> %s\n", expected, bad,
                CAPTURE_LINES, expected == CAPTURE_LINES && bad == 0 ? "every line intact" : "LINES LOST OR MERGED");
    std::printf("  first to last captured line: %.3f s -> %.0f lines/s\n", seconds, static_cast<double>(expected) / seconds);
    std::printf("  watchdog CPU (user+system) for the whole run: %.2f s\n", cpu);
}

void respawn(const fs::path& dir)
{
    Watchdog watchdog(dir, process_entry("blink", "stamp sleep 2500 stamp", "    respawn_delay: 1\n"));
    // Each run prints two stamps, so 20 gaps need 21 runs and 42 stamps. That takes at least 21 *
    // 2.5 + 20 = 72.5 s, well below the timeout. The whole log is searched, as all the stamps are
    // needed.
    const std::string log = watchdog.wait_for("(blink/stdout): stamp ", 2 * (RESPAWNS + 1), 240s);
    watchdog.stop();
    std::vector<long long> stamps;
    const std::string_view marker = "(blink/stdout): stamp ";
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        stamps.push_back(std::atoll(log.c_str() + at + marker.size()));
    // The stamps are in nanoseconds. An end at 5,000,000,000 and a next start at 6,012,000,000 are
    // 1012 ms apart, which leaves 12 ms beyond the configured second.
    std::vector<double> overhead_ms;
    // Stamps come in pairs (start, end): from each end to the next start.
    for (std::size_t i = 2; i < stamps.size() && overhead_ms.size() < RESPAWNS; i += 2)
        overhead_ms.push_back(static_cast<double>(stamps[i] - stamps[i - 1]) / 1e6 - 1000.0);
    std::sort(overhead_ms.begin(), overhead_ms.end());
    std::printf("respawn: child runs 2.5 s, respawn_delay 1; end to next start minus 1 s over %zu respawns\n",
                overhead_ms.size());
    std::printf("  median %.2f ms, min %.2f ms, max %.2f ms\n", overhead_ms[overhead_ms.size() / 2],
                overhead_ms.front(), overhead_ms.back());
}

void footprint(const fs::path& dir, int children)
{
    std::string processes;
    for (int i = 0; i < children; ++i)
        processes += process_entry("sleeper" + std::to_string(i), "wait");
    Watchdog watchdog(dir, processes);
    // One such line is awaited per child, so the measurement starts only when all of them run; the
    // pause after it lets the work of starting settle.
    watchdog.wait_for("changed state STARTING -> RUNNING", static_cast<std::size_t>(children), 120s);
    std::this_thread::sleep_for(2s);
    // All figures are taken before stop. The CPU and thread readings are paired around the same
    // sleep, so their differences cover the idle time and hardly anything else.
    const double rss = watchdog.rss_mib();
    const double cpu_before = watchdog.cpu_seconds();
    const auto runs_before = watchdog.thread_runs();
    std::this_thread::sleep_for(IDLE_TIME);
    const double idle_cpu = watchdog.cpu_seconds() - cpu_before;
    const auto runs_after = watchdog.thread_runs();
    const double stop_seconds = watchdog.stop();
    std::printf("footprint: %d sleeping children: RSS %.1f MiB, CPU over %lld idle s: %.2f s, SIGTERM to exit %.2f s\n",
                children, rss, static_cast<long long>(IDLE_TIME.count()), idle_cpu, stop_seconds);
    long long total = 0;
    std::string per_thread;
    for (const auto& [name, after] : runs_after) {
        // A thread that started during the idle time has no earlier count, so all its runs are
        // included. One that ended meanwhile is missing from runs_after and adds nothing.
        long long before = 0;
        for (const auto& [earlier_name, count] : runs_before)
            if (earlier_name == name)
                before = count;
        const long long woken = after - before;
        total += woken;
        if (woken > 0)
            per_thread += " " + name + "=" + std::to_string(woken);
    }
    std::printf("  wake-ups over the idle time: %lld (%s )\n", total, per_thread.empty() ? " none" : per_thread.c_str());
}

void channel()
{
    std::string output;
    // The whole output, 100 MB, is built before the clock starts, so making the lines is not
    // measured.
    output.reserve(static_cast<std::size_t>(CAPTURE_LINES * CAPTURE_LINE_BYTES));
    std::string line(static_cast<std::size_t>(CAPTURE_LINE_BYTES), 'x');
    line.back() = '\n';
    for (long i = 0; i < CAPTURE_LINES; ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%09ld ", i);
        // Copies the nine digits and the blank but not the terminating zero, so the x filling and
        // the newline stay in place.
        std::memcpy(line.data(), number, 10);
        output += line;
    }
    // The single-threaded sink takes no real mutex, so locking in the sink stays out of the
    // figure.
    auto sink = std::make_shared<spdlog::sinks::null_sink_st>();
    OutputChannel channel("bench", "stdout", std::make_shared<spdlog::logger>("bench", sink));
    std::vector<double> per_line_ns;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        // 65536 is no multiple of the line length: the first read ends 36 bytes into its 656th
        // line. The channel thus has to join lines across reads, as it would with a pipe.
        for (std::size_t at = 0; at < output.size(); at += 65536)
            channel.log_data(std::string_view(output).substr(at, 65536));
        // Inside the timed part, so that what the channel still holds back is paid for in its own
        // round.
        channel.flush();
        per_line_ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                              CAPTURE_LINES);
    }
    std::sort(per_line_ns.begin(), per_line_ns.end());
    std::printf("channel: line assembly and message building of %ld lines in 64 KiB reads: median %.0f ns per line\n",
                CAPTURE_LINES, per_line_ns[per_line_ns.size() / 2]);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> parts(argv + 1, argv + argc);
    if (parts.empty())
        parts = {"channel", "capture", "respawn", "footprint"};
    for (const auto& part : parts) {
        // mkdtemp writes the final name over the X characters, hence a string that can be changed.
        // Each part gets a fresh directory.
        std::string pattern = (fs::temp_directory_path() / "supervision_bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        const fs::path dir = pattern;
        if (part == "channel") {
            channel();
        } else if (part == "capture") {
            capture(dir);
        } else if (part == "respawn") {
            respawn(dir);
        } else if (part == "footprint") {
            footprint(dir, 20);
            // The second run counts state changes in a log of the same name, so the 20 lines of
            // the first must be gone before it starts.
            fs::remove_all(dir);
            fs::create_directories(dir);
            footprint(dir, 200);
        } else {
            // A name is checked only when its turn comes, so the parts before it have already run
            // and printed their figures.
            std::fprintf(stderr, "unknown part %s (channel, capture, respawn, footprint)\n", part.c_str());
            return 2;
        }
        // Shows the figures of a part before the next long one starts, even if the output goes to
        // a file or a pipe.
        std::fflush(stdout);
        fs::remove_all(dir);
    }
    return 0;
}
