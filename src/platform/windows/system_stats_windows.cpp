// The boot-history statistics of Windows, from the System event log.
#include "platform/platform.h"

#include <string>
#include <vector>

#include "models/errors.h"
#include "platform/platform_log.h"
#include "platform/windows/win32.h"
#include "platform/windows/windows_text.h"

namespace platform {

namespace {

std::vector<LocalTimestamp> event_times(std::uint32_t event_id)
{
    std::vector<LocalTimestamp> times;
    for (const std::string& text : win32::event_times("System", windows::event_query(event_id)))
        times.push_back(windows::parse_event_time(text));
    return times;
}

} // namespace

SystemStats _get_system_stats()
{
    std::vector<LocalTimestamp> startups, shutdowns, failures;
    try {
        startups = event_times(windows::EVENT_STARTUP);
        shutdowns = event_times(windows::EVENT_SHUTDOWN);
        failures = event_times(windows::EVENT_POWER_FAILURE);
    } catch (const RuntimeError& error) {
        // A kiosk must not refuse to start because its statistics cannot be read.
        warn(std::string("No boot history: ") + error.what());
        return {};
    }
    return windows::stats_from_events(startups, shutdowns, failures);
}

} // namespace platform
