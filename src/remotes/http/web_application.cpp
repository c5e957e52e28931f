/*
 * Turns one request into one answer. The constructor checks the directories and renders the
 * OpenAPI text and both documentation pages once, so that later calls only read them. handle tests
 * the body size, then the guard, then lets _route choose by path; API paths go on to _call_api,
 * which lets a route's answer through only with a status the route declares. lane_of is a separate
 * question, put before the body is there, and uses the same route table.
 */
#include "remotes/http/web_application.h"

#include <string_view>
#include <system_error>

#include "log/logging.h"
#include "models/errors.h"
#include "models/version.h"
#include "remotes/http/api_errors.h"
#include "remotes/http/docs_pages.h"
#include "remotes/http/openapi_document.h"

namespace {

void require_directory(const std::filesystem::path& directory, const char* what)
{
    // With an error code the test gives false on a system error instead of throwing, so the caller
    // gets the RuntimeError that names the directory.
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error))
        throw RuntimeError(std::string(what) + " not found: " + directory.string());
}

bool under(std::string_view path, std::string_view mount)
{
    // The slash keeps out paths that merely begin alike: for "/ui", "/ui/a.js" passes, while
    // "/uix" and "/ui" itself do not. The size test comes first so that the index is in range.
    return path.size() > mount.size() && path.starts_with(mount) && path[mount.size()] == '/';
}

HttpResponse get_only(const HttpRequest& request, HttpResponse answer)
{
    // The answer is already built when the method is tested; for anything but GET, HEAD included,
    // it is dropped for a 405.
    if (request.method == HttpMethod::GET)
        return answer;
    HttpResponse refused = HttpResponse::error(405, "Method Not Allowed");
    refused.headers.emplace_back("Allow", "GET");
    return refused;
}

// A documentation page. Its scripts would fetch a logo from the internet; the policy keeps every
// request on this server, so that an offline kiosk does not even try.
HttpResponse docs_page(std::string page)
{
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                                  "'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                                  "worker-src 'self' blob:; connect-src 'self'");
    response.body = std::move(page);
    return response;
}

} // namespace

// Members initialize in the order of their declaration, so the UI directory is checked first, and
// the documentation directory before either of its asset members is built. The comma expressions
// run the check, then yield the path.
WebApplication::WebApplication(RouteTable api, const WebDirectories& directories,
                               std::shared_ptr<const RequestGuard> guard)
    : _api(std::move(api)),
      _guard(std::move(guard)),
      _ui((require_directory(directories.ui, "Web UI directory"), directories.ui), UI_MOUNT),
      _swagger_assets((require_directory(directories.docs, "API documentation directory"), directories.docs / "swagger-ui"),
                      DOCS_URL),
      _redoc_assets(directories.docs / "redoc", REDOC_URL),
      _log(logging::get_logger("http_server"))
{
    // Reads the member _api, since the parameter was moved from above.
    _openapi_json = openapi_document(_api, TITLE, WATCHDOG_VERSION).dump();
    _swagger_page = swagger_ui_page(TITLE, OPENAPI_URL, DOCS_URL);
    _redoc_page = redoc_page(TITLE, OPENAPI_URL, REDOC_URL);
}

WebApplication::~WebApplication() = default;

AnswerLane WebApplication::lane_of(HttpMethod method, std::string_view target, bool with_credentials) const
{
    // Without a "?" find gives npos, and substr keeps the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/")
        return with_credentials ? AnswerLane::WORKERS : AnswerLane::EVENT_LOOP;
    if (!path.starts_with(_api.prefix()))
        return AnswerLane::WORKERS;
    // A path that is unknown, or known only for other methods, stays with the workers: its 404 or
    // 405 runs no display tool.
    const RouteTable::Match match = _api.match(method, path);
    return match.outcome == RouteTable::Outcome::FOUND && match.route->lane == RouteLane::DISPLAY_TOOLS
               ? AnswerLane::DISPLAY_WORKERS
               : AnswerLane::WORKERS;
}

