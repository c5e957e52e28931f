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
