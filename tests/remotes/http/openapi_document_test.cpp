// The OpenAPI document against the route table and the records' JSON form.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_records.h"
#include "display/display_records.h"
#include "models/json_writer.h"
#include "models/process_runtime.h"
#include "remotes/http/api_records.h"
#include "remotes/http/api_v1.h"
#include "remotes/http/openapi_document.h"
#include "remotes/http/record_schemas.h"

namespace {

using nlohmann::ordered_json;

// Built from an empty ApiContext, since the document needs the routes' descriptions and none of
// their handlers is called here. The title and version are fixed inputs that the first test
// expects back unchanged under "info".
ordered_json document()
{
    return openapi_document(api_v1_routes(ApiContext{}), "VUDEVuzerizo API", "5.2.2");
}

TEST(OpenApiDocument, ListsEveryRouteInTableOrderWithItsOperationAndErrors)
{
    // One expected operation. The path is written without the "/api/v1" prefix, which the loop
    // below puts in front, and `success` is kept apart from `errors` because it is checked on its
    // own.
    struct Expected {
        const char* method;
        const char* path;
        const char* operation;
        const char* tag;
        const char* success;
        std::vector<std::string> errors; // the route's own, besides 422 and the server-wide ones
    };
    // Every route may also answer the server-wide 400, 413, 415, 421 and 500; all but the health
    // check 401 (where credentials are asked for), and every action 403 (a cross-origin request).
    const auto with_server_wide = [](const Expected& route) {
        // A set sorts the codes and drops repeats, so the result is ascending whatever order the
        // rules add them in. For POST /system:shutdown with its own 503 it gives 400, 401, 403,
        // 413, 415, 421, 500, 503. A code is inserted as a number and turned back into text at the
        // end, as the document's keys are strings.
        std::set<int> codes{400, 413, 415, 421, 500};
        if (std::string_view(route.path) != "/health")
            codes.insert(401);
        if (std::string_view(route.method) == "post")
            codes.insert(403);
        for (const auto& own : route.errors)
            codes.insert(std::stoi(own));
        std::vector<std::string> all;
        for (const int code : codes)
            all.push_back(std::to_string(code));
        return all;
    };
    const std::vector<Expected> table{
        {"get", "/system", "get_system_status", "System", "200", {}},
        {"post", "/system:shutdown", "shutdown_system", "System", "204", {"503"}},
        {"post", "/system:reboot", "reboot_system", "System", "204", {"503"}},
        {"get", "/displays", "get_connected_displays_info", "Displays", "200", {}},
        {"get", "/displays/{name}", "get_display_info", "Displays", "200", {"404"}},
        {"post", "/displays/_all_/rotation", "rotate_all_connected_displays", "Displays", "204", {}},
        {"post", "/displays/{name}/rotation", "rotate_display", "Displays", "204", {}},
        {"get", "/watchdog/config", "get_watchdog_config", "Watchdog", "200", {}},
        {"get", "/watchdog/mode", "get_operating_mode", "Watchdog", "200", {}},
        {"post", "/watchdog:quit", "quit_watchdog", "Watchdog", "204", {"503"}},
        {"post", "/watchdog/mode", "set_operating_mode", "Watchdog", "204", {"503"}},
        {"get", "/logs", "list_log_entries", "Watchdog", "200", {}},
        {"get", "/logs.txt", "download_log", "Watchdog", "200", {}},
        {"get", "/health", "health", "Watchdog", "200", {"503"}},
        {"get", "/processes", "list_processes", "Processes", "200", {}},
        {"post", "/processes:start", "start_all_processes", "Processes", "204", {"503"}},
        {"post", "/processes:stop", "stop_all_processes", "Processes", "204", {"503"}},
        {"post", "/processes:restart", "restart_all_processes", "Processes", "204", {"503"}},
        {"post", "/processes/{name}:start", "start_process", "Processes", "204", {"404", "503"}},
        {"post", "/processes/{name}:stop", "stop_process", "Processes", "204", {"404", "503"}},
        {"post", "/processes/{name}:restart", "restart_process", "Processes", "204", {"404", "503"}},
        {"get", "/runtime/processes", "list_processes_runtime", "Processes", "200", {}},
    };
    const ordered_json doc = document();
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    EXPECT_EQ(doc.at("info").at("title"), "VUDEVuzerizo API");
    EXPECT_EQ(doc.at("info").at("version"), "5.2.2");
    // Arrays compare element by element, so the order of the tags counts too: it is the order in
    // which they first appear in the table above.
    EXPECT_EQ(doc.at("tags"), ordered_json::parse(R"([{"name":"System"},{"name":"Displays"},{"name":"Watchdog"},)"
                                                  R"({"name":"Processes"}])"));

    std::size_t operations = 0;
    // Each path object holds one member per method, so /api/v1/watchdog/mode with GET and POST
    // counts as two. The loop over the table proves that each row is documented; the equal count
    // proves that the document holds no operation besides them.
    for (const auto& [path, methods] : doc.at("paths").items())
        operations += methods.size();
    EXPECT_EQ(operations, table.size());

    for (const Expected& route : table) {
        SCOPED_TRACE(route.operation);
        const std::string path = std::string("/api/v1") + route.path;
        // Asserted before the lookups, because at() throws on a missing key and the test would
        // then end without naming what is absent.
        ASSERT_TRUE(doc.at("paths").contains(path));
        ASSERT_TRUE(doc.at("paths").at(path).contains(route.method));
        const ordered_json& operation = doc.at("paths").at(path).at(route.method);
        EXPECT_EQ(operation.at("operationId"), route.operation);
        EXPECT_EQ(operation.at("tags"), ordered_json::array({route.tag}));
        std::vector<std::string> codes;
        // The codes are collected in document order and compared as a list, so the document must
        // also write them in ascending order. The success code and 422 are left out here and
        // checked separately below.
        for (const auto& [code, response] : operation.at("responses").items())
            if (code != route.success && code != "422")
                codes.push_back(code);
        EXPECT_EQ(codes, with_server_wide(route));
        EXPECT_TRUE(operation.at("responses").contains(route.success));
        // Validation can fail on a body or a query parameter, never on a path segment.
        bool takes_input = operation.contains("requestBody");
        // A route without parameters has no such member, and value() then gives an empty array.
        // GET /displays/{name} has only a path parameter and so must not declare 422, while GET
        // /logs with its query parameter must.
        for (const auto& parameter : operation.value("parameters", ordered_json::array()))
            takes_input = takes_input || parameter.at("in") == "query";
        EXPECT_EQ(operation.at("responses").contains("422"), takes_input);
    }
    // The root only redirects to the UI and is not an operation of the API.
    EXPECT_FALSE(doc.at("paths").contains("/"));

    const ordered_json& mode = doc.at("paths").at("/api/v1/watchdog/mode").at("post");
    EXPECT_EQ(mode.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
              "#/components/schemas/OperatingMode");
    const ordered_json& logs = doc.at("paths").at("/api/v1/logs").at("get").at("parameters");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].at("name"), "from_timestamp");
    EXPECT_EQ(logs[0].at("in"), "query");

    // The running total of the history, and the download's own media type and file name.
    for (const char* path : {"/api/v1/logs", "/api/v1/logs.txt"}) {
        const ordered_json& success = doc.at("paths").at(path).at("get").at("responses").at("200");
        EXPECT_EQ(success.at("headers").at("X-Log-Total").at("schema").at("type"), "integer") << path;
    }
    const ordered_json& download = doc.at("paths").at("/api/v1/logs.txt").at("get").at("responses").at("200");
    EXPECT_TRUE(download.at("content").contains("text/plain; charset=utf-8"));
    EXPECT_TRUE(download.at("headers").contains("Content-Disposition"));
}

