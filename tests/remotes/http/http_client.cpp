/*
 * Speaks just enough HTTP/1.1 over blocking loopback sockets for tests to control the bytes they
 * send. http_request runs the whole exchange: connect_loopback opens the socket, send_all writes
 * the request, read_reply parses the answer, then the socket is closed. Tests that keep a
 * connection open call these steps themselves and must close the descriptor. A failed connect,
 * send or read leaves the status at 0, because read_reply fills it in last. HeldPort stands apart
 * and occupies a port by listening on it.
 */
#include "http_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal gets no end for b and would read past it.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char can hold, hence
               // the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

std::string HttpReply::header(std::string_view name) const
{
    // With repeated headers the first one wins.
    for (const auto& [key, value] : headers)
        if (same_name(key, name))
            return value;
    return {};
}

bool HttpReply::has_header(std::string_view name) const
{
    return std::any_of(headers.begin(), headers.end(), [name](const auto& h) { return same_name(h.first, name); });
}

int connect_loopback(int port, std::chrono::milliseconds timeout)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // 1500 ms becomes 1 s and 500000 µs. A zero time-out would mean waiting without limit.
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int socket, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // end the test process.
        const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        // send may take only part of the data, so the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

HttpReply read_reply(int socket, bool head_request)
{
    HttpReply reply;
    std::string data;
    char buffer[16384];
    // Takes no byte beyond this reply's head from the socket: a pipelined next reply stays there.
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t seen = ::recv(socket, buffer, sizeof buffer, MSG_PEEK);
        if (seen <= 0)
            return reply;
        const std::size_t before = data.size();
        data.append(buffer, static_cast<std::size_t>(seen));
        // The blank line may straddle two reads, so the search starts 3 bytes back. With 10 bytes
        // held that end in CR LF CR and an LF arriving, end is 7 and take is 7 + 4 - 10 = 1.
        const std::size_t end = data.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        const std::size_t take = end == std::string::npos ? static_cast<std::size_t>(seen) : end + 4 - before;
        // The peeked bytes are dropped again; the second recv consumes them and may return fewer
        // than asked.
        data.resize(before);
        const ssize_t got = ::recv(socket, buffer, take, 0);
        if (got <= 0)
            return reply;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = data.substr(0, header_end);
    std::string rest = data.substr(header_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    const auto blank = status_line.find(' ');
    if (blank == std::string::npos)
        return reply;
    const int status = std::atoi(status_line.c_str() + blank + 1);
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // For a value of blanks only, find_first_not_of gives npos and erase clears it all.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t length = 0;
    // A HEAD reply announces a length but sends no body, so waiting for one would run into the
    // time-out.
    if (!head_request && reply.has_header("Content-Length"))
        length = static_cast<std::size_t>(std::stoull(reply.header("Content-Length")));
    while (rest.size() < length) {
        const ssize_t got = ::recv(socket, buffer, std::min(sizeof buffer, length - rest.size()), 0);
        if (got <= 0)
            return reply;
        rest.append(buffer, static_cast<std::size_t>(got));
    }
    // Set only now, so a body cut short yields status 0 even though the headers are filled.
    reply.body = rest.substr(0, length);
    reply.status = status;
    return reply;
}

HttpReply http_request(int port, std::string_view method, std::string_view target, std::string_view body,
                       const Headers& headers, std::chrono::milliseconds timeout)
{
    const int fd = connect_loopback(port, timeout);
    if (fd < 0)
        return {};
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Connection: close\r\n";
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
        has_type = has_type || same_name(name, "Content-Type");
    }
    if (!body.empty() && !has_type)
        request += "Content-Type: application/json\r\n";
    // A POST without a body still announces a length of 0.
    if (!body.empty() || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    HttpReply reply;
    if (send_all(fd, request))
        reply = read_reply(fd, method == "HEAD");
    ::close(fd);
    return reply;
}

HeldPort::HeldPort() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    // The port stays 0, so the system picks a free one, which getsockname reads back. On failure
    // port() remains 0.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(_fd, 1) != 0)
        return;
    socklen_t size = sizeof address;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size);
    _port = ntohs(address.sin_port);
}

HeldPort::~HeldPort()
{
    release();
}

void HeldPort::release()
{
    if (_fd >= 0)
        ::close(_fd);
    // Makes a second call, such as the destructor's, do nothing; the number may belong to another
    // file by then.
    _fd = -1;
}

