#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

// One output channel of a child ("stdout" or "stderr"): assembles the bytes read into lines,
// split at LF only, and logs each at INFO as "(<name>/<channel>): <line>".
//
// Lines are cut at LF as bytes and only complete lines are decoded: LF never occurs inside a
// multi-byte sequence, so this equals an incremental decode, and a character split between two
// reads is held back with the partial line. Bytes that are not valid UTF-8 become U+FFFD.
class OutputChannel {
public:
    // A line longer than this is logged in pieces of at most this many bytes (cut at a character
    // boundary), so a child that never writes LF cannot grow the partial line without bound.
    static constexpr std::size_t MAXIMUM_LINE_BYTES = 64 * 1024;

    OutputChannel(std::string_view process_name, std::string_view channel, std::shared_ptr<spdlog::logger> logger);

    // Logs every line that `bytes` completes; keeps the rest as the partial line.
    void log_data(std::string_view bytes);
    // End of input: logs the partial line, if any.
    void flush();
    // Forgets the partial line (a new child never continues a line of the previous one).
    void reset() { _partial.clear(); }

    const std::string& partial() const { return _partial; }

private:
    // Logs `line` (without its LF), in pieces when it is longer than the cap.
    void _log_line(std::string_view line);
    void _log_piece(std::string_view piece);
    // Logs leading pieces of the partial line while it exceeds the cap.
    void _trim_partial();

    std::shared_ptr<spdlog::logger> _logger;
    std::string _partial; // bytes after the last LF
    // "(<name>/<channel>): " and the piece being logged; the prefix stays for the next one.
    std::string _message;
    std::size_t _prefix_size = 0;
};
