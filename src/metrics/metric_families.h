#pragma once

// The metric families made here; the supervision makes the process families. The info metric is
// exposed as "<name>_info".

namespace metrics {

struct FamilyName {
    const char* name;
    const char* help;
};

inline constexpr FamilyName INFO{"vudevuzerizo", "VUDEVuzerizo information"};

// The boot-history statistics, set once at start-up.
inline constexpr FamilyName SYSTEM_TOTAL_UPTIME{"vudevuzerizo_system_total_uptime", "Total uptime in hours"};
inline constexpr FamilyName SYSTEM_AVERAGE_UPTIME{"vudevuzerizo_system_average_uptime", "Average uptime in hours"};
inline constexpr FamilyName SYSTEM_TOTAL_STARTUPS{"vudevuzerizo_system_total_startups_count", "Total startups count"};
inline constexpr FamilyName SYSTEM_POWER_FAILURES{"vudevuzerizo_system_power_failures_count",
                                                  "Total detected power failures count"};
inline constexpr FamilyName SYSTEM_LAST_SHUTDOWN_REASON{"vudevuzerizo_system_last_shutdown_reason",
                                                        "Last shutdown reason"};
inline constexpr FamilyName SYSTEM_COMMISSION_TIMESTAMP{"vudevuzerizo_system_commission_timestamp",
                                                        "First available entry in the system log"};

} // namespace metrics
