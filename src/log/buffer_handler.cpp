#include "log/buffer_handler.h"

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
    if (_max_history == 0)
        return;
    _line.clear();
    formatter_->format(record, _line);
    // Without a clock of its own the record's creation time stands for the receive time: the
    // record reaches the history microseconds later, within the same logging call.
    const UtcTimestamp now =
        _clock ? _clock() : std::chrono::time_point_cast<std::chrono::microseconds>(record.time);
    if (!_max_history || _entries.size() < static_cast<std::uint64_t>(*_max_history)) {
        _entries.push_back({now, std::string(_line.data(), _line.size())});
        return;
    }
    Entry& slot = _entries[_oldest];
    slot.time = now;
    slot.text.assign(_line.data(), _line.size());
    _oldest = (_oldest + 1) % _entries.size();
}

std::vector<std::string> BufferHandler::_copy_after(std::optional<UtcTimestamp> after)
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    texts.reserve(_entries.size());
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        const Entry& entry = _entries[(_oldest + i) % _entries.size()];
        if (!after || entry.time > *after)
            texts.push_back(entry.text);
    }
    return texts;
}

std::vector<std::string> BufferHandler::entries()
{
    return _copy_after(std::nullopt);
}

std::vector<std::string> BufferHandler::get_entries(std::optional<std::int64_t> from_timestamp)
{
    if (!from_timestamp)
        return _copy_after(std::nullopt);
    // Instants beyond the microsecond range lie before or after every entry.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (*from_timestamp > limit)
        return {};
    if (*from_timestamp < -limit)
        return _copy_after(std::nullopt);
    return _copy_after(UtcTimestamp(std::chrono::milliseconds(*from_timestamp)));
}

std::vector<std::string> BufferHandler::get_entries(UtcTimestamp from_timestamp)
{
    return _copy_after(from_timestamp);
}
