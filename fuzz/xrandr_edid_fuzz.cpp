// The verbose output of the display query tool with the EDID blocks it prints, and the EDID
// parser on its own. The first byte chooses: even, the rest is the tool's output; odd, the rest
// is an EDID block (its header and checksum made right when bits 1 and 2 ask for it), which is
// also printed into a query output the way the tool prints it and read back from there.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "display/display_records.h"
#include "display/edid.h"
#include "display/linux_display_manager.h"
#include "fuzz_support.h"
#include "models/json_writer.h"

namespace {

using nlohmann::ordered_json;

// Rebuilds the JSON from the record field by field, without the writer under test, so that the two
// can be compared.
ordered_json expected(const Display& d)
{
    ordered_json out;
    out["name"] = fuzz::text(d.name);
    out["physical_size_cm"] = fuzz::optional(d.physical_size_cm, [](const PhysicalSize& s) {
        return ordered_json{{"width", fuzz::number(s.width)}, {"height", fuzz::number(s.height)}};
    });
    out["diagonal_in"] = fuzz::optional(d.diagonal_in, fuzz::number);
    out["current_resolution"] = fuzz::optional(d.current_resolution, [](const Resolution& r) {
        return ordered_json{{"width", r.width}, {"height", r.height}};
    });
    out["manufacturer"] = fuzz::optional(d.manufacturer, fuzz::text);
    out["model"] = fuzz::optional(d.model, fuzz::text);
    out["current_rotation"] =
        fuzz::optional(d.current_rotation, [](Rotation r) { return ordered_json(std::string(rotation_value(r))); });
    out["touch_controller"] = nullptr; // the query alone pairs no touch screen
    return out;
}

// Holds for arbitrary text as well as for well-formed output, so it checks only relations within
// the result. check_edid also runs it on the output it composes.
void check_displays(const std::string& output)
{
    const std::vector<Display> displays = LinuxDisplayManager::displays_from_query(output);
    std::set<std::string> names;
    for (const Display& display : displays) {
        FUZZ_REQUIRE(names.insert(display.name).second, "a display listed twice: " + display.name);
        FUZZ_REQUIRE(!display.name.empty(), output);
        FUZZ_REQUIRE(display.physical_size_cm.has_value() == display.diagonal_in.has_value(), display.name);
        if (display.physical_size_cm) {
            const double w = display.physical_size_cm->width;
            const double h = display.physical_size_cm->height;
            // The size is expected in whole-byte EDID centimetres, hence the range of one byte;
            // zero is allowed.
            FUZZ_REQUIRE(w >= 0 && w <= 255 && h >= 0 && h <= 255, display.name);
            const double exact = std::sqrt(w * w + h * h) / 2.54;
            // The tolerance leaves room for rounding to one decimal. For 53 by 30 cm the exact
            // diagonal is about 23.98 inches, and 24.0 is within 0.05 of it. The tiny extra term
            // absorbs floating-point error at the boundary.
            FUZZ_REQUIRE(std::abs(*display.diagonal_in - exact) <= 0.05 + 1e-9,
                         "diagonal " + std::to_string(*display.diagonal_in) + " for " + std::to_string(exact));
        }
        if (display.current_resolution)
            FUZZ_REQUIRE(display.current_resolution->width >= 0 && display.current_resolution->height >= 0,
                         display.name);
        FUZZ_REQUIRE_JSON(to_json(display), expected(display));
    }
}

void check_edid(std::vector<std::uint8_t> block, std::uint8_t flags)
{
    // Pads a short input with zeros and cuts a long one, so the fixed indexes below are valid. The
    // block is a copy, so changing it leaves the caller's data alone.
    block.resize(128);
    // The header goes in before the checksum is worked out, because the sum covers these bytes; in
    // the other order the checksum would be wrong again.
    if (flags & 4)
        std::copy_n("\x00\xff\xff\xff\xff\xff\xff\x00", 8, block.begin());
    // Makes all 128 bytes add up to a multiple of 256. If the first 127 add up to 1000, the
    // remainder is 232 and the last byte becomes 24. A remainder of 0 gives 256, which the cast
    // wraps to 0.
    if (flags & 2)
        block[127] = static_cast<std::uint8_t>(256 - std::accumulate(block.begin(), block.end() - 1, 0u) % 256);
    const std::optional<EdidFacts> facts = parse_edid(block);
    // Judged from the final bytes and not from the flags, since an input may bring a right header
    // or checksum itself. The length of 8 is given because the text starts with a zero byte and
    // would otherwise count as empty.
    const bool header = std::string_view(reinterpret_cast<const char*>(block.data()), 8) ==
                        std::string_view("\x00\xff\xff\xff\xff\xff\xff\x00", 8);
    const bool sum = std::accumulate(block.begin(), block.end(), 0u) % 256 == 0;
    FUZZ_REQUIRE(facts.has_value() == (header && sum), "header and checksum decide");
    if (!facts)
        return;
    FUZZ_REQUIRE(facts->width_cm == block[21] && facts->height_cm == block[22], "size bytes");
    if (facts->monitor_name) {
        FUZZ_REQUIRE(fuzz::is_valid_utf8(*facts->monitor_name), *facts->monitor_name);
        FUZZ_REQUIRE(facts->monitor_name->size() <= 26, *facts->monitor_name);
    }
    if (facts->manufacturer)
        FUZZ_REQUIRE(fuzz::is_valid_utf8(*facts->manufacturer) && !facts->manufacturer->empty(), "manufacturer");

    // Printed by the tool as 16 bytes a line in lower-case hex and read back from its output.
    static constexpr char HEX[] = "0123456789abcdef";
    // The connector line gives 527mm x 296mm, while the check below expects the size from the EDID
    // bytes, so the EDID has to take precedence.
    std::string output = "Screen 0: minimum 8 x 8, current 1920 x 1080, maximum 32767 x 32767\n"
                         "DP-1 connected primary 1920x1080+0+0 (0x48) normal (normal left inverted right x axis "
                         "y axis) 527mm x 296mm\n"
                         "\tIdentifier: 0x42\n\tEDID: \n";
    // Gives eight lines of 32 digits, each after two tabs; a byte 0x4c is printed as 4c, high half
    // first.
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (i % 16 == 0)
            output += "\t\t";
        output += HEX[block[i] >> 4];
        output += HEX[block[i] & 15];
        if (i % 16 == 15)
            output += "\n";
    }
    // Another property follows the hex directly, so the reader has to notice where the block ends.
    // The starred mode line marks the current mode.
    output += "\tBrightness: 1.0\n  1920x1080 (0x48) 148.500MHz +HSync +VSync *current +preferred\n";
    const std::vector<Display> displays = LinuxDisplayManager::displays_from_query(output);
    FUZZ_REQUIRE(displays.size() == 1, output);
    const Display& display = displays.front();
    FUZZ_REQUIRE(display.physical_size_cm && display.physical_size_cm->width == facts->width_cm &&
                     display.physical_size_cm->height == facts->height_cm,
                 output);
    // These compare optionals, so a fact the parser did not find has to be absent from the display
    // too, not empty.
    FUZZ_REQUIRE(display.manufacturer == facts->manufacturer && display.model == facts->monitor_name, output);
    FUZZ_REQUIRE(display.current_rotation == Rotation::Normal && display.current_resolution &&
                     display.current_resolution->width == 1920 && display.current_resolution->height == 1080,
                 output);
    check_displays(output);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // Bit 0 picks the path, and the same byte goes on as flags: 1 leaves the block as it came, 3
    // repairs only the checksum, 5 sets only the header and 7 does both.
    if (data[0] % 2 == 0)
        check_displays(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    else
        check_edid(std::vector<std::uint8_t>(data + 1, data + size), data[0]);
    return 0;
}
