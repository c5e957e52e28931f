#include "remotes/listener/listening_port.h"

namespace listener {

ListeningPort::ListeningPort(const std::string& address, std::uint16_t port)
    : _socket(platform::open_listening_socket(address, port)), _port(platform::bound_port(_socket))
{
}

ListeningPort::~ListeningPort()
{
    platform::close_socket(_socket);
}

} // namespace listener
