// The only file that sees the server library: it compiles slowly.
#include "remotes/http/http_server.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "remotes/listener/restinio_listener.h"

#include "log/logging.h"
#include "platform/host_names.h"
#include "remotes/http/api_v1.h"
#include "remotes/http/web_application.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a condition worth a warning is told while it lasts.
constexpr auto WARNING_INTERVAL = 60s;
// Answers are written in pieces of this size, so that the write time limit measures the
// progress of a transfer, not its length.
constexpr std::size_t ANSWER_PIECE = 256 * 1024;
// Threads of the display lane: two workers always stay free for the other routes.
constexpr int DISPLAY_WORKER_THREADS = HTTPServer::WORKER_THREADS - 2;

constexpr std::string_view BAD_REQUEST_ANSWER = "HTTP/1.1 400 Bad Request\r\n"
                                                "Content-Type: application/json\r\n"
                                                "Content-Length: 28\r\n"
                                                "Connection: close\r\n"
                                                "\r\n"
                                                R"({"detail":"Invalid request"})";
static_assert(std::string_view(R"({"detail":"Invalid request"})").size() == 28);
// At most this much of an unparsable request is read away before the close.
constexpr std::size_t BAD_REQUEST_DRAIN_LIMIT = 256 * 1024;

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

    void shutdown(shutdown_type what, asio::error_code& error)
    {
        if (_notice->pending) {
            _notice->pending = false;
            asio::error_code ignored;
            // Best effort: what does not fit into the send buffer now is not waited for.
            non_blocking(true, ignored);
            (void)write_some(asio::buffer(BAD_REQUEST_ANSWER.data(), BAD_REQUEST_ANSWER.size()), ignored);
            // A close with unread input resets the connection, and the reset can overtake the
            // answer at the client: what has arrived of the request is read away first.
            char discard[16384];
            for (std::size_t drained = 0; drained < BAD_REQUEST_DRAIN_LIMIT;) {
                asio::error_code read_error;
                const std::size_t got = read_some(asio::buffer(discard), read_error);
                if (read_error || got == 0)
                    break;
                drained += got;
            }
        }
        listener::ChildProofSocket::shutdown(what, error);
    }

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
        write(spdlog::level::warn, builder());
    }
    template <class Builder>
    void error(Builder&& builder) const
    {
        write(spdlog::level::err, builder());
    }

private:
    void write(spdlog::level::level_enum level, const std::string& message) const
    {
        if (message.starts_with("[connection:")) {
            level = spdlog::level::debug;
            // The close follows at once, on this thread.
            if (message.find("] parser error ") != std::string::npos)
                _notice->pending = true;
        } else if (message.starts_with("failed to start server") || message.starts_with("accepted connection from"))
            level = spdlog::level::debug;
        _log->log(level, "{}", message);
    }

    std::shared_ptr<spdlog::logger> _log;
    BadRequestNotice* _notice;
};

// One thread runs the loop, so the connections need no strands of their own.
struct ServerTraits
    : listener::GatedTraits<restinio::traits_t<restinio::asio_timer_manager_t, LibraryLog,
                                               restinio::default_request_handler_t, restinio::noop_strand_t,
                                               ConnectionSocket>> {};

using Acceptor = listener::KeptAcceptor<ServerTraits>;

// Refusals told at most once a minute each.
class RefusalWarnings {
public:
    explicit RefusalWarnings(std::shared_ptr<spdlog::logger> log) : _log(std::move(log)) {}

    void refused(listener::Admission admission, const listener::ConnectionPolicy& policy)
    {
        const auto now = listener::Clock::now();
        switch (admission) {
        case listener::Admission::OVER_CAP:
            if (_cap.note(now))
                _log->warn("{} HTTP connections are open: further ones are closed", HTTPServer::MAX_CONNECTIONS);
            break;
        case listener::Admission::OVER_PEER_CAP:
            if (_peer_cap.note(now))
                _log->warn("{} HTTP connections from one address are open: further ones from there are closed",
                           HTTPServer::MAX_CONNECTIONS_PER_PEER);
            break;
        case listener::Admission::DESCRIPTORS_SHORT:
            if (_reserve.note(now))
                _log->warn("Few descriptors left: HTTP connections are closed ({} open)", policy.open());
            break;
        case listener::Admission::ADMIT:
            break;
        }
    }

