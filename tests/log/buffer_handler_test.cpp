#include "log/buffer_handler.h"

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/formatter.h"
#include "models/errors.h"

namespace {

using namespace std::chrono_literals;

void log_line(BufferHandler& history, const std::string& message)
{
    history.log(spdlog::details::log_msg("x", spdlog::level::info, message));
}

std::vector<std::string> lines(std::initializer_list<const char*> messages)
{
    std::vector<std::string> result;
    for (const char* message : messages)
        result.push_back(std::string("INFO [OWD] ") + message);
    return result;
}

// The history of the syslog template, so that its texts carry no time.
BufferHandler make_history(std::optional<std::int64_t> capacity, BufferHandler::Clock clock = {})
{
    return BufferHandler(capacity, std::make_unique<Formatter>(Formatter::Template::SYSLOG), std::move(clock));
}

TEST(BufferHandler, CapacityBoundsTheHistoryOldestFirst)
{
    auto three = make_history(3);
    for (const char* message : {"1", "2", "3", "4", "5"})
        log_line(three, message);
    EXPECT_EQ(three.entries(), lines({"3", "4", "5"}));
    log_line(three, "6");
    log_line(three, "7");
    log_line(three, "8");
    log_line(three, "9");
    EXPECT_EQ(three.entries(), lines({"7", "8", "9"}));
    EXPECT_EQ(three.get_entries(), three.entries());

    auto none = make_history(0);
    for (const char* message : {"1", "2"})
        log_line(none, message);
    EXPECT_TRUE(none.entries().empty());

    auto unlimited = make_history(std::nullopt);
    for (int i = 0; i < 5000; ++i)
        log_line(unlimited, std::to_string(i));
    const auto all = unlimited.entries();
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(all.front(), "INFO [OWD] 0");
    EXPECT_EQ(all.back(), "INFO [OWD] 4999");
}

TEST(BufferHandler, NegativeCapacityIsRejected)
{
    try {
        make_history(-5);
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "max_history must not be negative (got -5)");
    }
}

TEST(BufferHandler, GetEntriesReturnsOnlyEntriesStrictlyLaterThanTheInstant)
{
    const UtcTimestamp instant = UtcTimestamp(1'715'000'000'123ms);
    std::vector<UtcTimestamp> receive_times = {instant - 1us, instant, instant + 1us, instant + 1ms};
    std::size_t next = 0;
    auto history = make_history(10, [&] { return receive_times.at(next++); });
    for (const char* message : {"before", "exact", "one microsecond later", "one millisecond later"})
        log_line(history, message);

    const std::int64_t millis = 1'715'000'000'123;
    EXPECT_EQ(history.get_entries(millis), lines({"one microsecond later", "one millisecond later"}));
    EXPECT_EQ(history.get_entries(instant), lines({"one microsecond later", "one millisecond later"}));
    EXPECT_EQ(history.get_entries(millis - 1), lines({"before", "exact", "one microsecond later", "one millisecond later"}));
    EXPECT_EQ(history.get_entries(std::nullopt), history.entries());
    EXPECT_EQ(history.entries().size(), 4u);

    // Instants outside the representable range are before or after everything, not an overflow.
    EXPECT_TRUE(history.get_entries(std::numeric_limits<std::int64_t>::max()).empty());
    EXPECT_EQ(history.get_entries(std::numeric_limits<std::int64_t>::min()).size(), 4u);
}

TEST(BufferHandler, ReceiveTimeIsUtcNowByDefault)
{
    auto history = make_history(10);
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(utc_now().time_since_epoch()).count();
    log_line(history, "m");
    EXPECT_EQ(history.get_entries(before - 1), lines({"m"}));
    EXPECT_TRUE(history.get_entries(before + 60'000).empty());
}

// The running total counts every record the history received, also those it pushed out or,
// with capacity 0, never kept; a snapshot gives it for the same moment as its lines.
TEST(BufferHandler, TotalCountsEveryRecordEverReceived)
{
    struct Case {
        std::optional<std::int64_t> capacity;
        std::size_t kept;
    };
    for (const Case c : {Case{3, 3}, Case{0, 0}, Case{std::nullopt, 7}, Case{10, 7}}) {
        SCOPED_TRACE(c.capacity.value_or(-1));
        auto history = make_history(c.capacity);
        EXPECT_EQ(history.total(), 0u);
        for (int i = 0; i < 7; ++i)
            log_line(history, std::to_string(i));
        EXPECT_EQ(history.total(), 7u);
        const auto snapshot = history.snapshot();
        EXPECT_EQ(snapshot.total, 7u);
        EXPECT_EQ(snapshot.lines.size(), c.kept);
        EXPECT_EQ(history.snapshot(std::numeric_limits<std::int64_t>::max()).total, 7u);
    }
}

// A snapshot keeps its texts as they were while the full ring overwrites its slots, and the
// texts nobody holds any more are reused in place.
TEST(BufferHandler, SnapshotTextsStayUnchangedWhileTheRingMovesOn)
{
    auto history = make_history(3);
    for (const char* message : {"1", "2", "3"})
        log_line(history, message);
    const auto held = history.snapshot();
    for (const char* message : {"4", "5", "6", "7"})
        log_line(history, message);
    std::vector<std::string> texts;
    for (const auto& line : held.lines)
        texts.push_back(*line);
    EXPECT_EQ(texts, lines({"1", "2", "3"}));
    EXPECT_EQ(history.entries(), lines({"5", "6", "7"}));
    EXPECT_EQ(history.snapshot(1).lines.size(), 3u);
}

TEST(BufferHandler, ReadersGetConsistentCopiesWhileWritersAppend)
{
    auto history = make_history(50);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            log_line(history, std::to_string(i));
        done = true;
    });
    while (!done) {
        // Snapshots and copies alike.
        const auto snapshot = history.snapshot();
        ASSERT_LE(snapshot.lines.size(), 50u);
        for (std::size_t i = 1; i < snapshot.lines.size(); ++i)
            ASSERT_EQ(std::stoi(snapshot.lines[i]->substr(11)), std::stoi(snapshot.lines[i - 1]->substr(11)) + 1);
        const auto copy = history.entries();
        ASSERT_LE(copy.size(), 50u);
        // Oldest first and without gaps: consecutive numbers.
        for (std::size_t i = 1; i < copy.size(); ++i)
            ASSERT_EQ(std::stoi(copy[i].substr(11)), std::stoi(copy[i - 1].substr(11)) + 1);
    }
    writer.join();
    EXPECT_EQ(history.entries().back(), "INFO [OWD] 19999");
}

} // namespace
