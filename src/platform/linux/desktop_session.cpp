#include "platform/desktop_session.h"

namespace platform {

LogFont log_font()
{
    return {"DejaVu Sans Mono", 10};
}

const char* platform_plugins_with_fallback()
{
    return "xcb;offscreen";
}

} // namespace platform
