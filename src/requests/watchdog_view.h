#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "models/enums.h"
#include "models/process_runtime.h"
#include "models/records.h"

// What the remote interfaces read of the supervision, and nothing more. Each function gives a
// consistent view without waiting for the main thread, so it may be called on any thread.
struct WatchdogView {
    std::function<WatchdogOperatingMode()> operating_mode;
    // Letter case ignored.
    std::function<bool(std::string_view)> check_process_name;
    // In the registry's order.
    std::function<std::vector<ProcessStatus>()> get_processes_status;
    // In the registry's order.
    std::function<std::vector<ProcessRuntime>()> get_processes_runtime;
};
