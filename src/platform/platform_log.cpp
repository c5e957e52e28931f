#include "platform/platform_log.h"

#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex sink_mutex;
WarningSink sink;

} // namespace

void set_warning_sink(WarningSink given)
{
    std::lock_guard lock(sink_mutex);
    sink = std::move(given);
}

void warn(const std::string& text)
{
    std::lock_guard lock(sink_mutex);
    if (sink)
        sink(text);
}

} // namespace platform
