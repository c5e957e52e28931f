#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The manufacturer table of the hwdata package: one "ABC<tab>Name" line per PNP ID.
inline constexpr std::string_view PNP_IDS_PATH = "/usr/share/hwdata/pnp.ids";

// The manufacturer name for a three-letter PNP ID, or the ID itself when the table is missing or
// does not list it. The table is read at each call: it is small, and only EDID parsing asks.
std::string pnp_manufacturer_name(std::string_view id, const std::filesystem::path& table = PNP_IDS_PATH);
