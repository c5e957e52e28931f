// The Windows layer's pure logic: event times, the shutdown-reason rule, the statistics, the OS
// description, hotkey texts and the paths it builds.
#include "platform/windows/windows_text.h"

#include <gtest/gtest.h>

#include "models/errors.h"
#include "models/text_form.h"

using namespace platform::windows;
using namespace std::chrono;

namespace {

// Adds the parts up as durations, so whatever is left out counts as zero: at(2024, 1, 2) is
// midnight. Nothing checks their range; an hour of 24 would quietly give midnight of the next day.
LocalTimestamp at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0)
{
    return local_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// Cutting two characters turns the seven fraction digits and the Z into six digits, which are
// microseconds: ".1234567Z" becomes ".123456", so 123456. The seventh digit is dropped and never
// rounded, so 23:59:59.9999999 on New Year's Eve stays in the old year.
TEST(EventTime, CutsTheLastTwoCharactersAndParses)
{
    const struct {
        const char* text;
        LocalTimestamp expected;
    } cases[] = {
        {"2024-03-01T09:30:05.1234567Z", at(2024, 3, 1, 9, 30, 5, 123456)},
        {"2023-12-31T23:59:59.9999999Z", at(2023, 12, 31, 23, 59, 59, 999999)},
        {"2020-02-29T00:00:00.0000000Z", at(2020, 2, 29)},
        // Fewer digits: the cut takes a digit and the zone letter, as the rule says.
        {"2024-03-01T09:30:05.500Z", at(2024, 3, 1, 9, 30, 5, 500000)},
        {"2024-03-01T09:30:05Zx", at(2024, 3, 1, 9, 30, 5)},
        {"2024-03-01 09:30xx", at(2024, 3, 1, 9, 30)},
        {"2024-03-01xx", at(2024, 3, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_event_time(c.text), c.expected);
    }
}

// The texts are judged after the cut. An offset leaves "+01:" behind, eight digits leave seven
// where six is the most, and ".Zx" leaves a point with no digit after it. Calendar and clock are
// checked too: 29 February 2023 and hour 24 are refused.
TEST(EventTime, RefusesWhatIsNoDateAndTimeNamingTheText)
{
    for (const char* text : {"", "Z", "garbage!!", "2024-13-01T00:00:00.0000000Z", "2023-02-29T00:00:00.0000000Z",
                             "2024-03-01T24:00:00.0000000Z", "2024-03-01T09:30:05.1234567+01:00",
                             "2024-03-01T09:30:05.12345678Z", "2024-3-01T09:30:05.1234567Z",
                             "2024-03-01X09:30:05.1234567Z", "2024-03-01T09:30:05.Zx", "2024-03-01T09:30:05.1x5Zx"}) {
        SCOPED_TRACE(text);
        try {
            parse_event_time(text);
            // Records a failure without leaving the loop, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& error) {
            // The message must quote the text as it was passed in, before the cut; for the empty
            // text that means a bare pair of quotes.
            EXPECT_NE(std::string(error.what()).find(std::string("'") + text + "'"), std::string::npos)
                << error.what();
        }
    }
}

// Only the attribute of the TimeCreated element counts, in either kind of quotes. A SystemTime on
// another element, or a value whose closing quote is missing, gives no result rather than a wrong
// time.
TEST(EventXml, FindsTheSystemTimeOfTimeCreated)
{
    const std::string xml =
        "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
        "<Provider Name='EventLog'/><EventID Qualifiers='32768'>6005</EventID>"
        "<TimeCreated SystemTime='2024-03-01T09:30:05.1234567Z'/><EventRecordID>7</EventRecordID>"
        "</System></Event>";
    EXPECT_EQ(system_time_of_event(xml), "2024-03-01T09:30:05.1234567Z");
    EXPECT_EQ(system_time_of_event("<TimeCreated SystemTime=\"2024-01-01T00:00:00.0000000Z\"></TimeCreated>"),
              "2024-01-01T00:00:00.0000000Z");
    EXPECT_EQ(system_time_of_event("<Event><System></System></Event>"), std::nullopt);
    EXPECT_EQ(system_time_of_event("<TimeCreated/><Other SystemTime='x'/>"), std::nullopt);
    EXPECT_EQ(system_time_of_event("<TimeCreated SystemTime='unterminated"), std::nullopt);
}

// Only the newest entry of each list matters, wherever it stands: {t3, t1} against {t2} compares
// t3 with t2. With either list empty there is nothing to compare and the answer is UNKNOWN; equal
// times count as a proper shutdown.
TEST(ShutdownReason, NewestPowerFailureAgainstNewestShutdown)
{
    const auto t1 = at(2024, 1, 1), t2 = at(2024, 1, 2), t3 = at(2024, 1, 3);
    const struct {
        const char* name;
        std::vector<LocalTimestamp> failures, shutdowns;
        ShutdownReason expected;
    } cases[] = {
        {"no events", {}, {}, ShutdownReason::UNKNOWN},
        {"shutdowns only", {}, {t1, t2}, ShutdownReason::UNKNOWN},
        {"power failures only", {t1, t2}, {}, ShutdownReason::UNKNOWN},
        {"failure last", {t1, t3}, {t2}, ShutdownReason::POWER_FAILURE},
        {"shutdown last", {t1, t2}, {t3}, ShutdownReason::PROPER_SHUTDOWN},
        {"equal times", {t2}, {t1, t2}, ShutdownReason::PROPER_SHUTDOWN},
        {"newest is not the last listed", {t3, t1}, {t2}, ShutdownReason::POWER_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(last_shutdown_reason(c.failures, c.shutdowns), c.expected);
    }
}

// The lists are startups, shutdowns and power failures, in that order. The newest failure, 3
// January, is later than the only shutdown, 2 January, which makes the reason a power failure.
// Both uptime figures stay 0.0.
TEST(SystemStatsFromEvents, CountsAndTakesTheOldestStartup)
{
    const auto stats = stats_from_events({at(2021, 5, 4, 8), at(2022, 1, 1), at(2024, 1, 1)}, {at(2024, 1, 2)},
                                         {at(2022, 1, 1), at(2024, 1, 3)});
    EXPECT_EQ(stats.total_startups, 3);
    EXPECT_EQ(stats.power_failures, 2);
    EXPECT_EQ(stats.total_uptime, 0.0);
    EXPECT_EQ(stats.average_uptime, 0.0);
    EXPECT_EQ(stats.last_shutdown_reason, ShutdownReason::POWER_FAILURE);
    ASSERT_TRUE(stats.commission_datetime);
    EXPECT_EQ(text_timestamp(*stats.commission_datetime), "2021-05-04 08:00:00.000000");

    // Without a startup there is no oldest one, so the commission date is absent rather than some
    // default date.
    const auto empty = stats_from_events({}, {at(2024, 1, 2)}, {});
    EXPECT_EQ(empty.total_startups, 0);
    EXPECT_FALSE(empty.commission_datetime);
    EXPECT_EQ(empty.last_shutdown_reason, ShutdownReason::UNKNOWN);
}

// The filter selects by number alone; provider and level take no part in it.
TEST(EventQuery, NamesTheEventId)
{
    EXPECT_EQ(event_query(EVENT_STARTUP), "Event/System[EventID=6005]");
    EXPECT_EQ(event_query(EVENT_SHUTDOWN), "Event/System[EventID=6006]");
    EXPECT_EQ(event_query(EVENT_POWER_FAILURE), "Event/System[EventID=41]");
}

// Versions 10 and 11 both report 10.0, so the build number tells them apart: 19045 is named 10,
// 22631 is named 11. A pair without a name of its own, such as 12.4, is shown by its numbers.
TEST(OsDescription, ReleaseVersionAndServicePack)
{
    const struct {
        unsigned major, minor, build, sp;
        const char* expected;
    } cases[] = {
        {10, 0, 19045, 0, "Windows-10-10.0.19045-SP0"},
        {10, 0, 22631, 0, "Windows-11-10.0.22631-SP0"},
        {6, 1, 7601, 1, "Windows-7-6.1.7601-SP1"},
        {6, 3, 9600, 0, "Windows-8.1-6.3.9600-SP0"},
        {6, 2, 9200, 0, "Windows-8-6.2.9200-SP0"},
        {12, 4, 1, 0, "Windows-12.4-12.4.1-SP0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os_description(c.major, c.minor, c.build, c.sp), c.expected);
}

// Function keys count up from 0x70, so F24 is 0x70 + 23 = 0x87, and KP_7 is 0x60 + 7. Modifiers
// are read in either case and have synonyms (Ctrl and Control, Win and Super); a single letter
// becomes its upper-case key code.
TEST(HotkeyText, KeyNamesAndModifiers)
{
    const struct {
        const char* text;
        Hotkey expected;
    } cases[] = {
        {"F10", {0, 0x79}},
        {"F11", {0, 0x7A}},
        {"F12", {0, 0x7B}},
        {"F1", {0, 0x70}},
        {"F24", {0, 0x87}},
        {"Escape", {0, 0x1B}},
        {"Pause", {0, 0x13}},
        {"Next", {0, 0x22}},
        {"KP_7", {0, 0x67}},
        {"a", {0, 'A'}},
        {"Q", {0, 'Q'}},
        {"5", {0, '5'}},
        {"Ctrl+F10", {MOD_CONTROL_FLAG, 0x79}},
        {"ctrl+alt+Delete", {MOD_CONTROL_FLAG | MOD_ALT_FLAG, 0x2E}},
        {"Shift+Win+q", {MOD_SHIFT_FLAG | MOD_WIN_FLAG, 'Q'}},
        {"Control+Super+F12", {MOD_CONTROL_FLAG | MOD_WIN_FLAG, 0x7B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto hotkey = parse_hotkey(c.text);
        // The value is dereferenced below, so a refused text has to end the test here.
        ASSERT_TRUE(hotkey);
        EXPECT_EQ(hotkey->modifiers, c.expected.modifiers);
        EXPECT_EQ(hotkey->virtual_key, c.expected.virtual_key);
    }
}

// Unlike modifiers, key names depend on case: "f10" is refused. So are numbers outside 1 to 24, a
// leading zero, a modifier given twice, a missing key and a trailing blank.
TEST(HotkeyText, RefusesWhatItCannotName)
{
    for (const char* text : {"", "F0", "F25", "F010", "f10", "Ctrl+", "+", "Ctrl+Ctrl+F1", "Hyper+F1", "Ctrl++",
                             "NoSuchKey", "KP_10", "ä", "F10 "}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_hotkey(text));
    }
}

TEST(Paths, StreamFilesAndTheTaskkillTool)
{
    // The folder passed in already ends in a backslash; the result must not contain two in a row.
    const auto files = stream_files("C:\\Users\\kiosk\\AppData\\Roaming\\");
    EXPECT_EQ(files.folder, "C:\\Users\\kiosk\\AppData\\Roaming\\VUDEVuzerizo");
    EXPECT_EQ(files.error_log, files.folder + "\\error.log");
    EXPECT_EQ(files.output_log, files.folder + "\\output.log");

    const auto command = taskkill_command("C:\\Windows\\system32", 4242);
    EXPECT_EQ(command.program, "C:\\Windows\\system32\\taskkill.exe");
    // /T ends the children of the process as well, and /F ends them without asking.
    EXPECT_EQ(command.arguments, (std::vector<std::string>{"/PID", "4242", "/T", "/F"}));
}

// Five log levels fall on three event types: debug is reported like info, and critical like an
// error.
TEST(EventType, ByLevel)
{
    EXPECT_EQ(event_type(spdlog::level::debug), EVENT_TYPE_INFORMATION);
    EXPECT_EQ(event_type(spdlog::level::info), EVENT_TYPE_INFORMATION);
    EXPECT_EQ(event_type(spdlog::level::warn), EVENT_TYPE_WARNING);
    EXPECT_EQ(event_type(spdlog::level::err), EVENT_TYPE_ERROR);
    EXPECT_EQ(event_type(spdlog::level::critical), EVENT_TYPE_ERROR);
}

} // namespace
