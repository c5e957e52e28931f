#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

// The raw system calls the log outputs make, one implementation per system
// (platform/<system>/system_io.cpp, built into the logging library).

namespace platform {

// The local calendar time of a moment.
std::tm local_time(std::time_t seconds);

// Opens `path` for writing at its end, created when missing and not inherited by children.
// -1 with errno set when that fails.
int open_for_append(const std::filesystem::path& path);

// The time the file was last written; no value when it cannot be examined.
std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& path);

// Whether the open descriptor is a regular file (not a device or a pipe); false when it cannot
// be examined.
bool is_regular_file(int fd);

// The size of the open descriptor's file when it is a regular file; no value for a device, a
// pipe or a descriptor that cannot be examined.
std::optional<std::uint64_t> regular_file_size(int fd);

// Cuts `count` bytes off a regular file just before the descriptor's offset (the end of what
// was just appended); false when the file is no regular one or the cut fails.
bool cut_before_offset(int fd, std::uint64_t count);

// The soft limit of open descriptors; no value where there is none (Windows) or it is unlimited.
std::optional<std::uint64_t> descriptor_limit();

// For a forked child before its exec (async-signal-safe): marks every descriptor above the
// standard three close-on-exec, so that the program run inherits none of the watchdog's sockets
// and files. Only marked, not closed: the child-process object's own start-up pipe must stay open
// until the exec. Nothing to do on Windows.
void mark_descriptors_close_on_exec();

// Closes a socket descriptor that nothing else owns (one refused before Qt took it).
void close_socket_descriptor(std::intptr_t descriptor);

// Sends what a connected stream socket takes at once, without waiting: the count of bytes taken,
// 0 when its buffer is full, -1 on an error (the connection is gone).
std::int64_t send_without_blocking(std::intptr_t descriptor, const char* data, std::size_t size);

// A datagram socket aimed at one host and port, resolved once when it is made.
class DatagramSocket {
public:
    // `peer` names the other side in error texts ("syslog host"). Throws RuntimeError:
    // "Cannot resolve <peer> <host>: <reason>" or "Cannot open a UDP socket for <peer> <host>: <reason>".
    DatagramSocket(const std::string& host, std::uint16_t port, const std::string& peer);
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    // Sends one datagram; throws std::system_error "Cannot send to <peer> <host> port <port>".
    void send(const char* data, std::size_t size);

private:
    struct State;
    State* _state;
};

} // namespace platform
