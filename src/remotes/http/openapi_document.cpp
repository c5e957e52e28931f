#include "remotes/http/openapi_document.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "remotes/http/record_schemas.h"
#include "remotes/http/route_table.h"

namespace {

using Schema = nlohmann::ordered_json;

std::string method_key(HttpMethod method)
{
    std::string key(http_method_name(method));
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

Schema json_content(Schema schema)
{
    return Schema{{"application/json", {{"schema", std::move(schema)}}}};
}

Schema operation_of(const Route& route)
{
    Schema operation{{"tags", Schema::array({route.tag})},
                     {"summary", title_case(route.operation)},
                     {"description", route.description},
                     {"operationId", route.operation}};

    Schema parameters = Schema::array();
    for (const auto& name : route.path_parameter_names())
        parameters.push_back({{"name", name},
                              {"in", "path"},
                              {"required", true},
                              {"schema", {{"type", "string"}, {"title", title_case(name)}}}});
    for (const auto& query : route.query)
        parameters.push_back(
            {{"name", query.name},
             {"in", "query"},
             {"required", false},
             {"description", query.description},
             {"schema", {{"anyOf", Schema::array({query.schema, {{"type", "null"}}})}, {"title", title_case(query.name)}}}});
    if (!parameters.empty())
        operation["parameters"] = std::move(parameters);
    if (route.body_schema)
        operation["requestBody"] = {{"required", true}, {"content", json_content(*route.body_schema)}};

    Schema responses = Schema::object();
    Schema success{{"description", route.success_status == 204 ? "Successful Response, no body" : "Successful Response"}};
    if (route.response_schema)
        success["content"] = json_content(*route.response_schema);
    responses[std::to_string(route.success_status)] = std::move(success);
    for (const auto& error : route.errors)
        responses[std::to_string(error.status)] = {{"description", error.description},
                                                   {"content", json_content(schema_ref("HTTPError"))}};
    if (operation.contains("parameters") || route.body_schema)
        responses["422"] = {{"description", "Validation Error"},
                            {"content", json_content(schema_ref("HTTPValidationError"))}};
    operation["responses"] = std::move(responses);
    return operation;
}

} // namespace

nlohmann::ordered_json openapi_document(const RouteTable& table, std::string_view title, std::string_view version)
{
    Schema paths = Schema::object();
    Schema tags = Schema::array();
    for (const Route& route : table.routes()) {
        paths[table.prefix() + route.path][method_key(route.method)] = operation_of(route);
        if (std::find(tags.begin(), tags.end(), Schema{{"name", route.tag}}) == tags.end())
            tags.push_back({{"name", route.tag}});
    }
    return Schema{{"openapi", "3.1.0"},
                  {"info", {{"title", std::string(title)}, {"version", std::string(version)}}},
                  {"paths", std::move(paths)},
                  {"components", {{"schemas", record_schemas()}}},
                  {"tags", std::move(tags)}};
}
