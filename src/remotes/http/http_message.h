#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A request and its answer as the web application sees them, independent of the server library.

enum class HttpMethod { GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, OTHER };

std::string_view http_method_name(HttpMethod method);

struct HttpRequest {
    HttpMethod method = HttpMethod::GET;
    // The request target as sent: path and query, still percent-encoded.
    std::string target;
    std::string body;
    // As received, in order; a name may occur more than once.
    std::vector<std::pair<std::string, std::string>> headers;

    // The path part of the target, still encoded.
    std::string_view raw_path() const;
    // The query part of the target without the "?", still encoded.
    std::string_view raw_query() const;
    // The values of the headers of that name, compared without regard to case.
    std::vector<std::string_view> header_values(std::string_view name) const;
};

// A body written out in pieces rather than held whole. Its length is known before the first
// piece, so the answer keeps its Content-Length. Used by one answer, from one thread at a time.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The length of the whole body in bytes.
    virtual std::uint64_t size() const = 0;
    // Appends the next piece (at least one byte) to `out`; false when the body is complete.
    virtual bool next(std::string& out) = 0;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is this file's content (a regular file inside a served directory).
    std::optional<std::filesystem::path> file;
    // When set, the body comes from this stream instead of `body`.
    std::shared_ptr<BodyStream> stream;

    static HttpResponse json(int status, std::string body);
    static HttpResponse no_content();
    static HttpResponse redirect(std::string location);
    // {"detail": "<detail>"}
    static HttpResponse error(int status, std::string_view detail);

    // The value of the first header of that name (exact case), or null.
    const std::string* header(std::string_view name) const;
};

// The reason phrase of a status code ("Not Found").
std::string_view http_reason_phrase(int status);
