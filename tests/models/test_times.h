/*
 * Builds fixed UTC and local timestamps from calendar parts, plus one filled set of boot
 * statistics, so that tests can compare records with exact strings.
 */
#pragma once

#include <chrono>

#include "models/records.h"
#include "models/timestamps.h"

inline UtcTimestamp utc_time(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0)
{
    using namespace std::chrono;
    // The date becomes a count of days and the rest is added as durations, so an hour of 24 would
    // simply give the next day.
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

inline LocalTimestamp local_time(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0)
{
    using namespace std::chrono;
    // Local days carry no time zone, so no offset is applied.
    return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// The boot history of the record examples: 40 startups, 3 power failures, commissioned 2022-03-01.
inline SystemStats collected_stats()
{
    SystemStats stats;
    stats.last_shutdown_reason = ShutdownReason::PROPER_SHUTDOWN;
    stats.total_startups = 40;
    stats.total_uptime = 1234.0;
    // Consistent with the fields above: 1234.0 / 40 = 30.85.
    stats.average_uptime = 30.85;
    stats.power_failures = 3;
    stats.commission_datetime = local_time(2022, 3, 1, 9, 30, 5, 250000);
    return stats;
}
