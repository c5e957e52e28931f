#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace logging {

// While a batch is open on a thread, the records that thread logs may wait in the file and
// standard-error outputs (up to PendingWrites::LIMIT bytes) until the outermost batch ends, so a
// burst of lines, such as one read of a chatty child's output, costs one write instead of one
// per line. Records of other threads write out whatever waits first, so the order holds.
class WriteBatch {
public:
    WriteBatch();
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
};

bool write_batch_open();

} // namespace logging

// A write of pending text that failed, with the number of whole records it lost: a batch that
// fails loses every record in it, not one.
class WriteFailure : public std::system_error {
public:
    WriteFailure(int error, std::size_t records_lost)
        : std::system_error(error, std::generic_category()), _records_lost(records_lost)
    {
    }
    std::size_t records_lost() const { return _records_lost; }

private:
    std::size_t _records_lost;
};

// The text an output has taken but not yet written. Not thread-safe: used under its output's lock.
// The text is whole records, each ending in a line feed, and each record reaches the output
// whole or not at all: when a write fails part-way (a full disk), a regular file is cut back to
// the end of the last whole record; on other outputs (a non-blocking pipe) the rest of the cut
// record is written before anything else, so no later record is joined to half of it.
class PendingWrites {
public:
    static constexpr std::size_t LIMIT = 64 * 1024;

    // Takes the text; writes everything now unless a batch is open on this thread and the
    // buffer is below LIMIT. Throws WriteFailure; the failed records are dropped.
    void add(int fd, const char* data, std::size_t size);
    // The same for one record given without its line feed, which is added here.
    void add_line(int fd, std::string_view text);
    // Writes everything that waits. Throws WriteFailure; the failed records are dropped.
    void write_out(int fd);
    bool empty() const { return _buffer.empty() && _owed.empty(); }
    // Bytes taken and not yet written.
    std::size_t size() const { return _buffer.size() + _owed.size(); }
    // Forgets what waits, e.g. when the file it was meant for has been renamed away.
    void clear();

private:
    void _write(int fd, const char* data, std::size_t size);
    // Writes what waits unless a batch is open on this thread and the buffer is below LIMIT.
    void _write_out_when_due(int fd);
    // Returns true when the rest of the cut record waits in _owed, i.e. it is not lost.
    bool _undo_cut(int fd, const char* data, std::size_t size, std::size_t written);

    std::string _buffer;
    std::string _owed; // the rest of a record that a failed write cut
};
