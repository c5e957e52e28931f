// Built where the Linux display tools and libraries are not: the Windows builds.
#include "display/display_manager.h"

std::unique_ptr<DisplayManager> make_linux_display_manager()
{
    return nullptr;
}