HttpResponse WebApplication::handle(const HttpRequest& request) const
{
    try {
        // 65536 bytes pass, 65537 do not. Tested before the guard, so an oversized request never
        // costs a credential check; thrown so that _failure builds the answer as for other errors.
        if (request.body.size() > MAX_REQUEST_BODY)
            throw PayloadTooLargeError("Request body too large");
        if (_guard)
            if (auto refusal = _guard->check(request))
                return std::move(*refusal);
        return _route(request);
    } catch (const std::exception& error) {
        return _failure(request, error);
    } catch (...) {
        // What is not a std::exception has no message for _failure to read, so the answer is fixed
        // here.
        _log->error("Error while answering {} {}: unknown error", http_method_name(request.method), request.target);
        return HttpResponse::error(500, "Internal Server Error");
    }
}

HttpResponse WebApplication::_failure(const HttpRequest& request, const std::exception& error) const
{
    HttpResponse response = error_response(error);
    // Errors that map to another status are answered without a log entry here.
    if (response.status == 500)
        logging::log_with_trace(*_log, spdlog::level::err,
                                fmt::format("Error while answering {} {}: {}: {}", http_method_name(request.method),
                                            request.target, error_kind(error), error.what()),
                                error_trace(error));
    return response;
}

HttpResponse WebApplication::_route(const HttpRequest& request) const
{
    const std::string_view path = request.raw_path();
    if (path == "/")
        return get_only(request, HttpResponse::redirect(UI_MOUNT));
    // Tested before the documentation URLs: an API prefix that covered them would take their
    // requests.
    if (path.starts_with(_api.prefix()))
        return _call_api(request);
    if (path == OPENAPI_URL)
        return get_only(request, HttpResponse::json(200, _openapi_json));
    // The page is passed as a copy, so docs_page can move from it while the member stays whole for
    // other threads.
    if (path == DOCS_URL)
        return get_only(request, docs_page(_swagger_page));
    if (path == REDOC_URL)
        return get_only(request, docs_page(_redoc_page));
    // StaticDirectory expects a slash after the mount. The redirect adds it and keeps the query:
    // "/ui?tab=2" goes to "/ui/?tab=2".
    if (path == UI_MOUNT) {
        std::string location = std::string(UI_MOUNT) + "/";
        if (const auto query = request.raw_query(); !query.empty())
            location += "?" + std::string(query);
        return HttpResponse::redirect(std::move(location));
    }
    if (under(path, UI_MOUNT))
        return _ui.serve(request);
    if (under(path, DOCS_URL))
        return _swagger_assets.serve(request);
    if (under(path, REDOC_URL))
        return _redoc_assets.serve(request);
    return HttpResponse::error(404, "Not Found");
}

HttpResponse WebApplication::_call_api(const HttpRequest& request) const
{
    const RouteTable::Match match = _api.match(request.method, request.raw_path());
    switch (match.outcome) {
    case RouteTable::Outcome::FOUND: {
        const Route& route = *match.route;
        HttpResponse response;
        // Caught here rather than in handle, so that the status of a thrown error must pass the
        // declaration test below too.
        try {
            response = route.handler(RouteCall{request, match.path_parameters});
        } catch (const std::exception& error) {
            response = _failure(request, error);
        }
        // A handler that answers 409 on a route that does not declare 409 ends in the logged 500
        // below.
        if (route.declares(response.status))
            return response;
        // The document would not tell clients about this answer.
        _log->error("Route {} answered {} {} with status {}, which it does not declare", route.operation,
                    http_method_name(request.method), request.target, response.status);
        return HttpResponse::error(500, "Internal Server Error");
    }
    case RouteTable::Outcome::METHOD_NOT_ALLOWED: {
        HttpResponse refused = HttpResponse::error(405, "Method Not Allowed");
        std::string allowed;
        // The separator is added only once a name precedes it, giving for example "GET, POST".
        for (const HttpMethod method : match.allowed)
            allowed += (allowed.empty() ? "" : ", ") + std::string(http_method_name(method));
        refused.headers.emplace_back("Allow", std::move(allowed));
        return refused;
    }
    case RouteTable::Outcome::NOT_FOUND:
        break;
    }
    return HttpResponse::error(404, "Not Found");
}
