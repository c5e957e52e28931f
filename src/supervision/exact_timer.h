#pragma once

#include <chrono>

#include <QObject>

class QSocketNotifier;
class QTimer;

// A single-shot timer that fires at its deadline rather than up to a millisecond after it: Qt's
// precise timers wait in whole milliseconds rounded up. On Linux a timerfd (created at the first
// start and watched only while armed) carries the deadline; elsewhere, or when no timerfd can be
// had, a precise QTimer does.
class ExactTimer final : public QObject {
    Q_OBJECT

public:
    explicit ExactTimer(QObject* parent = nullptr);
    ~ExactTimer() override;

    // (Re)arms the timer to fire once `delay` from now.
    void start(std::chrono::milliseconds delay);
    void stop();
    bool isActive() const { return _active; }

Q_SIGNALS:
    void timeout();

private:
    void _expired();

    bool _active = false;
#if defined(__linux__)
    bool _arm_timerfd(std::chrono::milliseconds delay);
    int _fd = -1;
    QSocketNotifier* _notifier = nullptr;
#endif
    QTimer* _timer = nullptr; // the fallback, made when first needed
};
