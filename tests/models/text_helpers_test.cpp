#include "models/text_helpers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/utf8.h"

namespace {

TEST(TextHelpers, TrimmedDropsWhiteSpaceAtBothEndsOnly)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // Text made only of white space becomes empty, and blanks between words stay as they are.
    const std::vector<Case> cases{
        {"", ""},
        {" \t\r\n\f\v", ""},
        {"x86_64\n", "x86_64"},
        {"\t 16384 kB \r\n", "16384 kB"},
        {"a  b", "a  b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimmed(c.text), c.expected) << c.text;
}

TEST(TextHelpers, HexDigitValueOfEitherCaseAndNothingElse)
{
    for (char c = '0'; c <= '9'; ++c)
        EXPECT_EQ(hex_digit_value(c), c - '0');
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(hex_digit_value(static_cast<char>('a' + i)), 10 + i);
        EXPECT_EQ(hex_digit_value(static_cast<char>('A' + i)), 10 + i);
    }
    // The characters next to the accepted ranges: / and : enclose the digits, @ and ` stand just
    // before the letters, G and g just after F and f. \xFF is negative where char is signed, which
    // would matter to a lookup by index.
    for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xFF'})
        EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
}

// Strict UTF-8: overlong forms, surrogates, code points above U+10FFFF and cut sequences are
// invalid; each maximal ill-formed subpart becomes one U+FFFD.
TEST(Utf8Text, ValidityAndReplacementOfIllFormedParts)
{
    struct Case {
        std::string text;
        bool valid;
        std::string replaced;
    };
    const std::string fffd(REPLACEMENT_CHARACTER);
    // In the last row the E2 is the sixteenth byte and the 82 the seventeenth, so the cut sequence
    // spans two eight-byte words and must still give a single replacement.
    const std::vector<Case> cases{
        {"", true, ""},
        {"plain", true, "plain"},
        {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", true, "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC0\xAF", false, fffd + fffd},                   // overlong
        {"\xED\xA0\x80", false, fffd + fffd + fffd},         // surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"a\xE2\x82", false, "a" + fffd},                   // cut at the end
        {"\xE2\x82x", false, fffd + "x"},                   // cut in the middle
        {"\xFF", false, fffd},
        // Past the eight-byte ASCII runs, on either side of a word boundary.
        {"0123456789abcdef\xC3\xBC" "0123456", true, "0123456789abcdef\xC3\xBC" "0123456"},
        {"01234567\xFF" "89abcdef", false, "01234567" + fffd + "89abcdef"},
        {"0123456789abcde\xE2\x82", false, "0123456789abcde" + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(valid_utf8(c.text), c.valid);
        // Valid text has to come back unchanged.
        EXPECT_EQ(replace_invalid_utf8(c.text), c.replaced);
        // The prefix shows that the function adds to the string and leaves its earlier content
        // alone.
        std::string appended = "kept:";
        append_valid_utf8(appended, c.text);
        EXPECT_EQ(appended, "kept:" + c.replaced);
    }
}

// The ASCII runs are checked in words: one invalid or multi-byte character at every position of
// texts of every length up to a few words, also in the bytes the last word shares with the one
// before it.
TEST(Utf8Text, OneCharacterOutsideAsciiAtEveryPositionOfShortTexts)
{
    const std::string fffd(REPLACEMENT_CHARACTER);
    for (std::size_t size = 1; size <= 40; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            SCOPED_TRACE("size " + std::to_string(size) + ", at " + std::to_string(at));
            std::string invalid(size, 'a');
            invalid[at] = '\xFF';
            std::string expected = invalid;
            expected.replace(at, 1, fffd);
            EXPECT_FALSE(valid_utf8(invalid));
            EXPECT_EQ(replace_invalid_utf8(invalid), expected);

            std::string accented(size, 'a');
            accented.replace(at, 1, "\xC3\xBC");
            EXPECT_TRUE(valid_utf8(accented));
            EXPECT_EQ(replace_invalid_utf8(accented), accented);
        }
        EXPECT_TRUE(valid_utf8(std::string(size, 'a')));
    }
}

} // namespace
