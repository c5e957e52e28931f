/*
 * Builds EDID base blocks byte by byte and checks what parse_edid reads from them: screen size,
 * manufacturer and monitor name. edid_block lays out a whole block and finishes with set_checksum,
 * so a test that changes a byte afterwards must call set_checksum again unless a wrong sum is the
 * point. letters turns an ID such as "DEL" into the codes that edid_block packs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "display/edid.h"
#include "temp_dir.h"

namespace {

// Makes the sum of all 128 bytes a multiple of 256, as EDID requires.
void set_checksum(std::vector<std::uint8_t>& block)
{
    // The old checksum must not count in the new sum. A sum that is already a multiple of 256
    // gives 256, which the cast turns into 0.
    block[127] = 0;
    block[127] = static_cast<std::uint8_t>(256 - std::accumulate(block.begin(), block.end(), 0u) % 256);
}

// A base block with the given manufacturer ID (three letters, or raw letter codes), screen
// size and monitor name; the name descriptor sits third, after a timing and a serial text.
std::vector<std::uint8_t> edid_block(std::array<unsigned, 3> letters, std::uint8_t width_cm, std::uint8_t height_cm,
                                     std::optional<std::string> name)
{
    std::vector<std::uint8_t> block(128, 0);
    const std::uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::copy(std::begin(header), std::end(header), block.begin());
    // Five bits a letter, high byte first: DEL is 4, 5, 12, so 4096 + 160 + 12 = 4268 = 0x10ac,
    // stored as 0x10 and 0xac.
    const unsigned id = (letters[0] << 10) | (letters[1] << 5) | letters[2];
    block[8] = static_cast<std::uint8_t>(id >> 8);
    block[9] = static_cast<std::uint8_t>(id & 0xff);
    block[18] = 1;
    block[19] = 4;
    block[21] = width_cm;
    block[22] = height_cm;
    block[54] = 0x02; // a detailed timing: non-zero pixel clock
    block[55] = 0x3a;
    // The descriptor's first two bytes stay zero, which tells a text from a timing. Text is cut at
    // 13 bytes; a shorter one ends in a line feed and is padded with spaces, so 11 characters
    // leave room for one space.
    const auto put_text = [&](std::size_t offset, std::uint8_t tag, const std::string& text) {
        block[offset + 3] = tag;
        std::size_t i = 0;
        for (; i < text.size() && i < 13; ++i)
            block[offset + 5 + i] = static_cast<std::uint8_t>(text[i]);
        if (i < 13)
            block[offset + 5 + i++] = 0x0a;
        for (; i < 13; ++i)
            block[offset + 5 + i] = 0x20;
    };
    put_text(72, 0xff, "7TXKK4CF0LMR");
    if (name)
        put_text(90, 0xfc, *name);
    set_checksum(block);
    return block;
}

std::array<unsigned, 3> letters(const char* id)
{
    return {unsigned(id[0] - 'A' + 1), unsigned(id[1] - 'A' + 1), unsigned(id[2] - 'A' + 1)};
}

} // namespace

TEST(EdidTest, BaseBlockGivesSizeManufacturerAndMonitorName)
{
    const auto facts = parse_edid(edid_block(letters("DEL"), 53, 30, "DELL U2414H"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width_cm, 53.0);
    EXPECT_EQ(facts->height_cm, 30.0);
    EXPECT_EQ(facts->manufacturer, "Dell Inc.");
    EXPECT_EQ(facts->monitor_name, "DELL U2414H");

    // A name of the full 13 characters has no line feed.
    EXPECT_EQ(parse_edid(edid_block(letters("SAM"), 52, 29, "SyncMaster 24"))->monitor_name, "SyncMaster 24");
    EXPECT_EQ(parse_edid(edid_block(letters("SAM"), 52, 29, "SyncMaster 24"))->manufacturer,
              "Samsung Electric Company");
}

TEST(EdidTest, ManufacturerNameFallsBackToTheThreeLetterId)
{
    // Not in the table.
    EXPECT_EQ(parse_edid(edid_block(letters("XQX"), 30, 20, "X"))->manufacturer, "XQX");

    // No table at all, or one of our own.
    TempDir dir;
    const auto block = edid_block(letters("DEL"), 53, 30, "DELL U2414H");
    EXPECT_EQ(parse_edid(block, dir.path() / "missing.ids")->manufacturer, "DEL");
    // Neither the similar row before DEL nor the carriage return at the line's end may show in the
    // name.
    const auto table = dir.write("pnp.ids", "DEK\tDeltek Corporation\r\nDEL\tDell Inc. (test table)\r\n");
    EXPECT_EQ(parse_edid(block, table)->manufacturer, "Dell Inc. (test table)");

    // Letter codes outside A to Z give no manufacturer; the rest of the block stands.
    const auto odd = parse_edid(edid_block({0, 5, 12}, 53, 30, "DELL U2414H"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->manufacturer, std::nullopt);
    EXPECT_EQ(odd->width_cm, 53.0);
}

TEST(EdidTest, BlockWithoutNameDescriptorHasNoMonitorName)
{
    const auto facts = parse_edid(edid_block(letters("BOE"), 31, 17, std::nullopt));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->monitor_name, std::nullopt);
    EXPECT_EQ(facts->manufacturer, "BOE");
}

TEST(EdidTest, RefusesWrongLengthHeaderOrChecksum)
{
    const auto good = edid_block(letters("DEL"), 53, 30, "DELL U2414H");
    ASSERT_TRUE(parse_edid(good));

    const std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
    std::vector<std::uint8_t> longer(good);
    // The added byte is zero, so the sum stays right and only the length is wrong.
    longer.resize(129);
    auto bad_header = good;
    bad_header[7] = 0xff;
    // With the sum put right again, only the header can be the reason for the refusal.
    set_checksum(bad_header);
    auto bad_checksum = good;
    // The width goes from 53 to 60 without a new checksum, so the sum is off by 7.
    bad_checksum[21] = 60;

    const std::vector<std::vector<std::uint8_t>> refused{shorter, longer, bad_header, bad_checksum, {}};
    for (const auto& block : refused)
        EXPECT_EQ(parse_edid(block), std::nullopt) << block.size();
}
