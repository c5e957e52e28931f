#include "platform/linux/system_stats_linux.h"

#include <cstdint>
#include <optional>
#include <string>

#include "models/errors.h"
#include "platform/linux/utmp_reader.h"
#include "platform/linux/whole_file.h"
#include "platform/platform.h"

namespace platform {

namespace {

constexpr std::string_view BOOT_USER = "reboot";
constexpr std::string_view SHUTDOWN_USER = "shutdown";

struct KeptRecord {
    bool boot;
    std::int64_t sec;
    std::int64_t usec;
};

// Elapsed seconds from one record to another. Uptimes are counted as elapsed time, so a change
// of the local offset from UTC between a boot and its shutdown does not count.
double seconds_between(const KeptRecord& from, const utmp::UTmpRecord& to)
{
    return (static_cast<double>(to.sec) - static_cast<double>(from.sec)) +
           (static_cast<double>(to.usec) - static_cast<double>(from.usec)) / 1e6;
}

} // namespace

SystemStats system_stats_from_wtmp(std::string_view buffer, utmp::UTmpLayout layout)
{
    std::int64_t startups = 0;
    std::int64_t power_failures = 0;
    double uptime_seconds = 0.0;
    // Only what the result needs of the kept records: their number, the first one's time and
    // the last two.
    std::size_t kept = 0;
    std::optional<LocalTimestamp> commission;
    std::optional<KeptRecord> last;
    std::optional<KeptRecord> before_last;

    for (const utmp::UTmpRecord& record : utmp::read(buffer, layout)) {
        const bool boot = record.user == BOOT_USER;
        if (!boot && record.user != SHUTDOWN_USER)
            continue;
        const bool after_boot = last && last->boot;
        if (boot) {
            ++startups;
            if (after_boot)
                ++power_failures;
        } else if (after_boot) {
            uptime_seconds += seconds_between(*last, record);
        }
        if (kept == 0)
            commission = record.time();
        ++kept;
        before_last = last;
        last = KeptRecord{boot, record.sec, record.usec};
    }

    SystemStats stats;
    if (kept > 2)
        stats.last_shutdown_reason = before_last->boot ? ShutdownReason::POWER_FAILURE : ShutdownReason::PROPER_SHUTDOWN;
    stats.total_startups = startups;
    stats.total_uptime = uptime_seconds / 3600.0;
    stats.average_uptime = startups > 0 ? uptime_seconds / static_cast<double>(startups) / 3600.0 : 0.0;
    stats.power_failures = power_failures;
    stats.commission_datetime = commission;
    return stats;
}

SystemStats read_wtmp_stats(const std::filesystem::path& path, utmp::UTmpLayout layout)
{
    const std::optional<std::string> data = read_whole_file(path);
    if (!data)
        return {};
    try {
        return system_stats_from_wtmp(*data, layout);
    } catch (const RuntimeError& error) {
        throw RuntimeError(path.string() + ": " + error.what());
    }
}

SystemStats _get_system_stats()
{
    return read_wtmp_stats();
}

} // namespace platform
