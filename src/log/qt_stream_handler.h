#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/sink.h>

#include "log/formatter.h"

class LoggerProxy;

// The window feed: each record's text goes to the proxy's line batch once a reader takes it,
// and is emitted by new_line_added while anything is connected to that.
//
// A record for the batch alone takes only the batch's lock (the formatter keeps nothing between
// records but what each thread has). While receivers are connected, records take the feed's
// lock around both, so that a receiver called on the logging threads gets one line at a time,
// in the batch's order.
class QtStreamHandler final : public spdlog::sinks::sink {
public:
    // The proxy is made here, on the calling thread.
    explicit QtStreamHandler(std::unique_ptr<Formatter> formatter);
    ~QtStreamHandler() override;

    LoggerProxy* proxy() const { return _proxy.get(); }

    void log(const spdlog::details::log_msg& record) override;
    void flush() override {}
    // The feed keeps the one formatter it was given: another one could keep state between
    // records, which would need a lock around every record.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    const std::unique_ptr<Formatter> _formatter;
    const std::unique_ptr<LoggerProxy> _proxy;
    std::mutex _signal_mutex;
};
