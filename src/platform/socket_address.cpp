#include "platform/socket_address.h"

// The socket types and inet_ntop live in different headers on the two systems.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "models/errors.h"

namespace platform {

std::string address_text(const sockaddr_storage& address)
{
    const void* bytes = nullptr;
    if (address.ss_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    else if (address.ss_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    else
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(address.ss_family, bytes, text, sizeof text) ? std::string(text) : std::string();
}

sockaddr_in ipv4_endpoint(const std::string& address, std::uint16_t port)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        throw RuntimeError("Not an IPv4 address: " + address);
    return endpoint;
}

const char* bind_and_listen(SocketHandle socket, const sockaddr_in& endpoint)
{
    // A Windows SOCKET is an unsigned integer as wide as a pointer, a POSIX one an int.
    const auto native = static_cast<decltype(::socket(0, 0, 0))>(socket);
    if (::bind(native, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
        return "bind: ";
    if (::listen(native, SOMAXCONN) != 0)
        return "listen: ";
    return nullptr;
}

} // namespace platform
