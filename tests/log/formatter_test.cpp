#include "log/formatter.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "log/root_sink.h"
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

// Keeps the text of every record; `on_record` runs after a record was taken.
class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CollectingSink(Formatter::Template line_template)
        : spdlog::sinks::base_sink<std::mutex>(std::make_unique<Formatter>(line_template))
    {
    }
    std::vector<std::string> texts;
    std::function<void()> on_record;

protected:
    void sink_it_(const spdlog::details::log_msg& record) override
    {
        spdlog::memory_buf_t text;
        formatter_->format(record, text);
        texts.emplace_back(text.data(), text.size());
        if (on_record)
            on_record();
    }
    void flush_() override {}
};

// The outputs share the text of a record; an output that logs while it works must not leave
// the text of its own record to the outputs after it. The last output has the template of the
// second, so it would copy whatever text of that template was made last.
TEST(Formatter, EveryOutputGetsTheTextOfItsRecordAlsoWhenAnOutputLogsMeanwhile)
{
    const ScopedTimeZone zone("UTC0");
    auto nesting = std::make_shared<CollectingSink>(Formatter::Template::NORMAL);
    auto normal = std::make_shared<CollectingSink>(Formatter::Template::NORMAL);
    auto short_form = std::make_shared<CollectingSink>(Formatter::Template::SYSLOG);
    auto last = std::make_shared<CollectingSink>(Formatter::Template::NORMAL);
    RootSink root({{"nesting", nesting}, {"normal", normal}, {"short", short_form}, {"last", last}});
    const spdlog::details::log_msg inner(at(2024y / 3 / 4, 5h + 6min + 7s), spdlog::source_loc{}, "x",
                                         spdlog::level::warn, "inner");
    bool nested = false;
    nesting->on_record = [&] {
        if (!std::exchange(nested, true))
            root.log(inner);
    };
    const std::string child_output(Formatter::CHILD_OUTPUT_LOGGER);
    const spdlog::details::log_msg outer(at(2024y / 3 / 4, 5h + 6min + 8s + 9000us), spdlog::source_loc{},
                                         child_output, spdlog::level::info, "outer");
    root.log(outer);
    root.log(outer);

    const std::string outer_line = "[2024-03-04 05:06:08,009] INFO [APP] outer";
    EXPECT_EQ(nesting->texts, (std::vector<std::string>{outer_line, outer_line}));
    EXPECT_EQ(normal->texts,
              (std::vector<std::string>{"[2024-03-04 05:06:07,000] WARN [OWD] inner", outer_line, outer_line}));
    EXPECT_EQ(last->texts, normal->texts);
    EXPECT_EQ(short_form->texts,
              (std::vector<std::string>{"WARN [OWD] inner", "INFO [APP] outer", "INFO [APP] outer"}));
}

// The text an output takes without a copy of its own is the one format() gives: from the shared
// text inside a dispatch, from the scratch buffer outside one or with another kind of formatter.
TEST(Formatter, TextOfARecordIsWhatFormatGivesInsideAndOutsideADispatch)
{
    const ScopedTimeZone zone("UTC0");
    const std::string child_output(Formatter::CHILD_OUTPUT_LOGGER);
    const spdlog::details::log_msg record(at(2024y / 3 / 4, 5h + 6min + 7s + 8000us), spdlog::source_loc{},
                                          child_output, spdlog::level::info, "(player/stdout): ready");
    Formatter normal(Formatter::Template::NORMAL);
    Formatter short_form(Formatter::Template::SYSLOG);
    spdlog::pattern_formatter bare("%v", spdlog::pattern_time_type::utc, std::string());
    struct Case {
        const char* what;
        spdlog::formatter& formatter;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"normal", normal, "[2024-03-04 05:06:07,008] INFO [APP] (player/stdout): ready"},
        {"syslog template", short_form, "INFO [APP] (player/stdout): ready"},
        {"another formatter", bare, "(player/stdout): ready"},
    };
    for (const bool dispatching : {false, true}) {
        std::optional<Formatter::DispatchScope> scope;
        if (dispatching)
            scope.emplace(record);
        // Each template twice in a row and after the other one, as outputs of both would ask.
        for (int round = 0; round < 2; ++round) {
            for (const auto& row : cases) {
                SCOPED_TRACE(std::string(row.what) + (dispatching ? ", dispatching" : ""));
                spdlog::memory_buf_t scratch;
                EXPECT_EQ(Formatter::text_of(row.formatter, record, scratch), row.expected);
                spdlog::memory_buf_t formatted;
                row.formatter.format(record, formatted);
                EXPECT_EQ(std::string(formatted.data(), formatted.size()), row.expected);
            }
        }
    }
}

} // namespace
