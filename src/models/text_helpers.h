#pragma once

#include <string_view>

// The text without leading and trailing white space (blank, tab, line feed, carriage return,
// form feed, vertical tab).
std::string_view trimmed(std::string_view text);

// The value of a hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);
