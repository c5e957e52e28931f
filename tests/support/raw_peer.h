#pragma once

#include <cstddef>

#include <QByteArray>

// A TCP client on a plain non-blocking socket to 127.0.0.1: it reads only when told to, so that
// a server's replies back up, and many of them cost no more than a descriptor each.
class RawPeer {
public:
    // Connects without waiting (see `connected`). A receive buffer size other than 0 is set
    // before connecting, so that little is held on this side.
    explicit RawPeer(int port, int receive_buffer = 0);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // False when the socket could not be made or the connection was refused at once.
    bool connected() const { return _fd >= 0 && !_failed; }
    // Sends what fits now; the count sent (0 when the connection is full, -1 on an error).
    long send_some(const char* bytes, std::size_t size);
    // Waits up to `timeout_ms` until the connection takes more; false on time-out.
    bool wait_writable(int timeout_ms) const;
    // Sends all of `bytes`, waiting at most `timeout_ms` for each piece to be taken.
    bool send_all(const QByteArray& bytes, int timeout_ms);
    // Reads what has arrived into `received`; false once the other side has closed or reset.
    bool read_available();
    // Reads, blocking this thread only, until `received` ends with `end`; false when the
    // connection ends first or `timeout_ms` passes.
    bool read_until(const QByteArray& end, int timeout_ms);
    // Reads until the other side closes or resets; false when it is still open after `timeout_ms`.
    bool read_to_end(int timeout_ms);
    void close();

    int descriptor() const { return _fd; }
    QByteArray received;

private:
    int _fd = -1;
    bool _failed = false;
};
