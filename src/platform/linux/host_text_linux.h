#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Pure parts of the Linux host facts, apart from the system calls that feed them.

namespace platform {

struct MemInfo {
    std::uint64_t available_bytes = 0;
    std::uint64_t total_bytes = 0;
};

// MemAvailable and MemTotal from the text of /proc/meminfo. Throws RuntimeError when either is
// missing or not a size in kB.
MemInfo parse_meminfo(std::string_view text);

// The processor type from what `uname -p` printed: trimmed, and empty for "unknown".
std::string cpu_from_uname_output(std::string_view output);

// "<system>-<release>-<machine>[-<processor>]-with-<libc>", the processor only when known and
// different from the machine; empty parts left out, spaces inside a part turned into underscores.
std::string format_os_version(std::string_view system, std::string_view release, std::string_view machine,
                              std::string_view processor, std::string_view libc);

} // namespace platform