    void resumed()
    {
        if (_resumed.note(listener::Clock::now()))
            _log->warn("HTTP connections could not be accepted for a while (no descriptor left?): accepting again");
    }

private:
    std::shared_ptr<spdlog::logger> _log;
    listener::WarningRate _cap;
    listener::WarningRate _peer_cap;
    listener::WarningRate _reserve;
    listener::WarningRate _resumed;
};

// Bodies up to here are read and then refused with 413 by the application; a larger one, or a
// request head beyond these limits, ends the connection while it is read, so that no client can
// make the server hold much memory.
constexpr std::uint64_t BODY_READ_LIMIT = 1024 * 1024;

restinio::incoming_http_msg_limits_t request_limits()
{
    return restinio::incoming_http_msg_limits_t{}
        .max_url_size(16 * 1024)
        .max_field_name_size(1024)
        .max_field_value_size(16 * 1024)
        .max_field_count(100)
        .max_body_size(BODY_READ_LIMIT);
}

} // namespace

// An answer without a body and without Content-Length (RFC 9110 forbids it on 204 and 304).
// The library has no public form of it: its builders all write a Content-Length or chunks.
struct bodiless_output_t {};

template <>
class restinio::response_builder_t<bodiless_output_t> final
    : public base_response_builder_t<response_builder_t<bodiless_output_t>> {
public:
    using base_type_t = base_response_builder_t<response_builder_t<bodiless_output_t>>;
    using base_type_t::base_type_t;
    response_builder_t(response_builder_t&&) = default;

    request_handling_status_t done(write_status_cb_t written = write_status_cb_t{})
    {
        if (!m_connection)
            throw_done_must_be_called_once();
        const response_output_flags_t flags{response_parts_attr_t::final_parts,
                                            response_connection_attr(m_header.should_keep_alive())};
        writable_items_container_t parts;
        parts.emplace_back(
            impl::create_header_string(m_header, impl::content_length_field_presence_t::skip_content_length));
        write_group_t group{std::move(parts)};
        group.status_line_size(calculate_status_line_size());
        if (written)
            group.after_write_notificator(std::move(written));
        auto connection = std::move(m_connection);
        connection->write_response_parts(m_request_id, flags, std::move(group));
        return restinio::request_accepted();
    }
};

namespace {

HttpMethod method_of(const restinio::http_method_id_t& method)
{
    if (method == restinio::http_method_get())
        return HttpMethod::GET;
    if (method == restinio::http_method_head())
        return HttpMethod::HEAD;
    if (method == restinio::http_method_post())
        return HttpMethod::POST;
    if (method == restinio::http_method_put())
        return HttpMethod::PUT;
    if (method == restinio::http_method_patch())
        return HttpMethod::PATCH;
    if (method == restinio::http_method_delete())
        return HttpMethod::DELETE;
    if (method == restinio::http_method_options())
        return HttpMethod::OPTIONS;
    return HttpMethod::OTHER;
}

HttpRequest request_of(const restinio::request_t& request)
{
    HttpRequest ours;
    ours.method = method_of(request.header().method());
    ours.target = std::string(request.header().request_target());
    ours.body = std::string(request.body());
    for (const auto& field : request.header())
        ours.headers.emplace_back(field.name(), field.value());
    return ours;
}

template <class Builder>
void add_headers(Builder& builder, const HttpResponse& response)
{
    builder.append_header_date_field();
    for (const auto& [name, value] : response.headers)
        builder.append_header(name, value);
}

using StreamBuilder = restinio::response_builder_t<restinio::user_controlled_output_t>;
// Takes over the reply of a streamed body once its head is ready.
using StreamStarter = std::function<void(StreamBuilder, std::shared_ptr<BodyStream>, restinio::write_status_cb_t)>;

// An answer body going out piece by piece: each piece is one write with its own time limit.
struct PiecewiseAnswer : std::enable_shared_from_this<PiecewiseAnswer> {
    PiecewiseAnswer(StreamBuilder builder, std::string body, std::optional<std::filesystem::path> file,
                    std::uintmax_t size, restinio::write_status_cb_t written)
        : builder(std::move(builder)), body(std::move(body)), file(std::move(file)), size(size),
          written(std::move(written))
    {
    }

