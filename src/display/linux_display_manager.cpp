/*
 * Builds the display list from the text of one verbose query, run in the constructor, and later
 * rotates displays through the same tool. Header lines and EDID hex lines are first gathered into
 * _xrandr_info, one entry per connected output; once all lines are read, the hex is decoded, and
 * _get_connected_displays turns the entries into Display records. Touch screens come separately
 * from udev, and each is then looked up by device node among the XInput devices. A rotation runs
 * the rotation tool, then tries to remap the paired touch screen, and records the new rotation
 * last.
 */
#include "display/linux_display_manager.h"

#include <charconv>
#include <cmath>
#include <memory>

#include <libudev.h>

#include "display/display_errors.h"
#include "display/display_logger.h"
#include "display/tool_run.h"
#include "display/xinput_devices.h"
#include "models/errors.h"
#include "models/text_helpers.h"

namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";
// Two hex digits per byte: 256 digits are the 128 bytes that parse_edid requires.
constexpr std::size_t EDID_BASE_BLOCK_DIGITS = 256;

// The tokens are views into `text`, so they are valid only as long as the caller's string. Runs of
// blanks yield no empty token, so calling front() or back() on a token is valid.
std::vector<std::string_view> split_at_white_space(std::string_view text)
{
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(WHITE_SPACE, pos)) != std::string_view::npos) {
        const auto end = text.find_first_of(WHITE_SPACE, pos);
        tokens.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        // After the last token this is npos; searching from npos finds nothing, which ends the
        // loop.
        pos = end;
    }
    return tokens;
}

// "DP-1 disconnected (...)" or "VIRTUAL-1 unknown connection (...)": the header of an output
// that is not listed. A property line ("name: value") is never one.
bool is_unconnected_output_header(std::string_view line)
{
    const auto tokens = split_at_white_space(line);
    if (tokens.size() < 2 || tokens[0].back() == ':')
        return false;
    return tokens[1] == "disconnected" ||
           (tokens.size() >= 3 && tokens[1] == "unknown" && tokens[2] == "connection");
}

std::string without(std::string_view text, std::string_view removed)
{
    std::string out;
    for (char c : text)
        if (removed.find(c) == std::string_view::npos)
            out += c;
    return out;
}

// True for an empty text as well, so callers that need at least one character test for that
// themselves.
bool only_of(std::string_view text, std::string_view allowed)
{
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

// A decimal integer with an optional minus sign; none when it does not fit.
std::optional<std::int64_t> integer(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end must be checked too: "12a"
    // parses as 12 but is refused here.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// None for an odd number of digits or any non-hex pair; an empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view digits)
{
    if (digits.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(digits.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto [end, error] = std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, bytes[i], 16);
        // A pair such as "4g" parses as 4 with one character left over; the end check refuses it.
        if (error != std::errc() || end != digits.data() + 2 * i + 2)
            return std::nullopt;
    }
    return bytes;
}

// To one decimal place, rounded from the exact binary value (as decimal formatting rounds), so
// that 23.95 stored as 23.9499... gives 23.9 and not the 24.0 of value * 10 rounded.
double round_to_tenth(double value)
{
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    // A value too long for the buffer is returned unrounded.
    double rounded = value;
    if (error == std::errc())
        std::from_chars(text, end, rounded);
    return rounded;
}

// A property that is not set reads as an empty string, the same as one set to nothing.
std::string property(udev_device* device, const char* name)
{
    const char* value = udev_device_get_property_value(device, name);
    return value ? std::string(value) : std::string();
}

// One deleter for the three handle types; the overload is chosen by the pointer type, and each
// call gives back the reference its owner holds.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPointer = std::unique_ptr<T, UdevDeleter>;

} // namespace

LinuxDisplayManager::LinuxDisplayManager(std::string xrandr_path, std::string xinput_path,
                                         std::chrono::milliseconds tool_time_limit)
    : _xrandr_path(std::move(xrandr_path)), _xinput_path(std::move(xinput_path)), _tool_time_limit(tool_time_limit)
{
    const ToolResult query = run_tool(_xrandr_path, {"--query", "--verbose"}, _tool_time_limit);
    if (!query.succeeded())
        throw RuntimeError("Command '" + _xrandr_path + " --query --verbose' failed" +
                           (query.crashed ? std::string(" (crashed)")
                                          : " with exit status " + std::to_string(query.exit_code)) +
                           ": " + std::string(trimmed(query.std_err)));
    // The order matters: the display list is built from the parsed entries, and the pairing comes
    // after both lists are filled. Virtual calls made in a constructor reach this class's own
    // versions, not those of a class derived from it.
    _parse_xrandr_output(query.std_out);
    _touch_controllers = _find_touch_controllers();
    _connected_displays = _get_connected_displays();
    _associate_controllers();
}

std::vector<Display> LinuxDisplayManager::displays_from_query(const std::string& output)
{
    // The Unprobed constructor skips the query, udev and the X server, and sets no tool paths, so
    // this manager serves for parsing alone.
    LinuxDisplayManager manager{Unprobed{}};
    manager._parse_xrandr_output(output);
    return manager._get_connected_displays();
}

void LinuxDisplayManager::_parse_xrandr_output(const std::string& output)
{
    // Points into _xrandr_info; set anew by every header, the only place that adds entries.
    XrandrEntry* current = nullptr;
    const std::string_view text = trimmed(output);
    std::size_t start = 0;
    // With "ab", end is 2 and start becomes 3, past the size, so the loop stops. An empty output
    // passes once with an empty line, which changes nothing.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;

        // The leading blank keeps "disconnected" from matching.
        if (line.find(" connected") != std::string_view::npos) {
            current = &_parse_connected_display_line(std::string(line));
        } else if (is_unconnected_output_header(line)) {
            // Drivers keep the EDID of a monitor that was unplugged: it belongs to this output,
            // which is not listed, and never to the connected one above it.
            current = nullptr;
        } else if (line.find("EDID:") != std::string_view::npos && current) {
            // Drops what was gathered before, including hex-looking lines ahead of the EDID, so
            // the digits start at the block's first byte.
            current->edid_lines.clear();
        } else if (!line.empty() && current) {
            // No line marks the end of the EDID: hex lines are gathered until the next header, and
            // _parse_edid_data cuts off what exceeds the base block.
            const std::string digits = without(line, " \t");
            if (!digits.empty() && only_of(digits, "0123456789abcdef"))
                current->edid_lines.emplace_back(line);
        }
    }
    _parse_edid_data();
}

