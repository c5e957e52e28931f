// Reboot and power-off through systemd-logind.
#include "platform/platform.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>

#include "models/errors.h"

namespace {

std::string describe(const QString& name, const QString& message)
{
    if (name.isEmpty() && message.isEmpty())
        return "no error reported";
    return (name + ": " + message).toStdString();
}

} // namespace

namespace platform {

void system_shutdown(bool restart)
{
    const QString method = restart ? QStringLiteral("Reboot") : QStringLiteral("PowerOff");
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        const QDBusError error = bus.lastError();
        throw RuntimeError("Cannot reach the system D-Bus for " + method.toStdString() + ": " +
                           describe(error.name(), error.message()));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), method);
    // Interactive: logind may ask for authorisation.
    call << true;
    const QDBusMessage reply = bus.call(call, QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw RuntimeError("logind " + method.toStdString() + " failed: " +
                           describe(reply.errorName(), reply.errorMessage()));
}

} // namespace platform
