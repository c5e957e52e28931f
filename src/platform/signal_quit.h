#pragma once

#include <functional>

#include <QObject>

class QSocketNotifier;

// Turns the quit signals (SIGINT, and SIGTERM on POSIX systems or SIGBREAK on Windows) into a
// call on the main thread's event loop. The signal handler only hands on a request; everything
// else happens when the loop takes it. One instance at a time.
class SignalQuit : public QObject {
    Q_OBJECT
public:
    SignalQuit(std::function<void()> on_signal, QObject* parent = nullptr);
    ~SignalQuit() override;

    // On the main thread, once per delivered request.
    void _on_readable();

private:

    std::function<void()> _on_signal;
    QSocketNotifier* _notifier = nullptr;
};
