/*
 * These tests run the logging setup from end to end: loggers obtained by name write to a chosen
 * target, to the in-memory history and to the Qt feed. A typical test calls `logging::init`, logs,
 * then compares what was captured from standard error or read from a file with the history entries
 * and the emitted lines. Logging state is shared by the whole process, so the fixture resets it
 * around each of its tests. Other cases cover failed starts, use from several threads, failing
 * writes, batched writes and the tracking of feed receivers.
 */
#include "log/logging.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include "log/buffer_handler.h"
#include "log/logger_proxy.h"
#include "log/write_batch.h"
#include "models/errors.h"
#include "file_size_limit.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace {

// A regex fragment, not a plain string: it is joined into larger patterns, with the brackets
// already escaped and milliseconds after a comma.
const std::string TIME = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\])";

// A final newline adds no empty last line: "a\nb\n" gives "a" and "b", while "a\n\nb" keeps the
// empty one in the middle. Without a final newline the length passed to `substr` is too large and
// is clamped to the rest of the text.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

class LoggingTest : public ::testing::Test {
protected:
    // Resetting before as well as after keeps a test independent of what ran earlier in the
    // process. `TearDown` runs before `dir` is destroyed, so logging is reset while the directory
    // object still exists.
    void SetUp() override { logging::reset(); }
    void TearDown() override { logging::reset(); }

    TempDir dir;
};

TEST_F(LoggingTest, BeforeInitOnlyWarningsAndAboveReachStandardErrorAsTheBareMessage)
{
    StderrCapture capture;
    auto logger = logging::get_logger("early");
    logger->debug("dropped debug");
    logger->info("dropped info");
    logger->warn("careful");
    logger->error("bad {}", 1);
    logger->critical("worse");
    // The trace ends in a newline here, yet the expected output has just one at the end, so the
    // record's own line end is not doubled.
    logging::log_with_trace(*logger, spdlog::level::err, "Watchdog exception RuntimeError", "  at a\n  at b\n");
    logging::log_with_trace(*logger, spdlog::level::info, "dropped with trace", "  at a");
    EXPECT_EQ(capture.stop(), "careful\nbad 1\nworse\nWatchdog exception RuntimeError\n  at a\n  at b\n");
    EXPECT_EQ(logging::buffer_handler(), nullptr);
}

TEST_F(LoggingTest, FailedInitAttachesNothing)
{
    // `prefix` is for messages whose tail is not pinned down here, such as the resolver's reason
    // or the full list of facility names.
    struct Case {
        std::string log_target;
        std::optional<std::int64_t> max_history;
        std::string message; // the whole message, or its start when `prefix`
        bool prefix = false;
    };
    const std::string missing = (dir.path() / "missing" / "wd.log").string();
    const std::string directory = dir.path().string();
    std::vector<Case> cases = {
        {"syslog:///local3", 10, "Malformed url for log target: syslog:///local3"},
        {"syslog://loghost/LOCAL3", 10, "Invalid facility name LOCAL3 must be one of these: {'auth': 4, ", true},
        {"winevt://", 10, "winevt:// logtarget is supported only under Windows"},
        {"/var/log/wd.log", 10, "Unknown scheme for log target: /var/log/wd.log"},
        {"syslog://127.0.0.1:70000", 10,
         "Invalid port '70000' in log target: syslog://127.0.0.1:70000 (must be a number from 0 to 65535)"},
        {"syslog://no-such-host.invalid", 10, "Cannot resolve syslog host no-such-host.invalid: ", true},
        {"file://" + missing, 10, "Cannot open log file " + missing + ": No such file or directory"},
        {"file://" + directory, 10, "Cannot open log file " + directory + ": Is a directory"},
        {"file://", 10, "Cannot open log file: the log target file:// names no file"},
        {"", -5, "max_history must not be negative (got -5)"},
        {"file://" + (dir.path() / "wd.log").string(), -1, "max_history must not be negative (got -1)"},
    };
    // Root may write regardless of permission bits, so this case would not fail for it and is left
    // out.
    if (::geteuid() != 0) {
        const auto locked = dir.path() / "locked";
        std::filesystem::create_directory(locked);
        // Read and execute let the directory be entered and listed, but without write permission
        // no file can be created in it.
        std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        cases.push_back({"file://" + (locked / "wd.log").string(), 10,
                         "Cannot open log file " + (locked / "wd.log").string() + ": Permission denied"});
    }
    // Obtained once, before any attempt, and used after every row: a failed `init` must leave
    // existing loggers as they were.
    auto logger = logging::get_logger("start");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.log_target);
        try {
            // The level is debug here, so a half-applied setup would show up below as an info line
            // on standard error.
            logging::init(row.log_target, row.max_history, true);
            ADD_FAILURE() << "init succeeded";
        } catch (const RuntimeError& error) {
            const std::string message = error.what();
            if (row.prefix)
                EXPECT_EQ(message.substr(0, row.message.size()), row.message);
            else
                EXPECT_EQ(message, row.message);
        }
        EXPECT_EQ(logging::buffer_handler(), nullptr);
        // Capturing starts after the failed `init`, so the text compared comes from the two
        // records below.
        StderrCapture capture;
        logger->info("still dropped");
        logger->error("still bare");
        EXPECT_EQ(capture.stop(), "still bare\n");
    }
}

