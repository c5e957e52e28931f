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
    if (_limits.lines == 0)
        _batch = LogLineBatch{};
    _bound();
    _batching.store(true, std::memory_order_relaxed);
}

void LoggerProxy::add_to_batch(std::string_view line)
{
    _add([line](spdlog::memory_buf_t& slot) { slot.append(line.data(), line.data() + line.size()); });
}

void LoggerProxy::add_to_batch(const spdlog::details::log_msg& record, spdlog::formatter& formatter)
{
    _add([&](spdlog::memory_buf_t& slot) { formatter.format(record, slot); });
}

template <typename Write>
void LoggerProxy::_add(const Write& write)
{
    bool announce = false;
    {
        const std::lock_guard lock(_batch_mutex);
        if (_limits.lines == 0)
            return;
        spdlog::memory_buf_t& slot = _next_slot();
        slot.clear();
        write(slot);
        if (slot.size() > _limits.line_bytes)
            _cut_lines(slot);
        _batch_bytes += slot.size();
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
    _batch_bytes = 0;
    _announced = false;
    return taken;
}

// The slot for a new line: the oldest line's when the batch keeps no more, else a free one.
spdlog::memory_buf_t& LoggerProxy::_next_slot()
{
    LogLineBatch& batch = _batch;
    if (_limits.lines && batch.count >= *_limits.lines && batch.count > 0)
        _drop_oldest();
    if (batch.count == batch.slots.size()) {
        // Full ring: unrolled so that the free slots follow the newest line.
        std::rotate(batch.slots.begin(), batch.slots.begin() + static_cast<std::ptrdiff_t>(batch.head),
                    batch.slots.end());
        batch.head = 0;
        batch.slots.emplace_back();
    }
    // head and count are below the ring's size: one wrap at most, without a division.
    std::size_t at = batch.head + batch.count++;
    if (at >= batch.slots.size())
        at -= batch.slots.size();
    return batch.slots[at];
}

void LoggerProxy::_drop_oldest()
{
    _batch_bytes -= _batch.slots[_batch.head].size();
    if (++_batch.head == _batch.slots.size())
        _batch.head = 0;
    --_batch.count;
}

// Each line of a record (a trace holds several) keeps at most line_bytes: more would only be
// cut off for display, and a child writing without line ends makes very long ones.
void LoggerProxy::_cut_lines(spdlog::memory_buf_t& slot) const
{
    const std::string text(slot.data(), slot.size());
    const std::string_view whole(text);
    slot.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(whole.find('\n', start), whole.size());
        const std::string_view kept = whole.substr(start, std::min(end - start, _limits.line_bytes));
        slot.append(kept.data(), kept.data() + kept.size());
        if (end == whole.size())
            return;
        slot.push_back('\n');
        start = end + 1;
    }
}

// Never drops the newest line.
void LoggerProxy::_bound()
{
    while (_batch.count > 1 && ((_limits.lines && _batch.count > *_limits.lines) || _batch_bytes > _limits.bytes))
        _drop_oldest();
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
