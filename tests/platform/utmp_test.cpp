/*
 * Checks how login-accounting records are decoded and walked in memory, without files. Bytes come
 * from the builder, field by field or as whole records, and go through UTmpRecord::decode or read,
 * mostly under both layouts. The decoded fields, the local time from time() and the error texts
 * are compared with fixed values. Tests of local times set the zone first, because time() converts
 * with the zone then in force.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "models/errors.h"
#include "models/json_writer.h"
#include "platform/linux/utmp_reader.h"
#include "platform/linux/utmp_record.h"
#include "scoped_time_zone.h"
#include "utmp_builder.h"

namespace {

using namespace std::chrono;
using platform::utmp::read;
using platform::utmp::UTmpLayout;
using platform::utmp::UTmpRecord;
using platform::utmp::UTmpRecordType;

class BothLayouts : public ::testing::TestWithParam<UTmpLayout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, BothLayouts, ::testing::Values(UTmpLayout::STANDARD, UTmpLayout::AARCH64),
                         [](const auto& info) { return info.param == UTmpLayout::AARCH64 ? "aarch64" : "standard"; });

TEST(UTmpLayoutChoice, ExactlyAarch64TakesThe400ByteLayout)
{
    EXPECT_EQ(platform::utmp::record_size(UTmpLayout::STANDARD), 384u);
    EXPECT_EQ(platform::utmp::record_size(UTmpLayout::AARCH64), 400u);
    EXPECT_EQ(platform::utmp::layout_for_machine("aarch64"), UTmpLayout::AARCH64);
    // Near misses such as other letter case, the big-endian name and the empty string show that
    // the match is exact and that anything else falls back to the standard layout.
    for (const char* machine : {"x86_64", "i686", "armv7l", "AARCH64", "aarch64_be", "arm64", ""})
        EXPECT_EQ(platform::utmp::layout_for_machine(machine), UTmpLayout::STANDARD) << machine;

    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    // Ties the host's layout to the machine name uname reports, so the test holds on any machine
    // it runs on.
    EXPECT_EQ(platform::utmp::host_layout(), platform::utmp::layout_for_machine(names.machine));
}

// Every field at its offset and width, with values that show a field read from the wrong place.
TEST_P(BothLayouts, DecodesEveryFieldAtItsOffset)
{
    const UTmpLayout layout = GetParam();
    const LayoutOffsets at = layout_offsets(layout);
    std::string bytes(at.size, '\0');
    put_integer(bytes, 0, 2, 7);
    put_integer(bytes, 2, 2, 0x5555); // padding, ignored
    put_integer(bytes, 4, 4, -12345);
    // The length is passed because a literal alone would end at its first zero byte.
    put_text(bytes, 8, 32, std::string("pts/3\0x", 7));
    put_text(bytes, 40, 4, "ts/3");
    // Fills the field to its last byte, and the host follows directly at 76. A decoder that looked
    // for a terminating zero would run on into the host name.
    put_text(bytes, 44, 32, std::string(32, 'u'));
    put_text(bytes, 76, 256, "h\xC3\xA9te.example");
    put_integer(bytes, 332, 2, -2);
    put_integer(bytes, 334, 2, 3);
    put_integer(bytes, at.session, at.session_width, -77);
    put_integer(bytes, at.sec, at.time_width, 1646123405);
    put_integer(bytes, at.usec, at.time_width, 250000);
    // Four different words, -1 to -4, show a wrong order as well as a wrong offset.
    for (int i = 0; i < 4; ++i)
        put_integer(bytes, at.addr + 4 * static_cast<std::size_t>(i), 4, -1 - i);
    put_text(bytes, at.unused, 20, "res");
    if (layout == UTmpLayout::AARCH64)
        put_integer(bytes, 396, 4, 0x33333333); // trailing padding, ignored

    const UTmpRecord record = UTmpRecord::decode(bytes, layout);
    EXPECT_EQ(record.type, UTmpRecordType::user_process);
    EXPECT_EQ(record.pid, -12345);
    EXPECT_EQ(record.line, std::string("pts/3\0x", 7)); // the inner zero byte stays
    EXPECT_EQ(record.id, "ts/3");
    EXPECT_EQ(record.user, std::string(32, 'u'));
    EXPECT_EQ(record.host, "h\xC3\xA9te.example");
    EXPECT_EQ(record.exit0, -2);
    EXPECT_EQ(record.exit1, 3);
    EXPECT_EQ(record.session, -77);
    EXPECT_EQ(record.sec, 1646123405);
    EXPECT_EQ(record.usec, 250000);
    EXPECT_EQ(record.addr, (std::array<std::int32_t, 4>{-1, -2, -3, -4}));
    EXPECT_EQ(record.unused, "res");
}

TEST_P(BothLayouts, TextFieldsLoseOnlyTheirTrailingZeroBytes)
{
    struct Case {
        std::string field;
        std::string text;
    };
    // Zero bytes at the start or inside a text are kept; only the padding after it goes. The texts
    // holding zero bytes carry explicit lengths, 8 for "reboot", a zero and "x".
    for (const Case& c : {Case{"", ""}, Case{"reboot", "reboot"}, Case{std::string("reboot\0x", 8), std::string("reboot\0x", 8)},
                          Case{std::string("\0\0a", 3), std::string("\0\0a", 3)},
                          // Invalid UTF-8 becomes one replacement character per bad sequence.
                          Case{"ab\xFF" "c", "ab\xEF\xBF\xBD" "c"}, Case{"\xE2\x82", "\xEF\xBF\xBD"}}) {
        const RecordFields fields(c.field);
        const UTmpRecord record = UTmpRecord::decode(record_bytes(GetParam(), fields), GetParam());
        EXPECT_EQ(record.user, c.text) << testing::PrintToString(c.field);
    }
}

TEST_P(BothLayouts, RecordTimeIsLocalWallClockWithMicroseconds)
{
    struct Case {
        const char* tz;
        std::int64_t sec;
        std::int64_t usec;
        const char* local;
    };
    // The July case is 12:00:01 UTC and gains two hours in summer time, where the March one gains
    // one. The last case is one microsecond after the epoch, five hours behind UTC, and so falls
    // on the last day of 1969.
    for (const Case& c : {
             Case{"UTC0", 1646123405, 250000, "2022-03-01T08:30:05.250000"},
             Case{"CET-1CEST,M3.5.0,M10.5.0/3", 1646123405, 250000, "2022-03-01T09:30:05.250000"},
             Case{"CET-1CEST,M3.5.0,M10.5.0/3", 1689336001, 0, "2023-07-14T14:00:01"},
             Case{"EST5", 0, 1, "1969-12-31T19:00:00.000001"},
         }) {
        SCOPED_TRACE(c.tz);
        const ScopedTimeZone zone(c.tz);
        RecordFields fields{"reboot", c.sec, c.usec};
        const UTmpRecord record = UTmpRecord::decode(record_bytes(GetParam(), fields), GetParam());
        EXPECT_EQ(format_timestamp(record.time()), c.local);
    }
}

TEST(UTmpRecordTime, TimeOutsideWhatTheSystemConvertsIsAClearError)
{
    // 1 << 56 seconds is about 2.28 billion years, more than a 32-bit int can count.
    // 2'000'000'000'000 seconds is about 63,000 years, past the year 32767 where std::chrono::year
    // ends.
    for (const std::int64_t sec : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                   std::int64_t{1} << 56,
                                   // converted by the system, but past the years a date can hold
                                   std::int64_t{2'000'000'000'000}, std::int64_t{-2'000'000'000'000}}) {
        RecordFields fields{"reboot", sec, 0};
        // Decoding stays outside the try block: a record with such a time must still decode, and
        // only time() may refuse it.
        const UTmpRecord record = UTmpRecord::decode(record_bytes(UTmpLayout::AARCH64, fields), UTmpLayout::AARCH64);
        try {
            (void)record.time();
            ADD_FAILURE() << sec;
        } catch (const RuntimeError& error) {
            EXPECT_NE(std::string(error.what()).find("time out of range: " + std::to_string(sec)), std::string::npos)
                << error.what();
        }
    }
}

TEST(UTmpRecordDecode, WrongSizeIsRefused)
{
    // One byte short of a record, then a size that is right for the other layout: decode wants the
    // exact size of the layout it is given.
    EXPECT_THROW(UTmpRecord::decode(std::string(383, '\0'), UTmpLayout::STANDARD), RuntimeError);
    EXPECT_THROW(UTmpRecord::decode(std::string(384, '\0'), UTmpLayout::AARCH64), RuntimeError);
}

// Collects the user fields until the walk ends or throws, and returns those gathered before the
// error. `error` is written only on a throw, so callers pass an empty string to tell the two
// endings apart.
std::vector<std::string> users_until_error(std::string_view buffer, UTmpLayout layout, std::string& error)
{
    // Declared outside the try block so that the users read before a throw survive it.
    std::vector<std::string> users;
    try {
        for (const UTmpRecord& record : read(buffer, layout))
            users.push_back(record.user);
    } catch (const RuntimeError& e) {
        error = e.what();
    }
    return users;
}

TEST_P(BothLayouts, ReadWalksTheRecordsInOrder)
{
    const UTmpLayout layout = GetParam();
    std::string buffer;
    for (const char* user : {"reboot", "alice", "shutdown"})
        buffer += record_bytes(layout, {user});
    std::string error;
    EXPECT_EQ(users_until_error(buffer, layout, error), (std::vector<std::string>{"reboot", "alice", "shutdown"}));
    EXPECT_EQ(error, "");

    // An empty buffer is a valid history with no records, not an incomplete one.
    EXPECT_TRUE(users_until_error("", layout, error).empty());
    EXPECT_EQ(error, "");
}

// Records are decoded as the walk reaches them: the complete ones come out before the incomplete
// last one fails.
TEST_P(BothLayouts, IncompleteLastRecordFailsAfterTheCompleteOnes)
{
    const UTmpLayout layout = GetParam();
    const std::size_t size = platform::utmp::record_size(layout);
    // The shortest tail, one in between and the longest, a single byte short of a whole record.
    for (const std::size_t tail : {std::size_t{1}, std::size_t{32}, size - 1}) {
        SCOPED_TRACE(tail);
        const std::string buffer = record_bytes(layout, {"reboot"}) + record_bytes(layout, {"shutdown"}) +
                                   record_bytes(layout, {"reboot"}).substr(0, tail);
        std::string error;
        EXPECT_EQ(users_until_error(buffer, layout, error), (std::vector<std::string>{"reboot", "shutdown"}));
        // The offset is where the incomplete record starts, not where the buffer ends: 768 on the
        // standard layout and 800 on aarch64.
        EXPECT_EQ(error, "Incomplete login-accounting record at offset " + std::to_string(2 * size) + ": " +
                             std::to_string(tail) + " of " + std::to_string(size) + " bytes");
    }
}

// 800 bytes: two whole records on aarch64; two records and 32 bytes of a third elsewhere.
TEST(UTmpRead, EightHundredBytesOnBothLayouts)
{
    std::string buffer = record_bytes(UTmpLayout::AARCH64, {"reboot"}) + record_bytes(UTmpLayout::AARCH64, {"shutdown"});
    ASSERT_EQ(buffer.size(), 800u);
    std::string error;
    EXPECT_EQ(users_until_error(buffer, UTmpLayout::AARCH64, error), (std::vector<std::string>{"reboot", "shutdown"}));
    EXPECT_EQ(error, "");

    buffer = record_bytes(UTmpLayout::STANDARD, {"reboot"}) + record_bytes(UTmpLayout::STANDARD, {"shutdown"}) +
             std::string(32, '\0');
    ASSERT_EQ(buffer.size(), 800u);
    // The string is still empty after the first walk, so the text checked next comes from this
    // one.
    EXPECT_EQ(users_until_error(buffer, UTmpLayout::STANDARD, error), (std::vector<std::string>{"reboot", "shutdown"}));
    EXPECT_EQ(error, "Incomplete login-accounting record at offset 768: 32 of 384 bytes");
}

} // namespace
