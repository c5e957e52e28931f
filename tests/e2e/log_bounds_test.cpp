// The log file target of the real binary under a program that writes as fast as it can, and on
// a disk that fills up and frees again.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>

#include "child_program.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "watchdog_environment.h"

namespace {

using namespace std::chrono_literals;

const std::regex LOG_LINE(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] (INFO|WARN|ERRO|DEBU) \[(OWD|APP)\] .*$)");
const std::regex LINE_START(R"(\] (INFO|WARN|ERRO|DEBU) \[(OWD|APP)\] )");

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The complete lines of `text` (a last line still being written is left out).
std::vector<std::string> complete_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Each line is one whole record: the line form, and no second record joined to it.
::testing::AssertionResult whole_records(const std::filesystem::path& file)
{
    for (const auto& line : complete_lines(slurp(file))) {
        const auto starts = std::distance(std::sregex_iterator(line.begin(), line.end(), LINE_START),
                                          std::sregex_iterator());
        if (!std::regex_match(line, LOG_LINE) || starts != 1)
            return ::testing::AssertionFailure() << file << ": " << line.substr(0, 300);
    }
    return ::testing::AssertionSuccess();
}

std::uintmax_t size_of_logs(const std::filesystem::path& directory)
{
    std::uintmax_t total = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().rfind("wd.log", 0) != 0)
            continue;
        std::error_code size_error;
        const auto size = std::filesystem::file_size(it->path(), size_error);
        if (!size_error)
            total += size;
    }
    return total;
}

class LogBounds : public ::testing::Test {
protected:
    // Headless, every hotkey off, ports of its own.
    std::string config(const std::string& log_target, const std::string& processes) const
    {
        return "options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n  log_target: " + log_target +
               "\nremote_endpoints:\n  command_server_port: " + std::to_string(free_port()) +
               "\n  http_port: " + std::to_string(free_port()) + "\n  prometheus_port: " +
               std::to_string(free_port()) + "\nprocesses:\n" + processes;
    }

    TempDir _dir;
};

// A program that writes as fast as it can cannot take more than about nine times the size
// limit of disk: the file and its eight parts.
TEST_F(LogBounds, AFloodingProgramKeepsTheLogDirectoryBounded)
{
    constexpr std::uintmax_t MAX_SIZE = 64 * 1024;
    const std::string line(200, 'y');
    const auto logs = _dir.path() / "logs";
    std::filesystem::create_directories(logs);
    const auto file = _dir.write("wdconf.yaml",
                                 config("file://" + (logs / "wd.log").string() + "?max_size=64K",
                                        "  - name: flood\n    program: /usr/bin/yes\n    arguments: " + line +
                                            "\n    autostart_delay: 0\n"));
    ChildProgram watchdog(watchdog_binary(), {"-c", QString::fromStdString(file.string())}, headless_environment(),
                          QString::fromStdString(_dir.path().string()));
    watchdog.start();

    // One record is at most a line of the flood with its prefix.
    const std::uintmax_t bound = 9 * (MAX_SIZE + 4096);
    std::uintmax_t largest = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && watchdog.running()) {
        largest = std::max(largest, size_of_logs(logs));
        watchdog.std_err();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(watchdog.running()) << watchdog.std_err().toStdString();
    watchdog.send_signal(SIGTERM);
    ASSERT_TRUE(watchdog.wait_finished(60s));
    EXPECT_EQ(watchdog.exit_code(), 0) << watchdog.std_err().toStdString();
    largest = std::max(largest, size_of_logs(logs));
    EXPECT_LE(largest, bound);

    // The file and the eight latest parts, each a run of whole records below the limit.
    const std::regex part_name(R"(wd\.log\.\d{4}-\d\d-\d\d\.(\d{6}))");
    std::vector<int> parts;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        std::smatch match;
        if (name != "wd.log") {
            ASSERT_TRUE(std::regex_match(name, match, part_name)) << name;
            parts.push_back(std::stoi(match[1]));
        }
        EXPECT_LE(std::filesystem::file_size(entry.path()), MAX_SIZE + 4096) << name;
        EXPECT_TRUE(whole_records(entry.path()));
    }
    ASSERT_EQ(parts.size(), 8u) << "too little was written to rotate nine times";
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts.back() - parts.front(), 7) << "the latest parts are kept";
    std::cout << "[ figures ] largest size of the log directory " << largest << " bytes (bound " << bound
              << "), " << parts.back() << " parts cut in 3 s\n";
}

