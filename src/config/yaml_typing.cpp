/*
 * Works out the type and value of a YAML scalar from its text. An untagged scalar is tried against
 * one form after another and falls back to string, so it cannot be refused, while a tagged one is
 * held to the named type and may be. Both paths share the same parsers, which return an empty
 * optional when the text does not have their form. Integers gather digits in a magnitude that
 * remembers overflow and get their sign last; floats are checked by hand, then rebuilt as plain
 * decimal text for from_chars.
 */
#include "config/yaml_typing.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "models/text_helpers.h"

namespace config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The match is exact, so a mixed spelling such as "yEs" gives an empty result and a plain scalar
// stays a string.
std::optional<bool> parse_bool(std::string_view text, bool with_single_letters)
{
    static constexpr std::array<std::string_view, 9> yes{"yes", "Yes", "YES", "true", "True",
                                                          "TRUE", "on", "On", "ON"};
    static constexpr std::array<std::string_view, 9> no{"no", "No", "NO", "false", "False",
                                                         "FALSE", "off", "Off", "OFF"};
    for (auto word : yes)
        if (text == word)
            return true;
    for (auto word : no)
        if (text == word)
            return false;
    // YAML 1.1 lists y and n too, but readers leave them plain strings; only an explicit
    // !!bool takes them.
    if (with_single_letters) {
        if (text == "y" || text == "Y")
            return true;
        if (text == "n" || text == "N")
            return false;
    }
    return std::nullopt;
}

bool is_null_text(std::string_view text)
{
    // Empty text counts as null, both for a plain scalar and under an explicit null tag.
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// A magnitude that saturates: `overflow` is set once the value no longer fits 64 bits.
struct Magnitude {
    // Meaningful only while `overflow` is false; after that it keeps the last value that fit, so
    // callers test the flag first.
    std::uint64_t value = 0;
    bool overflow = false;

    void push(unsigned base, unsigned digit)
    {
        std::uint64_t next = 0;
        // `next` may hold a wrapped result, so `value` is replaced only when both steps fit. Once
        // set, the flag stays set and later digits are ignored.
        if (overflow || __builtin_mul_overflow(value, std::uint64_t{base}, &next) ||
            __builtin_add_overflow(next, std::uint64_t{digit}, &next)) {
            overflow = true;
            return;
        }
        value = next;
    }
};

// Empty when the signed result does not fit 64 bits, which still leaves the text an integer in
// form.
std::optional<std::int64_t> apply_sign(const Magnitude& magnitude, bool negative)
{
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude.overflow)
        return std::nullopt;
    if (negative) {
        // The lowest value has a magnitude one above the highest, 9223372036854775808, which
        // cannot be cast to int64 and then negated, so it is returned directly.
        if (magnitude.value == max + 1)
            return std::numeric_limits<std::int64_t>::min();
        if (magnitude.value > max)
            return std::nullopt;
        return -static_cast<std::int64_t>(magnitude.value);
    }
    if (magnitude.value > max)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude.value);
}

// Digits of `base` with '_' allowed among them; at least one digit.
bool read_digits(std::string_view digits, unsigned base, Magnitude& out)
{
    bool any = false;
    for (char c : digits) {
        // Underscores are skipped wherever they stand: "1__000_" reads as 1000. Text made only of
        // them leaves `any` false and is refused.
        if (c == '_')
            continue;
        const int d = hex_digit_value(c);
        if (d < 0 || d >= static_cast<int>(base))
            return false;
        // Overflow does not end the scan, because the remaining characters must still be checked
        // to tell a number that is too large from text that is no number.
        out.push(base, static_cast<unsigned>(d));
        any = true;
    }
    return any;
}

// The parts after the first of a base-60 number: ":" then one or two digits, the value below 60.
bool read_base60_tail(std::string_view tail, Magnitude& out)
{
    if (tail.empty())
        return false;
    while (!tail.empty()) {
        if (tail[0] != ':')
            return false;
        tail.remove_prefix(1);
        std::size_t n = 0;
        while (n < tail.size() && n < 2 && is_digit(tail[n]))
            ++n;
        // Refuses a colon with no digit after it, and a third digit or other character where the
        // next colon should be, as in "1:234".
        if (n == 0 || (n < tail.size() && tail[n] != ':'))
            return false;
        const unsigned part = n == 1 ? unsigned(tail[0] - '0') : unsigned((tail[0] - '0') * 10 + (tail[1] - '0'));
        if (part >= 60)
            return false;
        // Each part shifts the total by 60: "1:30:05" starts at 1, becomes 90, then 5405.
        out.push(60, part);
        tail.remove_prefix(n);
    }
    return true;
}

