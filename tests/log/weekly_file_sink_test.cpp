/*
 * Drives the weekly log file sink with a settable clock, a fixed time zone and a temporary
 * directory, then checks the names and contents of the files it leaves. A test builds the sink,
 * moves `now` and logs; it is the logging of a record that triggers a rotation, which renames the
 * current file after the Tuesday that began its week. A size limit cuts a week into numbered
 * parts, and old backups are deleted down to eight. Further tests cover name matching, age order,
 * pipes and write batches that delay output.
 */
#include "log/weekly_file_sink.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log/formatter.h"
#include "log/write_batch.h"
#include "scoped_time_zone.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Central European time: +1, +2 from the last Sunday of March to the last Sunday of October.
constexpr const char* CET = "CET-1CEST,M3.5.0,M10.5.0/3";

system_clock::time_point utc(year_month_day date, seconds time_of_day)
{
    return system_clock::time_point(sys_days(date) + time_of_day);
}

void set_mtime(const std::filesystem::path& file, system_clock::time_point time)
{
    const auto since = time.time_since_epoch();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(duration_cast<seconds>(since).count());
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::set<std::string> names_in(const std::filesystem::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Members are built in declaration order: the zone is set before a sink computes local time, and
// `file` needs `dir`. They are destroyed in reverse, so TZ is restored last.
class WeeklyFileSinkTest : public ::testing::Test {
protected:
    std::unique_ptr<WeeklyFileSink> make_sink(bool injected_clock = true,
                                              std::uint64_t max_size = WeeklyFileSink::DEFAULT_MAX_SIZE)
    {
        WeeklyFileSink::Clock clock;
        // The clock reads `now` through the fixture at each call, so a test moves time by
        // assigning to it after the sink exists. Without injection the sink gets an empty Clock,
        // and `now` has no effect on it.
        if (injected_clock)
            clock = [this] { return now; };
        return std::make_unique<WeeklyFileSink>(file, std::make_unique<Formatter>(Formatter::Template::SYSLOG),
                                                clock, max_size);
    }
    static void log_line(WeeklyFileSink& sink, const std::string& message)
    {
        sink.log(spdlog::details::log_msg("x", spdlog::level::info, message));
    }

    ScopedTimeZone zone{CET};
    TempDir dir;
    std::filesystem::path file = dir.path() / "wd.log";
    system_clock::time_point now = utc(2024y / 5 / 8, 10h); // a Wednesday, 12:00 local
};

TEST_F(WeeklyFileSinkTest, NextRotationIsTheFirstTuesdayMidnightAfterTheStart)
{
    struct Case {
        const char* what;
        system_clock::time_point start;
        system_clock::time_point expected;
    };
    // Tuesday 00:00 local is Monday 22:00 UTC in summer and 23:00 UTC in winter. The result is
    // strictly later than the start: from exactly 2024-05-13 22:00 UTC it is a full week on,
    // 2024-05-20 22:00. The week with the spring change has 167 hours, from 03-25 23:00 to 04-01
    // 22:00 UTC, so adding seven times 24 hours would come an hour late.
    const std::vector<Case> cases = {
        {"Wednesday noon", utc(2024y / 5 / 8, 10h), utc(2024y / 5 / 13, 22h)},
        {"Sunday", utc(2024y / 5 / 12, 8h), utc(2024y / 5 / 13, 22h)},
        {"Monday 23:59:59", utc(2024y / 5 / 13, 21h + 59min + 59s), utc(2024y / 5 / 13, 22h)},
        {"Tuesday 00:00 exactly", utc(2024y / 5 / 13, 22h), utc(2024y / 5 / 20, 22h)},
        {"Tuesday 00:00:01", utc(2024y / 5 / 13, 22h + 1s), utc(2024y / 5 / 20, 22h)},
        {"Monday 23:00 UTC is already Tuesday locally", utc(2024y / 5 / 13, 23h), utc(2024y / 5 / 20, 22h)},
        {"week with the spring change", utc(2024y / 3 / 27, 11h), utc(2024y / 4 / 1, 22h)},
        {"Tuesday midnight before the spring change", utc(2024y / 3 / 25, 23h), utc(2024y / 4 / 1, 22h)},
        {"week with the autumn change", utc(2024y / 10 / 23, 10h), utc(2024y / 10 / 28, 23h)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(WeeklyFileSink::next_rotation_after(row.start), row.expected);
    }
}

TEST_F(WeeklyFileSinkTest, WritesEachRecordAsALineAndAppendsToAnExistingFile)
{
    dir.write("wd.log", "earlier line\n");
    auto sink = make_sink(false);
    log_line(*sink, "first");
    log_line(*sink, "two\nlines");
    EXPECT_EQ(read_file(file), "earlier line\nINFO [OWD] first\nINFO [OWD] two\nlines\n");
}

TEST_F(WeeklyFileSinkTest, RotatesWithTheFirstRecordAtOrAfterTheMoment)
{
    auto sink = make_sink();
    now = utc(2024y / 5 / 13, 21h + 59min + 59s) + 999ms;
    log_line(*sink, "a");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"wd.log"});

    now = utc(2024y / 5 / 13, 22h);
    log_line(*sink, "b");
    // The backup carries the Tuesday on which its week began, 2024-05-07, not the day of the
    // rotation, 2024-05-14.
    EXPECT_EQ(read_file(dir.path() / "wd.log.2024-05-07"), "INFO [OWD] a\n");
    EXPECT_EQ(read_file(file), "INFO [OWD] b\n");

    // The next moment counts from the rotation; a quiet week is skipped, not rotated twice.
    now = utc(2024y / 5 / 20, 21h + 59min);
    log_line(*sink, "c");
    // The midnights of 05-21 and 05-28 have both passed by now, yet a single rename follows, dated
    // 05-14 after the week the file was begun in.
    now = utc(2024y / 5 / 29, 10h);
    log_line(*sink, "d");
    EXPECT_EQ(read_file(dir.path() / "wd.log.2024-05-14"), "INFO [OWD] b\nINFO [OWD] c\n");
    EXPECT_EQ(read_file(file), "INFO [OWD] d\n");
    log_line(*sink, "e");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"wd.log", "wd.log.2024-05-07", "wd.log.2024-05-14"}));
}

