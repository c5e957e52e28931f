#include "platform/standard_streams.h"

#include <cstdlib>

#include "platform/windows/win32.h"
#include "platform/windows/windows_text.h"

namespace platform {

void prepare_standard_streams()
{
    if (win32::has_console())
        return;
    const char* appdata = std::getenv("APPDATA");
    // Nowhere to tell it: with no console and no log file the exit status is all there is.
    if (!appdata || !*appdata || !win32::redirect_standard_streams(windows::stream_files(appdata)).empty())
        std::_Exit(1);
}

} // namespace platform
