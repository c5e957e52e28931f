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

void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (written == 0)
            throw std::system_error(EIO, std::generic_category());
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}
