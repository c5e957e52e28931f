#pragma once

#include <vector>

#include "display/display_manager.h"

// The Windows stand-in: one display "Display1", no touch screens, and rotations that change
// only the record.
class WindowsDisplayManager : public DisplayManager {
public:
    WindowsDisplayManager();

protected:
    void _rotate_display(Display& display, Rotation rotation) override;
    std::vector<Display> _get_connected_displays() override;
    std::vector<TouchController> _find_touch_controllers() override;
};
