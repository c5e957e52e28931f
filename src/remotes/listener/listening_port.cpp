/*
 * Opens the listening socket and releases it on close or destruction.
 */
#include "remotes/listener/listening_port.h"

#include <utility>

namespace listener {

ListeningPort::ListeningPort(const std::string& address, std::uint16_t port)
    : _socket(platform::open_listening_socket(address, port)), _port(platform::bound_port(_socket))
{
}

ListeningPort::~ListeningPort()
{
    close();
}

void ListeningPort::close()
{
    // The swap leaves the invalid handle behind, so a second close never reuses the old
    // descriptor.
    platform::close_socket(std::exchange(_socket, platform::INVALID_SOCKET_HANDLE));
}

} // namespace listener
