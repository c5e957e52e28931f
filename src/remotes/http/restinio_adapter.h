#pragma once

// The web application on the HTTP server library: the connections' socket and log, the request
// limits, the conversion of a request and the sending of an answer, in whole, in pieces or
// streamed. Included by the few files that see the library (they compile slowly).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "remotes/http/http_message.h"
#include "remotes/listener/restinio_listener.h"

namespace http_adapter {

// Set on the event loop when the library is about to close a connection over a request it cannot
// parse: the socket's shutdown, which follows at once on the same thread, answers 400 first. A
// service of the loop, so that the library's log and its sockets, which it makes itself, both
// reach it through what they are given (the log's arguments, the loop).
class BadRequestNotice : public asio::execution_context::service {
public:
    using key_type = BadRequestNotice;
    static inline asio::execution_context::id id;

    explicit BadRequestNotice(asio::execution_context& context) : asio::execution_context::service(context) {}
    bool pending = false;

private:
    void shutdown() override {}
};

// The library's connection socket, with the answer to an unparsable request added before the
// library's shutdown of the connection (the library itself would only close it).
class ConnectionSocket : public listener::ChildProofSocket {
public:
    explicit ConnectionSocket(asio::io_context& loop)
        : listener::ChildProofSocket(loop), _notice(&asio::use_service<BadRequestNotice>(loop))
    {
    }
    ConnectionSocket(ConnectionSocket&&) noexcept = default;
    ConnectionSocket& operator=(ConnectionSocket&&) = default;

    void shutdown(shutdown_type what, asio::error_code& error);

private:
    BadRequestNotice* _notice;
};

// The library's log records through our logging. What concerns a single connection (a peer
// that resets, times out or sends garbage) is a debug matter; the rest keeps its level, except
// the per-start chatter, the failed start and the closes of the connection cap, which are
// reported by our own code.
class LibraryLog {
public:
    LibraryLog(std::shared_ptr<spdlog::logger> log, BadRequestNotice* notice) : _log(std::move(log)), _notice(notice)
    {
    }

    template <class Builder>
    void trace(Builder&& builder) const
    {
        if (_log->should_log(spdlog::level::trace))
            _log->trace("{}", builder());
    }
    template <class Builder>
    void info(Builder&& builder) const
    {
        if (_log->should_log(spdlog::level::debug))
            _log->debug("{}", builder());
    }
    template <class Builder>
    void warn(Builder&& builder) const
    {
        _write(spdlog::level::warn, builder());
    }
    template <class Builder>
    void error(Builder&& builder) const
    {
        _write(spdlog::level::err, builder());
    }

private:
    void _write(spdlog::level::level_enum level, const std::string& message) const;

    std::shared_ptr<spdlog::logger> _log;
    BadRequestNotice* _notice;
};

// One thread runs the loop, so the connections need no strands of their own.
struct ServerTraits
    : listener::GatedTraits<restinio::traits_t<restinio::asio_timer_manager_t, LibraryLog,
                                               restinio::default_request_handler_t, restinio::noop_strand_t,
                                               ConnectionSocket>> {};

using Acceptor = listener::KeptAcceptor<ServerTraits>;

// What a request may be at most while it is read; beyond it, the connection ends.
restinio::incoming_http_msg_limits_t request_limits();

HttpMethod method_of(const restinio::http_method_id_t& method);
HttpRequest request_of(const restinio::request_t& request);

using StreamBuilder = restinio::response_builder_t<restinio::user_controlled_output_t>;

// What a streamed body needs of the server: a worker to make the next piece on (dropped once the
// server has stopped), the event loop to tell the end of a failed one on. Held by the reply for as
// long as it is under way.
class StreamLanes {
public:
    virtual ~StreamLanes() = default;
    virtual void on_worker(std::function<void()> job) = 0;
    virtual void on_loop(std::function<void()> job) = 0;
};

// Sends the answer; called on a worker thread (or the event loop for the root redirect), the
// writes themselves go to the event loop. `written` is called on the event loop once the answer is
// out or has failed. A streamed body is made on the lanes that `stream_lanes` gives. Returns the
// status answered.
int send(const restinio::request_handle_t& request, HttpMethod method, HttpResponse response,
         restinio::write_status_cb_t written, const std::function<std::shared_ptr<StreamLanes>()>& stream_lanes);

} // namespace http_adapter
