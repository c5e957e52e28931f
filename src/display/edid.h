#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "display/pnp_ids.h"

// The facts taken from an EDID base block.
struct EdidFacts {
    double width_cm = 0.0; // screen size, bytes 21 and 22
    double height_cm = 0.0;
    // The name for the three-letter manufacturer ID (the ID itself when the table lacks it);
    // none when the ID holds letters outside A to Z.
    std::optional<std::string> manufacturer;
    // The monitor name descriptor (tag 0xFC); none when the block has none.
    std::optional<std::string> monitor_name;
};

// Parses a 128-byte EDID base block. Refuses (no value) any other length, a wrong fixed header
// or a wrong checksum.
std::optional<EdidFacts> parse_edid(std::span<const std::uint8_t> block,
                                    const std::filesystem::path& pnp_ids = PNP_IDS_PATH);
