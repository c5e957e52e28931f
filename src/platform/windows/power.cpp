// Reboot and power-off: the shutdown privilege, then a system shutdown after five seconds.
#include "platform/platform.h"

#include "platform/windows/win32.h"

namespace platform {

void system_shutdown(bool restart)
{
    // The display name of the application, as the shutdown dialog shows it.
    win32::start_system_shutdown(restart, "ORVL Watchdog is performing shutdown", 5);
}

} // namespace platform
