/*
 * Implements the supervisor's clock interface with the real clocks and the platform's timer; a
 * single instance, created on first use, serves every caller.
 */
#include "supervision/supervisor_clock.h"

#include "platform/precise_timer.h"

namespace {

class SystemTimer final : public SupervisorTimer {
public:
    explicit SystemTimer(std::function<void()> due) : _timer(std::move(due)) {}
    void start(std::chrono::milliseconds delay) override { _timer.start(delay); }
    void stop() override { _timer.stop(); }
    bool active() const override { return _timer.active(); }

private:
    platform::PreciseTimer _timer;
};

class SystemClock final : public SupervisorClock {
public:
    TimePoint now() const override { return Clock::now(); }
    // The leading `::` reaches the free function; without it the method would call itself.
    UtcTimestamp utc_now() const override { return ::utc_now(); }
    std::unique_ptr<SupervisorTimer> timer(std::function<void()> due) override
    {
        // The caller owns the timer, which calls `due` only after `start` has armed it.
        return std::make_unique<SystemTimer>(std::move(due));
    }
};

} // namespace

SupervisorClock& system_supervisor_clock()
{
    static SystemClock clock;
    return clock;
}