// Tells two outcomes apart: parse_int returns no IntForm when the text is not an integer, and an
// IntForm with an empty value when it is one that is too large.
struct IntForm {
    std::optional<std::int64_t> value; // empty: does not fit 64 bits
};

// YAML 1.1 int: [-+]? then 0b binary, 0x hex, 0 octal, decimal, or base 60 with colons.
std::optional<IntForm> parse_int(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A digit must follow the sign, so "_1" and "-" are no integers. The check also makes text[0]
    // valid for the branches below.
    if (text.empty() || !is_digit(text[0]))
        return std::nullopt;
    Magnitude magnitude;
    // The prefix picks the base, and a bare "0b" or "0x" fails for lack of digits. Any other
    // leading zero means octal: "010" is 8, while "08" is no integer and stays a string when
    // plain.
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'b') {
        if (!read_digits(text.substr(2), 2, magnitude))
            return std::nullopt;
    } else if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
        if (!read_digits(text.substr(2), 16, magnitude))
            return std::nullopt;
    } else if (text[0] == '0') {
        // "0" alone is decimal; "0_" and "0_7" are octal like "07".
        if (text.size() > 1 && !read_digits(text.substr(1), 8, magnitude) &&
            text.substr(1).find_first_not_of('_') != std::string_view::npos)
            return std::nullopt;
    } else {
        // Without a colon, substr(0, npos) takes the whole text. With one, the tail keeps its
        // colon because read_base60_tail expects it first.
        const auto colon = text.find(':');
        if (!read_digits(text.substr(0, colon), 10, magnitude))
            return std::nullopt;
        if (colon != std::string_view::npos && !read_base60_tail(text.substr(colon), magnitude))
            return std::nullopt;
    }
    return IntForm{apply_sign(magnitude, negative)};
}

// Decimal digits and '_' only, possibly none.
bool digits_or_underscores(std::string_view text)
{
    for (char c : text)
        if (!is_digit(c) && c != '_')
            return false;
    return true;
}

bool has_digit(std::string_view text)
{
    for (char c : text)
        if (is_digit(c))
            return true;
    return false;
}

// Reads a decimal float without '_' and without a leading '+'; values beyond the double range
// become infinite or zero as in other readers.
double decimal_to_double(const std::string& text)
{
    double value = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    const bool negative = !text.empty() && text[0] == '-';
    // from_chars accepts a leading '-' but not '+', which is why callers drop the plus sign.
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // A range error leaves `value` unchanged and does not tell which end was passed, so the sign
    // of the exponent decides: "1.0e-999" gives zero and "1.0e+999" infinity.
    if (ec == std::errc::result_out_of_range) {
        const auto e = text.find_first_of("eE");
        const bool tiny = e != std::string::npos && e + 1 < text.size() && text[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -value : value;
    }
    (void)ptr;
    return value;
}

// Needed before from_chars, which would stop at the first underscore and return only the digits
// before it.
std::string without_underscores(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '_')
            out += c;
    return out;
}

