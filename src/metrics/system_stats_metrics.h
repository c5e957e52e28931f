#pragma once

#include <functional>

#include "models/records.h"
#include "models/timestamps.h"

namespace metrics {

// Creates the six boot-history families, asks `reader` for the statistics (the application gives
// the platform's platform::_get_system_stats), sets the families and returns the record. Called
// once during start-up; the values are not refreshed afterwards.
SystemStats get_system_stats(const std::function<SystemStats()>& reader);

// Seconds since the Unix epoch, with fraction, of a local wall-clock time.
double epoch_seconds(LocalTimestamp time);

} // namespace metrics
