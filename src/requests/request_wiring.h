#pragma once

#include <functional>

#include <QString>

#include "models/enums.h"

class AppController;
class QObject;

// Who carries out each request. The callables run on the thread of `context`, which must outlive
// nothing: the connections end with it.
struct RequestReceivers {
    QObject* context = nullptr;
    std::function<void()> quit;
    std::function<void()> shutdown;
    std::function<void()> reboot;
    std::function<void(WatchdogOperatingMode)> change_mode;
    std::function<void(const QString&)> start_process;
    std::function<void(const QString&)> stop_process;
    std::function<void(const QString&)> restart_process;
    std::function<void()> start_all_processes;
    std::function<void()> stop_all_processes;
    std::function<void()> restart_all_processes;
};

// Connects every request of the bridge to its receiver, choosing by the emitting thread: a
// request emitted on the receivers' thread (the command server, the window) has been carried out
// when its emission returns, so a reply sent after it tells the truth; one emitted on another
// thread (the HTTP workers) is queued to the receivers' thread and its reply does not wait.
void connect_requests(const AppController& bridge, const RequestReceivers& receivers);
