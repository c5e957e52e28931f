#include "supervision/exact_timer.h"

#include <algorithm>
#include <cstdint>

#include <QTimer>

#if defined(__linux__)
#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>
#endif

ExactTimer::ExactTimer(QObject* parent) : QObject(parent) {}

ExactTimer::~ExactTimer()
{
#if defined(__linux__)
    delete _notifier;
    if (_fd >= 0)
        ::close(_fd);
#endif
}

void ExactTimer::start(std::chrono::milliseconds delay)
{
    stop();
#if defined(__linux__)
    // A zero wait fires with the next turn of the event loop anyway, and many processes start
    // at once that way (autostart without delay): no descriptor for it.
    if (delay > std::chrono::milliseconds::zero() && _arm_timerfd(delay)) {
        _active = true;
        return;
    }
#endif
    if (!_timer) {
        _timer = new QTimer(this);
        _timer->setSingleShot(true);
        _timer->setTimerType(Qt::PreciseTimer);
        connect(_timer, &QTimer::timeout, this, &ExactTimer::_expired);
    }
    _active = true;
    _timer->start(delay);
}

void ExactTimer::stop()
{
    if (!_active)
        return;
    _active = false;
    if (_timer)
        _timer->stop();
#if defined(__linux__)
    if (_notifier) {
        _notifier->setEnabled(false);
        const itimerspec disarmed{};
        ::timerfd_settime(_fd, 0, &disarmed, nullptr);
    }
#endif
}

void ExactTimer::_expired()
{
#if defined(__linux__)
    if (_notifier && _notifier->isEnabled()) {
        std::uint64_t expiries = 0;
        // Nothing to read: the readiness was seen before a stop or a new start in the same turn.
        if (::read(_fd, &expiries, sizeof expiries) != static_cast<ssize_t>(sizeof expiries))
            return;
        _notifier->setEnabled(false);
    }
#endif
    if (!_active)
        return;
    _active = false;
    Q_EMIT timeout();
}

#if defined(__linux__)
bool ExactTimer::_arm_timerfd(std::chrono::milliseconds delay)
{
    if (_fd < 0) {
        _fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (_fd < 0)
            return false;
        _notifier = new QSocketNotifier(static_cast<qintptr>(_fd), QSocketNotifier::Read);
        _notifier->setEnabled(false);
        connect(_notifier, &QSocketNotifier::activated, this, &ExactTimer::_expired);
    }
    // A zero value would disarm the timer: the shortest wait is one nanosecond.
    const auto wait = std::max<std::chrono::nanoseconds>(delay, std::chrono::nanoseconds(1));
    itimerspec value{};
    value.it_value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    value.it_value.tv_nsec = static_cast<long>((wait % std::chrono::seconds(1)).count());
    // Arming anew also clears an expiry not yet read.
    if (::timerfd_settime(_fd, 0, &value, nullptr) != 0)
        return false;
    _notifier->setEnabled(true);
    return true;
}
#endif
