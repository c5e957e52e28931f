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

// Counted here rather than asked of Qt for every line: the question takes a lock in Qt. Neither
// function may ask Qt either: they run with the sender's connection lock held (a receiver being
// destroyed disconnects from inside its own destructor), and asking would wait for that lock.
void LoggerProxy::connectNotify(const QMetaMethod& signal)
{
    if (signal == line_signal())
        _receivers.fetch_add(1, std::memory_order_relaxed);
}

void LoggerProxy::disconnectNotify(const QMetaMethod& signal)
{
    // An invalid method stands for a disconnection of everything, without telling how many went:
    // the count stays, and the feed then formats a line for nobody, but never skips one.
    if (signal != line_signal())
        return;
    int count = _receivers.load(std::memory_order_relaxed);
    while (count > 0 && !_receivers.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
}
