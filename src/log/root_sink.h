#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "models/errors.h"

// What an output throws when a failure lost a number of records other than the one it was given,
// such as a batch of records that waited for one write.
class RecordsLost : public RuntimeError {
public:
    RecordsLost(const std::string& message, std::uint64_t records) : RuntimeError(message), _records(records) {}
    std::uint64_t records() const { return _records; }

private:
    std::uint64_t _records;
};

// The one sink every logger holds: it hands each record to the current outputs in their order.
// A failing output is reported on standard error and the others still get the record. A failure
// that lasts (a full disk) is told in one line at most once a REPORT_INTERVAL per output, with
// the number of records lost since the line before.
class RootSink final : public spdlog::sinks::sink {
public:
    struct Output {
        std::string name; // for the failure report, e.g. "log target"
        std::shared_ptr<spdlog::sinks::sink> sink;
    };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds REPORT_INTERVAL{60};

    // `clock` defaults to the steady clock.
    explicit RootSink(std::vector<Output> outputs, Clock clock = {});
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
    struct FailureReports {
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> last_report;
        std::uint64_t lost = 0; // since the last report
    };
    struct OutputSet {
        std::vector<Output> outputs;
        std::unique_ptr<FailureReports[]> failures; // one per output
    };

    void _report_failure(const Output& output, FailureReports& reports, const std::exception* error) const;

    Clock _clock;
    std::atomic<const OutputSet*> _current{nullptr};
    std::mutex _sets_mutex;
    std::vector<std::unique_ptr<const OutputSet>> _sets;
};
