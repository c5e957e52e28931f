/*
 * Pins the exact text of the JSON layer for floats, strings, timestamps, enums and nested
 * containers. Most tests walk a table of inputs and expected texts, and SCOPED_TRACE names the
 * failing row. The nlohmann parser serves as an independent reader: it shows that the output is
 * valid JSON and, where nothing was replaced, that it gives back the value that went in. Strings
 * are also checked against json_string_length, which has to agree with what to_json really writes.
 */
#include "models/json_writer.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/records.h"
#include "test_times.h"

using namespace std::string_literals;

namespace {

// The text is expected from both format_float and to_json, which holds for finite values only; the
// two differ for NaN and the infinities.
struct FloatCase {
    double value;
    std::string text;
};

TEST(FormatFloat, ShortestDigitsWithPointOrExponent)
{
    // The rows sit on both sides of the layout limits. 0.0001 stays fixed while
    // 9.999999999999999e-05 takes an exponent, and 9999999999999998.0 stays fixed while 1e16
    // becomes 1e+16. A whole number in fixed form ends in .0, and an exponent carries its sign and
    // at least two digits.
    const std::vector<FloatCase> cases{
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {30.85, "30.85"},
        {1234.0, "1234.0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-05, "1e-05"},
        {1.2345e-05, "1.2345e-05"},
        {9.999999999999999e-05, "9.999999999999999e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e20, "1.5e+20"},
        {1e100, "1e+100"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_float(c.value), c.text);
        // The JSON form is the same number, and a JSON reader gets the same double back.
        const std::string json = to_json(c.value);
        EXPECT_EQ(json, c.text);
        const auto parsed = nlohmann::json::parse(json);
        // The parser would read 1234 as an integer, so this fails if a whole number loses its
        // point.
        EXPECT_TRUE(parsed.is_number_float());
        EXPECT_EQ(parsed.get<double>(), c.value);
        // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(parsed.get<double>()), std::signbit(c.value));
    }
}

// Over a wide sweep of magnitudes: the text reads back exactly, and the layout follows the rule.
TEST(FormatFloat, RoundTripsAndUsesExponentOnlyOutsideTheFixedRange)
{
    std::vector<double> values;
    // The low end reaches into the subnormal numbers. At the high end 3.33e308 and 9.88e308
    // overflow to infinity, which the isfinite test below drops.
    for (int e = -320; e <= 308; ++e) {
        for (double m : {1.0, 1.5, 3.3333333333333335, 9.87654321}) {
            const double v = m * std::pow(10.0, e);
            if (std::isfinite(v) && v != 0.0) {
                values.push_back(v);
                // The neighbour towards zero often needs more digits than the round value, and it
                // lands just below the limits: next to 1e16 it is 9999999999999998.0, which must
                // still be in fixed form.
                values.push_back(std::nextafter(v, 0.0));
                values.push_back(-v);
            }
        }
    }
    values.push_back(std::numeric_limits<double>::denorm_min());
    values.push_back(std::numeric_limits<double>::min());
    values.push_back(std::numeric_limits<double>::max());

    for (double v : values) {
        const std::string text = format_float(v);
        SCOPED_TRACE(text);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v);
        const double magnitude = std::fabs(v);
        // States the layout rule apart from the formatter. It uses the magnitude, so a negative
        // number follows the same limits as its positive twin.
        const bool exponent = magnitude < 1e-4 || magnitude >= 1e16;
        EXPECT_EQ(text.find('e') != std::string::npos, exponent);
        if (!exponent) {
            const auto point = text.find('.');
            ASSERT_NE(point, std::string::npos);
            // At least one digit must follow the point; a text ending in the point would fail
            // here.
            EXPECT_LT(point + 1, text.size());
        }
    }
}

TEST(FormatFloat, NonFiniteValuesAreNullInJson)
{
    // JSON has no notation for NaN or infinity, so to_json writes null, while format_float keeps a
    // readable name for uses outside JSON.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_json(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(to_json(inf), "null");
    EXPECT_EQ(to_json(-inf), "null");
    EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(format_float(inf), "inf");
    EXPECT_EQ(format_float(-inf), "-inf");
}

// The name identifies the row in a failure message, since inputs with control or invalid bytes
// would be hard to read there.
struct StringCase {
    std::string name;
    std::string input;
    std::string json;
};

TEST(JsonString, EscapesQuoteBackslashAndControlCharactersOnly)
{
    const std::vector<StringCase> cases{
        {"plain", "player", R"("player")"},
        {"empty", "", R"("")"},
        {"quote", R"(say "hi")", R"("say \"hi\"")"},
        {"backslash", R"(C:\temp\)", R"("C:\\temp\\")"},
        {"line feed", "a\nb", R"("a\nb")"},
        {"named controls", "\r\t\b\f", R"("\r\t\b\f")"},
        {"other controls", "\x01\x1f"s, R"("\u0001\u001f")"},
        {"nul", "a\0b"s, R"("a\u0000b")"},
        {"del stays raw", "a\x7f" "b", "\"a\x7f" "b\""},
        {"slash stays raw", "a/b", R"("a/b")"},
        {"non-ASCII raw", "Grüße € 😀 日本", "\"Grüße € 😀 日本\""},
        {"line separator raw", "a\u2028b", "\"a\u2028b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json = to_json(c.input);
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), c.input);
        EXPECT_EQ(json_string_length(c.input), json.size());
    }
}

TEST(JsonString, InvalidUtf8BecomesReplacementCharacters)
{
    const std::string R = "\xEF\xBF\xBD";
    // A cut but so far correct sequence such as E2 82 gives one replacement. C0 can never begin a
    // character, so C0 AF gives two, and A0 is not allowed after ED, so the surrogate ED A0 80
    // gives three.
    const std::vector<StringCase> cases{
        {"lone continuation byte", "a\x80z", "\"a" + R + "z\""},
        {"truncated sequence before ASCII", "\xE2\x82\nX", "\"" + R + "\\nX\""},
        {"truncated at the end", "ok\xF0\x9F\x98", "\"ok" + R + "\""},
        {"overlong", "\xC0\xAF", "\"" + R + R + "\""},
        {"surrogate", "\xED\xA0\x80", "\"" + R + R + R + "\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + R + R + R + R + "\""},
        {"invalid lead", "\xFF\xFE", "\"" + R + R + "\""},
        {"valid around invalid", "é\xC3(ü", "\"é" + R + "(ü\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json = to_json(c.input);
        EXPECT_EQ(json, c.json);
        // The input cannot be read back because its bad bytes are gone. The parser rejects
        // ill-formed UTF-8, so acceptance shows that none of it got through.
        EXPECT_TRUE(nlohmann::json::accept(json));
        EXPECT_EQ(json_string_length(c.input), json.size());
    }
}

TEST(JsonTimestamp, UtcWithMicrosecondsOrWholeSeconds)
{
    // The fraction is left out when it is zero and otherwise has six digits, so 1 microsecond is
    // .000001. Negative times round down to the second: -1'500'000 microseconds is -2 seconds plus
    // 500000, which gives 23:59:58.500000.
    const std::vector<std::pair<UtcTimestamp, std::string>> cases{
        {utc_time(2024, 5, 6, 11, 45, 12, 345678), "2024-05-06T11:45:12.345678Z"},
        {utc_time(2024, 5, 6, 7, 0, 1), "2024-05-06T07:00:01Z"},
        {utc_time(2024, 5, 6, 7, 0, 1, 1), "2024-05-06T07:00:01.000001Z"},
        {utc_time(2024, 2, 29, 23, 59, 59, 999999), "2024-02-29T23:59:59.999999Z"},
        {UtcTimestamp{}, "1970-01-01T00:00:00Z"},
        // before 1970: the fraction counts forward from the second, the day is the previous one
        {UtcTimestamp{std::chrono::microseconds{-1}}, "1969-12-31T23:59:59.999999Z"},
        {UtcTimestamp{std::chrono::microseconds{-1'500'000}}, "1969-12-31T23:59:58.500000Z"},
        {utc_time(1900, 1, 1, 0, 0, 0), "1900-01-01T00:00:00Z"},
        {utc_time(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999Z"},
        // the ends of the range: years beyond what the calendar types hold, and no overflow
        {UtcTimestamp{std::chrono::microseconds{std::numeric_limits<std::int64_t>::max()}},
         "294247-01-10T04:00:54.775807Z"},
        {UtcTimestamp{std::chrono::microseconds{std::numeric_limits<std::int64_t>::min()}},
         "-290308-12-21T19:59:05.224192Z"},
    };
    for (const auto& [time, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_timestamp(time), text);
        EXPECT_EQ(to_json(time), "\"" + text + "\"");
    }
}

TEST(JsonTimestamp, LocalHasNoZone)
{
    // Local time follows the same fraction rule as UTC but has no Z, as its offset is not known.
    EXPECT_EQ(to_json(local_time(2022, 3, 1, 9, 30, 5, 250000)), R"("2022-03-01T09:30:05.250000")");
    EXPECT_EQ(to_json(local_time(2022, 3, 1, 9, 30, 5)), R"("2022-03-01T09:30:05")");
    EXPECT_EQ(format_timestamp(LocalTimestamp{std::chrono::microseconds{-1}}), "1969-12-31T23:59:59.999999");
}

TEST(JsonWriter, NestedContainersAreCompactWithCommasBetweenMembers)
{
    JsonWriter out;
    out.begin_object();
    out.key("list");
    out.begin_array();
    // The caller never writes a comma; the writer has to place one between members, also after a
    // nested container has been closed.
    out.value(1);
    out.begin_object();
    // An empty optional still writes its key, with null as the value, instead of dropping the
    // member.
    out.field("b", std::optional<std::string>{});
    out.end_object();
    out.begin_array();
    out.end_array();
    // Needs the full 64-bit integer path; the number must appear digit for digit and not in an
    // exponent form.
    out.value(std::int64_t{-9'000'000'000'000'000'000});
    out.end_array();
    out.key("empty");
    out.begin_object();
    out.end_object();
    out.field("flag", false);
    out.key("raw");
    // Raw text is inserted unchanged but counts as the value of the pending key, so the next field
    // still gets its comma.
    out.raw(R"({"x":[1,2]})");
    // Keys are escaped like string values, and empty elements of a list become null.
    out.field("k\"ey", std::vector<std::optional<std::int64_t>>{std::nullopt, 7});
    // The map keeps the order given: z comes before a in the output.
    out.field("map", StringMap{{"z", "1"}, {"a", "2"}});
    out.end_object();
    EXPECT_EQ(out.str(), R"({"list":[1,{"b":null},[],-9000000000000000000],"empty":{},"flag":false,)"
                         R"("raw":{"x":[1,2]},"k\"ey":[null,7],"map":{"z":"1","a":"2"}})");
    EXPECT_TRUE(nlohmann::json::accept(out.str()));
}

TEST(JsonWriter, EnumMembersAreWrittenByName)
{
    // The name is written as a quoted string, both for a single value and for elements of a list.
    EXPECT_EQ(to_json(ProcessState::MAINTENANCE), R"("MAINTENANCE")");
    EXPECT_EQ(to_json(std::vector<SystemState>{SystemState::INIT, SystemState::SHUTTING_DOWN}),
              R"(["INIT","SHUTTING_DOWN"])");
}

} // namespace
