#pragma once

// The listener core under a RESTinio server, through the library's public interface only: its
// IP blocker and connection state listener hooks, its socket type and its post-bind hook.
// Included by the few files that see the library (they compile slowly).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <restinio/all.hpp>
// Through asio, the Windows headers define DELETE as a macro.
#undef DELETE

#include "remotes/listener/connection_policy.h"
#include "remotes/listener/listening_port.h"

namespace listener {

// A connection socket that children do not inherit: asio accepts without the flag. Every
// accepted socket is moved out of the acceptor's pool before the library uses it.
class ChildProofSocket : public asio::ip::tcp::socket {
public:
    using asio::ip::tcp::socket::socket;
    ChildProofSocket(ChildProofSocket&& other) noexcept : asio::ip::tcp::socket(std::move(other))
    {
        if (is_open())
            platform::keep_from_children(static_cast<platform::SocketHandle>(native_handle()));
    }
    ChildProofSocket& operator=(ChildProofSocket&&) = default;
};

// The server's decisions over its connections, as the library's IP blocker (at each accept) and
// connection state listener (at each open and close). Both may be called from any thread of the
// server's loop; the refusal is told by the server's own words.
class ConnectionGate {
public:
    using RefusalReport = std::function<void(Admission, const ConnectionPolicy&)>;

    ConnectionGate(ConnectionLimits limits, std::shared_ptr<const ListeningPort> port, RefusalReport report)
        : _policy(limits), _port(std::move(port)), _report(std::move(report))
    {
    }

    restinio::ip_blocker::inspection_result_t inspect(const restinio::ip_blocker::incoming_info_t& incoming) noexcept
    {
        try {
            const std::string peer = incoming.remote_endpoint().address().to_string();
            std::lock_guard lock(_mutex);
            ++_accepts;
            const Admission admission = _policy.admit(peer, _port->descriptors_left());
            if (admission == Admission::ADMIT)
                return restinio::ip_blocker::inspection_result_t::allow;
            if (_report)
                _report(admission, _policy);
            return restinio::ip_blocker::inspection_result_t::deny;
        } catch (...) {
            return restinio::ip_blocker::inspection_result_t::allow;
        }
    }

    void state_changed(const restinio::connection_state::notice_t& notice) noexcept
    {
        try {
            const std::string peer = notice.remote_endpoint().address().to_string();
            const auto cause = notice.cause();
            std::lock_guard lock(_mutex);
            if (restinio::get_if<restinio::connection_state::accepted_t>(&cause))
                _policy.opened(peer);
            else if (restinio::get_if<restinio::connection_state::closed_t>(&cause))
                _policy.closed(peer);
        } catch (...) {
        }
    }

    // Accepts seen so far: the accept loop runs while this grows.
    std::uint64_t accepts() const
    {
        std::lock_guard lock(_mutex);
        return _accepts;
    }
    std::size_t open() const
    {
        std::lock_guard lock(_mutex);
        return _policy.open();
    }

private:
    mutable std::mutex _mutex;
    ConnectionPolicy _policy;
    std::uint64_t _accepts = 0;
    const std::shared_ptr<const ListeningPort> _port;
    const RefusalReport _report;
};

// Traits for a server on the core: the gate as IP blocker and state listener.
template <class Base>
struct GatedTraits : Base {
    using ip_blocker_t = ConnectionGate;
    using connection_state_listener_t = ConnectionGate;
};

// A RESTinio server on a port of the core, kept accepting.
//
// The library's acceptor ends its accept loop on the first failed accept (no descriptor left),
// silently. So the port is ours: each server object gets a duplicate of it in its post-bind hook
// (its own socket, bound to a loopback port of no use, is closed). When connections arrive, the
// loop looks a little later whether they still wait while the gate has seen no accept meanwhile;
// then the server object is closed and a new one made on the same socket: the backlog is kept,
// and the connections of the old object live on (they hold their own settings, and the timer
// manager's stop does nothing). Nothing is looked at while no connection arrives, so an idle
// server does not wake.
//
// Used on the loop's thread only, apart from construction.
template <class Traits>
class KeptAcceptor {
public:
    using Server = restinio::http_server_t<Traits>;
    using Settings = restinio::server_settings_t<Traits>;
    static constexpr std::chrono::milliseconds CHECK_INTERVAL{500};

