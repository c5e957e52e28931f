#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QString>

#include <spdlog/formatter.h>

// Formatted lines as UTF-8 bytes, oldest first, in a ring of buffers that are reused: once the
// batch holds as many lines as it keeps, a new line overwrites the oldest without allocating.
struct LogLineBatch {
    std::vector<spdlog::memory_buf_t> slots;
    std::size_t head = 0; // the oldest line
    std::size_t count = 0;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::string_view line(std::size_t index) const
    {
        const spdlog::memory_buf_t& slot = slots[(head + index) % slots.size()];
        return std::string_view(slot.data(), slot.size());
    }
};

// The sender of the window feed. It lives on the thread that made it (the main thread), so a
// line logged on another thread reaches a receiver there through a queued connection.
//
// Two ways out: new_line_added carries every line on its own, for whoever connects to it; the
// line batch collects lines for one reader (the window) that takes them all at once after a
// single lines_waiting per batch, so that a burst costs a copy per line and not a signal.
class LoggerProxy : public QObject {
    Q_OBJECT

public:
    // What the batch keeps: at most `lines` entries (none: no limit, 0: nothing), and while it
    // holds more than `bytes`, it drops entries oldest first; each line of an entry is kept up
    // to `line_bytes`. The oldest are dropped first, never the newest entry.
    struct BatchLimits {
        std::optional<std::size_t> lines;
        std::size_t bytes = 0;
        std::size_t line_bytes = 0;
    };

    explicit LoggerProxy(QObject* parent = nullptr);

    // True while anything is connected to new_line_added.
    bool has_receivers() const;
    // True once a reader collects the batch.
    bool batching() const { return _batching.load(std::memory_order_relaxed); }
    bool wanted() const { return has_receivers() || batching(); }

    // Starts (or changes the bounds of) the line batch.
    void set_batch_limits(const BatchLimits& limits);
    // Any thread. Adds a line to the batch; emits lines_waiting when the batch was empty or
    // taken since the last one. The record is formatted straight into the batch.
    void add_to_batch(std::string_view line);
    void add_to_batch(const spdlog::details::log_msg& record, spdlog::formatter& formatter);
    // The lines collected since the last take, oldest first.
    LogLineBatch take_batch();

Q_SIGNALS:
    void new_line_added(const QString& line);
    // Lines are waiting in the batch. Not repeated until the batch was taken.
    void lines_waiting();

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    template <typename Write>
    void _add(const Write& write);
    spdlog::memory_buf_t& _next_slot();
    void _drop_oldest();
    void _cut_lines(spdlog::memory_buf_t& slot) const;
    void _bound();

    std::atomic<int> _receivers{0};
    std::atomic<bool> _batching{false};
    std::mutex _batch_mutex;
    BatchLimits _limits;
    LogLineBatch _batch;
    std::size_t _batch_bytes = 0;
    bool _announced = false;
};
