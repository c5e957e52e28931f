#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The whole file, or nothing when it does not exist; throws RuntimeError when it cannot be
// opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

} // namespace platform
