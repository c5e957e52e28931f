#include "log/logger_proxy.h"

#include <QMetaMethod>

LoggerProxy::LoggerProxy(QObject* parent) : QObject(parent) {}

bool LoggerProxy::has_receivers() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&LoggerProxy::new_line_added);
    return isSignalConnected(signal);
}
