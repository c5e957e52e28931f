/*
 * Turns each record into one UDP datagram, built in a buffer that is reused under the base class's
 * lock and sent through a socket made once in the constructor.
 */
#include "log/syslog_sink.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

#include "models/errors.h"

SyslogSink::SyslogSink(const std::string& host, std::uint16_t port, int facility,
                       std::unique_ptr<spdlog::formatter> formatter)
    : spdlog::sinks::base_sink<std::mutex>(std::move(formatter)), _host(host), _port(port), _facility(facility),
      _socket(host, port, "syslog host")
{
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
    // The facility sits above three bits of severity: facility 1 with a warning gives 1 * 8 + 4 =
    // 12, so the datagram starts with "<12>".
    fmt::format_to(std::back_inserter(_datagram), "<{}>", _facility * 8 + severity(record.level));
    formatter_->format(record, _datagram);
    _datagram.push_back('\0');
    _socket.send(_datagram.data(), _datagram.size());
}
