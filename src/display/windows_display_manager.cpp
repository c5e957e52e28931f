/*
 * Builds a manager holding one fixed display and no touch controllers; a rotation changes only the
 * record, and each of these steps logs a warning.
 */
#include "display/windows_display_manager.h"

#include "display/display_logger.h"

WindowsDisplayManager::WindowsDisplayManager()
{
    // The virtual calls reach this class's own overrides; pairing comes last because it needs both
    // lists.
    _touch_controllers = _find_touch_controllers();
    _connected_displays = _get_connected_displays();
    _associate_controllers();
}

void WindowsDisplayManager::_rotate_display(Display& display, Rotation rotation)
{
    display_logger().warn("Display rotation not yet implemented for Windows");
    display.current_rotation = rotation;
}

std::vector<Display> WindowsDisplayManager::_get_connected_displays()
{
    display_logger().warn("Display enumeration not yet implemented for Windows");
    Display display;
    display.name = "Display1";
    display.current_rotation = Rotation::Normal;
    return {display};
}

std::vector<TouchController> WindowsDisplayManager::_find_touch_controllers()
{
    display_logger().warn("Touchscreen discovery not yet implemented for Windows");
    return {};
}
