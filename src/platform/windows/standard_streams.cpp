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
    // A second start must not empty the files of the instance that runs (it ends at its lock
    // check right after): while the lock is held, its lines go to the end of them instead.
    const bool running = win32::NamedMutex::exists("vudevuzerizo");
    // Nowhere to tell it: with no console and no log file the exit status is all there is.
    if (!appdata || !*appdata || !win32::redirect_standard_streams(windows::stream_files(appdata), running).empty())
        std::_Exit(1);
}

} // namespace platform
