#pragma once

#include <memory>
#include <string_view>

// The single-instance lock. On Linux it is a datagram socket bound to a name in the abstract
// Unix-domain namespace: the kernel drops the name when the socket is closed or its process ends,
// however it ends, so nothing is left behind after a crash.
class SingleRunningInstance {
public:
    // The lock name: a zero byte, then "vudevuzerizo" (13 bytes, no terminator).
    static constexpr std::string_view SOCKET_PATH{"\0vudevuzerizo", 13};

    // Uses the system's lock name.
    SingleRunningInstance();
    // Uses another abstract name (a zero byte and at most 107 more); lets tests run side by side.
    // Throws std::invalid_argument for any other name, RuntimeError when no socket can be made.
    explicit SingleRunningInstance(std::string_view name);
    ~SingleRunningInstance();
    SingleRunningInstance(const SingleRunningInstance&) = delete;
    SingleRunningInstance& operator=(const SingleRunningInstance&) = delete;

    // Takes the name; false when that fails for any reason (another instance holds it).
    bool lock();
    // Closes the socket, which frees the name at once. Calling it again does nothing.
    void unlock();

private:
    struct State;
    std::unique_ptr<State> _state;
};
