/*
 * Builds the one set of supervision metric families on the first call and returns that same object
 * to each later caller.
 */
#include "supervision/process_metrics.h"

// The initializer of the local static runs once, even when several threads make the first call
// together. The object is never deleted here, so references to it stay usable while other statics
// are destroyed at exit. The initializers are positional and must follow the member order of
// ProcessMetrics: swapping two counters, say STARTS and ERRORS, would still compile and count into
// the wrong family.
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
