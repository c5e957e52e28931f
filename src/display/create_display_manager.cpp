/*
 * Chooses the concrete display manager by an exact, case-sensitive system name, which comes from
 * the platform layer unless the caller passes one.
 */
#include "display/display_manager.h"

#include <string>

#include "display/windows_display_manager.h"
#include "models/errors.h"
#include "platform/platform.h"

std::unique_ptr<DisplayManager> create_display_manager()
{
    return create_display_manager(platform::system_name());
}

std::unique_ptr<DisplayManager> create_display_manager(std::string_view system_name)
{
    if (system_name == "Windows")
        return std::make_unique<WindowsDisplayManager>();
    // A null Linux manager falls through to the throw, so callers never receive null.
    if (system_name == "Linux")
        if (auto manager = make_linux_display_manager())
            return manager;
    throw RuntimeError("Unsupported platform: " + std::string(system_name));
}
