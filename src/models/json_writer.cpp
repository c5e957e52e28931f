/*
 * Builds compact JSON text by appending to one string. A stack of flags, one per open container,
 * and a flag set between a key and its value decide where commas go: each value writer calls
 * before_value first, and key places its own comma so that the value after it adds none. Begin and
 * end calls must pair up, since each end pops the flag its begin pushed. The free functions for
 * strings, floats and timestamps keep no state, so other writers can use them without a
 * JsonWriter.
 */
#include "models/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "models/utf8.h"

namespace {

// ASCII is handled byte by byte and anything from 0x80 up goes through decode_utf8, whose step is
// at least one byte long, so the loop always advances.
void append_escaped(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            const Utf8Step step = decode_utf8(text, pos);
            if (step.valid)
                out.append(text.substr(pos, step.length));
            else
                out += REPLACEMENT_CHARACTER;
            pos += step.length;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0x0F];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++pos;
    }
    out += '"';
}

std::size_t escaped_length(std::string_view text)
{
    std::size_t length = 2;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            const Utf8Step step = decode_utf8(text, pos);
            length += step.valid ? step.length : std::string_view(REPLACEMENT_CHARACTER).size();
            pos += step.length;
            continue;
        }
        switch (c) {
        case '"':
        case '\\':
        case '\n':
        case '\r':
        case '\t':
        case '\b':
        case '\f': length += 2; break;
        default: length += c < 0x20 ? 6 : 1;
        }
        ++pos;
    }
    return length;
}

// The civil date of a day count since 1970-01-01, in 64-bit arithmetic: the library's calendar
// types hold years up to 32767 only, and every microsecond count has a date.
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Works in 400-year eras of 146097 days, with years that start on 1 March so that the leap day
// comes last. Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day of year 306,
// shifted month 10, which gives 1970-01-01.
CivilDate civil_from_days(std::int64_t days)
{
    days += 719468;
    // Division truncates towards zero, so negative counts are moved down first: -1 gives era -1,
    // and day_of_era stays within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    // Taking out the leap days already passed lets a plain division by 365 work; the era's last
    // day, 146096, gives 145999 / 365 = 399, not 400.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0, and five of them span 153 days: day 31 gives month 1 and day
    // 1, which is 1 April.
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // January and February close the March-based year, so they belong to the next civil year.
    return {year_of_era + era * 400 + (month <= 2), month, day};
}

template <class Clock>
std::string format_time_point(std::chrono::time_point<Clock, std::chrono::microseconds> v, bool utc)
{
    using namespace std::chrono;
    // Floor, not truncation: a time before 1970 still belongs to the day it falls on. Counted
    // by hand, as converting whole days back to microseconds overflows near the range's ends.
    constexpr std::int64_t MICROSECONDS_PER_DAY = 86'400'000'000;
    const std::int64_t count = v.time_since_epoch().count();
    std::int64_t day_count = count / MICROSECONDS_PER_DAY;
    std::int64_t rest = count % MICROSECONDS_PER_DAY;
    // A count of -1 leaves rest -1 on day 0, which becomes the last microsecond of day -1:
    // 1969-12-31T23:59:59.999999.
    if (rest < 0) {
        rest += MICROSECONDS_PER_DAY;
        --day_count;
    }
    const CivilDate date = civil_from_days(day_count);
    const hh_mm_ss<microseconds> time{microseconds(rest)};
    const std::int64_t y = date.year;

    char buffer[64];
    // The sign is printed apart from the year so that the zero padding applies to the digits
    // alone: year -5 gives -0005.
    int n = std::snprintf(buffer, sizeof buffer, "%s%04lld-%02u-%02uT%02d:%02d:%02d", y < 0 ? "-" : "",
                          static_cast<long long>(y < 0 ? -y : y), date.month, date.day,
                          static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                          static_cast<int>(time.seconds().count()));
    std::string out(buffer, static_cast<std::size_t>(n));
    if (const auto micros = time.subseconds().count(); micros != 0) {
        n = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (utc)
        out += 'Z';
    return out;
}

} // namespace

// A value after a key only clears the flag, as key has already dealt with the comma. With no
// container open, at the top level, nothing is separated.
void JsonWriter::before_value()
{
    if (_after_key) {
        _after_key = false;
        return;
    }
    if (!_has_member.empty()) {
        if (_has_member.back())
            _out += ',';
        _has_member.back() = true;
    }
}

