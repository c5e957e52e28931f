#pragma once

#include <cstddef>
#include <string>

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

// The text an output has taken but not yet written. Not thread-safe: used under its output's lock.
class PendingWrites {
public:
    static constexpr std::size_t LIMIT = 64 * 1024;

    // Takes the text; writes everything now unless a batch is open on this thread and the
    // buffer is below LIMIT. Throws std::system_error; the failed text is dropped.
    void add(int fd, const char* data, std::size_t size);
    // Writes everything that waits. Throws std::system_error; the failed text is dropped.
    void write_out(int fd);
    bool empty() const { return _buffer.empty(); }

private:
    std::string _buffer;
};
