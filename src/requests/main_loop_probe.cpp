#include "requests/main_loop_probe.h"

#include <QMetaObject>
#include <QObject>

MainLoopProbe::MainLoopProbe(QObject* main_thread_object) : _target(main_thread_object) {}

std::chrono::steady_clock::time_point MainLoopProbe::last_turn() const
{
    using Clock = std::chrono::steady_clock;
    // Never 0, which stands for "none waiting".
    const std::int64_t ticks = Clock::now().time_since_epoch().count() | 1;
    std::int64_t waiting = 0;
    if (!_waiting->since.compare_exchange_strong(waiting, ticks))
        return Clock::time_point(Clock::duration(waiting));
    QMetaObject::invokeMethod(
        _target, [waiting = _waiting] { waiting->since.store(0); }, Qt::QueuedConnection);
    return Clock::time_point(Clock::duration(ticks));
}
