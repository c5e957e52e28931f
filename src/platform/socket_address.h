#pragma once

#include <cstdint>
#include <string>

#include "platform/listening_socket.h"

struct sockaddr_in;
struct sockaddr_storage;

namespace platform {

// The numeric text of the IPv4 or IPv6 address in `address` ("127.0.0.1", "::1"); empty for
// another family. Shared by the systems' socket members.
std::string address_text(const sockaddr_storage& address);

// The IPv4 endpoint of a numeric address and a port. Throws RuntimeError "Not an IPv4 address: <address>".
sockaddr_in ipv4_endpoint(const std::string& address, std::uint16_t port);


// Binds the socket to `endpoint` and listens; the name of the call that failed ("bind: ",
// "listen: "), the way asio's errors begin, or none.
const char* bind_and_listen(SocketHandle socket, const sockaddr_in& endpoint);

} // namespace platform
