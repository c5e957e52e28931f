#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include "metrics/metrics_registry.h"
#include "models/enums.h"

// The metric families of the supervised processes, one set for the whole program, declared in
// the program's registry on first use. Each sample carries the label `name` (the process name).
// Counters are named with "_total" here: the library exposes the family name as it is.
struct ProcessMetrics {
    static constexpr const char* ERRORS = "vudevuzerizo_process_errors_total";
    static constexpr const char* CLEAN_EXITS = "vudevuzerizo_process_clean_exits_total";
    static constexpr const char* STATES = "vudevuzerizo_process_states";
    static constexpr const char* STARTS = "vudevuzerizo_process_starts_total";
    static constexpr const char* START_TIME = "vudevuzerizo_process_start_time_seconds";
    static constexpr const char* LAST_EXIT_CODE = "vudevuzerizo_process_last_exit_code";
    static constexpr const char* LAST_EXIT_SIGNAL = "vudevuzerizo_process_last_exit_signal";
    static constexpr const char* CRASH_LOOP = "vudevuzerizo_process_crash_loop";

    prometheus::Family<prometheus::Counter>& errors;
    prometheus::Family<prometheus::Counter>& clean_exits;
    metrics::StateSet<ProcessState> states;
    prometheus::Family<prometheus::Counter>& starts;
    prometheus::Family<prometheus::Gauge>& start_time;
    prometheus::Family<prometheus::Gauge>& last_exit_code;
    prometheus::Family<prometheus::Gauge>& last_exit_signal;
    prometheus::Family<prometheus::Gauge>& crash_loop;
};

ProcessMetrics& process_metrics();
