#include "platform/host_text.h"
#include "platform/platform.h"

#include <cstdlib>

#include "platform/windows/win32.h"
#include "platform/windows/windows_text.h"

namespace platform {

std::string system_name()
{
    return "Windows";
}

std::string get_os_version()
{
    const auto version = win32::os_version();
    return windows::os_description(version.major, version.minor, version.build, version.service_pack);
}

std::string get_cpu()
{
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const char* identifier = std::getenv("PROCESSOR_IDENTIFIER");
    return identifier ? identifier : "";
}

std::string get_ram_stats()
{
    const auto memory = win32::memory_figures();
    return format_ram_stats(memory.available, memory.total);
}

std::string get_free_space()
{
    return format_free_space(win32::system_drive_free_bytes());
}

} // namespace platform
