#include "metrics/system_stats_metrics.h"

#include <chrono>
#include <ctime>

#include "metrics/metrics_registry.h"

namespace metrics {

SystemStats get_system_stats(const std::function<SystemStats()>& reader)
{
    auto& total_uptime = gauge_family("vudevuzerizo_system_total_uptime", "Total uptime in hours").Add({});
    auto& average_uptime = gauge_family("vudevuzerizo_system_average_uptime", "Average uptime in hours").Add({});
    auto& total_startups = gauge_family("vudevuzerizo_system_total_startups_count", "Total startups count").Add({});
    auto& power_failures =
        gauge_family("vudevuzerizo_system_power_failures_count", "Total detected power failures count").Add({});
    StateSet<ShutdownReason> last_shutdown_reason("vudevuzerizo_system_last_shutdown_reason", "Last shutdown reason");
    auto& commission =
        gauge_family("vudevuzerizo_system_commission_timestamp", "First available entry in the system log").Add({});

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
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time - day)};
    std::tm fields{};
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = static_cast<int>(clock.hours().count());
    fields.tm_min = static_cast<int>(clock.minutes().count());
    fields.tm_sec = static_cast<int>(clock.seconds().count());
    fields.tm_isdst = -1; // the system decides whether daylight saving applies
    const std::time_t whole = std::mktime(&fields);
    const auto fraction = time - floor<seconds>(time);
    return static_cast<double>(whole) + duration<double>(fraction).count();
}

} // namespace metrics
