/*
 * Ties each bridge signal to its receiver in one pass; a second call would add second connections,
 * and each request would then run twice.
 */
#include "requests/request_wiring.h"

#include <QObject>

#include "requests/app_controller.h"

void connect_requests(const AppController& bridge, const RequestReceivers& to)
{
    const auto link = [&](auto signal, const auto& receiver) {
        // An empty std::function would throw when called, so its signal stays unconnected. The
        // connection keeps its own copy of the receiver.
        if (receiver)
            QObject::connect(&bridge, signal, to.context, receiver, Qt::AutoConnection);
    };
    link(&AppController::on_quit, to.quit);
    link(&AppController::on_shutdown, to.shutdown);
    link(&AppController::on_reboot, to.reboot);
    link(&AppController::on_change_mode, to.change_mode);
    link(&AppController::on_start_process, to.start_process);
    link(&AppController::on_stop_process, to.stop_process);
    link(&AppController::on_restart_process, to.restart_process);
    link(&AppController::on_start_all_processes, to.start_all_processes);
    link(&AppController::on_stop_all_processes, to.stop_all_processes);
    link(&AppController::on_restart_all_processes, to.restart_all_processes);
}
