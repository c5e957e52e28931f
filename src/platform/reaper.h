#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A small process started at start that outlives the watchdog by a moment only: when the
// watchdog ends in any way (a SIGKILL included) its connection closes, and the reaper ends what
// is registered with it (the children's process groups, their cgroups, the programs that carry
// a supervised process's mark), then ends itself. It catches what the death signal of the direct
// children cannot: the programs a launcher or a daemonising program started. Nothing on Windows,
// where job objects end with the watchdog.
namespace platform::reaper {

// Starts the reaper. Call first in main, before any thread exists.
void start();
// Once the event loop can run: a reaper that ends is told by `warn` and replaced by a new one
// that knows everything registered so far.
void watch(std::function<void(const std::string&)> warn);
// The reaper's process id, 0 when none runs.
std::int64_t pid();

// What the reaper ends when the watchdog has gone; nothing happens when it was not started.
void watch_group(std::int64_t group);
void forget_group(std::int64_t group);
// A cgroup: its members are killed and the cgroup removed. Ended in the reverse order of
// registration, so that a folder goes after the cgroups within it.
void watch_cgroup(const std::string& path);
void forget_cgroup(const std::string& path);
// Every process whose environment holds a variable that starts with `prefix` is killed.
void watch_mark(const std::string& prefix);

} // namespace platform::reaper
