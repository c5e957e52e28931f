/*
 * Checks the figures platform::read_wtmp_stats works out from a login-accounting file. Histories
 * from a table become bytes through record_bytes, go into a temporary directory and are read back
 * under both record layouts; the result is compared with exact strings, as JSON and as text. The
 * remaining tests cover a truncated file, a time beyond conversion, a missing file and paths that
 * cannot be read. The table's dates are local times, so a ScopedTimeZone is held from before the
 * reading until the figures are formatted.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/errors.h"
#include "models/json_writer.h"
#include "models/records.h"
#include "platform/linux/system_stats_linux.h"
#include "scoped_time_zone.h"
#include "temp_dir.h"
#include "utmp_builder.h"

namespace {

using platform::utmp::UTmpLayout;

// 2022-03-01 08:30:05 UTC, 09:30:05 in the zone of the tests.
constexpr std::int64_t T0 = 1646123405;
// A POSIX rule describes the zone by itself and needs no zone database. Local time is one hour
// ahead of UTC, and two from the last Sunday of March to the last Sunday of October; T0 is on 1
// March and so gets one hour.
constexpr const char* ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

// One history, its records in file order, with the two renderings expected of it. Both layouts
// share these expectations, so nothing in them may depend on the record size.
struct StatsCase {
    const char* label;
    std::vector<RecordFields> records;
    std::string json;
    std::string text;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<StatsCase>& stats_cases()
{
    // A shutdown adds the time since the open boot, and a boot that follows a boot with no
    // shutdown between counts a power failure. In the second case the shutdown comes 7200 s after
    // the boot, giving 2.0 hours, and two startups make the average 1.0. A reason needs three kept
    // records: two reboots count a power failure but still give UNKNOWN, while three give
    // POWER_FAILURE. The commission time is that of the first kept record, even when that is a
    // shutdown.
    static const std::vector<StatsCase> cases{
        {"empty file",
         {},
         R"({"last_shutdown_reason":"UNKNOWN","total_startups":0,"total_uptime":0.0,"average_uptime":0.0,"power_failures":0,"commission_datetime":null})",
         "last_shutdown_reason=UNKNOWN total_startups=0 total_uptime=0.0 average_uptime=0.0 power_failures=0 "
         "commission_datetime=None"},
        {"reboot, shutdown, reboot",
         {{"reboot", T0, 250000}, {"shutdown", T0 + 7200, 250000}, {"reboot", T0 + 9000}},
         R"({"last_shutdown_reason":"PROPER_SHUTDOWN","total_startups":2,"total_uptime":2.0,"average_uptime":1.0,"power_failures":0,"commission_datetime":"2022-03-01T09:30:05.250000"})",
         "last_shutdown_reason=PROPER_SHUTDOWN total_startups=2 total_uptime=2.0 average_uptime=1.0 power_failures=0 "
         "commission_datetime=2022-03-01 09:30:05.250000"},
        {"reboot, reboot",
         {{"reboot", T0}, {"reboot", T0 + 600}},
         R"({"last_shutdown_reason":"UNKNOWN","total_startups":2,"total_uptime":0.0,"average_uptime":0.0,"power_failures":1,"commission_datetime":"2022-03-01T09:30:05"})",
         "last_shutdown_reason=UNKNOWN total_startups=2 total_uptime=0.0 average_uptime=0.0 power_failures=1 "
         "commission_datetime=2022-03-01 09:30:05.000000"},
        {"three reboots",
         {{"reboot", T0}, {"reboot", T0 + 600}, {"reboot", T0 + 1200}},
         R"({"last_shutdown_reason":"POWER_FAILURE","total_startups":3,"total_uptime":0.0,"average_uptime":0.0,"power_failures":2,"commission_datetime":"2022-03-01T09:30:05"})",
         "last_shutdown_reason=POWER_FAILURE total_startups=3 total_uptime=0.0 average_uptime=0.0 power_failures=2 "
         "commission_datetime=2022-03-01 09:30:05.000000"},
        // Only the first shutdown after the boot measures; counting the second from the same boot
        // would give 3 hours.
        {"duplicate shutdowns",
         {{"reboot", T0}, {"shutdown", T0 + 3600}, {"shutdown", T0 + 7200}, {"reboot", T0 + 9000}},
         R"({"last_shutdown_reason":"PROPER_SHUTDOWN","total_startups":2,"total_uptime":1.0,"average_uptime":0.5,"power_failures":0,"commission_datetime":"2022-03-01T09:30:05"})",
         "last_shutdown_reason=PROPER_SHUTDOWN total_startups=2 total_uptime=1.0 average_uptime=0.5 power_failures=0 "
         "commission_datetime=2022-03-01 09:30:05.000000"},
        // Two kept records are not enough for a reason.
        {"shutdown first",
         {{"shutdown", T0, 500000}, {"reboot", T0 + 60}},
         R"({"last_shutdown_reason":"UNKNOWN","total_startups":1,"total_uptime":0.0,"average_uptime":0.0,"power_failures":0,"commission_datetime":"2022-03-01T09:30:05.500000"})",
         "last_shutdown_reason=UNKNOWN total_startups=1 total_uptime=0.0 average_uptime=0.0 power_failures=0 "
         "commission_datetime=2022-03-01 09:30:05.500000"},
        {"login records between boot and shutdown",
         {{"LOGIN", T0 - 5, 0, 6, "tty1"},
          {"reboot", T0},
          {"runlevel", T0 + 1, 0, 1},
          {"alice", T0 + 10, 0, 7, "pts/0", "10.0.0.5"},
          {"", T0 + 20, 0, 8, "pts/0"},
          {"shutdown", T0 + 5400},
          {"reboot", T0 + 6000}},
         R"({"last_shutdown_reason":"PROPER_SHUTDOWN","total_startups":2,"total_uptime":1.5,"average_uptime":0.75,"power_failures":0,"commission_datetime":"2022-03-01T09:30:05"})",
         "last_shutdown_reason=PROPER_SHUTDOWN total_startups=2 total_uptime=1.5 average_uptime=0.75 power_failures=0 "
         "commission_datetime=2022-03-01 09:30:05.000000"},
        // Neither is a boot: had one counted, the shutdown would measure from it and the boot
        // after it would count a power failure.
        {"user field compares exactly",
         {{"reboot", T0},
          {"Reboot", T0 + 1800},
          {std::string("reboot\0x", 8), T0 + 2700},
          {"shutdown", T0 + 3600},
          {"REBOOT", T0 + 4000},
          {"reboot", T0 + 5000}},
         R"({"last_shutdown_reason":"PROPER_SHUTDOWN","total_startups":2,"total_uptime":1.0,"average_uptime":0.5,"power_failures":0,"commission_datetime":"2022-03-01T09:30:05"})",
         "last_shutdown_reason=PROPER_SHUTDOWN total_startups=2 total_uptime=1.0 average_uptime=0.5 power_failures=0 "
         "commission_datetime=2022-03-01 09:30:05.000000"},
        {"only look-alikes",
         {{"Reboot", T0}, {std::string("reboot\0x", 8), T0 + 1}, {"shutdown ", T0 + 2}},
         R"({"last_shutdown_reason":"UNKNOWN","total_startups":0,"total_uptime":0.0,"average_uptime":0.0,"power_failures":0,"commission_datetime":null})",
         "last_shutdown_reason=UNKNOWN total_startups=0 total_uptime=0.0 average_uptime=0.0 power_failures=0 "
         "commission_datetime=None"},
        // The type is not looked at: a boot record with a type outside 0 to 9 still counts.
        // Microseconds count in the uptime: 2 h 0.5 s.
        {"odd types and fractions",
         {{"reboot", T0, 250000, 42}, {"shutdown", T0 + 7200, 750000, -3}, {"reboot", T0 + 7300, 0, 0}},
         R"({"last_shutdown_reason":"PROPER_SHUTDOWN","total_startups":2,"total_uptime":2.000138888888889,"average_uptime":1.0000694444444445,"power_failures":0,"commission_datetime":"2022-03-01T09:30:05.250000"})",
         "last_shutdown_reason=PROPER_SHUTDOWN total_startups=2 total_uptime=2.000138888888889 "
         "average_uptime=1.0000694444444445 power_failures=0 commission_datetime=2022-03-01 09:30:05.250000"},
        // Every boot counts in the divisor, also the current one and those that ended without a
        // shutdown record.
        {"power failure before the current boot",
         {{"reboot", T0}, {"shutdown", T0 + 36000}, {"reboot", T0 + 40000}, {"reboot", T0 + 50000}},
         R"({"last_shutdown_reason":"POWER_FAILURE","total_startups":3,"total_uptime":10.0,"average_uptime":3.3333333333333335,"power_failures":1,"commission_datetime":"2022-03-01T09:30:05"})",
         "last_shutdown_reason=POWER_FAILURE total_startups=3 total_uptime=10.0 average_uptime=3.3333333333333335 "
         "power_failures=1 commission_datetime=2022-03-01 09:30:05.000000"},
    };
    return cases;
}

// GetParam() has to go both to the builder and to the reader: the two layouts differ in record
// size, so a mismatch would put the second record at the wrong offset.
class WtmpStatistics : public ::testing::TestWithParam<UTmpLayout> {
protected:
    // Joins the records in the order given, with nothing between them. The tail is added as raw
    // bytes, which lets a test end the file inside a record.
    std::filesystem::path write_wtmp(const std::vector<RecordFields>& records, const std::string& tail = {})
    {
        std::string bytes;
        for (const auto& record : records)
            bytes += record_bytes(GetParam(), record);
        // The name is the same on each call, so a test that loops over histories relies on the new
        // contents replacing the old.
        return _dir.write("wtmp", bytes + tail);
    }

    // googletest builds a new fixture object for each test and layout, so runs do not share this
    // one.
    TempDir _dir;
};

// The lambda's result becomes part of the test name and must be unique within the suite; a third
// layout would need a name of its own here.
INSTANTIATE_TEST_SUITE_P(Layouts, WtmpStatistics, ::testing::Values(UTmpLayout::STANDARD, UTmpLayout::AARCH64),
                         [](const auto& info) { return info.param == UTmpLayout::AARCH64 ? "aarch64" : "standard"; });

TEST_P(WtmpStatistics, FromTheRecordsOfTheFile)
{
    const ScopedTimeZone zone(ZONE);
    for (const StatsCase& c : stats_cases()) {
        SCOPED_TRACE(c.label);
        const SystemStats stats = platform::read_wtmp_stats(write_wtmp(c.records), GetParam());
        // Exact strings also fix the field order and the number format. A time on a whole second
        // has no fraction in the JSON but six zeros in the text.
        EXPECT_EQ(to_json(stats), c.json);
        EXPECT_EQ(text_form(stats), c.text);
    }
}

TEST_P(WtmpStatistics, IncompleteLastRecordEndsTheReadingNamingTheFile)
{
    // The ten extra bytes start after two whole records, so the reported offset is 768 for
    // 384-byte records and 800 for 400-byte ones. The two good records before them must not turn
    // into a partial result.
    const auto path = write_wtmp({{"reboot", T0}, {"shutdown", T0 + 60}}, std::string(10, '\0'));
    try {
        (void)platform::read_wtmp_stats(path, GetParam());
        // Reached only when nothing was thrown. The try block is used instead of EXPECT_THROW
        // because the message is compared too.
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        // record_size is found through the namespace of its argument, platform::utmp, without a
        // using declaration.
        const std::string size = std::to_string(record_size(GetParam()));
        EXPECT_EQ(std::string(error.what()), path.string() + ": Incomplete login-accounting record at offset " +
                                                 std::to_string(2 * record_size(GetParam())) + ": 10 of " + size +
                                                 " bytes");
    }
}

// Only the 64-bit times of aarch64 can lie beyond what the system converts.
TEST(WtmpStatisticsTime, BootTimeThatCannotBeConvertedIsAClearError)
{
    const TempDir dir;
    // This value needs the 8-byte time field. In a 4-byte field put_integer would keep its low 32
    // bits, which are -1, an ordinary time one second before 1970.
    const auto path =
        dir.write("wtmp", record_bytes(UTmpLayout::AARCH64, {"reboot", std::numeric_limits<std::int64_t>::max()}));
    try {
        (void)platform::read_wtmp_stats(path, UTmpLayout::AARCH64);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find(path.string() + ": Login-accounting record time out of range"),
                  std::string::npos)
            << error.what();
    }
}

// 800 bytes are two whole records on aarch64, and two records and 32 bytes of a third elsewhere.
TEST(WtmpStatisticsSize, EightHundredBytes)
{
    const TempDir dir;
    std::string aarch64;
    // Two boots a minute apart with no shutdown between them: two startups and one power failure.
    for (const std::int64_t sec : {T0, T0 + 60})
        aarch64 += record_bytes(UTmpLayout::AARCH64, {"reboot", sec});
    const SystemStats stats = platform::read_wtmp_stats(dir.write("wtmp-aarch64", aarch64), UTmpLayout::AARCH64);
    EXPECT_EQ(stats.total_startups, 2);
    EXPECT_EQ(stats.power_failures, 1);

    std::string standard;
    for (const std::int64_t sec : {T0, T0 + 60})
        standard += record_bytes(UTmpLayout::STANDARD, {"reboot", sec});
    standard += std::string(32, '\0');
    // Stops the test if the size is not 2 * 384 + 32, since the error expected next would then
    // prove something else.
    ASSERT_EQ(standard.size(), 800u);
    EXPECT_THROW(platform::read_wtmp_stats(dir.write("wtmp-standard", standard), UTmpLayout::STANDARD), RuntimeError);
}

TEST(WtmpStatisticsFile, MissingFileIsAnEmptyHistory)
{
    const TempDir dir;
    // Neither the file nor its folder exists. This counts as no history and gives default figures,
    // unlike the paths in the next test, which raise errors.
    const SystemStats stats = platform::read_wtmp_stats(dir.path() / "absent" / "wtmp", UTmpLayout::STANDARD);
    EXPECT_EQ(to_json(stats), to_json(SystemStats{}));
}

TEST(WtmpStatisticsFile, UnreadablePathIsAClearError)
{
    const TempDir dir;
    // Linux lets a directory be opened for reading and refuses only the read itself, so this path
    // gets past the open and fails one step later.
    std::filesystem::create_directory(dir.path() / "wtmp");
    const auto file = dir.write("plain", "x");
    struct Case {
        std::filesystem::path path;
        std::string message;
    };
    // The two paths fail at different steps, and the message has to say which. The second uses a
    // plain file as a folder, so the open already fails, and it must not be taken for a missing
    // file.
    for (const Case& c : {Case{dir.path() / "wtmp", "Cannot read " + (dir.path() / "wtmp").string() + ": Is a directory"},
                          Case{file / "wtmp", "Cannot open " + (file / "wtmp").string() + ": Not a directory"}}) {
        try {
            (void)platform::read_wtmp_stats(c.path, UTmpLayout::STANDARD);
            ADD_FAILURE() << c.path;
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

} // namespace
