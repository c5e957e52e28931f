/*
 * Matches a request's method and raw path against a fixed list of routes, and tells which statuses
 * a route may answer with. Route paths are compiled once, at construction, into patterns kept in
 * the same order as the routes, so one index serves both lists. A lookup strips the prefix, splits
 * the rest at slashes and tries the patterns in turn, decoding parameters as it goes. Lookups
 * change nothing in the table.
 */
#include "remotes/http/route_table.h"

#include <algorithm>
#include <stdexcept>

#include "remotes/http/url_decoding.h"

namespace {

// The segments are views into `path`, whose text must outlive them. "/a/b" gives "a" and "b",
// "/a/" gives "a" and an empty segment, "/" a single empty one; so a trailing slash makes a
// different path.
std::vector<std::string_view> split_path(std::string_view path)
{
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/')
        return segments;
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

} // namespace

// Names come in path order, the order in which a match lists the decoded values. "{id}.json"
// yields "id": the suffix after the brace is left out.
std::vector<std::string> Route::path_parameter_names() const
{
    std::vector<std::string> names;
    for (const auto segment : split_path(path)) {
        const auto open = segment.find('{');
        if (open != std::string_view::npos)
            names.emplace_back(segment.substr(open + 1, segment.find('}') - open - 1));
    }
    return names;
}

namespace {

bool every_route(const Route&)
{
    return true;
}

// The Origin check of a request that changes something.
bool changes_state(const Route& route)
{
    return route.method == HttpMethod::POST || route.method == HttpMethod::PUT || route.method == HttpMethod::DELETE;
}

// With authentication configured, everything but the liveness check asks for it.
bool may_ask_for_credentials(const Route& route)
{
    return !(route.method == HttpMethod::GET && route.path == "/health");
}

} // namespace

// Each entry carries a predicate that decides, route by route, whether the error can occur there.
const std::vector<ServerWideError>& server_wide_errors()
{
    static const std::vector<ServerWideError> errors{
        {400, "Bad Request", &every_route},
        {401, "Not authenticated (only where the server is set to ask for credentials)", &may_ask_for_credentials},
        {403, "Cross-origin request refused", &changes_state},
        {413, "Request body too large", &every_route},
        {415, "Request body must be application/json", &every_route},
        {421, "Host not served here", &every_route},
        {500, "Internal Server Error", &every_route},
    };
    return errors;
}

bool Route::declares(int status) const
{
    // 422 counts only for a route that validates input.
    if (status == success_status || (status == 422 && validates_input()))
        return true;
    for (const auto& error : errors)
        if (error.status == status)
            return true;
    for (const auto& error : server_wide_errors())
        if (error.status == status && error.applies(*this))
            return true;
    return false;
}

RouteTable::RouteTable(std::string prefix, std::vector<Route> routes)
    : _prefix(std::move(prefix)), _routes(std::move(routes))
{
    for (const auto& route : _routes)
        _patterns.push_back(compile(route.path));
}

// A parameter segment keeps just its suffix as the literal: "{id}.json" becomes ".json" with the
// flag set, "{id}" an empty literal.
std::vector<RouteTable::Segment> RouteTable::compile(std::string_view path)
{
    std::vector<Segment> pattern;
    for (const auto segment : split_path(path)) {
        const auto open = segment.find('{');
        if (open == std::string_view::npos) {
            pattern.push_back({std::string(segment), false});
            continue;
        }
        const auto close = segment.find('}');
        // Thrown while the table is being constructed, so a malformed route never gets as far as a
        // lookup.
        if (open != 0 || close == std::string_view::npos)
            throw std::logic_error("route parameter must start its segment: " + std::string(path));
        pattern.push_back({std::string(segment.substr(close + 1)), true});
    }
    return pattern;
}

std::optional<std::vector<std::string>> RouteTable::match_segments(const std::vector<Segment>& pattern,
                                                                   const std::vector<std::string_view>& raw)
{
    if (pattern.size() != raw.size())
        return std::nullopt;
    std::vector<std::string> parameters;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const Segment& expected = pattern[i];
        const std::string_view segment = raw[i];
        if (!expected.parameter) {
            // Literals are compared with the undecoded text, so a percent-encoded spelling of one
            // does not match.
            if (segment != expected.literal)
                return std::nullopt;
            continue;
        }
        // The suffix is matched at the end, so the parameter itself may hold the same text.
        if (segment.size() <= expected.literal.size() || !segment.ends_with(expected.literal))
            return std::nullopt;
        // Decoding comes after the split, so an escaped slash cannot add a segment.
        auto decoded = decode_path_parameter(segment.substr(0, segment.size() - expected.literal.size()));
        if (!decoded)
            return std::nullopt;
        parameters.push_back(std::move(*decoded));
    }
    return parameters;
}

// The first route that fits both path and method wins, so a literal path must be listed before a
// parameter path of the same method that would also take it. The returned route points into this
// table and must not outlive it.
RouteTable::Match RouteTable::match(HttpMethod method, std::string_view raw_path) const
{
    Match result;
    if (!raw_path.starts_with(_prefix))
        return result;
    const auto segments = split_path(raw_path.substr(_prefix.size()));
    for (std::size_t i = 0; i < _routes.size(); ++i) {
        auto parameters = match_segments(_patterns[i], segments);
        if (!parameters)
            continue;
        if (_routes[i].method == method) {
            result.outcome = Outcome::FOUND;
            result.route = &_routes[i];
            result.path_parameters = std::move(*parameters);
            // Earlier routes with the same path but another method may have left entries here.
            result.allowed.clear();
            return result;
        }
        // The search goes on, since a later route may have the method; if none does, `allowed`
        // ends up with each method of the matching routes once.
        result.outcome = Outcome::METHOD_NOT_ALLOWED;
        if (std::find(result.allowed.begin(), result.allowed.end(), _routes[i].method) == result.allowed.end())
            result.allowed.push_back(_routes[i].method);
    }
    return result;
}
