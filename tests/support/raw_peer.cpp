/*
 * Moves bytes over one loopback socket that never blocks by itself; the waiting is done in poll.
 * send_all and read_until are loops over send_some and read_available, which take what the socket
 * offers at the moment, and received keeps growing across calls until its user empties it.
 */
#include "raw_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

RawPeer::RawPeer(int port, int receive_buffer)
{
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_fd < 0)
        return;
    if (receive_buffer > 0)
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal answer of a non-blocking connect; a refusal that comes later shows
    // up in a send or read.
    if (::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        _failed = true;
}

RawPeer::~RawPeer()
{
    close();
}

void RawPeer::close()
{
    if (_fd >= 0)
        ::close(_fd);
    // Marks the descriptor as gone, so a second close, as from the destructor, does nothing.
    _fd = -1;
}

long RawPeer::send_some(const char* bytes, std::size_t size)
{
    // Without MSG_NOSIGNAL a send to a closed connection would raise SIGPIPE, which by default
    // ends the test program.
    const auto count = ::send(_fd, bytes, size, MSG_NOSIGNAL);
    if (count >= 0)
        return count;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ? 0 : -1;
}

bool RawPeer::wait_writable(int timeout_ms) const
{
    pollfd entry{_fd, POLLOUT, 0};
    return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLOUT);
}

bool RawPeer::send_all(const QByteArray& bytes, int timeout_ms)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const long count = send_some(bytes.constData() + sent, static_cast<std::size_t>(bytes.size() - sent));
        if (count < 0)
            return false;
        sent += count;
        if (sent < bytes.size() && !wait_writable(timeout_ms))
            return false;
    }
    return true;
}

bool RawPeer::read_available()
{
    char buffer[65536];
    for (;;) {
        // A count of 0 means an orderly close and gives false; EAGAIN means drained for now and
        // gives true.
        const auto count = ::recv(_fd, buffer, sizeof buffer, 0);
        if (count > 0)
            received.append(buffer, count);
        else
            return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool RawPeer::read_until(const QByteArray& end, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!received.endsWith(end)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd entry{_fd, POLLIN, 0};
        ::poll(&entry, 1, 100);
        // The last bytes may have come together with the close, so the ending is checked once
        // more.
        if (!read_available())
            return received.endsWith(end);
    }
    return true;
}

bool RawPeer::read_to_end(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{_fd, POLLIN, 0};
        ::poll(&entry, 1, 100);
        if (!read_available())
            return true;
    }
    return false;
}
