#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display/display_manager.h"
#include "display/edid.h"
#include "display/tool_run.h"

// Displays from the query tool's verbose output, touch screens from udev with their XInput
// device found through the X server; rotation through the rotation tool, and the touch mapping
// of a paired touch screen through the XInput tool. The tool paths are fixed in production.
class LinuxDisplayManager : public DisplayManager {
public:
    static constexpr const char* XRANDR = "/usr/bin/xrandr";
    static constexpr const char* XINPUT = "/usr/bin/xinput";

    // Discovers everything. Throws RuntimeError when the query tool cannot be run or fails, when
    // udev cannot be used, or when there are touch screens and the X server cannot be reached;
    // ToolTimeoutError when the query tool does not end within `tool_time_limit`. Every tool run
    // by this manager has that limit.
    explicit LinuxDisplayManager(std::string xrandr_path = XRANDR, std::string xinput_path = XINPUT,
                                 std::chrono::milliseconds tool_time_limit = TOOL_TIME_LIMIT);

    // One output of the query, by header order.
    struct XrandrEntry {
        bool connected = true;
        std::optional<Resolution> resolution;
        std::string rotation = "normal";
        std::optional<EdidFacts> edid;
        std::vector<std::string> edid_lines;
    };

    // The displays a verbose query output describes, read as discovery reads it; runs nothing.
    static std::vector<Display> displays_from_query(const std::string& output);

protected:
    void _rotate_display(Display& display, Rotation rotation) override;
    std::vector<Display> _get_connected_displays() override;
    std::vector<TouchController> _find_touch_controllers() override;

private:
    struct Unprobed {};
    explicit LinuxDisplayManager(Unprobed) {}

    void _parse_xrandr_output(const std::string& output);
    // Makes the entry of the header's output afresh and returns it.
    XrandrEntry& _parse_connected_display_line(const std::string& line);
    void _parse_edid_data();
    // False when nothing was mapped (no controller, no XInput id, or the tool failed).
    bool _apply_touch_mapping(const Display& display);
    std::optional<std::int64_t> _find_xidev_by_evdev(const std::string& device_node);

    std::string _xrandr_path;
    std::string _xinput_path;
    std::chrono::milliseconds _tool_time_limit;
    std::vector<std::pair<std::string, XrandrEntry>> _xrandr_info;
};