void JsonWriter::begin_object()
{
    // Must run before the push, because the comma belongs to the enclosing container and not to
    // the new one.
    before_value();
    _out += '{';
    _has_member.push_back(false);
}

void JsonWriter::end_object()
{
    // Uncovers the parent's flag, already true from when this object began, so the parent's next
    // member gets its comma.
    _has_member.pop_back();
    _out += '}';
}

void JsonWriter::begin_array()
{
    before_value();
    _out += '[';
    _has_member.push_back(false);
}

void JsonWriter::end_array()
{
    _has_member.pop_back();
    _out += ']';
}

void JsonWriter::key(std::string_view name)
{
    if (!_has_member.empty()) {
        if (_has_member.back())
            _out += ',';
        _has_member.back() = true;
    }
    append_escaped(_out, name);
    _out += ':';
    _after_key = true;
}

void JsonWriter::null()
{
    before_value();
    _out += "null";
}

void JsonWriter::value(bool v)
{
    before_value();
    _out += v ? "true" : "false";
}

void JsonWriter::value(std::int64_t v)
{
    before_value();
    // The longest 64-bit value, with its sign, takes 20 characters; to_chars adds no terminator,
    // hence the append up to result.ptr.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    _out.append(buffer, result.ptr);
}

void JsonWriter::value(double v)
{
    before_value();
    // JSON has no NaN or infinity
    _out += std::isfinite(v) ? format_float(v) : "null";
}

void JsonWriter::value(std::string_view v)
{
    before_value();
    append_escaped(_out, v);
}

void JsonWriter::value(UtcTimestamp v)
{
    before_value();
    // The timestamp text holds only digits, signs, colons, a point and the letters T and Z, so it
    // needs no escaping.
    _out += '"';
    _out += format_timestamp(v);
    _out += '"';
}

void JsonWriter::value(LocalTimestamp v)
{
    before_value();
    _out += '"';
    _out += format_timestamp(v);
    _out += '"';
}

void JsonWriter::raw(std::string_view json)
{
    before_value();
    _out += json;
}

std::string format_float(double v)
{
    std::string out;
    append_float(out, v);
    return out;
}

void append_float(std::string& out, double v)
{
    if (!std::isfinite(v)) {
        out += std::isnan(v) ? "nan" : v < 0 ? "-inf" : "inf";
        return;
    }

    // signbit also sees the sign of negative zero, which v < 0 would miss, so -0.0 keeps its sign.
    if (std::signbit(v))
        out += '-';
    v = std::fabs(v);
    if (v == 0.0) {
        out += "0.0";
        return;
    }

    // Shortest round-trip digits as d[.ddd]e±XX, then laid out by the rule below.
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const auto e_pos = text.find('e');
    char digit_buffer[24];
    std::size_t count = 0;
    for (char c : text.substr(0, e_pos))
        if (c != '.')
            digit_buffer[count++] = c;
    const std::string_view digits(digit_buffer, count);
    int exponent = 0;
    const std::string_view exp_text = text.substr(e_pos + 1);
    // from_chars accepts a minus but not a plus, so a leading plus is skipped.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

    const auto digit_count = static_cast<int>(count);
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digit_count > 1) {
            out += '.';
            out.append(digits.substr(1));
        }
        char exp_buffer[8];
        const int n = std::snprintf(exp_buffer, sizeof exp_buffer, "e%c%02d", exponent < 0 ? '-' : '+',
                                    std::abs(exponent));
        out.append(exp_buffer, static_cast<std::size_t>(n));
    } else if (exponent < 0) {
        // 0.00123 has digits 123 and exponent -3, so two zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (digit_count <= exponent + 1) {
        // 1200 has digits 12 and exponent 3: two zeros fill the whole part, then .0 marks it as a
        // float.
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - digit_count), '0');
        out += ".0";
    } else {
        // 30.85 has digits 3085 and exponent 1, so two digits stand before the point.
        const auto whole = static_cast<std::size_t>(exponent + 1);
        out.append(digits.substr(0, whole));
        out += '.';
        out.append(digits.substr(whole));
    }
}

std::string format_timestamp(UtcTimestamp v)
{
    return format_time_point(v, true);
}

std::string format_timestamp(LocalTimestamp v)
{
    return format_time_point(v, false);
}

void append_json_string(std::string& out, std::string_view text)
{
    append_escaped(out, text);
}

std::size_t json_string_length(std::string_view text)
{
    return escaped_length(text);
}
