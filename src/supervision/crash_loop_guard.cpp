#include "supervision/crash_loop_guard.h"

#include <algorithm>

CrashLoopPolicy crash_loop_policy(const std::optional<CrashLoopConfig>& config)
{
    CrashLoopPolicy policy;
    if (!config)
        return policy;
    // The validator holds the values to what an int and the millisecond timers take.
    policy.failures = static_cast<int>(config->failures);
    policy.window = std::chrono::seconds(config->window);
    policy.longest_wait_seconds = config->longest_wait;
    return policy;
}

void CrashLoopGuard::child_ran(Clock::duration ran)
{
    if (ran < _policy.good_run)
        return;
    _recent.clear();
    _active = false;
    _wait_seconds = 0;
}

bool CrashLoopGuard::failed(Clock::time_point now, std::int64_t configured_seconds)
{
    while (!_recent.empty() && now - _recent.front() > _policy.window)
        _recent.pop_front();
    _recent.push_back(now);
    // A configured delay at or past the longest wait is held to already.
    if (configured_seconds >= _policy.longest_wait_seconds ||
        (!_active && static_cast<int>(_recent.size()) <= _policy.failures))
        return false;

    const std::int64_t before = wait(configured_seconds);
    // Doubling from the configured delay, at least a second; a configured delay past the
    // longest wait is kept, never shortened.
    const std::int64_t doubled = std::max<std::int64_t>(1, 2 * before);
    const std::int64_t grown =
        std::max(configured_seconds, std::min(doubled, std::max(_policy.longest_wait_seconds, configured_seconds)));
    _active = true;
    _wait_seconds = grown;
    return grown > before;
}

std::int64_t CrashLoopGuard::wait(std::int64_t configured_seconds) const
{
    return _active ? std::max(_wait_seconds, configured_seconds) : configured_seconds;
}

CrashLoopState CrashLoopGuard::state(std::int64_t configured_seconds) const
{
    return CrashLoopState{_active, wait(configured_seconds)};
}
