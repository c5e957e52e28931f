#include "log/log_target.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/errors.h"

namespace {

constexpr const char* FACILITY_TABLE =
    "{'auth': 4, 'authpriv': 10, 'console': 14, 'cron': 9, 'daemon': 3, 'ftp': 11, 'kern': 0, 'lpr': 6, "
    "'mail': 2, 'news': 7, 'ntp': 12, 'security': 13, 'solaris-cron': 15, 'syslog': 5, 'user': 1, 'uucp': 8, "
    "'local0': 16, 'local1': 17, 'local2': 18, 'local3': 19, 'local4': 20, 'local5': 21, 'local6': 22, "
    "'local7': 23}";

struct SyslogCase {
    std::string log_target;
    std::string host;
    int port;
    int facility;
};

TEST(LogTarget, SyslogHostPortAndFacility)
{
    const std::vector<SyslogCase> cases = {
        {"syslog://loghost", "loghost", 514, 22},
        {"syslog://loghost:1514/local3", "loghost", 1514, 19},
        {"syslog://loghost:0", "loghost", 514, 22},
        {"syslog://loghost:", "loghost", 514, 22},
        {"syslog://loghost/", "loghost", 514, 22},
        {"SYSLOG://loghost", "loghost", 514, 22},
        {"SysLog://user:secret@loghost:515/daemon", "loghost", 515, 3},
        {"syslog://loghost:65535/kern", "loghost", 65535, 0},
        {"syslog://loghost//local7//", "loghost", 514, 23},
        {"syslog://loghost/solaris-cron?x=1#part", "loghost", 514, 15},
        {"syslog://[::1]:1514/local0", "::1", 1514, 16},
        {"syslog://[fe80::1%25eth0]", "fe80::1%25eth0", 514, 22},
        {"syslog://10.1.2.3:99/auth", "10.1.2.3", 99, 4},
        {"syslog://loghost:0000514", "loghost", 514, 22},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.log_target);
        const LogTarget target = parse_log_target(row.log_target);
        EXPECT_EQ(target.kind, LogTarget::Kind::SYSLOG);
        EXPECT_EQ(target.host, row.host);
        EXPECT_EQ(target.port, row.port);
        EXPECT_EQ(target.facility, row.facility);
    }
}

TEST(LogTarget, FileNameIsThePathPartMadeAbsolute)
{
    const auto cwd = std::filesystem::current_path();
    const std::vector<std::pair<std::string, std::filesystem::path>> cases = {
        {"file:///var/log/wd.log", "/var/log/wd.log"},
        {"file://server/var/log/wd.log", "/var/log/wd.log"},
        {"FILE:///var/log/wd.log?rotate=1#top", "/var/log/wd.log"},
        {"file:///var/log/wd.log#top?x", "/var/log/wd.log"},
        {"file:///var/log/wd;v=1.log", "/var/log/wd;v=1.log"},
        {"file:///var/log/wd%20x.log", "/var/log/wd%20x.log"},
        {"file:wd.log", cwd / "wd.log"},
        {"file:logs/../wd.log", cwd / "logs/../wd.log"},
    };
    for (const auto& [log_target, file_name] : cases) {
        SCOPED_TRACE(log_target);
        const LogTarget target = parse_log_target(log_target);
        EXPECT_EQ(target.kind, LogTarget::Kind::FILE);
        EXPECT_EQ(target.file_name, file_name);
    }
}

TEST(LogTarget, FileSizeLimitFromTheQuery)
{
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"file:///var/log/wd.log", 256u << 20},
        {"file:///var/log/wd.log?rotate=1#top", 256u << 20},
        {"file:///var/log/wd.log#max_size=1", 256u << 20},
        {"file:///var/log/wd.log?max_size=4096", 4096},
        {"file:///var/log/wd.log?max_size=64k", 64u << 10},
        {"file:///var/log/wd.log?x=1&max_size=16M#top", 16u << 20},
        {"file:///var/log/wd.log?max_size=2G", 2ull << 30},
        {"file:///var/log/wd.log?max_size=1&max_size=3g", 3ull << 30},
    };
    for (const auto& [log_target, size] : cases) {
        SCOPED_TRACE(log_target);
        const LogTarget target = parse_log_target(log_target);
        EXPECT_EQ(target.file_name, "/var/log/wd.log");
        EXPECT_EQ(target.max_file_size, size);
    }

    const std::string rule = " (must be a number of bytes above 0, optionally followed by K, M or G)";
    for (const std::string value : {"", "0", "0k", "M", "-1", "+5", "1.5M", "12T", "10 M", "99999999999999999999",
                                    "9000000000G"}) {
        const std::string log_target = "file:///var/log/wd.log?max_size=" + value;
        SCOPED_TRACE(log_target);
        try {
            parse_log_target(log_target);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid max_size '" + value + "' in log target: " + log_target + rule);
        }
    }
}

TEST(LogTarget, EmptyMeansStandardError)
{
    EXPECT_EQ(parse_log_target("").kind, LogTarget::Kind::STANDARD_ERROR);
}

TEST(LogTarget, UnusableTargetsAreRuntimeErrorsWithTheirMessage)
{
    const std::string port_range = " (must be a number from 0 to 65535)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"syslog:///local3", "Malformed url for log target: syslog:///local3"},
        {"syslog://", "Malformed url for log target: syslog://"},
        {"syslog:loghost", "Malformed url for log target: syslog:loghost"},
        {"syslog://user@/local3", "Malformed url for log target: syslog://user@/local3"},
        {"syslog://:514", "Malformed url for log target: syslog://:514"},
        {"syslog://[]:514", "Malformed url for log target: syslog://[]:514"},
        {"syslog://[::1:514", "Malformed url for log target: syslog://[::1:514"},
        {"syslog://loghost/LOCAL3", std::string("Invalid facility name LOCAL3 must be one of these: ") + FACILITY_TABLE},
        {"syslog://loghost/local3/x",
         std::string("Invalid facility name local3/x must be one of these: ") + FACILITY_TABLE},
        {"syslog://loghost:65536", "Invalid port '65536' in log target: syslog://loghost:65536" + port_range},
        {"syslog://loghost:abc/local3", "Invalid port 'abc' in log target: syslog://loghost:abc/local3" + port_range},
        {"syslog://loghost:-1", "Invalid port '-1' in log target: syslog://loghost:-1" + port_range},
        {"syslog://loghost:+514", "Invalid port '+514' in log target: syslog://loghost:+514" + port_range},
        {"syslog://loghost:99999999999999999999",
         "Invalid port '99999999999999999999' in log target: syslog://loghost:99999999999999999999" + port_range},
        {"winevt://", "winevt:// logtarget is supported only under Windows"},
        {"WinEvt://Application/x", "winevt:// logtarget is supported only under Windows"},
        {"/var/log/wd.log", "Unknown scheme for log target: /var/log/wd.log"},
        {"wd.log", "Unknown scheme for log target: wd.log"},
        {"http://loghost/x", "Unknown scheme for log target: http://loghost/x"},
        {"syslog", "Unknown scheme for log target: syslog"},
        {"file://", "Cannot open log file: the log target file:// names no file"},
        {"file://server", "Cannot open log file: the log target file://server names no file"},
        {"file://server?x=/a", "Cannot open log file: the log target file://server?x=/a names no file"},
    };
    for (const auto& [log_target, message] : cases) {
        SCOPED_TRACE(log_target);
        try {
            parse_log_target(log_target);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

} // namespace
