#include "platform/system_io.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "models/errors.h"

namespace platform {

std::tm local_time(std::time_t seconds)
{
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return local;
}

int open_for_append(const std::filesystem::path& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

bool is_regular_file(int fd)
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::uint64_t> regular_file_size(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool cut_before_offset(int fd, std::uint64_t count)
{
    if (!is_regular_file(fd))
        return false;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    return end >= static_cast<off_t>(count) && ::ftruncate(fd, end - static_cast<off_t>(count)) == 0;
}

std::optional<std::uint64_t> descriptor_limit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

void close_socket_descriptor(std::intptr_t descriptor)
{
    ::close(static_cast<int>(descriptor));
}

void mark_descriptors_close_on_exec()
{
#ifdef SYS_close_range
    constexpr unsigned close_range_cloexec = 1u << 2; // CLOSE_RANGE_CLOEXEC, newer than some headers
    if (::syscall(SYS_close_range, 3u, ~0u, close_range_cloexec) == 0)
        return;
#endif
    rlimit limit{};
    rlim_t highest = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < highest)
        highest = limit.rlim_cur;
    for (int fd = 3; fd < static_cast<int>(highest); ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

std::int64_t send_without_blocking(std::intptr_t descriptor, const char* data, std::size_t size)
{
    for (;;) {
        const ssize_t sent = ::send(static_cast<int>(descriptor), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

struct DatagramSocket::State {
    std::string host, peer;
    std::uint16_t port = 0;
    sockaddr_storage address{};
    socklen_t address_size = 0;
    int socket = -1;
};

DatagramSocket::DatagramSocket(const std::string& host, std::uint16_t port, const std::string& peer)
    : _state(new State{host, peer, port})
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0 || !found) {
        delete _state;
        throw RuntimeError("Cannot resolve " + peer + " " + host + ": " +
                           (status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status)));
    }
    std::memcpy(&_state->address, found->ai_addr, found->ai_addrlen);
    _state->address_size = found->ai_addrlen;
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    _state->socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_state->socket < 0) {
        const int error = errno;
        delete _state;
        throw RuntimeError("Cannot open a UDP socket for " + peer + " " + host + ": " + std::strerror(error));
    }
}

DatagramSocket::~DatagramSocket()
{
    ::close(_state->socket);
    delete _state;
}

void DatagramSocket::send(const char* data, std::size_t size)
{
    for (;;) {
        const ssize_t sent = ::sendto(_state->socket, data, size, MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&_state->address), _state->address_size);
        if (sent >= 0)
            return;
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot send to " + _state->peer + " " + _state->host + " port " +
                                        std::to_string(_state->port));
    }
}

} // namespace platform
