#include "supervision/process_metrics.h"

ProcessMetrics& process_metrics()
{
    // Declared families: a scrape shows them from the start, also before any sample exists.
    static ProcessMetrics* const instance = new ProcessMetrics{
        metrics::counter_family(ProcessMetrics::ERRORS, "Process errors"),
        metrics::counter_family(ProcessMetrics::CLEAN_EXITS, "Process clean exits"),
        metrics::StateSet<ProcessState>(ProcessMetrics::STATES, "Process states"),
    };
    return *instance;
}
