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

// Counts a process's failed ends (crashes, unexpected exits, failed starts) and stretches the
// respawn wait while they come faster than the policy allows. Times are passed in.
class CrashLoopGuard {
public:
    using Clock = std::chrono::steady_clock;

    explicit CrashLoopGuard(CrashLoopPolicy policy = {}) : _policy(policy) {}

    void set_policy(const CrashLoopPolicy& policy) { _policy = policy; }
    const CrashLoopPolicy& policy() const { return _policy; }

    // A child ran for `ran` and then ended (in failure or not): a long enough run ends the back-off.
    void child_ran(Clock::duration ran);
    // A failed end at `now`; true when the wait has grown with it (once per escalation).
    bool failed(Clock::time_point now, std::int64_t configured_seconds);
    // The wait for the next start: the configured delay unless the back-off holds.
    std::int64_t wait(std::int64_t configured_seconds) const;
    CrashLoopState state(std::int64_t configured_seconds) const;

private:
    CrashLoopPolicy _policy;
    std::deque<Clock::time_point> _recent;
    bool _active = false;
    std::int64_t _wait_seconds = 0;
};
