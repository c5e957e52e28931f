#include "log/logger_proxy.h"

#include <algorithm>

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

void LoggerProxy::set_batch_limits(const BatchLimits& limits)
{
    const std::lock_guard lock(_batch_mutex);
    _limits = limits;
    _bound();
    _batching.store(true, std::memory_order_relaxed);
}

void LoggerProxy::add_to_batch(std::string_view line)
{
    bool announce = false;
    {
        const std::lock_guard lock(_batch_mutex);
        if (_limits.lines == 0)
            return;
        if (line.size() <= _limits.line_bytes)
            _batch.bytes.append(line);
        else
            _append_cut(line);
        _batch.ends.push_back(_batch.bytes.size());
        _bound();
        announce = !_announced;
        _announced = true;
    }
    if (announce)
        Q_EMIT lines_waiting();
}

LogLineBatch LoggerProxy::take_batch()
{
    LogLineBatch taken;
    const std::lock_guard lock(_batch_mutex);
    std::swap(taken, _batch);
    _announced = false;
    return taken;
}

// Each line of a record (a trace holds several) keeps at most line_bytes: more would only be
// cut off for display, and a child writing without line ends makes very long ones.
void LoggerProxy::_append_cut(std::string_view line)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(line.find('\n', start), line.size());
        _batch.bytes.append(line.substr(start, std::min(end - start, _limits.line_bytes)));
        if (end == line.size())
            return;
        _batch.bytes.push_back('\n');
        start = end + 1;
    }
}

void LoggerProxy::_bound()
{
    LogLineBatch& batch = _batch;
    const auto begin_of_first = [&batch] { return batch.first == 0 ? 0 : batch.ends[batch.first - 1]; };
    while (batch.size() > 1 && ((_limits.lines && batch.size() > *_limits.lines) ||
                                batch.bytes.size() - begin_of_first() > _limits.bytes))
        ++batch.first;
    if (batch.first == 0)
        return;
    // The dropped lines leave once they outweigh the kept ones, so each is moved a bounded
    // number of times however long a burst lasts.
    const std::size_t dead_bytes = begin_of_first();
    if (batch.first < batch.size() && dead_bytes < batch.bytes.size() - dead_bytes)
        return;
    batch.bytes.erase(0, dead_bytes);
    batch.ends.erase(batch.ends.begin(), batch.ends.begin() + static_cast<std::ptrdiff_t>(batch.first));
    for (std::size_t& end : batch.ends)
        end -= dead_bytes;
    batch.first = 0;
}

// Counted here rather than asked of Qt for every line: the question takes a lock in Qt.
void LoggerProxy::connectNotify(const QMetaMethod& signal)
{
    if (signal == line_signal())
        _receivers.store(1, std::memory_order_relaxed);
}

void LoggerProxy::disconnectNotify(const QMetaMethod& signal)
{
    // An invalid method stands for a disconnection of everything. Qt may call this with its
    // connection lock held, so the receivers are counted again afterwards, on this object's
    // thread; until then the feed may format a line for nobody, but never skips one.
    if (signal == line_signal() || !signal.isValid())
        QMetaObject::invokeMethod(
            this,
            [this] { _receivers.store(isSignalConnected(line_signal()) ? 1 : 0, std::memory_order_relaxed); },
            Qt::QueuedConnection);
}
