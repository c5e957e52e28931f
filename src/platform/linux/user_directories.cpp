#include "platform/user_directories.h"

#include <cstdlib>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace platform {

std::filesystem::path home_directory(const std::filesystem::path& fallback)
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    // No HOME: the account's entry; without one the fallback stands in.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return fallback;
}

std::vector<std::filesystem::path> system_config_directories(const std::filesystem::path&)
{
    return {std::filesystem::path("/etc/ravere"), std::filesystem::path("/etc/vudevuzerizo")};
}

} // namespace platform
