#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// A single-shot timer on the calling thread's event loop that fires at its deadline rather than
// up to a millisecond after it: Qt's precise timers wait in whole milliseconds rounded up. Where
// the system has a finer timer it carries the deadline, else a precise QTimer does.
class PreciseTimer {
public:
    explicit PreciseTimer(std::function<void()> due);
    ~PreciseTimer();
    PreciseTimer(const PreciseTimer&) = delete;
    PreciseTimer& operator=(const PreciseTimer&) = delete;

    // (Re)arms the timer to fire once `delay` from now.
    void start(std::chrono::milliseconds delay);
    void stop();
    bool active() const;

    struct Parts;

private:
    std::unique_ptr<Parts> _parts;
};

} // namespace platform
