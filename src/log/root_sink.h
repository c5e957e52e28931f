#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>

// The one sink every logger holds: it hands each record to the current outputs in their order.
// A failing output is reported on standard error and the others still get the record.
class RootSink final : public spdlog::sinks::sink {
public:
    struct Output {
        std::string name; // for the failure report, e.g. "log target"
        std::shared_ptr<spdlog::sinks::sink> sink;
    };

    explicit RootSink(std::vector<Output> outputs);
    ~RootSink() override;

    void log(const spdlog::details::log_msg& record) override;
    void flush() override;
    // The outputs keep the one formatter they were given.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Replaces the outputs. Other threads may still be writing to the previous ones, so those
    // stay alive as long as this sink.
    void set_outputs(std::vector<Output> outputs);

private:
    struct OutputSet {
        std::vector<Output> outputs;
    };

    static void _report_failure(const Output& output, const char* reason, const std::string& trace);

    std::atomic<const OutputSet*> _current{nullptr};
    std::mutex _sets_mutex;
    std::vector<std::unique_ptr<const OutputSet>> _sets;
};
