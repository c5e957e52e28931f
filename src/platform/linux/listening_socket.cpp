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
#include "platform/socket_address.h"

namespace platform {

SocketHandle open_listening_socket(const std::string& address, std::uint16_t port)
{
    const sockaddr_in endpoint = ipv4_endpoint(address, port);
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        throw RuntimeError(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const char* failed = bind_and_listen(static_cast<SocketHandle>(socket), endpoint);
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
    return address_text(address);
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
