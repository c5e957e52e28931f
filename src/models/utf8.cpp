/*
 * Checks and repairs UTF-8 text. decode_utf8 judges one sequence at a time, and its step length
 * tells callers where to go on, after an invalid sequence too. The whole-text functions skip runs
 * of ASCII with ascii_prefix_length and decode only what lies between them.
 */
#include "models/utf8.h"

#include <cstdint>
#include <cstring>

Utf8Step decode_utf8(std::string_view text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t length = 0;
    unsigned char low = 0x80; // allowed range of the second byte
    unsigned char high = 0xBF;
    char32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        // Continuation bytes, C0 and C1 (overlong forms only) and F5 upwards cannot start a
        // sequence, so one byte is consumed.
        return {U'\uFFFD', 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        // The length is what matched so far, without the offending byte: E2 82 41 consumes two
        // bytes, and 41 is then read as a letter of its own.
        if (pos + i >= text.size())
            return {U'\uFFFD', i, false};
        const unsigned char next = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi)
            return {U'\uFFFD', i, false};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {code_point, length, true};
}

namespace {

// The length of the leading run of ASCII bytes, sixteen at a time; the last few bytes are
// checked as the word that ends the text, which may overlap bytes already seen.
std::size_t ascii_prefix_length(std::string_view text)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    const char* data = text.data();
    const std::size_t size = text.size();
    const auto high = [data](std::size_t at) {
        std::uint64_t word;
        // memcpy permits reads at unaligned positions, and byte order is irrelevant because only
        // the presence of a high bit is tested.
        std::memcpy(&word, data + at, 8);
        return word & high_bits;
    };
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16)
        if (high(i) | high(i + 8))
            break;
    if (i + 16 > size) {
        if (i + 8 <= size && !high(i))
            i += 8;
        // Everything before i is known to be ASCII, so the overlap is harmless: with 21 bytes and
        // i at 16, the word at 13 covers the last five.
        if (size - i < 8 && size >= 8 && !high(size - 8))
            return size;
    }
    // Finds the exact first non-ASCII byte within a block that failed, and handles texts shorter
    // than eight bytes.
    while (i < size && static_cast<unsigned char>(data[i]) < 0x80)
        ++i;
    return i;
}

} // namespace

bool valid_utf8(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos += ascii_prefix_length(text.substr(pos));
        if (pos == text.size())
            break;
        const Utf8Step step = decode_utf8(text, pos);
        if (!step.valid)
            return false;
        pos += step.length;
    }
    return true;
}

void append_valid_utf8(std::string& out, std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t ascii = ascii_prefix_length(text.substr(pos));
        out.append(text.substr(pos, ascii));
        pos += ascii;
        // Stays here through neighbouring non-ASCII characters, so the prefix scan isn't started
        // again for each one.
        while (pos < text.size() && static_cast<unsigned char>(text[pos]) >= 0x80) {
            const Utf8Step step = decode_utf8(text, pos);
            if (step.valid)
                out.append(text.substr(pos, step.length));
            else
                out.append(REPLACEMENT_CHARACTER);
            pos += step.length;
        }
    }
}

std::string replace_invalid_utf8(std::string_view text)
{
    std::string out;
    // A first estimate only: one invalid byte grows to three, and the string then reallocates.
    out.reserve(text.size());
    append_valid_utf8(out, text);
    return out;
}
