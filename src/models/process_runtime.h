#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/record_fields.h"
#include "models/timestamps.h"

// How a child ended: by its own exit code, or by a signal.
struct ProcessExit {
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::optional<std::string> signal_name; // "SIGSEGV", when the system knows the number
};

// "exited with code 3", "killed by signal 11 (SIGSEGV)", "killed by signal 64".
std::string exit_text(const ProcessExit& value);

template <>
struct FieldList<ProcessExit> {
    static constexpr std::string_view name = "ProcessExit";
    static constexpr std::tuple fields{
        field("exit_code", &ProcessExit::exit_code),
        field("signal", &ProcessExit::signal),
        field("signal_name", &ProcessExit::signal_name),
        derived_field("text", &exit_text),
    };
};

// What an operator wants to know of one supervised process beside its status: since when it
// runs, how often it was started, how it last ended and whether it keeps failing.
struct ProcessRuntime {
    std::string name;
    std::optional<std::int64_t> pid;        // while a child runs
    std::optional<UtcTimestamp> last_start; // the last child that came up
    std::optional<UtcTimestamp> last_end;
    std::optional<double> uptime_seconds;   // of the running child, at the time of the snapshot
    std::int64_t starts = 0;
    std::optional<ProcessExit> last_exit;
    std::int64_t recent_failures = 0;       // failed ends and failed starts within the last 5 minutes
    bool crash_loop = false;
};

template <>
struct FieldList<ProcessRuntime> {
    static constexpr std::string_view name = "ProcessRuntime";
    static constexpr std::tuple fields{
        field("name", &ProcessRuntime::name),
        field("pid", &ProcessRuntime::pid),
        field("last_start", &ProcessRuntime::last_start, "UTC, when the last child came up"),
        field("last_end", &ProcessRuntime::last_end, "UTC, when the last child ended"),
        field("uptime_seconds", &ProcessRuntime::uptime_seconds, "Of the running child"),
        field("starts", &ProcessRuntime::starts),
        field("last_exit", &ProcessRuntime::last_exit),
        field("recent_failures", &ProcessRuntime::recent_failures, "Within the last 5 minutes"),
        field("crash_loop", &ProcessRuntime::crash_loop),
    };
};
