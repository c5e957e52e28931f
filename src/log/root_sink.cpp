#include "log/root_sink.h"

#include <algorithm>
#include <array>
#include <exception>

#include <unistd.h>

#include "log/file_descriptor.h"
#include "log/formatter.h"

namespace {

// The outputs the current thread is inside. An output that logs while it works (or a feed
// receiver on the logging thread that logs) would deadlock on that output's own lock; such a
// nested record skips the outputs already busy on this thread.
class ActiveOutputs {
public:
    bool contains(const spdlog::sinks::sink* sink) const
    {
        return std::find(_active.begin(), _active.begin() + _depth, sink) != _active.begin() + _depth;
    }
    bool empty() const { return _depth == 0; }
    bool push(const spdlog::sinks::sink* sink)
    {
        if (_depth == _active.size())
            return false;
        _active[_depth++] = sink;
        return true;
    }
    void pop() { --_depth; }

private:
    std::array<const spdlog::sinks::sink*, 16> _active{};
    std::size_t _depth = 0;
};

thread_local ActiveOutputs active_outputs;

class ActiveScope {
public:
    explicit ActiveScope(const spdlog::sinks::sink* sink) : _entered(active_outputs.push(sink)) {}
    ~ActiveScope()
    {
        if (_entered)
            active_outputs.pop();
    }
    bool entered() const { return _entered; }

private:
    bool _entered;
};

} // namespace

RootSink::RootSink(std::vector<Output> outputs, Clock clock)
    : _clock(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now))
{
    set_outputs(std::move(outputs));
}

RootSink::~RootSink() = default;

void RootSink::set_outputs(std::vector<Output> outputs)
{
    // Read before the move: braces initialise in order, so outputs is already empty when the
    // failure array is sized.
    const std::size_t count = outputs.size();
    auto set = std::make_unique<const OutputSet>(
        OutputSet{std::move(outputs), std::make_unique<FailureReports[]>(count)});
    std::lock_guard lock(_sets_mutex);
    _current.store(set.get(), std::memory_order_release);
    _sets.push_back(std::move(set));
}

void RootSink::log(const spdlog::details::log_msg& record)
{
    const OutputSet* set = _current.load(std::memory_order_acquire);
    // The outputs share one line format: the record is formatted once for all of them.
    const Formatter::DispatchScope formatted(record);
    // Nearly always no output is busy on this thread: then none needs looking up.
    const bool nested = !active_outputs.empty();
    for (std::size_t i = 0; i < set->outputs.size(); ++i) {
        const Output& output = set->outputs[i];
        spdlog::sinks::sink* sink = output.sink.get();
        if (!sink->should_log(record.level) || (nested && active_outputs.contains(sink)))
            continue;
        const ActiveScope scope(sink);
        if (!scope.entered())
            continue;
        try {
            sink->log(record);
        } catch (const std::exception& error) {
            _report_failure(output, set->failures[i], &error);
        } catch (...) {
            _report_failure(output, set->failures[i], nullptr);
        }
    }
}

void RootSink::flush()
{
    const OutputSet* set = _current.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < set->outputs.size(); ++i) {
        try {
            set->outputs[i].sink->flush();
        } catch (const std::exception& error) {
            _report_failure(set->outputs[i], set->failures[i], &error);
        }
    }
}

void RootSink::_report_failure(const Output& output, FailureReports& reports, const std::exception* error) const
{
    try {
        const auto* lost = dynamic_cast<const RecordsLost*>(error);
        const char* reason = error ? error->what() : "unknown error";
        const std::lock_guard lock(reports.mutex);
        reports.lost += lost ? lost->records() : 1;
        // Nothing was lost (the rest of a cut record still waits to be written): nothing to tell.
        if (reports.lost == 0)
            return;
        const auto now = _clock();
        if (reports.last_report && now - *reports.last_report < REPORT_INTERVAL)
            return;
        const std::string text =
            (reports.lost == 1 ? "Logging error: a record was lost for the " + output.name
                               : "Logging error: " + std::to_string(reports.lost) + " records were lost for the " +
                                     output.name + " since the last report") +
            ": " + reason + "\n";
        reports.last_report = now;
        reports.lost = 0;
        write_all(STDERR_FILENO, text.data(), text.size());
    } catch (...) {
        // Nothing is left to report to.
    }
}
