#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A plain HTTP/1.1 client on a blocking socket, for tests: it sends the request target exactly
// as given (no normalisation of "..", no encoding), so that the server sees what an attacker
// could send.
struct HttpReply {
    int status = 0; // 0: no reply (connection failed or closed first)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header, its name compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpReply http_request(int port, std::string_view method, std::string_view target, std::string_view body = {},
                       const Headers& headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A connected socket to 127.0.0.1:port with send and receive time-outs; -1 on failure.
int connect_loopback(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Sends all of `data`; false on failure.
bool send_all(int socket, std::string_view data);
// Reads one reply from the socket (headers and a Content-Length body) and nothing of the next.
HttpReply read_reply(int socket, bool head_request = false);

// A port taken on every IPv4 interface for the life of the object (or until `release`); programs
// started meanwhile do not inherit it.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return _port; }
    // Frees the port before the object ends.
    void release();

private:
    int _fd = -1;
    int _port = 0;
};
