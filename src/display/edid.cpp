#include "display/edid.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace {

constexpr std::size_t BLOCK_SIZE = 128;
constexpr std::array<std::uint8_t, 8> HEADER{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
constexpr std::array<std::size_t, 4> DESCRIPTOR_OFFSETS{54, 72, 90, 108};
constexpr std::uint8_t MONITOR_NAME_TAG = 0xfc;

// Bits 14-10, 9-5 and 4-0 of the big-endian word at bytes 8 and 9, 1 standing for A.
std::optional<std::string> manufacturer_id(std::span<const std::uint8_t> block)
{
    const unsigned word = (unsigned(block[8]) << 8) | block[9];
    std::string id;
    for (int shift : {10, 5, 0}) {
        const unsigned letter = (word >> shift) & 0x1f;
        if (letter < 1 || letter > 26)
            return std::nullopt;
        id += static_cast<char>('A' + letter - 1);
    }
    return id;
}

// Descriptor text: 13 bytes from offset 5, ended by a line feed, padded with blanks. The bytes
// are code page 437 in principle, ASCII in practice; others are taken as Latin-1.
std::string descriptor_text(std::span<const std::uint8_t> descriptor)
{
    std::string text;
    for (std::size_t i = 5; i < 18 && descriptor[i] != 0x0a; ++i) {
        const std::uint8_t byte = descriptor[i];
        if (byte == 0x00)
            break;
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            text += static_cast<char>(0xc0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3f));
        }
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    return text;
}

std::optional<std::string> monitor_name(std::span<const std::uint8_t> block)
{
    for (std::size_t offset : DESCRIPTOR_OFFSETS) {
        const auto descriptor = block.subspan(offset, 18);
        // A display descriptor starts with a zero pixel clock (bytes 0 and 1) and a zero byte 2.
        if (descriptor[0] == 0 && descriptor[1] == 0 && descriptor[2] == 0 && descriptor[3] == MONITOR_NAME_TAG)
            return descriptor_text(descriptor);
    }
    return std::nullopt;
}

} // namespace

std::optional<EdidFacts> parse_edid(std::span<const std::uint8_t> block, const std::filesystem::path& pnp_ids)
{
    if (block.size() != BLOCK_SIZE || !std::equal(HEADER.begin(), HEADER.end(), block.begin()))
        return std::nullopt;
    if (std::accumulate(block.begin(), block.end(), 0u) % 256 != 0)
        return std::nullopt;

    EdidFacts facts;
    facts.width_cm = block[21];
    facts.height_cm = block[22];
    if (const auto id = manufacturer_id(block))
        facts.manufacturer = pnp_manufacturer_name(*id, pnp_ids);
    facts.monitor_name = monitor_name(block);
    return facts;
}
