#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/timestamps.h"

// How a child ended: by its own exit code, or by a signal.
struct ProcessExit {
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::optional<std::string> signal_name; // "SIGSEGV", when the system knows the number
};

// "exited with code 3", "killed by signal 11 (SIGSEGV)", "killed by signal 64".
std::string exit_text(const ProcessExit& value);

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

class JsonWriter;
void write_json(JsonWriter& out, const ProcessExit& value);
void write_json(JsonWriter& out, const ProcessRuntime& value);