LinuxDisplayManager::XrandrEntry& LinuxDisplayManager::_parse_connected_display_line(const std::string& line)
{
    const auto tokens = split_at_white_space(line);
    const std::string name(tokens.front());
    XrandrEntry entry;
    bool resolution_found = false;
    // Tokens 0 and 1 are the output name and its state. In "DP-1 connected primary 1920x1080+0+0
    // (0x47) left (normal", the mode gives 1920 by 1080, "(0x47)" fails the digits test because of
    // its brackets, and "left" becomes the rotation and ends the loop.
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        if (token.find('x') != std::string_view::npos) {
            const std::string digits = without(token, "x+-");
            if (!digits.empty() && only_of(digits, "0123456789")) {
                const std::string_view mode = token.substr(0, token.find('+'));
                const auto cross = mode.find('x');
                // Exactly one 'x' is accepted, so "1x2x3" sets no resolution.
                if (cross != std::string_view::npos && mode.find('x', cross + 1) == std::string_view::npos) {
                    const auto width = integer(mode.substr(0, cross));
                    const auto height = integer(mode.substr(cross + 1));
                    // A sign would make a negative size of what is only a misprinted mode.
                    if (width && height && *width >= 0 && *height >= 0) {
                        entry.resolution = Resolution{*width, *height};
                        resolution_found = true;
                    }
                }
                continue;
            }
        }
        // Connected outputs without a mode still list the possible rotations, as in "(normal left
        // inverted right". Waiting for a resolution keeps "left" there from being taken as the
        // current one; the entry then stays at "normal".
        if (resolution_found && rotation_from_value(token)) {
            entry.rotation = std::string(token);
            break;
        }
    }

    // A repeated header replaces the earlier entry in its place.
    for (auto& [known, existing] : _xrandr_info) {
        if (known == name) {
            existing = std::move(entry);
            return existing;
        }
    }
    // Adding an entry may move the others in memory, so references returned for earlier headers
    // end here.
    return _xrandr_info.emplace_back(name, std::move(entry)).second;
}

void LinuxDisplayManager::_parse_edid_data()
{
    for (auto& [name, entry] : _xrandr_info) {
        if (entry.edid_lines.empty())
            continue;
        std::string digits;
        for (const std::string& line : entry.edid_lines)
            digits += without(line, " \t");
        // Drops the extension blocks that may follow. A shorter text stays short, and parse_edid
        // refuses it by its length, leaving the entry without EDID facts.
        digits.resize(std::min(digits.size(), EDID_BASE_BLOCK_DIGITS));
        if (const auto bytes = bytes_from_hex(digits))
            entry.edid = parse_edid(*bytes);
    }
}

