#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/listening_socket.h"

namespace listener {

// A listening TCP socket the server owns itself, not inherited by children: the library that
// serves it gets duplicates, so that its accept loop can be replaced without losing the port or
// the connections waiting in the backlog.
class ListeningPort {
public:
    // Throws RuntimeError with the system's reason.
    ListeningPort(const std::string& address, std::uint16_t port);
    ~ListeningPort();
    ListeningPort(const ListeningPort&) = delete;
    ListeningPort& operator=(const ListeningPort&) = delete;

    // Stops listening: connections waiting in the backlog are reset. Used on one thread with the
    // calls below.
    void close();

    int port() const { return _port; }
    platform::SocketHandle handle() const { return _socket; }
    // A duplicate for the library to own; INVALID_SOCKET_HANDLE when no descriptor is left.
    platform::SocketHandle duplicate() const { return platform::duplicate_socket(_socket); }
    bool connection_waiting() const { return platform::connection_waiting(_socket); }
    std::optional<std::uint64_t> descriptors_left() const { return platform::descriptors_left(_socket); }

private:
    platform::SocketHandle _socket;
    const int _port;
};

} // namespace listener
