#include "remotes/http/record_schemas.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "display/display_records.h"
#include "models/enums.h"

namespace {

using Schema = nlohmann::ordered_json;
using Members = std::vector<std::pair<std::string, Schema>>;

Schema typed(const char* type)
{
    return Schema{{"type", type}};
}

Schema nullable(Schema schema)
{
    return Schema{{"anyOf", Schema::array({std::move(schema), typed("null")})}};
}

Schema array_of(Schema items)
{
    return Schema{{"type", "array"}, {"items", std::move(items)}};
}

Schema string_map()
{
    return Schema{{"type", "object"}, {"additionalProperties", typed("string")}};
}

Schema timestamp(const char* description)
{
    return Schema{{"type", "string"}, {"format", "date-time"}, {"description", description}};
}

Schema record(const char* title, Members members, const char* description = nullptr)
{
    Schema properties = Schema::object();
    Schema required = Schema::array();
    for (auto& [name, schema] : members) {
        schema["title"] = title_case(name);
        properties[name] = std::move(schema);
        required.push_back(name);
    }
    Schema schema{{"type", "object"}, {"title", title}, {"properties", std::move(properties)},
                  {"required", std::move(required)}};
    if (description)
        schema["description"] = description;
    return schema;
}

template <class E>
Schema enumeration(const char* title, const char* description)
{
    Schema values = Schema::array();
    for (const auto name : EnumNames<E>::names)
        values.push_back(std::string(name));
    return Schema{{"type", "string"}, {"enum", std::move(values)}, {"title", title}, {"description", description}};
}

} // namespace

