#include "remotes/http/api_v1.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QDate>
#include <QString>
#include <QSysInfo>

#include "display/display_manager.h"
#include "log/buffer_handler.h"
#include "log/logging.h"
#include "models/json_writer.h"
#include "remotes/http/api_errors.h"
#include "remotes/http/api_records.h"
#include "remotes/http/config_masking.h"
#include "remotes/http/log_streams.h"
#include "remotes/http/record_schemas.h"
#include "remotes/http/url_decoding.h"
#include "requests/request_dispatcher.h"

namespace {

using Schema = nlohmann::ordered_json;

// Fills empty functions so that the handlers can call them without a test. main_loop_heartbeat
// gets no default; the health route tests for it instead.
ApiContext with_defaults(ApiContext context)
{
    // With this default every by-name process request ends as a 404.
    if (!context.check_process_name)
        context.check_process_name = [](std::string_view) { return false; };
    if (!context.get_processes_status)
        context.get_processes_status = [] { return std::vector<ProcessStatus>{}; };
    if (!context.get_processes_runtime)
        context.get_processes_runtime = [] { return std::vector<ProcessRuntime>{}; };
    // The call inside the lambda is to the free function, not to the context's member of the same
    // name.
    if (!context.create_display_manager)
        context.create_display_manager = [] { return create_display_manager(); };
    return context;
}

template <class T>
HttpResponse json_ok(const T& record)
{
    return HttpResponse::json(200, to_json(record));
}

// Routes that act: log, emit, answer 204 at once.
Route action(HttpMethod method, std::string path, std::string operation, std::string tag, std::string description,
             RouteHandler handler)
{
    Route route;
    route.method = method;
    route.path = std::move(path);
    route.operation = std::move(operation);
    route.tag = std::move(tag);
    route.description = std::move(description);
    // The handlers passed in return HttpResponse::no_content() themselves; a handler with another
    // reply would contradict the status declared here.
    route.success_status = 204;
    route.handler = std::move(handler);
    return route;
}

Route with_errors(Route route, const std::vector<DocumentedError>& errors)
{
    route.errors.insert(route.errors.end(), errors.begin(), errors.end());
    return route;
}

// As long as health gives the main loop before it calls it unresponsive.
constexpr std::chrono::milliseconds REQUEST_WAIT{MAIN_LOOP_STALL_LIMIT};
const DocumentedError NOT_CARRIED_OUT_DOCUMENTED{503, "Main loop unresponsive: the request was not carried out"};

// Has the main thread carry out `request`, and answers once it has. A request the main loop has
// not taken in time is dropped, so that the 503 stays true; the quit and the power requests have
// been carried out once the quit sequence has been asked for, which waits for this answer.
HttpResponse carried_out(RequestDispatcher* requests, Request request)
{
    if (requests && requests->carry_out(std::move(request), REQUEST_WAIT) == RequestDispatcher::Outcome::DONE)
        return HttpResponse::no_content();
    return HttpResponse::error(503, "The request was not carried out: the main loop did not take it within " +
                                        std::to_string(MAIN_LOOP_STALL_LIMIT) + " ms");
}

// Routes that ask for an action: `make` checks the call, logs one line and names the request;
// 204 answers once it has been carried out.
Route asking(HttpMethod method, std::string path, std::string operation, std::string tag, std::string description,
             RequestDispatcher* requests, std::function<Request(const RouteCall&)> make)
{
    Route route = action(method, std::move(path), std::move(operation), std::move(tag), std::move(description),
                         [requests, make = std::move(make)](const RouteCall& call) {
                             return carried_out(requests, make(call));
                         });
    route.errors.push_back(NOT_CARRIED_OUT_DOCUMENTED);
    return route;
}

// The GET counterpart of `action`: it declares a response schema and leaves the success status at
// Route's own default. The schema is not checked against what the handler returns, so the two have
// to be changed together.
Route reading(std::string path, std::string operation, std::string tag, std::string description, Schema response,
              RouteHandler handler)
{
    Route route;
    route.method = HttpMethod::GET;
    route.path = std::move(path);
    route.operation = std::move(operation);
    route.tag = std::move(tag);
    route.description = std::move(description);
    route.response_schema = std::move(response);
    route.handler = std::move(handler);
    return route;
}

// Display routes run the display tools: they take the display lane.
Route on_display_lane(Route route)
{
    // Reads take this lane as well as rotations, because each display handler asks for a display
    // manager and calls it.
    route.lane = RouteLane::DISPLAY_TOOLS;
    return route;
}

// Shared by the documentation and the reply, so the two cannot name different headers.
constexpr const char* LOG_TOTAL_HEADER = "X-Log-Total";

// Example: one answer says 100, the next says 130 and brings 20 new lines; 130 - 100 - 20 = 10
// lines were dropped from the history in between.
DocumentedHeader log_total_header()
{
    return {LOG_TOTAL_HEADER, Schema{{"type", "integer"}, {"minimum", 0}},
            "How many lines the history has received since the watchdog started, also those it no longer "
            "holds, counted at the moment the answer's lines were taken: between two answers, the "
            "difference less the new lines received is the number of lines missed."};
}

// No timestamp asks for the whole history. Without a buffer handler the snapshot is empty, so the
// log routes answer with no lines instead of failing.
BufferHandler::Snapshot history_snapshot(std::optional<std::int64_t> from_timestamp)
{
    if (BufferHandler* history = logging::buffer_handler())
        return history->snapshot(from_timestamp);
    return {};
}

// `make` picks the body's format: the same snapshot can leave as a JSON array or as plain text
// lines.
HttpResponse streamed(std::string content_type, BufferHandler::Snapshot snapshot,
                      std::shared_ptr<BodyStream> (*make)(log_streams::Lines))
{
    HttpResponse response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", std::move(content_type));
    // The total has to come from the same snapshot as the lines; a count read separately could
    // include lines that arrived in between, and a client would take them for missed.
    response.headers.emplace_back(LOG_TOTAL_HEADER, std::to_string(snapshot.total));
    response.stream = make(std::move(snapshot.lines));
    return response;
}

// "vudevuzerizo-<host>-<date>.log", with the local date; characters a file name should not
// hold become "_".
std::string log_file_name()
{
    std::string host = QSysInfo::machineHostName().toStdString();
    // "lab pc/1" becomes "lab_pc_1". Quotes are replaced too, which keeps the name intact inside
    // the quoted Content-Disposition value. The cast is needed because isalnum is undefined for
    // negative char values.
    for (char& c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            c = '_';
    if (host.empty())
        host = "host";
    // Qt::ISODate writes year, month, day, so the files of one host sort by day.
    return "vudevuzerizo-" + host + "-" + QDate::currentDate().toString(Qt::ISODate).toStdString() + ".log";
}


// What every group of routes works with.
struct Scope {
    std::shared_ptr<const ApiContext> context;
    std::shared_ptr<spdlog::logger> log;
    RequestDispatcher* requests;
};

// Reads the configuration at each call, not once when the routes are built. Call it before any log
// line or signal, since its exception is what stops the request.
void require_shutdown_allowed(const ApiContext& context)
{
    if (!context.config().remote_endpoints.allow_shutdown)
        throw AccessDeniedError("Access denied");
}

// The by-name process routes: the registry ignores letter case; log and emit keep the name as
// written.
std::string checked_process_name(const ApiContext& context, const RouteCall& call)
{
    // The `{name}` part of the path, the only parameter of the routes that use this.
    const std::string& name = call.path_parameters.at(0);
    if (!context.check_process_name(name))
        throw NotFoundError("Process name " + name + " not found");
    return name;
}

const DocumentedError PROCESS_NAME_DOCUMENTED{404, "Invalid process name"};
const DocumentedError SHUTDOWN_DENIED_DOCUMENTED{403, "Access denied: shutdown is not allowed"};

// The system: status and power.
void add_system_routes(std::vector<Route>& routes, const Scope& scope)
{
    const auto& context = scope.context;
    const auto& log = scope.log;
    RequestDispatcher* const requests = scope.requests;
    routes.push_back(reading("/system", "get_system_status", "System", "The watchdog's version, state, start time "
                             "and boot-history statistics.", schema_ref("SystemStatus"),
                             [context](const RouteCall&) { return json_ok(context->system_status()); }));
    routes.push_back(with_errors(asking(HttpMethod::POST, "/system:shutdown", "shutdown_system", "System",
                                        "Stop the watchdog, then power the machine off. Refused when shutdown is "
                                        "not allowed.",
                                        requests,
                                        [=](const RouteCall&) {
                                            require_shutdown_allowed(*context);
                                            log->info("API: System shutdown requested");
                                            return Request(RequestKind::POWER_OFF);
                                        }),
                                 {SHUTDOWN_DENIED_DOCUMENTED}));
    routes.push_back(with_errors(asking(HttpMethod::POST, "/system:reboot", "reboot_system", "System",
                                        "Stop the watchdog, then reboot the machine. Refused when shutdown is not "
                                        "allowed.",
                                        requests,
                                        [=](const RouteCall&) {
                                            require_shutdown_allowed(*context);
                                            log->info("API: System restart requested");
                                            return Request(RequestKind::REBOOT);
                                        }),
                                 {SHUTDOWN_DENIED_DOCUMENTED}));
}

// The displays.
void add_display_routes(std::vector<Route>& routes, const Scope& scope)
{
    const auto& context = scope.context;
    // A display tool that does not end in time is a 500 naming the tool.
    routes.push_back(on_display_lane(reading("/displays", "get_connected_displays_info", "Displays",
                                             "The connected displays, found afresh.", schema_ref("Displays"),
                                             [context](const RouteCall&) {
                                                 // Each request asks for a manager anew; the handler
                                                 // keeps no display list between calls.
                                                 const auto manager = context->create_display_manager();
                                                 return json_ok(Displays{manager->connected_displays()});
                                             })));
    routes.push_back(on_display_lane(with_errors(
        reading("/displays/{name}", "get_display_info", "Displays", "One connected display by its exact name.",
                schema_ref("Display"),
                [context](const RouteCall& call) {
                    const std::string& name = call.path_parameters.at(0);
                    const auto display = context->create_display_manager()->get_display_by_name(name);
                    // An unknown name is a 404 for this read, whereas the rotation route below
                    // answers 400 for it.
                    if (!display)
                        throw NotFoundError("No display named '" + name + "'");
                    return json_ok(*display);
                }),
        {{404, "Invalid display name"}})));
    {
        // Has to be added before the `{name}` rotation route: routes match in order, and that
        // pattern would otherwise take "_all_" for a display's name.
        Route route = action(HttpMethod::POST, "/displays/_all_/rotation", "rotate_all_connected_displays",
                             "Displays", "Rotate every connected display; the ones before a failure stay rotated.",
                             [context](const RouteCall& call) {
                                 // Parsed before a manager is made, so a bad body ends as a 422
                                 // without any display being touched.
                                 const RotationRequest request = parse_rotation_request(call.request.body);
                                 context->create_display_manager()->rotate_all_displays(request.rotation);
                                 return HttpResponse::no_content();
                             });
        route.body_schema = schema_ref("RotationRequest");
        route.errors = {{400, "Invalid display rotation"}};
        routes.push_back(on_display_lane(std::move(route)));
    }
    {
        // A name without a display is a refused rotation like any other: 400, never 404.
        Route route = action(HttpMethod::POST, "/displays/{name}/rotation", "rotate_display", "Displays",
                             "Rotate one display; an unknown name is a refused rotation (400).",
                             [context](const RouteCall& call) {
                                 const RotationRequest request = parse_rotation_request(call.request.body);
                                 // The name is not looked up first; the manager's own refusal is
                                 // the error that reaches the client.
                                 context->create_display_manager()->rotate_display_by_name(
                                     call.path_parameters.at(0), request.rotation);
                                 return HttpResponse::no_content();
                             });
        route.body_schema = schema_ref("RotationRequest");
        route.errors = {{400, "Invalid display rotation, or no display of that name"}};
        routes.push_back(on_display_lane(std::move(route)));
    }
}

// The watchdog itself: configuration, mode, quit, log history, health.
void add_watchdog_routes(std::vector<Route>& routes, const Scope& scope)
{
    const auto& context = scope.context;
    const auto& log = scope.log;
    RequestDispatcher* const requests = scope.requests;
    routes.push_back(reading("/watchdog/config", "get_watchdog_config", "Watchdog",
                             "The configuration as loaded at start, defaults filled in; the HTTP password hash and "
                             "token, and environment values whose name has a word such as PASSWORD, TOKEN, SECRET "
                             "or KEY, shown as ********.", schema_ref("WatchdogConfig"),
                             [context](const RouteCall&) {
                                 return HttpResponse::json(200, mask_config_secrets(context->config()));
                             }));
    routes.push_back(reading("/watchdog/mode", "get_operating_mode", "Watchdog", "The current operating mode.",
                             schema_ref("OperatingMode"), [context](const RouteCall&) {
                                 return json_ok(OperatingMode{context->operating_mode()});
                             }));
    routes.push_back(asking(HttpMethod::POST, "/watchdog:quit", "quit_watchdog", "Watchdog",
                            "Stop every process and end the watchdog.", requests, [=](const RouteCall&) {
                                log->info("API: Watchdog quit requested");
                                return Request(RequestKind::QUIT);
                            }));
    {
        Route route = asking(HttpMethod::POST, "/watchdog/mode", "set_operating_mode", "Watchdog",
                             "Switch between normal operation and maintenance (every process paused).", requests,
                             [=](const RouteCall& call) {
                                 const OperatingMode request = parse_operating_mode(call.request.body);
                                 log->info("API: Operating mode change to {} requested", enum_name(request.mode));
                                 return Request(RequestKind::SET_MODE, {}, request.mode);
                             });
        route.body_schema = schema_ref("OperatingMode");
        routes.push_back(std::move(route));
    }
    {
        Route route = reading("/logs", "list_log_entries", "Watchdog",
                              "Formatted log lines of the history, oldest first; with from_timestamp only the "
                              "lines added strictly after that instant.",
                              Schema{{"type", "array"}, {"items", {{"type", "string"}}}}, [](const RouteCall& call) {
                                  const auto from = integer_query_parameter(call.request.raw_query(), "from_timestamp");
                                  return streamed("application/json", history_snapshot(from), &log_streams::json_array);
                              });
        route.query.push_back({"from_timestamp", Schema{{"type", "integer"}},
                               "Milliseconds since the Unix epoch"});
        route.response_headers.push_back(log_total_header());
        routes.push_back(std::move(route));
    }
    {
        Route route = reading("/logs.txt", "download_log", "Watchdog",
                              "The whole history as a text file to keep: one line per record, as the log file "
                              "target writes them.",
                              Schema{{"type", "string"}}, [](const RouteCall&) {
                                  HttpResponse response = streamed("text/plain; charset=utf-8", history_snapshot({}),
                                                                   &log_streams::text_lines);
                                  response.headers.emplace_back("Content-Disposition",
                                                                "attachment; filename=\"" + log_file_name() + "\"");
                                  return response;
                              });
        route.response_media_type = "text/plain; charset=utf-8";
        route.response_headers.push_back(log_total_header());
        route.response_headers.push_back(
            {"Content-Disposition", Schema{{"type", "string"}},
             "attachment; filename=\"vudevuzerizo-<host>-<local date>.log\""});
        routes.push_back(std::move(route));
    }
    {
        Route route = reading(
            "/health", "health", "Watchdog", "Answers while the API serves and the watchdog's main loop turns.",
            Schema{{"type", "null"}}, [context](const RouteCall&) {
                if (context->main_loop_heartbeat) {
                    const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - context->main_loop_heartbeat());
                    if (still.count() >= MAIN_LOOP_STALL_LIMIT)
                        return HttpResponse::error(
                            503, "The main loop has not turned for " + std::to_string(still.count()) + " ms");
                }
                return HttpResponse::json(200, "null");
            });
        route.errors.push_back({503, "Main loop unresponsive"});
        routes.push_back(std::move(route));
    }
}

// The supervised processes.
void add_process_routes(std::vector<Route>& routes, const Scope& scope)
{
    const auto& context = scope.context;
    const auto& log = scope.log;
    RequestDispatcher* const requests = scope.requests;
    routes.push_back(reading("/processes", "list_processes", "Processes",
                             "The status of every supervised process, in the registry's order.",
                             schema_ref("ProcessStatuses"), [context](const RouteCall&) {
                                 return json_ok(ProcessStatuses{context->get_processes_status()});
                             }));
    struct All {
        const char* verb;
        const char* operation;
        const char* logged;
        RequestKind kind;
    };
    for (const All& all : {All{"start", "start_all_processes", "API: Start all processes", RequestKind::START_ALL},
                           All{"stop", "stop_all_processes", "API: Stop all processes", RequestKind::STOP_ALL},
                           All{"restart", "restart_all_processes", "API: Restart all processes",
                               RequestKind::RESTART_ALL}}) {
        std::string description = std::string(all.verb) + " every process.";
        description[0] = static_cast<char>(description[0] - 'a' + 'A');
        routes.push_back(asking(HttpMethod::POST, std::string("/processes:") + all.verb, all.operation, "Processes",
                                std::move(description), requests, [=](const RouteCall&) {
                                    log->info("{}", all.logged);
                                    return Request(all.kind);
                                }));
    }
    struct ByName {
        const char* verb;
        const char* operation;
        RequestKind kind;
    };
    for (const ByName& by_name : {ByName{"start", "start_process", RequestKind::START},
                                  ByName{"stop", "stop_process", RequestKind::STOP},
                                  ByName{"restart", "restart_process", RequestKind::RESTART}}) {
        std::string verb = by_name.verb;
        std::string title = verb;
        title[0] = static_cast<char>(title[0] - 'a' + 'A');
        const RequestKind kind = by_name.kind;
        Route route = asking(HttpMethod::POST, "/processes/{name}:" + verb, by_name.operation, "Processes",
                             title + " one process; the name's letter case is ignored.", requests,
                             [=](const RouteCall& call) {
                                 const std::string name = checked_process_name(*context, call);
                                 log->info("API: {} process {}", title, name);
                                 return Request(kind, QString::fromStdString(name));
                             });
        route.errors.push_back(PROCESS_NAME_DOCUMENTED);
        routes.push_back(std::move(route));
    }
    // Beside the process routes, not under them: no process name can reach it.
    routes.push_back(reading("/runtime/processes", "list_processes_runtime", "Processes",
                             "Runtime facts of every supervised process, in the registry's order: pid, starts, "
                             "last start and end, how the last child ended, crash loop.",
                             Schema{{"type", "array"}, {"items", schema_ref("ProcessRuntime")}},
                             [context](const RouteCall&) { return json_ok(context->get_processes_runtime()); }));
}

} // namespace

RouteTable api_v1_routes(ApiContext given)
{
    RequestDispatcher* const requests = given.requests;
    const Scope scope{std::make_shared<const ApiContext>(with_defaults(std::move(given))), logging::get_logger("api_v1"),
                      requests};
    std::vector<Route> routes;
    add_system_routes(routes, scope);
    add_display_routes(routes, scope);
    add_watchdog_routes(routes, scope);
    add_process_routes(routes, scope);
    return RouteTable(API_V1_PREFIX, std::move(routes));
}
