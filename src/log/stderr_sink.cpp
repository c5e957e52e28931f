/*
 * Writes formatted records to standard error through a PendingWrites, which may hold text back
 * until a flush, and swallows the system errors of those writes.
 */
#include "log/stderr_sink.h"

#include <system_error>

#include <unistd.h>

#include "log/file_descriptor.h"

StderrSink::StderrSink(std::unique_ptr<spdlog::formatter> formatter)
    : spdlog::sinks::base_sink<std::mutex>(std::move(formatter))
{
}

StderrSink::~StderrSink()
{
    // Text still held back would be lost with _pending, so it is written out first.
    flush_();
}

void StderrSink::sink_it_(const spdlog::details::log_msg& record)
{
    spdlog::memory_buf_t text;
    formatter_->format(record, text);
    text.push_back('\n');
    try {
        _pending.add(STDERR_FILENO, text.data(), text.size());
    } catch (const std::system_error&) {
        // Standard error is where failures are reported: there is nowhere left to tell.
    }
}

void StderrSink::flush_()
{
    try {
        _pending.write_out(STDERR_FILENO);
    } catch (const std::system_error&) {
    }
}
