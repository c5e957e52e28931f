#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

class BufferHandler;
class LoggerProxy;

namespace logging {

// The module logger `name` (component OWD). Usable before `init`: records of WARNING and above
// then go to standard error as their bare message, lower ones are dropped.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The logger for lines of a child's output (component APP).
std::shared_ptr<spdlog::logger> get_child_output_logger();

// Builds the three outputs (target, window feed, history) and attaches them to every logger.
// Returns the window feed's proxy, whose `new_line_added` carries each formatted line.
// Throws RuntimeError (or the error of the file system / network) when the target cannot be used.
LoggerProxy* init(const std::optional<std::string>& log_target, std::optional<std::int64_t> max_buffer_lines,
                  bool debug);

// The one log history; null before `init`.
BufferHandler* buffer_handler();

// One record whose text is the message, a line feed and the trace's lines.
void log_with_trace(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                    std::string_view trace);

// Writes out what the outputs hold back for an open write batch (see write_batch.h).
void flush_outputs();

// Back to the outputs before `init` (WARNING and above to standard error as the bare message),
// so that tests can set logging up several times in one process.
void reset();

} // namespace logging
