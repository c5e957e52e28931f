#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One step of a strict UTF-8 decode (no overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Step {
    char32_t code_point; // U+FFFD when not valid
    std::size_t length;  // bytes consumed, at least 1
    bool valid;
};

// Decodes the sequence that starts at `pos` (< text.size()). An invalid sequence consumes its
// longest valid-looking prefix, so each maximal ill-formed subpart becomes one replacement
// character, as the usual incremental decoders do.
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Whether the whole text is strict UTF-8.
bool valid_utf8(std::string_view text);

// Appends the text with each maximal ill-formed subpart replaced by U+FFFD; fast on ASCII.
void append_valid_utf8(std::string& out, std::string_view text);

// The text with each maximal ill-formed subpart replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);
