#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QObject>
#include <QTimer>

#include "supervision/supervisor_clock.h"

// A clock that moves only when told to. Its timers fire while it is moved on, in the order of
// their deadlines; a timer armed with no wait fires at the next turn of the event loop, as a
// real one would.
class TestClock final : public SupervisorClock {
public:
    TestClock();
    ~TestClock() override;

    TimePoint now() const override;
    UtcTimestamp utc_now() const override;
    std::unique_ptr<SupervisorTimer> timer(std::function<void()> due) override;

    // Moves the time on by `step`, firing each timer that comes due on the way at its deadline.
    void advance(Clock::duration step);

    class Timer;

private:
    friend class Timer;
    mutable std::mutex _mutex; // the time may be read from any thread
    TimePoint _now;
    const TimePoint _start;
    const UtcTimestamp _utc_start;
    std::vector<Timer*> _timers; // in the order they were made
};

class TestClock::Timer final : public SupervisorTimer {
public:
    Timer(TestClock& clock, std::function<void()> due) : _clock(clock), _due(std::move(due))
    {
        _clock._timers.push_back(this);
    }
    ~Timer() override { std::erase(_clock._timers, this); }

    void start(std::chrono::milliseconds delay) override
    {
        _deadline = _clock.now() + delay;
        _active = true;
        const unsigned armed = ++_generation;
        if (delay <= std::chrono::milliseconds::zero())
            QTimer::singleShot(0, &_context, [this, armed] {
                if (_active && _generation == armed)
                    fire();
            });
    }
    void stop() override { _active = false; }
    bool active() const override { return _active; }

    void fire()
    {
        _active = false;
        _due();
    }

    TestClock& _clock;
    std::function<void()> _due;
    QObject _context; // ends the pending zero wait with the timer
    TimePoint _deadline;
    bool _active = false;
    unsigned _generation = 0;
};

inline TestClock::TestClock() : _now(Clock::now()), _start(_now), _utc_start(::utc_now()) {}

inline TestClock::~TestClock() = default;

inline SupervisorClock::TimePoint TestClock::now() const
{
    std::lock_guard lock(_mutex);
    return _now;
}

inline UtcTimestamp TestClock::utc_now() const
{
    return _utc_start + std::chrono::duration_cast<std::chrono::microseconds>(now() - _start);
}

inline std::unique_ptr<SupervisorTimer> TestClock::timer(std::function<void()> due)
{
    return std::make_unique<Timer>(*this, std::move(due));
}

inline void TestClock::advance(Clock::duration step)
{
    const TimePoint target = now() + step;
    for (;;) {
        Timer* next = nullptr;
        for (Timer* timer : _timers)
            if (timer->_active && timer->_deadline <= target && (!next || timer->_deadline < next->_deadline))
                next = timer;
        if (!next)
            break;
        {
            std::lock_guard lock(_mutex);
            _now = std::max(_now, next->_deadline);
        }
        next->fire();
    }
    std::lock_guard lock(_mutex);
    _now = target;
}
