#pragma once

#include <functional>
#include <memory>

class QAbstractNativeEventFilter;
class QObject;

namespace platform {

// Calls `announced` (queued to `receiver`, outside the native event handling) whenever a new
// system tray may have appeared, for as long as the returned filter lives. Only for the X11
// platform plugin, where a tray's manager announces itself by a client message on the root window;
// nullptr where the system tells no such thing.
std::unique_ptr<QAbstractNativeEventFilter> watch_tray_announcements(QObject* receiver,
                                                                     std::function<void()> announced);

} // namespace platform
