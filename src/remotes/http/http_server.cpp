// The server's lifecycle: listening (tried again while the port is taken), serving, and the stop.
// The library is seen through restinio_adapter.h.
//
// Who owns what, and who may outlive whom:
// - HTTPServer owns its thread and shares the application with the Loop.
// - The Loop (event loop, acceptor, port, worker pools, logs) belongs jointly to the server thread,
//   while it runs, to every job handed to a worker and to every streamed reply under way; the last
//   of them to let go destroys it (~Loop says in which order). So a handler that outlasts the stop,
//   the thread and the HTTPServer object (one stuck on a slow tool) still finds all it touches.
// - The worker threads hold their pool, never the Loop: a pool outlives the Loop while a job runs.
// - What the library holds (its server objects, the connections inside the event loop) reaches the
//   Loop by a plain pointer: the Loop holds them, and would otherwise hold itself.
#include "remotes/http/http_server.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "log/logging.h"
#include "platform/host_names.h"
#include "remotes/http/api_v1.h"
#include "remotes/http/restinio_adapter.h"
#include "remotes/http/web_application.h"
#include "remotes/http/worker_pool.h"

namespace {

// Threads of the display lane: two workers always stay free for the other routes.
constexpr int DISPLAY_WORKER_THREADS = HTTPServer::WORKER_THREADS - 2;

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

} // namespace

// The event loop and all that the handlers use. The members marked "loop" are used on the event
// loop's thread only, which is the server thread.
struct HTTPServer::Loop : http_adapter::StreamLanes, std::enable_shared_from_this<HTTPServer::Loop> {
    Loop(std::shared_ptr<const WebApplication> application, std::shared_ptr<spdlog::logger> log, bool access_log)
        : application(std::move(application)), log(log), access_log(access_log ? log : nullptr),
          warnings(std::make_shared<RefusalWarnings>(log)), workers(WorkerPool::start(WORKER_THREADS)),
          display_workers(WorkerPool::start(DISPLAY_WORKER_THREADS))
    {
    }

    // The library's objects go before what they use, each while what it belongs to still exists.
    ~Loop() override
    {
        // The acceptor's server objects and the drain's timer belong to the event loop.
        acceptor.reset();
        deadline.reset();
        // Destroys the connections still open and the writes never run; they use the logs, the
        // gate and its warnings, which go after.
        io.reset();
        port.reset();
    }

    // The library's settings for each of its server objects.
    restinio::server_settings_t<http_adapter::ServerTraits> settings(std::chrono::milliseconds time_limit)
    {
        return restinio::server_settings_t<http_adapter::ServerTraits>{}
            .logger(log, &asio::use_service<http_adapter::BadRequestNotice>(*io))
            .request_handler([this](restinio::request_handle_t request) {
                take(std::move(request));
                return restinio::request_accepted();
            })
            .read_next_http_message_timelimit(time_limit)
            .write_http_response_timelimit(time_limit)
            .handle_request_timeout(time_limit)
            .incoming_http_msg_limits(http_adapter::request_limits())
            .socket_options_setter(
                [](restinio::socket_options_t& options) { options.set_option(asio::ip::tcp::no_delay{true}); });
    }

    // On the event loop: a request read, handed to the lane the application names.
    void take(restinio::request_handle_t request)
    {
        ++in_flight;
        const auto& head = request->header();
        const AnswerLane lane = application->lane_of(http_adapter::method_of(head.method()), head.request_target(),
                                                     head.has_field(restinio::http_field::authorization));
        if (lane == AnswerLane::EVENT_LOOP) {
            answer(request);
            return;
        }
        auto job = [self = shared_from_this(), request = std::move(request)] { self->answer(request); };
        (lane == AnswerLane::DISPLAY_WORKERS ? display_workers : workers)->post(std::move(job));
    }

    // On a worker, or the event loop for the root redirect.
    void answer(const restinio::request_handle_t& request)
    {
        try {
            const HttpRequest ours = http_adapter::request_of(*request);
            const int status = http_adapter::send(
                request, ours.method, application->handle(ours), [this](const asio::error_code&) { reply_written(); },
                [this] { return std::static_pointer_cast<StreamLanes>(shared_from_this()); });
            if (access_log) {
                const auto& remote = request->remote_endpoint();
                access_log->info("{}:{} - \"{} {} HTTP/{}.{}\" {}", remote.address().to_string(), remote.port(),
                                 http_method_name(ours.method), ours.target, request->header().http_major(),
                                 request->header().http_minor(), status);
            }
        } catch (const std::exception& error) {
            // No reply went out (the connection is gone, for one); the request counts as done.
            log->debug("Reply to {} not sent: {}", request->header().request_target(), error.what());
            on_loop([this] { reply_written(); });
        }
    }

    // Loop; also called while ~Loop destroys the writes never run, once `ended`.
    void reply_written()
    {
        if (--in_flight == 0 && draining && !ended)
            io->stop();
    }

    // Loop: the next piece of a streamed body, unless the loop has run for the last time.
    void on_worker(std::function<void()> job) override
    {
        if (!ended)
            workers->post(std::move(job));
    }
    void on_loop(std::function<void()> job) override { asio::post(*io, std::move(job)); }

