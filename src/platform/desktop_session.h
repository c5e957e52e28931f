#pragma once

namespace platform {

// The monospace face of the window's log pane; a pixel size of 0 keeps the face's default.
struct LogFont {
    const char* family;
    int pixel_size;
};
LogFont log_font();

// The Qt platform plugins to try in turn when the program may have to start without a display
// (the last one needs none); nullptr where the system's own plugin always works.
const char* platform_plugins_with_fallback();

} // namespace platform
