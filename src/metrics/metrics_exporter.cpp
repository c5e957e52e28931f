// The only file of the metrics that sees the server library: it compiles slowly.
#include "metrics/metrics_exporter.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "remotes/listener/restinio_listener.h"

#include <spdlog/spdlog.h>

#include "log/logging.h"
#include "metrics/metrics_registry.h"
#include "models/errors.h"

namespace metrics {

namespace {

// One thread: no strands, no locks around the connections.
struct ServerTraits
    : listener::GatedTraits<restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                               restinio::default_request_handler_t, restinio::noop_strand_t,
                                               listener::ChildProofSocket>> {};
using Acceptor = listener::KeptAcceptor<ServerTraits>;

constexpr std::string_view SCRAPE_PATH = "/metrics";
constexpr std::string_view CONTENT_TYPE = "text/plain; charset=utf-8";

// A scrape is a GET without a body: anything larger is a client to be rid of.
restinio::incoming_http_msg_limits_t request_limits()
{
    return restinio::incoming_http_msg_limits_t{}
        .max_url_size(8 * 1024)
        .max_field_name_size(1024)
        .max_field_value_size(8 * 1024)
        .max_field_count(100)
        .max_body_size(64 * 1024);
}

// The text of the last scrape, kept for the next: its memory is not handed back and taken again
// on every scrape. A scrape that comes while the last one's text is still being sent gets its own.
class ScrapeBuffer {
public:
    std::shared_ptr<std::string> take()
    {
        if (!_buffer || _buffer.use_count() > 1)
            _buffer = std::make_shared<std::string>();
        return _buffer;
    }

private:
    std::shared_ptr<std::string> _buffer;
};

// The head of every answer; a HEAD gets the head its GET would get, Content-Length included,
// and no body: the bytes after the head belong to the next answer on the connection.
template <class Output>
restinio::request_handling_status_t send(const restinio::request_handle_t& request,
                                         restinio::http_status_line_t status, restinio::writable_item_t body,
                                         bool allow)
{
    auto response = request->template create_response<Output>(std::move(status));
    response.append_header(restinio::http_field::content_type, std::string(CONTENT_TYPE));
    if (allow)
        response.append_header(restinio::http_field::allow, "GET");
    if constexpr (std::is_same_v<Output, restinio::user_controlled_output_t>)
        response.set_content_length(body.size());
    else
        response.set_body(std::move(body));
    return response.done();
}

restinio::request_handling_status_t answer(const restinio::request_handle_t& request, ScrapeBuffer& buffer)
{
    restinio::http_status_line_t status = restinio::status_ok();
    const bool scrape_path = request->header().path() == SCRAPE_PATH;
    const bool head = request->header().method() == restinio::http_method_head();
    const bool get = head || request->header().method() == restinio::http_method_get();
    restinio::writable_item_t body;
    if (!scrape_path) {
        status = restinio::status_not_found();
        body = restinio::writable_item_t("Not Found\n");
    } else if (!get) {
        status = restinio::status_method_not_allowed();
        body = restinio::writable_item_t("Method Not Allowed\n");
    } else {
        auto text = buffer.take();
        write_exposition(*text);
        body = restinio::writable_item_t(std::move(text));
    }
    const bool allow = scrape_path && !get;
    if (head)
        send<restinio::user_controlled_output_t>(request, std::move(status), std::move(body), allow);
    else
        send<restinio::restinio_controlled_output_t>(request, std::move(status), std::move(body), allow);
    return restinio::request_accepted();
}

// Refusals told at most once a minute each, with their count.
class RefusalWarnings {
public:
    explicit RefusalWarnings(std::shared_ptr<spdlog::logger> log) : _log(std::move(log)) {}

    void refused(listener::Admission admission, const listener::ConnectionPolicy& policy)
    {
        const auto now = listener::Clock::now();
        if (admission == listener::Admission::DESCRIPTORS_SHORT) {
            if (_reserve.note(now))
                _log->warn("Few descriptors left: metrics connections are closed ({} refused, {} open)",
                           _reserve.take_count(), policy.open());
        } else if (_cap.note(now)) {
            _log->warn("Too many metrics connections: {} refused since the last report ({} open, at most {}, "
                       "{} from one address)",
                       _cap.take_count(), policy.open(), policy.limits().max_connections,
                       policy.limits().max_per_peer);
        }
    }

    void resumed()
    {
        if (_resumed.note(listener::Clock::now()))
            _log->warn("Metrics connections could not be accepted for a while (no descriptor left?): "
                       "accepting again");
    }

private:
    std::shared_ptr<spdlog::logger> _log;
    listener::WarningRate _cap;
    listener::WarningRate _reserve;
    listener::WarningRate _resumed;
};

} // namespace

// Destroyed in reverse: the acceptor's timers before the loop they belong to.
struct MetricsExporter::Server {
    std::shared_ptr<RefusalWarnings> warnings = std::make_shared<RefusalWarnings>(logging::get_logger("metrics"));
    std::shared_ptr<listener::ListeningPort> port;
    asio::io_context io;
    std::unique_ptr<Acceptor> acceptor;
    std::thread thread;
    // Used on the serving thread only.
    ScrapeBuffer buffer;
};

MetricsExporter::MetricsExporter(std::int64_t port) : _server(std::make_unique<Server>())
{
    if (port < 0 || port > 65535)
        throw RuntimeError("Cannot start the Prometheus endpoint: invalid port " + std::to_string(port));
    Server& server = *_server;
    try {
        server.port = std::make_shared<listener::ListeningPort>("0.0.0.0", static_cast<std::uint16_t>(port));
        auto gate = std::make_shared<listener::ConnectionGate>(
            listener::ConnectionLimits{MAX_CONNECTIONS, MAX_CONNECTIONS_PER_PEER, DESCRIPTOR_RESERVE}, server.port,
            [warnings = server.warnings](listener::Admission admission, const listener::ConnectionPolicy& policy) {
                warnings->refused(admission, policy);
            });
        server.acceptor = std::make_unique<Acceptor>(
            server.io, server.port, std::move(gate),
            [&server] {
                return restinio::server_settings_t<ServerTraits>{}
                    .request_handler([&server](const restinio::request_handle_t& request) {
                        return answer(request, server.buffer);
                    })
                    .read_next_http_message_timelimit(REQUEST_TIME_LIMIT)
                    .write_http_response_timelimit(REQUEST_TIME_LIMIT)
                    .incoming_http_msg_limits(request_limits())
                    .socket_options_setter([](restinio::socket_options_t& options) {
                        options.set_option(asio::ip::tcp::no_delay{true});
                    });
            },
            [warnings = server.warnings] { warnings->resumed(); });
        // Bound and listening before the constructor returns; served once the thread runs.
        server.acceptor->open();
    } catch (const std::exception& error) {
        throw RuntimeError("Cannot start the Prometheus endpoint on port " + std::to_string(port) +
                           " (in use or not permitted): " + error.what());
    }
    server.thread = std::thread([&server] { server.io.run(); });
}

MetricsExporter::~MetricsExporter()
{
    Server& server = *_server;
    asio::post(server.io, [&server] {
        server.acceptor->close();
        server.io.stop();
    });
    server.thread.join();
}

int MetricsExporter::port() const
{
    return _server->port->port();
}

} // namespace metrics
