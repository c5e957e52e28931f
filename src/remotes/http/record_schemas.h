#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON schemas (OpenAPI 3.1) of every record the API reads or writes, keyed by record name,
// with members in declaration order, all of them required.
nlohmann::ordered_json record_schemas();

// "get_system_status" -> "Get System Status": titles of members and summaries of operations.
std::string title_case(std::string_view name);

// {"$ref": "#/components/schemas/<name>"}
nlohmann::ordered_json schema_ref(std::string_view name);