// A full disk: the loss is told in one line, supervision goes on, no record is cut or joined
// to another, and logging resumes once there is room again. The disk is a small tmpfs mounted
// in a mount namespace of the watchdog's own, reached from here through /proc/<pid>/root.
TEST_F(LogBounds, AFullDiskLosesRecordsWholeAndLoggingResumesWhenThereIsRoom)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    if (QProcess::execute("unshare", {"-m", "true"}) != 0)
        GTEST_SKIP() << "no mount namespace can be made here";

    const auto logs = _dir.path() / "logs";
    const auto starts = _dir.path() / "starts";
    std::filesystem::create_directories(logs);
    const std::string padding(100, 'x');
    const std::string processes =
        "  - name: talker\n    program: /bin/sh\n    arguments: >-\n      -c 'i=0; while true; do i=$((i+1)); "
        "echo \"line $i " + padding + "\"; sleep 0.005; done'\n    autostart_delay: 0\n"
        "  - name: beat\n    program: /bin/sh\n    arguments: -c 'echo start >> " + starts.string() +
        "; sleep 0.3'\n    respawn_delay: 0\n    autostart_delay: 0\n";
    const auto config_file = _dir.write("wdconf.yaml", config("file://" + (logs / "wd.log").string(), processes));
    const QString script = QString::fromStdString(
        "mount -t tmpfs -o size=256k tmpfs '" + logs.string() + "' && head -c 160k /dev/zero > '" +
        (logs / "filler").string() + "' && exec '" + watchdog_binary().toStdString() + "' -c '" +
        config_file.string() + "'");
    ChildProgram watchdog("unshare", {"-m", "sh", "-c", script}, headless_environment(),
                          QString::fromStdString(_dir.path().string()));
    watchdog.start();

    const std::string lost = "Logging error: a record was lost for the log target: Cannot write to log file " +
                             (logs / "wd.log").string() + ": No space left on device";
    ASSERT_TRUE(watchdog.wait_for_stderr(QString::fromStdString(lost), 60s)) << watchdog.std_err().toStdString();
    const auto inside = std::filesystem::path("/proc") / std::to_string(watchdog.pid()) / "root" /
                        logs.relative_path();
    const auto log_file = inside / "wd.log";

    const auto count_starts = [&] {
        return std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(starts)),
                          std::istreambuf_iterator<char>(), '\n');
    };
    const auto wait_until = [&](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline || !watchdog.running())
                return false;
            watchdog.std_err();
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    const auto last_talker_line = [&] {
        const std::regex talker(R"(\(talker/stdout\): line (\d+) )");
        long last = 0;
        const std::string text = slurp(log_file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), talker); it != std::sregex_iterator(); ++it)
            last = std::max(last, std::stol((*it)[1]));
        return last;
    };

    // Supervision goes on while the disk is full.
    const auto starts_when_full = count_starts();
    EXPECT_TRUE(wait_until([&] { return count_starts() >= starts_when_full + 3; }));
    const long written_when_full = last_talker_line();

    std::filesystem::remove(inside / "filler");
    EXPECT_TRUE(wait_until([&] { return last_talker_line() > written_when_full + 20; }))
        << "logging did not resume";
    EXPECT_TRUE(whole_records(log_file));

    watchdog.send_signal(SIGTERM);
    ASSERT_TRUE(watchdog.wait_finished(60s));
    EXPECT_EQ(watchdog.exit_code(), 0);
    const std::string err = watchdog.std_err().toStdString();
    std::size_t reports = 0;
    for (auto at = err.find("Logging error"); at != std::string::npos; at = err.find("Logging error", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << err;
    EXPECT_EQ(err.find("  at "), std::string::npos) << "no trace: " << err;
}

} // namespace
