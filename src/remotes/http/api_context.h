#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "config/config_records.h"
#include "models/enums.h"
#include "models/records.h"
#include "requests/watchdog_view.h"

class DisplayManager;
class RequestDispatcher;

// What the API reads from the rest of the program, beside the view every remote has, and where
// it asks for actions. Every function is called on the server's worker threads and must give a
// consistent view of main-thread state without waiting for the main thread (locks, atomics, or
// state fixed at start).
struct ApiContext : WatchdogView {
    std::function<SystemStatus()> system_status;
    // Fixed once loaded.
    std::function<const WatchdogConfig&()> config;
    // A new manager per request; defaults to the one of this operating system.
    std::function<std::unique_ptr<DisplayManager>()> create_display_manager;
    // Since when the main loop has not been seen to turn; none: health does not look.
    std::function<std::chrono::steady_clock::time_point()> main_loop_heartbeat;
    // Carries out the requests of the action routes; it outlives the routes.
    RequestDispatcher* requests = nullptr;
};
