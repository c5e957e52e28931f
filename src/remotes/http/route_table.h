#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "remotes/http/http_message.h"

// One route of the API: how it is matched, what it does and how it is documented. The same table
// serves requests and generates the OpenAPI document, so the two cannot drift apart.

struct RouteCall {
    const HttpRequest& request;
    // The decoded path parameters, in the order of the path.
    std::vector<std::string> path_parameters;
};

using RouteHandler = std::function<HttpResponse(const RouteCall&)>;

struct QueryParameter {
    std::string name;
    nlohmann::ordered_json schema;
    std::string description;
};

struct DocumentedError {
    int status;
    std::string description;
};

// A header the success answer carries.
struct DocumentedHeader {
    std::string name;
    nlohmann::ordered_json schema;
    std::string description;
};

// Where a route's handler runs. Display routes run external tools for up to their time limit;
// they get a lane of their own so that they cannot take every worker.
enum class RouteLane { GENERAL, DISPLAY_TOOLS };

struct Route;

// An error status the server itself may answer on any route where `applies` holds, whatever the
// route's handler does.
struct ServerWideError {
    int status;
    std::string description;
    bool (*applies)(const Route&);
};

// The one list of server-wide error statuses: the document declares each of them on every route
// it applies to, and a route may answer them without declaring them itself.
const std::vector<ServerWideError>& server_wide_errors();

struct Route {
    HttpMethod method = HttpMethod::GET;
    // Under the table's prefix; "{name}" is one path segment and may be followed by a literal
    // suffix in the same segment ("/processes/{name}:start").
    std::string path;
    std::string operation;
    std::string tag;
    std::string description;
    int success_status = 200;
    // Schema of the success body; none for 204.
    std::optional<nlohmann::ordered_json> response_schema;
    // Media type of the success body.
    std::string response_media_type = "application/json";
    std::vector<DocumentedHeader> response_headers;
    // Schema of the required JSON request body, if the route takes one.
    std::optional<nlohmann::ordered_json> body_schema;
    std::vector<QueryParameter> query;
    // The error statuses the handler itself answers (through the error kinds of api_errors.h).
    // An answer with a status the route does not declare is a fault of the route: the server
    // logs it and answers 500 instead.
    std::vector<DocumentedError> errors;
    RouteLane lane = RouteLane::GENERAL;
    RouteHandler handler;

    // The names of the path parameters, in order.
    std::vector<std::string> path_parameter_names() const;
    // Whether the route takes input that may fail validation (422): a body or a query parameter.
    bool validates_input() const { return body_schema.has_value() || !query.empty(); }
    // Whether the route may answer `status`: its success, its own errors, 422 when it validates
    // input, and the server-wide errors that apply to it.
    bool declares(int status) const;
};

class RouteTable {
public:
    enum class Outcome { FOUND, NOT_FOUND, METHOD_NOT_ALLOWED };
    struct Match {
        Outcome outcome = Outcome::NOT_FOUND;
        const Route* route = nullptr;
        std::vector<std::string> path_parameters;
        // For METHOD_NOT_ALLOWED: the methods the path has, in table order.
        std::vector<HttpMethod> allowed;
    };

    RouteTable(std::string prefix, std::vector<Route> routes);

    const std::string& prefix() const { return _prefix; }
    const std::vector<Route>& routes() const { return _routes; }

    // Matches the still encoded path, first route first, and decodes only the parameters; a
    // parameter that does not decode does not match.
    Match match(HttpMethod method, std::string_view raw_path) const;

private:
    struct Segment {
        std::string literal; // the whole segment, or the suffix after a parameter
        bool parameter = false;
    };
    static std::vector<Segment> compile(std::string_view path);
    static std::optional<std::vector<std::string>> match_segments(const std::vector<Segment>& pattern,
                                                                  const std::vector<std::string_view>& raw);

    std::string _prefix;
    std::vector<Route> _routes;
    std::vector<std::vector<Segment>> _patterns;
};