    // `settings` makes the settings of each server object (the gate and the port are added here);
    // `resumed` tells that accepting works again after a stall.
    KeptAcceptor(asio::io_context& io, std::shared_ptr<ListeningPort> port, std::shared_ptr<ConnectionGate> gate,
                 std::function<Settings()> settings, std::function<void()> resumed)
        : _io(io), _port(std::move(port)), _gate(std::move(gate)), _settings(std::move(settings)),
          _resumed(std::move(resumed)), _watch(io), _check(io)
    {
    }
    KeptAcceptor(const KeptAcceptor&) = delete;
    KeptAcceptor& operator=(const KeptAcceptor&) = delete;

    // Makes the first server object; throws what the library throws.
    void open()
    {
        _make_server();
        _watch_arrivals();
    }

    // Closes the server object and the port: no new connection is accepted, the open ones go on.
    void close()
    {
        _closed = true;
        _check.cancel();
        asio::error_code ignored;
        _watch.close(ignored);
        if (_server)
            _server->close_sync();
        _port->close();
    }

private:
    void _make_server()
    {
        auto server = std::make_unique<Server>(
            restinio::external_io_context(_io),
            _settings()
                .address("127.0.0.1")
                .port(0)
                .ip_blocker(_gate)
                .connection_state_listener(_gate)
                .acceptor_post_bind_hook([port = _port](asio::ip::tcp::acceptor& acceptor) {
                    const platform::SocketHandle copy = port->duplicate();
                    if (copy == platform::INVALID_SOCKET_HANDLE)
                        throw std::system_error(std::make_error_code(std::errc::too_many_files_open));
                    acceptor.close();
                    acceptor.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(copy));
                }));
        server->open_sync();
        if (_server)
            _server->close_sync();
        _server = std::move(server);
    }

    // Whether two descriptors are free: a server object needs one for the socket the library
    // opens and binds, and one for the duplicate of the port put in its place.
    bool _descriptors_for_a_server() const
    {
        const platform::SocketHandle first = _port->duplicate();
        if (first == platform::INVALID_SOCKET_HANDLE)
            return false;
        const platform::SocketHandle second = _port->duplicate();
        platform::close_socket(first);
        if (second == platform::INVALID_SOCKET_HANDLE)
            return false;
        platform::close_socket(second);
        return true;
    }

    // Waits for a connection to arrive, then looks at the accept loop a little later.
    void _watch_arrivals()
    {
        if (_closed)
            return;
        if (!_watch.is_open()) {
            const platform::SocketHandle copy = _port->duplicate();
            if (copy == platform::INVALID_SOCKET_HANDLE) {
                _look_later();
                return;
            }
            asio::error_code error;
            _watch.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(copy), error);
            if (error) {
                platform::close_socket(copy);
                _look_later();
                return;
            }
        }
        _watch.async_wait(asio::ip::tcp::acceptor::wait_read, [this](const asio::error_code& error) {
            if (error || _closed)
                return;
            _accepts_seen = _gate->accepts();
            _look_later();
        });
    }

    // Makes a new server object when connections wait and no accept was seen since the last
    // look; keeps looking until accepting works again.
    void _look_later()
    {
        _check.expires_after(CHECK_INTERVAL);
        _check.async_wait([this](const asio::error_code& error) {
            if (error || _closed)
                return;
            const std::uint64_t accepts = _gate->accepts();
            // Told once accepting works again: while no descriptor is left, logging may fail too.
            if (_restarted && accepts != _accepts_seen) {
                _restarted = false;
                if (_resumed)
                    _resumed();
            }
            if (accepts == _accepts_seen && _port->connection_waiting()) {
                _restarted = true;
                // Still no descriptor for the new object's socket and our duplicate: tried again at
                // the next look, without making the library fail (and throw) on the way.
                if (_descriptors_for_a_server()) {
                    try {
                        _make_server();
                    } catch (const std::exception&) {
                        // Taken by another thread meanwhile: the next look tries again.
                    }
                }
            }
            _accepts_seen = _gate->accepts();
            if (_restarted)
                _look_later();
            else
                _watch_arrivals();
        });
    }

    asio::io_context& _io;
    const std::shared_ptr<ListeningPort> _port;
    const std::shared_ptr<ConnectionGate> _gate;
    const std::function<Settings()> _settings;
    const std::function<void()> _resumed;
    std::unique_ptr<Server> _server;
    asio::ip::tcp::acceptor _watch;
    asio::steady_timer _check;
    std::uint64_t _accepts_seen = 0;
    bool _restarted = false;
    bool _closed = false;
};

} // namespace listener
