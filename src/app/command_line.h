#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CommandLineOptions {
    bool debug = false;
    std::optional<std::string> config;
};

struct CommandLineResult {
    enum class Outcome { RUN, HELP, INVALID };
    Outcome outcome = Outcome::RUN;
    CommandLineOptions options;
    // HELP: the help text for standard output; INVALID: usage and error lines for standard error.
    std::string text;
};

// Options only: -v/--debug, -c/--config <path> (also --config=<path>, -c<path>), -h/--help.
// A repeated option takes its last value. `arguments` excludes the program name.
CommandLineResult parse_command_line(std::string_view program_name, const std::vector<std::string>& arguments);
