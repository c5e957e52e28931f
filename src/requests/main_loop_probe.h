#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

class QObject;

// Tells other threads whether the main loop still turns, without waking it while nobody asks:
// a question posts one small event to the loop unless an earlier one still waits, and the loop
// has turned since a question once that event has run.
class MainLoopProbe {
public:
    // `main_thread_object` lives on the loop's thread for as long as the probe is asked.
    explicit MainLoopProbe(QObject* main_thread_object);

    // Since when the loop has not been seen to turn: now when no earlier question waits (this one
    // is then posted), else when the waiting one was posted. Any thread.
    std::chrono::steady_clock::time_point last_turn() const;

private:
    struct Waiting {
        // Steady-clock ticks of the question in the loop's queue, 0 for none.
        std::atomic<std::int64_t> since{0};
    };
    QObject* _target;
    // Shared with the posted events, which may run after the probe has gone.
    std::shared_ptr<Waiting> _waiting = std::make_shared<Waiting>();
};
