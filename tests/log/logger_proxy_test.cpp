/*
 * Exercises the log feed's line batch, first directly through add_to_batch and take_batch, then
 * through the real logging set-up with several threads writing at once. The direct tests check
 * which lines survive the limits and how often lines_waiting is emitted. The feed tests get their
 * proxy from logging::init, widen the limits so that none of their records is dropped, join the
 * writers and take the batch before logging::reset.
 */
#include "log/logger_proxy.h"

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QObject>

#include <gtest/gtest.h>

#include "log/buffer_handler.h"
#include "log/logging.h"
#include "stderr_capture.h"

namespace {

// Copies each line into a string of its own, so the result compares with plain vectors and stays
// valid after a temporary batch from take_batch is gone.
std::vector<std::string> lines_of(const LogLineBatch& batch)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < batch.size(); ++i)
        lines.emplace_back(batch.line(i));
    return lines;
}

// Both ends are included: numbered(8, 12) gives five lines.
std::vector<std::string> numbered(int from, int to)
{
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i)
        lines.push_back("line " + std::to_string(i));
    return lines;
}

TEST(LineBatch, KeepsTheNewestEntriesWithinItsBounds)
{
    const std::string long_line(100, 'x');
    const struct {
        const char* what;
        // In order: how many lines are kept (nullopt for no bound), how many bytes in total, and
        // how many bytes of each line.
        LoggerProxy::BatchLimits limits;
        std::vector<std::string> added;
        std::vector<std::string> taken;
    } cases[] = {
        {"within the bounds", {5, 1000, 1000}, numbered(1, 3), numbered(1, 3)},
        {"more entries than kept", {5, 1000, 1000}, numbered(1, 12), numbered(8, 12)},
        {"a long burst, dropped in between", {7, 1u << 20, 1000}, numbered(1, 100000), numbered(99994, 100000)},
        {"no line limit", {std::nullopt, 1u << 20, 1000}, numbered(1, 3000), numbered(1, 3000)},
        {"too many bytes drop the oldest", {std::nullopt, 20, 1000}, numbered(1, 5), numbered(3, 5)},
        {"the newest stays however long", {std::nullopt, 20, 1000}, {"a", long_line}, {long_line}},
        {"0 keeps none", {0, 1000, 1000}, numbered(1, 3), {}},
        {"each line of an entry is cut", {5, 1000, 4}, {"abcdefg\nhi\n123456", "", "\n"}, {"abcd\nhi\n1234", "", "\n"}},
        {"empty lines are lines", {3, 1000, 1000}, {"", "", ""}, {"", "", ""}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        LoggerProxy proxy;
        proxy.set_batch_limits(row.limits);
        for (const auto& line : row.added)
            proxy.add_to_batch(line);
        EXPECT_EQ(lines_of(proxy.take_batch()), row.taken);
        // Taking empties the batch, so a second take with nothing added between gives no lines.
        EXPECT_TRUE(proxy.take_batch().empty());
    }
}

// One notice per batch however many lines it holds, and a new one once the batch was taken.
TEST(LineBatch, AnnouncesEachBatchOnce)
{
    LoggerProxy proxy;
    proxy.set_batch_limits({std::nullopt, 1u << 20, 1000});
    // Atomic because the connection has no receiver object: the lambda runs on whichever thread
    // adds the line.
    std::atomic<int> notices{0};
    QObject::connect(&proxy, &LoggerProxy::lines_waiting, [&notices] { ++notices; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&proxy] {
            for (int i = 0; i < 500; ++i)
                proxy.add_to_batch("line");
        });
    for (auto& thread : threads)
        thread.join();
    // Nothing is taken while the threads run, so all 3 * 500 lines belong to one batch and one
    // notice.
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(proxy.take_batch().size(), 1500u);
    proxy.add_to_batch("again");
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(lines_of(proxy.take_batch()), std::vector<std::string>{"again"});
}

// The batch and the per-line signal carry the same text as the history, each line once and in
// the order logged, also from several threads at once.
TEST(LineBatch, FeedFillsBatchAndSignalLikeTheHistory)
{
    StderrCapture capture;
    logging::reset();
    LoggerProxy* proxy = logging::init(std::nullopt, std::nullopt, false);
    // No bound on the line count, 16 MiB in total and 64 KiB a line: the 1201 short records stay
    // far below, so a missing line can't be put down to the limits.
    proxy->set_batch_limits({std::nullopt, 1u << 24, 1u << 16});
    // Filled on the logging threads without a lock of its own; it relies on the feed emitting one
    // line at a time.
    std::vector<std::string> signalled;
    const QMetaObject::Connection connection = QObject::connect(
        proxy, &LoggerProxy::new_line_added, [&signalled](const QString& line) { signalled.push_back(line.toStdString()); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            auto logger = logging::get_logger("worker");
            for (int i = 0; i < 300; ++i)
                logger->info("thread {} line {}", t, i);
        });
    for (auto& thread : threads)
        thread.join();
    // Logged after the join, so it is the last record and batched.back() can be checked for it.
    // Its trace lines stay in the same entry.
    logging::log_with_trace(*logging::get_logger("m"), spdlog::level::err, "failed", "  at a\n  at b");
    QObject::disconnect(connection);
    // Batch and history are both copied out before the reset.
    const std::vector<std::string> batched = lines_of(proxy->take_batch());
    const std::vector<std::string> history = logging::buffer_handler()->entries();
    logging::reset();
    capture.stop();
    ASSERT_EQ(history.size(), 4u * 300 + 1);
    // Each output has its own lock: threads may pass the history and the feed in other orders,
    // but each thread's lines keep theirs.
    EXPECT_EQ(signalled, batched);
    // Multisets ignore the order across threads but still count duplicates.
    EXPECT_EQ(std::multiset<std::string>(batched.begin(), batched.end()),
              std::multiset<std::string>(history.begin(), history.end()));
    std::map<int, int> next_line;
    static const std::regex pattern(R"(.* thread (\d+) line (\d+))");
    for (const auto& line : batched) {
        std::smatch match;
        if (std::regex_match(line, match, pattern)) {
            // The counter of a thread starts at 0 and rises with each match, so a lost, repeated
            // or swapped line shows up here. The trace record doesn't match the pattern and is
            // skipped.
            EXPECT_EQ(std::stoi(match[2]), next_line[std::stoi(match[1])]++) << line;
        }
    }
    EXPECT_EQ(next_line, (std::map<int, int>{{0, 300}, {1, 300}, {2, 300}, {3, 300}}));
    EXPECT_NE(batched.back().find("failed\n  at a\n  at b"), std::string::npos) << batched.back();
}

// Without receivers the feed's records take only the batch's lock: records of several threads
// at once still each reach the batch whole, once, and each thread's in its order.
TEST(LineBatch, FeedWithoutReceiversTakesEveryLineOfConcurrentThreads)
{
    StderrCapture capture;
    logging::reset();
    LoggerProxy* proxy = logging::init(std::nullopt, std::nullopt, false);
    proxy->set_batch_limits({std::nullopt, 1u << 24, 1u << 16});
    constexpr int threads_count = 4;
    constexpr int lines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([t] {
            auto logger = logging::get_logger("worker");
            for (int i = 0; i < lines; ++i)
                logger->info("thread {} line {} {}", t, i, std::string(static_cast<std::size_t>(i % 50), 'x'));
        });
    for (auto& thread : threads)
        thread.join();
    const std::vector<std::string> batched = lines_of(proxy->take_batch());
    logging::reset();
    capture.stop();
    ASSERT_EQ(batched.size(), static_cast<std::size_t>(threads_count * lines));
    std::map<int, int> next_line;
    static const std::regex pattern(R"(\[[-0-9 :,]+\] INFO \[OWD\] thread (\d+) line (\d+) (x*))");
    for (const auto& line : batched) {
        std::smatch match;
        // The whole line must match, time stamp included, so two records run together or one cut
        // short fail here or at the length check below.
        ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
        const int number = std::stoi(match[2]);
        EXPECT_EQ(number, next_line[std::stoi(match[1])]++) << line;
        EXPECT_EQ(match[3].length(), number % 50) << line;
    }
}

} // namespace
