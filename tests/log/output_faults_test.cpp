// The log outputs when the system refuses writes: a full disk, a full non-blocking pipe.

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "log/formatter.h"
#include "log/root_sink.h"
#include "log/stderr_sink.h"
#include "log/weekly_file_sink.h"
#include "log/write_batch.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

spdlog::details::log_msg message(const std::string& text)
{
    return spdlog::details::log_msg("x", spdlog::level::info, text);
}

std::unique_ptr<spdlog::formatter> short_form()
{
    return std::make_unique<Formatter>(Formatter::Template::SYSLOG);
}

TEST(OutputFaults, AFailingOutputIsReportedInOneLineAtMostOnceAMinute)
{
    TempDir dir;
    // Full at the limit; the capture of standard error stays below it.
    const std::string full_x(64 * 1024 - 1, 'x');
    const std::string full_y(64 * 1024 - 1, 'y');
    const auto target_file = dir.write("wd.log", full_x + "\n");
    const auto other_file = dir.write("other.log", full_y + "\n");
    auto now = std::chrono::steady_clock::time_point{};
    RootSink root({{"log target", std::make_shared<WeeklyFileSink>(target_file, short_form())},
                   {"second output", std::make_shared<WeeklyFileSink>(other_file, short_form())}},
                  [&now] { return now; });
    const std::string reason = ": File too large\n";
    const auto lost = [&](const std::string& what, const std::filesystem::path& file) {
        return "Logging error: " + what + ": Cannot write to log file " + file.string() + reason;
    };

    std::string first;
    std::string within_the_minute;
    std::string after_it;
    {
        const FileSizeLimit full(64 * 1024);
        StderrCapture capture;
        for (int i = 0; i < 3; ++i)
            root.log(message("lost"));
        first = capture.stop();

        StderrCapture second;
        now += 59s;
        root.log(message("lost"));
        within_the_minute = second.stop();

        StderrCapture third;
        now += 2s;
        root.log(message("lost"));
        after_it = third.stop();
    }
    StderrCapture recovered;
    root.log(message("back"));
    EXPECT_EQ(recovered.stop(), "");

    EXPECT_EQ(first, lost("a record was lost for the log target", target_file) +
                         lost("a record was lost for the second output", other_file));
    EXPECT_EQ(within_the_minute, "");
    EXPECT_EQ(after_it, lost("4 records were lost for the log target since the last report", target_file) +
                            lost("4 records were lost for the second output since the last report", other_file));
    EXPECT_EQ(read_file(target_file), full_x + "\nINFO [OWD] back\n");
    EXPECT_EQ(read_file(other_file), full_y + "\nINFO [OWD] back\n");
}

// Records that wait in a batch and fail in one write are each counted as lost: the reports add up
// to the records that did not reach the output.
TEST(OutputFaults, TheReportsCountEveryRecordOfAFailedBatch)
{
    struct Case {
        const char* name;
        std::optional<rlim_t> room; // bytes free after the existing text; none: the output is /dev/full
        std::vector<int> batches;   // records per batch
        int kept;                   // records that reached the file
        const char* reason;
    };
    const std::string text(100, 'r');
    const std::size_t record_size = std::string("INFO [OWD] \n").size() + text.size();
    const std::vector<Case> cases = {
        {"a full file, one batch", 0, {3}, 0, "File too large"},
        {"a full file, batches beyond the buffer", 0, {1000, 1000, 1000}, 0, "File too large"},
        {"room for two records", 2 * record_size + 50, {5, 4}, 2, "File too large"},
        {"/dev/full", std::nullopt, {7, 700}, 0, "No space left on device"},
    };
    const std::regex report("Logging error: (?:a record was|(\\d+) records were) lost for the log target"
                            "(?: since the last report)?: (.*)");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The capture of standard error stays below the limit.
        const std::string existing(64 * 1024 - 1, 'x');
        const std::filesystem::path file = row.room ? dir.write("wd.log", existing + "\n") : "/dev/full";
        // Every report is due, so each failure tells its own count.
        auto now = std::chrono::steady_clock::time_point{};
        RootSink root({{"log target", std::make_shared<WeeklyFileSink>(file, short_form())}},
                      [&now] { return now += RootSink::REPORT_INTERVAL; });
        std::string reported;
        {
            std::optional<FileSizeLimit> full;
            if (row.room)
                full.emplace(existing.size() + 1 + *row.room);
            StderrCapture capture;
            for (const int records : row.batches) {
                const logging::WriteBatch batch;
                for (int i = 0; i < records; ++i)
                    root.log(message(text));
                root.flush();
            }
            reported = capture.stop();
        }

        int total = 0;
        for (const int records : row.batches)
            total += records;
        int lost = 0;
        std::istringstream lines(reported);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, report)) << line;
            EXPECT_EQ(match[2].str(), "Cannot write to log file " + file.string() + ": " + row.reason);
            lost += match[1].matched ? std::stoi(match[1].str()) : 1;
        }
        EXPECT_EQ(lost, total - row.kept);
        if (row.room) {
            std::string kept;
            for (int i = 0; i < row.kept; ++i)
                kept += "INFO [OWD] " + text + "\n";
            EXPECT_EQ(read_file(file), existing + "\n" + kept);
        }
    }
}