std::vector<Display> LinuxDisplayManager::_get_connected_displays()
{
    std::vector<Display> displays;
    for (const auto& [name, entry] : _xrandr_info) {
        Display display;
        display.name = name;
        display.current_resolution = entry.resolution;
        // The entry's rotation starts as "normal", so an output whose header names none is
        // reported as Rotation::Normal.
        display.current_rotation = rotation_from_value(entry.rotation);
        if (entry.edid) {
            const EdidFacts& edid = *entry.edid;
            display.physical_size_cm = PhysicalSize{edid.width_cm, edid.height_cm};
            display.manufacturer = edid.manufacturer;
            display.model = edid.monitor_name;
            // Pythagoras in centimetres, then inches: 53 by 30 cm gives 60.90 cm, which is 23.98
            // in and is stored as 24.0.
            display.diagonal_in =
                round_to_tenth(std::sqrt(edid.width_cm * edid.width_cm + edid.height_cm * edid.height_cm) / 2.54);
        }
        displays.push_back(std::move(display));
    }
    return displays;
}

std::vector<TouchController> LinuxDisplayManager::_find_touch_controllers()
{
    UdevPointer<udev> context(udev_new());
    if (!context)
        throw RuntimeError("Cannot use udev");
    UdevPointer<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "input") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0)
        throw RuntimeError("Cannot enumerate the udev input devices");

    std::vector<TouchController> controllers;
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumeration.get()))
    {
        UdevPointer<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(item)));
        if (!device)
            continue; // gone since the scan
        const char* node = udev_device_get_devnode(device.get());
        const char* system_name = udev_device_get_sysname(device.get());
        // The input subsystem also lists parent devices without a node and other interfaces to the
        // same hardware; keeping the "event" nodes alone avoids listing one touch screen several
        // times.
        if (!node || !system_name || std::string_view(system_name).substr(0, 5) != "event" ||
            property(device.get(), "ID_INPUT_TOUCHSCREEN").empty())
            continue;
        TouchController controller;
        controller.model_name = property(device.get(), "ID_MODEL");
        controller.vendor = property(device.get(), "ID_VENDOR");
        if (controller.vendor.empty())
            controller.vendor = property(device.get(), "ID_USB_VENDOR");
        controller.device_node = node;
        controller.serial = property(device.get(), "ID_USB_SERIAL");
        controllers.push_back(std::move(controller));
    }
    // The X server is contacted only for touch screens that were found, so a machine without any
    // needs no X display here. If the display cannot be opened, the exception ends the discovery.
    for (TouchController& controller : controllers)
        controller.xinput_id = _find_xidev_by_evdev(controller.device_node);
    return controllers;
}

// A controller without an id stays in the list; _apply_touch_mapping later skips it.
std::optional<std::int64_t> LinuxDisplayManager::_find_xidev_by_evdev(const std::string& device_node)
{
    const auto found = find_xinput_device_by_node(device_node);
    if (!found)
        display_logger().warn("Cannot find an xinput id for device node {}", device_node);
    return found;
}

void LinuxDisplayManager::_rotate_display(Display& display, Rotation rotation)
{
    const ToolResult result =
        run_tool(_xrandr_path, {"--output", display.name, "--rotate", std::string(rotation_value(rotation))},
                 _tool_time_limit);
    if (!result.succeeded())
        throw RotationRequestError("Failed to rotate display " + display.name + ": " + result.std_err);
    // The mapping result is ignored, and the record changes only after the tool succeeded: when
    // the rotation throws, current_rotation keeps its old value.
    _apply_touch_mapping(display);
    display.current_rotation = rotation;
}

bool LinuxDisplayManager::_apply_touch_mapping(const Display& display)
{
    // Without a paired controller or an XInput id there is nothing to map, so this returns without
    // a warning.
    if (!display.touch_controller || !display.touch_controller->xinput_id)
        return false;
    const std::vector<std::string> arguments{"map-to-output", std::to_string(*display.touch_controller->xinput_id),
                                             display.name};
    std::string failure;
    try {
        const ToolResult result = run_tool(_xinput_path, arguments, _tool_time_limit);
        if (result.succeeded())
            return true;
        failure = std::string(trimmed(result.std_err));
    } catch (const RuntimeError& error) {
        // A missing or hung mapping tool is a failed mapping: the rotation stands.
        failure = error.what();
    }
    display_logger().warn("Failed to map touchscreen to display {}: {}", display.name, failure);
    return false;
}

std::unique_ptr<DisplayManager> make_linux_display_manager()
{
    // Discovery runs inside this call, so its exceptions reach the caller.
    return std::make_unique<LinuxDisplayManager>();
}
