#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// The output chosen by the `log_target` option.
struct LogTarget {
    enum class Kind { STANDARD_ERROR, SYSLOG, FILE, WINDOWS_EVENT_LOG };

    static constexpr std::uint16_t DEFAULT_SYSLOG_PORT = 514;
    static constexpr int DEFAULT_FACILITY = 22; // local6
    // A log file is also rotated before it grows past this size (`max_size` in the URL's query),
    // so the file and its backups take at most about nine times this much disk.
    static constexpr std::uint64_t DEFAULT_MAX_FILE_SIZE = 256ull << 20;
    // Syslog facility names and numbers, in the order the error message lists them.
    static constexpr std::array<std::pair<std::string_view, int>, 24> FACILITIES{{
        {"auth", 4},    {"authpriv", 10}, {"console", 14}, {"cron", 9},          {"daemon", 3}, {"ftp", 11},
        {"kern", 0},    {"lpr", 6},       {"mail", 2},     {"news", 7},          {"ntp", 12},   {"security", 13},
        {"solaris-cron", 15}, {"syslog", 5}, {"user", 1},  {"uucp", 8},          {"local0", 16}, {"local1", 17},
        {"local2", 18}, {"local3", 19},   {"local4", 20},  {"local5", 21},       {"local6", 22}, {"local7", 23},
    }};

    Kind kind = Kind::STANDARD_ERROR;
    // SYSLOG: the host without brackets, the port and the facility number.
    std::string host;
    std::uint16_t port = DEFAULT_SYSLOG_PORT;
    int facility = DEFAULT_FACILITY;
    // FILE: the absolute file name and the size at which it is rotated.
    std::filesystem::path file_name;
    std::uint64_t max_file_size = DEFAULT_MAX_FILE_SIZE;
};

// Reads a `log_target` value (empty: standard error). Throws RuntimeError with the message the
// user sees when the value names no usable target; opens nothing.
LogTarget parse_log_target(const std::string& log_target);