    void next()
    {
        const std::uintmax_t length = std::min<std::uintmax_t>(ANSWER_PIECE, size - offset);
        if (file)
            builder.append_body(restinio::sendfile(file->string()).offset_and_size(offset, length));
        else
            builder.append_body(restinio::const_buffer(body.data() + offset, static_cast<std::size_t>(length)));
        offset += length;
        if (offset >= size) {
            // The pieces refer to the body: it stays until they are written.
            builder.done([self = shared_from_this()](const asio::error_code& error) {
                if (self->written)
                    self->written(error);
            });
            return;
        }
        builder.flush([self = shared_from_this()](const asio::error_code& error) {
            if (error) {
                if (self->written)
                    self->written(error);
                return;
            }
            try {
                self->next();
            } catch (const std::exception&) {
                // The file went away meanwhile: the connection ends short of its Content-Length.
                if (self->written)
                    self->written(asio::error::operation_aborted);
            }
        });
    }

    StreamBuilder builder;
    const std::string body;
    const std::optional<std::filesystem::path> file;
    const std::uintmax_t size;
    std::uintmax_t offset = 0;
    restinio::write_status_cb_t written;
};

// Sends the answer; called on a worker thread (or the event loop for the root redirect), the
// writes themselves go to the event loop.
int send(const restinio::request_handle_t& request, HttpMethod method, HttpResponse response,
         restinio::write_status_cb_t written, const StreamStarter& start_stream)
{
    std::uintmax_t size = response.body.size();
    if (response.file) {
        std::error_code error;
        size = std::filesystem::file_size(*response.file, error);
        if (error) // gone since it was found
            response = HttpResponse::error(404, "Not Found");
    }
    const restinio::http_status_line_t status{restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)},
                                              std::string(http_reason_phrase(response.status))};
    if (response.status == 204 || response.status == 304) {
        auto builder = request->create_response<bodiless_output_t>(status);
        add_headers(builder, response);
        builder.done(std::move(written));
        return response.status;
    }
    if (response.stream) {
        auto builder = request->create_response<restinio::user_controlled_output_t>(status);
        add_headers(builder, response);
        builder.set_content_length(static_cast<std::size_t>(response.stream->size()));
        if (method == HttpMethod::HEAD)
            builder.done(std::move(written));
        else
            start_stream(std::move(builder), std::move(response.stream), std::move(written));
        return response.status;
    }
    if (!response.file)
        size = response.body.size();
    auto builder = request->create_response<restinio::user_controlled_output_t>(status);
    add_headers(builder, response);
    builder.set_content_length(static_cast<std::size_t>(size));
    if (method == HttpMethod::HEAD || size == 0) {
        builder.done(std::move(written));
        return response.status;
    }
    auto answer = std::make_shared<PiecewiseAnswer>(std::move(builder), std::move(response.body),
                                                    std::move(response.file), size, std::move(written));
    answer->next();
    return response.status;
}

// The worker threads: detached, each holding the pool, so that a handler that never returns
// holds up nothing but its own thread.
struct WorkerPool {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    int running = 0;
    int busy = 0;
    bool closing = false;

    static void start(const std::shared_ptr<WorkerPool>& pool, int count)
    {
        for (int i = 0; i < count; ++i) {
            {
                std::lock_guard lock(pool->mutex);
                ++pool->running;
            }
            std::thread([pool] { pool->work(); }).detach();
        }
    }

