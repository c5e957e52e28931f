#include "log/write_batch.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "log/file_descriptor.h"
#include "log/logging.h"
#include "platform/system_io.h"

namespace {

thread_local int open_batches = 0;

std::size_t records_in(const char* data, std::size_t size)
{
    return static_cast<std::size_t>(std::count(data, data + size, '\n'));
}

} // namespace

namespace logging {

WriteBatch::WriteBatch()
{
    ++open_batches;
}

WriteBatch::~WriteBatch()
{
    // Nested batches only count down; the outermost one flushes.
    if (--open_batches == 0)
        flush_outputs();
}

bool write_batch_open()
{
    return open_batches > 0;
}

} // namespace logging

void PendingWrites::add(int fd, const char* data, std::size_t size)
{
    if (_buffer.empty() && !logging::write_batch_open()) {
        _write(fd, data, size);
        return;
    }
    _buffer.append(data, size);
    _write_out_when_due(fd);
}

void PendingWrites::add_line(int fd, std::string_view text)
{
    // Also without a batch the line is put together here: the line feed is not beside the text.
    _buffer.append(text).push_back('\n');
    _write_out_when_due(fd);
}

void PendingWrites::_write_out_when_due(int fd)
{
    if (!logging::write_batch_open() || _buffer.size() >= LIMIT)
        write_out(fd);
}

void PendingWrites::write_out(int fd)
{
    if (_buffer.empty())
        return;
    // The buffer keeps its storage for the next batch; the text is dropped also when the write
    // fails.
    struct Clear {
        std::string& buffer;
        ~Clear() { buffer.clear(); }
    } clear{_buffer};
    _write(fd, _buffer.data(), _buffer.size());
}

void PendingWrites::clear()
{
    _buffer.clear();
    _owed.clear();
}

void PendingWrites::_write(int fd, const char* data, std::size_t size)
{
    if (!_owed.empty()) {
        const WriteResult owed = write_fully(fd, _owed.data(), _owed.size());
        _owed.erase(0, owed.written);
        // The owed record itself still waits; the new text is not tried.
        if (owed.error != 0)
            throw WriteFailure(owed.error, records_in(data, size));
    }
    const WriteResult result = write_fully(fd, data, size);
    if (result.error == 0)
        return;
    const bool cut_record_kept = _undo_cut(fd, data, size, result.written);
    const std::size_t lost = records_in(data + result.written, size - result.written) - (cut_record_kept ? 1 : 0);
    throw WriteFailure(result.error, lost);
}

bool PendingWrites::_undo_cut(int fd, const char* data, std::size_t size, std::size_t written)
{
    const auto last_end = std::string_view(data, written).rfind('\n');
    const std::size_t whole = last_end == std::string_view::npos ? 0 : last_end + 1;
    const std::size_t cut = written - whole;
    if (cut == 0)
        return false;
    // Appending: the offset is the end of what was just written.
    if (platform::cut_before_offset(fd, cut))
        return false;
    const auto* record_end = static_cast<const char*>(std::memchr(data + written, '\n', size - written));
    _owed.assign(data + written, record_end ? record_end + 1 : data + size);
    return true;
}
