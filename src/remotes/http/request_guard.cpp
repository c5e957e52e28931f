/*
 * Screens each request in a fixed order and answers with the first refusal: Host, then Origin,
 * then credentials, then body type. The constructor gathers the accepted names in the same normal
 * form that parse_host() gives a request's host, so a plain string comparison is enough to find
 * one. The host parsed from the Host header is handed on to the Origin check, which runs the
 * Origin through the same parser and compares the two results. An empty optional from either check
 * means that the request passes.
 */
#include "remotes/http/request_guard.h"

#include <algorithm>
#include <utility>

#include "remotes/http/api_v1.h"
#include "remotes/http/http_authenticator.h"

namespace {

constexpr std::string_view REALM = "vudevuzerizo";

// Handles ASCII only and ignores the locale. std::tolower would be undefined for a negative char,
// which a header byte above 127 can be; here such bytes pass unchanged.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Dotted decimal with exactly four parts, each 0 to 255.
bool is_ipv4_literal(std::string_view text)
{
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // The limit of three digits also keeps std::stoi from throwing on a long run of digits. An
        // empty part rejects "1..2.3" and a trailing dot.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit))
            return false;
        if (std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    // Too few parts are noticed only here: "10.0.1" passes every test in the loop but leaves parts
    // at 3.
    return parts == 4;
}

// Hexadecimal groups of at most four digits, eight of them, or fewer with one "::"; the last
// two may be written as an IPv4 literal. No zone.
bool is_ipv6_literal(std::string_view text)
{
    // Searching again from gap + 1 instead of gap + 2 also catches ":::", where the second "::"
    // overlaps the first.
    const auto gap = text.find("::");
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
        return false;
    int groups = 0;
    // Adds the groups of one side of the "::" to the shared total. An empty side is valid and adds
    // nothing, as on the left of "::1"; an empty group inside a side, as in "1:", is not.
    const auto count = [&groups](std::string_view side, bool last_side) {
        if (side.empty())
            return true;
        while (true) {
            const auto colon = side.find(':');
            const std::string_view group = side.substr(0, colon);
            if (colon == std::string_view::npos && last_side && group.find('.') != std::string_view::npos) {
                if (!is_ipv4_literal(group))
                    return false;
                groups += 2;
                return true;
            }
            if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), is_hex))
                return false;
            ++groups;
            if (colon == std::string_view::npos)
                return true;
            side.remove_prefix(colon + 1);
        }
    };
    // Without "::" nothing may be left out, so the count must be exactly eight; this also rejects
    // empty text.
    if (gap == std::string_view::npos)
        return count(text, true) && groups == 8;
    // The "::" stands for at least one group, so at most seven may be written out. The left side
    // is never the last one, hence no dotted tail there.
    return count(text.substr(0, gap), false) && count(text.substr(gap + 2), true) && groups <= 7;
}

bool is_name_character(char c)
{
    return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || c == '-' || c == '.' || c == '_';
}

// A host name as compared: lower case, without the root's trailing dot.
std::string normal_name(std::string_view name)
{
    std::string out = lowered(name);
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

// Decides both whether Origin is checked and whether a Content-Type without a body matters, so a
// method added here gains both checks.
bool changes_state(HttpMethod method)
{
    return method == HttpMethod::POST || method == HttpMethod::PUT || method == HttpMethod::PATCH ||
           method == HttpMethod::DELETE;
}

// Parameters after the first ";" are ignored: "Application/JSON; charset=utf-8" is accepted.
bool is_json_media_type(std::string_view content_type)
{
    return lowered(trimmed(content_type.substr(0, content_type.find(';')))) == "application/json";
}

HttpResponse refused(int status, std::string_view detail)
{
    return HttpResponse::error(status, detail);
}

} // namespace

RequestGuard::RequestGuard(const RemoteEndpointsConfig& endpoints, std::vector<std::string> machine_names)
{
    _names.push_back("localhost");
    for (const auto& name : machine_names)
        _names.push_back(normal_name(name));
    for (const auto& name : endpoints.http_allowed_hosts)
        _names.push_back(normal_name(name));
    // Without configured credentials the pointer stays null, which check() reads as "no
    // authentication".
    if (endpoints.http_auth)
        _authenticator = std::make_unique<HttpAuthenticator>(*endpoints.http_auth);
}

// Defined here because the header only declares HttpAuthenticator, and unique_ptr needs the
// complete type to delete it.
RequestGuard::~RequestGuard() = default;

