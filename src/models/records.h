/*
 * Holds the status data of processes and of the system as plain aggregates, each followed by the
 * FieldList that gives its members their output names. A ProcessStatus carries its
 * ProcessErrorEntry items and a SystemStatus may carry a SystemStats. Walking a list counts the
 * members through aggregate initialisation, so the records must stay aggregates, and a new member
 * without a list entry stops the build.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/enums.h"
#include "models/record_fields.h"
#include "models/text_form.h" // the records' text form, text_form(record)
#include "models/timestamps.h"

// A string map that keeps the order of its keys (the order of the configuration file).
using StringMap = std::vector<std::pair<std::string, std::string>>;

struct ProcessErrorEntry {
    UtcTimestamp time;
    std::string error;
};

template <>
struct FieldList<ProcessErrorEntry> {
    static constexpr std::string_view name = "ProcessErrorEntry";
    static constexpr std::tuple fields{
        field("time", &ProcessErrorEntry::time, "UTC, when the error was recorded"),
        field("error", &ProcessErrorEntry::error),
    };
};

struct ProcessStatus {
    std::string name;
    // Unset and empty are different values here and stay different in the JSON.
    std::optional<StringMap> meta;
    ProcessState current_state = ProcessState::INIT;
    ProcessWishedState wished_state = ProcessWishedState::RUNNING;
    // Nothing in the record ties this to the size of last_errors, so whoever fills it must set
    // both.
    std::int64_t errors_count = 0;
    std::vector<ProcessErrorEntry> last_errors; // oldest first
};

// The entry order is the order of the JSON keys, so moving an entry changes the output.
template <>
struct FieldList<ProcessStatus> {
    static constexpr std::string_view name = "ProcessStatus";
    static constexpr std::tuple fields{
        field("name", &ProcessStatus::name),
        field("meta", &ProcessStatus::meta),
        field("current_state", &ProcessStatus::current_state),
        field("wished_state", &ProcessStatus::wished_state),
        field("errors_count", &ProcessStatus::errors_count),
        field("last_errors", &ProcessStatus::last_errors),
    };
};

struct SystemStats {
    ShutdownReason last_shutdown_reason = ShutdownReason::UNKNOWN;
    std::int64_t total_startups = 0;
    double total_uptime = 0.0;   // hours
    double average_uptime = 0.0; // hours
    std::int64_t power_failures = 0;
    // A local time is written without the zone letter that the UTC timestamps carry, so a reader
    // cannot take it for UTC.
    std::optional<LocalTimestamp> commission_datetime;
};

// Also its log-line text form: "last_shutdown_reason=PROPER_SHUTDOWN total_startups=40 ...
// commission_datetime=None" (text_form.h).
template <>
struct FieldList<SystemStats> {
    static constexpr std::string_view name = "SystemStats";
    static constexpr std::tuple fields{
        field("last_shutdown_reason", &SystemStats::last_shutdown_reason),
        field("total_startups", &SystemStats::total_startups),
        field("total_uptime", &SystemStats::total_uptime, "Hours"),
        field("average_uptime", &SystemStats::average_uptime, "Hours per startup"),
        field("power_failures", &SystemStats::power_failures),
        field("commission_datetime", &SystemStats::commission_datetime, "Earliest entry of the history, without a zone"),
    };
};

struct SystemStatus {
    std::string watchdog_version;
    SystemState state = SystemState::INIT;
    // Has no absent state: left unset it is the epoch, 1970-01-01, and is written as such.
    UtcTimestamp time_started;
    // Empty when no statistics are given, which differs from a default SystemStats with its zeros
    // and UNKNOWN.
    std::optional<SystemStats> system_stats;
};

template <>
struct FieldList<SystemStatus> {
    static constexpr std::string_view name = "SystemStatus";
    static constexpr std::tuple fields{
        field("watchdog_version", &SystemStatus::watchdog_version),
        field("state", &SystemStatus::state),
        field("time_started", &SystemStatus::time_started, "UTC"),
        field("system_stats", &SystemStatus::system_stats),
    };
};
