/*
 * Compares the host facts reported by the platform functions with the same facts fetched here
 * directly from system calls, the C library, Qt and the uname program. Names and versions must
 * match exactly. Figures that move while the tests run, such as memory and disk space, are checked
 * by pattern and by bounds or a tolerance. The last test puts the individual facts together and
 * compares them with the summary lines.
 */
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gnu/libc-version.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include "child_program.h"
#include "platform/host_text.h"
#include "platform/platform.h"

namespace {

// The version string joins its parts with hyphens and must hold no blanks, so those inside a part
// become underscores.
std::string underscored(std::string text)
{
    for (char& c : text)
        if (c == ' ')
            c = '_';
    return text;
}

TEST(HostFacts, NodeNameIsTheHostName)
{
    // The zero fill and the size less one keep the name terminated even if gethostname cuts it
    // without adding a NUL.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(platform::get_node_name(), name);
}

TEST(HostFacts, CpuIsWhatUnamePrintsWithUnknownEmpty)
{
    ChildProgram uname("/usr/bin/uname", {"-p"});
    uname.start();
    // The output is complete only after the program has ended, so the test stops here if it does
    // not finish.
    ASSERT_TRUE(uname.wait_finished());
    const std::string printed = uname.std_out().trimmed().toStdString();
    // The program prints the word unknown when it has no processor name; get_cpu reports that case
    // as an empty string.
    EXPECT_EQ(platform::get_cpu(), printed == "unknown" ? "" : printed);
}

TEST(HostFacts, OsVersionIsBuiltFromTheKernelAndCLibrary)
{
    utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const std::string version = platform::get_os_version();
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(Linux-[^ ]+-with-glibc[0-9]+\.[0-9]+)"))) << version;

    const std::string cpu = platform::get_cpu();
    std::string expected = underscored(names.sysname) + "-" + underscored(names.release) + "-" + names.machine;
    // The processor is added only when it is known and says more than the machine name; with
    // x86_64 for both, it appears once.
    if (!cpu.empty() && cpu != names.machine)
        expected += "-" + underscored(cpu);
    expected += std::string("-with-glibc") + ::gnu_get_libc_version();
    EXPECT_EQ(version, expected);
}

TEST(HostFacts, RamStatsShowTheKernelFigures)
{
    // The struct keyword is needed because a function of the same name hides the type; the same
    // goes for statvfs below.
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    const std::string text = platform::get_ram_stats();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, std::regex(R"(([0-9]+\.[0-9]{2})GB/([0-9]+\.[0-9]{2})GB)"))) << text;
    // The total never changes; it is the same figure sysinfo gives in bytes.
    const std::uint64_t total = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    // Only the part after the slash is compared, so the 0 passed for the first figure has no
    // effect. Using the formatter gives both totals the same rounding.
    const std::string reference = platform::format_ram_stats(0, total);
    EXPECT_EQ(parts[2].str() + "GB", reference.substr(reference.find('/') + 1));
    // The first figure changes from moment to moment, so it is only held between zero and the
    // total.
    EXPECT_LE(std::stod(parts[1].str()), std::stod(parts[2].str()));
    EXPECT_GT(std::stod(parts[1].str()), 0.0);
}

TEST(HostFacts, FreeSpaceIsThatOfTheRootFileSystem)
{
    const std::string text = platform::get_free_space();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, std::regex(R"(([0-9]+\.[0-9]{3}) GB)"))) << text;
    struct statvfs stats {};
    ASSERT_EQ(::statvfs("/", &stats), 0);
    // f_bavail counts blocks of f_frsize bytes that ordinary users may still fill. The divisor is
    // 1024 * 1024 * 1024, so the GB in the text is a binary unit.
    const double gib = static_cast<double>(stats.f_bavail) * static_cast<double>(stats.f_frsize) / 1073741824.0;
    // Other programs write meanwhile; a wrong unit or block size would be far off.
    EXPECT_NEAR(std::stod(parts[1].str()), gib, 1.0);
}

TEST(HostFacts, SummaryHasSixAlignedLines)
{
    const std::vector<std::string> lines = platform::get_summary();
    // The lines are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(lines.size(), 6u);
    // Each label is padded to eight characters including the colon and blank, which is the length
    // cut out for the comparison.
    const std::vector<std::string> labels = {"Node  : ", "OS    : ", "CPU   : ", "RAM   : ", "FSpace: ", "Qt    : "};
    for (std::size_t i = 0; i < labels.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, 8), labels[i]) << lines[i];
    EXPECT_EQ(lines[0], "Node  : " + platform::get_node_name());
    EXPECT_EQ(lines[1], "OS    : " + platform::get_os_version());
    EXPECT_EQ(lines[2], "CPU   : " + platform::get_cpu()); // nothing after the label when unknown
    // Memory and free space can change between two calls, so these lines are matched by shape and
    // not against a second reading.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(RAM   : [0-9]+\.[0-9]{2}GB/[0-9]+\.[0-9]{2}GB)")))
        << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(FSpace: [0-9]+\.[0-9]{3} GB)"))) << lines[4];
    // qVersion gives the version of the Qt library loaded at run time, which can differ from the
    // one used for building.
    EXPECT_EQ(lines[5], std::string("Qt    : ") + qVersion());
}

} // namespace