// A full disk cuts a write part-way; the file is cut back to the last whole record, so the next
// record does not join half of one.
TEST(OutputFaults, ARecordCutByAFullFileIsTakenBack)
{
    struct Case {
        const char* name;
        std::vector<std::string> records;
        rlim_t room;           // bytes free after the existing line
        std::string kept;      // of the records, after the existing line
    };
    const std::vector<Case> cases = {
        {"one record", {"0123456789abcdef"}, 10, ""},
        {"a batch of three", {"a", "b", "c"}, 30, "INFO [OWD] a\nINFO [OWD] b\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto file = dir.write("wd.log", "x\n");
        WeeklyFileSink sink(file, short_form());
        {
            const FileSizeLimit full(2 + row.room);
            try {
                const logging::WriteBatch batch;
                for (const auto& text : row.records)
                    sink.log(message(text));
                sink.flush();
                ADD_FAILURE() << "the write did not fail";
            } catch (const std::exception&) {
            }
            EXPECT_EQ(read_file(file), "x\n" + row.kept);
        }
        sink.log(message("next"));
        EXPECT_EQ(read_file(file), "x\n" + row.kept + "INFO [OWD] next\n");
    }
}

// Standard error as a non-blocking pipe that is full: a record the pipe took only in part is
// finished before any later record, so the reader sees whole lines only.
TEST(OutputFaults, ARecordCutByAFullPipeIsFinishedBeforeTheNextOne)
{
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
    const int reader = pipe_ends[0];
    const int writer = pipe_ends[1];
    const auto drain = [reader](std::size_t at_most) {
        std::string text;
        char buffer[4096];
        while (text.size() < at_most) {
            const ssize_t got = ::read(reader, buffer, std::min(sizeof buffer, at_most - text.size()));
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    };

    const std::string big(10000, 'A');
    std::string seen;
    {
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(writer, STDERR_FILENO);
        StderrSink sink(short_form());
        const std::string filler(1024, 'f');
        while (::write(writer, filler.data(), filler.size()) > 0) {
        }
        seen = drain(5000); // room for part of the big record
        sink.log(message(big));
        sink.log(message("small")); // the pipe is full again: waits behind the cut record or is lost
        seen += drain(SIZE_MAX);
        sink.log(message("after"));
        seen += drain(SIZE_MAX);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    ::close(reader);
    ::close(writer);

    const std::string lines = seen.substr(seen.find_first_not_of('f'));
    std::vector<std::string> split;
    for (std::size_t at = 0; at < lines.size();) {
        const auto end = lines.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a cut line at the end";
        split.push_back(lines.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_GE(split.size(), 2u);
    EXPECT_EQ(split.front(), "INFO [OWD] " + big);
    EXPECT_EQ(split.back(), "INFO [OWD] after");
    for (const auto& line : split)
        EXPECT_TRUE(line == "INFO [OWD] " + big || line == "INFO [OWD] small" || line == "INFO [OWD] after")
            << line.substr(0, 80);
}

} // namespace
