#include "platform/single_running_instance.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "models/errors.h"

struct SingleRunningInstance::State {
    std::string name;
    int socket = -1;
};

SingleRunningInstance::SingleRunningInstance() : SingleRunningInstance(SOCKET_PATH) {}

SingleRunningInstance::SingleRunningInstance(std::string_view name) : _state(std::make_unique<State>())
{
    // Only abstract names: an empty one would make the kernel pick a random name, and a path would
    // leave a file behind.
    if (name.size() < 2 || name.size() > sizeof(sockaddr_un::sun_path) || name.front() != '\0')
        throw std::invalid_argument("The lock name must be a zero byte followed by 1 to " +
                                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
    _state->name = name;
    // Close-on-exec: a child that outlives the program must not keep the name taken.
    _state->socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_state->socket < 0)
        throw RuntimeError(std::string("Cannot create the single-instance socket: ") + std::strerror(errno));
}

SingleRunningInstance::~SingleRunningInstance()
{
    unlock();
}

bool SingleRunningInstance::lock()
{
    if (_state->socket < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, _state->name.data(), _state->name.size());
    // The length counts the name's bytes only, with no terminator or padding, so that every
    // instance asks for the identical name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + _state->name.size());
    return ::bind(_state->socket, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

void SingleRunningInstance::unlock()
{
    if (_state->socket < 0)
        return;
    ::close(_state->socket);
    // Never touch the number again: it may be reused by an unrelated descriptor.
    _state->socket = -1;
}
