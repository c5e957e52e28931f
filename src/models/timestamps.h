#pragma once

#include <chrono>

// Record time stamps: UTC with microsecond resolution, and the zone-less form used for the
// boot-history commission time.
using UtcTimestamp = std::chrono::sys_time<std::chrono::microseconds>;
using LocalTimestamp = std::chrono::local_time<std::chrono::microseconds>;

inline UtcTimestamp utc_now()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}
