#include "platform/reaper.h"

// No reaper on Windows: each supervised process's job object ends its programs when the
// watchdog's handles are closed, however it ended.
namespace platform::reaper {

void start() {}
void watch(std::function<void(const std::string&)>) {}
std::int64_t pid()
{
    return 0;
}
void watch_group(std::int64_t) {}
void forget_group(std::int64_t) {}
void watch_cgroup(const std::string&) {}
void forget_cgroup(const std::string&) {}
void watch_mark(const std::string&) {}

} // namespace platform::reaper
