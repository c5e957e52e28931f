#pragma once

#include "remotes/http/api_context.h"
#include "remotes/http/route_table.h"

class AppController;

inline constexpr const char* API_V1_PREFIX = "/api/v1";
// Health answers 503 once the main loop's heartbeat is this old.
inline constexpr int MAIN_LOOP_STALL_LIMIT = 3000; // ms

// The routes of the API v1 under API_V1_PREFIX, in matching order (which is also their
// order in the OpenAPI document). Reading routes read through `context`; action routes log one
// line, emit one signal of `controller` and answer 204 at once. Functions missing from
// `context` read as "nothing there" (no processes, no process names), and the display manager
// defaults to the one of this operating system.
RouteTable api_v1_routes(ApiContext context, AppController& controller);
