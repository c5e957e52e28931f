#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "remotes/http/http_message.h"
#include "remotes/http/request_guard.h"
#include "remotes/http/route_table.h"
#include "remotes/http/static_directory.h"
#include "remotes/http/web_directories.h"

namespace spdlog {
class logger;
}

// Where the server has the answer to a request made.
enum class AnswerLane {
    // The event loop itself: the root redirect, which costs less than the hand-over to a worker.
    // Not with credentials, whose check may be a slow hash.
    EVENT_LOOP,
    // The workers, for every other request.
    WORKERS,
    // Workers of their own for the routes that run the display tools (RouteLane::DISPLAY_TOOLS):
    // those take seconds, and however many arrive they leave the workers to the other routes.
    DISPLAY_WORKERS,
};

// Everything the HTTP server answers, independent of the server library: the API routes, the
// OpenAPI document and its two pages, the web UI under /ui and the root redirect. Safe to call
// from several threads at once.
class WebApplication {
public:
    static constexpr const char* TITLE = "VUDEVuzerizo API";
    static constexpr const char* OPENAPI_URL = "/openapi.json";
    static constexpr const char* DOCS_URL = "/api/docs";
    static constexpr const char* REDOC_URL = "/api/redoc";
    static constexpr const char* UI_MOUNT = "/ui";
    static constexpr std::size_t MAX_REQUEST_BODY = 64 * 1024;

    // Throws RuntimeError naming the directory when the UI or the documentation assets are missing.
    // With a guard, every request passes it first.
    WebApplication(RouteTable api, const WebDirectories& directories,
                   std::shared_ptr<const RequestGuard> guard = nullptr);
    ~WebApplication();

    // Never throws: a failure inside a route is logged with its trace and answered 500.
    HttpResponse handle(const HttpRequest& request) const;

    // Where the answer to a request is made, from the request's head (asked before its body is
    // taken over): `with_credentials` when it carries an Authorization header.
    AnswerLane lane_of(HttpMethod method, std::string_view target, bool with_credentials) const;

    const RouteTable& api() const { return _api; }

private:
    HttpResponse _route(const HttpRequest& request) const;
    HttpResponse _call_api(const HttpRequest& request) const;
    // The answer to an error raised while answering; 500s are logged with their trace.
    HttpResponse _failure(const HttpRequest& request, const std::exception& error) const;

    RouteTable _api;
    std::shared_ptr<const RequestGuard> _guard;
    std::string _openapi_json;
    std::string _swagger_page;
    std::string _redoc_page;
    StaticDirectory _ui;
    StaticDirectory _swagger_assets;
    StaticDirectory _redoc_assets;
    std::shared_ptr<spdlog::logger> _log;
};
