/*
 * Reads a file with plain system calls, piece by piece until read returns 0, since the size
 * reported for /proc files is often 0.
 */
#include "proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::string read_proc_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Drop the pieces already read, so that half a file is not returned.
        if (got < 0)
            text.clear();
        break;
    }
    ::close(fd);
    return text;
}
