#pragma once

#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

// Standard error as an output: each record's text and a line feed in one unbuffered write.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StderrSink(std::unique_ptr<spdlog::formatter> formatter);

protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override {}
};
