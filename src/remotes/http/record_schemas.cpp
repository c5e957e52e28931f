#include "remotes/http/record_schemas.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "config/config_records.h"
#include "display/display_records.h"
#include "models/enums.h"
#include "models/process_runtime.h"
#include "models/records.h"
#include "models/value_traits.h"
#include "remotes/http/api_records.h"

namespace {

using Schema = nlohmann::ordered_json;
using Members = std::vector<std::pair<std::string, Schema>>;

Schema typed(const char* type)
{
    return Schema{{"type", type}};
}

// The alternatives are wrapped instead of changing the type in place, which also works when the
// schema is a reference.
Schema nullable(Schema schema)
{
    return Schema{{"anyOf", Schema::array({std::move(schema), typed("null")})}};
}

Schema array_of(Schema items)
{
    return Schema{{"type", "array"}, {"items", std::move(items)}};
}

// An object with arbitrary keys whose values are strings.
Schema string_map()
{
    return Schema{{"type", "object"}, {"additionalProperties", typed("string")}};
}

// Each member gets a title made from its name, so http_port is shown as Http Port, and is listed
// as required. A nullable member is required too: its key must be present, with null as a
// permitted value. The title lands on the member's outermost schema, beside anyOf or a reference
// where there is one, which OpenAPI 3.1 allows.
Schema record(const char* title, Members members, const char* description = nullptr)
{
    Schema properties = Schema::object();
    Schema required = Schema::array();
    // The members are taken by value, so their schemas can be titled and moved out here; the name
    // is still needed after that and is copied.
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

// The permitted values are the entries of EnumNames for the type, in their order there, so a name
// added to that list shows up here without further change.
template <class E>
Schema enumeration(const char* title, const char* description)
{
    Schema values = Schema::array();
    for (const auto name : EnumNames<E>::names)
        values.push_back(std::string(name));
    return Schema{{"type", "string"}, {"enum", std::move(values)}, {"title", title}, {"description", description}};
}

// Schema names of the types a field may refer to beside the listed records.
template <class T>
constexpr std::string_view schema_name()
{
    // The condition of the assertion depends on T, so it fails only when a field of an unhandled
    // type reaches this branch. A new enum used in a record thus stops the build until it gets a
    // name here, and it needs a schema under that name in record_schemas() as well.
    if constexpr (ListedRecord<T>)
        return FieldList<T>::name;
    else if constexpr (std::is_same_v<T, SystemState>)
        return "SystemState";
    else if constexpr (std::is_same_v<T, WatchdogOperatingMode>)
        return "WatchdogOperatingMode";
    else if constexpr (std::is_same_v<T, ProcessState>)
        return "ProcessState";
    else if constexpr (std::is_same_v<T, ProcessWishedState>)
        return "ProcessWishedState";
    else if constexpr (std::is_same_v<T, ShutdownReason>)
        return "ShutdownReason";
    else if constexpr (std::is_same_v<T, Rotation>)
        return "Rotation";
    else if constexpr (std::is_same_v<T, RemoteEndpointsConfig>)
        return "RemoteEndpointsConfig";
    else
        static_assert(sizeof(T) == 0, "no schema for this field type");
}

// An empty description leaves the key out.
Schema described(Schema schema, std::string_view description)
{
    if (!description.empty())
        schema["description"] = description;
    return schema;
}

// The schema of a field's value by its type; the description goes to the innermost schema that
// is not a reference.
template <class T>
Schema value_schema(std::string_view description)
{
    using namespace value_traits;
    // The order of the tests matters: bool is an integral type and would be shown as integer if
    // tested later, and a vector of pairs must be caught before the general vector case. An
    // optional passes its description inward, so an optional string gives anyOf with the described
    // string first and null second. Vector elements get none, as the text belongs to the array. A
    // reference drops it.
    if constexpr (is_optional<T>::value)
        return nullable(value_schema<typename T::value_type>(description));
    else if constexpr (std::is_same_v<T, bool>)
        return described(typed("boolean"), description);
    else if constexpr (std::is_integral_v<T>)
        return described(typed("integer"), description);
    else if constexpr (std::is_floating_point_v<T>)
        return described(typed("number"), description);
    else if constexpr (std::is_same_v<T, std::string>)
        return described(typed("string"), description);
    else if constexpr (std::is_same_v<T, UtcTimestamp>)
        return described(Schema{{"type", "string"}, {"format", "date-time"}}, description);
    else if constexpr (std::is_same_v<T, LocalTimestamp>)
        return described(typed("string"), description); // no zone, so not an RFC 3339 date-time
    else if constexpr (is_pair_vector<T>::value)
        return described(string_map(), description);
    else if constexpr (is_vector<T>::value)
        return described(array_of(value_schema<typename T::value_type>({})), description);
    else
        return schema_ref(schema_name<T>());
}

// The schema of a record with a field list: its fields in list order, all required.
template <ListedRecord Record>
Schema listed(const char* description = nullptr)
{
    Members members;
    // The value type is taken from the field descriptor at compile time, so changing a member's
    // type in its record changes the schema with it.
    for_each_field<Record>([&](const auto& f) {
        using Value = field_type<std::remove_cvref_t<decltype(f)>, Record>;
        members.emplace_back(std::string(f.name), value_schema<Value>(f.description));
    });
    // The temporary string lives until record() has returned, and by then the title has been
    // copied into the schema.
    return record(std::string(FieldList<Record>::name).c_str(), std::move(members), description);
}

} // namespace

// Turns each underscore into a space and raises the letter that starts a word, leaving the others
// as they are: password_hash becomes Password Hash. Used for operation names as well as for fields
// and parameters.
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

// The name is not checked against the known schemas; a misspelt one gives a reference that leads
// nowhere.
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

    schemas["ProcessErrorEntry"] = listed<ProcessErrorEntry>();
    schemas["ProcessStatus"] = listed<ProcessStatus>();
    schemas["ProcessStatuses"] = listed<ProcessStatuses>();
    schemas["ProcessExit"] = listed<ProcessExit>("How a child ended: its exit code, or the signal that ended it");
    schemas["ProcessRuntime"] = listed<ProcessRuntime>();
    schemas["SystemStats"] = listed<SystemStats>("Boot-history statistics");
    schemas["SystemStatus"] = listed<SystemStatus>();

    schemas["TouchController"] = listed<TouchController>();
    schemas["PhysicalSize"] = listed<PhysicalSize>("Centimetres");
    schemas["Resolution"] = listed<Resolution>("Pixels");
    schemas["Display"] = listed<Display>();
    schemas["Displays"] = listed<Displays>();

    schemas["OperatingMode"] = listed<OperatingMode>();
    schemas["RotationRequest"] = listed<RotationRequest>();

    schemas["WatchdogOptions"] = listed<WatchdogOptions>();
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
    schemas["CrashLoopConfig"] = listed<CrashLoopConfig>("How a process that keeps failing is held back");
    schemas["ProcessConfig"] = listed<ProcessConfig>();
    schemas["WatchdogConfig"] = listed<WatchdogConfig>();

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
