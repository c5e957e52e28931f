/*
 * Small locale-independent helpers for parsers: trimming yields a view into the caller's text, so
 * that text must outlive the result.
 */
#include "models/text_helpers.h"

namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";

} // namespace

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos)
        return {};
    // For " ab " the first kept index is 1 and the last 2, giving length 2.
    return text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