// The document declares exactly what the server may answer for each route.
TEST(OpenApiDocument, DeclaresTheStatusesEachRouteMayAnswer)
{
    // The table is kept in a variable because the document and the loop must come from the same
    // routes.
    const RouteTable table = api_v1_routes(ApiContext{});
    const ordered_json doc = openapi_document(table, "VUDEVuzerizo API", "5.2.2");
    for (const Route& route : table.routes()) {
        SCOPED_TRACE(route.operation);
        // A method other than GET is looked up as "post". A route with a third method would make
        // at() throw here until this mapping knows it.
        const ordered_json& responses =
            doc.at("paths").at(table.prefix() + route.path).at(std::string(route.method == HttpMethod::GET ? "get" : "post")).at("responses");
        // Going through the whole range compares both ways: a status the route declares but the
        // document lacks fails, and so does one documented without being declared. 422 is included
        // here.
        for (int status = 100; status < 600; ++status)
            EXPECT_EQ(responses.contains(std::to_string(status)), route.declares(status)) << status;
    }
}

// Each schema lists the members of its record's JSON form, in the same order, all required; the
// enumerations list their values in member order.
TEST(OpenApiDocument, SchemasFollowTheRecordsJsonForm)
{
    // Nested members are filled in so that the samples carry real content there. Only the names
    // and order of a record's top-level members are compared below, so the values themselves do
    // not matter.
    ProcessStatus process;
    process.meta = StringMap{{"k", "v"}};
    process.last_errors.push_back({});
    SystemStatus status;
    status.system_stats = SystemStats{};
    Display display;
    display.touch_controller = TouchController{};
    WatchdogConfig config;
    config.processes = std::vector<ProcessConfig>{ProcessConfig{}};
    ProcessRuntime runtime;
    runtime.last_exit = ProcessExit{};

    // Each name must be a key of record_schemas(), or at() throws in the loop. A record is checked
    // only if it has a row here, so a new one needs its own.
    const std::vector<std::pair<std::string, std::string>> samples{
        {"ProcessStatus", to_json(process)},
        {"ProcessErrorEntry", to_json(ProcessErrorEntry{})},
        {"ProcessStatuses", to_json(ProcessStatuses{})},
        {"SystemStatus", to_json(status)},
        {"SystemStats", to_json(SystemStats{})},
        {"Display", to_json(display)},
        {"Displays", to_json(Displays{})},
        {"TouchController", to_json(TouchController{})},
        {"PhysicalSize", to_json(PhysicalSize{})},
        {"Resolution", to_json(Resolution{})},
        {"OperatingMode", to_json(OperatingMode{})},
        {"RotationRequest", to_json(RotationRequest{})},
        {"WatchdogConfig", to_json(config)},
        {"WatchdogOptions", to_json(WatchdogOptions{})},
        {"RemoteEndpointsConfig", to_json(RemoteEndpointsConfig{})},
        {"ProcessConfig", to_json(ProcessConfig{})},
        {"CrashLoopConfig", to_json(CrashLoopConfig{})},
        {"ProcessRuntime", to_json(runtime)},
        {"ProcessExit", to_json(ProcessExit{})},
    };
    const ordered_json schemas = record_schemas();
    for (const auto& [name, sample] : samples) {
        SCOPED_TRACE(name);
        // ordered_json keeps the members as they were written. The plain json type would sort them
        // by name, and the comparison would no longer say anything about their order.
        const ordered_json record = ordered_json::parse(sample);
        std::vector<std::string> members;
        for (const auto& [member, value] : record.items())
            members.push_back(member);
        std::vector<std::string> documented;
        for (const auto& [member, value] : schemas.at(name).at("properties").items())
            documented.push_back(member);
        EXPECT_EQ(members, documented);
        // The vector becomes a JSON array, so "required" must name every member, in the same order
        // as the record.
        EXPECT_EQ(schemas.at(name).at("required"), ordered_json(members));
    }

    const auto values = [&schemas](const char* name) { return schemas.at(name).at("enum"); };
    EXPECT_EQ(values("WatchdogOperatingMode"), ordered_json({"NORMAL_OPERATION", "MAINTENANCE_MODE"}));
    EXPECT_EQ(values("Rotation"), ordered_json({"normal", "right", "inverted", "left"}));
    // For these two enumerations only the number of values is compared with the C++ members, not
    // their names.
    EXPECT_EQ(values("ProcessState").size(), enum_members<ProcessState>().size());
    EXPECT_EQ(values("SystemState").size(), enum_members<SystemState>().size());

    // Every reference points at a schema that exists.
    const std::string text = document().dump();
    // Searching the serialised text finds references at any depth without walking the tree.
    const std::string marker = "#/components/schemas/";
    // The name runs from the end of the marker to the closing quote. With the 21-character marker
    // at 100 and the quote at 134, the length is 134 - 100 - 21 = 13, which fits "OperatingMode".
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const auto end = text.find('"', at);
        const std::string name = text.substr(at + marker.size(), end - at - marker.size());
        EXPECT_TRUE(schemas.contains(name)) << name;
    }
}

} // namespace
