#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

// What every server of the program decides about an accepted connection, without any system or
// library call: the connection caps, the descriptor reserve and how often a refusal is told.
namespace listener {

using Clock = std::chrono::steady_clock;

struct ConnectionLimits {
    // Connections beyond this many at once are closed as soon as they are accepted.
    std::size_t max_connections = 0;
    // The same for the connections from one address.
    std::size_t max_per_peer = 0;
    // Descriptors left to the rest of the program (children, the other servers, files): a
    // connection accepted with fewer left is closed at once.
    std::uint64_t descriptor_reserve = 0;
};

enum class Admission {
    ADMIT,
    OVER_CAP,
    OVER_PEER_CAP,
    DESCRIPTORS_SHORT,
};

// The connections a server holds, by peer address, and the decision over one more.
class ConnectionPolicy {
public:
    explicit ConnectionPolicy(ConnectionLimits limits) : _limits(limits) {}

    // Whether a connection just accepted from `peer` may stay. `descriptors_left` is how many the
    // program may still open (none: no limit), counted with the connection's own.
    Admission admit(const std::string& peer, std::optional<std::uint64_t> descriptors_left) const;
    void opened(const std::string& peer);
    void closed(const std::string& peer);

    std::size_t open() const { return _open; }
    std::size_t open_from(const std::string& peer) const;
    const ConnectionLimits& limits() const { return _limits; }

private:
    const ConnectionLimits _limits;
    std::size_t _open = 0;
    std::unordered_map<std::string, std::size_t> _by_peer;
};

// A condition told at most once per interval while it lasts, with how often it happened since it
// was last told.
class WarningRate {
public:
    static constexpr std::chrono::seconds DEFAULT_INTERVAL{60};

    explicit WarningRate(Clock::duration interval = DEFAULT_INTERVAL) : _interval(interval) {}

    // Counts one occurrence at `now`; true when the warning is due (the first one always is).
    bool note(Clock::time_point now);
    // The occurrences counted up to the warning now due, which starts the next count.
    std::uint64_t take_count();

private:
    const Clock::duration _interval;
    std::optional<Clock::time_point> _last;
    std::uint64_t _count = 0;
};

} // namespace listener
