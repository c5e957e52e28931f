#include "remotes/http/restinio_adapter.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace http_adapter {

namespace {

// Answers are written in pieces of this size, so that the write time limit measures the
// progress of a transfer, not its length.
constexpr std::size_t ANSWER_PIECE = 256 * 1024;

constexpr std::string_view BAD_REQUEST_ANSWER = "HTTP/1.1 400 Bad Request\r\n"
                                                "Content-Type: application/json\r\n"
                                                "Content-Length: 28\r\n"
                                                "Connection: close\r\n"
                                                "\r\n"
                                                R"({"detail":"Invalid request"})";
static_assert(std::string_view(R"({"detail":"Invalid request"})").size() == 28);
// At most this much of an unparsable request is read away before the close.
constexpr std::size_t BAD_REQUEST_DRAIN_LIMIT = 256 * 1024;

// Bodies up to here are read and then refused with 413 by the application; a larger one, or a
// request head beyond these limits, ends the connection while it is read, so that no client can
// make the server hold much memory.
constexpr std::uint64_t BODY_READ_LIMIT = 1024 * 1024;

} // namespace

void ConnectionSocket::shutdown(shutdown_type what, asio::error_code& error)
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

void LibraryLog::_write(spdlog::level::level_enum level, const std::string& message) const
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
    static const std::pair<restinio::http_method_id_t, HttpMethod> known[] = {
        {restinio::http_method_get(), HttpMethod::GET},         {restinio::http_method_head(), HttpMethod::HEAD},
        {restinio::http_method_post(), HttpMethod::POST},       {restinio::http_method_put(), HttpMethod::PUT},
        {restinio::http_method_patch(), HttpMethod::PATCH},     {restinio::http_method_delete(), HttpMethod::DELETE},
        {restinio::http_method_options(), HttpMethod::OPTIONS},
    };
    for (const auto& [id, ours] : known)
        if (method == id)
            return ours;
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

} // namespace http_adapter

// An answer without a body and without Content-Length (RFC 9110 forbids it on 204 and 304).
// The library has no public form of it: its builders all write a Content-Length or chunks. This
// one is made of the library's internals (the builder base, the header writer, the write group,
// the connection's write call), which may change with any release: the check below stops the
// build on another version until this has been compared with the library's own
// response_builder_t<user_controlled_output_t>::done.
static_assert(RESTINIO_VERSION == RESTINIO_VERSION_MAKE(0ull, 6ull, 16ull),
              "another RESTinio: re-check bodiless_output_t against the library's user_controlled_output_t builder");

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

namespace http_adapter {

namespace {

template <class Builder>
void add_headers(Builder& builder, const HttpResponse& response)
{
    builder.append_header_date_field();
    for (const auto& [name, value] : response.headers)
        builder.append_header(name, value);
}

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

// A streamed body, written piece by piece: the next piece is made, on a worker, only once the one
// before has been written, so that a slow reader holds one piece in memory rather than the whole
// answer. Write notifications arrive on the event loop.
class StreamedReply : public std::enable_shared_from_this<StreamedReply> {
public:
    StreamedReply(StreamBuilder builder, std::shared_ptr<BodyStream> body, restinio::write_status_cb_t written,
                  std::shared_ptr<StreamLanes> lanes)
        : _builder(std::move(builder)), _body(std::move(body)), _written(std::move(written)), _lanes(std::move(lanes))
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
            _lanes->on_loop([written = std::move(_written)] { written(asio::error::operation_aborted); });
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
        _lanes->on_worker([self = shared_from_this()] { self->write_next(); });
    }

    StreamBuilder _builder;
    std::shared_ptr<BodyStream> _body;
    restinio::write_status_cb_t _written;
    std::shared_ptr<StreamLanes> _lanes;
};

} // namespace

int send(const restinio::request_handle_t& request, HttpMethod method, HttpResponse response,
         restinio::write_status_cb_t written, const std::function<std::shared_ptr<StreamLanes>()>& stream_lanes)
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
            std::make_shared<StreamedReply>(std::move(builder), std::move(response.stream), std::move(written),
                                            stream_lanes())
                ->write_next();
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

} // namespace http_adapter