    const std::shared_ptr<const WebApplication> application;
    const std::shared_ptr<spdlog::logger> log;
    const std::shared_ptr<spdlog::logger> access_log;
    const std::shared_ptr<RefusalWarnings> warnings;
    const std::shared_ptr<WorkerPool> workers;
    // Display requests run tools for seconds: they get threads of their own, so that they leave
    // the workers to the other routes (health, quit) however many arrive.
    const std::shared_ptr<WorkerPool> display_workers;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::optional<asio::steady_timer> deadline{std::in_place, *io};
    std::shared_ptr<listener::ListeningPort> port;
    std::unique_ptr<http_adapter::Acceptor> acceptor;

    // Loop: requests taken whose reply is not written yet.
    std::size_t in_flight = 0;
    // Loop: the stop waits for the replies under way.
    bool draining = false;
    // Loop: the event loop has run for the last time.
    bool ended = false;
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
        // The thread lets go of `_loop` under this lock before it runs the loop for the last time.
        if (_loop)
            _loop->io->stop();
    }
    wait(SHUTDOWN_MAX_WAIT);
}

void HTTPServer::run()
{
    if (_port < 0 || _port > 65535) {
        _log->error("Cannot listen on port {}: not a TCP port", _port);
        return;
    }
    const auto loop = std::make_shared<Loop>(_application, _log, _enable_access_log);
    if (_listen(loop)) {
        Q_EMIT listening(loop->port->port());
        loop->io->run(); // until stop() stops it
    }
    _shut_down(*loop);
    // The last hold of this thread on the loop goes here; a job still running destroys it later.
}

bool HTTPServer::_listen(const std::shared_ptr<Loop>& loop)
{
    // The first failure is an error; while it lasts, a warning now and then.
    bool failed_before = false;
    listener::WarningRate still_failing;
    for (;;) {
        std::string failure;
        try {
            loop->port = std::make_shared<listener::ListeningPort>(LISTEN_ADDRESS, static_cast<std::uint16_t>(_port));
            auto gate = std::make_shared<listener::ConnectionGate>(
                listener::ConnectionLimits{MAX_CONNECTIONS, MAX_CONNECTIONS_PER_PEER, DESCRIPTOR_RESERVE}, loop->port,
                [warnings = loop->warnings](listener::Admission admission, const listener::ConnectionPolicy& policy) {
                    warnings->refused(admission, policy);
                });
            Loop* const state = loop.get();
            loop->acceptor = std::make_unique<http_adapter::Acceptor>(
                *loop->io, loop->port, std::move(gate),
                [state, time_limit = _request_time_limit] { return state->settings(time_limit); },
                [warnings = loop->warnings] { warnings->resumed(); });
            {
                std::lock_guard lock(_mutex);
                if (_stop_requested)
                    return false;
                _loop = loop;
            }
            loop->acceptor->open();
            if (failed_before)
                _log->info("API/UI endpoint listening on port {}", loop->port->port());
            return true;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        {
            std::lock_guard lock(_mutex);
            _loop.reset();
        }
        loop->acceptor.reset();
        loop->port.reset();
        const bool due = still_failing.note(listener::Clock::now());
        if (!failed_before)
            _log->error("Cannot listen on port {}: {}", _port, failure);
        else if (due)
            _log->warn("Still cannot listen on port {}: {}", _port, failure);
        failed_before = true;
        if (!_wait_before_retry())
            return false;
    }
}

bool HTTPServer::_wait_before_retry()
{
    std::unique_lock lock(_mutex);
    return !_stop_asked.wait_for(lock, std::chrono::milliseconds(LISTEN_RETRY_INTERVAL),
                                 [this] { return _stop_requested; });
}

void HTTPServer::_shut_down(Loop& loop)
{
    // 1. A later stop() no longer reaches the loop, which is about to run one last time.
    {
        std::lock_guard lock(_mutex);
        _loop.reset();
    }
    // 2. Nothing new is accepted: the port closes; the open connections go on.
    if (loop.acceptor)
        loop.acceptor->close();
    // 3. Replies under way are still sent (a request that asked for the stop gets its answer):
    //    the loop runs until the last of them is written, for at most half the stop's bound, so
    //    that a handler that hangs holds the stop up for a bounded time only.
    if (loop.in_flight > 0) {
        loop.draining = true;
        loop.io->restart();
        loop.deadline->expires_after(std::chrono::milliseconds(SHUTDOWN_MAX_WAIT / 2));
        loop.deadline->async_wait([&loop](const asio::error_code&) { loop.io->stop(); });
        loop.io->run();
    }
    // 4. The loop has run for the last time: streamed replies make no further piece.
    loop.ended = true;
    // 5. Display requests not begun are dropped rather than waited for, tool by tool; the other
    //    handlers still running get a quarter of the bound. Past it their replies go nowhere, and
    //    the last of them to end destroys the loop.
    loop.display_workers->close(std::chrono::milliseconds(0));
    if (!loop.workers->close(std::chrono::milliseconds(SHUTDOWN_MAX_WAIT / 4)))
        _log->debug("HTTP requests still being handled at the stop are left to end on their own");
}
