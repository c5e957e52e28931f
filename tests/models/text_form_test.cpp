/*
 * Pins the one-line text form of records, made of name=value pairs separated by blanks, and the
 * helpers for timestamps, quoted strings and lists that supply its values. Whole records come
 * first, then each helper on its own, then a TextForm chain with many kinds of value. The notation
 * differs from the JSON form: absent values are None, truth values are True and False, and strings
 * are quoted only as far as their content requires.
 */
#include "models/text_form.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/records.h"
#include "test_times.h"

using namespace std::string_literals;

namespace {

TEST(SystemStatsText, CollectedHistory)
{
    const SystemStats stats = collected_stats();
    // The enum and the date stand without quotes, although the date contains a blank; a reader
    // cannot simply split the line at blanks.
    EXPECT_EQ(text_form(stats), "last_shutdown_reason=PROPER_SHUTDOWN total_startups=40 total_uptime=1234.0 "
                                "average_uptime=30.85 power_failures=3 commission_datetime=2022-03-01 09:30:05.250000");
}

TEST(SystemStatsText, EmptyHistory)
{
    EXPECT_EQ(text_form(SystemStats{}), "last_shutdown_reason=UNKNOWN total_startups=0 total_uptime=0.0 "
                                        "average_uptime=0.0 power_failures=0 commission_datetime=None");
}

TEST(SystemStatsText, CommissionTimeAlwaysShowsMicroseconds)
{
    // The JSON form drops a zero fraction, but this one keeps six digits, so the commission time
    // has the same width for every four-digit year.
    EXPECT_EQ(text_timestamp(local_time(2021, 12, 31, 23, 0, 0)), "2021-12-31 23:00:00.000000");
    EXPECT_EQ(text_timestamp(local_time(1969, 12, 31, 23, 59, 59, 7)), "1969-12-31 23:59:59.000007");
}

// The quoted text includes the surrounding quotes, since choosing them is part of what is tested.
struct QuoteCase {
    std::string name;
    std::string input;
    std::string quoted;
};

TEST(QuotedText, PicksTheQuoteAndEscapesNonPrintables)
{
    const std::vector<QuoteCase> cases{
        {"plain", "PLAYER", "'PLAYER'"},
        {"empty", "", "''"},
        {"blank kept", "a b", "'a b'"},
        {"single quote only", "it's", "\"it's\""},
        {"double quote only", "say \"hi\"", "'say \"hi\"'"},
        {"both quotes", "it's \"x\"", "'it\\'s \"x\"'"},
        {"backslash", "C:\\temp", "'C:\\\\temp'"},
        {"backslash in double quotes", "it's\\", "\"it's\\\\\""},
        {"line feed", "a\nb", "'a\\nb'"},
        {"tab and CR", "\t\r", "'\\t\\r'"},
        {"other control", "\x01\x1b"s, "'\\x01\\x1b'"},
        {"nul", "a\0b"s, "'a\\x00b'"},
        {"DEL", "\x7f", "'\\x7f'"},
        {"non-ASCII kept", "Grüße € 日本 😀", "'Grüße € 日本 😀'"},
        {"no-break space", "a\u00a0b", "'a\\xa0b'"},
        {"C1 control", "\u0085", "'\\x85'"},
        {"soft hyphen", "\u00ad", "'\\xad'"},
        {"zero width space", "\u200b", "'\\u200b'"},
        {"line separator", "\u2028", "'\\u2028'"},
        {"byte order mark", "\ufeff", "'\\ufeff'"},
        {"ideographic space", "\u3000", "'\\u3000'"},
        {"tag character", "\U000E0001", "'\\U000e0001'"},
        {"invalid UTF-8", "a\xff" "b", "'a\xEF\xBF\xBD" "b'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoted_text(c.input), c.quoted);
    }
}

TEST(TextList, ArgumentListsAsInProtocolLogLines)
{
    // An absent list, an empty list and a list with one empty string are three different things
    // and must look different.
    EXPECT_EQ(text_list(std::optional<std::vector<std::string>>{}), "None");
    EXPECT_EQ(text_list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(text_list(std::vector<std::string>{""}), "['']");
    EXPECT_EQ(text_list(std::vector<std::string>{"ON"}), "['ON']");
    EXPECT_EQ(text_list(std::optional<std::vector<std::string>>{{"A", "B"}}), "['A', 'B']");
    // Each element chooses its quotes for itself, so both kinds can occur in one list.
    EXPECT_EQ(text_list(std::vector<std::string>{"it's", "x\ny"}), "[\"it's\", 'x\\ny']");
}

// A configuration-like record shows every kind of value the text form knows.
TEST(TextForm, AllValueKinds)
{
    const std::optional<std::string> absent;
    const std::optional<StringMap> env = StringMap{{"LANG", "C"}, {"it's", "a\tb"}};
    const std::optional<std::int64_t> delay = 2;
    // Each field call returns the form so that calls can be chained, and take ends the chain with
    // the text. The program is passed as a string literal, which must come out as quoted text and
    // not as True through the conversion of a pointer to bool.
    const std::string text = TextForm()
                                 .field("name", std::string("player"))
                                 .field("program", "/usr/bin/mpv")
                                 .field("arguments", absent)
                                 .field("env", env)
                                 .field("empty", StringMap{})
                                 .field("respawn_delay", delay)
                                 .field("kill_delay", std::optional<int>{})
                                 .field("autostart", true)
                                 .field("hide", false)
                                 .field("ratio", 0.5)
                                 .field("state", ProcessState::RUNNING)
                                 .field("keys", std::vector<std::string>{"F10"})
                                 .take();
    // Text is quoted inside maps and lists too, while numbers, truth values and enum names are
    // bare. No blank follows the last field.
    EXPECT_EQ(text, "name='player' program='/usr/bin/mpv' arguments=None env={'LANG': 'C', \"it's\": 'a\\tb'} "
                    "empty={} respawn_delay=2 kill_delay=None autostart=True hide=False ratio=0.5 state=RUNNING "
                    "keys=['F10']");
}

} // namespace
