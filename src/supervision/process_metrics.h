#pragma once

#include <cstdint>
#include <string>

#include "metrics/metrics_registry.h"
#include "models/enums.h"
#include "models/process_runtime.h"

// The metric families of the supervised processes, one set for the whole program, declared in
// the program's registry on first use. Each sample carries the label `name` (the process name).
// Counters are named with "_total" here: a counter is exposed under its family name as it is.
struct ProcessMetrics {
    static constexpr const char* ERRORS = "vudevuzerizo_process_errors_total";
    static constexpr const char* CLEAN_EXITS = "vudevuzerizo_process_clean_exits_total";
    static constexpr const char* STATES = "vudevuzerizo_process_states";
    static constexpr const char* STARTS = "vudevuzerizo_process_starts_total";
    static constexpr const char* START_TIME = "vudevuzerizo_process_start_time_seconds";
    static constexpr const char* LAST_EXIT_CODE = "vudevuzerizo_process_last_exit_code";
    static constexpr const char* LAST_EXIT_SIGNAL = "vudevuzerizo_process_last_exit_signal";
    static constexpr const char* CRASH_LOOP = "vudevuzerizo_process_crash_loop";

    metrics::CounterFamily& errors;
    metrics::CounterFamily& clean_exits;
    metrics::StateSet<ProcessState> states;
    metrics::CounterFamily& starts;
    metrics::GaugeFamily& start_time;
    metrics::GaugeFamily& last_exit_code;
    metrics::GaugeFamily& last_exit_signal;
    metrics::GaugeFamily& crash_loop;
};

ProcessMetrics& process_metrics();

// The samples of one supervised process, written from the supervisor's facts: the counters
// follow the counts the supervisor keeps. Main thread only.
class ProcessMetricCells {
public:
    // The counters and the start and crash-loop gauges have a sample from here on, the state
    // set and the exit gauges only once there is something to show.
    explicit ProcessMetricCells(const std::string& name);

    void state(ProcessState state);
    void errors(std::int64_t count);
    void clean_exits(std::int64_t count);
    void starts(std::int64_t count, UtcTimestamp last_start);
    void last_exit(const ProcessExit& end);
    void crash_loop(bool shown);

private:
    const metrics::Labels _labels;
    metrics::Counter& _errors;
    metrics::Counter& _clean_exits;
    metrics::Counter& _starts;
    metrics::Gauge& _start_time;
    metrics::Gauge& _crash_loop;
    metrics::Gauge* _exit_code = nullptr;
    metrics::Gauge* _exit_signal = nullptr;
};