// YAML 1.1 float: a decimal point is needed; exponents carry a sign; base 60 with a fraction;
// .inf, -.inf, .nan in three spellings.
std::optional<double> parse_float(std::string_view text)
{
    // Each spelling matches bare or after one sign. The bare form starts with a point, so testing
    // text[0] for '-' is enough to choose the sign.
    for (auto word : {".inf", ".Inf", ".INF"}) {
        const std::string_view w(word);
        if (text == w || (text.size() == w.size() + 1 && (text[0] == '+' || text[0] == '-') && text.substr(1) == w))
            return text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity();
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN")
        return std::numeric_limits<double>::quiet_NaN();

    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // The point is what sets a float apart here: "1e+3" has none and is refused.
    const auto point = body.find('.');
    if (point == std::string_view::npos)
        return std::nullopt;
    std::string_view whole = body.substr(0, point);
    std::string_view rest = body.substr(point + 1);

    const auto colon = whole.find(':');
    if (colon != std::string_view::npos) {
        // Base 60: the first part starts with a digit, the fraction has no exponent.
        Magnitude magnitude;
        // The part before the point follows the base-60 integer rules. The fraction may be empty,
        // so "1:30." is 90.0 and "1:30.5" is 90.5.
        if (!is_digit(whole[0]) || !read_digits(whole.substr(0, colon), 10, magnitude) ||
            !read_base60_tail(whole.substr(colon), magnitude) || !digits_or_underscores(rest))
            return std::nullopt;
        double value = 0.0;
        // A float has a value to stand for too large a magnitude, so it becomes infinity here,
        // where an integer is left without a value.
        if (magnitude.overflow) {
            value = std::numeric_limits<double>::infinity();
        } else {
            value = static_cast<double>(magnitude.value);
            const std::string fraction = without_underscores(rest);
            if (!fraction.empty())
                value += decimal_to_double("0." + fraction);
        }
        return negative ? -value : value;
    }

    std::string_view fraction = rest;
    std::string_view exponent;
    const auto e = rest.find_first_of("eE");
    if (e != std::string_view::npos) {
        fraction = rest.substr(0, e);
        exponent = rest.substr(e + 1);
        // The size test refuses a bare "e" and a sign without digits. "1.5e3" is refused for its
        // missing sign, while "1.5e+3" is 1500.
        if (exponent.size() < 2 || (exponent[0] != '+' && exponent[0] != '-'))
            return std::nullopt;
        for (char c : exponent.substr(1))
            if (!is_digit(c))
                return std::nullopt;
    }
    // The part before the point may be missing, as in ".5", but may not start with an underscore.
    if (!whole.empty() && !is_digit(whole[0]))
        return std::nullopt;
    if (!digits_or_underscores(whole) || !digits_or_underscores(fraction))
        return std::nullopt;
    // Refuses text such as "." that passed the character checks without holding a digit.
    if (!has_digit(whole) && !has_digit(fraction))
        return std::nullopt;
    // Rebuilds the number with a digit on both sides of the point: "-.5" becomes "-0.5" and
    // "1_000." becomes "1000.0".
    std::string number = negative ? "-" : "";
    number += without_underscores(whole);
    if (!has_digit(whole))
        number += '0';
    number += '.';
    number += without_underscores(fraction);
    if (!has_digit(fraction))
        number += '0';
    if (!exponent.empty()) {
        number += 'e';
        number += exponent;
    }
    return decimal_to_double(number);
}

// Consumes between `min` and `max` digits.
bool take_digits(std::string_view& text, std::size_t min, std::size_t max)
{
    std::size_t n = 0;
    while (n < text.size() && n < max && is_digit(text[n]))
        ++n;
    // On failure the text is left as it was; on success only the digits taken are removed.
    if (n < min)
        return false;
    text.remove_prefix(n);
    return true;
}

// Leaves the text alone when `c` is not first, so it serves for optional parts as well as required
// ones.
bool take_char(std::string_view& text, char c)
{
    if (text.empty() || text[0] != c)
        return false;
    text.remove_prefix(1);
    return true;
}

void skip_blanks(std::string_view& text)
{
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t'))
        text.remove_prefix(1);
}

// YAML 1.1 timestamp: a date (yyyy-mm-dd), or a date and a time separated by 't', 'T' or blanks,
// with optional fraction and zone ('Z' or an hour offset).
bool is_timestamp(std::string_view text)
{
    // Digits are consumed from this copy, while `text` keeps the full length for the test of the
    // short form. Only digit counts and separators are checked, not calendar ranges.
    std::string_view t = text;
    if (!take_digits(t, 4, 4) || !take_char(t, '-'))
        return false;
    // Ten characters are too few for a date with a time, so this length can only be a plain date.
    // "2024-1-1" goes on to the long form and fails there for want of a time.
    if (text.size() == 10) {
        // The short form needs two-digit month and day.
        return take_digits(t, 2, 2) && take_char(t, '-') && take_digits(t, 2, 2) && t.empty();
    }
    if (!take_digits(t, 1, 2) || !take_char(t, '-') || !take_digits(t, 1, 2))
        return false;
    if (!t.empty() && (t[0] == 't' || t[0] == 'T')) {
        t.remove_prefix(1);
    } else {
        if (t.empty() || (t[0] != ' ' && t[0] != '\t'))
            return false;
        skip_blanks(t);
    }
    if (!take_digits(t, 1, 2) || !take_char(t, ':') || !take_digits(t, 2, 2) || !take_char(t, ':') ||
        !take_digits(t, 2, 2))
        return false;
    // The result can be ignored: with a minimum of zero the call cannot fail, and "10:00:00."
    // passes without fraction digits.
    if (take_char(t, '.'))
        take_digits(t, 0, std::string_view::npos);
    if (t.empty())
        return true;
    // Blanks may stand before the zone, but blanks with nothing after them are refused below.
    skip_blanks(t);
    if (t == "Z")
        return true;
    if (!take_char(t, '-') && !take_char(t, '+'))
        return false;
    if (!take_digits(t, 1, 2))
        return false;
    // Offset minutes are optional, but a colon must be followed by exactly two digits: "+5" and
    // "+5:30" pass, "+5:3" does not.
    if (take_char(t, ':') && !take_digits(t, 2, 2))
        return false;
    return t.empty();
}

void set_null(YamlNode& node) { node.type = YamlScalarType::Null; }

void set_bool(YamlNode& node, bool value)
{
    node.type = YamlScalarType::Bool;
    node.bool_value = value;
}

// An empty value marks an integer beyond 64 bits; the node is typed Int all the same.
void set_int(YamlNode& node, std::optional<std::int64_t> value)
{
    node.type = YamlScalarType::Int;
    node.int_value = value;
}

void set_float(YamlNode& node, double value)
{
    node.type = YamlScalarType::Float;
    node.float_value = value;
}

} // namespace

