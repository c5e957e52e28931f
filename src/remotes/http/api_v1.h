#pragma once

#include "remotes/http/api_context.h"
#include "remotes/http/route_table.h"

inline constexpr const char* API_V1_PREFIX = "/api/v1";
// Health answers 503 once the main loop's heartbeat is this old.
inline constexpr int MAIN_LOOP_STALL_LIMIT = 3000; // ms

// The routes of the API v1 under API_V1_PREFIX, in matching order (which is also their
// order in the OpenAPI document). Reading routes read through `context`; the routes that ask for
// an action log one line, submit one request to the context's dispatcher and answer 204 once it
// has been carried out (503 when the main loop does not take it within MAIN_LOOP_STALL_LIMIT;
// always without a dispatcher). Functions missing from `context` read as "nothing there" (no
// processes, no process names), and the display manager defaults to the one of this operating
// system.
RouteTable api_v1_routes(ApiContext context);
