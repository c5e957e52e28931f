#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "config/config_records.h"

// How a child that keeps failing is held back.
struct CrashLoopPolicy {
    // More than `failures` failed ends within `window` start the back-off...
    int failures = 5;
    std::chrono::milliseconds window = std::chrono::seconds(10);
    // ...a child that has run this long ends it...
    std::chrono::milliseconds good_run = std::chrono::seconds(60);
    // ...and the waits double up to this (a longer configured delay is kept as it is).
    std::int64_t longest_wait_seconds = 60;
    // Shown as a crash loop (not held back by this alone) from this many failures within `shown_window`.
    int shown_failures = 3;
    std::chrono::milliseconds shown_window = std::chrono::minutes(5);
};

// The policy of a process entry's `crash_loop`: what it gives, the defaults for the rest.
CrashLoopPolicy crash_loop_policy(const std::optional<CrashLoopConfig>& config);

struct CrashLoopState {
    bool active = false;
    // The wait before the next start after a failure, in seconds.
    std::int64_t wait_seconds = 0;
};

// The one record of a process's failed ends (crashes, unexpected exits, failed starts) and of
// the run of its live child: it stretches the respawn wait while failures come faster than the
// policy allows, and tells whether the process shows as crash-looping. Times are passed in.
class CrashLoopGuard {
public:
    using Clock = std::chrono::steady_clock;

    // Without a configured delay nothing respawns: failures are recorded, nothing is held back.
    explicit CrashLoopGuard(CrashLoopPolicy policy = {}, std::optional<std::int64_t> configured_seconds = 0)
        : _policy(policy), _configured(configured_seconds)
    {
    }

    void set_policy(const CrashLoopPolicy& policy) { _policy = policy; }
    const CrashLoopPolicy& policy() const { return _policy; }

    // The child came up at `now`.
    void came_up(Clock::time_point now) { _up_since = now; }
    // The child is gone: a run of at least the good run ends the back-off and the failures before it.
    void ended(Clock::time_point now);
    std::optional<Clock::time_point> up_since() const { return _up_since; }

    // A failed end at `now`; true when the wait has grown with it (once per escalation).
    bool failed(Clock::time_point now);
    // The wait for the next start: the configured delay unless the back-off holds.
    std::int64_t wait() const;
    // Held back, and the wait; a child up for the good run has ended the back-off already.
    CrashLoopState state(Clock::time_point now) const;
    // Shown as a crash loop: held back, or the shown number of failures within the shown window.
    bool shown(Clock::time_point now) const;
    // Of the last shown number of failures, those within the shown window.
    std::int64_t recent_failures(Clock::time_point now) const;
    // When `shown` may change by time alone; none while it is not shown or only a failure can end it.
    std::optional<Clock::duration> shown_change_due(Clock::time_point now) const;

private:
    bool _good_run_now(Clock::time_point now) const;
    std::size_t _shown_count() const;

    CrashLoopPolicy _policy;
    std::optional<std::int64_t> _configured;
    // Oldest first: those within the window, and the last shown number within the shown window.
    std::deque<Clock::time_point> _failures;
    std::optional<Clock::time_point> _up_since;
    bool _active = false;
    std::int64_t _wait_seconds = 0;
};
