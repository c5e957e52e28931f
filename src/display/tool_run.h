#pragma once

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

// Runs `program` with `arguments` (no shell), with standard input closed, and waits for its end.
// Throws RuntimeError when the program cannot be started.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& arguments);
