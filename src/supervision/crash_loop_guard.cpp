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

void CrashLoopGuard::ended(Clock::time_point now)
{
    const bool good_run = _good_run_now(now);
    _up_since.reset();
    if (!good_run)
        return;
    _failures.clear();
    _active = false;
    _wait_seconds = 0;
}

bool CrashLoopGuard::failed(Clock::time_point now)
{
    _failures.push_back(now);
    // Within the window counts for the back-off; the last few within the shown window for the display.
    const std::size_t shown = _shown_count();
    while (!_failures.empty() && now - _failures.front() > _policy.window &&
           (_failures.size() > shown || now - _failures.front() > _policy.shown_window))
        _failures.pop_front();
    if (!_configured)
        return false;
    const std::int64_t configured = *_configured;
    std::size_t within = 0;
    for (auto at = _failures.rbegin(); at != _failures.rend() && now - *at <= _policy.window; ++at)
        ++within;
    // A configured delay at or past the longest wait is held to already.
    if (configured >= _policy.longest_wait_seconds || (!_active && static_cast<int>(within) <= _policy.failures))
        return false;

    const std::int64_t before = wait();
    // Doubling from the configured delay, at least a second; a configured delay past the
    // longest wait is kept, never shortened.
    const std::int64_t doubled = std::max<std::int64_t>(1, 2 * before);
    const std::int64_t grown =
        std::max(configured, std::min(doubled, std::max(_policy.longest_wait_seconds, configured)));
    _active = true;
    _wait_seconds = grown;
    return grown > before;
}

std::int64_t CrashLoopGuard::wait() const
{
    const std::int64_t configured = _configured.value_or(0);
    return _active ? std::max(_wait_seconds, configured) : configured;
}

CrashLoopState CrashLoopGuard::state(Clock::time_point now) const
{
    if (_active && _good_run_now(now))
        return CrashLoopState{false, _configured.value_or(0)};
    return CrashLoopState{_active, wait()};
}

bool CrashLoopGuard::shown(Clock::time_point now) const
{
    if (_good_run_now(now))
        return false;
    if (_active)
        return true;
    const std::size_t count = _shown_count();
    return _failures.size() >= count && now - _failures[_failures.size() - count] <= _policy.shown_window;
}

std::int64_t CrashLoopGuard::recent_failures(Clock::time_point now) const
{
    const std::size_t last = std::min(_failures.size(), _shown_count());
    std::int64_t recent = 0;
    for (std::size_t i = _failures.size() - last; i < _failures.size(); ++i)
        recent += now - _failures[i] <= _policy.shown_window;
    return recent;
}

std::optional<CrashLoopGuard::Clock::duration> CrashLoopGuard::shown_change_due(Clock::time_point now) const
{
    if (!shown(now))
        return std::nullopt;
    // The flag may go by time alone: when a failure leaves the window, or a run is long enough.
    std::optional<Clock::duration> due;
    const std::size_t count = _shown_count();
    if (_failures.size() >= count)
        due = _failures[_failures.size() - count] + _policy.shown_window - now;
    if (_up_since) {
        const auto good_run = *_up_since + _policy.good_run - now;
        due = due ? std::min(*due, good_run) : good_run;
    }
    // The back-off itself ends only with a good run or a new failure.
    if (due && *due <= Clock::duration::zero())
        due.reset();
    return due;
}

bool CrashLoopGuard::_good_run_now(Clock::time_point now) const
{
    return _up_since && now - *_up_since >= _policy.good_run;
}

std::size_t CrashLoopGuard::_shown_count() const
{
    return static_cast<std::size_t>(std::max(_policy.shown_failures, 1));
}
