/*
 * Owns a descriptor and closes it with its object, and turns write calls that may take only part
 * of the data into writes of the whole buffer.
 */
#include "log/file_descriptor.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

FileDescriptor::~FileDescriptor()
{
    reset();
}

void FileDescriptor::reset(int fd)
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = fd;
}

WriteResult write_fully(int fd, const char* data, std::size_t size)
{
    WriteResult result;
    while (result.written < size) {
        const ssize_t written = ::write(fd, data + result.written, size - result.written);
        if (written < 0) {
            // A signal arriving before any byte was taken is no failure: the same range is tried
            // again.
            if (errno == EINTR)
                continue;
            result.error = errno;
            return result;
        }
        // A zero return sets no errno and could repeat forever, so it ends as EIO.
        if (written == 0) {
            result.error = EIO;
            return result;
        }
        result.written += static_cast<std::size_t>(written);
    }
    return result;
}

void write_all(int fd, const char* data, std::size_t size)
{
    const WriteResult result = write_fully(fd, data, size);
    if (result.error != 0)
        throw std::system_error(result.error, std::generic_category());
}
