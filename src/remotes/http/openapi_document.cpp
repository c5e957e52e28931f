/*
 * Builds the API description as ordered JSON from the route table, with the record schemas added
 * as components. Each route becomes one operation with its parameters, body and responses, filed
 * under its prefixed path and its method. Error responses name their schemas through references,
 * so those names must be keys of the components. Keys stay in the order of insertion, which makes
 * the order of the statements here the order of the output.
 */
#include "remotes/http/openapi_document.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "remotes/http/record_schemas.h"
#include "remotes/http/route_table.h"

namespace {

using Schema = nlohmann::ordered_json;

// OpenAPI keys the operations of a path by lower-case method, so GET becomes get. The cast to
// unsigned char is needed because tolower is undefined for negative char values.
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
    // A query parameter is optional and its schema accepts null beside the route's own type,
    // whereas a path parameter is part of the URL and so always required.
    for (const auto& query : route.query)
        parameters.push_back(
            {{"name", query.name},
             {"in", "query"},
             {"required", false},
             {"description", query.description},
             {"schema", {{"anyOf", Schema::array({query.schema, {{"type", "null"}}})}, {"title", title_case(query.name)}}}});
    // Without parameters the key is left out altogether, as is the request body below when the
    // route has no body schema.
    if (!parameters.empty())
        operation["parameters"] = std::move(parameters);
    if (route.body_schema)
        operation["requestBody"] = {{"required", true}, {"content", json_content(*route.body_schema)}};

    Schema responses = Schema::object();
    Schema success{{"description", route.success_status == 204 ? "Successful Response, no body" : "Successful Response"}};
    if (!route.response_headers.empty()) {
        Schema headers = Schema::object();
        for (const auto& header : route.response_headers)
            headers[header.name] = {{"description", header.description}, {"schema", header.schema}};
        success["headers"] = std::move(headers);
    }
    if (route.response_schema)
        success["content"] = Schema{{route.response_media_type, {{"schema", *route.response_schema}}}};
    // Inserted before the errors, so the success answer comes first in the output.
    responses[std::to_string(route.success_status)] = std::move(success);

    // Every error status the route may answer, in ascending order; the route's own description
    // comes before the server-wide one.
    std::map<int, Schema> errors;
    // The first entry for a status wins, so the calls below go from the most specific source to
    // the most general. A route that lists 422 itself keeps its own description and the HTTPError
    // schema, and the validation entry is then skipped.
    const auto add_error = [&errors](int status, const std::string& description, const char* schema) {
        if (!errors.contains(status))
            errors[status] = {{"description", description}, {"content", json_content(schema_ref(schema))}};
    };
    for (const auto& error : route.errors)
        add_error(error.status, error.description, "HTTPError");
    if (route.validates_input())
        add_error(422, "Validation Error", "HTTPValidationError");
    for (const auto& error : server_wide_errors())
        if (error.applies(route))
            add_error(error.status, error.description, "HTTPError");
    for (auto& [status, response] : errors)
        responses[std::to_string(status)] = std::move(response);
    operation["responses"] = std::move(responses);
    return operation;
}

} // namespace

nlohmann::ordered_json openapi_document(const RouteTable& table, std::string_view title, std::string_view version)
{
    Schema paths = Schema::object();
    Schema tags = Schema::array();
    for (const Route& route : table.routes()) {
        // Indexing creates the path object on first use, so routes that share a path but differ in
        // method end up side by side in it. A second route with the same path and method would
        // replace the first.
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
