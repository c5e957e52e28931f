/*
 * Builds environments for child processes, each a changed copy of this process's own, which stays
 * as it is. It also picks TCP ports and checks the order of lines in a log.
 */
#include "watchdog_environment.h"

#include <mutex>
#include <set>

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
    // Inherited values would otherwise reach the child and give it a display or platform.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(name);
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return environment;
}

QProcessEnvironment x_display_environment(const QString& display)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return environment;
}

int free_port()
{
    static std::mutex mutex;
    static std::set<int> handed_out;
    const std::lock_guard lock(mutex);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Port 0 lets the system choose. The probe stops listening when it leaves scope, so the
        // caller can bind the port; a number handed out before leads to another try.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::AnyIPv4, 0))
            return 0;
        const int port = probe.serverPort();
        if (handed_out.insert(port).second)
            return port;
    }
    return 0;
}

QString first_line_out_of_order(const QString& log, const QStringList& lines)
{
    qsizetype from = 0;
    for (const QString& line : lines) {
        const qsizetype at = log.indexOf(line, from);
        if (at < 0)
            return line;
        // Search on behind the match, so a repeated line must occur again: for "a", "a" the log
        // "ab" returns "a".
        from = at + line.size();
    }
    return {};
}