// The first form that matches decides the type. The setters write only the type and its value
// field, so node.text keeps the original spelling.
void resolve_plain_scalar(YamlNode& node)
{
    const std::string_view text = node.text;
    if (is_null_text(text))
        return set_null(node);
    if (const auto b = parse_bool(text, false))
        return set_bool(node, *b);
    // Tests whether the text has integer form, not whether it fits, so a number that is too large
    // does not fall through to float or string.
    if (const auto i = parse_int(text))
        return set_int(node, i->value);
    if (const auto f = parse_float(text))
        return set_float(node, *f);
    if (is_timestamp(text)) {
        node.type = YamlScalarType::Timestamp;
        return;
    }
    node.type = YamlScalarType::String;
}

// The node is changed only on success; each false return leaves it as it was.
bool resolve_tagged_scalar(YamlNode& node, std::string_view type_name)
{
    const std::string_view text = node.text;
    if (type_name == "str" || type_name == "merge") {
        node.type = YamlScalarType::String;
        return true;
    }
    if (type_name == "null") {
        if (!is_null_text(text))
            return false;
        set_null(node);
        return true;
    }
    if (type_name == "bool") {
        const auto b = parse_bool(text, true);
        if (!b)
            return false;
        set_bool(node, *b);
        return true;
    }
    if (type_name == "int") {
        const auto i = parse_int(text);
        if (!i)
            return false;
        set_int(node, i->value);
        return true;
    }
    if (type_name == "float") {
        if (const auto f = parse_float(text)) {
            set_float(node, *f);
            return true;
        }
        // An explicit float may be written without a point: !!float 1
        std::string_view digits = text;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
            digits.remove_prefix(1);
        if (digits.empty() || !is_digit(digits[0]) || !digits_or_underscores(digits))
            return false;
        // The sign was cut from `digits`, so it is put back from `text`, which cannot be empty
        // here. "-1_000" becomes "-1000".
        set_float(node, decimal_to_double((text[0] == '-' ? "-" : "") + without_underscores(digits)));
        return true;
    }
    if (type_name == "timestamp") {
        if (!is_timestamp(text))
            return false;
        node.type = YamlScalarType::Timestamp;
        return true;
    }
    // The text is accepted unchecked and stays undecoded in the node.
    if (type_name == "binary") {
        node.type = YamlScalarType::Binary;
        return true;
    }
    return false;
}

} // namespace config
