#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "platform/system_io.h"

// A syslog server over UDP: each record is one datagram "<PRI>text\0" without a header of its
// own. The host is resolved once, when the sink is made.
class SyslogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Throws RuntimeError when the host does not resolve or no socket can be opened.
    SyslogSink(const std::string& host, std::uint16_t port, int facility, std::unique_ptr<spdlog::formatter> formatter);

    const std::string& host() const { return _host; }
    std::uint16_t port() const { return _port; }
    int facility() const { return _facility; }

    static int severity(spdlog::level::level_enum level);

protected:
    void sink_it_(const spdlog::details::log_msg& record) override;
    void flush_() override {}

private:
    std::string _host;
    std::uint16_t _port;
    int _facility;
    platform::DatagramSocket _socket;
    spdlog::memory_buf_t _datagram;
};
