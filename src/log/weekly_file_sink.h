#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "log/file_descriptor.h"
#include "log/write_batch.h"

// A log file rotated weekly, at the local midnight that ends a Monday. The old file becomes
// "<name>.<YYYY-MM-DD>" (the Tuesday that began its week); BACKUP_COUNT of those are kept.
// No timer drives it: the rotation is due when a record arrives at or after the rotation moment.
class WeeklyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::size_t BACKUP_COUNT = 8;

    // Opens `file_name` for appending (created when missing). Throws RuntimeError naming the
    // file and the reason when it cannot be opened. `clock` defaults to the system clock.
    WeeklyFileSink(std::filesystem::path file_name, std::unique_ptr<spdlog::formatter> formatter, Clock clock = {});
    ~WeeklyFileSink() override;

    const std::filesystem::path& file_name() const { return _file_name; }

    // The first local 00:00 on a Tuesday strictly after `start`.
    static std::chrono::system_clock::time_point next_rotation_after(std::chrono::system_clock::time_point start);
    // True for "<file name>.<YYYY-MM-DD>" optionally followed by "." and letters, digits or "_".
    static bool is_rotated_name(std::string_view entry, std::string_view file_name);

protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override;

private:
    void _open();
    void _write_out();
    // Rotates; returns the reason when a step failed (the record is still written afterwards).
    std::string _rotate(std::chrono::system_clock::time_point now);
    void _remove_old_backups(std::string& problems) const;

    std::filesystem::path _file_name;
    Clock _clock;
    FileDescriptor _file;
    std::chrono::system_clock::time_point _rollover_at;
    spdlog::memory_buf_t _line;
    PendingWrites _pending;
};
