// The only file that sees the server library: it compiles slowly.
#include "remotes/http/http_server.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <restinio/all.hpp>
// Through asio, the Windows headers define DELETE as a macro.
#undef DELETE

#include "log/logging.h"
#include "remotes/http/api_v1.h"
#include "platform/host_names.h"
#include "remotes/http/web_application.h"
#include "requests/app_controller.h"

namespace {

// The library's log records through our logging. What concerns a single connection (a peer
// that resets, times out or sends garbage) is a debug matter; the rest keeps its level, except
// the per-start chatter and the failed start, which `run` reports itself.
class LibraryLog {
public:
    explicit LibraryLog(std::shared_ptr<spdlog::logger> log) : _log(std::move(log)) {}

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
        if (message.starts_with("[connection:") || message.starts_with("failed to start server"))
            level = spdlog::level::debug;
        _log->log(level, "{}", message);
    }

    std::shared_ptr<spdlog::logger> _log;
};

struct ServerTraits : restinio::default_traits_t {
    using logger_t = LibraryLog;
};

using Server = restinio::http_server_t<ServerTraits>;

// Threads of the display lane: two workers always stay free for the other routes.
constexpr int DISPLAY_WORKER_THREADS = HTTPServer::WORKER_THREADS - 2;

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

using StreamedBuilder = restinio::response_builder_t<restinio::user_controlled_output_t>;
// Takes over the reply of a streamed body once its head is ready.
using StreamStarter = std::function<void(StreamedBuilder, std::shared_ptr<BodyStream>, restinio::write_status_cb_t)>;

// Sends the answer; called on a worker thread (or the event loop for the root redirect), the
// write itself goes to the connection's strand.
int send(const restinio::request_handle_t& request, HttpMethod method, HttpResponse response,
         restinio::write_status_cb_t written, const StreamStarter& start_stream)
{
    std::uintmax_t file_size = 0;
    std::optional<restinio::sendfile_t> file;
    if (response.file) {
        try {
            if (method == HttpMethod::HEAD)
                file_size = std::filesystem::file_size(*response.file);
            else
                file.emplace(restinio::sendfile(response.file->string()));
        } catch (const std::exception&) {
            // Gone since it was found.
            response = HttpResponse::error(404, "Not Found");
        }
    }
    const restinio::http_status_line_t status{restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)},
                                              std::string(http_reason_phrase(response.status))};
    if (response.stream) {
        auto builder = request->create_response<restinio::user_controlled_output_t>(status);
        add_headers(builder, response);
        builder.set_content_length(static_cast<std::size_t>(response.stream->size()));
        if (method == HttpMethod::HEAD)
            builder.done(std::move(written));
        else
            start_stream(std::move(builder), std::move(response.stream), std::move(written));
    } else if (response.file && method == HttpMethod::HEAD) {
        auto builder = request->create_response<restinio::user_controlled_output_t>(status);
        add_headers(builder, response);
        builder.set_content_length(static_cast<std::size_t>(file_size));
        builder.done(std::move(written));
    } else {
        auto builder = request->create_response<restinio::restinio_controlled_output_t>(status);
        add_headers(builder, response);
        if (file)
            builder.set_body(std::move(*file));
        else if (method != HttpMethod::HEAD)
            builder.set_body(std::move(response.body));
        builder.done(std::move(written));
    }
    return response.status;
}

} // namespace

// The event loop and what `stop` needs of it. Used on the server thread only, except that
// `stop` posts to `io`.
struct HTTPServer::Loop {
    // Requests accepted whose reply is not written yet. Declared before the context: write
    // notifications still arrive while it is destroyed.
    std::size_t in_flight = 0;
    bool stopping = false;
    bool ended = false;
    asio::io_context io;
    asio::steady_timer deadline{io};
    Server* server = nullptr;

    void reply_written()
    {
        if (--in_flight == 0 && stopping && !ended)
            io.stop();
    }
};

namespace {

// A streamed body, written piece by piece: the next piece is made, on a worker, only once the one
// before has been written, so that a slow reader holds one piece in memory rather than the whole
// answer. Write notifications arrive on the event loop.
class StreamedReply : public std::enable_shared_from_this<StreamedReply> {
public:
    // `ended`: set on the event loop once it has stopped; `workers` must outlive it.
    StreamedReply(StreamedBuilder builder, std::shared_ptr<BodyStream> body, restinio::write_status_cb_t written,
                  asio::io_context& loop, const bool& ended, asio::thread_pool& workers)
        : _builder(std::move(builder)), _body(std::move(body)), _written(std::move(written)), _loop(loop),
          _ended(ended), _workers(workers)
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
            asio::post(_workers, [self = shared_from_this()] { self->write_next(); });
    }

