#pragma once

#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

class LoggerProxy;

// The window feed: each record's text goes to the proxy's line batch once a reader takes it,
// and is emitted by new_line_added while anything is connected to that.
class QtStreamHandler final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The proxy is made here, on the calling thread.
    explicit QtStreamHandler(std::unique_ptr<spdlog::formatter> formatter);
    ~QtStreamHandler() override;

    LoggerProxy* proxy() const { return _proxy.get(); }

protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override {}

private:
    std::unique_ptr<LoggerProxy> _proxy;
    spdlog::memory_buf_t _line;
};
