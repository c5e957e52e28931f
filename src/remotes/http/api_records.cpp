/*
 * Turns body text and query strings into typed request values, or throws RequestValidationError
 * with the issues found. Both body parsers take the same path: body_object lets only a JSON object
 * through, enum_member then reads the one field and appends to a list of issues, and the parser
 * throws when that list is not empty. Integers from the query are checked by hand before
 * conversion. Nothing is kept between calls.
 */
#include "remotes/http/api_records.h"

#include <charconv>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "models/json_writer.h"
#include "remotes/http/api_errors.h"
#include "remotes/http/url_decoding.h"

namespace {

using nlohmann::json;

std::string input_text(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// {a, b, c} gives 'a', 'b' or 'c'; a single value stands alone and an empty list gives empty text.
std::string quoted_choices(const std::vector<std::string_view>& values)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += i + 1 == values.size() ? " or " : ", ";
        text += "'" + std::string(values[i]) + "'";
    }
    return text;
}

// The body as a JSON object, or the issue that stops validation at the top.
json body_object(std::string_view body)
{
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        throw RequestValidationError({{"missing", {"body"}, "Field required", std::nullopt}});
    // The `false` turns parse exceptions off: bad syntax comes back as a discarded value, which
    // has to be tested before any use.
    json document = json::parse(body, nullptr, false);
    if (document.is_discarded())
        throw RequestValidationError({{"json_invalid", {"body"}, "JSON decode error", std::nullopt}});
    // Valid JSON such as [1] or null stops here; otherwise the field lookup would report it as a
    // missing field.
    if (!document.is_object())
        throw RequestValidationError({{"model_attributes_type",
                                       {"body"},
                                       "Input should be a valid dictionary or object to extract fields from",
                                       input_text(document)}});
    return document;
}

// The member `field` of `object` as one of `values` (exact strings); records the issue otherwise.
template <class E, class FromValue>
std::optional<E> enum_member(const json& object, const char* field, const std::vector<std::string_view>& values,
                             FromValue from_value, std::vector<ValidationIssue>& issues)
{
    const auto found = object.find(field);
    if (found == object.end()) {
        issues.push_back({"missing", {"body", field}, "Field required", input_text(object)});
        return std::nullopt;
    }
    // The type test comes first because get_ref throws on a value that is not a string. A number
    // and an unknown name both fall through to the same enum issue.
    if (found->is_string())
        if (const std::optional<E> member = from_value(found->template get_ref<const std::string&>()))
            return member;
    issues.push_back({"enum", {"body", field}, "Input should be " + quoted_choices(values), input_text(*found)});
    return std::nullopt;
}

template <class E>
std::vector<std::string_view> enum_values()
{
    return {EnumNames<E>::names.begin(), EnumNames<E>::names.end()};
}

} // namespace

OperatingMode parse_operating_mode(std::string_view body)
{
    const json object = body_object(body);
    std::vector<ValidationIssue> issues;
    const auto mode = enum_member<WatchdogOperatingMode>(
        object, "mode", enum_values<WatchdogOperatingMode>(),
        [](const std::string& text) { return enum_from_name<WatchdogOperatingMode>(text); }, issues);
    // An empty result always comes with a recorded issue, so past this test `mode` holds a value.
    if (!issues.empty())
        throw RequestValidationError(std::move(issues));
    return OperatingMode{*mode};
}

RotationRequest parse_rotation_request(std::string_view body)
{
    const json object = body_object(body);
    std::vector<std::string_view> values;
    for (const Rotation rotation : ROTATIONS)
        values.push_back(rotation_value(rotation));
    std::vector<ValidationIssue> issues;
    const auto rotation = enum_member<Rotation>(
        object, "rotation", values, [](const std::string& text) { return rotation_from_value(text); }, issues);
    if (!issues.empty())
        throw RequestValidationError(std::move(issues));
    return RotationRequest{*rotation};
}

std::optional<std::int64_t> integer_query_parameter(std::string_view raw_query, std::string_view name)
{
    const std::optional<std::string> text = query_value(raw_query, name);
    if (!text)
        return std::nullopt;
    std::string_view digits(*text);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
        digits.remove_prefix(1);
    // A lone sign leaves no digits and "+-5" leaves "-5", so both are refused, as is an empty
    // value.
    const bool only_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!only_digits) {
        JsonWriter input;
        input.value(*text);
        throw RequestValidationError({{"int_parsing",
                                       {"query", std::string(name)},
                                       "Input should be a valid integer, unable to parse string as an integer",
                                       input.take()}});
    }
    std::int64_t value = 0;
    // from_chars takes a leading minus but no plus: "+7" is parsed as "7", while "-7" keeps its
    // sign, so the lowest 64-bit value parses without a negation.
    const std::string signed_text = (negative ? "-" : "") + std::string(digits);
    const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    (void)end;
    // Only overflow can fail here, and it leaves `value` at 0, hence the explicit limits:
    // 9223372036854775808 becomes 9223372036854775807.
    if (error == std::errc::result_out_of_range)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return value;
}
