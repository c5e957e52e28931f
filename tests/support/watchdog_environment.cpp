#include "watchdog_environment.h"

#include <QHostAddress>
#include <QTcpServer>

QProcessEnvironment headless_environment()
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return environment;
}

QProcessEnvironment no_display_environment()
{
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(name);
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return environment;
}

int free_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::AnyIPv4, 0))
        return 0;
    return probe.serverPort();
}
