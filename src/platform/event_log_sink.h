#pragma once

#include <memory>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

// The "winevt://" log target: the Windows event log (Application, source "vudevuzerizo"), one
// event per record. Built into the logging library from platform/<system>/event_log_sink.cpp.

namespace platform {

// Throws RuntimeError where the system has no such log.
std::shared_ptr<spdlog::sinks::sink> make_event_log_sink(std::unique_ptr<spdlog::formatter> formatter);

} // namespace platform