std::string title_case(std::string_view name)
{
    std::string title;
    bool word_start = true;
    for (const char c : name) {
        if (c == '_') {
            title += ' ';
            word_start = true;
            continue;
        }
        title += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return title;
}

nlohmann::ordered_json schema_ref(std::string_view name)
{
    return Schema{{"$ref", "#/components/schemas/" + std::string(name)}};
}

nlohmann::ordered_json record_schemas()
{
    Schema rotations = Schema::array();
    for (const Rotation rotation : ROTATIONS)
        rotations.push_back(std::string(rotation_value(rotation)));

    Schema schemas = Schema::object();
    schemas["SystemState"] = enumeration<SystemState>("SystemState", "Life state of the watchdog");
    schemas["WatchdogOperatingMode"] =
        enumeration<WatchdogOperatingMode>("WatchdogOperatingMode", "Normal operation or maintenance");
    schemas["ProcessState"] = enumeration<ProcessState>("ProcessState", "State of one supervised process");
    schemas["ProcessWishedState"] =
        enumeration<ProcessWishedState>("ProcessWishedState", "What the operator wants a process to be");
    schemas["ShutdownReason"] =
        enumeration<ShutdownReason>("ShutdownReason", "How the machine's previous run ended");
    schemas["Rotation"] = Schema{
        {"type", "string"}, {"enum", rotations}, {"title", "Rotation"}, {"description", "Display rotation"}};

    schemas["ProcessErrorEntry"] =
        record("ProcessErrorEntry", {{"time", timestamp("UTC, when the error was recorded")},
                                     {"error", typed("string")}});
    schemas["ProcessStatus"] = record("ProcessStatus", {{"name", typed("string")},
                                                        {"meta", nullable(string_map())},
                                                        {"current_state", schema_ref("ProcessState")},
                                                        {"wished_state", schema_ref("ProcessWishedState")},
                                                        {"errors_count", typed("integer")},
                                                        {"last_errors", array_of(schema_ref("ProcessErrorEntry"))}});
    schemas["ProcessStatuses"] =
        record("ProcessStatuses", {{"process_statuses", array_of(schema_ref("ProcessStatus"))}});
    schemas["ProcessExit"] = record("ProcessExit", {{"exit_code", nullable(typed("integer"))},
                                                    {"signal", nullable(typed("integer"))},
                                                    {"signal_name", nullable(typed("string"))},
                                                    {"text", typed("string")}},
                                    "How a child ended: its exit code, or the signal that ended it");
    schemas["ProcessRuntime"] = record(
        "ProcessRuntime",
        {{"name", typed("string")},
         {"pid", nullable(typed("integer"))},
         {"last_start", nullable(timestamp("UTC, when the last child came up"))},
         {"last_end", nullable(timestamp("UTC, when the last child ended"))},
         {"uptime_seconds", nullable(Schema{{"type", "number"}, {"description", "Of the running child"}})},
         {"starts", typed("integer")},
         {"last_exit", nullable(schema_ref("ProcessExit"))},
         {"recent_failures", Schema{{"type", "integer"}, {"description", "Within the last 5 minutes"}}},
         {"crash_loop", typed("boolean")}});
    schemas["SystemStats"] = record(
        "SystemStats",
        {{"last_shutdown_reason", schema_ref("ShutdownReason")},
         {"total_startups", typed("integer")},
         {"total_uptime", Schema{{"type", "number"}, {"description", "Hours"}}},
         {"average_uptime", Schema{{"type", "number"}, {"description", "Hours per startup"}}},
         {"power_failures", typed("integer")},
         {"commission_datetime",
          nullable(Schema{{"type", "string"}, {"description", "Earliest entry of the history, without a zone"}})}},
        "Boot-history statistics");
    schemas["SystemStatus"] = record("SystemStatus", {{"watchdog_version", typed("string")},
                                                      {"state", schema_ref("SystemState")},
                                                      {"time_started", timestamp("UTC")},
                                                      {"system_stats", nullable(schema_ref("SystemStats"))}});

    schemas["TouchController"] = record("TouchController", {{"vendor", typed("string")},
                                                            {"model_name", typed("string")},
                                                            {"device_node", typed("string")},
                                                            {"serial", typed("string")},
                                                            {"xinput_id", nullable(typed("integer"))}});
    schemas["PhysicalSize"] = record("PhysicalSize", {{"width", typed("number")}, {"height", typed("number")}},
                                     "Centimetres");
    schemas["Resolution"] =
        record("Resolution", {{"width", typed("integer")}, {"height", typed("integer")}}, "Pixels");
    schemas["Display"] = record("Display", {{"name", typed("string")},
                                            {"physical_size_cm", nullable(schema_ref("PhysicalSize"))},
                                            {"diagonal_in", nullable(typed("number"))},
                                            {"current_resolution", nullable(schema_ref("Resolution"))},
                                            {"manufacturer", nullable(typed("string"))},
                                            {"model", nullable(typed("string"))},
                                            {"current_rotation", nullable(schema_ref("Rotation"))},
                                            {"touch_controller", nullable(schema_ref("TouchController"))}});
    schemas["Displays"] = record("Displays", {{"displays", array_of(schema_ref("Display"))}});

    schemas["OperatingMode"] = record("OperatingMode", {{"mode", schema_ref("WatchdogOperatingMode")}});
    schemas["RotationRequest"] = record("RotationRequest", {{"rotation", schema_ref("Rotation")}});

    schemas["WatchdogOptions"] = record("WatchdogOptions", {{"hide_taskbar", typed("boolean")},
                                                            {"max_history", nullable(typed("integer"))},
                                                            {"log_target", nullable(typed("string"))},
                                                            {"quit_key", nullable(typed("string"))},
                                                            {"show_key", nullable(typed("string"))},
                                                            {"hide_key", nullable(typed("string"))}});
    schemas["RemoteEndpointsConfig"] = record("RemoteEndpointsConfig", {{"command_server_port", typed("integer")},
                                                                        {"http_port", typed("integer")},
                                                                        {"prometheus_port", typed("integer")},
                                                                        {"allow_shutdown", typed("boolean")},
                                                                        {"http_allowed_hosts", array_of(typed("string"))},
                                                                        {"http_auth", nullable(schema_ref("HttpAuthConfig"))}});
    schemas["HttpAuthConfig"] = record("HttpAuthConfig", {{"user", nullable(typed("string"))},
                                                          {"password_hash", nullable(typed("string"))},
                                                          {"token", nullable(typed("string"))}},
                                       "Secrets are shown as ********");
    schemas["ProcessConfig"] = record("ProcessConfig", {{"name", typed("string")},
                                                        {"program", typed("string")},
                                                        {"arguments", nullable(typed("string"))},
                                                        {"working_directory", nullable(typed("string"))},
                                                        {"env", nullable(string_map())},
                                                        {"respawn_delay", nullable(typed("integer"))},
                                                        {"kill_delay", nullable(typed("integer"))},
                                                        {"autostart", typed("boolean")},
                                                        {"autostart_delay", nullable(typed("integer"))},
                                                        {"meta", nullable(string_map())}});
    schemas["WatchdogConfig"] =
        record("WatchdogConfig", {{"options", schema_ref("WatchdogOptions")},
                                  {"remote_endpoints", schema_ref("RemoteEndpointsConfig")},
                                  {"processes", nullable(array_of(schema_ref("ProcessConfig")))}});

    schemas["HTTPError"] = record("HTTPError", {{"detail", typed("string")}});
    Schema issue = record("ValidationError",
                          {{"type", typed("string")},
                           {"loc", array_of(Schema{{"anyOf", Schema::array({typed("string"), typed("integer")})}})},
                           {"msg", typed("string")}});
    issue["properties"]["input"] = Schema{{"title", "Input"}};
    schemas["ValidationError"] = std::move(issue);
    schemas["HTTPValidationError"] =
        record("HTTPValidationError", {{"detail", array_of(schema_ref("ValidationError"))}});
    return schemas;
}
