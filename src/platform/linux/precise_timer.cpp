#include "platform/precise_timer.h"

#include <algorithm>
#include <cstdint>

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

namespace platform {

// A timerfd (created at the first start and watched only while armed) carries the deadline; a
// precise QTimer stands in when no timerfd can be had.
struct PreciseTimer::Parts {
    std::function<void()> due;
    bool active = false;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> timer; // the fallback, made when first needed

    ~Parts()
    {
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }

    bool arm_timerfd(std::chrono::milliseconds delay)
    {
        if (fd < 0) {
            fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            if (fd < 0)
                return false;
            notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(fd), QSocketNotifier::Read);
            notifier->setEnabled(false);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { expired(); });
        }
        // A zero value would disarm the timer: the shortest wait is one nanosecond.
        const auto wait = std::max<std::chrono::nanoseconds>(delay, std::chrono::nanoseconds(1));
        itimerspec value{};
        value.it_value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        value.it_value.tv_nsec = static_cast<long>((wait % std::chrono::seconds(1)).count());
        // Arming anew also clears an expiry not yet read.
        if (::timerfd_settime(fd, 0, &value, nullptr) != 0)
            return false;
        notifier->setEnabled(true);
        return true;
    }

    void expired()
    {
        if (notifier && notifier->isEnabled()) {
            std::uint64_t expiries = 0;
            // Nothing to read: the readiness was seen before a stop or a new start in the same turn.
            if (::read(fd, &expiries, sizeof expiries) != static_cast<ssize_t>(sizeof expiries))
                return;
            notifier->setEnabled(false);
        }
        if (!active)
            return;
        active = false;
        due();
    }
};

PreciseTimer::PreciseTimer(std::function<void()> due) : _parts(std::make_unique<Parts>())
{
    _parts->due = std::move(due);
}

PreciseTimer::~PreciseTimer() = default;

void PreciseTimer::start(std::chrono::milliseconds delay)
{
    stop();
    // A zero wait fires with the next turn of the event loop anyway, and many processes start
    // at once that way (autostart without delay): no descriptor for it.
    if (delay > std::chrono::milliseconds::zero() && _parts->arm_timerfd(delay)) {
        _parts->active = true;
        return;
    }
    if (!_parts->timer) {
        _parts->timer = std::make_unique<QTimer>();
        _parts->timer->setSingleShot(true);
        _parts->timer->setTimerType(Qt::PreciseTimer);
        Parts* parts = _parts.get();
        QObject::connect(_parts->timer.get(), &QTimer::timeout, [parts] { parts->expired(); });
    }
    _parts->active = true;
    _parts->timer->start(delay);
}

void PreciseTimer::stop()
{
    if (!_parts->active)
        return;
    _parts->active = false;
    if (_parts->timer)
        _parts->timer->stop();
    if (_parts->notifier) {
        _parts->notifier->setEnabled(false);
        const itimerspec disarmed{};
        ::timerfd_settime(_parts->fd, 0, &disarmed, nullptr);
    }
}

bool PreciseTimer::active() const
{
    return _parts->active;
}

} // namespace platform