    void post(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex);
            if (closing)
                return;
            jobs.push_back(std::move(job));
        }
        changed.notify_one();
    }

    // Drops the jobs not begun and waits at most `timeout` for the workers to end; true when
    // they all did.
    bool close(std::chrono::milliseconds timeout)
    {
        std::deque<std::function<void()>> dropped;
        std::unique_lock lock(mutex);
        closing = true;
        dropped.swap(jobs);
        changed.notify_all();
        const bool ended = changed.wait_for(lock, timeout, [this] { return running == 0; });
        lock.unlock();
        return ended;
    }

private:
    void work()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return closing || !jobs.empty(); });
            if (closing)
                break;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            ++busy;
            lock.unlock();
            job();
            job = nullptr; // what it holds goes before the lock is taken again
            lock.lock();
            --busy;
        }
        --running;
        changed.notify_all();
    }
};

// A streamed body, written piece by piece: the next piece is made, on a worker, only once the one
// before has been written, so that a slow reader holds one piece in memory rather than the whole
// answer. Write notifications arrive on the event loop.
class StreamedReply : public std::enable_shared_from_this<StreamedReply> {
public:
    // `ended` is set on the event loop once it has stopped; `keep` holds what `loop` and `ended`
    // belong to for as long as a piece is under way.
    StreamedReply(StreamBuilder builder, std::shared_ptr<BodyStream> body, restinio::write_status_cb_t written,
                  asio::io_context& loop, const bool& ended, std::shared_ptr<WorkerPool> workers,
                  std::shared_ptr<const void> keep)
        : _builder(std::move(builder)), _body(std::move(body)), _written(std::move(written)), _loop(loop),
          _ended(ended), _workers(std::move(workers)), _keep(std::move(keep))
    {
    }

    // On a worker.
    void write_next()
    {
        std::string piece;
        bool more = false;
        try {
            more = _body->next(piece);
        } catch (const std::exception&) {
            // Too late for an error answer; the connection is closed by the handling time limit.
            asio::post(_loop, [written = std::move(_written)] { written(asio::error::operation_aborted); });
            return;
        }
        if (!more) {
            _builder.done(std::move(_written));
            return;
        }
        _builder.append_body(std::move(piece));
        _builder.flush([self = shared_from_this()](const asio::error_code& error) { self->_piece_written(error); });
    }

private:
    // On the event loop.
    void _piece_written(const asio::error_code& error)
    {
        if (error) {
            // The reader is gone: the rest is not made.
            _written(error);
            return;
        }
        if (!_ended)
            _workers->post([self = shared_from_this()] { self->write_next(); });
    }

    StreamBuilder _builder;
    std::shared_ptr<BodyStream> _body;
    restinio::write_status_cb_t _written;
    asio::io_context& _loop;
    const bool& _ended;
    std::shared_ptr<WorkerPool> _workers;
    std::shared_ptr<const void> _keep;
};

} // namespace

// The event loop and all that handlers use, shared by the server thread and the jobs on the
// workers; the last of them to let go destroys it. The warnings come first: they outlive the
// connections that the context still holds while it is destroyed.
struct HTTPServer::Loop {
    std::shared_ptr<RefusalWarnings> warnings;
    std::shared_ptr<listener::ListeningPort> port;
    asio::io_context io;
    asio::steady_timer deadline{io};
    std::unique_ptr<Acceptor> acceptor;
    std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>();
    // Display requests run tools for seconds: they get threads of their own, so that they leave
    // the workers to the other routes (health, quit) however many arrive.
    std::shared_ptr<WorkerPool> display_workers = std::make_shared<WorkerPool>();
    std::shared_ptr<const WebApplication> application;
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<spdlog::logger> access_log;

    // Used on the event loop thread only.
    // Requests accepted whose reply is not written yet.
    std::size_t in_flight = 0;
    bool stopping = false;
    bool ended = false;

