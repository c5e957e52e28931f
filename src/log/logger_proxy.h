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

// Formatted lines as UTF-8 bytes, oldest first: one buffer and where each line ends, so that
// adding a line costs a copy and no allocation of its own.
struct LogLineBatch {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::size_t first = 0; // lines before it were dropped

    std::size_t size() const { return ends.size() - first; }
    bool empty() const { return size() == 0; }
    std::string_view line(std::size_t index) const
    {
        const std::size_t position = first + index;
        const std::size_t begin = position == 0 ? 0 : ends[position - 1];
        return std::string_view(bytes).substr(begin, ends[position] - begin);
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
    // Any thread. Adds a formatted line to the batch; emits lines_waiting when the batch was
    // empty or taken since the last one.
    void add_to_batch(std::string_view line);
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
    void _append_cut(std::string_view line);
    void _bound();

    std::atomic<int> _receivers{0};
    std::atomic<bool> _batching{false};
    std::mutex _batch_mutex;
    BatchLimits _limits;
    LogLineBatch _batch;
    bool _announced = false;
};
