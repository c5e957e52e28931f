/*
 * Fetches the "display" logger once and returns it each time.
 */
#include "display/display_logger.h"

#include "log/logging.h"

spdlog::logger& display_logger()
{
    static const auto instance = logging::get_logger("display");
    return *instance;
}
