#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/enums.h"
#include "models/timestamps.h"

// A string map that keeps the order of its keys (the order of the configuration file).
using StringMap = std::vector<std::pair<std::string, std::string>>;

struct ProcessErrorEntry {
    UtcTimestamp time;
    std::string error;
};

struct ProcessStatus {
    std::string name;
    std::optional<StringMap> meta;
    ProcessState current_state = ProcessState::INIT;
    ProcessWishedState wished_state = ProcessWishedState::RUNNING;
    std::int64_t errors_count = 0;
    std::vector<ProcessErrorEntry> last_errors; // oldest first
};

struct SystemStats {
    ShutdownReason last_shutdown_reason = ShutdownReason::UNKNOWN;
    std::int64_t total_startups = 0;
    double total_uptime = 0.0;   // hours
    double average_uptime = 0.0; // hours
    std::int64_t power_failures = 0;
    std::optional<LocalTimestamp> commission_datetime;
};

struct SystemStatus {
    std::string watchdog_version;
    SystemState state = SystemState::INIT;
    UtcTimestamp time_started;
    std::optional<SystemStats> system_stats;
};

class JsonWriter;
void write_json(JsonWriter& out, const ProcessErrorEntry& value);
void write_json(JsonWriter& out, const ProcessStatus& value);
void write_json(JsonWriter& out, const SystemStats& value);
void write_json(JsonWriter& out, const SystemStatus& value);

// "last_shutdown_reason=PROPER_SHUTDOWN total_startups=40 ... commission_datetime=None"
std::string text_form(const SystemStats& value);
