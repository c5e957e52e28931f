#include "platform/tray_announcements.h"

#include <QAbstractNativeEventFilter>

namespace platform {

// The taskbar's notification area is there with the desktop; the window's retry timer suffices.
std::unique_ptr<QAbstractNativeEventFilter> watch_tray_announcements(QObject*, std::function<void()>)
{
    return nullptr;
}

} // namespace platform
