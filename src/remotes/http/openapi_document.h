#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

class RouteTable;

// The OpenAPI 3.1 document of the routes in `table`, in table order, with the schemas of every
// record. Operation ids are the operation names; tags come in order of first use.
nlohmann::ordered_json openapi_document(const RouteTable& table, std::string_view title, std::string_view version);
