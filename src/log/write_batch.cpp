#include "log/write_batch.h"

#include "log/file_descriptor.h"
#include "log/logging.h"

namespace {

thread_local int open_batches = 0;

} // namespace

namespace logging {

WriteBatch::WriteBatch()
{
    ++open_batches;
}

WriteBatch::~WriteBatch()
{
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
        write_all(fd, data, size);
        return;
    }
    _buffer.append(data, size);
    if (!logging::write_batch_open() || _buffer.size() >= LIMIT)
        write_out(fd);
}

void PendingWrites::write_out(int fd)
{
    if (_buffer.empty())
        return;
    std::string text;
    text.swap(_buffer);
    write_all(fd, text.data(), text.size());
}
