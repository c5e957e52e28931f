#pragma once

#include <filesystem>
#include <string_view>

#include "models/records.h"
#include "platform/linux/utmp_record.h"

// The boot-history statistics of Linux, from the login-accounting file.

namespace platform {

inline constexpr const char* WTMP_PATH = "/var/log/wtmp";

// The statistics of the records in `buffer`: "reboot" records are startups, "shutdown" records
// orderly ends, every other record is passed over. Throws RuntimeError when the walk reaches an
// incomplete record or a boot or shutdown time that cannot be converted.
SystemStats system_stats_from_wtmp(std::string_view buffer, utmp::UTmpLayout layout);

// Reads the file whole and works out its statistics. A file that does not exist is an empty
// history; one that cannot be read, or holds an incomplete record, throws RuntimeError naming it.
SystemStats read_wtmp_stats(const std::filesystem::path& path = WTMP_PATH,
                            utmp::UTmpLayout layout = utmp::host_layout());

} // namespace platform
