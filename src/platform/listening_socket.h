#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The socket calls the servers' listener needs, one implementation per system
// (platform/<system>/listening_socket.cpp, in wd_platform_core; no Qt).

namespace platform {

// A socket handle as the system gives it out (a descriptor or a SOCKET); INVALID_SOCKET_HANDLE
// for none.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

// A TCP socket bound to `address` (IPv4, dotted) and `port` and listening, not inherited by
// children, address reuse on. Port 0 takes a free port. Throws RuntimeError with the system's
// reason.
SocketHandle open_listening_socket(const std::string& address, std::uint16_t port);

// The port a bound socket has; 0 when it cannot be told.
int bound_port(SocketHandle socket);

// A second handle of the same socket, not inherited by children; INVALID_SOCKET_HANDLE when
// none is left.
SocketHandle duplicate_socket(SocketHandle socket);

void close_socket(SocketHandle socket);

// Keeps children from inheriting the socket (accepted ones come without the flag).
void keep_from_children(SocketHandle socket);

// The address of a connected socket's peer as text ("127.0.0.1", "::ffff:10.0.0.1"); empty when
// it cannot be told.
std::string peer_address(SocketHandle connected);

// Whether a connection waits to be accepted on a listening socket, without waiting.
bool connection_waiting(SocketHandle listening);

// How many more descriptors the program may open below its soft limit; no value where there is
// no such limit (Windows) or it is unlimited. `any_open` is a descriptor the program holds.
std::optional<std::uint64_t> descriptors_left(SocketHandle any_open);

} // namespace platform
