#pragma once

#include "metrics/metrics_registry.h"
#include "models/enums.h"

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
