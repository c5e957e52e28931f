/*
 * Holds the small operations on requests and answers that need no server library. The request side
 * cuts the target into path and query and looks up headers, returning views into the request's own
 * strings, so the request must outlive them and stay unchanged. The response side builds the usual
 * answers, with error() going through json(), and the two name functions turn methods and status
 * codes into text.
 */
#include "remotes/http/http_message.h"

#include "models/json_writer.h"

std::string_view http_method_name(HttpMethod method)
{
    switch (method) {
    case HttpMethod::GET: return "GET";
    case HttpMethod::HEAD: return "HEAD";
    case HttpMethod::POST: return "POST";
    case HttpMethod::PUT: return "PUT";
    case HttpMethod::PATCH: return "PATCH";
    case HttpMethod::DELETE: return "DELETE";
    case HttpMethod::OPTIONS: return "OPTIONS";
    // No default label, so that a compiler can warn when a new method has no case.
    case HttpMethod::OTHER: break;
    }
    return "OTHER";
}

std::string_view HttpRequest::raw_path() const
{
    const std::string_view all(target);
    // Without a "?" find gives npos, and substr then takes the whole target.
    return all.substr(0, all.find('?'));
}

std::string_view HttpRequest::raw_query() const
{
    const std::string_view all(target);
    const auto mark = all.find('?');
    // "/a" and "/a?" both give an empty query; "/a?x=1?2" gives "x=1?2", as only the first mark
    // splits.
    return mark == std::string_view::npos ? std::string_view() : all.substr(mark + 1);
}

std::vector<std::string_view> HttpRequest::header_values(std::string_view name) const
{
    const auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Folds ASCII letters only, independent of the locale.
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(b[i]))
                return false;
        }
        return true;
    };
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers)
        if (same(key, name))
            values.emplace_back(value);
    return values;
}

HttpResponse HttpResponse::json(int status, std::string body)
{
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = std::move(body);
    return response;
}

HttpResponse HttpResponse::no_content()
{
    HttpResponse response;
    response.status = 204;
    return response;
}

HttpResponse HttpResponse::redirect(std::string location)
{
    HttpResponse response;
    // With 307 the client repeats the same method and body at the new location.
    response.status = 307;
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

HttpResponse HttpResponse::error(int status, std::string_view detail)
{
    JsonWriter out;
    out.begin_object();
    out.field("detail", detail);
    out.end_object();
    return json(status, out.take());
}

const std::string* HttpResponse::header(std::string_view name) const
{
    // Unlike the request's lookup, "content-type" does not find "Content-Type" here. The pointer
    // goes stale when `headers` changes.
    for (const auto& [key, value] : headers)
        if (key == name)
            return &value;
    return nullptr;
}

std::string_view http_reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A status not listed above still goes out with its number but with this phrase, so a new code
    // needs its own case.
    default: return "Unknown";
    }
}
