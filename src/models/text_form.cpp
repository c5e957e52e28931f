/*
 * Writes strings, lists and time stamps in the form used in log lines. quoted_text chooses the
 * quote once, then walks the text one decoded UTF-8 sequence at a time; is_printable bisects the
 * range table, and append_escape writes in hex what that lookup rejects. The list overloads only
 * forward to the text_value template of the header, which comes back to quoted_text for each item.
 */
#include "models/text_form.h"

#include <algorithm>
#include <iterator>
#include <cstdio>

#include "models/utf8.h"

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Characters shown escaped: controls (Cc), format characters (Cf) and separators (Zs, Zl, Zp)
// other than the blank, as of Unicode 15. Sorted, so the lookup can bisect.
constexpr Range NON_PRINTABLE[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool is_printable(char32_t cp)
{
    // The search finds the first range that starts above cp, so only the range before it can
    // contain cp. For U+00AD that is the range 00AD-00AD, hence not printable; U+00B0 gets the
    // same range but lies past its end, hence printable.
    const auto it = std::upper_bound(std::begin(NON_PRINTABLE), std::end(NON_PRINTABLE), cp,
                                     [](char32_t value, const Range& range) { return value < range.first; });
    return it == std::begin(NON_PRINTABLE) || cp > std::prev(it)->last;
}

void append_escape(std::string& out, char32_t cp)
{
    // The longest form, \U with eight digits, takes ten characters and the terminator, which fits
    // in twelve.
    char buffer[12];
    int n = 0;
    if (cp < 0x100)
        n = std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp < 0x10000)
        n = std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
    else
        n = std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
    out.append(buffer, static_cast<std::size_t>(n));
}

} // namespace

std::string quoted_text(std::string_view text)
{
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';

    std::string out(1, quote);
    std::size_t pos = 0;
    while (pos < text.size()) {
        // An invalid step still has a length of at least 1, so the loop moves on whatever the
        // bytes are.
        const Utf8Step step = decode_utf8(text, pos);
        const char32_t cp = step.code_point;
        if (!step.valid)
            out += REPLACEMENT_CHARACTER;
        else if (cp == '\\' || cp == static_cast<char32_t>(quote))
            (out += '\\') += static_cast<char>(cp);
        else if (cp == '\t')
            out += "\\t";
        else if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (!is_printable(cp))
            append_escape(out, cp);
        else
            out.append(text.substr(pos, step.length));
        pos += step.length;
    }
    out += quote;
    return out;
}

std::string text_list(const std::vector<std::string>& items)
{
    return text_value(items);
}

std::string text_list(const std::optional<std::vector<std::string>>& items)
{
    return text_value(items);
}

std::string text_timestamp(LocalTimestamp v)
{
    std::string out = format_timestamp(v);
    // Relies on format_timestamp putting a 'T' between date and time, since the result of find is
    // used as an index unchecked.
    out[out.find('T')] = ' ';
    // A text without a fraction gets one: "09:30:05" becomes "09:30:05.000000".
    if (out.find('.') == std::string::npos)
        out += ".000000";
    return out;
}
