/*
 * Picks the display manager for an operating system by name, asking the host for its name when the
 * caller gives none. An unknown name ends in a RuntimeError, so callers do not get a null pointer.
 */
#include "display/display_manager.h"

#include <string>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include "display/windows_display_manager.h"
#include "models/errors.h"

#ifndef _WIN32
#include "display/linux_display_manager.h"
#endif

namespace {

// The operating system's own name for itself: "Linux", "Windows", "Darwin", ...
std::string host_system_name()
{
#ifdef _WIN32
    return "Windows";
#else
    utsname host{};
    // When uname fails, the empty name matches no branch and ends in that error.
    return ::uname(&host) == 0 ? std::string(host.sysname) : std::string();
#endif
}

} // namespace

std::unique_ptr<DisplayManager> create_display_manager()
{
    return create_display_manager(host_system_name());
}

std::unique_ptr<DisplayManager> create_display_manager(std::string_view system_name)
{
    if (system_name == "Windows")
        return std::make_unique<WindowsDisplayManager>();
#ifndef _WIN32
    if (system_name == "Linux")
        return std::make_unique<LinuxDisplayManager>();
#endif
    throw RuntimeError("Unsupported platform: " + std::string(system_name));
}
