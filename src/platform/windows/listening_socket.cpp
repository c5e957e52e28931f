#include "platform/listening_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "models/errors.h"
#include "platform/socket_address.h"

namespace platform {

namespace {

SOCKET to_socket(SocketHandle handle)
{
    return static_cast<SOCKET>(handle);
}

std::string last_error_text()
{
    return "socket error " + std::to_string(::WSAGetLastError());
}

void start_winsock()
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

} // namespace

SocketHandle open_listening_socket(const std::string& address, std::uint16_t port)
{
    start_winsock();
    const sockaddr_in endpoint = ipv4_endpoint(address, port);
    // Overlapped, as the event loop's completion port wants it.
    const SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET)
        throw RuntimeError("socket: " + last_error_text());
    // Exclusive: on Windows address reuse would let another program take the port over.
    BOOL on = TRUE;
    (void)::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    const char* failed = bind_and_listen(static_cast<SocketHandle>(socket), endpoint);
    if (failed) {
        const std::string reason = failed + last_error_text();
        ::closesocket(socket);
        throw RuntimeError(reason);
    }
    return static_cast<SocketHandle>(socket);
}

int bound_port(SocketHandle socket)
{
    sockaddr_in endpoint{};
    int size = sizeof endpoint;
    if (::getsockname(to_socket(socket), reinterpret_cast<sockaddr*>(&endpoint), &size) != 0)
        return 0;
    return ::ntohs(endpoint.sin_port);
}

SocketHandle duplicate_socket(SocketHandle socket)
{
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(to_socket(socket), ::GetCurrentProcessId(), &info) != 0)
        return INVALID_SOCKET_HANDLE;
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return copy == INVALID_SOCKET ? INVALID_SOCKET_HANDLE : static_cast<SocketHandle>(copy);
}

void close_socket(SocketHandle socket)
{
    if (socket != INVALID_SOCKET_HANDLE)
        ::closesocket(to_socket(socket));
}

void keep_from_children(SocketHandle socket)
{
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

std::string peer_address(SocketHandle connected)
{
    sockaddr_storage address{};
    int size = sizeof address;
    if (::getpeername(to_socket(connected), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    return address_text(address);
}

bool connection_waiting(SocketHandle listening)
{
    WSAPOLLFD entry{to_socket(listening), POLLRDNORM, 0};
    return ::WSAPoll(&entry, 1, 0) == 1 && (entry.revents & POLLRDNORM);
}

std::optional<std::uint64_t> descriptors_left(SocketHandle)
{
    return std::nullopt;
}

} // namespace platform
