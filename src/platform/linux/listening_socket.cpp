#include "platform/listening_socket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "models/errors.h"

namespace platform {

SocketHandle open_listening_socket(const std::string& address, std::uint16_t port)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        throw RuntimeError("Not an IPv4 address: " + address);
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        throw RuntimeError(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The reason names the call that failed, as asio's errors do ("bind: Address already in use").
    const char* failed = nullptr;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
        failed = "bind: ";
    else if (::listen(socket, SOMAXCONN) != 0)
        failed = "listen: ";
    if (failed) {
        const int error = errno;
        ::close(socket);
        throw RuntimeError(failed + std::string(std::strerror(error)));
    }
    return socket;
}

int bound_port(SocketHandle socket)
{
    sockaddr_in endpoint{};
    socklen_t size = sizeof endpoint;
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&endpoint), &size) != 0)
        return 0;
    return ntohs(endpoint.sin_port);
}

SocketHandle duplicate_socket(SocketHandle socket)
{
    return ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
}

void close_socket(SocketHandle socket)
{
    if (socket >= 0)
        ::close(static_cast<int>(socket));
}

void keep_from_children(SocketHandle socket)
{
    const int descriptor = static_cast<int>(socket);
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

std::string peer_address(SocketHandle connected)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(static_cast<int>(connected), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = address.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
    return ::inet_ntop(address.ss_family, bytes, text, sizeof text) ? std::string(text) : std::string();
}

bool connection_waiting(SocketHandle listening)
{
    pollfd entry{static_cast<int>(listening), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

std::optional<std::uint64_t> descriptors_left(SocketHandle any_open)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    // Descriptors are handed out lowest first, so the lowest free one is at least the count in use.
    const int lowest_free = ::fcntl(static_cast<int>(any_open), F_DUPFD_CLOEXEC, 0);
    if (lowest_free < 0)
        return 0;
    ::close(lowest_free);
    const auto used = static_cast<std::uint64_t>(lowest_free);
    return used >= limit.rlim_cur ? 0 : limit.rlim_cur - used;
}

} // namespace platform
