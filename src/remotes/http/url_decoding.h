#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Percent-decoding of one path segment: "+" stays itself; a malformed escape or a result that is
// not valid UTF-8 gives none.
std::optional<std::string> decode_path_segment(std::string_view raw);

// The same for a path parameter, a name the route tells back: bytes that are not UTF-8 become
// U+FFFD rather than failing the match.
std::optional<std::string> decode_path_parameter(std::string_view raw);

// The name-value pairs of a query string in their order; "+" is a blank, as in form encoding.
// A part that cannot be decoded is kept as sent.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw);

// The value of the last pair named `name`, or none.
std::optional<std::string> query_value(std::string_view raw_query, std::string_view name);
