#include "platform/precise_timer.h"

#include <QTimer>

namespace platform {

struct PreciseTimer::Parts {
    QTimer timer;
};

PreciseTimer::PreciseTimer(std::function<void()> due) : _parts(std::make_unique<Parts>())
{
    _parts->timer.setSingleShot(true);
    _parts->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_parts->timer, &QTimer::timeout, [due = std::move(due)] { due(); });
}

PreciseTimer::~PreciseTimer() = default;

void PreciseTimer::start(std::chrono::milliseconds delay)
{
    _parts->timer.start(delay);
}

void PreciseTimer::stop()
{
    _parts->timer.stop();
}

bool PreciseTimer::active() const
{
    return _parts->timer.isActive();
}

} // namespace platform