std::optional<RequestGuard::HostAndPort> RequestGuard::parse_host(std::string_view value)
{
    value = trimmed(value);
    HostAndPort result;
    std::string_view rest;
    if (value.starts_with('[')) {
        // The colons inside an IPv6 literal are not port separators, so the closing bracket must
        // be found first. "[::1]:8080" gives the host "[::1]" and the rest ":8080".
        const auto close = value.find(']');
        if (close == std::string_view::npos || !is_ipv6_literal(value.substr(1, close - 1)))
            return std::nullopt;
        result.host = lowered(value.substr(0, close + 1));
        rest = value.substr(close + 1);
    } else {
        const auto colon = value.find(':');
        const std::string_view name = value.substr(0, colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_character))
            return std::nullopt;
        result.host = normal_name(name);
        // A lone "." passes the character test but is empty once its trailing dot is dropped.
        if (result.host.empty())
            return std::nullopt;
        // The rest keeps its colon, so both branches leave the same form for the port parsing
        // below.
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    if (rest.empty())
        return result;
    if (rest.front() != ':')
        return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) // "host:" has an empty port, which means the default.
        return result;
    // At most five digits reach std::stoul, so it cannot overflow; values from 65536 to 99999 are
    // refused just after.
    if (rest.size() > 5 || !std::all_of(rest.begin(), rest.end(), is_digit))
        return std::nullopt;
    const unsigned port = static_cast<unsigned>(std::stoul(std::string(rest)));
    if (port > 65535)
        return std::nullopt;
    result.port = port;
    return result;
}

bool RequestGuard::_known_host(const std::string& host) const
{
    // A rebound page sends its own DNS name as Host, so an address literal cannot come from one.
    // The bracket alone suffices because parse_host() has already validated what is inside it.
    if (host.starts_with('[') || is_ipv4_literal(host))
        return true;
    return std::find(_names.begin(), _names.end(), host) != _names.end();
}

std::optional<HttpResponse> RequestGuard::check(const HttpRequest& request) const
{
    // Host first: a request for another name (a rebound DNS name) gets nothing else.
    const auto hosts = request.header_values("Host");
    if (hosts.size() > 1)
        return refused(400, "More than one Host header");
    // The server library does not tell HTTP/1.0 from 1.1, so Host is required of both; every
    // client still in use sends it.
    if (hosts.empty())
        return refused(400, "Missing Host header");
    // hosts.front() needs the two tests above, which leave exactly one value.
    const auto host = parse_host(hosts.front());
    if (!host)
        return refused(400, "Invalid Host header");
    if (!_known_host(host->host))
        return refused(421, "Host " + host->host + " is not served here");

    // Runs before authentication, so a foreign page is refused even if the browser attaches stored
    // credentials to its request.
    if (auto refusal = _check_origin(request, *host))
        return refusal;

    // Only GET on the exact, still encoded health path is exempt; another method or an encoded
    // spelling of that path needs credentials.
    if (_authenticator && !(request.method == HttpMethod::GET &&
                            request.raw_path() == std::string(API_V1_PREFIX) + "/health")) {
        const auto authorization = request.header_values("Authorization");
        // Several Authorization headers are refused outright instead of choosing one of them.
        if (authorization.size() != 1 || !_authenticator->accepts(authorization.front())) {
            HttpResponse answer = refused(401, "Not authenticated");
            answer.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + std::string(REALM) + "\"");
            return answer;
        }
    }

    // A browser sends text/plain and form bodies across sites without asking first: only JSON,
    // which it never sends across sites unasked, reaches the routes.
    const auto content_types = request.header_values("Content-Type");
    // A DELETE with neither body nor Content-Type passes, while an empty POST labelled text/plain
    // is refused. A GET without a body is not held to its Content-Type.
    const bool needs_type = !request.body.empty() || (changes_state(request.method) && !content_types.empty());
    if (needs_type && (content_types.size() != 1 || !is_json_media_type(content_types.front())))
        return refused(415, "Request body must be application/json");
    return std::nullopt;
}

std::optional<HttpResponse> RequestGuard::_check_origin(const HttpRequest& request, const HostAndPort& host) const
{
    if (!changes_state(request.method))
        return std::nullopt;
    const auto origins = request.header_values("Origin");
    // Clients other than browsers usually send no Origin, so its absence is not a reason to
    // refuse.
    if (origins.empty())
        return std::nullopt;
    const HttpResponse refusal = refused(403, "Cross-origin request refused");
    if (origins.size() > 1)
        return refusal;
    const std::string_view origin = trimmed(origins.front());
    const auto separator = origin.find("://");
    if (separator == std::string_view::npos || lowered(origin.substr(0, separator)) != "http")
        return refusal; // "null" included: a sandboxed page or a file
    // Whatever follows the scheme must be a bare host and port: a path such as "pc/x" fails in
    // parse_host() because of the slash.
    const auto own = parse_host(origin.substr(separator + 3));
    if (!own || own->host != host.host || own->port.value_or(80) != host.port.value_or(80))
        return refusal;
    return std::nullopt;
}