    void reply_written()
    {
        if (--in_flight == 0 && stopping && !ended)
            io.stop();
    }
};

HTTPServer::HTTPServer(std::int64_t port, bool enable_access_log, ApiContext context,
                       const WebDirectories& directories, QObject* parent,
                       std::chrono::milliseconds request_time_limit)
    : QThread(parent),
      _port(port),
      _enable_access_log(enable_access_log),
      _request_time_limit(request_time_limit),
      _application(std::make_shared<const WebApplication>(
          api_v1_routes(context), directories,
          std::make_shared<const RequestGuard>(context.config ? context.config().remote_endpoints : RemoteEndpointsConfig{},
                                               platform::get_host_names()))),
      _log(logging::get_logger("http_server"))
{
    setObjectName("HTTPServer");
}

HTTPServer::~HTTPServer()
{
    stop();
    wait();
}

void HTTPServer::stop()
{
    {
        std::lock_guard lock(_mutex);
        _stop_requested = true;
        _stop_asked.notify_all();
        if (_loop) {
            Loop* loop = _loop.get();
            // The loop exists as long as the thread runs it: the thread lets go only after it
            // has taken `_loop` back under this lock.
            asio::post(loop->io, [loop] {
                loop->acceptor->close();
                loop->stopping = true;
                if (loop->in_flight == 0) {
                    loop->io.stop();
                    return;
                }
                // Replies under way are sent first (a request that asked for the stop gets its
                // answer); a handler that hangs holds the stop up for a bounded time only.
                loop->deadline.expires_after(std::chrono::milliseconds(SHUTDOWN_MAX_WAIT / 2));
                loop->deadline.async_wait([loop](const asio::error_code&) { loop->io.stop(); });
            });
        }
    }
    wait(SHUTDOWN_MAX_WAIT);
}

bool HTTPServer::_wait_before_retry()
{
    std::unique_lock lock(_mutex);
    return !_stop_asked.wait_for(lock, std::chrono::milliseconds(LISTEN_RETRY_INTERVAL),
                                 [this] { return _stop_requested; });
}

