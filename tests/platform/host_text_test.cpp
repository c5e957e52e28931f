/*
 * Feeds fixed figures and literal command or file text to the functions that word free space, RAM,
 * processor and OS version, so the expected strings do not depend on the machine running the
 * tests. Sizes go in as bytes and come out in units of 2^30 bytes, although the label says GB.
 * Tables of cases use checks that do not stop the test, so one bad row does not hide the rest.
 * Only the locale test changes process-wide state, and it relies on a strict order: save, switch,
 * format, restore, then check.
 */
#include <clocale>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "models/errors.h"
#include "platform/host_text.h"
#include "platform/linux/host_text_linux.h"
#include "child_program.h"
#include "temp_dir.h"

namespace {

// The 64-bit type matters: products such as 1000 * GIB are computed in it and would overflow 32
// bits.
constexpr std::uint64_t GIB = 1073741824;

TEST(HostText, FreeSpaceHasThreeRoundedDecimalsAndNoSeparators)
{
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The last row is about 1.3e15 bytes, still below 2^53, so a double holds it exactly and the
    // half GiB must survive as .500.
    const std::vector<Case> cases = {
        {0, "0.000 GB"},
        {GIB / 2, "0.500 GB"},
        {GIB - 1, "1.000 GB"},       // rounded up, not cut to 0.999
        {1610612, "0.001 GB"},       // just below 0.0015 GiB
        {1610613, "0.002 GB"},       // just above
        {44959717655, "41.872 GB"},
        {1000 * GIB, "1000.000 GB"}, // no thousands separator
        {1234567 * GIB + GIB / 2, "1234567.500 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::format_free_space(c.bytes), c.text) << c.bytes << " bytes";
}

TEST(HostText, RamStatsHaveTwoRoundedDecimalsEach)
{
    struct Case {
        std::uint64_t available;
        std::uint64_t total;
        const char* text;
    };
    // Each figure is rounded on its own, and a zero total is printed like any other. The limit for
    // 1.00 is 0.995 * 2^30 = 1068373114.88, so the third row's figures differ by one byte yet
    // round apart; single-precision arithmetic would merge them.
    const std::vector<Case> cases = {
        {0, 0, "0.00GB/0.00GB"},
        {3451006223, 8220567405, "3.21GB/7.66GB"}, // 3.214 down, 7.656 up
        {1068373114, 1068373115, "0.99GB/1.00GB"}, // either side of 0.995
        {GIB / 2, 2000 * GIB, "0.50GB/2000.00GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::format_ram_stats(c.available, c.total), c.text) << c.available << "/" << c.total;
}

TEST(HostText, FiguresIgnoreTheNumericLocale)
{
    // Qt applies the environment's locale at start; a decimal comma must not leak into the texts.
    // Build a German locale privately, as few machines have one installed.
    TempDir locales;
    ChildProgram localedef("localedef", {"-i", "de_DE", "-f", "UTF-8", QString::fromStdString(
                                             (locales.path() / "de_DE.UTF-8").string())});
    localedef.start();
    // A machine without the de_DE sources skips the test, since nothing can be said about the
    // formatting there.
    if (!localedef.wait_finished() || localedef.exit_code() != 0)
        GTEST_SKIP() << "localedef cannot build de_DE: " << localedef.std_err().toStdString();
    const QByteArray saved_path = qgetenv("LOCPATH");
    // The name is copied into a string because a later setlocale call may overwrite the buffer
    // behind the returned pointer.
    const std::string saved_locale = std::setlocale(LC_NUMERIC, nullptr);
    // glibc reads LOCPATH when setlocale loads a locale, so it has to be set before the switch.
    qputenv("LOCPATH", QByteArray::fromStdString(locales.path().string()));
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    // Both texts are stored now and compared after the restore, so a mismatch cannot leave later
    // tests with a decimal comma.
    const std::string free_space = platform::format_free_space(GIB / 2);
    const std::string ram = platform::format_ram_stats(GIB / 2, GIB);
    std::setlocale(LC_NUMERIC, saved_locale.c_str());
    // A null array means LOCPATH was unset, which differs from set but empty, so it is removed
    // again.
    if (saved_path.isNull())
        qunsetenv("LOCPATH");
    else
        qputenv("LOCPATH", saved_path);
    ASSERT_STREQ(probe, "0,5"); // the locale is really in force
    EXPECT_EQ(free_space, "0.500 GB");
    EXPECT_EQ(ram, "0.50GB/1.00GB");
}

TEST(MemInfo, TakesAvailableAndTotalInAnyOrder)
{
    // Lines with other names, even one without a unit, are passed over, and the last line needs no
    // newline. The total, 24680692 * 1024, exceeds 32 bits.
    const auto memory = platform::parse_meminfo("MemFree:         1000 kB\n"
                                                "MemAvailable:    3000 kB\n"
                                                "HugePages_Total:       0\n"
                                                "MemTotal:       24680692 kB");
    EXPECT_EQ(memory.available_bytes, 3000ull * 1024);
    EXPECT_EQ(memory.total_bytes, 24680692ull * 1024);
}

TEST(MemInfo, RejectsEveryMalformedOrMissingFigure)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // With both figures absent, MemAvailable is the one reported. 18014398509481984 is 2^54, so
    // times 1024 it gives 2^64, one more than 64 bits hold; the twenty nines do not fit even
    // before multiplying.
    const std::vector<Case> cases = {
        {"", "No MemAvailable in /proc/meminfo"},
        {"MemTotal: 100 kB\n", "No MemAvailable in /proc/meminfo"},
        {"MemAvailable: 100 kB\n", "No MemTotal in /proc/meminfo"},
        {"MemAvailable: abc kB\nMemTotal: 100 kB\n", "Unexpected MemAvailable value in /proc/meminfo: 'abc kB'"},
        {"MemAvailable: 100\nMemTotal: 100 kB\n", "Unexpected MemAvailable value in /proc/meminfo: '100'"},
        {"MemAvailable: 100 kB\nMemTotal: 100 MB\n", "Unexpected MemTotal value in /proc/meminfo: '100 MB'"},
        {"MemAvailable: -5 kB\nMemTotal: 100 kB\n", "Unexpected MemAvailable value in /proc/meminfo: '-5 kB'"},
        {"MemAvailable: 100 kB\nMemTotal: 18014398509481984 kB\n",
         "Unexpected MemTotal value in /proc/meminfo: '18014398509481984 kB'"}, // bytes overflow 64 bits
        {"MemAvailable: 100 kB\nMemTotal: 99999999999999999999 kB\n",
         "Unexpected MemTotal value in /proc/meminfo: '99999999999999999999 kB'"},
    };
    for (const auto& c : cases) {
        try {
            platform::parse_meminfo(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const RuntimeError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.text;
        }
    }
}

// The trailing newline is dropped but inner spaces stay; turning them into underscores is left to
// format_os_version.
TEST(UnameProcessor, UnknownBecomesEmpty)
{
    EXPECT_EQ(platform::cpu_from_uname_output("unknown\n"), "");
    EXPECT_EQ(platform::cpu_from_uname_output(""), "");
    EXPECT_EQ(platform::cpu_from_uname_output("x86_64\n"), "x86_64");
    EXPECT_EQ(platform::cpu_from_uname_output("Intel(R) Core(TM) i7\n"), "Intel(R) Core(TM) i7");
}

TEST(OsVersion, JoinsPartsByTheRules)
{
    struct Case {
        const char* system;
        const char* release;
        const char* machine;
        const char* processor;
        const char* expected;
    };
    // Empty parts vanish together with their dash, a processor equal to the machine is not
    // repeated, and spaces become underscores.
    const std::vector<Case> cases = {
        {"Linux", "6.5.0-27-generic", "x86_64", "", "Linux-6.5.0-27-generic-x86_64-with-glibc2.35"},
        {"Linux", "6.5.0-27-generic", "x86_64", "x86_64", "Linux-6.5.0-27-generic-x86_64-with-glibc2.35"},
        {"Linux", "6.1.0", "x86_64", "Intel Core i7", "Linux-6.1.0-x86_64-Intel_Core_i7-with-glibc2.35"},
        {"Linux", "", "aarch64", "", "Linux-aarch64-with-glibc2.35"},
        {"My OS", "1 2", "m", "", "My_OS-1_2-m-with-glibc2.35"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::format_os_version(c.system, c.release, c.machine, c.processor, "glibc2.35"), c.expected);
}

} // namespace
