#pragma once

#include <spdlog/logger.h>

// The logger of the display subsystem.
spdlog::logger& display_logger();
