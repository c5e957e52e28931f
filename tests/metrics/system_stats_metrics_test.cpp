/*
 * Feeds boot-history records to get_system_stats through a reader passed in by the test, then
 * checks the gauges in the exposition and the record handed back. Each record goes from the reader
 * through the published gauges to the parsed families. Commission times are local times without a
 * zone, so a ScopedTimeZone has to be in force before they are converted to epoch seconds.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "exposition_check.h"
#include "metrics/metrics_registry.h"
#include "metrics/system_stats_metrics.h"
#include "models/errors.h"
#include "models/json_writer.h"
#include "scoped_time_zone.h"

namespace {

using namespace std::chrono;

// Compared as a sequence, so the order counts as well as name and help. The two names ending in
// "_count" belong to gauges, which promtool_problems tolerates.
const std::vector<std::pair<std::string, std::string>> SYSTEM_FAMILIES{
    {"vudevuzerizo_system_total_uptime", "Total uptime in hours"},
    {"vudevuzerizo_system_average_uptime", "Average uptime in hours"},
    {"vudevuzerizo_system_total_startups_count", "Total startups count"},
    {"vudevuzerizo_system_power_failures_count", "Total detected power failures count"},
    {"vudevuzerizo_system_last_shutdown_reason", "Last shutdown reason"},
    {"vudevuzerizo_system_commission_timestamp", "First available entry in the system log"},
};

// Throws when the family is missing or has more or fewer than one sample, so such a case cannot
// pass as a value of 0.
double value_of(const std::vector<ExposedFamily>& families, const std::string& name)
{
    const ExposedFamily* family = find_family(families, name);
    if (!family || family->samples.size() != 1)
        throw std::runtime_error("no single sample of " + name);
    return family->samples[0].value;
}

// 2022-03-01 09:30:05.250000 in Central European Time is 08:30:05.25 UTC.
constexpr double COMMISSION_EPOCH = 1646123405.25;
// Matches COMMISSION_EPOCH only while the process runs in Central European Time; read as UTC it
// would be 3600 s later.
const LocalTimestamp COMMISSION_LOCAL = local_days{2022y / 3 / 1} + 9h + 30min + 5s + 250ms;

// The expected gauge is given apart from the record, since it depends on the time zone and is 0
// when there is no commission time.
struct PublishCase {
    const char* label;
    SystemStats stats;
    double commission_gauge;
};

TEST(SystemStatsMetrics, PublishesTheSixFamiliesInOrderWithTheRecordsValues)
{
    const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The cases run in turn on the same gauges, so each must replace the values of the one before:
    // after the first, the empty history has to bring the commission gauge back to 0. The averages
    // fit the totals: 1234 h over 40 startups is 30.85 h.
    const std::vector<PublishCase> cases{
        {"with history", {ShutdownReason::PROPER_SHUTDOWN, 40, 1234.0, 30.85, 3, COMMISSION_LOCAL}, COMMISSION_EPOCH},
        {"empty history", {}, 0.0},
        {"power failure", {ShutdownReason::POWER_FAILURE, 2, 0.5, 0.25, 1, COMMISSION_LOCAL}, COMMISSION_EPOCH},
    };
    for (const PublishCase& c : cases) {
        SCOPED_TRACE(c.label);
        int reads = 0;
        const SystemStats returned = metrics::get_system_stats([&] {
            ++reads;
            return c.stats;
        });
        // The reader must run once per call, so the published and the returned values come from
        // the same reading.
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(to_json(returned), to_json(c.stats));

        const std::string text = metrics::exposition_text();
        EXPECT_EQ(promtool_problems(text), "") << text;
        const auto families = parse_exposition(text);

        std::vector<std::pair<std::string, std::string>> seen;
        for (const auto& family : families)
            if (family.name.rfind("vudevuzerizo_system_", 0) == 0) {
                seen.emplace_back(family.name, family.help);
                EXPECT_EQ(family.type, "gauge") << family.name;
            }
        EXPECT_EQ(seen, SYSTEM_FAMILIES);

        EXPECT_EQ(value_of(families, "vudevuzerizo_system_total_uptime"), c.stats.total_uptime);
        EXPECT_EQ(value_of(families, "vudevuzerizo_system_average_uptime"), c.stats.average_uptime);
        EXPECT_EQ(value_of(families, "vudevuzerizo_system_total_startups_count"), c.stats.total_startups);
        EXPECT_EQ(value_of(families, "vudevuzerizo_system_power_failures_count"), c.stats.power_failures);
        EXPECT_EQ(value_of(families, "vudevuzerizo_system_commission_timestamp"), c.commission_gauge);

        const ExposedFamily* reason = find_family(families, "vudevuzerizo_system_last_shutdown_reason");
        ASSERT_NE(reason, nullptr);
        std::vector<std::pair<std::string, double>> states;
        for (const auto& sample : reason->samples) {
            // The state is the only label here; there is no "name" as in the process states.
            EXPECT_EQ(sample.labels.size(), 1u);
            states.emplace_back(sample.labels.at("vudevuzerizo_system_last_shutdown_reason"), sample.value);
        }
        // Expected value of one state: 1 for the record's reason, 0 for the other two.
        const auto at = [&](ShutdownReason r) { return r == c.stats.last_shutdown_reason ? 1.0 : 0.0; };
        EXPECT_EQ(states, (std::vector<std::pair<std::string, double>>{
                              {"UNKNOWN", at(ShutdownReason::UNKNOWN)},
                              {"POWER_FAILURE", at(ShutdownReason::POWER_FAILURE)},
                              {"PROPER_SHUTDOWN", at(ShutdownReason::PROPER_SHUTDOWN)},
                          }));
    }
}

// The reader's own exception type must reach the caller; the message is not compared.
TEST(SystemStatsMetrics, ReaderFailurePassesThrough)
{
    EXPECT_THROW(metrics::get_system_stats([]() -> SystemStats { throw RuntimeError("wtmp: Incomplete"); }),
                 RuntimeError);
}

TEST(SystemStatsMetrics, CommissionGaugeIsTheEpochTimeOfTheLocalTime)
{
    struct Case {
        const char* tz;
        LocalTimestamp local;
        double epoch;
    };
    // 08:30:05.25 in UTC and 09:30:05.25 in CET are the same instant. The zone string starts
    // summer time on the last Sunday of March and ends it on the last Sunday of October, so
    // 14:00:01 on 14 July is 12:00:01 UTC, 1689336001.
    for (const Case& c : {
             Case{"UTC0", local_days{2022y / 3 / 1} + 8h + 30min + 5s + 250ms, COMMISSION_EPOCH},
             Case{"CET-1CEST,M3.5.0,M10.5.0/3", COMMISSION_LOCAL, COMMISSION_EPOCH},
             // Summer time: UTC+2.
             Case{"CET-1CEST,M3.5.0,M10.5.0/3", local_days{2023y / 7 / 14} + 14h + 0min + 1s, 1689336001.0},
             Case{"UTC0", local_days{1970y / 1 / 1} + 0s, 0.0},
         }) {
        SCOPED_TRACE(c.tz);
        const ScopedTimeZone zone(c.tz);
        EXPECT_DOUBLE_EQ(metrics::epoch_seconds(c.local), c.epoch);
    }
}

} // namespace