TEST_F(LoggingTest, StandardErrorTargetWritesFormattedLinesAtTheChosenLevel)
{
    // Four runs in all: both ways of naming the target, each with and without debug. `init` is
    // called again without a reset in between, and the history comparison below requires that no
    // entries of the previous run remain.
    for (const auto& target : {std::optional<std::string>(), std::optional<std::string>("")}) {
        for (const bool debug : {false, true}) {
            SCOPED_TRACE(testing::Message() << "target " << target.value_or("(none)") << " debug " << debug);
            StderrCapture capture;
            logging::init(target, 100, debug);
            auto logger = logging::get_logger("module");
            logger->debug("details");
            logger->info("hello {}", "world");
            logger->warn("careful");
            const std::string text = capture.stop();
            // `regex_match` must cover the whole text, so with debug off a stray "details" line
            // would fail the test just as a missing line would.
            const std::string expected = (debug ? TIME + R"( DEBU \[OWD\] details\n)" : std::string()) + TIME +
                                         R"( INFO \[OWD\] hello world\n)" + TIME + R"( WARN \[OWD\] careful\n)";
            EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
            // The history holds the very same texts.
            std::string joined;
            for (const auto& entry : logging::buffer_handler()->entries())
                joined += entry + "\n";
            EXPECT_EQ(joined, text);
        }
    }
}

