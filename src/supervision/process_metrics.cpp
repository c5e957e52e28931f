#include "supervision/process_metrics.h"

#include <prometheus/registry.h>

ProcessMetrics& process_metrics()
{
    static ProcessMetrics* const instance = [] {
        auto& registry = *metrics::registry();
        auto& states = prometheus::BuildGauge().Name(ProcessMetrics::STATES).Help("Process states").Register(registry);
        return new ProcessMetrics{
            prometheus::BuildCounter().Name(ProcessMetrics::ERRORS).Help("Process errors").Register(registry),
            prometheus::BuildCounter().Name(ProcessMetrics::CLEAN_EXITS).Help("Process clean exits").Register(registry),
            states,
            metrics::StateSet<ProcessState>(states, ProcessMetrics::STATES),
        };
    }();
    return *instance;
}
