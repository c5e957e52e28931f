#include "platform/event_log_sink.h"

#include "models/errors.h"

namespace platform {

bool has_event_log()
{
    return false;
}

std::shared_ptr<spdlog::sinks::sink> make_event_log_sink(std::unique_ptr<spdlog::formatter>)
{
    throw RuntimeError("winevt:// logtarget is supported only under Windows");
}

} // namespace platform
