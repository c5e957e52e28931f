/*
 * Looks up and rotates the connected displays, and pairs them with touch controllers. Rotation
 * itself is left to _rotate_display, which gets the stored display by reference.
 */
#include "display/display_manager.h"

#include "display/display_errors.h"
#include "display/display_logger.h"

std::optional<Display> DisplayManager::get_display_by_name(std::string_view name) const
{
    // Returns a copy, so changing the result does not affect the stored display.
    for (const Display& display : _connected_displays)
        if (display.name == name)
            return display;
    return std::nullopt;
}

void DisplayManager::rotate_display_by_name(std::string_view name, Rotation rotation)
{
    for (Display& display : _connected_displays) {
        if (display.name == name) {
            display_logger().info("Rotating display {} to {}", display.name, rotation_text(rotation));
            _rotate_display(display, rotation);
            return;
        }
    }
    throw RotationRequestError("No display named '" + std::string(name) + "'");
}

void DisplayManager::rotate_all_displays(Rotation rotation)
{
    display_logger().info("Rotating all displays to {}", rotation_text(rotation));
    // An exception from one rotation ends the loop, and the displays after it are not tried.
    for (Display& display : _connected_displays)
        _rotate_display(display, rotation);
}

void DisplayManager::_associate_controllers()
{
    // Only one display with one controller leaves no doubt about which belongs together.
    if (_connected_displays.size() == 1 && _touch_controllers.size() == 1)
        _connected_displays.front().touch_controller = _touch_controllers.front();
    else if (!_touch_controllers.empty())
        display_logger().warn("Unable to associate multiple touch controllers to displays");
}
