/*
 * Derives the user's home and configuration folders from environment variables, with the caller's
 * fallback as the last resort; a variable that is unset and one that is empty count the same.
 */
#include "platform/user_directories.h"

#include <cstdlib>
#include <string>

namespace platform {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

std::filesystem::path home_directory(const std::filesystem::path& fallback)
{
    if (const auto profile = environment("USERPROFILE"); !profile.empty())
        return std::filesystem::path(profile);
    // HOMEPATH carries no drive letter, so HOMEDRIVE goes in front: C: and \Users\me give
    // C:\Users\me.
    if (const auto drive = environment("HOMEDRIVE"), path = environment("HOMEPATH"); !path.empty())
        return std::filesystem::path(drive + path);
    return fallback;
}

std::vector<std::filesystem::path> system_config_directories(const std::filesystem::path& fallback)
{
    const auto local = environment("LOCALAPPDATA");
    const std::filesystem::path base =
        local.empty() ? home_directory(fallback) / "AppData" / "Local" : std::filesystem::path(local);
    return {base / "vudevuzerizo"};
}

} // namespace platform
