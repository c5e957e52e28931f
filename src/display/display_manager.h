#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/display_records.h"

// The displays and touch screens of this machine, found once by the concrete constructor, and
// their rotation. A manager serves one request: nothing is read again after construction, and
// a rotation changes only the records of this manager. Not locked: one thread uses it.
class DisplayManager {
public:
    virtual ~DisplayManager() = default;
    DisplayManager(const DisplayManager&) = delete;
    DisplayManager& operator=(const DisplayManager&) = delete;

    // In discovery order.
    const std::vector<Display>& connected_displays() const { return _connected_displays; }
    const std::vector<TouchController>& touch_controllers() const { return _touch_controllers; }

    // The first display whose name equals `name` exactly, case included.
    std::optional<Display> get_display_by_name(std::string_view name) const;

    // Throws RotationRequestError when no display has that name or the rotation fails.
    void rotate_display_by_name(std::string_view name, Rotation rotation);
    // Rotates every display in list order; the first failure ends the walk and is thrown, the
    // displays before it stay rotated.
    void rotate_all_displays(Rotation rotation);

protected:
    DisplayManager() = default;

    virtual void _rotate_display(Display& display, Rotation rotation) = 0;
    virtual std::vector<Display> _get_connected_displays() = 0;
    virtual std::vector<TouchController> _find_touch_controllers() = 0;

    // Pairs a single touch controller with a single display; warns when there are touch
    // controllers but no such pair. Called at the end of every concrete constructor.
    void _associate_controllers();

    std::vector<Display> _connected_displays;
    std::vector<TouchController> _touch_controllers;
};

// The manager for this operating system: "Linux" or "Windows".
std::unique_ptr<DisplayManager> create_display_manager();
// The manager for the system of that name; throws RuntimeError "Unsupported platform: <name>"
// for any other.
std::unique_ptr<DisplayManager> create_display_manager(std::string_view system_name);
// The Linux manager where the program is built with it (for Linux), nullptr elsewhere.
std::unique_ptr<DisplayManager> make_linux_display_manager();