TEST_F(WeeklyFileSinkTest, RotationAcrossADaylightSavingChangeHappensAtLocalMidnight)
{
    struct Case {
        const char* what;
        system_clock::time_point start;
        system_clock::time_point midnight; // Tuesday 00:00 local
        const char* backup;
    };
    const std::vector<Case> cases = {
        {"spring", utc(2024y / 3 / 27, 11h), utc(2024y / 4 / 1, 22h), "wd.log.2024-03-26"},
        {"autumn", utc(2024y / 10 / 23, 10h), utc(2024y / 10 / 28, 23h), "wd.log.2024-10-22"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // The first row leaves a log file behind; kept, its line would turn up in the second row's
        // backup.
        std::filesystem::remove(file);
        now = row.start;
        auto sink = make_sink();
        // Stepping from one second before midnight to midnight itself catches an error of an hour
        // either way: too early fails the first check, too late the ones after it.
        now = row.midnight - 1s;
        log_line(*sink, "a");
        EXPECT_EQ(names_in(dir.path()).count(row.backup), 0u);
        now = row.midnight;
        log_line(*sink, "b");
        EXPECT_EQ(read_file(dir.path() / row.backup), "INFO [OWD] a\n");
        EXPECT_EQ(read_file(file), "INFO [OWD] b\n");
    }
}

TEST_F(WeeklyFileSinkTest, FileOfAnEarlierWeekIsRotatedByTheFirstRecordReplacingAStaleBackup)
{
    dir.write("wd.log", "last week\n");
    dir.write("wd.log.2024-05-07", "stale\n");
    // Writing the file stamped it with the present time, so its date is set afterwards. Wednesday
    // 2024-05-08 lies in the week begun on 05-07, which gives the backup its name.
    set_mtime(file, utc(2024y / 5 / 8, 10h));
    auto sink = make_sink(false);
    EXPECT_EQ(read_file(file), "last week\n");
    log_line(*sink, "this week");
    EXPECT_EQ(read_file(dir.path() / "wd.log.2024-05-07"), "last week\n");
    EXPECT_EQ(read_file(file), "INFO [OWD] this week\n");
}

TEST_F(WeeklyFileSinkTest, KeepsTheEightLatestRotatedFiles)
{
    for (int day = 1; day <= 9; ++day)
        dir.write("wd.log.2024-01-0" + std::to_string(day), "old\n");
    // These come close to the name of a backup but do not match it, so the clean-up must neither
    // count nor delete them.
    const std::vector<std::string> unrelated = {"wd.log.old", "wd.log.2024-1-01", "other.log.2024-01-01",
                                                "wd.log.2024-01-01.tar.gz", "wd.log.2024-01-11.", "wd.log2024-01-01"};
    dir.write("wd.log.2024-01-10.gz", "old\n");
    for (const auto& name : unrelated)
        dir.write(name, "keep\n");
    auto sink = make_sink();
    now = utc(2024y / 5 / 14, 6h);
    log_line(*sink, "new week");

    // Ten old backups and the new 2024-05-07 make eleven, so the three oldest, 01-01 to 01-03, are
    // deleted. The name ending in .gz counts as a backup too.
    std::set<std::string> expected(unrelated.begin(), unrelated.end());
    for (const char* name : {"wd.log", "wd.log.2024-05-07", "wd.log.2024-01-10.gz", "wd.log.2024-01-09",
                             "wd.log.2024-01-08", "wd.log.2024-01-07", "wd.log.2024-01-06", "wd.log.2024-01-05",
                             "wd.log.2024-01-04"})
        expected.insert(name);
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST_F(WeeklyFileSinkTest, RotatedNamePattern)
{
    // After the base name come a dot, a date of 4, 2 and 2 digits, and at most one suffix: a dot
    // with letters, digits or underscores. The whole name has to match, so a hyphen in the suffix,
    // a trailing dot or extra text in front is refused.
    for (const char* name : {"wd.log.2024-05-07", "wd.log.2024-05-07.gz", "wd.log.2024-05-07.a_1"})
        EXPECT_TRUE(WeeklyFileSink::is_rotated_name(name, "wd.log")) << name;
    for (const char* name : {"wd.log", "wd.log.", "wd.log.2024-05-7", "wd.log.2024/05/07", "wd.log.2024-05-07.",
                             "wd.log.2024-05-07.t-z", "wd.log.2024-05-07x", "xwd.log.2024-05-07"})
        EXPECT_FALSE(WeeklyFileSink::is_rotated_name(name, "wd.log")) << name;
}

TEST_F(WeeklyFileSinkTest, APipeIsWrittenButNeverRenamed)
{
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // The read end must be open first, because opening a FIFO for writing blocks or fails while it
    // has no reader. O_NONBLOCK lets this open return although there is no writer yet.
    const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto sink = make_sink();
    now = utc(2030y / 1 / 1, 0h);
    log_line(*sink, "through the pipe");
    char buffer[64] = {};
    const auto got = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "INFO [OWD] through the pipe\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"wd.log"});
}

} // namespace

TEST_F(WeeklyFileSinkTest, WithinAWriteBatchRecordsWaitUntilItEndsAndKeepTheirOrder)
{
    auto sink = make_sink(false);
    log_line(*sink, "before");
    {
        const logging::WriteBatch batch;
        log_line(*sink, "one");
        {
            const logging::WriteBatch nested;
            log_line(*sink, "two");
        }
        EXPECT_EQ(read_file(file), "INFO [OWD] before\n") << "the inner batch must not write out";
        // A record of another thread writes out what waits, then itself.
        std::thread([&] { log_line(*sink, "other thread"); }).join();
        // The batch holds back only records of the thread that opened it. The other thread's
        // record goes straight to the file, but must not overtake `one` and `two`.
        EXPECT_EQ(read_file(file), "INFO [OWD] before\nINFO [OWD] one\nINFO [OWD] two\nINFO [OWD] other thread\n");
        log_line(*sink, "three");
        sink->flush();
    }
    // `three` appears exactly once, although both the flush and the end of the batch had a chance
    // to write it.
    EXPECT_EQ(read_file(file),
              "INFO [OWD] before\nINFO [OWD] one\nINFO [OWD] two\nINFO [OWD] other thread\nINFO [OWD] three\n");
}

TEST_F(WeeklyFileSinkTest, AWriteBatchHoldsBackAtMostTheLimit)
{
    auto sink = make_sink(false);
    const logging::WriteBatch batch;
    const std::string long_text(1000, 'x');
    std::size_t logged = 0;
    // The file stays empty until the held text reaches the limit, so the loop ends with the first
    // write. Each record counts 1012 bytes: the text, an 11-character prefix and the line end. The
    // assertion inside leaves room for the record that crosses the limit and stops the loop if no
    // write comes.
    while (read_file(file).empty()) {
        log_line(*sink, long_text);
        logged += long_text.size() + 12;
        ASSERT_LE(logged, PendingWrites::LIMIT + 2000);
    }
    EXPECT_GE(logged, PendingWrites::LIMIT);
}

namespace {

// "INFO [OWD] record NN\n": 21 bytes for two-digit numbers.
std::string record(int number)
{
    return "INFO [OWD] record " + std::to_string(number) + "\n";
}

TEST_F(WeeklyFileSinkTest, AFullFileIsRotatedIntoNumberedPartsOfTheWeekAndEightAreKept)
{
    // Four records are 84 bytes; a fifth would make 105.
    constexpr std::uint64_t MAX = 100; // four records
    auto sink = make_sink(true, MAX);
    for (int i = 10; i < 60; ++i)
        log_line(*sink, "record " + std::to_string(i));

    // 50 records, four per file: twelve parts were cut; the eight latest are kept.
    std::set<std::string> expected{"wd.log"};
    // Twelve parts hold 48 records and the current file two. Parts 1 to 4 were deleted. Padding to
    // six digits makes the name order of the set the age order too, which the loop below relies
    // on.
    for (int part = 5; part <= 12; ++part)
        expected.insert(fmt::format("wd.log.2024-05-07.{:06}", part));
    ASSERT_EQ(names_in(dir.path()), expected);

    // Oldest part first, the current file last: every record once, whole and in order.
    std::string all;
    for (const auto& name : expected)
        if (name != "wd.log") {
            const std::string text = read_file(dir.path() / name);
            EXPECT_LE(text.size(), MAX) << name;
            all += text;
        }
    all += read_file(file);
    std::string tail;
    // Eight parts of four and the two records of the current file are 34, so the remaining text
    // starts with record 26.
    for (int i = 60 - 34; i < 60; ++i)
        tail += record(i);
    EXPECT_EQ(all, tail);
}

TEST_F(WeeklyFileSinkTest, SizeRotationCountsAnExistingFileAndGoesOnNumberingAfterARestart)
{
    // The 91 bytes on disk and the 21 of the new record exceed 100, so the file is cut before the
    // write. Numbering goes on from part 2 of the same week; part 9 of the week before does not
    // count.
    dir.write("wd.log", std::string(90, '.') + "\n");
    dir.write("wd.log.2024-05-07.000002", "earlier part\n");
    dir.write("wd.log.2024-04-30.000009", "last week's part\n");
    set_mtime(file, now);
    auto sink = make_sink(true, 100);
    log_line(*sink, "record 10");
    EXPECT_EQ(read_file(dir.path() / "wd.log.2024-05-07.000003"), std::string(90, '.') + "\n");
    EXPECT_EQ(read_file(file), record(10));

    // A record larger than the limit is written whole into a file of its own.
    const std::string large(300, 'L');
    log_line(*sink, large);
    log_line(*sink, "record 11");
    EXPECT_EQ(read_file(dir.path() / "wd.log.2024-05-07.000004"), record(10));
    EXPECT_EQ(read_file(dir.path() / "wd.log.2024-05-07.000005"), "INFO [OWD] " + large + "\n");
    EXPECT_EQ(read_file(file), record(11));
}

TEST_F(WeeklyFileSinkTest, TheEndOfAWeekFollowsItsPartsAndTheNewWeekStartsAtPartOne)
{
    auto sink = make_sink(true, 50); // two records per file
    for (int i = 10; i < 20; ++i)
        log_line(*sink, "record " + std::to_string(i));
    now = utc(2024y / 5 / 14, 6h); // Tuesday of the next week
    for (int i = 20; i < 25; ++i)
        log_line(*sink, "record " + std::to_string(i));

    // Four parts of the old week, its end, then two parts of the new one.
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"wd.log", "wd.log.2024-05-07.000001", "wd.log.2024-05-07.000002",
                                     "wd.log.2024-05-07.000003", "wd.log.2024-05-07.000004", "wd.log.2024-05-07",
                                     "wd.log.2024-05-14.000001", "wd.log.2024-05-14.000002"}));
    // The last file of a week takes the bare date, without a part number. Records 10 to 17 went
    // into the four parts, and 18 and 19 were left for it.
    EXPECT_EQ(read_file(dir.path() / "wd.log.2024-05-07"), record(18) + record(19));
    EXPECT_EQ(read_file(dir.path() / "wd.log.2024-05-14.000001"), record(20) + record(21));
    EXPECT_EQ(read_file(file), record(24));

    // Three more parts: the two oldest parts go, the end of the old week stays.
    for (int i = 25; i < 31; ++i)
        log_line(*sink, "record " + std::to_string(i));
    const auto names = names_in(dir.path());
    // Record 24 was alone in the current file, so the cuts come after 25, 27 and 29 and make ten
    // backups. Two are deleted, and the current file is the ninth name.
    EXPECT_EQ(names.size(), 9u);
    EXPECT_FALSE(names.count("wd.log.2024-05-07.000001"));
    EXPECT_FALSE(names.count("wd.log.2024-05-07.000002"));
    EXPECT_TRUE(names.count("wd.log.2024-05-07.000003"));
    EXPECT_TRUE(names.count("wd.log.2024-05-07")) << "the end of the week is newer than its parts";
}

TEST_F(WeeklyFileSinkTest, RotatedOrder)
{
    // Part numbers compare as numbers, so 1000000 follows 999999 although it sorts first as text.
    // Within a week the bare date comes last. Comparing all pairs also checks that an entry is
    // never before itself.
    const std::vector<std::string> oldest_first = {
        "2024-01-09",        "2024-05-07.000001", "2024-05-07.000002", "2024-05-07.000010", "2024-05-07.999999",
        "2024-05-07.1000000", "2024-05-07",       "2024-05-14.000001", "2024-05-14"};
    for (std::size_t i = 0; i < oldest_first.size(); ++i)
        for (std::size_t j = 0; j < oldest_first.size(); ++j)
            EXPECT_EQ(WeeklyFileSink::rotated_before(oldest_first[i], oldest_first[j]), i < j)
                << oldest_first[i] << " " << oldest_first[j];
}

} // namespace
