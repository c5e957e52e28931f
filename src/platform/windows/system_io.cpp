/*
 * Carries out the file and socket calls of the log outputs on Windows. The file functions take C
 * runtime descriptors and the socket functions Winsock handles, two kinds that cannot stand in for
 * each other. A DatagramSocket resolves its host and opens its socket in the constructor and keeps
 * the results in State, so send() needs no further lookup. The file functions report failure
 * through their return value, while DatagramSocket throws.
 */
#include "platform/system_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "models/errors.h"

namespace platform {

std::tm local_time(std::time_t seconds)
{
    std::tm local{};
    ::localtime_s(&local, &seconds);
    return local;
}

int open_for_append(const std::filesystem::path& path)
{
    // Binary, so that the lines keep the ends the formatter gives them.
    return ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& path)
{
    struct _stat64 status {};
    if (::_wstat64(path.c_str(), &status) != 0)
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(status.st_mtime);
}

bool is_regular_file(int fd)
{
    struct _stat64 status {};
    return ::_fstat64(fd, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}

std::optional<std::uint64_t> regular_file_size(int fd)
{
    struct _stat64 status {};
    if (::_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG)
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool cut_before_offset(int fd, std::uint64_t count)
{
    if (!is_regular_file(fd))
        return false;
    // Seeking by 0 from the current position only reads the offset. At offset 1000 a count of 120
    // leaves 880 bytes; a count above the offset is refused, since the new size would be negative.
    const __int64 end = ::_lseeki64(fd, 0, SEEK_CUR);
    return end >= static_cast<__int64>(count) && ::_chsize_s(fd, end - static_cast<__int64>(count)) == 0;
}

std::optional<std::uint64_t> descriptor_limit()
{
    return std::nullopt;
}

void close_socket_descriptor(std::intptr_t descriptor)
{
    ::closesocket(static_cast<SOCKET>(descriptor));
}

void mark_descriptors_close_on_exec() {}

// Winsock takes the length as an int, so one call offers at most 2^30 bytes. The caller must go on
// from the returned count, which can be smaller than size.
std::int64_t send_without_blocking(std::intptr_t descriptor, const char* data, std::size_t size)
{
    // Qt's sockets are non-blocking already.
    const int sent = ::send(static_cast<SOCKET>(descriptor), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (sent != SOCKET_ERROR)
        return sent;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

namespace {

// Winsock must be started before the first lookup or socket. The flag lets several DatagramSocket
// objects, also on different threads, share one start.
void start_winsock()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string socket_error_text(int code)
{
    return std::system_category().message(code);
}

} // namespace

struct DatagramSocket::State {
    std::string host, peer;
    std::uint16_t port = 0;
    sockaddr_storage address{};
    int address_size = 0;
    SOCKET socket = INVALID_SOCKET;
};

DatagramSocket::DatagramSocket(const std::string& host, std::uint16_t port, const std::string& peer)
    : _state(new State{host, peer, port})
{
    start_winsock();
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are accepted, and the first one found is used.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0 || !found) {
        // The destructor does not run when the constructor throws, so State must be deleted here.
        delete _state;
        throw RuntimeError("Cannot resolve " + peer + " " + host + ": " + socket_error_text(status));
    }
    // The address is copied because freeaddrinfo releases the list; sockaddr_storage has room for
    // either family.
    std::memcpy(&_state->address, found->ai_addr, found->ai_addrlen);
    _state->address_size = int(found->ai_addrlen);
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    // The socket must have the family of the stored address, or sendto could not use it. The flag
    // keeps child processes from inheriting the handle.
    _state->socket = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (_state->socket == INVALID_SOCKET) {
        // The error code is fetched before the delete, which might change it.
        const int error = ::WSAGetLastError();
        delete _state;
        throw RuntimeError("Cannot open a UDP socket for " + peer + " " + host + ": " + socket_error_text(error));
    }
}

DatagramSocket::~DatagramSocket()
{
    ::closesocket(_state->socket);
    delete _state;
}

void DatagramSocket::send(const char* data, std::size_t size)
{
    const int sent = ::sendto(_state->socket, data, int(size), 0, reinterpret_cast<const sockaddr*>(&_state->address),
                              _state->address_size);
    if (sent == SOCKET_ERROR)
        throw std::system_error(::WSAGetLastError(), std::system_category(),
                                "Cannot send to " + _state->peer + " " + _state->host + " port " +
                                    std::to_string(_state->port));
}

} // namespace platform