    StreamedBuilder _builder;
    std::shared_ptr<BodyStream> _body;
    restinio::write_status_cb_t _written;
    asio::io_context& _loop;
    const bool& _ended;
    asio::thread_pool& _workers;
};

} // namespace

HTTPServer::HTTPServer(std::int64_t port, bool enable_access_log, ApiContext context,
                       const WebDirectories& directories, QObject* parent)
    : QThread(parent),
      _port(port),
      _enable_access_log(enable_access_log),
      _application(std::make_unique<WebApplication>(
          api_v1_routes(context, controller()), directories,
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
        if (!_loop)
            return;
        Loop* loop = _loop;
        asio::post(loop->io, [loop] {
            loop->server->close_sync();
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
    wait(SHUTDOWN_MAX_WAIT);
}

void HTTPServer::run()
{
    Loop loop;
    asio::thread_pool workers(WORKER_THREADS);
    // Display requests run tools for seconds: they get threads of their own, so that they leave
    // the workers to the other routes (health, quit) however many arrive.
    asio::thread_pool display_workers(DISPLAY_WORKER_THREADS);
    std::unique_ptr<Server> server;
    int bound_port = 0;
    const auto access_log = _enable_access_log ? _log : nullptr;
    const WebApplication& application = *_application;

    Loop* const state = &loop;
    const auto log = _log;
    const StreamStarter start_stream = [state, &workers](StreamedBuilder builder, std::shared_ptr<BodyStream> body,
                                                         restinio::write_status_cb_t written) {
        std::make_shared<StreamedReply>(std::move(builder), std::move(body), std::move(written), state->io,
                                        state->ended, workers)
            ->write_next();
    };
    const auto handle = [&application, &workers, &display_workers, &start_stream, state, log,
                         access_log](restinio::request_handle_t request) {
        ++state->in_flight;
        const auto answer = [&application, &start_stream, state, log,
                             access_log](const restinio::request_handle_t& request) {
            try {
                const HttpRequest ours = request_of(*request);
                const int status = send(request, ours.method, application.handle(ours),
                                        [state](const asio::error_code&) { state->reply_written(); }, start_stream);
                if (access_log) {
                    const auto& remote = request->remote_endpoint();
                    access_log->info("{}:{} - \"{} {} HTTP/{}.{}\" {}", remote.address().to_string(), remote.port(),
                                     http_method_name(ours.method), ours.target, request->header().http_major(),
                                     request->header().http_minor(), status);
                }
            } catch (const std::exception& error) {
                // No reply went out (the connection is gone, for one); the request counts as done.
                log->debug("Reply to {} not sent: {}", request->header().request_target(), error.what());
                asio::post(state->io, [state] { state->reply_written(); });
            }
        };
        // Credentials may take a slow hash check: that belongs on a worker, not the event loop.
        if (request->header().path() == "/" && !request->header().has_field(restinio::http_field::authorization))
            answer(request);
        else if (application.lane_of(method_of(request->header().method()), request->header().request_target()) ==
                 RouteLane::DISPLAY_TOOLS)
            asio::post(display_workers, [request = std::move(request), answer] { answer(request); });
        else
            asio::post(workers, [request = std::move(request), answer] { answer(request); });
        return restinio::request_accepted();
    };

    try {
        const auto time_limit = std::chrono::milliseconds(REQUEST_TIME_LIMIT);
        server = std::make_unique<Server>(
            restinio::external_io_context(loop.io),
            restinio::server_settings_t<ServerTraits>{}
                .address(LISTEN_ADDRESS)
                .port(static_cast<std::uint16_t>(_port))
                .logger(_log)
                .request_handler(handle)
                .read_next_http_message_timelimit(time_limit)
                .write_http_response_timelimit(time_limit)
                .handle_request_timeout(time_limit)
                .incoming_http_msg_limits(request_limits())
                .socket_options_setter([](restinio::socket_options_t& options) {
                    options.set_option(asio::ip::tcp::no_delay{true});
                })
                .acceptor_post_bind_hook(
                    [&bound_port](asio::ip::tcp::acceptor& acceptor) { bound_port = acceptor.local_endpoint().port(); }));
        loop.server = server.get();
        {
            std::lock_guard lock(_mutex);
            if (_stop_requested)
                return;
            _loop = &loop;
        }
        server->open_sync();
    } catch (const std::exception& error) {
        _log->error("Cannot serve the API/UI endpoint on port {}: {}", _port, error.what());
        std::lock_guard lock(_mutex);
        _loop = nullptr;
        return;
    }

    Q_EMIT listening(bound_port);
    loop.io.run();
    loop.ended = true;

    {
        std::lock_guard lock(_mutex);
        _loop = nullptr;
    }
    // Requests in the works finish; their replies go nowhere, the connections close with the loop.
    // Display requests not begun yet are dropped rather than waited for, tool by tool.
    display_workers.stop();
    display_workers.join();
    workers.join();
    server.reset();
}
