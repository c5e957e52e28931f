// The only file of the metrics that sees the server library: it compiles slowly.
#include "metrics/metrics_exporter.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <restinio/all.hpp>
// Through asio, the Windows headers define DELETE as a macro.
#undef DELETE

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include "metrics/metrics_registry.h"
#include "models/errors.h"

namespace metrics {

namespace {

// One thread: no strands, no locks around the connections.
using ServerTraits = restinio::default_single_thread_traits_t;
using HttpServer = restinio::http_server_t<ServerTraits>;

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

// The supervised children must not keep the port open after the program has ended.
void keep_from_children(asio::ip::tcp::acceptor& acceptor)
{
#ifdef _WIN32
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(acceptor.native_handle())),
                           HANDLE_FLAG_INHERIT, 0);
#else
    const int descriptor = acceptor.native_handle();
    ::fcntl(descriptor, F_SETFD, ::fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
#endif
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

restinio::request_handling_status_t answer(const restinio::request_handle_t& request, ScrapeBuffer& buffer)
{
    restinio::http_status_line_t status = restinio::status_ok();
    const bool scrape_path = request->header().path() == SCRAPE_PATH;
    const bool get = request->header().method() == restinio::http_method_get();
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
    auto response = request->create_response(std::move(status));
    response.append_header(restinio::http_field::content_type, std::string(CONTENT_TYPE));
    if (scrape_path && !get)
        response.append_header(restinio::http_field::allow, "GET");
    response.set_body(std::move(body));
    response.done();
    return restinio::request_accepted();
}

} // namespace

struct MetricsExporter::Server {
    asio::io_context io;
    std::unique_ptr<HttpServer> http;
    std::thread thread;
    int port = 0;
    // Used on the serving thread only.
    ScrapeBuffer buffer;
};

MetricsExporter::MetricsExporter(std::int64_t port) : _server(std::make_unique<Server>())
{
    if (port < 0 || port > 65535)
        throw RuntimeError("Cannot start the Prometheus endpoint: invalid port " + std::to_string(port));
    Server& server = *_server;
    try {
        server.http = std::make_unique<HttpServer>(
            restinio::external_io_context(server.io),
            restinio::server_settings_t<ServerTraits>{}
                .address("0.0.0.0")
                .port(static_cast<std::uint16_t>(port))
                .request_handler([&server](const restinio::request_handle_t& request) {
                    return answer(request, server.buffer);
                })
                .read_next_http_message_timelimit(REQUEST_TIME_LIMIT)
                .write_http_response_timelimit(REQUEST_TIME_LIMIT)
                .incoming_http_msg_limits(request_limits())
                .socket_options_setter([](restinio::socket_options_t& options) {
                    options.set_option(asio::ip::tcp::no_delay{true});
                })
                .acceptor_post_bind_hook([&server](asio::ip::tcp::acceptor& acceptor) {
                    keep_from_children(acceptor);
                    server.port = acceptor.local_endpoint().port();
                }));
        // Bound and listening before the constructor returns; served once the thread runs.
        server.http->open_sync();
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
        server.http->close_sync();
        server.io.stop();
    });
    server.thread.join();
}

int MetricsExporter::port() const
{
    return _server->port;
}

} // namespace metrics
