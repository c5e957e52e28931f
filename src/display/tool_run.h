#pragma once

#include <chrono>
#include <string>
#include <vector>

// The result of one run of a command-line tool.
struct ToolResult {
    int exit_code = 0;
    bool crashed = false; // ended by a signal; exit_code is then meaningless
    std::string std_out;
    std::string std_err;

    bool succeeded() const { return !crashed && exit_code == 0; }
};

// How long a tool may run before it is killed: a hung display driver must not hold a request
// (and the thread serving it) for good.
inline constexpr std::chrono::milliseconds TOOL_TIME_LIMIT{5000};

// Runs `program` with `arguments` (no shell), with standard input closed, and waits for its end,
// at most `time_limit`. The tool runs in a process group of its own, so that whatever it started
// is killed with it. Throws RuntimeError when the program cannot be started and ToolTimeoutError
// when it was killed after the time limit.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);

// "'<program> <arguments...>'", for error texts.
std::string quoted_command(const std::string& program, const std::vector<std::string>& arguments);
