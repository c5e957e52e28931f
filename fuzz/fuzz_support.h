#pragma once

// Shared by the fuzz targets: properties that abort with a readable reason (the fuzzer then
// keeps the input as a crash), and the JSON form a record is expected to read back as.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/timestamps.h"
#include "models/utf8.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line, const std::string& detail)
{
    std::fprintf(stderr, "\nProperty does not hold at %s:%d: %s\n%s\n", file, line, what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// What the text is when read as UTF-8 with each maximal ill-formed part as U+FFFD, the way every
// writer of the program shows invalid bytes.
inline std::string as_valid_utf8(std::string_view text)
{
    return replace_invalid_utf8(text);
}

inline bool is_valid_utf8(std::string_view text)
{
    return valid_utf8(text);
}

// The parsed form of a number as JSON holds it: null for NaN and the infinities.
inline nlohmann::ordered_json number(double v)
{
    if (!std::isfinite(v))
        return nullptr;
    return v;
}

inline nlohmann::ordered_json text(std::string_view v)
{
    return as_valid_utf8(v);
}

template <class T, class F>
nlohmann::ordered_json optional(const std::optional<T>& v, F form)
{
    if (!v)
        return nullptr;
    return form(*v);
}

// "2024-05-06T07:00:01.123456" for a count of microseconds since the epoch, the fraction left
// out when it is zero; none outside the years 1970 to 9999.
inline std::optional<std::string> iso_text(std::int64_t microseconds_since_epoch)
{
    using namespace std::chrono;
    if (microseconds_since_epoch < 0 || microseconds_since_epoch >= 253'402'300'800'000'000)
        return std::nullopt;
    const sys_time<microseconds> t{microseconds(microseconds_since_epoch)};
    const sys_days day = floor<days>(t);
    const year_month_day date(day);
    const hh_mm_ss<microseconds> time(t - day);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), long(time.hours().count()), long(time.minutes().count()),
                  long(time.seconds().count()));
    std::string out = text;
    if (time.subseconds().count() != 0) {
        std::snprintf(text, sizeof text, ".%06ld", long(time.subseconds().count()));
        out += text;
    }
    return out;
}

// Compares numbers by value, so that 2 written as 2.0 equals the integer 2.
inline bool same(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b)
{
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float())
            return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() != b.is_number_unsigned())
            return a.dump() == b.dump();
        return a == b;
    }
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // Order counts too: records are written field by field in declaration order.
        auto left = a.begin();
        auto right = b.begin();
        for (; left != a.end(); ++left, ++right)
            if (left.key() != right.key() || !same(left.value(), right.value()))
                return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}

// The writer's output of a record reads back as the values the record holds.
inline void require_json_reads_back(const std::string& written, const nlohmann::ordered_json& expected,
                                    const char* file, int line)
{
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(written, nullptr, false);
    if (parsed.is_discarded())
        fail("the JSON writer's output parses", file, line, written);
    if (!same(parsed, expected))
        fail("the JSON writer's output reads back as the record", file, line,
             "written:  " + written + "\nexpected: " + expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace fuzz

#define FUZZ_REQUIRE(condition, detail)                                                                  \
    do {                                                                                                 \
        if (!(condition))                                                                                \
            ::fuzz::fail(#condition, __FILE__, __LINE__, (detail));                                      \
    } while (false)

#define FUZZ_REQUIRE_JSON(written, expected) ::fuzz::require_json_reads_back((written), (expected), __FILE__, __LINE__)
