#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/timestamps.h"

// The record of the C library's utmp and wtmp files, in the host's byte order and alignment.

namespace platform::utmp {

// Values of a record's `type`; a file may hold any other value too.
enum class UTmpRecordType : std::int16_t {
    empty = 0,
    run_lvl = 1,
    boot_time = 2,
    new_time = 3,
    old_time = 4,
    init_process = 5,
    login_process = 6,
    user_process = 7,
    dead_process = 8,
    accounting = 9,
};

// aarch64 keeps 64-bit session and time fields (400 bytes); every other machine type has the
// 32-bit ones (384 bytes).
enum class UTmpLayout { STANDARD, AARCH64 };

std::size_t record_size(UTmpLayout layout);
// AARCH64 for exactly "aarch64", STANDARD for anything else.
UTmpLayout layout_for_machine(std::string_view machine);
// The layout of the machine type the system reports.
UTmpLayout host_layout();

struct UTmpRecord {
    UTmpRecordType type = UTmpRecordType::empty;
    std::int32_t pid = 0;
    // Text fields: trailing zero bytes removed, inner ones kept; invalid UTF-8 shows as U+FFFD.
    std::string line;
    std::string id;
    std::string user;
    std::string host;
    std::int16_t exit0 = 0;
    std::int16_t exit1 = 0;
    std::int64_t session = 0;
    std::int64_t sec = 0;
    std::int64_t usec = 0;
    std::array<std::int32_t, 4> addr{};
    std::string unused;

    // The local wall-clock time of the record, without a zone. Throws RuntimeError when `sec`
    // lies outside what the system can convert.
    LocalTimestamp time() const;

    // One record from exactly record_size(layout) bytes.
    static UTmpRecord decode(std::string_view bytes, UTmpLayout layout);
};

} // namespace platform::utmp
