#include "platform/platform.h"

#include "platform/windows/win32.h"

namespace platform {

void set_taskbar_visible(bool visible)
{
    // A missing taskbar window (another shell, a kiosk without one) is simply passed over.
    win32::show_taskbar(visible);
}

} // namespace platform
