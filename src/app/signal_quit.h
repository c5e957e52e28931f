#pragma once

#include <functional>

#include <QObject>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into a call on the main thread's event loop. The signal handler only
// writes one byte to a pipe; everything else happens when the loop reads it.
class SignalQuit : public QObject {
    Q_OBJECT
public:
    SignalQuit(std::function<void()> on_signal, QObject* parent = nullptr);
    ~SignalQuit() override;

private:
    void _on_readable();

    std::function<void()> _on_signal;
    QSocketNotifier* _notifier = nullptr;
};
