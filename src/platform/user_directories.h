#pragma once

#include <filesystem>
#include <vector>

// The user's and the system's folders that the configuration search uses, one implementation
// per system (platform/<system>/user_directories.cpp, built into the configuration library).

namespace platform {

// The user's home folder; `fallback` when the system names none.
std::filesystem::path home_directory(const std::filesystem::path& fallback);
// The system-wide configuration folders, in search order.
std::vector<std::filesystem::path> system_config_directories(const std::filesystem::path& fallback);

} // namespace platform
