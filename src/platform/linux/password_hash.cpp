#include "platform/password_hash.h"

#include <cstring>
#include <memory>

#include <crypt.h>

namespace platform {

bool password_hashes_supported()
{
    return true;
}

bool password_matches(std::string_view password, const std::string& hash)
{
    if (hash.empty() || password.find('\0') != std::string_view::npos)
        return false;
    // Large (tens of kilobytes) and per call, so that threads need no lock.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const std::string given(password);
    const char* result = crypt_r(given.c_str(), hash.c_str(), data.get());
    // Failures come back as null or as a text starting with '*' that never equals a valid hash.
    if (!result || result[0] == '*')
        return false;
    const std::size_t length = std::strlen(result);
    if (length != hash.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned char>(result[i] ^ hash[i]);
    std::memset(data.get(), 0, sizeof(crypt_data));
    return difference == 0;
}

} // namespace platform
