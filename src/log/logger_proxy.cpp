#include "log/logger_proxy.h"

#include <QMetaMethod>

namespace {

const QMetaMethod& line_signal()
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&LoggerProxy::new_line_added);
    return signal;
}

} // namespace

LoggerProxy::LoggerProxy(QObject* parent) : QObject(parent) {}

bool LoggerProxy::has_receivers() const
{
    return _receivers.load(std::memory_order_relaxed) != 0;
}

// Counted here rather than asked of Qt for every line: the question takes a lock in Qt.
void LoggerProxy::connectNotify(const QMetaMethod& signal)
{
    if (signal == line_signal())
        _receivers.store(1, std::memory_order_relaxed);
}

void LoggerProxy::disconnectNotify(const QMetaMethod& signal)
{
    // An invalid method stands for a disconnection of everything. A receiver that goes away
    // may leave the count set: the feed then formats a line for nobody, but never skips one.
    if (signal == line_signal() || !signal.isValid())
        _receivers.store(isSignalConnected(line_signal()) ? 1 : 0, std::memory_order_relaxed);
}
