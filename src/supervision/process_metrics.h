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

    prometheus::Family<prometheus::Counter>& errors;
    prometheus::Family<prometheus::Counter>& clean_exits;
    metrics::StateSet<ProcessState> states;
};

ProcessMetrics& process_metrics();
