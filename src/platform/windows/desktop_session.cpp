#include "platform/desktop_session.h"

namespace platform {

LogFont log_font()
{
    return {"Lucida Console", 0};
}

const char* platform_plugins_with_fallback()
{
    return nullptr;
}

} // namespace platform
