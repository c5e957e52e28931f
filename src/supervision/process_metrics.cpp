/*
 * Builds the program-wide set of metric families on first use and writes one process's samples
 * into them. ProcessMetricCells looks up the samples that must exist from the start once, in its
 * constructor, and writes through the stored references; the state set and the exit gauges are
 * touched only at their first report. The counter methods take the supervisor's running totals,
 * not increments, so repeating a report changes nothing.
 */
#include "supervision/process_metrics.h"

#include <chrono>

#include "metrics/metric_cells.h"

// The set is built once and never deleted, so the returned reference stays usable while other
// statics are destroyed at exit.
ProcessMetrics& process_metrics()
{
    // Declared families: a scrape shows them from the start, also before any sample exists.
    static ProcessMetrics* const instance = new ProcessMetrics{
        metrics::counter_family(ProcessMetrics::ERRORS, "Process errors"),
        metrics::counter_family(ProcessMetrics::CLEAN_EXITS, "Process clean exits"),
        metrics::StateSet<ProcessState>(ProcessMetrics::STATES, "Process states"),
        metrics::counter_family(ProcessMetrics::STARTS, "Children started, each that came up"),
        metrics::gauge_family(ProcessMetrics::START_TIME, "Unix time of the last child's start"),
        metrics::gauge_family(ProcessMetrics::LAST_EXIT_CODE,
                              "Exit code of the last child; 128 plus the signal number when a signal ended it"),
        metrics::gauge_family(ProcessMetrics::LAST_EXIT_SIGNAL,
                              "Number of the signal that ended the last child; 0 when it exited by itself"),
        metrics::gauge_family(ProcessMetrics::CRASH_LOOP,
                              "1 while the process keeps failing (respawns held back, or repeated failures)"),
    };
    return *instance;
}

namespace {

// A counter brought up to the count it shows.
void count_to(metrics::Counter& counter, std::int64_t count)
{
    // With 3 shown and a count of 5 this adds 2; an equal or lower count adds nothing, since a
    // counter cannot go down.
    const double more = static_cast<double>(count) - counter.Value();
    if (more > 0)
        counter.Increment(more);
}

} // namespace

ProcessMetricCells::ProcessMetricCells(const std::string& name)
    : _labels{{"name", name}},
      _errors(process_metrics().errors.Add(_labels)),
      _clean_exits(process_metrics().clean_exits.Add(_labels)),
      _starts(process_metrics().starts.Add(_labels)),
      _start_time(process_metrics().start_time.Add(_labels)),
      _crash_loop(process_metrics().crash_loop.Add(_labels))
{
}

void ProcessMetricCells::state(ProcessState state)
{
    process_metrics().states.set(_labels, state);
}

void ProcessMetricCells::errors(std::int64_t count)
{
    count_to(_errors, count);
}

void ProcessMetricCells::clean_exits(std::int64_t count)
{
    count_to(_clean_exits, count);
}

void ProcessMetricCells::starts(std::int64_t count, UtcTimestamp last_start)
{
    count_to(_starts, count);
    _start_time.Set(std::chrono::duration<double>(last_start.time_since_epoch()).count());
}

void ProcessMetricCells::last_exit(const ProcessExit& end)
{
    // No sample before the first end: a 0 would read as a clean exit.
    if (!_exit_code) {
        // Both pointers are set together, so testing one is enough.
        _exit_code = &process_metrics().last_exit_code.Add(_labels);
        _exit_signal = &process_metrics().last_exit_signal.Add(_labels);
    }
    // An end by SIGKILL (9) shows 137 here and 9 in the signal gauge; a plain exit with code 3
    // shows 3 and 0.
    _exit_code->Set(end.signal ? 128 + *end.signal : end.exit_code.value_or(0));
    _exit_signal->Set(end.signal.value_or(0));
}

void ProcessMetricCells::crash_loop(bool shown)
{
    _crash_loop.Set(shown ? 1 : 0);
}
