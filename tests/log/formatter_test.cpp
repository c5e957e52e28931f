#include "log/formatter.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_time_zone.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

std::string format(const Formatter& formatter, system_clock::time_point time, spdlog::level::level_enum level,
                   const std::string& logger_name, const std::string& message)
{
    const spdlog::details::log_msg record(time, spdlog::source_loc{}, logger_name, level, message);
    spdlog::memory_buf_t text;
    formatter.clone()->format(record, text);
    return std::string(text.data(), text.size());
}

system_clock::time_point at(year_month_day date, microseconds time_of_day)
{
    return system_clock::time_point(sys_days(date) + time_of_day);
}

struct FormatCase {
    const char* what;
    Formatter::Template line_template;
    system_clock::time_point time;
    spdlog::level::level_enum level;
    std::string logger;
    std::string message;
    std::string expected;
};

// Each row has a second of its own: the formatter keeps the text of the last second per thread.
TEST(Formatter, LinesInLocalTimeWithFourLetterLevelsAndComponent)
{
    const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::vector<FormatCase> cases = {
        {"summer time, milliseconds truncated", Formatter::Template::NORMAL,
         at(2024y / 5 / 6, 11h + 45min + 12s + 345999us), spdlog::level::info, "app",
         "Config file read from: /etc/ravere/wdconf.yaml",
         "[2024-05-06 13:45:12,345] INFO [OWD] Config file read from: /etc/ravere/wdconf.yaml"},
        {"winter time, date change at local midnight", Formatter::Template::NORMAL,
         at(2024y / 12 / 31, 23h + 0min + 5s + 7000us), spdlog::level::warn, "watcher", "w",
         "[2025-01-01 00:00:05,007] WARN [OWD] w"},
        {"debug", Formatter::Template::NORMAL, at(2024y / 1 / 2, 3h + 4min + 6s), spdlog::level::debug, "x", "d",
         "[2024-01-02 04:04:06,000] DEBU [OWD] d"},
        {"error", Formatter::Template::NORMAL, at(2024y / 1 / 2, 3h + 4min + 7s + 999999us), spdlog::level::err,
         "x", "e", "[2024-01-02 04:04:07,999] ERRO [OWD] e"},
        {"critical", Formatter::Template::NORMAL, at(2024y / 1 / 2, 3h + 4min + 8s), spdlog::level::critical, "x",
         "c", "[2024-01-02 04:04:08,000] CRIT [OWD] c"},
        {"child output", Formatter::Template::NORMAL, at(2024y / 1 / 2, 3h + 4min + 9s + 10000us),
         spdlog::level::info, std::string(Formatter::CHILD_OUTPUT_LOGGER), "player: ready",
         "[2024-01-02 04:04:09,010] INFO [APP] player: ready"},
        {"syslog template has no time", Formatter::Template::SYSLOG, at(2024y / 1 / 2, 3h + 4min + 10s),
         spdlog::level::warn, "x", "s", "WARN [OWD] s"},
        {"syslog template, child output", Formatter::Template::SYSLOG, at(2024y / 1 / 2, 3h + 4min + 11s),
         spdlog::level::err, std::string(Formatter::CHILD_OUTPUT_LOGGER), "boom", "ERRO [APP] boom"},
        {"several lines stay one text", Formatter::Template::NORMAL, at(2024y / 1 / 2, 3h + 4min + 12s),
         spdlog::level::err, "x", "Watchdog exception RuntimeError\n  at a\n  at b",
         "[2024-01-02 04:04:12,000] ERRO [OWD] Watchdog exception RuntimeError\n  at a\n  at b"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(format(Formatter(row.line_template), row.time, row.level, row.logger, row.message), row.expected);
    }
}

TEST(Formatter, CloneKeepsTheTemplate)
{
    const Formatter syslog(Formatter::Template::SYSLOG);
    EXPECT_EQ(format(syslog, system_clock::now(), spdlog::level::info, "x", "m"), "INFO [OWD] m");
    EXPECT_EQ(Formatter::DEFAULT_COMPONENT, "OWD");
}

} // namespace
