#include "platform/password_hash.h"

namespace platform {

// Windows has no crypt(3); HTTP authentication there works with a token.
bool password_hashes_supported()
{
    return false;
}

bool password_matches(std::string_view, const std::string&)
{
    return false;
}

} // namespace platform
