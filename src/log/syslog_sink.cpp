#include "log/syslog_sink.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

#include <netdb.h>
#include <sys/types.h>

#include "models/errors.h"

SyslogSink::SyslogSink(const std::string& host, std::uint16_t port, int facility,
                       std::unique_ptr<spdlog::formatter> formatter)
    : spdlog::sinks::base_sink<std::mutex>(std::move(formatter)), _host(host), _port(port), _facility(facility)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0 || !found)
        throw RuntimeError("Cannot resolve syslog host " + host + ": " +
                           (status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status)));
    std::memcpy(&_address, found->ai_addr, found->ai_addrlen);
    _address_size = found->ai_addrlen;
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    _socket.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!_socket.valid())
        throw RuntimeError("Cannot open a UDP socket for syslog host " + host + ": " + std::strerror(errno));
}

int SyslogSink::severity(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::critical:
        return 2;
    case spdlog::level::err:
        return 3;
    case spdlog::level::warn:
        return 4;
    case spdlog::level::info:
        return 6;
    default:
        return 7;
    }
}

void SyslogSink::sink_it_(const spdlog::details::log_msg& record)
{
    _datagram.clear();
    fmt::format_to(std::back_inserter(_datagram), "<{}>", _facility * 8 + severity(record.level));
    formatter_->format(record, _datagram);
    _datagram.push_back('\0');
    for (;;) {
        const ssize_t sent = ::sendto(_socket.get(), _datagram.data(), _datagram.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&_address), _address_size);
        if (sent >= 0)
            return;
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot send to syslog host " + _host + " port " + std::to_string(_port));
    }
}
