#include "log/buffer_handler.h"

#include <atomic>
#include <limits>

#include "log/formatter.h"
#include "models/errors.h"

BufferHandler::BufferHandler(std::optional<std::int64_t> max_history, std::unique_ptr<spdlog::formatter> formatter,
                             Clock clock)
    : spdlog::sinks::base_sink<std::mutex>(formatter ? std::move(formatter) : std::make_unique<Formatter>()),
      _max_history(max_history), _clock(std::move(clock))
{
    if (max_history && *max_history < 0)
        throw RuntimeError("max_history must not be negative (got " + std::to_string(*max_history) + ")");
}

void BufferHandler::sink_it_(const spdlog::details::log_msg& record)
{
    ++_total;
    if (_max_history == 0)
        return;
    const std::string_view line = Formatter::text_of(*formatter_, record, _line);
    // Without a clock of its own the record's creation time stands for the receive time: the
    // record reaches the history microseconds later, within the same logging call.
    const UtcTimestamp now =
        _clock ? _clock() : std::chrono::time_point_cast<std::chrono::microseconds>(record.time);
    if (!_max_history || _entries.size() < static_cast<std::uint64_t>(*_max_history)) {
        _entries.push_back({now, std::make_shared<std::string>(line)});
        return;
    }
    Entry& slot = _entries[_oldest];
    slot.time = now;
    // Only a snapshot taken under this lock could share the text, so a count of one stays one.
    // The fence orders the reads of the last snapshot that let it go before this write.
    if (slot.text.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        // Cheaper than assign(), which allows for a text overlapping its own.
        slot.text->clear();
        slot.text->append(line);
    } else {
        slot.text = std::make_shared<std::string>(line);
    }
    if (++_oldest == _entries.size())
        _oldest = 0;
}

BufferHandler::Snapshot BufferHandler::_snapshot_after(std::optional<UtcTimestamp> after)
{
    std::lock_guard lock(mutex_);
    Snapshot snapshot;
    snapshot.total = _total;
    snapshot.lines.reserve(_entries.size());
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        const Entry& entry = _entries[(_oldest + i) % _entries.size()];
        if (!after || entry.time > *after)
            snapshot.lines.push_back(entry.text);
    }
    return snapshot;
}

BufferHandler::Snapshot BufferHandler::_snapshot_from(std::optional<std::int64_t> from_timestamp)
{
    if (!from_timestamp)
        return _snapshot_after(std::nullopt);
    // Instants beyond the microsecond range lie before or after every entry.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (*from_timestamp > limit) {
        Snapshot none;
        none.total = total();
        return none;
    }
    if (*from_timestamp < -limit)
        return _snapshot_after(std::nullopt);
    return _snapshot_after(UtcTimestamp(std::chrono::milliseconds(*from_timestamp)));
}

std::vector<std::string> BufferHandler::_texts(const Snapshot& snapshot)
{
    std::vector<std::string> texts;
    texts.reserve(snapshot.lines.size());
    for (const auto& line : snapshot.lines)
        texts.push_back(*line);
    return texts;
}

std::vector<std::string> BufferHandler::entries()
{
    return _texts(_snapshot_after(std::nullopt));
}

std::vector<std::string> BufferHandler::get_entries(std::optional<std::int64_t> from_timestamp)
{
    return _texts(_snapshot_from(from_timestamp));
}

std::vector<std::string> BufferHandler::get_entries(UtcTimestamp from_timestamp)
{
    return _texts(_snapshot_after(from_timestamp));
}

BufferHandler::Snapshot BufferHandler::snapshot(std::optional<std::int64_t> from_timestamp)
{
    return _snapshot_from(from_timestamp);
}

std::uint64_t BufferHandler::total()
{
    std::lock_guard lock(mutex_);
    return _total;
}
