// The HTTP API's request bodies validated into its records, and the `from_timestamp` query: the
// first byte chooses the parser, the rest is the body or the query string.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "display/display_records.h"
#include "fuzz_support.h"
#include "models/enums.h"
#include "models/json_writer.h"
#include "remotes/http/api_errors.h"
#include "remotes/http/api_records.h"
#include "remotes/http/url_decoding.h"

namespace {

using nlohmann::json;

// The 422 reply lists every issue as JSON a client can read.
void require_readable_refusal(const RequestValidationError& error, const std::string& input)
{
    // Also a precondition for timestamp_query, which reads issues().front() after calling this.
    FUZZ_REQUIRE(!error.issues().empty(), input);
    const HttpResponse response = error_response(error);
    FUZZ_REQUIRE(response.status == 422, input);
    // With exceptions turned off, a reply that does not parse comes back as a discarded value,
    // which is checked before anything is read from it.
    const json reply = json::parse(response.body, nullptr, false);
    FUZZ_REQUIRE(!reply.is_discarded(), "a refusal that is not JSON: " + response.body);
    const json& detail = reply.at("detail");
    // The sizes must agree before the loop, which pairs reply entry i with issue i; a refusal with
    // two issues needs exactly two entries in the same order.
    FUZZ_REQUIRE(detail.is_array() && detail.size() == error.issues().size(), response.body);
    for (std::size_t i = 0; i < detail.size(); ++i) {
        const ValidationIssue& issue = error.issues()[i];
        FUZZ_REQUIRE(detail[i].at("type") == issue.type && detail[i].at("msg") == issue.msg, response.body);
        // The location is compared as a JSON value, so the types of its parts count as well as
        // their text, and it may not be empty.
        FUZZ_REQUIRE(detail[i].at("loc") == json(issue.loc) && !issue.loc.empty(), response.body);
    }
}

// What a body must be to be taken: a JSON object whose member `field` is one of the names.
template <class FromName>
bool acceptable(const std::string& body, const char* field, FromName from_name)
{
    // Decides with the JSON library alone whether a body should be taken, so that the parser under
    // test is judged by a second, separate reading.
    const json document = json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return false;
    const auto member = document.find(field);
    // The order of the tests matters: the member must exist and be a string before its text is
    // read. A name that from_name does not know makes the body unacceptable.
    return member != document.end() && member->is_string() && from_name(member->get<std::string>()).has_value();
}

// Checks the parser in both directions: a refused body must fail acceptable() and a taken one must
// pass it. A taken mode is then written and parsed again, and must come back as the same mode.
void mode_body(const std::string& body)
{
    const auto from_name = [](const std::string& name) { return enum_from_name<WatchdogOperatingMode>(name); };
    OperatingMode mode;
    try {
        mode = parse_operating_mode(body);
    } catch (const RequestValidationError& error) {
        FUZZ_REQUIRE(!acceptable(body, "mode", from_name), "a valid body refused: " + body);
        require_readable_refusal(error, body);
        return;
    }
    FUZZ_REQUIRE(acceptable(body, "mode", from_name), "an invalid body taken: " + body);
    const std::string written = to_json(mode);
    FUZZ_REQUIRE_JSON(written, nlohmann::ordered_json({{"mode", std::string(enum_name(mode.mode))}}));
    FUZZ_REQUIRE(parse_operating_mode(written).mode == mode.mode, written);
}

// Follows the same steps as mode_body, but the accepted texts are those known to
// rotation_from_value instead of the enum's names.
void rotation_body(const std::string& body)
{
    const auto from_name = [](const std::string& name) { return rotation_from_value(name); };
    RotationRequest request;
    try {
        request = parse_rotation_request(body);
    } catch (const RequestValidationError& error) {
        FUZZ_REQUIRE(!acceptable(body, "rotation", from_name), "a valid body refused: " + body);
        require_readable_refusal(error, body);
        return;
    }
    FUZZ_REQUIRE(acceptable(body, "rotation", from_name), "an invalid body taken: " + body);
    const std::string written = to_json(request);
    FUZZ_REQUIRE_JSON(written, nlohmann::ordered_json({{"rotation", std::string(rotation_value(request.rotation))}}));
    FUZZ_REQUIRE(parse_rotation_request(written).rotation == request.rotation, written);
}

void timestamp_query(const std::string& query)
{
    // The text of the parameter is fetched separately and serves as the reference for both
    // outcomes below.
    const std::optional<std::string> text = query_value(query, "from_timestamp");
    std::optional<std::int64_t> from;
    try {
        from = integer_query_parameter(query, "from_timestamp");
    } catch (const RequestValidationError& error) {
        // Only a parameter that is present can be refused; a missing one has to give an empty
        // result without an exception.
        FUZZ_REQUIRE(text.has_value(), query);
        require_readable_refusal(error, query);
        // The refused text is shown as it was sent, invalid bytes replaced.
        const json input = json::parse(*error.issues().front().input_json, nullptr, false);
        FUZZ_REQUIRE(input.is_string() && input.get<std::string>() == fuzz::as_valid_utf8(*text), query);
        return;
    }
    FUZZ_REQUIRE(from.has_value() == text.has_value(), query);
    if (!from)
        return;
    // An optional sign and decimal digits, clamped to the 64-bit range.
    std::string_view digits(*text);
    // At most one sign is removed, so "--5" leaves "-5" and fails the digit check: such a text
    // should have been refused before this point. A lone sign or an empty text fails as well.
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+'))
        digits.remove_prefix(1);
    FUZZ_REQUIRE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos, *text);
    // Leading zeros are dropped so that lengths can be compared: "-007" becomes "7", and "000",
    // which has no significant digit, becomes "0".
    const auto significant = digits.find_first_not_of('0');
    digits = significant == std::string_view::npos ? std::string_view("0") : digits.substr(significant);
    // The negative range reaches one further than the positive one, so the two limits differ in
    // their last digit.
    const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
    // Comparing digits as text equals comparing numbers only at equal length and without leading
    // zeros. "9223372036854775808" has the same 19 digits as the positive limit but sorts after
    // it, so the largest 64-bit value is expected.
    const bool beyond = digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
    if (beyond) {
        FUZZ_REQUIRE(*from == (negative ? std::numeric_limits<std::int64_t>::min()
                                        : std::numeric_limits<std::int64_t>::max()),
                     *text);
    } else {
        // Zero carries no sign in the expected text, so "-0" must give "0", while "-007" must give
        // "-7".
        const std::string expected = (negative && digits != "0" ? "-" : "") + std::string(digits);
        FUZZ_REQUIRE(std::to_string(*from) == expected, *text + " gave " + std::to_string(*from));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Without a first byte there is no parser to choose, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    // The length is passed along, so NUL bytes inside the body are kept and reach the parser.
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder spreads all byte values over the three parsers: a first byte of 4 gives 1 and
    // so selects the rotation body. Changing the divisor or the cases gives saved inputs another
    // meaning.
    switch (data[0] % 3) {
    case 0:
        mode_body(rest);
        break;
    case 1:
        rotation_body(rest);
        break;
    default:
        timestamp_query(rest);
        break;
    }
    return 0;
}
