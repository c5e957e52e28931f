#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a command line into words by POSIX shell quoting: words are separated by runs of blanks,
// tabs, CR and LF; outside quotes a backslash makes the next character literal; single quotes
// keep everything; double quotes keep everything but \" and \\; touching pieces form one word and
// an empty pair of quotes gives an empty word. No expansion, no comments.
// Throws RuntimeError naming the fault for an unclosed quote or a backslash at the very end.
std::vector<std::string> split_arguments(std::string_view text);
