#pragma once

#include <chrono>
#include <cstdint>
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
// So that a chatty program cannot fill the disk, the file is also rotated before a record would
// take it past `max_size`; those parts of a week become "<name>.<YYYY-MM-DD>.<NNNNNN>" (counting
// up from 000001) and count among the backups, so the disk use stays below about
// (BACKUP_COUNT + 1) * max_size.
class WeeklyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::size_t BACKUP_COUNT = 8;
    static constexpr std::uint64_t DEFAULT_MAX_SIZE = 256ull << 20;

    // Opens `file_name` for appending (created when missing). Throws RuntimeError naming the
    // file and the reason when it cannot be opened. `clock` defaults to the system clock (a record's
    // creation time when a record is written).
    WeeklyFileSink(std::filesystem::path file_name, std::unique_ptr<spdlog::formatter> formatter, Clock clock = {},
                   std::uint64_t max_size = DEFAULT_MAX_SIZE);
    ~WeeklyFileSink() override;

    const std::filesystem::path& file_name() const { return _file_name; }

    // The first local 00:00 on a Tuesday strictly after `start`.
    static std::chrono::system_clock::time_point next_rotation_after(std::chrono::system_clock::time_point start);
    // True for "<file name>.<YYYY-MM-DD>" optionally followed by "." and letters, digits or "_".
    static bool is_rotated_name(std::string_view entry, std::string_view file_name);
    // Order of rotated names, given without the "<file name>." before the date, from oldest to
    // latest: by date; within a date the parts cut by size come before the file rotated at the
    // end of that week.
    static bool rotated_before(std::string_view a, std::string_view b);

protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override;

private:
    void _open();
    void _write_out();
    // The same before the record at hand is taken: a failure loses that record too.
    void _write_out_ahead();
    std::string _write_error(const WriteFailure& error) const;
    // Rotates at the end of a week, or within it when the file is full; returns the reason when a
    // step failed (the record is still written afterwards).
    std::string _rotate(std::chrono::system_clock::time_point now);
    std::string _rotate_full();
    std::string _rename_to(const std::string& backup);
    // The date part of backup names of the week that ends at `moment`.
    std::string _week_date(std::chrono::system_clock::time_point moment) const;
    bool _full_before(std::size_t record_size);
    void _remove_old_backups(std::string& problems) const;

    std::filesystem::path _file_name;
    Clock _clock;
    std::uint64_t _max_size;
    FileDescriptor _file;
    bool _regular = false;   // a device or pipe is never rotated
    std::uint64_t _size = 0; // of the file, with what waits in _pending
    std::chrono::system_clock::time_point _rollover_at;
    spdlog::memory_buf_t _line;
    PendingWrites _pending;
};
