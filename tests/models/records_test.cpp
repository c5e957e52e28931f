/*
 * Fixes the JSON form of the process and system records as whole strings, so a renamed, moved or
 * dropped member shows up as a difference. Each test fills a record, partly relying on its default
 * values, and passes it to to_json. Complete records are followed by sparse ones, where null, an
 * empty object and an empty list must stay distinct. Texts with awkward characters are also parsed
 * again and compared with the record.
 */
#include "models/records.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/json_writer.h"
#include "test_times.h"

namespace {

TEST(ProcessStatusJson, MatchesTheDocumentedExample)
{
    ProcessStatus status;
    status.name = "player";
    status.meta = StringMap{{"room", "A1"}};
    status.current_state = ProcessState::RUNNING;
    status.wished_state = ProcessWishedState::RUNNING;
    status.errors_count = 1;
    status.last_errors = {{utc_time(2024, 5, 6, 11, 45, 12, 345678), "Unexpected clean exit"}};
    EXPECT_EQ(to_json(status),
              R"({"name":"player","meta":{"room":"A1"},"current_state":"RUNNING","wished_state":"RUNNING",)"
              R"("errors_count":1,"last_errors":[{"time":"2024-05-06T11:45:12.345678Z",)"
              R"("error":"Unexpected clean exit"}]})");
}

TEST(ProcessStatusJson, WithoutMetaAndErrors)
{
    // Only the name and the states are set. The absent meta is written as null, while the
    // untouched error list is written as an empty array and not as null.
    ProcessStatus status;
    status.name = "idle";
    status.current_state = ProcessState::STOPPED;
    status.wished_state = ProcessWishedState::STOPPED;
    EXPECT_EQ(to_json(status), R"({"name":"idle","meta":null,"current_state":"STOPPED","wished_state":"STOPPED",)"
                               R"("errors_count":0,"last_errors":[]})");
}

TEST(ProcessStatusJson, EmptyMetaIsAnEmptyObjectNotNull)
{
    ProcessStatus status;
    status.name = "p";
    // A map that is present but empty must be told apart from an absent one, which gives null.
    status.meta = StringMap{};
    EXPECT_NE(to_json(status).find(R"("meta":{},)"), std::string::npos);
}

// The command server sends one record per line: line feeds and quotes in any text must not break it.
TEST(ProcessStatusJson, TextStaysOnOneLineAndReadsBackUnchanged)
{
    ProcessStatus status;
    status.name = "odd \"name\"\nsecond line";
    // The keys are deliberately not in alphabetical order, so a form that sorted them would be
    // noticed below.
    status.meta = StringMap{{"zone", "Café Zürich"}, {"note", "tab\there\\"}, {"a", "first after z"}};
    status.current_state = ProcessState::FAILED;
    // The count is written as stored and not derived from the list, which holds just two entries
    // here.
    status.errors_count = 25;
    status.last_errors = {{utc_time(2024, 5, 6, 11, 0, 0), "exit code 1\r\nstderr: \"boom\""},
                          {utc_time(2024, 5, 6, 11, 0, 2, 500), "Process crashed\x1f"}};

    const std::string json = to_json(status);
    // This looks for the raw byte. An escaped line feed is a backslash followed by the letter n
    // and does not match.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(json.find('\r'), std::string::npos);
    EXPECT_NE(json.find("\"zone\":\"Café Zürich\""), std::string::npos) << json;
    EXPECT_NE(json.find(R"("time":"2024-05-06T11:00:00Z")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("Process crashed\u001f")"), std::string::npos) << json;

    // The ordered variant keeps members as they stand in the text. The plain json type would sort
    // them by key and hide the order that the loop below compares.
    const auto parsed = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(parsed["name"], status.name);
    EXPECT_EQ(parsed["current_state"], "FAILED");
    EXPECT_EQ(parsed["errors_count"], 25);
    // Stops the test on a wrong size, so the loop cannot advance the iterator past the last
    // member.
    ASSERT_EQ(parsed["meta"].size(), 3u);
    auto member = parsed["meta"].begin();
    for (const auto& [key, value] : *status.meta) {
        EXPECT_EQ(member.key(), key);
        EXPECT_EQ(member.value(), value);
        ++member;
    }
    ASSERT_EQ(parsed["last_errors"].size(), 2u);
    EXPECT_EQ(parsed["last_errors"][0]["error"], status.last_errors[0].error);
    // 500 microseconds are padded to six digits, .000500; without the leading zeros they would
    // read as half a second.
    EXPECT_EQ(parsed["last_errors"][1]["time"], "2024-05-06T11:00:02.000500Z");
}

TEST(SystemStatusJson, MatchesTheDocumentedExample)
{
    SystemStatus status;
    status.watchdog_version = "5.2.2";
    status.state = SystemState::RUNNING;
    status.time_started = utc_time(2024, 5, 6, 7, 0, 1, 123456);
    // The statistics are optional in the record; once set they appear as a nested object with
    // their own members.
    status.system_stats = collected_stats();
    EXPECT_EQ(to_json(status),
              R"({"watchdog_version":"5.2.2","state":"RUNNING","time_started":"2024-05-06T07:00:01.123456Z",)"
              R"("system_stats":{"last_shutdown_reason":"PROPER_SHUTDOWN","total_startups":40,)"
              R"("total_uptime":1234.0,"average_uptime":30.85,"power_failures":3,)"
              R"("commission_datetime":"2022-03-01T09:30:05.250000"}})");
}

TEST(SystemStatusJson, BeforeStatisticsAreCollected)
{
    // The statistics stay unset, and the member is still written, as null.
    SystemStatus status;
    status.watchdog_version = "5.2.2";
    status.state = SystemState::INIT;
    status.time_started = utc_time(2024, 5, 6, 7, 0, 1);
    EXPECT_EQ(to_json(status), R"({"watchdog_version":"5.2.2","state":"INIT","time_started":"2024-05-06T07:00:01Z",)"
                               R"("system_stats":null})");
}

TEST(SystemStatsJson, EmptyHistory)
{
    // Default values alone: the reason has a name of its own, both uptimes keep their .0, and the
    // missing commission date is null.
    EXPECT_EQ(to_json(SystemStats{}), R"({"last_shutdown_reason":"UNKNOWN","total_startups":0,"total_uptime":0.0,)"
                                      R"("average_uptime":0.0,"power_failures":0,"commission_datetime":null})");
}

TEST(SystemStatsJson, UndefinedAverageIsNullNotInvalidJson)
{
    SystemStats stats;
    // An average over no startups has no defined value. NaN is not valid JSON, so the member must
    // turn into null and leave the rest of the record readable.
    stats.average_uptime = std::numeric_limits<double>::quiet_NaN();
    const std::string json = to_json(stats);
    EXPECT_NE(json.find(R"("average_uptime":null)"), std::string::npos) << json;
    EXPECT_TRUE(nlohmann::json::accept(json));
}

} // namespace
