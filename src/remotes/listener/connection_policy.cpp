/*
 * Counts open connections, in total and per peer, and spaces out warnings. admit only reads the
 * counts; opened and closed change them and must be paired per connection. Nothing here locks, so
 * callers on several threads must.
 */
#include "remotes/listener/connection_policy.h"

#include <utility>

namespace listener {

Admission ConnectionPolicy::admit(const std::string& peer, std::optional<std::uint64_t> descriptors_left) const
{
    if (_open >= _limits.max_connections)
        return Admission::OVER_CAP;
    if (open_from(peer) >= _limits.max_per_peer)
        return Admission::OVER_PEER_CAP;
    // Reaching the reserve already refuses: with a reserve of 10, 10 left is short and 11 is
    // enough.
    if (descriptors_left && *descriptors_left <= _limits.descriptor_reserve)
        return Admission::DESCRIPTORS_SHORT;
    return Admission::ADMIT;
}

void ConnectionPolicy::opened(const std::string& peer)
{
    ++_open;
    ++_by_peer[peer];
}

void ConnectionPolicy::closed(const std::string& peer)
{
    const auto found = _by_peer.find(peer);
    // Leaving before the decrement keeps _open from wrapping below zero for an unknown peer.
    if (found == _by_peer.end())
        return;
    --_open;
    if (--found->second == 0)
        _by_peer.erase(found);
}

std::size_t ConnectionPolicy::open_from(const std::string& peer) const
{
    const auto found = _by_peer.find(peer);
    return found == _by_peer.end() ? 0 : found->second;
}

bool WarningRate::note(Clock::time_point now)
{
    ++_count;
    // The occurrence stays counted for the next warning due.
    if (_last && now - *_last < _interval)
        return false;
    _last = now;
    return true;
}

std::uint64_t WarningRate::take_count()
{
    return std::exchange(_count, 0);
}

} // namespace listener
