#pragma once

#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "log/write_batch.h"

// Standard error as an output: each record's text and a line feed in one unbuffered write (or
// several records in one, within an open write batch).
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StderrSink(std::unique_ptr<spdlog::formatter> formatter);
    ~StderrSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override;

private:
    PendingWrites _pending;
};
