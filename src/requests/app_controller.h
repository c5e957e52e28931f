#pragma once

#include <QObject>
#include <QString>

#include "models/enums.h"

// The request bridge: one signal per action, whoever asks for it (the HTTP routes on their
// worker threads; the window, and the command server through a hand-over, on the main thread).
// The application connects each signal once to the part that carries it out (see
// connect_requests).
class AppController : public QObject {
    Q_OBJECT
public:
    explicit AppController(QObject* parent = nullptr);

Q_SIGNALS:
    void on_quit();
    void on_shutdown();
    void on_reboot();
    void on_start_process(const QString& name);
    void on_stop_process(const QString& name);
    void on_restart_process(const QString& name);
    void on_start_all_processes();
    void on_stop_all_processes();
    void on_restart_all_processes();
    void on_change_mode(WatchdogOperatingMode mode);
};

// The one instance, made on first use; call it first on the main thread, where it lives.
AppController& controller();
