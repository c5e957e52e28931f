/*
 * Publishes boot-history statistics as gauges and converts local wall-clock times to epoch
 * seconds. The gauges are created first, then the reader runs once and its record is copied into
 * them and returned.
 */
#include "metrics/system_stats_metrics.h"

#include <chrono>
#include <ctime>

#include "metrics/metric_families.h"
#include "metrics/metrics_registry.h"

namespace metrics {

SystemStats get_system_stats(const std::function<SystemStats()>& reader)
{
    const auto gauge = [](const FamilyName& family) -> Gauge& {
        return gauge_family(family.name, family.help).Add({});
    };
    // Declared before the reader runs, so the families exist even if it throws. The plain gauges
    // read 0 until then, while the state set has no samples before its first set.
    auto& total_uptime = gauge(SYSTEM_TOTAL_UPTIME);
    auto& average_uptime = gauge(SYSTEM_AVERAGE_UPTIME);
    auto& total_startups = gauge(SYSTEM_TOTAL_STARTUPS);
    auto& power_failures = gauge(SYSTEM_POWER_FAILURES);
    StateSet<ShutdownReason> last_shutdown_reason(SYSTEM_LAST_SHUTDOWN_REASON.name, SYSTEM_LAST_SHUTDOWN_REASON.help);
    auto& commission = gauge(SYSTEM_COMMISSION_TIMESTAMP);

    const SystemStats stats = reader();

    average_uptime.Set(stats.average_uptime);
    total_uptime.Set(stats.total_uptime);
    total_startups.Set(static_cast<double>(stats.total_startups));
    power_failures.Set(static_cast<double>(stats.power_failures));
    last_shutdown_reason.set({}, stats.last_shutdown_reason);
    // Without a commission time the gauge reads 0.
    commission.Set(stats.commission_datetime ? epoch_seconds(*stats.commission_datetime) : 0.0);
    return stats;
}

double epoch_seconds(LocalTimestamp time)
{
    using namespace std::chrono;
    // floor rounds towards the earlier day, also before 1970, so the time of day left over is
    // never negative.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time - day)};
    std::tm fields{};
    // tm counts years from 1900 and months from 0: 5 March 2024 becomes tm_year 124, tm_mon 2,
    // tm_mday 5.
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = static_cast<int>(clock.hours().count());
    fields.tm_min = static_cast<int>(clock.minutes().count());
    fields.tm_sec = static_cast<int>(clock.seconds().count());
    fields.tm_isdst = -1; // the system decides whether daylight saving applies
    const std::time_t whole = std::mktime(&fields);
    // mktime works in whole seconds, so a time ending in 15.25 s gets its 0.25 added back here.
    const auto fraction = time - floor<seconds>(time);
    return static_cast<double>(whole) + duration<double>(fraction).count();
}

} // namespace metrics
