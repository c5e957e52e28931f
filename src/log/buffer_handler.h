#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "models/timestamps.h"

// The in-memory log history: the latest formatted lines, each with the UTC time at which the
// history received it, oldest first. Appending and reading share the sink's lock; readers get
// copies, or a snapshot that shares the texts (they are never changed while anyone holds them).
class BufferHandler final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<UtcTimestamp()>;

    // `max_history`: the capacity; 0 keeps nothing, none means no limit. A negative capacity
    // throws RuntimeError. `clock` (the receive time) defaults to the
    // record's creation time, taken within the same logging call.
    explicit BufferHandler(std::optional<std::int64_t> max_history,
                           std::unique_ptr<spdlog::formatter> formatter = nullptr, Clock clock = {});

    std::optional<std::int64_t> max_history() const { return _max_history; }

    // The texts of all entries, oldest first.
    std::vector<std::string> entries();
    // With `from_timestamp` (milliseconds since the Unix epoch), only the entries received
    // strictly later than that instant; without it, all.
    std::vector<std::string> get_entries(std::optional<std::int64_t> from_timestamp = std::nullopt);
    std::vector<std::string> get_entries(UtcTimestamp from_timestamp);

    // The entries `get_entries` would give, without copying their texts, and the running total
    // taken at the same moment.
    struct Snapshot {
        std::vector<std::shared_ptr<const std::string>> lines;
        std::uint64_t total = 0;
    };
    Snapshot snapshot(std::optional<std::int64_t> from_timestamp = std::nullopt);
    // How many records the history has received since it was made, also those it no longer holds
    // (or never held, with capacity 0).
    std::uint64_t total();

protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override {}

private:
    struct Entry {
        UtcTimestamp time;
        std::shared_ptr<std::string> text;
    };

    Snapshot _snapshot_after(std::optional<UtcTimestamp> after);
    Snapshot _snapshot_from(std::optional<std::int64_t> from_timestamp);
    static std::vector<std::string> _texts(const Snapshot& snapshot);

    std::optional<std::int64_t> _max_history;
    Clock _clock;
    // A ring once full: _oldest is the index of the oldest entry. A slot's text that no snapshot
    // holds is overwritten in place, so that a full history reuses its strings' storage.
    std::vector<Entry> _entries;
    std::size_t _oldest = 0;
    std::uint64_t _total = 0;
    spdlog::memory_buf_t _line;
};
