#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "models/timestamps.h"

// A single-shot timer the supervisor asks of its clock.
class SupervisorTimer {
public:
    virtual ~SupervisorTimer() = default;
    // (Re)arms the timer to fire once `delay` from now.
    virtual void start(std::chrono::milliseconds delay) = 0;
    virtual void stop() = 0;
    virtual bool active() const = 0;
};

// Where the supervisor takes its time from: the moments it measures runs and windows with, the
// time stamps of its records, and the timers it waits with. Read from any thread.
class SupervisorClock {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    virtual ~SupervisorClock() = default;
    virtual TimePoint now() const = 0;
    virtual UtcTimestamp utc_now() const = 0;
    // A timer on the calling thread's event loop that calls `due` when it fires.
    virtual std::unique_ptr<SupervisorTimer> timer(std::function<void()> due) = 0;
};

// The system's clocks and the platform's precise timer.
SupervisorClock& system_supervisor_clock();
