/*
 * Decodes URL text for the router and for query lookups. One helper turns escapes into raw bytes,
 * and its callers differ in what they do with bytes that are not UTF-8: path segments fail, path
 * parameters get them replaced, query parts fall back to the text as sent.
 */
#include "remotes/http/url_decoding.h"

#include "models/text_helpers.h"
#include "models/utf8.h"

namespace {

// The bytes the escapes stand for, whether UTF-8 or not; none for a malformed escape.
std::optional<std::string> percent_decode_bytes(std::string_view raw, bool plus_is_blank)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%') {
            // Both digits must exist: "%2" at the end has size 2, and 0 + 2 >= 2 refuses it before
            // the reads below.
            if (i + 2 >= raw.size())
                return std::nullopt;
            const int high = hex_digit_value(raw[i + 1]);
            const int low = hex_digit_value(raw[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%C3" gives 12 * 16 + 3 = 195, one byte that may be only part of a character.
            out += static_cast<char>(high * 16 + low);
            // The loop's own increment steps over the third character.
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_blank)
{
    auto out = percent_decode_bytes(raw, plus_is_blank);
    // Checked on the whole result, since one character may span several escapes, as in "%C3%A9".
    if (out && !valid_utf8(*out))
        return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> decode_path_segment(std::string_view raw)
{
    return percent_decode(raw, false);
}

std::optional<std::string> decode_path_parameter(std::string_view raw)
{
    const auto bytes = percent_decode_bytes(raw, false);
    if (!bytes)
        return std::nullopt;
    return replace_invalid_utf8(*bytes);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!raw.empty()) {
        const auto end = raw.find('&');
        const std::string_view part = raw.substr(0, end);
        // Advanced before the empty part is skipped, or "a&&b" would loop forever.
        raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
        if (part.empty())
            continue;
        // Splits at the first "=", so "a=b=c" has the value "b=c"; without one the value is empty.
        const auto equals = part.find('=');
        const std::string_view name = part.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
        // Name and value fall back separately: "%zz=a+b" gives "%zz" and "a b".
        pairs.emplace_back(percent_decode(name, true).value_or(std::string(name)),
                           percent_decode(value, true).value_or(std::string(value)));
    }
    return pairs;
}

std::optional<std::string> query_value(std::string_view raw_query, std::string_view name)
{
    std::optional<std::string> found;
    // Runs to the end without stopping at a hit, so "a=1&a=2" gives "2" for "a".
    for (auto& [key, value] : parse_query(raw_query))
        if (key == name)
            found = std::move(value);
    return found;
}
