#pragma once

#include <memory>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

// The "winevt://" log target: the Windows event log (Application, source "vudevuzerizo"), one
// event per record.

namespace platform {

// Whether the system has that log at all.
bool has_event_log();

// Throws RuntimeError where the system has no such log.
std::shared_ptr<spdlog::sinks::sink> make_event_log_sink(std::unique_ptr<spdlog::formatter> formatter);

} // namespace platform