void HTTPServer::run()
{
    if (_port < 0 || _port > 65535) {
        _log->error("Cannot listen on port {}: not a TCP port", _port);
        return;
    }
    auto loop = std::make_shared<Loop>();
    loop->application = _application;
    loop->log = _log;
    loop->warnings = std::make_shared<RefusalWarnings>(_log);
    loop->access_log = _enable_access_log ? _log : nullptr;
    WorkerPool::start(loop->workers, WORKER_THREADS);
    WorkerPool::start(loop->display_workers, DISPLAY_WORKER_THREADS);

    // The handlers hold the loop by a plain pointer while it runs, and the jobs given to the
    // workers, which may outlive the thread, by a shared one.
    Loop* const state = loop.get();
    const std::weak_ptr<Loop> weak = loop;
    const StreamStarter start_stream = [state, weak](StreamBuilder builder, std::shared_ptr<BodyStream> body,
                                                     restinio::write_status_cb_t written) {
        std::make_shared<StreamedReply>(std::move(builder), std::move(body), std::move(written), state->io,
                                        state->ended, state->workers, weak.lock())
            ->write_next();
    };
    const auto answer = [state, start_stream](const restinio::request_handle_t& request) {
        try {
            const HttpRequest ours = request_of(*request);
            // Called by the running loop only: a plain pointer, or the loop would hold itself.
            const int status = send(request, ours.method, state->application->handle(ours),
                                    [state](const asio::error_code&) { state->reply_written(); }, start_stream);
            if (state->access_log) {
                const auto& remote = request->remote_endpoint();
                state->access_log->info("{}:{} - \"{} {} HTTP/{}.{}\" {}", remote.address().to_string(),
                                        remote.port(), http_method_name(ours.method), ours.target,
                                        request->header().http_major(), request->header().http_minor(), status);
            }
        } catch (const std::exception& error) {
            // No reply went out (the connection is gone, for one); the request counts as done.
            state->log->debug("Reply to {} not sent: {}", request->header().request_target(), error.what());
            asio::post(state->io, [state] { state->reply_written(); });
        }
    };
    const auto handle = [state, weak, answer](restinio::request_handle_t request) {
        ++state->in_flight;
        auto owner = weak.lock(); // always there: the loop runs
        // Credentials may take a slow hash check: that belongs on a worker, not the event loop.
        if (request->header().path() == "/" && !request->header().has_field(restinio::http_field::authorization))
            answer(request);
        else if (state->application->lane_of(method_of(request->header().method()),
                                             request->header().request_target()) == RouteLane::DISPLAY_TOOLS)
            state->display_workers->post(
                [owner = std::move(owner), request = std::move(request), answer] { answer(request); });
        else
            state->workers->post([owner = std::move(owner), request = std::move(request), answer] { answer(request); });
        return restinio::request_accepted();
    };

    const auto time_limit = _request_time_limit;
    const auto settings = [this, state, handle, time_limit] {
        return restinio::server_settings_t<ServerTraits>{}
            .logger(_log, &asio::use_service<BadRequestNotice>(state->io))
            .request_handler(handle)
            .read_next_http_message_timelimit(time_limit)
            .write_http_response_timelimit(time_limit)
            .handle_request_timeout(time_limit)
            .incoming_http_msg_limits(request_limits())
            .socket_options_setter([](restinio::socket_options_t& options) {
                options.set_option(asio::ip::tcp::no_delay{true});
            });
    };
    bool failed_before = false;
    Clock::time_point last_warning{};
    for (;;) {
        std::string failure;
        try {
            loop->port = std::make_shared<listener::ListeningPort>(LISTEN_ADDRESS, static_cast<std::uint16_t>(_port));
            auto gate = std::make_shared<listener::ConnectionGate>(
                listener::ConnectionLimits{MAX_CONNECTIONS, MAX_CONNECTIONS_PER_PEER, DESCRIPTOR_RESERVE}, loop->port,
                [warnings = loop->warnings](listener::Admission admission, const listener::ConnectionPolicy& policy) {
                    warnings->refused(admission, policy);
                });
            loop->acceptor = std::make_unique<Acceptor>(loop->io, loop->port, std::move(gate), settings,
                                                        [warnings = loop->warnings] { warnings->resumed(); });
            {
                std::lock_guard lock(_mutex);
                if (_stop_requested)
                    break;
                _loop = loop;
            }
            loop->acceptor->open();
            break;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        {
            std::lock_guard lock(_mutex);
            _loop.reset();
        }
        loop->acceptor.reset();
        loop->port.reset();
        const auto now = Clock::now();
        if (!failed_before) {
            _log->error("Cannot listen on port {}: {}", _port, failure);
            failed_before = true;
            last_warning = now;
        } else if (now - last_warning >= WARNING_INTERVAL) {
            _log->warn("Still cannot listen on port {}: {}", _port, failure);
            last_warning = now;
        }
        if (!_wait_before_retry())
            break;
    }

    bool serving = false;
    {
        std::lock_guard lock(_mutex);
        serving = _loop != nullptr;
    }
    if (serving) {
        const int bound_port = loop->port->port();
        if (failed_before)
            _log->info("API/UI endpoint listening on port {}", bound_port);
        Q_EMIT listening(bound_port);
        loop->io.run();
        loop->ended = true;
        std::lock_guard lock(_mutex);
        _loop.reset();
    }
    // Requests in the works get a little time; past it their replies go nowhere, and the last
    // of them to end destroys the loop.
    // Display requests not begun yet are dropped rather than waited for, tool by tool.
    loop->display_workers->close(std::chrono::milliseconds(0));
    if (!loop->workers->close(std::chrono::milliseconds(SHUTDOWN_MAX_WAIT / 4)))
        _log->debug("HTTP requests still being handled at the stop are left to end on their own");
}
