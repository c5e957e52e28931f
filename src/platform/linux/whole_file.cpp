/*
 * Reads a file through a raw descriptor in pieces of up to 64 KiB until the end is reported, so
 * its size need not be known beforehand.
 */
#include "platform/linux/whole_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "models/errors.h"

namespace platform {

std::optional<std::string> read_whole_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw RuntimeError("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    std::string data;
    char chunk[1 << 16];
    for (;;) {
        // A read that a signal interrupts (EINTR) adds nothing to the data and is repeated.
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count > 0) {
            data.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            // close() may overwrite errno, so the read's error is saved first.
            const int error = errno;
            ::close(fd);
            throw RuntimeError("Cannot read " + path.string() + ": " + std::strerror(error));
        }
    }
    ::close(fd);
    return data;
}

} // namespace platform