TEST_F(LoggingTest, AllLoggersShareTheOutputsAndTheLevel)
{
    // Made before `init` on purpose: outputs and level must reach loggers that already exist, not
    // just later ones.
    auto before = logging::get_logger("made.before");
    logging::init(std::string("file://") + (dir.path() / "wd.log").string(), 100, false);
    auto after = logging::get_logger("made.after");
    before->info("from before");
    after->info("from after");
    // Child output shares the file and the history but is tagged APP instead of OWD.
    logging::get_child_output_logger()->info("player: frame 1");
    after->debug("below the level");
    // Asking for the same name again returns the same logger object.
    EXPECT_EQ(logging::get_logger("made.after"), after);

    const auto lines = split_lines(read_file(dir.path() / "wd.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(TIME + R"( INFO \[OWD\] from before)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(TIME + R"( INFO \[OWD\] from after)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(TIME + R"( INFO \[APP\] player: frame 1)"))) << lines[2];
    // Comparing entries with file lines one to one works because none of these records contains a
    // newline.
    EXPECT_EQ(logging::buffer_handler()->entries(), lines);
}

TEST_F(LoggingTest, FileTargetAppendsAndARelativeNameIsResolvedAtStart)
{
    dir.write("wd.log", "kept\n");
    const auto cwd = std::filesystem::current_path();
    // The working directory is the temporary one just while `init` runs. The record is written
    // after switching back, so it lands beside the kept line only if the name was resolved at the
    // start.
    std::filesystem::current_path(dir.path());
    logging::init(std::string("file:wd.log"), 10, false);
    std::filesystem::current_path(cwd);
    logging::get_logger("m")->info("appended");
    const auto lines = split_lines(read_file(dir.path() / "wd.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "kept");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(TIME + R"( INFO \[OWD\] appended)"))) << lines[1];
}

TEST_F(LoggingTest, TheFeedEmitsEachLineAsTheHistoryStoresIt)
{
    StderrCapture capture;
    LoggerProxy* proxy = logging::init(std::nullopt, 100, false);
    std::vector<std::string> fed;
    QObject::connect(proxy, &LoggerProxy::new_line_added, [&](const QString& line) { fed.push_back(line.toStdString()); });
    auto logger = logging::get_logger("m");
    logger->info("one");
    // The two bytes are one UTF-8 character; it must survive the way into a `QString` and back
    // unchanged.
    logger->warn("zwei \xc3\xbc");
    logging::log_with_trace(*logger, spdlog::level::err, "Watchdog exception RuntimeError", "  at a\n  at b");
    capture.stop();

    const auto history = logging::buffer_handler()->entries();
    ASSERT_EQ(fed.size(), 3u);
    EXPECT_EQ(fed, history);
    EXPECT_TRUE(std::regex_match(fed[1], std::regex(TIME + " WARN \\[OWD\\] zwei \xc3\xbc"))) << fed[1];
    // In this regex syntax a dot does not match a newline, so the line breaks of the trace are
    // spelled out.
    EXPECT_TRUE(std::regex_match(fed[2], std::regex(TIME + R"( ERRO \[OWD\] Watchdog exception RuntimeError\n  at a\n  at b)")))
        << fed[2];
}

TEST_F(LoggingTest, AFeedReceiverThatLogsDoesNotDeadlock)
{
    StderrCapture capture;
    LoggerProxy* proxy = logging::init(std::nullopt, 100, false);
    auto logger = logging::get_logger("window");
    std::vector<std::string> fed;
    // Connected directly: the receiver runs inside the feed, on the logging thread.
    QObject::connect(proxy, &LoggerProxy::new_line_added, [&](const QString& line) {
        fed.push_back(line.toStdString());
        // The guard lets the receiver log once, for "first"; by the time "second" arrives `fed`
        // already holds two lines.
        if (fed.size() == 1)
            logger->info("logged by the receiver");
    });
    logger->info("first");
    logger->info("second");
    const std::string text = capture.stop();

    const auto history = logging::buffer_handler()->entries();
    ASSERT_EQ(history.size(), 3u);
    // The nested record comes first because the receiver runs while "first" is still in the feed,
    // before that record has been stored in the history.
    EXPECT_NE(history[0].find("logged by the receiver"), std::string::npos);
    EXPECT_NE(history[1].find("first"), std::string::npos);
    EXPECT_NE(history[2].find("second"), std::string::npos);
    EXPECT_NE(text.find("logged by the receiver"), std::string::npos);
    // The nested record skips only the feed it came from.
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(fed[0], history[1]);
    EXPECT_EQ(fed[1], history[2]);
}

TEST_F(LoggingTest, LinesFromOtherThreadsReachTheMainThreadInOrder)
{
    StderrCapture capture;
    LoggerProxy* proxy = logging::init(std::nullopt, 10, false);
    // As the receiver lives on the main thread, Qt queues emissions from the workers and runs the
    // lambda later in that thread's event loop. The captured variables therefore need no lock.
    QObject receiver; // on the main thread, like the window
    std::map<int, std::vector<int>> received;
    bool on_main_thread = true;
    int count = 0;
    QObject::connect(proxy, &LoggerProxy::new_line_added, &receiver, [&](const QString& line) {
        // Once false it stays false, so a single delivery on the wrong thread is enough to fail
        // the check at the end.
        on_main_thread = on_main_thread && QThread::currentThread() == QCoreApplication::instance()->thread();
        const std::string text = line.toStdString();
        static const std::regex pattern(R"(.* thread (\d+) line (\d+))");
        std::smatch match;
        if (std::regex_match(text, match, pattern))
            received[std::stoi(match[1])].push_back(std::stoi(match[2]));
        ++count;
    });
    constexpr int THREADS = 4;
    constexpr int LINES = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            auto logger = logging::get_logger("worker");
            for (int i = 0; i < LINES; ++i)
                logger->info("thread {} line {}", t, i);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(count, 0); // nothing is delivered before the main thread's event loop runs
    // A lost line would leave `count` short for good; the deadline turns that into a failed check
    // instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count < THREADS * LINES && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents();
    capture.stop();
    EXPECT_TRUE(on_main_thread);
    ASSERT_EQ(count, THREADS * LINES);
    // The order between threads is left open. Within one thread the numbers must be exactly 0 to
    // 199, which rules out lost, repeated and swapped lines.
    for (int t = 0; t < THREADS; ++t) {
        std::vector<int> expected(LINES);
        for (int i = 0; i < LINES; ++i)
            expected[i] = i;
        EXPECT_EQ(received[t], expected) << "thread " << t;
    }
}

TEST_F(LoggingTest, ARecordWithATraceIsOneHistoryEntry)
{
    logging::init(std::string("file://") + (dir.path() / "wd.log").string(), 100, false);
    const RuntimeError error("broken");
    logging::log_with_trace(*logging::get_logger("app"), spdlog::level::err, "Watchdog exception RuntimeError",
                            error.trace());
    const auto history = logging::buffer_handler()->entries();
    ASSERT_EQ(history.size(), 1u);
    const auto lines = split_lines(history[0]);
    // At least one stack frame must follow the message, or the check of `lines[1]` would read past
    // the end.
    ASSERT_GT(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(TIME + R"( ERRO \[OWD\] Watchdog exception RuntimeError)")));
    EXPECT_EQ(lines[1].substr(0, 5), "  at ");
    // The whole file is compared: the multi-line entry appears once, with a single newline after
    // it.
    EXPECT_EQ(read_file(dir.path() / "wd.log"), history[0] + "\n");
}

TEST_F(LoggingTest, ConcurrentRecordsNeverInterleaveWithinALine)
{
    // Half of the 4000 records logged fit into the history, so it must end up holding exactly
    // 2000.
    logging::init(std::string("file://") + (dir.path() / "wd.log").string(), 2000, false);
    constexpr int THREADS = 8;
    constexpr int LINES = 500;
    // Long lines make a mix-up of two writes likely to show: the pattern wants exactly 300 of
    // these characters at the end of the line.
    const std::string padding(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t, &padding] {
            // Eight threads share two loggers, so records compete both within one logger and
            // between different ones.
            auto logger = logging::get_logger("worker" + std::to_string(t % 2));
            for (int i = 0; i < LINES; ++i)
                logger->info("thread {} line {} {}", t, i, padding);
        });
    for (auto& thread : threads)
        thread.join();

    const std::regex pattern(TIME + R"( INFO \[OWD\] thread (\d) line (\d+) x{300})");
    const auto lines = split_lines(read_file(dir.path() / "wd.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    // 4000 lines in the file and 4000 distinct pairs of thread and line together mean that each
    // record was written exactly once.
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
        seen.emplace(std::stoi(match[1]), std::stoi(match[2]));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
    const auto history = logging::buffer_handler()->entries();
    EXPECT_EQ(history.size(), 2000u);
    for (const auto& entry : history)
        ASSERT_TRUE(std::regex_match(entry, pattern)) << entry;
}

TEST_F(LoggingTest, AFailedTargetWriteIsReportedAndTheOtherOutputsStillGetTheRecord)
{
    // The file is made large because the size limit also covers what `StderrCapture` may write to
    // a file; the short report stays far below it.
    const auto file = dir.write("wd.log", std::string(1 << 20, '.') + "\n");
    const auto size = std::filesystem::file_size(file);
    LoggerProxy* proxy = logging::init("file://" + file.string(), 100, false);
    int fed = 0;
    QObject::connect(proxy, &LoggerProxy::new_line_added, [&](const QString&) { ++fed; });
    auto logger = logging::get_logger("m");

    std::string reported;
    {
        // The limit equals the present size, so not even one more byte fits. It ends with this
        // block, which lets the third record through.
        const FileSizeLimit limit(size);
        StderrCapture capture;
        logger->info("lost for the file 1");
        logger->info("lost for the file 2");
        reported = capture.stop();
    }
    // No new `init` is needed: the target must recover by itself once writes succeed again.
    logger->info("written again");

    // One line for both, no trace: the next report waits a minute.
    EXPECT_EQ(reported, "Logging error: a record was lost for the log target: Cannot write to log file " +
                            file.string() + ": File too large\n");

    const auto history = logging::buffer_handler()->entries();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_NE(history[0].find("lost for the file 1"), std::string::npos);
    EXPECT_NE(history[1].find("lost for the file 2"), std::string::npos);
    // The two records lost for the file were still fed and stored in the history.
    EXPECT_EQ(fed, 3);
    const std::string content = read_file(file);
    // Everything after the original content is the third record alone, so the failed writes left
    // no partial text behind.
    EXPECT_EQ(content.substr(size), history[2] + "\n");
}

} // namespace

TEST_F(LoggingTest, AWriteBatchSendsItsRecordsToTheFileTargetWhenItEnds)
{
    const auto file = dir.path() / "wd.log";
    logging::init("file://" + file.string(), 10, false);
    auto log = logging::get_logger("batch");
    {
        // While this object lives, records for the file are held back; its destructor at the end
        // of the block is what sends them.
        const logging::WriteBatch batch;
        log->info("first");
        log->info("second");
        // The file already exists at this point, since `init` opened it, but it holds nothing yet.
        EXPECT_EQ(read_file(file), "");
        // The history does not wait.
        EXPECT_EQ(logging::buffer_handler()->entries().size(), 2u);
    }
    const std::string text = read_file(file);
    EXPECT_NE(text.find("INFO [OWD] first\n"), std::string::npos) << text;
    EXPECT_LT(text.find("first"), text.find("second"));
}

// The feed knows whether anybody listens without asking Qt per line. Receivers that come and go,
// also by being destroyed while connected (which tells the feed from inside their destructor,
// under Qt's connection lock), keep the answer right and never stall.
TEST(LoggerProxyReceivers, ReceiversThatComeAndGoAreCountedWithoutStalling)
{
    LoggerProxy proxy;
    EXPECT_FALSE(proxy.has_receivers());
    // Held by pointer so that the test chooses when it dies, well after the short-lived receivers.
    auto first = std::make_unique<QObject>();
    QObject::connect(&proxy, &LoggerProxy::new_line_added, first.get(), [] {});
    EXPECT_TRUE(proxy.has_receivers());
    // Many short-lived receivers: their objects land on every one of Qt's connection locks.
    for (int i = 0; i < 2000; ++i) {
        // Destroyed at the end of each pass while still connected; there is no explicit
        // disconnect.
        auto passing = std::make_unique<QObject>();
        QObject::connect(&proxy, &LoggerProxy::new_line_added, passing.get(), [] {});
    }
    EXPECT_TRUE(proxy.has_receivers()) << "the first receiver still listens";
    // The last receiver goes, so the answer must switch to false through its destruction alone.
    first.reset();
    EXPECT_FALSE(proxy.has_receivers());

    // No receiver object this time: the connection ends by an explicit disconnect, the other way a
    // listener can leave.
    const auto connection = QObject::connect(&proxy, &LoggerProxy::new_line_added, [] {});
    EXPECT_TRUE(proxy.has_receivers());
    QObject::disconnect(connection);
    EXPECT_FALSE(proxy.has_receivers());
}
